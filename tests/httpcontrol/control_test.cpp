// The control's public face: identity and factory, the server entry points,
// properties and their persistence, late binding, the user agent, the size
// and InternetConnected.

#include "httpcontrol/request.h"
#include "httpcontrol/webling.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace DavaDuvezi;
using webling_test::RecordingSink;

namespace {

// ------------------------------------------------------------- identity

struct IdentityCase {
    QString text;
    bool known;
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, FactoryCreatesTheControlOnlyForItsOwnIdentity) {
    const std::unique_ptr<Http> http = CreateHttpControl(GetParam().text);
    EXPECT_EQ(http != nullptr, GetParam().known);
}

INSTANTIATE_TEST_SUITE_P(
    Webling, Identity,
    ::testing::Values(IdentityCase{"DavaDuvezi.Http", true}, IdentityCase{"davaduvezi.http", true},
                      IdentityCase{"DAVADUVEZI.HTTP", true},
                      IdentityCase{"{CCDAA3E3-41DC-4D01-A7FB-F64135D92E94}", true},
                      IdentityCase{"{ccdaa3e3-41dc-4d01-a7fb-f64135d92e94}", true},
                      IdentityCase{"CCDAA3E3-41DC-4D01-A7FB-F64135D92E94", true},
                      IdentityCase{"DavaDuvezi.Http.1", false}, IdentityCase{"DavaDuvezi", false},
                      IdentityCase{"{074F8441-E540-4884-A24B-51752EC89AB2}", false},
                      IdentityCase{"{CCDAA3E3-41DC-4D01-A7FB-F64135D92E94", false}, IdentityCase{"", false}));

// Unregistering only stops CreateHttpControl from finding the class by name or by id. The test
// registers it again at the end so that later tests in the same process can still create the
// control.
TEST(WeblingServer, UnregisteringHidesTheClassFromTheFactoryOnly) {
    auto before = CreateHttpControl("DavaDuvezi.Http");
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(DllUnregisterServer(), kStatusOk);
    EXPECT_EQ(CreateHttpControl("DavaDuvezi.Http"), nullptr);
    // Existing instances and the class object go on working.
    EXPECT_EQ(before->Timeout(), 0);
    std::unique_ptr<HttpClassFactory> factory;
    // DllGetClassObject still hands out a working factory while the class is unregistered, so it
    // does not look at the registration that CreateHttpControl checks.
    EXPECT_EQ(DllGetClassObject(kClassId, &factory), kStatusOk);
    ASSERT_NE(factory, nullptr);
    EXPECT_NE(factory->CreateInstance(), nullptr);
    EXPECT_EQ(DllRegisterServer(), kStatusOk);
    // After registering again, lookup by kClassId works as well as lookup by name.
    EXPECT_NE(CreateHttpControl(kClassId), nullptr);
}

TEST(WeblingServer, ClassObjectOnlyForTheClassId) {
    std::unique_ptr<HttpClassFactory> factory = std::make_unique<HttpClassFactory>();
    // The factory starts out filled, so this check proves that a refused id sets the output
    // pointer to null instead of leaving the old object in place.
    EXPECT_EQ(DllGetClassObject("{4C2EF8AF-98EA-4DFA-AEE6-FDBF643BDF0D}", &factory), kClassNotAvailable);
    EXPECT_EQ(factory, nullptr);
    // The class id is accepted in lower case and without braces here, as in the Identity cases.
    EXPECT_EQ(DllGetClassObject("ccdaa3e3-41dc-4d01-a7fb-f64135d92e94", &factory), kStatusOk);
    EXPECT_NE(factory, nullptr);
}

TEST(WeblingServer, CanUnloadOnlyWhenNothingIsAlive) {
    // ASSERT rather than EXPECT, because every later check in this test counts on no control or
    // class object from an earlier test still being alive.
    ASSERT_EQ(DllCanUnloadNow(), kStatusOk);
    {
        auto http = CreateHttpControl("DavaDuvezi.Http");
        // Each live control keeps DllCanUnloadNow at kStatusFalse until its unique_ptr goes out of
        // scope at the closing brace.
        EXPECT_EQ(DllCanUnloadNow(), kStatusFalse);
    }
    EXPECT_EQ(DllCanUnloadNow(), kStatusOk);
    std::unique_ptr<HttpClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(kClassId, &factory), kStatusOk);
    // Holding a class object alone is also enough to block unloading.
    EXPECT_EQ(DllCanUnloadNow(), kStatusFalse);
    factory->LockServer(true);
    factory->LockServer(true);
    // Two locks and one unlock leave one lock outstanding, yet resetting the factory still lets
    // the server unload.
    factory->LockServer(false);
    factory.reset(); // the lock still held ends with its class object
    EXPECT_EQ(DllCanUnloadNow(), kStatusOk);
}

