// The relay token against OpenSSL's HKDF, an implementation of its own, and
// against fixed values, so that a change of salt, info or length shows.
#include "session/relaytoken.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace {

// HKDF-SHA-512 through OpenSSL 3's EVP_KDF.
QByteArray OpenSslHkdf(const QByteArray& salt, const QByteArray& ikm, const QByteArray& info, int length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf)
        return {};
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    // The digest name sits in a writable array because OSSL_PARAM_construct_utf8_string takes a
    // non-const char*. A length of 0 lets OpenSSL find the end at the terminator.
    char digest[] = "SHA512";
    // These are non-const copies, so data() yields the non-const pointers that the octet-string
    // params take.
    QByteArray s = salt, k = ikm, i = info;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), size_t(s.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), size_t(k.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i.data(), size_t(i.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, '\0');
    // EVP_KDF_derive fills exactly `length` bytes. Any failure, including a missing HKDF from the
    // fetch, returns an empty array instead.
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), size_t(length), params) != 1)
        return {};
    return out;
}

// Each int becomes one byte through char, so 0xde is stored as the byte de.
QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (const int v : values)
        out += char(v);
    return out;
}

// Returns the bytes 0, 1, …, n-1. For n = 200 that is 0x00 through 0xc7, without wrapping.
QByteArray Counting(int n) {
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out += char(i);
    return out;
}

struct RoomCase {
    const char* name;
    QByteArray room;
};

class RelayTokenTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RelayTokenTest, IsOpenSslHkdfSha512InLowerHex) {
    const QByteArray room = GetParam().room;
    // 32 derived bytes become 64 lowercase hex characters. An empty array from a failed derive has
    // size 0, so the assertion below stops the test.
    const QByteArray expected = OpenSslHkdf("harlune relay token", room, "v1", 32).toHex();
    ASSERT_EQ(expected.size(), 64) << "OpenSSL's HKDF failed";
    EXPECT_EQ(RelayToken(room), expected);
}

// The name field becomes each case's test name. The cases cover the shortest room (10 bytes), two
// constant 16-byte rooms and one longer than a SHA-512 block.
INSTANTIATE_TEST_SUITE_P(
    Rooms, RelayTokenTest,
    ::testing::Values(RoomCase{"Zeros16", QByteArray(16, '\0')}, RoomCase{"Counting16", Counting(16)},
                      RoomCase{"EightyBits", Bytes({0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5})},
                      RoomCase{"AllOnes16", QByteArray(16, '\xff')}, RoomCase{"Long200", Counting(200)}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

TEST(RelayTokenTest, KnownValues) {
    // Computed once with an HKDF of another source (Python's hmac and hashlib).
    EXPECT_EQ(RelayToken(Counting(16)), "1611715071fe634793f5ff44bc76b30a1dde9dda7ffe63f2fbc4c1dbe0a2a2ee");
    EXPECT_EQ(RelayToken(QByteArray(16, '\0')),
              "735bae9a21b876a32619a6fe58fa36b14838049777629aafd5f0390718675622");
}

TEST(RelayTokenTest, RoomsThatDifferInOneBitMeetApart) {
    QByteArray other = Counting(16);
    // The last byte goes from 15 to 15 ^ 1 = 14, a change of only its lowest bit.
    other[15] = char(other[15] ^ 1);
    EXPECT_NE(RelayToken(Counting(16)), RelayToken(other));
}

} // namespace
