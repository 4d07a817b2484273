#pragma once

#include "httpcontrol/typelib.h"

#include <QList>
#include <QString>

namespace webling {

// The control's cookies, keyed by a simplified domain. Entries keep the order
// in which they were first stored; a cookie of a known name and domain is
// replaced in place. Attributes (expiry, path, domain) are never read: a
// cookie lives until Clear or the end of the store.
class CookieStore {
public:
    // A server can name any number of cookies, so the store has ceilings: a
    // new cookie beyond kMaxCookies in all or kMaxPerDomain in its domain is
    // not stored, while replacing the value of a known one is not held back
    // by these two. A text longer than kMaxCookieText is refused either way,
    // as a new cookie or as a replacement.
    static constexpr qsizetype kMaxCookies = 3000;
    static constexpr qsizetype kMaxPerDomain = 180;
    static constexpr qsizetype kMaxCookieText = 4096;

    enum class Outcome { Added, Replaced, NoValue, StoreFull, TooLong, ControlCharacters };

    // Stores "name=value" under the domain, after cutting the domain down
    // while it holds two dots with something between them (a.b.c gives b.c)
    // and lower-casing it. A text without "=" is not stored. Nor is a text
    // with a control character (a lone CR or LF would start a header line of
    // its own in the Cookie line it is sent back in); a known cookie then
    // keeps its value.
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
