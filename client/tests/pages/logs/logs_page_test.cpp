// The log screen's state: the line model following the buffer (appended, oldest dropped at the
// cap, cleared) with and without a search, the row text, the level and the scroll rules.
#include "app/pages/logs/logs_page.h"
#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"
#include "log_server.h"
#include "run_task.h"
#include "test_container.h"

#include <gtest/gtest.h>

using testsupport::spinUntil;
using testsupport::TestContainer;

namespace {

// Flattens the model to its texts, so one comparison covers content, order and count.
QStringList payloads(const LogsModel& model) {
    QStringList out;
    for (const LogRow& row : model.rows()) {
        out.append(row.line.payload);
    }
    return out;
}

TEST(LogsPage, RowTextIsTimeLevelAndPayload) {
    const struct {
        LogLevel level;
        const char* text;
    } cases[] = {
        {LogLevel::debug, "[2024/05/01 08:30:00] [DEBUG] <b>x</b>"},
        {LogLevel::info, "[2024/05/01 08:30:00] [INFO] <b>x</b>"},
        {LogLevel::warning, "[2024/05/01 08:30:00] [WARNING] <b>x</b>"},
        {LogLevel::error, "[2024/05/01 08:30:00] [ERROR] <b>x</b>"},
    };
    for (const auto& c : cases) {
        // The 999 milliseconds must be cut, not rounded up: 08:30:00.999 still reads 08:30:00. The
        // tags in the payload must come through as plain characters.
        LogData line{QDateTime(QDate(2024, 5, 1), QTime(8, 30, 0, 999)), c.level,
                     QStringLiteral("<b>x</b>")};
        EXPECT_EQ(LogsPageState::lineText(line), QString::fromUtf8(c.text));
    }
}

class LogsScreenState : public ::testing::Test {
protected:
    // Declaration order matters here: the server must be listening before its address goes to the
    // container, and the container must exist before the subscription is taken from it.
    LogServer server{QString()};
    TestContainer program{server.address()};
    LogsSubscription& logs = *program.get<LogsSubscription>();

    // Waits for the connection to be recorded, because the server discards lines while it has no
    // client.
    void SetUp() override {
        logs.startSubLogs();
        ASSERT_TRUE(spinUntil([&] { return server.levels().size() == 1; }));
    }
    void send(int from, int to) {
        for (int i = from; i < to; ++i) {
            server.send(QStringLiteral("info"), QStringLiteral("line %1").arg(i));
        }
        const QString last = QStringLiteral("line %1").arg(to - 1);
        ASSERT_TRUE(spinUntil(
            [&] { return !logs.lines().empty() && logs.lines().back().payload == last; }));
    }
};

// Both states attach to the same container, so they show one shared buffer and differ only in
// their search.
TEST_F(LogsScreenState, TheModelFollowsTheBufferWithAndWithoutASearch) {
    send(0, 10);
    LogsPageState all;
    all.attach(program.container());
    LogsPageState searched;
    searched.attach(program.container());
    searched.setSearch(QStringLiteral("LINE 1"));  // any case
    EXPECT_EQ(all.rows().rowCount(), 10);
    EXPECT_EQ(payloads(searched.rows()), QStringList{QStringLiteral("line 1")});

    // Past the cap the oldest lines leave both models.
    send(10, 1005);
    EXPECT_EQ(all.rows().rowCount(), LogsSubscription::maxLines);
    EXPECT_EQ(all.rows().rows().first().line.payload, QStringLiteral("line 5"));
    QStringList expected;
    for (int i = 5; i < 1005; ++i) {
        if (QStringLiteral("line %1").arg(i).contains(QStringLiteral("line 1"))) {
            expected.append(QStringLiteral("line %1").arg(i));
        }
    }
    EXPECT_EQ(payloads(searched.rows()), expected);
    // Confirms that the earlier match was itself among the dropped lines, so the searched model
    // had to remove a row as well as add some.
    EXPECT_FALSE(expected.contains(QStringLiteral("line 1")));

    // An empty search lifts the filter, and rows it had hidden come back from the buffer.
    searched.setSearch({});
    EXPECT_EQ(payloads(searched.rows()), payloads(all.rows()));

    // Clearing through one state must empty the other too.
    all.clear();
    EXPECT_EQ(all.rows().rowCount(), 0);
    EXPECT_EQ(searched.rows().rowCount(), 0);
    // Fresh numbers keep the wait in send() from being satisfied by an older line, and show that
    // the stream still delivers after a clear.
    send(2000, 2002);
    EXPECT_EQ(payloads(all.rows()),
              (QStringList{QStringLiteral("line 2000"), QStringLiteral("line 2001")}));
}

TEST_F(LogsScreenState, TheLevelIsTheCoreSettingsOneAndSettingItReopensTheStream) {
    LogsPageState state;
    state.attach(program.container());
    EXPECT_EQ(state.level(), QStringLiteral("info"));
    EXPECT_EQ(state.levels(), (QStringList{QStringLiteral("debug"), QStringLiteral("info"),
                                           QStringLiteral("warning"), QStringLiteral("error"),
                                           QStringLiteral("silent")}));
    state.setLevel(QStringLiteral("ERROR"));  // not a wire value: nothing happens
    EXPECT_EQ(state.level(), QStringLiteral("info"));
    state.setLevel(QStringLiteral("error"));
    EXPECT_EQ(state.level(), QStringLiteral("error"));
    EXPECT_EQ(program.get<CoreConfig>()->clash().logLevel, LogLevel::error);
    // The level travels in the connection URL, so a second recorded entry means a new socket was
    // opened with the changed level.
    ASSERT_TRUE(spinUntil([&] { return server.levels().size() == 2; }));
    EXPECT_EQ(server.levels().last(), QStringLiteral("error"));
}

// The steps run on one state, so each result depends on the position before it. Moving from 500 to
// 400 shows the button, 400 to 450 hides it, and repeating 300 changes nothing. Following depends
// on atEnd alone.
TEST(LogsPage, ScrollingTowardsNewerLinesHidesTheClearButton) {
    LogsPageState state;
    const struct {
        qreal y;
        bool atEnd;
        bool clearShown;
        bool following;
    } steps[] = {
        {500, true, true, true},  {400, false, true, false}, {450, false, false, false},
        {500, true, false, true}, {300, false, true, false}, {300, false, true, false},
    };
    for (const auto& step : steps) {
        state.userScrolled(step.y, step.atEnd);
        EXPECT_EQ(state.showClearButton(), step.clearShown) << step.y;
        EXPECT_EQ(state.following(), step.following) << step.y;
    }
    // The last step left following off, so this call has to turn it back on.
    state.resumeFollowing();
    EXPECT_TRUE(state.following());
}

}  // namespace
