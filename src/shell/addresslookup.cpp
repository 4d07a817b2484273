/*
 * Finds the address a waiting host gives its partner and writes it into the connecting panel's
 * status label. Start either lists this computer's interface addresses at once or asks the Http
 * control for the address page. For a page lookup, the control's FileLoaded or Error event or the
 * give-up timer ends it, and bReported_ lets the first of them win. Each report through
 * FileLoaded, Error, GiveUp or the local text emits statusChanged so the panel can refit.
 * SetRouterAddress redoes the local text when the router's outer address arrives later.
 */
#include "shell/addresslookup.h"

#include "platform/portmapper.h"
#include "shell/appinfo.h"
#include "shell/logging.h"
#include "util/clickwatcher.h"
#include "util/modch.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QNetworkInterface>

#include <algorithm>

namespace {
const QString kCrLf = QStringLiteral("\r\n");
const QString kFailure = QStringLiteral(
    "Unable to obtain your IP address at this time, please verify your internet connection and try again!");
const QString kFirewallAdvice = QStringLiteral("To accept a connection successfully, be sure your firewall "
                                               "is set to allow connections on port 4555 to your "
                                               "computer.  If you have a software firewall (such as Norton "
                                               "or McAfee) you may also need to allow Harlune.exe in "
                                               "the \"allowed applications\" section. ");
} // namespace

AddressLookup::AddressLookup(QLabel* lblConnectStatus, QObject* parent)
    : QObject(parent), lblConnectStatus_(lblConnectStatus) {
    // Without the control no page lookup can run, and Start then shows the failure text at once.
    HttpIP = CreateHttpControl(QStringLiteral("DavaDuvezi.Http"));
    if (HttpIP) {
        HttpIP->ProxyPort(0);
        HttpIP->Timeout(0);
        // Advise routes the control's FileLoaded and Error events to this object; the destructor
        // undoes it.
        HttpIP->Advise(this);
    }
    connect(new ClickWatcher(lblConnectStatus_), &ClickWatcher::clicked, this, &AddressLookup::CopyAddress);
    // One shot per lookup. Start, FileLoaded and Error stop it, so only a lookup with no answer
    // reaches GiveUp.
    tmrGiveUp_.setSingleShot(true);
    tmrGiveUp_.setInterval(kGiveUpAfter);
    connect(&tmrGiveUp_, &QTimer::timeout, this, &AddressLookup::GiveUp);
}

AddressLookup::~AddressLookup() {
    if (HttpIP)
        HttpIP->Unadvise(this);
}

QString AddressLookup::PageUrl() {
    return QStringLiteral("http://") + WebSiteHost() + QStringLiteral("/ip.asp");
}

bool AddressLookup::Start() {
    // A timer or report left from an earlier lookup must not decide this one.
    tmrGiveUp_.stop();
    bReported_ = false;
    bLocal_ = WebSiteHost().isEmpty();
    if (bLocal_) {
        // No site to ask: nothing leaves this computer.
        ShowLocalAddresses();
        return false;
    }
    if (!HttpIP) {
        lblConnectStatus_->setText(kFailure);
        return false;
    }
    HttpIP->Invoke(kDispIdOpenUrl, QVariantList{PageUrl(), QStringLiteral("HARLUNE")});
    // The control may answer or fail before Invoke returns. FileLoaded or Error has then set
    // bReported_ and the label already holds the outcome, so no timer is started.
    if (bReported_)
        return false;
    tmrGiveUp_.start();
    return true;
}

void AddressLookup::GiveUp() {
    // A report that came first keeps its text.
    if (bReported_)
        return;
    qCInfo(lcShell) << "the address page gave no answer within" << kGiveUpAfter.count()
                    << "seconds; the lookup is given up";
    bReported_ = true;
    // Ends the transfer, so that a late answer cannot replace the failure text.
    if (HttpIP)
        HttpIP->Cancel();
    lblConnectStatus_->setText(kFailure);
    emit statusChanged();
}

void AddressLookup::FileLoaded(QString& FileContent, qint32& /*FileSize*/) {
    tmrGiveUp_.stop();
    // Marks the lookup done, so a later GiveUp leaves this answer alone.
    bReported_ = true;
    // An address is short; the page comes over plain HTTP and anyone on the
    // way can make it long, so only its beginning is shown.
    if (FileContent.size() > kMaxAnswerChars)
        qCInfo(lcShell) << "the address page answered" << FileContent.size() << "characters; the panel shows"
                        << kMaxAnswerChars;
    QString text = QStringLiteral("Your IP Address is: ") + ShownAnswer(FileContent) + kCrLf +
                   QStringLiteral("Click Here to Copy Your IP Address to Clipboard") + kCrLf;
    text += kCrLf + kFirewallAdvice;
    lblConnectStatus_->setText(text);
    lblConnectStatus_->setCursor(Qt::PointingHandCursor);
    emit statusChanged();
    // Listeners get the first kMaxAnswerChars characters, without the ellipsis the panel adds.
    emit answered(FileContent.left(kMaxAnswerChars));
}

