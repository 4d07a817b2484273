#pragma once

#include "httpcontrol/typelib.h"
#include "httpcontrol/webling_global.h"

#include <QList>
#include <QString>

namespace webling {

// The control's cookies, keyed by a simplified domain. Entries keep the order
// in which they were first stored; a cookie of a known name and domain is
// replaced in place. Attributes (expiry, path, domain) are never read: a
// cookie lives until Clear or the end of the store.
class WEBLING_EXPORT CookieStore {
public:
    // A server can name any number of cookies, so the store has a ceiling;
    // a cookie beyond it is not stored (replacing a known one always works).
    static constexpr qsizetype kMaxCookies = 3000;
    static constexpr qsizetype kMaxPerDomain = 180;
    static constexpr qsizetype kMaxCookieText = 4096;

    enum class Outcome { Added, Replaced, NoValue, StoreFull, TooLong };

    // Stores "name=value" under the domain, after cutting the domain down
    // while it holds two dots with something between them (a.b.c gives b.c)
    // and lower-casing it. A text without "=" is not stored.
    Outcome Store(const QString& domain, const QString& cookieText);

    // "name=value" of every entry of the (lower-cased) domain in store order,
    // joined by "; ". Empty when none matches.
    QString HeaderFor(const QString& domain) const;

    void Clear();
    qsizetype Count() const { return entries_.size(); }
    const QList<DavaDuvezi::HTMLCookie>& Entries() const { return entries_; }

    // The domain cut of Store.
    static QString ReduceDomain(QString domain);

private:
    QList<DavaDuvezi::HTMLCookie> entries_;
};

} // namespace webling
