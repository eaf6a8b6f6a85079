// The executable as scripts/run starts it: one command, one start line, a clean stop on SIGTERM,
// and a clear refusal of bad settings.
#include "config.hpp"
#include "http_test_client.hpp"
#include "password_hash.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the same environment as the test.
extern char** environ;

namespace orvane::devservice {
namespace {

namespace fs = std::filesystem;

// Plain handles without a destructor: the caller of spawn has to wait for `pid` and close `out`.
struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
};

// args[0] must be a path to the executable, because posix_spawn does not search PATH. An empty
// list is not allowed.
Child spawn(const std::vector<std::string>& args) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the copy that dup2 puts on
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // The pointers refer to the strings in `args`, which outlive the call; the list must end with
    // a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    // The parent's write end is closed whether or not this succeeds. If it stayed open, reading
    // would not reach end of file after the child exits.
    const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("spawn failed");
    }
    child.out = pipeFds[0];
    return child;
}

// One line of the child's output, waiting at most `limit`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    // Reads byte by byte so that nothing after the newline is taken from the pipe. On timeout or
    // end of file the caller gets what has arrived so far, possibly an empty string.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The remaining time can round to 0 or fall below it by now, and a negative timeout makes
        // poll wait without limit, hence the floor of 1 ms. A timeout or an interrupted call goes
        // back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0)
            continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    return line;
}

// Waits about 10 seconds, 100 rounds of 100 ms, then kills and reaps the child and returns -1,
// which no real exit gives. Death by signal becomes 128 plus its number: an unhandled SIGTERM (15)
// gives 143, so it cannot pass for a clean stop with 0.
int waitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::usleep(100'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

class DevserviceMain : public ::testing::Test {
protected:
    void SetUp() override {
        // A random name keeps tests that run at the same time out of each other's folders.
        dir_ = fs::temp_directory_path() / ("devservice-main-" + randomHex(8));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw when something cannot be removed.
        fs::remove_all(dir_, ec);
    }
    fs::path writeConfig(const std::string& text) {
        const fs::path file = dir_ / "devservice.json";
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before a child opens it. A later call replaces the content.
        std::ofstream(file) << text;
        return file;
    }
    // For commands that end by themselves. The output is never read, so a child that fills the
    // pipe would block until waitExit kills it.
    int run(const std::vector<std::string>& args) {
        Child child = spawn(args);
        const int code = waitExit(child.pid);
        ::close(child.out);
        return code;
    }
    fs::path dir_;
};

TEST_F(DevserviceMain, StartsPrintsItsAddressServesAndStopsOnSigterm) {
    const fs::path config =
        writeConfig(R"({"port": 0, "data_dir": "state", "mmdb_file": "none.mmdb"})");
    // Port 0 lets the system pick a free port; the real number is known only from the printed
    // line.
    Child child = spawn({DEVSERVICE_EXECUTABLE, "--config", config.string(), "--quiet"});
    const std::string line = readLine(child.out, std::chrono::seconds(20));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex(R"(devservice listening on http://127\.0\.0\.1:(\d+))")))
        << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

    const auto r = test::httpRequest(port, "GET", "/vnn-pc.json");
    EXPECT_EQ(r.status, 200u);
    const Json doc = Json::parse(r.body);
    // The address must carry the port actually bound, not the configured 0.
    EXPECT_EQ(doc["baseURL"], "http://127.0.0.1:" + std::to_string(port) + "/api/v1/");
    // The relative data_dir is resolved against the config file's folder, not the working
    // directory.
    EXPECT_TRUE(fs::exists(dir_ / "state" / "devservice.sqlite3"));

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(waitExit(child.pid), 0);
    ::close(child.out);
}

TEST_F(DevserviceMain, PortOptionOverridesTheConfig) {
    const fs::path config = writeConfig(R"({"port": 1, "data_dir": "state"})");
    Child child =
        spawn({DEVSERVICE_EXECUTABLE, "--config", config.string(), "--port", "0", "--quiet"});
    const std::string line = readLine(child.out, std::chrono::seconds(20));
    EXPECT_TRUE(line.starts_with("devservice listening on http://127.0.0.1:")) << line;
    // Port 1 comes from the file, so seeing it here would mean that --port was ignored. A port
    // such as 40001 does not end with ":1" and passes.
    EXPECT_FALSE(line.ends_with(":1")) << line;
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(waitExit(child.pid), 0);
    ::close(child.out);
}

TEST_F(DevserviceMain, BadArgumentsAndSettingsAreRefusedWithStatus2) {
    const std::string exe = DEVSERVICE_EXECUTABLE;
    EXPECT_EQ(run({exe}), 2);
    EXPECT_EQ(run({exe, "--config"}), 2);
    EXPECT_EQ(run({exe, "--bogus"}), 2);
    EXPECT_EQ(run({exe, "--config", (dir_ / "missing.json").string()}), 2);
    EXPECT_EQ(run({exe, "--config", writeConfig("{ not json").string()}), 2);
    EXPECT_EQ(run({exe, "--config", writeConfig(R"({"port": 70000})").string()}), 2);
    EXPECT_EQ(
        run({exe, "--config", writeConfig(R"({"data_dir": "state"})").string(), "--port", "x"}), 2);
    EXPECT_EQ(run({exe, "--help"}), 0);
}

TEST_F(DevserviceMain, AnAddressInUseIsAnErrorNotACrash) {
    const fs::path config = writeConfig(R"({"port": 0, "data_dir": "state"})");
    Child first = spawn({DEVSERVICE_EXECUTABLE, "--config", config.string(), "--quiet"});
    const std::string line = readLine(first.out, std::chrono::seconds(20));
    // The digits after the last colon are the port held by the first process. The second one is
    // told to use it and must exit with 1, distinct from the 2 for bad settings.
    const std::string port = line.substr(line.rfind(':') + 1);
    ASSERT_FALSE(port.empty()) << line;
    EXPECT_EQ(run({DEVSERVICE_EXECUTABLE, "--config", config.string(), "--port", port, "--quiet"}),
              1);
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(waitExit(first.pid), 0);
    ::close(first.out);
}

}  // namespace
}  // namespace orvane::devservice
