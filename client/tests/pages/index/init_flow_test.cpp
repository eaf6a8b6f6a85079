/*
 * Runs the start-up flow against scripted steps and checks which steps ran, what was logged and
 * where the user ended up. A test sets the script's fields, lets StartUp build and run one
 * InitFlow, then reads the recorded calls, navigations and snack bars. Undisturbed runs end on the
 * sign-in page or the main window; an exception from a step or a bad greeting ends on the error
 * page with its text in a snack bar.
 */
#include "app/pages/index/init_flow.h"
#include "app/exceptions/message_exception.h"
#include "app/utils/console.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A scripted start-up: each field decides how one step goes; calls are recorded in order.
struct ScriptedSteps : InitSteps {
    int helloStatus = 200;
    bool helloFails = false;
    bool mmdbUsable = true;
    bool downloadFails = false;
    bool tunIfValue = false;
    bool tunEnableValue = false;
    bool profileRefused = false;
    bool loggedIn = false;
    QStringList calls;
    QStringList navigations;
    QStringList snackBars;
    std::vector<double> progressSeen;
    // StartUp::go fills this in before the run because downloadFile reads the flow's state. It
    // points at a local variable of go and is valid only during that call.
    InitFlow* flow = nullptr;

    // The method is a coroutine, so its exception reaches the flow where it awaits the result, as
    // a refused connection would.
    QCoro::Task<int> hello() override {
        calls << "hello";
        if (helloFails) {
            throw std::runtime_error("Connection refused");
        }
        co_return helloStatus;
    }
    QCoro::Task<void> initCoreConfig() override {
        calls << "coreInit";
        co_return;
    }
    QCoro::Task<void> initAppConfig() override {
        calls << "appInit";
        co_return;
    }
    QString homeDir() override { return "/home/u/.local/share/orvane"; }
    QCoro::Task<bool> verifyMmdb(QString path) override {
        // The path is part of the recorded call, which lets a test check that the home directory
        // and the file name were joined correctly.
        calls << "verify:" + path;
        co_return mmdbUsable;
    }
    QString mmdbUrl() override { return "http://mmdb.test/mmdb/Country.mmdb"; }
    // Plays a download in two reports and notes what the flow shows meanwhile. The first entry is
    // 1 if the loading state is already on; then 50 of 100 gives 0.5 and 100 of 100 gives 1.0. A
    // failure strikes after the first report, so the flow has to clean up from the middle of a
    // download.
    QCoro::Task<void> downloadFile(QString path, QString url, Progress progress) override {
        calls << "download:" + url;
        progressSeen.push_back(flow->downloading() ? 1 : 0);
        progress(50, 100);
        progressSeen.push_back(flow->progress());
        if (downloadFails) {
            throw std::runtime_error("HTTP 404");
        }
        progress(100, 100);
        progressSeen.push_back(flow->progress());
        Q_UNUSED(path);
        co_return;
    }
    QCoro::Task<void> asyncCoreConfig() override {
        calls << "asyncConfig";
        co_return;
    }
    bool tunIf() override { return tunIfValue; }
    bool tunEnable() override { return tunEnableValue; }
    QCoro::Task<bool> asyncProfile() override {
        calls << "asyncProfile";
        if (profileRefused) {
            throw MessageException("配置文件有误");
        }
        co_return true;
    }
    void startSubLogs() override { calls << "logs"; }
    QCoro::Task<void> loadLoginState() override {
        calls << "loadLogin";
        co_return;
    }
    bool isLoggedIn() override { return loggedIn; }
    void navigate(const QString& path) override { navigations << path; }
    void showSnackBar(const QString& text) override { snackBars << text; }
};

struct StartUp {
    // Shared with the flow, so the records can still be read after the flow is gone.
    std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();
    QStringList lines;
    // Starts as true, so a false result must have come from the flow.
    bool downloadingAtEnd = true;

    void go() {
        setConsoleSink([this](const QString& line) { lines << line; });
        InitFlow flow(steps);
        steps->flow = &flow;
        flow.run();  // every scripted step completes at once, so the run does too
        downloadingAtEnd = flow.downloading();
        // The sink holds `this`; removing it keeps later console output away from a StartUp that
        // no longer exists.
        setConsoleSink({});
    }
};

// The default script describes a healthy start: the core answers 200, the database is usable, TUN
// is off and no one is signed in. The full list of lines also fixes the order of the steps.
TEST(InitFlow, HappyPathLogsEveryStepAndLandsOnSignIn) {
    StartUp run;
    run.go();
    EXPECT_EQ(run.lines,
              (QStringList{"=== 开始初始化应用 ===", "检查内核连接...", "初始化核心配置...",
                           "初始化应用配置...", "检查MMDB文件...", "异步配置核心...",
                           "同步配置文件...", "最终配置阶段...", "启动日志订阅...",
                           "加载登录状态...", "用户未登录，跳转到登录页面"}));
    EXPECT_EQ(run.steps->navigations, QStringList{"/auth/login"});
    EXPECT_TRUE(run.steps->calls.contains("verify:/home/u/.local/share/orvane/Country.mmdb"));
    EXPECT_TRUE(run.steps->snackBars.isEmpty());
}

