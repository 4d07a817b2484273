#pragma once

#include "httpcontrol/webling.h"

#include <QObject>

#include <memory>

class QLabel;

// Shows a waiting host its public address: fetches the address page through
// the Http control and writes the outcome into the connecting panel's status
// text; a click on that text copies the address.
class AddressLookup : public QObject, public HttpEvents {
    Q_OBJECT
public:
    static constexpr qint32 kDispIdOpenUrl = 1610809393;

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
    // The click on the status text.
    void CopyAddress();

    std::unique_ptr<Http> HttpIP;

    void FileLoaded(QString& FileContent, qint32& FileSize) override;

signals:
    // The address page answered with this body.
    void answered(const QString& body);

public:
    void Error(qint16& ErrorNumber, QString& Description) override;

private:
    QLabel* lblConnectStatus_;
    bool bReported_ = false;
};