// ------------------------------------------------------------- properties

TEST(WeblingControl, NewInstanceStartsEmpty) {
    Http http;
    EXPECT_FALSE(http.UseProxy());
    EXPECT_EQ(http.ProxyHost(), QString());
    EXPECT_EQ(http.ProxyPort(), 0);
    EXPECT_EQ(http.Timeout(), 0);
    EXPECT_EQ(http.DataHeader(), QString());
    EXPECT_EQ(http.TotalData(), QString());
    EXPECT_EQ(http.HtmlData(), QString());
    EXPECT_EQ(http.ViewTrace(), QString());
    // Cancel on a fresh control returns an invalid QVariant rather than a value such as false.
    EXPECT_FALSE(http.Cancel().isValid());
}

TEST(WeblingControl, PropertyWritesStoreTheValueUnchecked) {
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    http.UseProxy(true);
    http.ProxyHost("proxy.example");
    // A negative port is kept exactly as written, which shows the property writes do no range
    // check.
    http.ProxyPort(-5);
    http.Timeout(99);
    EXPECT_TRUE(http.UseProxy());
    EXPECT_EQ(http.ProxyHost(), QStringLiteral("proxy.example"));
    EXPECT_EQ(http.ProxyPort(), -5);
    EXPECT_EQ(http.Timeout(), 99);
    // The sink stays empty, so the property setters log nothing through an advised sink.
    EXPECT_TRUE(sink.events.isEmpty());
}

TEST(WeblingControl, ResizeKeepsTheSizeOfTheFace) {
    Http http;
    // Resize ignores what it is asked for, even a zero or negative size, and returns 765 by 315
    // every time.
    for (const QSize asked : {QSize(0, 0), QSize(2000, 100), QSize(765, 315), QSize(-1, -1)})
        EXPECT_EQ(http.Resize(asked), QSize(765, 315));
}

// ---------------------------------------------------------- persistence

TEST(WeblingPersistence, NewInstanceWritesProxyPortAndTimeoutZero) {
    Http http;
    PropertyBag bag;
    http.WriteProperties(bag);
    // The bag reports names in lower case, yet Read("ProxyPort") finds them, because the bag
    // matches names without regard to case. Timeout 0 is written because it differs from the read
    // default of 20 that an empty bag gives.
    EXPECT_EQ(bag.Names(), QStringList({"proxyport", "timeout"}));
    EXPECT_EQ(bag.Read("ProxyPort")->toInt(), 0);
    EXPECT_EQ(bag.Read("Timeout")->toInt(), 0);

    Http loaded;
    loaded.ReadProperties(bag);
    EXPECT_EQ(loaded.Timeout(), 0);
}

TEST(WeblingPersistence, OmitsDefaultsButAlwaysTheProxyPort) {
    Http http;
    http.Timeout(20);
    http.ProxyPort(0);
    PropertyBag bag;
    http.WriteProperties(bag);
    // Timeout 20 equals the read default, so it is left out. ProxyPort is written even at 0.
    EXPECT_EQ(bag.Names(), QStringList({"proxyport"}));

    http.UseProxy(true);
    http.ProxyHost("p.example");
    http.ProxyPort(3128);
    http.Timeout(5);
    PropertyBag full;
    http.WriteProperties(full);
    // When every property is set, all four are written, in this order.
    EXPECT_EQ(full.Names(), QStringList({"useproxy", "proxyhost", "proxyport", "timeout"}));

    Http loaded;
    // Reading the full bag back restores each value, so writing and reading round-trip.
    loaded.ReadProperties(full);
    EXPECT_TRUE(loaded.UseProxy());
    EXPECT_EQ(loaded.ProxyHost(), QStringLiteral("p.example"));
    EXPECT_EQ(loaded.ProxyPort(), 3128);
    EXPECT_EQ(loaded.Timeout(), 5);
}

