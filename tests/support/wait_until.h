// Waiting in a test for something another thread brings about: the condition
// is read every 5 ms until it holds or the limit has passed. Header only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tw::test {

// True as soon as `condition` holds; false once `limit` has passed without.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tw::test
