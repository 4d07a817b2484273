// Compiled by webling_nodiscard_test, never linked. An engine step that raises
// an event must look at what came of it, since a handler may have destroyed
// the control or ended the transfer; with FORGET_THE_CHECK each call below
// forgets, and each must be refused by the compiler.

#include "httpcontrol/http_p.h"

namespace DavaDuvezi {

#ifdef FORGET_THE_CHECK
void ProbeForgetfulStep(HttpPrivate& d, QString& cookie) {
    d.RaiseAction(ACTION_REQUEST_SENT, QStringLiteral("Request sent"));
    d.RaiseError(ERROR_TIME_OUT, QStringLiteral("Time Out!"), HttpPrivate::Failure::Routine);
    d.RaiseProgress(50);
    d.RaiseFileLoaded();
    d.RaiseGotCookie(cookie);
    d.AddTrace(QStringLiteral("Connected to host..."));
}
#else
bool ProbeCarefulStep(HttpPrivate& d, QString& cookie) {
    return d.RaiseAction(ACTION_REQUEST_SENT, QStringLiteral("Request sent")) &&
           d.RaiseError(ERROR_TIME_OUT, QStringLiteral("Time Out!"), HttpPrivate::Failure::Routine) &&
           d.RaiseProgress(50) && d.RaiseFileLoaded() && d.RaiseGotCookie(cookie) &&
           d.AddTrace(QStringLiteral("Connected to host..."));
}
#endif

} // namespace DavaDuvezi
