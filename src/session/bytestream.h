#pragma once

#include <QByteArray>
#include <QObject>

// The bytes of one connection as the session engine sees them. Reading is
// pull style: a reader takes what it can work off, and what it leaves waits
// below it, so a slow reader slows the partner through TCP instead of filling
// memory. A layer (a cipher, a tape) is itself a ByteStream over another one
// and slots in underneath the engine without the engine knowing.
class ByteStream : public QObject {
    Q_OBJECT
public:
    explicit ByteStream(QObject* parent = nullptr) : QObject(parent) {}

    // Bytes that arrived and were not read yet.
    virtual qint64 BytesAvailable() const = 0;
    // Takes at most maxBytes of them, in order, none twice.
    virtual QByteArray Read(qint64 maxBytes) = 0;
    // Hands bytes over for sending; returns at once, sent() follows once all
    // of them have left.
    virtual void Write(const QByteArray& bytes) = 0;
    // Bytes handed over by Write and not yet gone.
    virtual qint64 BytesToWrite() const = 0;
    // A partner is there: what is written can reach it.
    virtual bool IsOpen() const = 0;
    // Ends the connection from this side; raises no closed().
    virtual void Close() = 0;
    // Ends the connection once what was written has left, so a last word
    // (a refusal, a closing record) reaches the partner; raises no closed().
    virtual void CloseAfterSending() { Close(); }

signals:
    void readyRead();
    // Every byte of one Write has left; one signal per Write.
    void sent();
    // The partner ended the connection.
    void closed();
};
