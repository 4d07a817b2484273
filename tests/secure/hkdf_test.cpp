// HKDF-SHA-512 against OpenSSL's HKDF over a table of inputs, and the
// properties RFC 5869 gives every HKDF.
#include "secure/hkdf.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace {

// Deterministic test bytes: byte i is (7i + seed) mod 256, so Pattern(3, 1) is 01 08 0f. Different
// seeds give different inputs of equal length.
QByteArray Pattern(qsizetype n, int seed) {
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return out;
}

// OpenSSL's own HKDF (EVP_KDF "HKDF", digest SHA512).
QByteArray OpenSslHkdf(const QByteArray& salt, const QByteArray& ikm, const QByteArray& info,
                       qsizetype length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    // The digest name sits in a writable array because OSSL_PARAM_construct_utf8_string takes a
    // non-const pointer. A size of 0 lets OpenSSL take the length from the terminating zero.
    char digest[] = "SHA512";
    // Room for the digest, the key, an optional salt, an optional info and the end marker.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.constData()),
                                                    static_cast<size_t>(ikm.size()));
    // An empty salt or info is left out, not passed with length zero, so the expected value
    // follows OpenSSL's handling of an absent parameter. AnEmptySaltIsHashLenZeros ties the absent
    // salt to 64 zero bytes.
    if (!salt.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()), static_cast<size_t>(salt.size()));
    if (!info.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<char*>(info.constData()), static_cast<size_t>(info.size()));
    params[n] = OSSL_PARAM_construct_end();
    QByteArray out(length, '\0');
    const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()),
                                  static_cast<size_t>(length), params);
    EVP_KDF_CTX_free(ctx);
    // Any failure gives an empty array, which MatchesOpenSsl catches with its size check.
    return ok == 1 ? out : QByteArray();
}

struct HkdfCase {
    const char* name;
    QByteArray salt, ikm, info;
    qsizetype length;
};

// Lengths 64 and 65 straddle the first 64-byte SHA-512 output block, and 255 * 64 = 16320 is the
// most HKDF allows. The 200-byte salt exceeds SHA-512's 128-byte input block, so HMAC must hash
// that key before use.
TEST(Hkdf, MatchesOpenSsl) {
    const HkdfCase cases[] = {
        {"empty salt", {}, Pattern(22, 1), Pattern(10, 2), 42},
        {"empty info", Pattern(13, 3), Pattern(22, 1), {}, 42},
        {"length 1", Pattern(13, 3), Pattern(22, 1), Pattern(10, 2), 1},
        {"length 64, one block", Pattern(13, 3), Pattern(22, 1), Pattern(10, 2), 64},
        {"length 65, a byte into the second block", Pattern(13, 3), Pattern(22, 1), Pattern(10, 2), 65},
        {"length 255*64, the most", Pattern(13, 3), Pattern(22, 1), Pattern(10, 2), 255 * 64},
        {"long info", Pattern(32, 4), Pattern(64, 5), Pattern(1000, 6), 96},
        {"salt longer than a hash block", Pattern(200, 7), Pattern(64, 5), "handshake keys", 64},
        {"salt of 64 zeros", QByteArray(64, '\0'), Pattern(80, 8), "c2s", 32},
        {"a CPace ISK into two keys", Pattern(32, 9), Pattern(64, 10), "harlune records", 64},
    };
    for (const HkdfCase& c : cases) {
        const QByteArray expected = OpenSslHkdf(c.salt, c.ikm, c.info, c.length);
        // Asserting the size first separates a case OpenSSL refused from a wrong output.
        ASSERT_EQ(expected.size(), c.length) << c.name << ": OpenSSL refused the case";
        const secure::Secret got = secure::HkdfSha512(c.salt, c.ikm, c.info, c.length);
        EXPECT_EQ(got.view().toByteArray().toHex(), expected.toHex()) << c.name;
    }
}

// For SHA-512 HashLen is 64, so an empty salt must act exactly like 64 zero bytes.
TEST(Hkdf, AnEmptySaltIsHashLenZeros) {
    const QByteArray ikm = Pattern(22, 1);
    EXPECT_TRUE(secure::HkdfSha512({}, ikm, "info", 100)
                    .Equals(secure::HkdfSha512(QByteArray(64, '\0'), ikm, "info", 100).view()));
}

// The output is built block by block, so any shorter length must be a prefix of the 200-byte
// result. The lengths sit on and beside the 64- and 128-byte block edges. Changing only info, or
// only salt, must change the output.
TEST(Hkdf, ShorterOutputIsAPrefixAndInfoSeparates) {
    const QByteArray salt = Pattern(16, 1), ikm = Pattern(32, 2);
    const secure::Secret full = secure::HkdfSha512(salt, ikm, "a", 200);
    for (qsizetype length : {1, 63, 64, 65, 128, 199})
        EXPECT_TRUE(secure::HkdfSha512(salt, ikm, "a", length).Equals(full.view().first(length))) << length;
    EXPECT_FALSE(secure::HkdfSha512(salt, ikm, "b", 200).Equals(full.view()));
    EXPECT_FALSE(secure::HkdfSha512(Pattern(16, 3), ikm, "a", 200).Equals(full.view()));
}

// Negative, zero and one past the maximum all give an empty Secret. The maximum itself, 16320
// bytes, is produced in full.
TEST(Hkdf, LengthsOutsideTheRangeGiveNothing) {
    for (qsizetype length : {qsizetype(-1), qsizetype(0), secure::kHkdfMaxLength + 1})
        EXPECT_TRUE(secure::HkdfSha512("salt", "ikm", "info", length).isEmpty()) << length;
    EXPECT_EQ(secure::HkdfSha512("salt", "ikm", "info", secure::kHkdfMaxLength).size(), 255 * 64);
}

} // namespace
