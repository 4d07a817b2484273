/*
 * Keeps a process-wide registration flag and counts of class objects and server locks. Together
 * with Http::LiveInstances these counts decide DllCanUnloadNow. Class factories update the counts
 * in their constructor, destructor and LockServer. CreateHttpControl refuses to build a control
 * while the library is unregistered.
 */
#include "httpcontrol/webling.h"

#include <atomic>

namespace DavaDuvezi {
namespace {

std::atomic<bool> gRegistered{true};
std::atomic<int> gClassObjects{0};
std::atomic<int> gServerLocks{0};

bool IsClassId(QString text) {
    text = text.trimmed();
    if (text.startsWith(u'{') && text.endsWith(u'}'))
        text = text.mid(1, text.size() - 2);
    // kClassId with its first and last characters dropped, so braced and unbraced ids compare
    // alike.
    const QString bare = QString::fromLatin1(kClassId).mid(1, int(qstrlen(kClassId)) - 2);
    return text.compare(bare, Qt::CaseInsensitive) == 0;
}

} // namespace

bool IsHttpIdentity(const QString& progIdOrClassId) {
    return progIdOrClassId.trimmed().compare(QLatin1String(kProgId), Qt::CaseInsensitive) == 0 ||
           IsClassId(progIdOrClassId);
}

HttpClassFactory::HttpClassFactory() {
    ++gClassObjects;
}

HttpClassFactory::~HttpClassFactory() {
    // A factory destroyed while locked gives back the locks it still holds: after two unmatched
    // LockServer(true) calls, gServerLocks drops by 2 here.
    gServerLocks -= locks_;
    --gClassObjects;
}

std::unique_ptr<Http> HttpClassFactory::CreateInstance() const {
    return std::make_unique<Http>();
}

void HttpClassFactory::LockServer(bool lock) {
    if (lock) {
        ++locks_;
        ++gServerLocks;
    } else if (locks_ > 0) {
        --locks_;
        --gServerLocks;
    }
}

qint32 DllRegisterServer() {
    gRegistered = true;
    return kStatusOk;
}

qint32 DllUnregisterServer() {
    gRegistered = false;
    return kStatusOk;
}

qint32 DllGetClassObject(const QString& classId, std::unique_ptr<HttpClassFactory>* factory) {
    // Cleared first, so *factory is null on the failure path.
    if (factory)
        factory->reset();
    if (!IsClassId(classId))
        return kClassNotAvailable;
    if (factory)
        *factory = std::make_unique<HttpClassFactory>();
    return kStatusOk;
}

qint32 DllCanUnloadNow() {
    const bool idle = Http::LiveInstances() == 0 && gClassObjects == 0 && gServerLocks == 0;
    return idle ? kStatusOk : kStatusFalse;
}

} // namespace DavaDuvezi

std::unique_ptr<Http> CreateHttpControl(const QString& progIdOrClassId) {
    if (!DavaDuvezi::gRegistered || !DavaDuvezi::IsHttpIdentity(progIdOrClassId))
        return nullptr;
    return std::make_unique<Http>();
}
