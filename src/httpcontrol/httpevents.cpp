/*
 * Defines the pure virtual destructor, which derived destructors still call, and empty handlers,
 * so an implementation overrides only the events it wants.
 */
#include "httpcontrol/httpevents.h"

namespace DavaDuvezi {

HttpEvents::~HttpEvents() = default;

void HttpEvents::FileLoaded(QString&, qint32&) {}
void HttpEvents::Progress(qint32&, qint32&) {}
void HttpEvents::Action(qint16&, QString&) {}
void HttpEvents::Error(qint16&, QString&) {}
void HttpEvents::LogAddition(QString&) {}
void HttpEvents::GotCookie(QString&) {}

} // namespace DavaDuvezi
