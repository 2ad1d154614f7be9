#pragma once

#include <chrono>
#include <thread>

namespace brisklane::test {

// Generous for a shared, noisy machine; a passing test never waits this long.
inline constexpr std::chrono::seconds default_deadline { 20 };

// Re-checks `condition` every millisecond until it holds or the deadline passes; returns whether
// it held. For states that another thread brings about and that cannot be waited on directly.
template<class Condition>
bool poll_until(Condition&& condition, std::chrono::milliseconds deadline = default_deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace brisklane::test
