// Semantic versions: the grammar, the text back, and precedence.

#include <gtest/gtest.h>

#include <iterator>

#include "base/semver.hpp"

namespace zefo {
namespace {

TEST(SemVer, ParsesTheStrictGrammar) {
    // value_or(SemVer{}) turns a failed parse into a mismatch against 0.0.0 instead of a throw.
    EXPECT_EQ(parse_semver("3.3.0").value_or(SemVer{}), (SemVer{3, 3, 0, "", ""}));
    EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5").value_or(SemVer{}), (SemVer{1, 2, 3, "rc.1", "build.5"}));
    EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5")->to_string(), "1.2.3-rc.1+build.5");
    // Nothing is trimmed, so " 3.3.0" fails on its major part.
    for (const char* bad : {"", "3", "3.3", "3.3.0.1", "03.3.0", "3.3.x", "3.3.0-", "3.3.0+", "3.3.0-01", " 3.3.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, Precedence) {
    // Each neighbour pair is checked both ways. The list covers numeric identifiers below
    // alphanumeric ones ("alpha.1" below "alpha.beta"), numbers compared by value ("beta.2" below
    // "beta.11"), and a release above its pre-releases.
    const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                               "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_semver(ascending[i]).value(), b = parse_semver(ascending[i + 1]).value();
        EXPECT_LT(compare(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare(b, a), 0);
    }
    // Build metadata alone does not change precedence.
    EXPECT_EQ(compare(parse_semver("3.3.0+build.5").value(), parse_semver("3.3.0").value()), 0);
    for (const char* bad : {"3.3", "v3.3.0", "03.3.0", "3.3.0-", "3.3.0-01", "3.3.0+", "3.3.0.1", ""})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace zefo
