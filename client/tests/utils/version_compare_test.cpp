// Which release is newer, as the update notice and the settings' version row decide it.
#include "app/utils/version_compare.h"

#include <gtest/gtest.h>
#include <QRegularExpression>

namespace {

TEST(IsNewerVersion, Table) {
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"v1.2.10", "1.2.9", true},   // numbers, not text: 10 > 9
        {"1.2", "1.2.0", false},      // missing pieces count as 0
        {"1.2.3.9", "1.2.3", false},  // only three numbers count
        {"V2.0", "1.9.9", true},      // either case of "v"
        {"1.x.0", "1.0.0", false},    // a piece that is no number counts as 0
        {"v1.2.0", "1.2.0", false},   // the same release with and without "v"
        {"1.0.0", "1.0.1", false},    // older
        {"1.10.0", "1.9.99", true},  {"", "1.0.0", false},
        {"XX", "0.0.0", false},      {"1.0.1", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isNewerVersion(QString::fromUtf8(c.latest), QString::fromUtf8(c.current)),
                  c.newer)
            << c.latest << " vs " << c.current;
    }
}

TEST(IsNewerVersion, OwnVersionIsThreeDottedNumbers) {
    EXPECT_TRUE(ownVersion().contains(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))))
        << ownVersion().toStdString();
}

}  // namespace
