// The one rule for where a profile may be read from, on a real directory tree: a home folder
// with a profiles folder inside, and a folder beside it that the home must not reach.
#include "config/profile_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace clash {
namespace {

namespace fs = std::filesystem;

// Builds a fresh tree for each test and turns the two-way result of resolveProfilePath into plain
// values: error() for the refusal text, accepted() for the resolved path. Tests add their own
// links and folders under top_, so removing top_ clears those too.
class ProfilePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvane-path-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
        // buffer, and pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The temporary directory may itself be reached through a link. Results come back fully
        // resolved, so the expected paths must start from a resolved root or the comparisons would
        // fail.
        top_ = fs::canonical(pattern);
        home_ = top_ / "home";
        outside_ = top_ / "outside";
        fs::create_directories(home_ / "profiles");
        fs::create_directories(outside_);
        touch(home_ / "profiles" / "a.yaml");
        touch(outside_ / "secret.yaml");
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    // The temporary stream closes at the end of the statement, so the content is written before
    // the test goes on.
    static void touch(const fs::path& p) { std::ofstream(p) << "proxies: []\n"; }
    // Gives a marker instead of an empty text on acceptance, so a failed comparison shows that the
    // path was let through.
    std::string error(const std::string& requested) const {
        const auto r = resolveProfilePath(home_, requested);
        const auto* e = std::get_if<std::string>(&r);
        return e ? *e : std::string("(accepted)");
    }
    // An empty path stands for a refusal and cannot equal an expected file.
    fs::path accepted(const std::string& requested) const {
        const auto r = resolveProfilePath(home_, requested);
        const auto* p = std::get_if<fs::path>(&r);
        return p ? *p : fs::path();
    }

    fs::path top_, home_, outside_;
};

const std::string kOutside = "profile path is outside the home directory";

TEST_F(ProfilePathTest, ARelativePathIsTakenFromTheHome) {
    EXPECT_EQ(accepted("profiles/a.yaml"), home_ / "profiles" / "a.yaml");
}

TEST_F(ProfilePathTest, AnAbsolutePathInsideIsAccepted) {
    EXPECT_EQ(accepted((home_ / "profiles" / "a.yaml").string()), home_ / "profiles" / "a.yaml");
}

TEST_F(ProfilePathTest, DotDotThatStaysInsideIsFolded) {
    EXPECT_EQ(accepted((home_ / "profiles" / ".." / "profiles" / "a.yaml").string()),
              home_ / "profiles" / "a.yaml");
}

TEST_F(ProfilePathTest, DotDotOutOfTheHomeIsRefused) {
    EXPECT_EQ(error("../outside/secret.yaml"), kOutside);
    // From home/profiles two steps up reach top_, and the target file exists there, so the refusal
    // is about its place and not about a missing file.
    EXPECT_EQ(error((home_ / "profiles" / ".." / ".." / "outside" / "secret.yaml").string()),
              kOutside);
}

TEST_F(ProfilePathTest, DotDotThroughAFolderThatDoesNotExistIsRefused) {
    // The folder "new" does not exist, so the file system cannot resolve the ".." after it. The
    // dots still have to be folded: new/../../outside becomes ../outside, which leaves the home.
    EXPECT_EQ(error("new/../../outside/secret.yaml"), kOutside);
    EXPECT_FALSE(pathInsideHome(home_, "new/../../outside/later.yaml"));
}

TEST_F(ProfilePathTest, ALinkToAFileOutsideIsRefused) {
    fs::create_symlink(outside_ / "secret.yaml", home_ / "profiles" / "link.yaml");
    EXPECT_EQ(error("profiles/link.yaml"), kOutside);
}

TEST_F(ProfilePathTest, ALinkedFolderOutsideIsRefused) {
    fs::create_directory_symlink(outside_, home_ / "profiles" / "elsewhere");
    EXPECT_EQ(error("profiles/elsewhere/secret.yaml"), kOutside);
    // Even for a file that is not there yet: the link is followed, not the name.
    EXPECT_FALSE(pathInsideHome(home_, "profiles/elsewhere/later.yaml"));
}

TEST_F(ProfilePathTest, ALinkThatStaysInsideResolvesToItsTarget) {
    fs::create_symlink(home_ / "profiles" / "a.yaml", home_ / "current.yaml");
    // The result is the link's target, not the link's own path, so what is loaded is the file that
    // was checked.
    EXPECT_EQ(accepted("current.yaml"), home_ / "profiles" / "a.yaml");
}

// The home is resolved as well as the requested path. If just one side were, the file's real path
// would not start with the linked home and would be refused.
TEST_F(ProfilePathTest, AHomeReachedThroughALinkStillContainsItsFiles) {
    fs::create_directory_symlink(home_, top_ / "home-link");
    const auto r = resolveProfilePath(top_ / "home-link", "profiles/a.yaml");
    ASSERT_TRUE(std::holds_alternative<fs::path>(r)) << std::get<std::string>(r);
    EXPECT_EQ(std::get<fs::path>(r), home_ / "profiles" / "a.yaml");
}

// pathInsideHome answers where a path lies and accepts a name not yet on disk; resolveProfilePath
// also demands an existing file and quotes the path as requested.
TEST_F(ProfilePathTest, AFileThatDoesNotExistYetLiesInsideButIsNotLoaded) {
    const auto inside = pathInsideHome(home_, "profiles/new.yaml");
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, home_ / "profiles" / "new.yaml");
    EXPECT_EQ(error("profiles/new.yaml"), "profile file not found: profiles/new.yaml");
}

// Being inside means strictly below the home, so spellings that fold to the home itself count as
// outside.
TEST_F(ProfilePathTest, TheHomeItselfIsNotAProfile) {
    EXPECT_EQ(error(home_.string()), kOutside);
    EXPECT_EQ(error("."), kOutside);
    EXPECT_EQ(error("profiles/.."), kOutside);
}

TEST_F(ProfilePathTest, AFolderInsideIsNotAFile) {
    EXPECT_EQ(error("profiles"), "profile path is not a file: profiles");
}

// "home2" begins with the text "home", so a plain string prefix test would accept this file; whole
// path components have to be compared.
TEST_F(ProfilePathTest, APrefixOfTheHomeNameIsNotInside) {
    fs::create_directories(top_ / "home2");
    touch(top_ / "home2" / "b.yaml");
    EXPECT_EQ(error((top_ / "home2" / "b.yaml").string()), kOutside);
}

TEST_F(ProfilePathTest, EmptyAndNulPathsAreRefused) {
    EXPECT_EQ(error(""), "\"path\" must name a profile file");
    // The explicit length of 17 keeps the NUL and the "x" after the 15 visible characters. Cut at
    // the NUL, the text would name the existing a.yaml and be accepted.
    EXPECT_EQ(error(std::string("profiles/a.yaml\0x", 17)), "\"path\" is not a valid path");
}

TEST_F(ProfilePathTest, AMissingHomeRefusesEverything) {
    const auto r = resolveProfilePath(top_ / "gone", "profiles/a.yaml");
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "the home directory is not available");
    EXPECT_FALSE(pathInsideHome(top_ / "gone", "a.yaml"));
    // An empty home must not fall back to the working directory.
    EXPECT_FALSE(pathInsideHome({}, "a.yaml"));
}

}  // namespace
}  // namespace clash
