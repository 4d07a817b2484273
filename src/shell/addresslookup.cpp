#include "shell/addresslookup.h"

#include "shell/appinfo.h"
#include "util/clickwatcher.h"
#include "util/modch.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>

namespace {
const QString kCrLf = QStringLiteral("\r\n");
const QString kFailure = QStringLiteral(
    "Unable to obtain your IP address at this time, please verify your internet connection and try again!");
const QString kFirewallAdvice = QStringLiteral(
    "To accept a connection successfully, be sure your firewall is set to allow connections on port 4555 to your "
    "computer.  If you have a software firewall (such as Norton or McAfee) you may also need to allow Harlune.exe in "
    "the \"allowed applications\" section. ");
} // namespace

AddressLookup::AddressLookup(QLabel* lblConnectStatus, QObject* parent)
    : QObject(parent), lblConnectStatus_(lblConnectStatus) {
    HttpIP = CreateHttpControl(QStringLiteral("DavaDuvezi.Http"));
    if (HttpIP) {
        HttpIP->ProxyPort(0);
        HttpIP->Timeout(0);
        HttpIP->Advise(this);
    }
    connect(new ClickWatcher(lblConnectStatus_), &ClickWatcher::clicked, this, &AddressLookup::CopyAddress);
}

AddressLookup::~AddressLookup() {
    if (HttpIP)
        HttpIP->Unadvise(this);
}

QString AddressLookup::PageUrl() { return QStringLiteral("http://") + WebSiteHost() + QStringLiteral("/ip.asp"); }

bool AddressLookup::Start() {
    bReported_ = false;
    if (!HttpIP) {
        lblConnectStatus_->setText(kFailure);
        return false;
    }
    HttpIP->Invoke(kDispIdOpenUrl, QVariantList{PageUrl(), QStringLiteral("HARLUNE")});
    return !bReported_;
}

void AddressLookup::FileLoaded(QString& FileContent, qint32& /*FileSize*/) {
    bReported_ = true;
    // An address is short; the page comes over plain HTTP and anyone on the
    // way can make it long, so only its beginning is shown.
    QString text = QStringLiteral("Your IP Address is: ") + ShownAnswer(FileContent) + kCrLf +
                   QStringLiteral("Click Here to Copy Your IP Address to Clipboard") + kCrLf;
    text += kCrLf + kFirewallAdvice;
    lblConnectStatus_->setText(text);
    lblConnectStatus_->setCursor(Qt::PointingHandCursor);
    emit answered(FileContent.left(kMaxAnswerChars));
}

void AddressLookup::Error(qint16& /*ErrorNumber*/, QString& /*Description*/) {
    bReported_ = true;
    lblConnectStatus_->setText(kFailure);
}

void AddressLookup::CopyAddress() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    const QString text = lblConnectStatus_->text();
    clipboard->setText(TextBetween(text, QStringLiteral("Your IP Address Is: "), kCrLf, false, false));
    QString changed = text;
    changed.replace(QStringLiteral("Click here to copy your IP address to clipboard"),
                    QStringLiteral("IP Address Copied to Clipboard"), Qt::CaseInsensitive);
    lblConnectStatus_->setText(changed);
}

QString AddressLookup::ShownAnswer(const QString& body) {
    if (body.size() <= kMaxAnswerChars)
        return body;
    qsizetype cut = kMaxAnswerChars;
    if (body.at(cut - 1).isHighSurrogate())
        --cut;
    return body.left(cut) + QChar(0x2026);
}
