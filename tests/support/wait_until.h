// The one poll loop of the tests: what the core does shows up in files,
// on its console or in an object only some time after the test asked for
// it, and a loaded machine may take seconds where an idle one takes none.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace dvrtest {

using namespace std::chrono_literals;

// Calls `condition` until it holds, pausing `pause` between calls; false
// when it still does not hold after `timeout`. The condition is asked once
// more at the end, so a slow last pause never turns success into failure.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s,
                      std::chrono::milliseconds pause = 2ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace dvrtest
