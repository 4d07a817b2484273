// Late binding: members called by dispatch id, with their arguments converted
// as COM would convert them.

#include "httpcontrol/http.h"

#include "httpcontrol/variantconvert.h"

#include <algorithm>
#include <optional>

namespace DavaDuvezi {
namespace {

using webling::ToBoolean;
using webling::ToInteger;
using webling::ToText;

// One entry of the name table: the name GetIDOfName matches, its dispatch id, and whether the id
// is a property, which the list-only Invoke overload needs to tell a get from a put.
struct MemberName {
    const char* name;
    qint32 dispId;
    bool property;
};

// Scanned in order by GetIDOfName, so the first matching name wins; seven entries are properties,
// the rest methods.
constexpr MemberName kMembers[] = {
    {"ViewTrace", DISPID_VIEWTRACE, false},
    {"ClearCookies", DISPID_CLEARCOOKIES, false},
    {"OpenUrl", DISPID_OPENURL, false},
    {"SetUserAgent", DISPID_SETUSERAGENT, false},
    {"Cancel", DISPID_CANCEL, false},
    {"UseProxy", DISPID_USEPROXY, true},
    {"DataHeader", DISPID_DATAHEADER, true},
    {"TotalData", DISPID_TOTALDATA, true},
    {"HtmlData", DISPID_HTMLDATA, true},
    {"ProxyHost", DISPID_PROXYHOST, true},
    {"ProxyPort", DISPID_PROXYPORT, true},
    {"Timeout", DISPID_TIMEOUT, true},
    {"InternetConnected", DISPID_INTERNETCONNECTED, false},
};

// An id absent from the table counts as no property, so Invoke treats it as a method call and its
// switch decides.
bool IsPropertyId(qint32 dispId) {
    return std::any_of(std::begin(kMembers), std::end(kMembers),
                       [&](const MemberName& m) { return m.dispId == dispId && m.property; });
}

} // namespace

// The match ignores case: "openurl" and "OPENURL" both give DISPID_OPENURL.
qint32 Http::GetIDOfName(const QString& name) {
    for (const MemberName& member : kMembers) {
        if (name.compare(QLatin1String(member.name), Qt::CaseInsensitive) == 0)
            return member.dispId;
    }
    return DISPID_UNKNOWN;
}

// For a property id, no argument means a get and any argument a put, so Invoke(DISPID_TIMEOUT,
// {5}) sets Timeout to 5. The copy is needed because the other overload writes out parameters back
// into its list; they are lost here.
QVariant Http::Invoke(qint32 dispId, const QVariantList& args, CallStatus* status) {
    QVariantList copy = args;
    InvokeKind kind = InvokeKind::Method;
    if (IsPropertyId(dispId))
        kind = args.isEmpty() ? InvokeKind::PropertyGet : InvokeKind::PropertyPut;
    return Invoke(dispId, kind, copy, status);
}

QVariant Http::Invoke(qint32 dispId, InvokeKind kind, QVariantList& args, CallStatus* status) {
    CallStatus ignored = CallStatus::Ok;
    // Points at the caller's status or a local, so every path below can write it without a null
    // check.
    CallStatus& result = status ? *status : ignored;
    result = CallStatus::Ok;
    const auto fail = [&](CallStatus why) {
        result = why;
        return QVariant();
    };
    const qsizetype argc = args.size();
    // A missing trailing argument reaches the converters as an invalid QVariant, which is how
    // optional parameters are left out.
    const auto arg = [&](qsizetype i) { return i < argc ? args.at(i) : QVariant(); };
    const bool put = kind == InvokeKind::PropertyPut;

    // A property get without arguments, or a put with exactly one.
    const auto checkProperty = [&](bool writable) -> std::optional<CallStatus> {
        // A put on a read-only property is refused as an unknown member before the arguments are
        // counted.
        if (put && !writable)
            return CallStatus::UnknownMember;
        // A put with two arguments, or a get with one, fails as BadParamCount.
        if (put ? argc != 1 : argc != 0)
            return CallStatus::BadParamCount;
        return std::nullopt;
    };
    // If the argument does not convert to text, the setter is not called and the call fails as
    // TypeMismatch.
    const auto putText = [&](auto setter) {
        const auto text = ToText(arg(0));
        if (!text)
            return fail(CallStatus::TypeMismatch);
        setter(*text);
        return QVariant();
    };
    // The value must fit 16 bits; ToInteger's own status, such as an overflow, is passed through
    // unchanged.
    const auto putInteger = [&](auto setter) {
        qint16 value = 0;
        const CallStatus converted = ToInteger(arg(0), value);
        if (converted != CallStatus::Ok)
            return fail(converted);
        setter(value);
        return QVariant();
    };

    // Every case rejects a put and a wrong argument count before converting anything.
    switch (dispId) {
    case DISPID_VIEWTRACE:
    case DISPID_CLEARCOOKIES:
    case DISPID_CANCEL:
        if (put)
            return fail(CallStatus::UnknownMember);
        if (argc != 0)
            return fail(CallStatus::BadParamCount);
        if (dispId == DISPID_VIEWTRACE)
            return ViewTrace();
        if (dispId == DISPID_CLEARCOOKIES) {
            // The engine's result is dropped; the call yields an empty QVariant.
            ClearCookies();
            return QVariant();
        }
        return Cancel();
    case DISPID_OPENURL: {
        if (put)
            return fail(CallStatus::UnknownMember);
        // The URL is required and must be a valid variant; referer and post data are optional, up
        // to three arguments in all.
        if (argc < 1 || argc > 3 || !args.at(0).isValid())
            return fail(CallStatus::BadParamCount);
        const auto url = ToText(arg(0));
        const auto referer = ToText(arg(1));
        const auto post = ToText(arg(2));
        if (!url || !referer || !post)
            return fail(CallStatus::TypeMismatch);
        CallStatus call = CallStatus::Ok;
        const bool opened = OpenUrl(*url, *referer, *post, &call);
        // A status from OpenUrl, such as a Timeout that gives no valid interval, outweighs its
        // boolean result and becomes the call's failure.
        if (call != CallStatus::Ok)
            return fail(call);
        return opened;
    }
    case DISPID_SETUSERAGENT: {
        if (put)
            return fail(CallStatus::UnknownMember);
        // Zero or one argument: with none, an invalid QVariant goes to ToText.
        if (argc > 1)
            return fail(CallStatus::BadParamCount);
        const auto agent = ToText(arg(0));
        if (!agent)
            return fail(CallStatus::TypeMismatch);
        SetUserAgent(*agent);
        return QVariant();
    }
    case DISPID_USEPROXY: {
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        if (!put)
            return UseProxy();
        bool value = false;
        // The argument goes through ToBoolean, whose failure status becomes the call's.
        const CallStatus converted = ToBoolean(arg(0), value);
        if (converted != CallStatus::Ok)
            return fail(converted);
        UseProxy(value);
        return QVariant();
    }
    case DISPID_DATAHEADER:
    case DISPID_TOTALDATA:
    case DISPID_HTMLDATA:
        // Read-only: a put fails as UnknownMember.
        if (const auto bad = checkProperty(false))
            return fail(*bad);
        if (dispId == DISPID_DATAHEADER)
            return DataHeader();
        return dispId == DISPID_TOTALDATA ? TotalData() : HtmlData();
    case DISPID_PROXYHOST:
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        if (!put)
            return ProxyHost();
        return putText([this](const QString& v) { ProxyHost(v); });
    case DISPID_PROXYPORT:
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        // Returned as a 16-bit variant so the caller gets the property's own type.
        if (!put)
            return QVariant::fromValue<qint16>(ProxyPort());
        return putInteger([this](qint16 v) { ProxyPort(v); });
    case DISPID_TIMEOUT:
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        if (!put)
            return QVariant::fromValue<qint16>(Timeout());
        return putInteger([this](qint16 v) { Timeout(v); });
    case DISPID_INTERNETCONNECTED: {
        if (put)
            return fail(CallStatus::UnknownMember);
        // Both parameters are in/out and optional, up to two.
        if (argc > 2)
            return fail(CallStatus::BadParamCount);
        qint16 flags = 0;
        const CallStatus converted = ToInteger(arg(0), flags);
        if (converted != CallStatus::Ok)
            return fail(converted);
        const auto name = ToText(arg(1));
        if (!name)
            return fail(CallStatus::TypeMismatch);
        QString connectionName = *name;
        const bool connected = InternetConnected(flags, connectionName);
        // Only the positions the caller passed receive the results: with one argument, just the
        // flags are written back.
        if (argc > 0)
            args[0] = QVariant::fromValue<qint16>(flags);
        if (argc > 1)
            args[1] = connectionName;
        return connected;
    }
    default:
        return fail(CallStatus::UnknownMember);
    }
}

} // namespace DavaDuvezi
