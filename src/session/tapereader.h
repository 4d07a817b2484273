#pragma once

#include "session/tapeformat.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>
#include <string>
#include <vector>

// Reads a tape: the header, then an index of every record up to the end, or
// up to the first record that is cut short or damaged. Bodies are read from
// the file when asked for, so a long tape costs memory for its index only.
class TapeReader {
public:
    enum class Status {
        Complete,   // every byte belongs to a whole, sound record
        Cut,        // the tape ends inside a record (the writer was stopped mid-write)
        Damaged,    // a record (or the header) is not what a writer writes
        Unreadable, // the file cannot be opened or holds no header at all
    };
    struct Entry {
        tape::RecordType type = tape::RecordType::In;
        char direction = 'I'; // 'I' or 'O': of the message, or of the seek point
        std::uint32_t timeMs = 0;
        qint64 offset = 0;    // of the body in the file
        qint64 length = 0;    // of the body
        std::string command;  // lower-cased, as a receiver matches it; empty for a seek point
        char payloadHead = 0; // the first byte of the payload (of the keyframe for a seek point)
    };

    TapeReader();
    ~TapeReader();

    // Reads the file's header and index. False only when not even the
    // header could be read; a tape cut or damaged later is open, and status()
    // says what became of it.
    bool Open(const QString& path);
    // The same over any readable device (tests, the fuzzer).
    bool Open(std::unique_ptr<QIODevice> device);

    Status status() const { return status_; }
    // Where reading stopped: the offset of the cut or damaged record.
    qint64 stopOffset() const { return stopOffset_; }
    // Why reading stopped early (empty for a complete tape).
    QString problem() const { return problem_; }
    // One sentence for the user: what the tape holds and where it ends early.
    QString Describe() const;

    const tape::Header& header() const { return header_; }
    std::uint16_t version() const { return version_; }
    const std::vector<Entry>& entries() const { return entries_; }
    // The body of one entry: the framed message, or for a seek point the
    // keyframe payload without its direction byte. Empty when it cannot be read.
    QByteArray Body(const Entry& entry) const;
    // The payload of a message entry (after the first separator, before the
    // end marker).
    QByteArray Payload(const Entry& entry) const;

private:
    bool ReadHeader();
    void ReadIndex();
    void Stop(Status status, qint64 offset, const QString& problem);

    std::unique_ptr<QIODevice> device_;
    qint64 size_ = 0;
    tape::Header header_;
    std::uint16_t version_ = 0;
    std::vector<Entry> entries_;
    Status status_ = Status::Unreadable;
    qint64 stopOffset_ = 0;
    QString problem_;
};
