/*
 * Runs an engine in a temporary home folder, with config.yaml naming a free port before startup,
 * then loads profiles from files written there and fetches through that port with curl.
 */
#include "core_under_test.h"

#include <filesystem>

namespace testpeers {

CoreUnderTest::CoreUnderTest(clash::EngineOptions options) : port_(freePort()) {
    std::filesystem::create_directories(home_ / "profiles");
    writeFile(home_ / "config.yaml",
              "mixed-port: " + std::to_string(port_) + "\nmode: Rule\nlog-level: info\n");
    engine_ = clash::makeEngine(std::move(options));
    engine_->setHomeDir(home_.path());
    // A failed start does not throw; the error is kept, so a test should check startError() first.
    startError_ = engine_->startService();
}

std::optional<std::string> CoreUnderTest::load(const std::string& text) {
    // The counter is shared with curlSha, so a load followed by a fetch uses p0.yaml and then
    // out1.
    const auto file = home_ / ("profiles/p" + std::to_string(counter_++) + ".yaml");
    writeFile(file, text);
    return engine_->loadProfile(file);
}

std::string CoreUnderTest::curlSha(const Origin& origin, int maxSeconds) {
    const auto out = home_ / ("out" + std::to_string(counter_++));
    const int rc =
        run("curl -sS --max-time " + std::to_string(maxSeconds) +
            " --socks5-hostname 127.0.0.1:" + std::to_string(port_) + " -o " + out.string() +
            " http://127.0.0.1:" + std::to_string(origin.httpPort()) + "/big.bin 2>/dev/null");
    if (rc != 0)
        return "curl exit " + std::to_string(rc);
    const auto body = readFile(out);
    std::filesystem::remove(out);
    // The size is compared first, so a truncated page reports its length instead of an unhelpful
    // hash.
    return body.size() == origin.bigSize() ? sha256Hex(body)
                                           : "size " + std::to_string(body.size());
}

}  // namespace testpeers
