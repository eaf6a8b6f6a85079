// How long the client takes to turn the core's largest replies into records.
#include "app/bean/connection_bean.h"
#include "app/bean/proxies_bean.h"

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include <string>

namespace {

// Builds two large synthetic replies, a proxy list and a connection snapshot, and times how fast
// JsonMapping turns their text into records. Each reply is made once per benchmark function call,
// outside the timed loop, and serialized to a string, so the loop starts from text as a client
// would. Two further benchmarks only parse the same texts, which shows how much of the cost is not
// plain parsing.
constexpr int kEntries = 2000;
constexpr int kGroups = 100;

// A /proxies reply: kGroups groups of 50 members each, the rest single proxies with history.
std::string proxiesReply() {
    JsonObject proxies;
    const char* groupKinds[] = {"Selector", "URLTest", "Fallback", "LoadBalance"};
    // 1900 single proxies plus 100 groups make the 2000 entries. Their names carry multi-byte
    // characters, so the decoder works on more than ASCII.
    for (int i = 0; i < kEntries - kGroups; ++i) {
        const std::string name = "🇭🇰 香港 " + std::to_string(i);
        proxies[name] = {
            {"name", name},
            {"type", i % 2 ? "Shadowsocks" : "Trojan"},
            {"udp", true},
            {"xudp", false},
            {"history",
             {{{"time", "2024-05-01T08:30:00.123456789+08:00"}, {"delay", 100 + i % 300}},
              {{"time", "2024-05-01T08:35:00.123456789+08:00"}, {"delay", 0}}}}};
    }
    for (int g = 0; g < kGroups; ++g) {
        const std::string name = "分组 " + std::to_string(g);
        JsonArray all;
        // Members take consecutive proxies and wrap around: group 37 ends at proxy 1899 and group
        // 38 starts again at 0. Every member thus names a proxy that exists in the reply.
        for (int m = 0; m < 50; ++m)
            all.emplace_back("🇭🇰 香港 " + std::to_string((g * 50 + m) % (kEntries - kGroups)));
        proxies[name] = {{"name", name},  {"type", groupKinds[g % 4]}, {"all", all},
                         {"now", all[0]}, {"history", JsonArray()},    {"udp", true}};
    }
    JsonObject reply;
    reply["proxies"] = std::move(proxies);
    return boost::json::serialize(reply);
}

std::string snapshotMessage() {
    JsonArray connections;
    for (int i = 0; i < kEntries; ++i) {
        // Counting up from a 12-digit number keeps every id at the usual 36 characters of a UUID
        // while making each one different. Source ports run from 40000 to 41999 and are sent as
        // strings, unlike the numeric uid.
        connections.push_back(
            Json{{"id", "8a7b6c5d-1111-2222-3333-" + std::to_string(100000000000 + i)},
                 {"metadata",
                  {{"network", "tcp"},
                   {"type", "HTTP Connect"},
                   {"sourceIP", "127.0.0.1"},
                   {"destinationIP", "93.184.216.34"},
                   {"sourcePort", std::to_string(40000 + i)},
                   {"destinationPort", "443"},
                   {"host", "host" + std::to_string(i) + ".example.com"},
                   {"dnsMode", "normal"},
                   {"processPath", ""},
                   {"specialProxy", ""},
                   {"uid", 1000}}},
                 {"upload", 1000 + i},
                 {"download", 100000 + i},
                 {"start", "2024-05-01T08:30:00.123456+08:00"},
                 {"chains", {"🇭🇰 香港 1", "自动选择", "GLOBAL"}},
                 {"rule", "DomainSuffix"},
                 {"rulePayload", "example.com"},
                 {"providerChains", JsonArray()}});
    }
    JsonObject message;
    message["downloadTotal"] = 123456789;
    message["uploadTotal"] = 987654;
    message["connections"] = std::move(connections);
    message["memory"] = 1024;
    return boost::json::serialize(message);
}

void decodeProxies(benchmark::State& state) {
    const std::string text = proxiesReply();
    for (auto _ : state) {
        // The result lives inside the loop body, so the time includes destroying the records as
        // well as building them.
        auto proxies = JsonMapping::decode<Proxies>(std::string_view(text));
        benchmark::DoNotOptimize(proxies);
    }
    // Iterations times text size lets the library report bytes per second, while the counter below
    // shows the size of one reply.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["reply_bytes"] = static_cast<double>(text.size());
}

void decodeSnapshot(benchmark::State& state) {
    const std::string text = snapshotMessage();
    // Same loop as for the proxies, but over many small nested objects with short strings, one per
    // connection.
    for (auto _ : state) {
        auto snapshot = JsonMapping::decode<Snapshot>(std::string_view(text));
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["reply_bytes"] = static_cast<double>(text.size());
}

// For comparison: only parsing the same text into a tree that owns its memory, as
// JsonMapping::parse does for small documents; decoding parses into an arena instead.
void parseProxiesOnly(benchmark::State& state) {
    const std::string text = proxiesReply();
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonMapping::parse(text));
}

// The parse counterpart of decodeSnapshot; the tree is a temporary, so freeing it is timed here
// too.
void parseSnapshotOnly(benchmark::State& state) {
    const std::string text = snapshotMessage();
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonMapping::parse(text));
}

BENCHMARK(decodeProxies)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(parseProxiesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(parseSnapshotOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialisation.
BENCHMARK_MAIN();