TEST(InitFlow, SignedInUserGoesToTheMainWindow) {
    StartUp run;
    run.steps->loggedIn = true;
    run.go();
    EXPECT_EQ(run.lines.last(), "用户已登录，跳转到主界面");
    EXPECT_EQ(run.steps->navigations, QStringList{"/tab"});
}

// Another success code such as 204 is refused just like 500. In the last row the status is unused,
// because hello throws before returning it and the exception's own text is shown instead.
TEST(InitFlow, CoreNotAnswering200EndsOnTheErrorScreen) {
    struct Case {
        int status;
        bool fails;
        QString text;
    } cases[] = {
        {204, false, "无法连接到内核，请尝试重启应用"},
        {500, false, "无法连接到内核，请尝试重启应用"},
        {0, true, "Connection refused"},
    };
    for (const auto& c : cases) {
        StartUp run;
        run.steps->helloStatus = c.status;
        run.steps->helloFails = c.fails;
        run.go();
        EXPECT_EQ(run.steps->calls, QStringList{"hello"}) << c.status;  // one attempt, no retry
        EXPECT_EQ(run.steps->navigations, QStringList{"/error"});
        EXPECT_EQ(run.steps->snackBars, QStringList{c.text});
        EXPECT_TRUE(run.lines.contains("初始化过程中发生错误: " + c.text));
        EXPECT_TRUE(run.lines.contains("=== 初始化失败 ==="));
        EXPECT_TRUE(run.lines.contains("错误: " + c.text));
    }
}

TEST(InitFlow, MissingDatabaseIsDownloadedWithProgressThenTheFlowGoesOn) {
    StartUp run;
    run.steps->mmdbUsable = false;
    run.go();
    EXPECT_TRUE(run.steps->calls.contains("download:http://mmdb.test/mmdb/Country.mmdb"));
    EXPECT_EQ(run.steps->progressSeen, (std::vector<double>{1, 0.5, 1.0}));
    EXPECT_FALSE(run.downloadingAtEnd);
    EXPECT_TRUE(run.lines.contains("下载MMDB文件..."));
    EXPECT_EQ(run.steps->navigations, QStringList{"/auth/login"});
}

TEST(InitFlow, UsableDatabaseIsNotDownloaded) {
    StartUp run;
    run.go();
    EXPECT_FALSE(run.lines.contains("下载MMDB文件..."));
    EXPECT_TRUE(run.steps->progressSeen.empty());
}

TEST(InitFlow, FailedDownloadClosesTheLoadingScreenAndShowsTheError) {
    StartUp run;
    run.steps->mmdbUsable = false;
    run.steps->downloadFails = true;
    run.go();
    EXPECT_FALSE(run.downloadingAtEnd);
    EXPECT_EQ(run.steps->navigations, QStringList{"/error"});
    EXPECT_EQ(run.steps->snackBars, QStringList{"HTTP 404"});
    // The error stops the flow at the download, so the later configuration steps must not have
    // run.
    EXPECT_FALSE(run.steps->calls.contains("asyncConfig"));
}

// The profile push is skipped only when TUN is both chosen in the app and on in the core. With one
// of the two it still happens, and log subscription and navigation follow in all three rows.
TEST(InitFlow, TunOnInBothPlacesSkipsTheProfilePushButNotTheSecondPhase) {
    struct Case {
        bool tunIf, tunEnable, pushed;
    } cases[] = {{true, true, false}, {true, false, true}, {false, true, true}};
    for (const auto& c : cases) {
        StartUp run;
        run.steps->tunIfValue = c.tunIf;
        run.steps->tunEnableValue = c.tunEnable;
        run.go();
        EXPECT_EQ(run.steps->calls.contains("asyncProfile"), c.pushed);
        EXPECT_EQ(run.lines.contains("TUN模式已启用，跳过配置同步"), !c.pushed);
        EXPECT_TRUE(run.steps->calls.contains("logs"));
        EXPECT_EQ(run.steps->navigations, QStringList{"/auth/login"});
    }
}

// The console names the exception's type as well as its text, and the flow stops before the logs
// are started.
TEST(InitFlow, RefusedProfileEndsStartUpOnTheErrorScreen) {
    StartUp run;
    run.steps->profileRefused = true;
    run.go();
    EXPECT_EQ(run.steps->snackBars, QStringList{"配置文件有误"});
    EXPECT_TRUE(run.lines.contains("错误类型: MessageException"));
    EXPECT_FALSE(run.steps->calls.contains("logs"));
}

}  // namespace
