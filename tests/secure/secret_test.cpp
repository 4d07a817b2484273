// Key material: what a Secret holds, and that it moves instead of copying.
#include "secure/secret.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <utility>

namespace {

using secure::Secret;

const unsigned char kBytes[] = {1, 2, 3, 4, 5};

// Secret(n) holds n zero bytes, and Equals fails on one differing byte or on a differing length. A
// default Secret and one of size zero are both empty, and an empty Secret equals an empty view.
TEST(Secret, HoldsWhatItIsGiven) {
    const Secret zeros(4);
    EXPECT_EQ(zeros.view(), QByteArray(4, '\0'));
    const Secret copied(kBytes, 5);
    EXPECT_EQ(copied.view(), QByteArray("\x01\x02\x03\x04\x05"));
    EXPECT_TRUE(copied.Equals(QByteArray("\x01\x02\x03\x04\x05")));
    EXPECT_FALSE(copied.Equals(QByteArray("\x01\x02\x03\x04\x06")));
    EXPECT_FALSE(copied.Equals(QByteArray("\x01\x02\x03\x04")));
    EXPECT_TRUE(Secret().isEmpty());
    EXPECT_TRUE(Secret(0).isEmpty());
    EXPECT_TRUE(Secret().Equals(QByteArrayView()));
}

// Moving hands over the buffer itself: the target's data pointer is the source's old one, and the
// source is left empty with a null pointer. Move assignment likewise replaces the target's own two
// bytes.
TEST(Secret, MovesLeaveTheSourceEmpty) {
    Secret a(kBytes, 5);
    const unsigned char* where = a.data();
    Secret b(std::move(a));
    EXPECT_TRUE(a.isEmpty()); // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.data(), where); // the bytes themselves moved, no copy was left behind
    Secret c(2);
    c = std::move(b);
    EXPECT_TRUE(b.isEmpty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.size(), 5);
    EXPECT_EQ(c.data(), where);
    // Copying does not compile, so duplicating key material takes an explicit Clone.
    static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
}

// Clone makes its own buffer. Clearing the original drops its pointer to null and leaves the
// clone's bytes intact.
TEST(Secret, ClearEmptiesAndCloneIsIndependent) {
    Secret a(kBytes, 5);
    Secret copy = a.Clone();
    EXPECT_NE(copy.data(), a.data());
    a.clear();
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(copy.view(), QByteArray("\x01\x02\x03\x04\x05"));
}

} // namespace
