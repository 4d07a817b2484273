#pragma once

#include "httpcontrol/webling_global.h"

#include <QString>
#include <QtGlobal>

namespace DavaDuvezi {

// The event interface __Http: attach an implementation with Http::Advise and
// the control calls it on the thread that drives it, one event at a time,
// before it goes on. Every argument is passed by reference as the interface
// declares; three of them are the control's own state, so a handler that
// assigns to them changes what the control does next:
//  - FileLoaded: FileContent is HtmlData and FileSize the Content-Length the
//    server announced;
//  - Progress: Total is that same Content-Length (the transfer completes when
//    the body count reaches it);
//  - GotCookie: Content is the cookie text, stored as the handler leaves it.
// Changes to the other arguments are ignored. A handler may call back into the
// control, start a new transfer, cancel, detach itself or destroy the control;
// the control stops the work of the interrupted event in those cases.
// Every handler does nothing until overridden.
class WEBLING_EXPORT HttpEvents {
public:
    virtual ~HttpEvents() = 0;

    virtual void FileLoaded(QString& FileContent, qint32& FileSize); // dispatch id 1
    virtual void Progress(qint32& Percent, qint32& Total);           // dispatch id 2
    virtual void Action(qint16& ActionNumber, QString& Description); // dispatch id 3
    virtual void Error(qint16& ErrorNumber, QString& Description);   // dispatch id 4
    virtual void LogAddition(QString& ads);                          // dispatch id 5
    virtual void GotCookie(QString& Content);                        // dispatch id 6
};

} // namespace DavaDuvezi