TEST(WeblingPersistence, MissingOrUnreadableValuesTakeTheReadDefaults) {
    Http http;
    http.UseProxy(true);
    http.ProxyHost("x");
    http.ProxyPort(9);
    http.Timeout(3);
    // An empty bag resets every property to its read default: UseProxy false, host empty, port 0,
    // timeout 20. That is why leaving timeout 20 out of a written bag loses nothing.
    http.ReadProperties(PropertyBag());
    EXPECT_FALSE(http.UseProxy());
    EXPECT_EQ(http.ProxyHost(), QString());
    EXPECT_EQ(http.ProxyPort(), 0);
    EXPECT_EQ(http.Timeout(), 20);

    PropertyBag odd;
    // Names in any case are found. The text "True" reads as true. Timeout text that is not a
    // number falls back to 20. The port value 70000 is not kept and reads back as 0.
    odd.Write("TIMEOUT", "not a number");
    odd.Write("ProxyPort", 70000);
    odd.Write("proxyhost", "Case.Example");
    odd.Write("USEPROXY", "True");
    http.ReadProperties(odd);
    EXPECT_EQ(http.Timeout(), 20);
    EXPECT_EQ(http.ProxyPort(), 0);
    EXPECT_EQ(http.ProxyHost(), QStringLiteral("Case.Example"));
    EXPECT_TRUE(http.UseProxy());
}

TEST(WeblingPersistence, BagMatchesNamesInAnyCase) {
    PropertyBag bag;
    bag.Write("Timeout", 1);
    // A second write under another case replaces the value but keeps the name as first spelled.
    // Read gives an empty optional for a name that is absent.
    bag.Write("TIMEOUT", 2);
    EXPECT_EQ(bag.Names(), QStringList({"Timeout"}));
    EXPECT_EQ(bag.Read("timeout")->toInt(), 2);
    EXPECT_FALSE(bag.Read("Timeout2").has_value());
}

// ---------------------------------------------------------- late binding

TEST(WeblingLateBinding, NamesMapToTheirDispatchIds) {
    EXPECT_EQ(Http::GetIDOfName("OpenUrl"), 1610809393);
    // Lookup ignores case, as openurl shows. A name with no entry, such as FileLoaded, returns
    // DISPID_UNKNOWN instead of failing.
    EXPECT_EQ(Http::GetIDOfName("openurl"), 1610809393);
    EXPECT_EQ(Http::GetIDOfName("ViewTrace"), 1610809389);
    EXPECT_EQ(Http::GetIDOfName("ClearCookies"), 1610809390);
    EXPECT_EQ(Http::GetIDOfName("SetUserAgent"), 1610809394);
    EXPECT_EQ(Http::GetIDOfName("Cancel"), 1610809400);
    EXPECT_EQ(Http::GetIDOfName("UseProxy"), 1745027112);
    EXPECT_EQ(Http::GetIDOfName("DataHeader"), 1745027111);
    EXPECT_EQ(Http::GetIDOfName("TotalData"), 1745027110);
    EXPECT_EQ(Http::GetIDOfName("HtmlData"), 1745027109);
    EXPECT_EQ(Http::GetIDOfName("ProxyHost"), 1745027108);
    EXPECT_EQ(Http::GetIDOfName("ProxyPort"), 1745027107);
    EXPECT_EQ(Http::GetIDOfName("Timeout"), 1745027106);
    EXPECT_EQ(Http::GetIDOfName("InternetConnected"), 1610809414);
    EXPECT_EQ(Http::GetIDOfName("FileLoaded"), DISPID_UNKNOWN);
}

struct InvokeCase {
    const char* name;
    qint32 dispId;
    InvokeKind kind;
    QVariantList args;
    CallStatus status;
    QVariant result;
    // PrintTo shows only the case name, so failure messages point to the row of the table.
    friend void PrintTo(const InvokeCase& c, std::ostream* os) { *os << c.name; }
};

class LateBinding : public ::testing::TestWithParam<InvokeCase> {};

