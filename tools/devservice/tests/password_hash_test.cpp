/*
 * Covers password hashing and the random and digest helpers beside it. hashPassword yields one
 * string holding scheme, iteration count, salt and key, separated by dollar signs, and
 * verifyPassword needs just that string and a candidate password. The tests check the round trip,
 * the layout, the lower limit on iterations and the refusal of damaged strings.
 */
#include "password_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace orvane::devservice {
namespace {

TEST(PasswordHash, VerifiesOnlyTheRightPassword) {
    const std::string stored = hashPassword("correct horse", minPasswordIterations);
    EXPECT_TRUE(verifyPassword("correct horse", stored));
    EXPECT_FALSE(verifyPassword("correct hors", stored));
    EXPECT_FALSE(verifyPassword("correct horse ", stored));
    EXPECT_FALSE(verifyPassword("", stored));
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
}

TEST(PasswordHash, FormHasSchemeIterationsSaltAndKey) {
    const std::string stored = hashPassword("pw123456", 123456);
    ASSERT_TRUE(stored.starts_with("pbkdf2-sha256$123456$")) << stored;
    // The salt starts at 21: "pbkdf2-sha256$" takes 14 characters and "123456$" another 7.
    const auto salt = stored.substr(21, stored.find('$', 21) - 21);
    EXPECT_EQ(salt.size(), passwordSaltBytes * 2);
    const auto key = stored.substr(stored.rfind('$') + 1);
    // 64 hex digits are 32 bytes, the size of a SHA-256 result.
    EXPECT_EQ(key.size(), 64u);
}

TEST(PasswordHash, SamePasswordGetsDifferentSalts) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i)
        seen.insert(hashPassword("same password", minPasswordIterations));
    // A set drops duplicates, so three entries mean that the three results all differ.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(PasswordHash, RejectsTooFewIterations) {
    EXPECT_THROW(hashPassword("pw", minPasswordIterations - 1), std::invalid_argument);
    EXPECT_THROW(hashPassword("pw", 0), std::invalid_argument);
    EXPECT_THROW(hashPassword("pw", -5), std::invalid_argument);
}

TEST(PasswordHash, PasswordsWithNulAndUnicodeAreDistinct) {
    // The explicit length is needed, since building from the literal alone would stop at the NUL.
    // Hashing that stopped there would also accept "ab" below.
    const std::string withNul("ab\0cd", 5);
    const std::string stored = hashPassword(withNul, minPasswordIterations);
    EXPECT_TRUE(verifyPassword(withNul, stored));
    EXPECT_FALSE(verifyPassword("ab", stored));
    const std::string chinese = hashPassword("密码密码", minPasswordIterations);
    EXPECT_TRUE(verifyPassword("密码密码", chinese));
    EXPECT_FALSE(verifyPassword("密码", chinese));
}

TEST(PasswordHash, MalformedStoredValuesNeverVerify) {
    const std::string good = hashPassword("pw", minPasswordIterations);
    // Offset 21 holds only while minPasswordIterations has six digits; 32 hex digits are a 16-byte
    // salt.
    const std::string salt = good.substr(21, 32);
    const std::string key = good.substr(good.rfind('$') + 1);
    // Rows with a salt and key reuse parts of a real hash of "pw", the password tried below, so a
    // match would show that the damaged part was ignored. These strings must give false and not
    // throw.
    const std::vector<std::string> bad{
        "",
        "pw",
        "$$$",
        "pbkdf2-sha256",
        "pbkdf2-sha256$100000$" + salt,
        "pbkdf2-sha1$100000$" + salt + "$" + key,
        "pbkdf2-sha256$99999$" + salt + "$" + key,  // below the floor: refused, not computed
        "pbkdf2-sha256$abc$" + salt + "$" + key,
        "pbkdf2-sha256$100000x$" + salt + "$" + key,
        "pbkdf2-sha256$-100000$" + salt + "$" + key,
        "pbkdf2-sha256$999999999999$" + salt + "$" + key,
        "pbkdf2-sha256$100000$" + salt.substr(2) + "$" + key,  // short salt
        "pbkdf2-sha256$100000$" + salt + "$" + key.substr(1),  // odd hex
        "pbkdf2-sha256$100000$" + salt + "$" + key + "00",     // long key
        "pbkdf2-sha256$100000$ZZ" + salt.substr(2) + "$" + key,
        "pbkdf2-sha256$100000$" + salt + "$" + key + "$extra",
        "plain:pw",
    };
    for (const auto& stored : bad)
        EXPECT_FALSE(verifyPassword("pw", stored)) << stored;
}

TEST(RandomCredentials, HexUuidAndDigest) {
    const std::string a = randomHex(32);
    const std::string b = randomHex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string uuid = randomUuid();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[8], '-');
    // Position 14 holds the UUID version, 4 for random. Position 19 holds the variant, whose top
    // bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);

    // Known digests fix the algorithm and the lower-case hex form, including for empty input.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace orvane::devservice
