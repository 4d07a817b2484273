#pragma once

// The entry points of the Webling library: creating the Http control by its
// identity, and the four functions that stand for the exports of an
// in-process COM server on a platform without COM.

#include "httpcontrol/http.h"
#include "httpcontrol/httpevents.h"
#include "httpcontrol/propertybag.h"
#include "httpcontrol/typelib.h"
#include "httpcontrol/webling_global.h"

#include <QString>
#include <memory>

namespace DavaDuvezi {

// Status values of the server functions, with the numbers COM gives them
// (S_OK, S_FALSE, CLASS_E_CLASSNOTAVAILABLE).
inline constexpr qint32 kStatusOk = 0;
inline constexpr qint32 kStatusFalse = 1;
inline constexpr qint32 kClassNotAvailable = qint32(0x80040111u);

// True when the text names the control: its ProgID "DavaDuvezi.Http" in any
// letter case, or its class id with or without braces, hex digits in any case.
WEBLING_EXPORT bool IsHttpIdentity(const QString& progIdOrClassId);

// The class object of the control, as DllGetClassObject hands it out.
// While it exists, or while it is locked, the library reports that it cannot
// be unloaded.
class WEBLING_EXPORT HttpClassFactory {
public:
    HttpClassFactory();
    ~HttpClassFactory();
    HttpClassFactory(const HttpClassFactory&) = delete;
    HttpClassFactory& operator=(const HttpClassFactory&) = delete;

    // A new control with the initial property values (Timeout 0).
    std::unique_ptr<Http> CreateInstance() const;

    // Counts locks; each true needs a false. Locks held at destruction end.
    void LockServer(bool lock);

private:
    int locks_ = 0;
};

// Registers the control in this process: afterwards CreateHttpControl finds
// it by ProgID and class id. The library is registered from the moment it is
// loaded, as an installed server is, so a program only calls this after
// DllUnregisterServer. Returns kStatusOk.
WEBLING_EXPORT qint32 DllRegisterServer();

// Removes the registration: CreateHttpControl then returns nullptr for
// every identity, while existing instances go on working. Returns kStatusOk.
WEBLING_EXPORT qint32 DllUnregisterServer();

// Hands out the class object for a class id (with or without braces);
// works whether registered or not, as it does for a COM server. Returns
// kStatusOk and sets *factory, or kClassNotAvailable for another id
// (and a null *factory).
WEBLING_EXPORT qint32 DllGetClassObject(const QString& classId, std::unique_ptr<HttpClassFactory>* factory);

// kStatusOk when no control, class object or server lock is alive, so that the
// library could be unloaded; kStatusFalse otherwise.
WEBLING_EXPORT qint32 DllCanUnloadNow();

} // namespace DavaDuvezi

using DavaDuvezi::Http;
using DavaDuvezi::HttpEvents;

// Creates a control by its identity, as the program does when its window
// loads: "DavaDuvezi.Http" (any letter case) or the class id
// "{CCDAA3E3-41DC-4D01-A7FB-F64135D92E94}" with or without braces. Returns
// nullptr for any other text, and while the library is unregistered.
WEBLING_EXPORT std::unique_ptr<Http> CreateHttpControl(const QString& progIdOrClassId);
