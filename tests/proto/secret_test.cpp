/*
 * Tests the secret-holding types and helpers. ensure_sodium must succeed on repeated calls and
 * must route libsodium's randomness to the project source. SecretBytes and SecretVec must zero a
 * moved-from or wiped buffer, and make copies only through clone. The SecretBytes destructor must
 * zero its storage, and ct_equal must compare byte spans of any length.
 */
#include "proto/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include <sodium/randombytes.h>

#include "proto/crypto_oracle.hpp"

namespace norva {
namespace {

using test::all_zero;

// The bytes run 0xA0 to 0xBF and none is zero, so a leftover byte can be told apart from a wiped
// one.
constexpr std::array<uint8_t, 32> PATTERN = [] {
    std::array<uint8_t, 32> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xA0 + i);
    return a;
}();

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) { return std::ranges::equal(a, b); }

TEST(Secret, EnsureSodiumSucceedsAndLibsodiumDrawsFromOurSource) {
    ASSERT_TRUE(ensure_sodium());
    // A second call must succeed too, so callers may call it before each use.
    EXPECT_TRUE(ensure_sodium());
    EXPECT_STREQ(randombytes_implementation_name(), "norva-os");
}

TEST(Secret, SecretBytesMovesWipeTheSource) {
    SecretBytes<32> a{std::span(PATTERN)};
    SecretBytes<32> b{std::move(a)};
    // The move zeroes the source instead of leaving a second copy of the secret behind.
    EXPECT_TRUE(all_zero(a.span()));
    EXPECT_TRUE(same(b.span(), PATTERN));

    SecretBytes<32> c;
    c = std::move(b);
    EXPECT_TRUE(all_zero(b.span()));
    EXPECT_TRUE(same(c.span(), PATTERN));

    SecretBytes<32> d = c.clone();
    c.wipe();
    EXPECT_TRUE(all_zero(c.span()));
    EXPECT_TRUE(same(d.span(), PATTERN));
}

// The storage outlives the object, so the destructor's stores are observable;
// a plain memset there is removed by the optimiser as a dead store.
TEST(Secret, SecretBytesDestructorWipesItsStorage) {
    alignas(SecretBytes<32>) unsigned char storage[sizeof(SecretBytes<32>)];
    auto* s = new (storage) SecretBytes<32>(std::span(PATTERN));
    ASSERT_TRUE(same({s->data(), 32}, PATTERN));
    s->~SecretBytes<32>();
    // Reading through volatile forces each byte load, so the check sees the memory the destructor
    // left, not a value the compiler assumed.
    const volatile unsigned char* raw = storage;  // read what memory holds now
    std::array<uint8_t, sizeof storage> after{};
    for (size_t i = 0; i < after.size(); ++i) after[i] = raw[i];
    EXPECT_TRUE(all_zero(after));
}

TEST(Secret, SecretVecOwnsOneCopy) {
    SecretVec a{std::span(PATTERN)};
    SecretVec b = a.clone();
    a.wipe();
    // wipe zeroes the bytes but keeps the length, while a moved-from SecretVec ends up empty.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(all_zero(a.span()));
    EXPECT_TRUE(same(b.span(), PATTERN));

    SecretVec c{std::move(b)};
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(same(c.span(), PATTERN));
    c = SecretVec(4);
    // SecretVec(n) holds n zero bytes.
    EXPECT_TRUE(same(c.span(), std::array<uint8_t, 4>{}));
    EXPECT_TRUE(SecretVec().span().empty());
}

TEST(Secret, CtEqual) {
    const std::vector<uint8_t> base = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        std::vector<uint8_t> other;
        bool equal;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, true},
        {{0, 2, 3, 4, 5, 6, 7, 8}, false},     // first byte
        {{1, 2, 3, 4, 5, 6, 7, 9}, false},     // last byte
        {{1, 2, 3, 4, 5, 6, 7}, false},        // prefix
        {{1, 2, 3, 4, 5, 6, 7, 8, 0}, false},  // longer
        {{}, false},
    };
    for (const auto& c : cases) {
        // Both argument orders are tried, so a length mismatch on either side must give false.
        EXPECT_EQ(ct_equal(base, c.other), c.equal) << ::testing::PrintToString(c.other);
        EXPECT_EQ(ct_equal(c.other, base), c.equal) << ::testing::PrintToString(c.other);
    }
    EXPECT_TRUE(ct_equal({}, {}));
}

}  // namespace
}  // namespace norva
