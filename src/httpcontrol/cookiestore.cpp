/*
 * Stores cookie texts under a cut-down, lower-cased domain in one ordered list and joins them back
 * into a Cookie header. Store checks the text, looks for an entry with the same domain and name,
 * and either replaces it or appends within the ceilings.
 */
#include "httpcontrol/cookiestore.h"

#include "httpcontrol/urlroutines.h"

namespace webling {

QString CookieStore::ReduceDomain(QString domain) {
    // Two dots with at least one character between them: the first and the
    // last dot are at least two apart exactly when some pair is.
    for (;;) {
        const qsizetype first = domain.indexOf(u'.');
        const qsizetype last = domain.lastIndexOf(u'.');
        if (first < 0 || last - first < 2)
            return domain;
        domain.remove(0, first + 1);
    }
}

CookieStore::Outcome CookieStore::Store(const QString& domain, const QString& cookieText) {
    if (HasControlCharacters(cookieText))
        return Outcome::ControlCharacters;
    // Only the first "=" splits, so the value may contain "=", and "=x" stores an empty name.
    const qsizetype equals = cookieText.indexOf(u'=');
    if (equals < 0)
        return Outcome::NoValue;
    const QString key = ReduceDomain(domain).toLower();
    const QString name = cookieText.left(equals);
    const QString value = cookieText.mid(equals + 1);
    qsizetype inDomain = 0;
    // inDomain counts the domain's other entries, for the per-domain ceiling.
    for (DavaDuvezi::HTMLCookie& entry : entries_) {
        if (entry.CookieDomain != key)
            continue;
        if (entry.CookieName == name) {
            // The limit covers the whole text, name included.
            if (cookieText.size() > kMaxCookieText)
                return Outcome::TooLong;
            entry.CookieValue = value;
            return Outcome::Replaced;
        }
        ++inDomain;
    }
    if (cookieText.size() > kMaxCookieText)
        return Outcome::TooLong;
    if (entries_.size() >= kMaxCookies || inDomain >= kMaxPerDomain)
        return Outcome::StoreFull;
    entries_.append({name, value, key});
    return Outcome::Added;
}

QString CookieStore::HeaderFor(const QString& domain) const {
    const QString key = domain.toLower();
    QString header;
    for (const DavaDuvezi::HTMLCookie& entry : entries_) {
        if (entry.CookieDomain != key)
            continue;
        if (!header.isEmpty())
            header += QStringLiteral("; ");
        header += entry.CookieName + u'=' + entry.CookieValue;
    }
    return header;
}

void CookieStore::Clear() {
    entries_.clear();
}

} // namespace webling
