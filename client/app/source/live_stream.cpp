#include "app/source/live_stream.h"

#include <algorithm>

std::chrono::milliseconds streamBackoff(int attempt) {
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds cap = 30s;
    // 2^5 s is past the cap already; stop shifting before it could overflow.
    const int doublings = std::clamp(attempt, 0, 5);
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << doublings), cap);
}
