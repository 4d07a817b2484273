/*
 * Converts QVariant arguments and stored values to text, 16-bit integers and booleans by COM's
 * coercion rules. Each conversion reports a CallStatus instead of failing silently, so the caller
 * can hand Overflow or TypeMismatch on.
 */
#include "httpcontrol/variantconvert.h"

#include <QMetaType>
#include <cmath>

namespace webling {

using DavaDuvezi::CallStatus;

std::optional<QString> ToText(const QVariant& value) {
    if (!value.isValid())
        return QString();
    if (value.metaType() == QMetaType::fromType<QString>())
        return value.toString();
    // Works on a copy because QVariant::convert changes the variant it is called on.
    QVariant copy = value;
    if (copy.convert(QMetaType::fromType<QString>()))
        return copy.toString();
    return std::nullopt;
}

CallStatus ToInteger(const QVariant& value, qint16& out) {
    if (!value.isValid()) {
        out = 0;
        return CallStatus::Ok;
    }
    double number = 0;
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        // True becomes -1, as COM's VARIANT_TRUE is.
        number = value.toBool() ? -1 : 0;
        break;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UInt: {
        const qulonglong u = value.toULongLong();
        // Unsigned values are range-checked before they become a double, so 40000u gives Overflow
        // here.
        if (u > 32767)
            return CallStatus::Overflow;
        number = double(u);
        break;
    }
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        number = double(value.toLongLong());
        break;
    case QMetaType::QString: {
        bool ok = false;
        // Text is trimmed and then read as a double, so " 2.5 " is accepted and later rounded to
        // 2.
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            return CallStatus::TypeMismatch;
        break;
    }
    default: {
        bool ok = false;
        number = value.toDouble(&ok);
        if (!ok)
            return CallStatus::TypeMismatch;
        break;
    }
    }
    if (!std::isfinite(number))
        return CallStatus::Overflow;
    // Like COM, a fraction rounds half to even.
    number = std::nearbyint(number);
    // Rounding comes before this test: 32767.4 becomes 32767 and passes, 32767.5 becomes 32768 and
    // overflows, and -32768.5 becomes -32768 and passes.
    if (number < -32768 || number > 32767)
        return CallStatus::Overflow;
    out = static_cast<qint16>(number);
    return CallStatus::Ok;
}

CallStatus ToBoolean(const QVariant& value, bool& out) {
    if (!value.isValid()) {
        out = false;
        return CallStatus::Ok;
    }
    if (value.metaType() == QMetaType::fromType<bool>()) {
        out = value.toBool();
        return CallStatus::Ok;
    }
    if (value.metaType() == QMetaType::fromType<QString>()) {
        const QString text = value.toString().trimmed();
        // The words are checked before any number: "1" and "0.5" give true, "0" gives false, and
        // "yes" gives TypeMismatch.
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
            out = true;
            return CallStatus::Ok;
        }
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
            out = false;
            return CallStatus::Ok;
        }
        bool ok = false;
        const double number = text.toDouble(&ok);
        if (!ok)
            return CallStatus::TypeMismatch;
        out = number != 0;
        return CallStatus::Ok;
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok)
        return CallStatus::TypeMismatch;
    out = number != 0;
    return CallStatus::Ok;
}

} // namespace webling