TEST_P(LateBinding, CallsTheMemberOrSaysWhyNot) {
    const InvokeCase& c = GetParam();
    Http http;
    // These preset values give each get case a known answer, for example 4 for Timeout and
    // "before" for ProxyHost.
    http.ProxyHost("before");
    http.ProxyPort(7);
    http.Timeout(4);
    // Invoke may write results back into the argument list, as InternetConnected does, so each
    // case works on its own copy.
    QVariantList args = c.args;
    CallStatus status = CallStatus::Ok;
    const QVariant result = http.Invoke(c.dispId, c.kind, args, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(result.isValid(), c.result.isValid());
    if (c.result.isValid()) {
        // Results are compared as text, so only their string form matters, not their exact
        // QVariant type.
        EXPECT_EQ(result.toString(), c.result.toString());
    }
}

// Short aliases keep the rows of the case table on single lines.
const auto M = InvokeKind::Method;
const auto G = InvokeKind::PropertyGet;
const auto P = InvokeKind::PropertyPut;

// A get called as a method still returns the value. Putting 40000 into Timeout reports Overflow. A
// missing or empty first argument to OpenUrl counts as a wrong parameter count, as do four
// arguments. A refused URL is still a successful call that returns false. A put to read-only
// HtmlData reports UnknownMember. The lambda turns each case name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Webling, LateBinding,
    ::testing::Values(
        InvokeCase{"UnknownId", 12345, M, {}, CallStatus::UnknownMember, {}},
        InvokeCase{"TimeoutGet", DISPID_TIMEOUT, G, {}, CallStatus::Ok, 4},
        InvokeCase{"TimeoutGetAsMethod", DISPID_TIMEOUT, M, {}, CallStatus::Ok, 4},
        InvokeCase{"TimeoutPutOverflows", DISPID_TIMEOUT, P, {40000}, CallStatus::Overflow, {}},
        InvokeCase{"TimeoutPutText", DISPID_TIMEOUT, P, {"abc"}, CallStatus::TypeMismatch, {}},
        InvokeCase{"TimeoutPutNoValue", DISPID_TIMEOUT, P, {}, CallStatus::BadParamCount, {}},
        InvokeCase{"ProxyPortGetWithArgument", DISPID_PROXYPORT, G, {1}, CallStatus::BadParamCount, {}},
        InvokeCase{"ProxyHostGet", DISPID_PROXYHOST, G, {}, CallStatus::Ok, "before"},
        InvokeCase{"HtmlDataIsReadOnly", DISPID_HTMLDATA, P, {"x"}, CallStatus::UnknownMember, {}},
        InvokeCase{"UseProxyPutNotABoolean", DISPID_USEPROXY, P, {"maybe"}, CallStatus::TypeMismatch, {}},
        InvokeCase{"CancelIsEmpty", DISPID_CANCEL, M, {}, CallStatus::Ok, {}},
        InvokeCase{"CancelTakesNothing", DISPID_CANCEL, M, {1}, CallStatus::BadParamCount, {}},
        InvokeCase{"OpenUrlNeedsTheUrl", DISPID_OPENURL, M, {}, CallStatus::BadParamCount, {}},
        InvokeCase{"OpenUrlMissingUrl", DISPID_OPENURL, M, {QVariant()}, CallStatus::BadParamCount, {}},
        InvokeCase{"OpenUrlTooMany", DISPID_OPENURL, M, {"a", "b", "c", "d"}, CallStatus::BadParamCount, {}},
        InvokeCase{"OpenUrlRefused", DISPID_OPENURL, M, {"ftp://x/"}, CallStatus::Ok, false},
        InvokeCase{
            "OpenUrlOfAList", DISPID_OPENURL, M, {QVariant(QVariantList{1})}, CallStatus::TypeMismatch, {}},
        InvokeCase{"SetUserAgentTooMany", DISPID_SETUSERAGENT, M, {"a", "b"}, CallStatus::BadParamCount, {}},
        InvokeCase{"InternetConnectedTooMany",
                   DISPID_INTERNETCONNECTED,
                   M,
                   {0, "", 1},
                   CallStatus::BadParamCount,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WeblingLateBinding, PutsReachTheProperties) {
    Http http;
    CallStatus status = CallStatus::UnknownMember;
    // Timeout's put, then its get, share the id.
    EXPECT_FALSE(http.Invoke(DISPID_TIMEOUT, {12}, &status).isValid());
    EXPECT_EQ(status, CallStatus::Ok);
    EXPECT_EQ(http.Timeout(), 12);
    EXPECT_EQ(http.Invoke(DISPID_TIMEOUT).toInt(), 12);
    http.Invoke(DISPID_TIMEOUT, {2.5}); // rounds half to even, as COM does
    EXPECT_EQ(http.Timeout(), 2);
    // The text "8080" is converted to the number 8080 on the way in.
    http.Invoke(DISPID_PROXYPORT, {"8080"});
    EXPECT_EQ(http.ProxyPort(), 8080);
    http.Invoke(DISPID_PROXYHOST, {"p.example"});
    EXPECT_EQ(http.ProxyHost(), QStringLiteral("p.example"));
    // -1 reads as true and the text "False" reads as false, so UseProxy accepts both numeric and
    // textual booleans.
    http.Invoke(DISPID_USEPROXY, {-1});
    EXPECT_TRUE(http.UseProxy());
    EXPECT_EQ(http.Invoke(DISPID_USEPROXY), QVariant(true));
    http.Invoke(DISPID_USEPROXY, {"False"});
    EXPECT_FALSE(http.UseProxy());
}

TEST(WeblingLateBinding, MethodsRunAndMissingOptionalsAreEmpty) {
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    http.Invoke(DISPID_SETUSERAGENT, {"Agent/9"});
    http.Invoke(DISPID_CLEARCOOKIES);
    // Each method logs through the sink as "LogAddition" followed by its message, in call order.
    EXPECT_EQ(sink.events,
              QStringList({"LogAddition UserAgent = Agent/9", "LogAddition Cookies/Referrers Cleared..."}));
    EXPECT_EQ(http.Invoke(DISPID_VIEWTRACE).toString(), http.ViewTrace());
    // ViewTrace returns the accumulated log, so it ends with the most recent message.
    EXPECT_TRUE(http.ViewTrace().endsWith(QStringLiteral("Cookies/Referrers Cleared...")));

    // One argument: the referer is empty.
    sink.events.clear();
    EXPECT_EQ(http.Invoke(DISPID_OPENURL, {"gopher://x/"}), QVariant(false));
    // The gopher scheme is refused. The call is logged first, then Error 30001, and Invoke returns
    // false.
    EXPECT_EQ(sink.events, QStringList({"LogAddition OpenURL(gopher://x/,)", "Error 30001 Invalid Url"}));
}

TEST(WeblingLateBinding, InternetConnectedWritesBackItsByReferenceArguments) {
    Http http;
    // Both arguments are taken by reference. After Invoke, args holds the flags and name that the
    // call wrote.
    QVariantList args{QVariant::fromValue<qint16>(0), QStringLiteral("caller's name")};
    CallStatus status = CallStatus::UnknownMember;
    const QVariant connected = http.Invoke(DISPID_INTERNETCONNECTED, InvokeKind::Method, args, &status);
    EXPECT_EQ(status, CallStatus::Ok);
    // The flags start at -1 so that a direct call which left them unset would not match the value
    // written back through Invoke.
    qint16 flags = -1;
    QString name = QStringLiteral("caller's name");
    // The answer depends on the machine's network, so the test compares Invoke with a direct call
    // instead of expecting a fixed value.
    EXPECT_EQ(connected.toBool(), http.InternetConnected(flags, name));
    EXPECT_EQ(args.at(0).toInt(), flags);
    EXPECT_EQ(args.at(1).toString(), name);
    // Connected always comes with a kind of link in the flags.
    if (connected.toBool()) {
        // The check looks only at the lowest two bits of flags.
        EXPECT_NE(flags & 0x03, 0);
    } else {
        EXPECT_EQ(flags & 0x03, 0);
    }
}

// ------------------------------------------------------------- user agent

TEST(WeblingUserAgent, EmptyPicksEveryRowOfTheTableAtRandom) {
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    QSet<QString> seen;
    // 400 calls make it very unlikely that any row of the table is never picked.
    for (int i = 0; i < 400; ++i)
        http.SetUserAgent();
    for (const QString& line : sink.events) {
        ASSERT_TRUE(line.startsWith(QStringLiteral("LogAddition UserAgent = "))) << line.toStdString();
        // 24 is the length of the prefix "LogAddition UserAgent = ", so mid(24) leaves only the
        // chosen agent string.
        seen.insert(line.mid(24));
    }
    // Exactly ten distinct agents are expected, and each must come from UserAgentTable.
    EXPECT_EQ(seen.size(), 10);
    for (const QString& agent : seen)
        EXPECT_TRUE(webling::UserAgentTable().contains(agent)) << agent.toStdString();
}

} // namespace
