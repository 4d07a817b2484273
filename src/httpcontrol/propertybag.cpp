/*
 * Keeps name-value pairs in first-write order and matches names without regard to case. Each call
 * scans the list linearly, so writing "Url" after "url" replaces the value but keeps the first
 * spelling.
 */
#include "httpcontrol/propertybag.h"

namespace DavaDuvezi {

void PropertyBag::Write(const QString& name, const QVariant& value) {
    for (auto& entry : entries_) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    // A new name goes at the end, which gives Names its order.
    entries_.append({name, value});
}

std::optional<QVariant> PropertyBag::Read(const QString& name) const {
    for (const auto& entry : entries_) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return std::nullopt;
}

QStringList PropertyBag::Names() const {
    QStringList names;
    for (const auto& entry : entries_)
        names.append(entry.first);
    return names;
}

} // namespace DavaDuvezi