void AddressLookup::Error(qint16& ErrorNumber, QString& Description) {
    qCInfo(lcShell) << "the address page failed:" << ErrorNumber << Description;
    tmrGiveUp_.stop();
    bReported_ = true;
    lblConnectStatus_->setText(kFailure);
    emit statusChanged();
}

QString AddressLookup::ShownAddress() const {
    return TextBetween(lblConnectStatus_->text(), QStringLiteral("Your IP Address Is: "), kCrLf, false,
                       false);
}

void AddressLookup::CopyAddress() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(ShownAddress());
    QString changed = lblConnectStatus_->text();
    // Case-insensitive, so it matches the "Click Here" wording that FileLoaded and
    // LocalAddressText write.
    changed.replace(QStringLiteral("Click here to copy your IP address to clipboard"),
                    QStringLiteral("IP Address Copied to Clipboard"), Qt::CaseInsensitive);
    lblConnectStatus_->setText(changed);
}

void AddressLookup::SetRouterAddress(const QString& address) {
    // A repeated report changes nothing; a new one redraws only while the panel shows local
    // addresses.
    if (routerAddress_ == address)
        return;
    routerAddress_ = address;
    if (bLocal_)
        ShowLocalAddresses();
}

void AddressLookup::ShowLocalAddresses() {
    QList<QHostAddress> own;
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        // Loopback, link-local, multicast and null addresses are left out of the list.
        if (a.isLoopback() || a.isLinkLocal() || a.isMulticast() || a.isNull())
            continue;
        own.append(a);
    }
    const QString text = LocalAddressText(routerAddress_, own);
    lblConnectStatus_->setText(text);
    if (text != kFailure)
        lblConnectStatus_->setCursor(Qt::PointingHandCursor);
    emit statusChanged();
}

QString AddressLookup::LocalAddressText(const QString& routerAddress, const QList<QHostAddress>& own) {
    auto word = [](const QHostAddress& a) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            return PortMapper::IsPublicIPv4(a) ? QStringLiteral("reachable from the internet")
                                               : QStringLiteral("on your home network only");
        return a.isGlobal() && !a.isUniqueLocalUnicast()
                   ? QStringLiteral("reachable from the internet over IPv6")
                   : QStringLiteral("on your home network only");
    };
    // IPv4 first, public before private: the address a partner most likely needs.
    QList<QHostAddress> sorted = own;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QHostAddress& a, const QHostAddress& b) {
        auto rank = [](const QHostAddress& x) {
            const bool v4 = x.protocol() == QAbstractSocket::IPv4Protocol;
            // Ranks: public IPv4 0, private IPv4 1, any IPv6 3. A private IPv4 address listed
            // before a public one moves behind it, and IPv6 addresses keep their order among
            // themselves because the sort is stable.
            return (v4 ? 0 : 2) + (v4 && PortMapper::IsPublicIPv4(x) ? 0 : 1);
        };
        return rank(a) < rank(b);
    });
    QString primary;
    QString what;
    // The router's outer address wins. The computer's own addresses then all go into the list of
    // others, none being taken out.
    if (!routerAddress.isEmpty()) {
        primary = routerAddress;
        what = QStringLiteral("This is your router's address on the internet.");
    } else if (!sorted.isEmpty()) {
        primary = sorted.takeFirst().toString();
        what = QStringLiteral("This is this computer's own address, %1.").arg(word(QHostAddress(primary)));
    } else {
        // With no router address and no usable own address, the panel shows the same failure text
        // as a failed page lookup.
        return kFailure;
    }
    QStringList others;
    for (const QHostAddress& a : sorted)
        others << a.toString() + QStringLiteral(" (") + word(a) + QLatin1Char(')');
    if (!others.isEmpty())
        what += QStringLiteral(" Other addresses of this computer: ") + others.join(QStringLiteral(", ")) +
                QLatin1Char('.');
    return QStringLiteral("Your IP Address is: ") + primary + kCrLf +
           QStringLiteral("Click Here to Copy Your IP Address to Clipboard") + kCrLf + what + kCrLf + kCrLf +
           kFirewallAdvice;
}

QString AddressLookup::ShownAnswer(const QString& body) {
    if (body.size() <= kMaxAnswerChars)
        return body;
    qsizetype cut = kMaxAnswerChars;
    // Shortens by one when the last kept character would be the first half of a surrogate pair, so
    // the pair is not split. A 400-character body gives 300 (or 299) characters plus "…".
    if (body.at(cut - 1).isHighSurrogate())
        --cut;
    return body.left(cut) + QChar(0x2026);
}
