// Rule lookup with 100,000 DOMAIN-SUFFIX rules (plus a few other kinds, as real profiles have).
// Prints: load time from profile text, bytes per rule, and the median lookup time per host.
#include "config/profile_reader.h"
#include "engine/running_config.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace clash;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes in use on the heap (small blocks and separately mapped large ones).
std::size_t heapInUse() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// The process's resident set now, or its peak since the last resetPeak(), in KiB.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// Starts the peak (VmHWM) afresh from the current resident set (Linux's clear_refs "5").
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string domain(std::mt19937& gen, int i) {
    static const char* tlds[] = {"com", "net", "org", "cn", "io", "co.uk"};
    std::string s;
    const int len = 4 + static_cast<int>(gen() % 10);
    for (int k = 0; k < len; ++k)
        s += static_cast<char>('a' + gen() % 26);
    return s + std::to_string(i) + "." + tlds[gen() % 6];
}

}  // namespace

int main() {
    constexpr int kRules = 100'000;
    std::mt19937 gen(42);
    std::vector<std::string> domains;
    domains.reserve(kRules);
    std::string text = "rules:\n";
    for (int i = 0; i < kRules; ++i) {
        domains.push_back(domain(gen, i));
        text += "  - DOMAIN-SUFFIX," + domains.back() + (i % 3 ? ",DIRECT\n" : ",REJECT\n");
    }
    text +=
        "  - DOMAIN-KEYWORD,adservice,REJECT\n  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n  - "
        "MATCH,DIRECT\n";

    std::size_t heapPerRule = 0;
    {
        // Heap held by the compiled configuration (rules and the few built-in outbounds) while
        // it lives, counted by the allocator.
        const Profile p = readProfile(text).profile;
        const std::size_t before = heapInUse();
        auto rc = buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr, nullptr);
        heapPerRule = (heapInUse() - before) / kRules;
    }
    // Peak memory of one load from text to a running configuration, above what was resident.
    long peakKiB = -1;
    if (malloc_trim(0); resetPeak()) {
        const long base = statusKiB("VmRSS");
        {
            const Profile p = readProfile(text).profile;
            auto rc =
                buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr, nullptr);
        }
        peakKiB = statusKiB("VmHWM") - base;
    }
    std::vector<double> loadMs, buildMs, lookupNs;
    std::size_t bytesPerRule = 0;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        const Profile p = readProfile(text).profile;
        const auto t1 = Clock::now();
        auto rc = buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr, nullptr);
        const auto t2 = Clock::now();
        loadMs.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        buildMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        bytesPerRule = rc->rules->memoryBytes() / rc->rules->size();

        // Hosts: subdomains of rule domains (hits, at varying depth) and unknown names (misses).
        std::vector<Metadata> hosts(4096);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            hosts[i].destination.port = 443;
            const std::string& d = domains[gen() % domains.size()];
            switch (i % 4) {
                case 0:
                    hosts[i].destination.host = d;
                    break;
                case 1:
                    hosts[i].destination.host = "www." + d;
                    break;
                case 2:
                    hosts[i].destination.host = "a.b.cdn." + d;
                    break;
                default:
                    hosts[i].destination.host = "miss" + std::to_string(i) + ".example.test";
                    break;
            }
        }
        std::vector<double> batches;
        volatile std::uint32_t sink = 0;
        for (int b = 0; b < 2000; ++b) {
            const auto s = Clock::now();
            for (std::size_t i = 0; i < hosts.size(); ++i) {
                RuleMatch m;
                rc->rules->match(hosts[(i * 7 + static_cast<std::size_t>(b)) % hosts.size()],
                                 nullptr, m);
                sink = sink + m.target;
            }
            batches.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count() /
                              static_cast<double>(hosts.size()));
        }
        lookupNs.push_back(median(batches));
    }
    std::printf("bench_core_rules: %d DOMAIN-SUFFIX rules (+3 others), 3 rounds, medians\n",
                kRules);
    std::printf("  %-34s %10s\n", "figure", "value");
    std::printf("  %-34s %10.1f ms   (target < 50 ms)\n", "compile rules (profile parsed)",
                median(buildMs));
    std::printf("  %-34s %10.1f ms   (target < 300 ms; libyaml events, rules built)\n",
                "load from YAML text, total", median(loadMs));
    std::printf("  %-34s %10.1f MiB  (%zu KiB of text)\n", "peak memory of one load",
                static_cast<double>(peakKiB) / 1024.0, text.size() / 1024);
    std::printf("  %-34s %10zu B    (target <= 40 B; index + arena)\n",
                "bytes per rule (accounted)", bytesPerRule);
    std::printf("  %-34s %10zu B    (target <= 40 B; heap in use, whole configuration)\n",
                "bytes per rule (heap)", heapPerRule);
    std::printf("  %-34s %10.1f ns   (target < 150 ns; 3/4 hits at depth 0-3, 1/4 misses)\n",
                "lookup, median", median(lookupNs));
    return 0;
}
