// The engine's log lines as they arrive, for tests that wait for what the core says.
#pragma once

#include "engine/engine_api.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testpeers {

class EngineLogs {
public:
    explicit EngineLogs(clash::EngineApi& engine);
    ~EngineLogs();
    EngineLogs(const EngineLogs&) = delete;
    EngineLogs& operator=(const EngineLogs&) = delete;

    // Whether a line holding `part` has arrived, or arrives within `limit`.
    bool waitFor(const std::string& part,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether `n` lines holding `part` have arrived, or arrive within `limit`.
    bool waitForCount(const std::string& part, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The lines so far that hold `part`.
    std::size_t count(const std::string& part);
    std::string all();

private:
    std::size_t countLocked(const std::string& part) const;

    std::shared_ptr<clash::LogSubscription> sub_;
    std::future<void> reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

}  // namespace testpeers
