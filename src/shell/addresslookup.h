#pragma once

#include "httpcontrol/webling.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

class QLabel;

// Shows a waiting host its address: with a web site set, fetches the address
// page through the Http control; without one, names this computer's own
// addresses (or the router's outer address once the router reported it)
// without asking anything on the internet. The outcome goes into the
// connecting panel's status text; a click on that text copies the address.
class AddressLookup : public QObject, public HttpEvents {
    Q_OBJECT
public:
    static constexpr qint32 kDispIdOpenUrl = 1610809393;

    // How long a lookup may take, redirects included, before the panel shows
    // the failure text. The Http control runs without a time-out and raises
    // nothing when a server closes or resets the connection without
    // answering, so without this bound such a site leaves "Obtaining IP
    // Address" for good. The page is a few bytes: a site that has not
    // answered by then will not, and the host is better told to try again.
    // The same 20 seconds the Http control takes as its time-out when a form
    // stores none.
    static constexpr std::chrono::seconds kGiveUpAfter{20};

    explicit AddressLookup(QLabel* lblConnectStatus, QObject* parent = nullptr);
    ~AddressLookup() override;

    // The most of the address page's body that the panel shows.
    static constexpr qsizetype kMaxAnswerChars = 300;
    static QString ShownAnswer(const QString& body);

    // "http://" + the product web site's host + "/ip.asp".
    static QString PageUrl();

    // Starts a lookup. False when it failed before returning (the failure
    // text is then already shown and must stay).
    bool Start();
    // The router's address on the internet, as it reported it (empty when it
    // reported none). Shown in place of this computer's own addresses while no
    // web site is set.
    void SetRouterAddress(const QString& address);
    // The status text for this computer's addresses: the router's one first
    // when given, then the computer's own, each with what it is.
    static QString LocalAddressText(const QString& routerAddress, const QList<QHostAddress>& own);
    // The click on the status text.
    void CopyAddress();
    // The address the panel shows, as a click would copy it, or empty.
    QString ShownAddress() const;

    std::unique_ptr<Http> HttpIP;

    void FileLoaded(QString& FileContent, qint32& FileSize) override;

signals:
    // The address page answered with this body.
    void answered(const QString& body);
    // The status text changed; it may need more room than its design size.
    void statusChanged();

public:
    void Error(qint16& ErrorNumber, QString& Description) override;

private:
    void ShowLocalAddresses();
    void GiveUp();

    QLabel* lblConnectStatus_;
    bool bReported_ = false;
    bool bLocal_ = false; // showing addresses found on this computer
    QString routerAddress_;
    QTimer tmrGiveUp_;
};
