/*
 * Holds secret bytes in a zero-initialised heap buffer and wipes it with sodium_memzero before
 * freeing it, on clear, on destruction and before a move overwrites it. Moves hand the pointer
 * over and leave the source empty. Equals compares in constant time.
 */
#include "secure/secret.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace secure {

Secret::Secret(qsizetype size) {
    // Zero or negative sizes give an empty Secret with a null buffer.
    if (size <= 0)
        return;
    data_ = new unsigned char[static_cast<size_t>(size)]();
    size_ = size;
}

Secret::Secret(const unsigned char* data, qsizetype size) : Secret(size) {
    if (size_ > 0 && data != nullptr)
        std::memcpy(data_, data, static_cast<size_t>(size_));
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Secret::~Secret() {
    clear();
}

void Secret::clear() {
    if (data_ != nullptr) {
        sodium_memzero(data_, static_cast<size_t>(size_));
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

bool Secret::Equals(QByteArrayView other) const {
    if (other.size() != size_)
        return false;
    // Two empty values are equal without a null pointer ever reaching sodium_memcmp.
    return size_ == 0 || sodium_memcmp(data_, other.data(), static_cast<size_t>(size_)) == 0;
}

} // namespace secure
