#pragma once

#include "httpcontrol/webling_global.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <utility>

namespace DavaDuvezi {

// The container's store of persisted properties: the stand-in for the
// property bag that a form hands to its controls when it is saved and loaded.
// Names are matched without regard to letter case, as the forms that hold
// them write them lower-cased.
class WEBLING_EXPORT PropertyBag {
public:
    // Stores the value, replacing an entry of the same name in any case.
    void Write(const QString& name, const QVariant& value);

    // The stored value, or nothing when the bag has no such name.
    std::optional<QVariant> Read(const QString& name) const;

    // The names in the order they were first written, as they were written.
    QStringList Names() const;

    bool IsEmpty() const { return entries_.isEmpty(); }

private:
    QList<std::pair<QString, QVariant>> entries_;
};

} // namespace DavaDuvezi
