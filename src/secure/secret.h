#pragma once

#include <QByteArrayView>
#include <QtGlobal>

namespace secure {

// Key material: wiped (sodium_memzero) when destroyed or cleared; never copied
// implicitly, so that no stray copy outlives the one that is wiped.
class Secret {
public:
    Secret() = default;
    explicit Secret(qsizetype size);                   // zero-filled
    Secret(const unsigned char* data, qsizetype size); // zeros where data is null
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    qsizetype size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    QByteArrayView view() const { return QByteArrayView(data_, size_); }
    // Wipes the bytes and leaves the secret empty.
    void clear();

    // A deliberate copy, for the rare holder that must keep its own.
    Secret Clone() const { return Secret(data_, size_); }
    // Compares in constant time, so a comparison leaks no position of a difference.
    bool Equals(QByteArrayView other) const;

private:
    unsigned char* data_ = nullptr;
    qsizetype size_ = 0;
};

} // namespace secure
