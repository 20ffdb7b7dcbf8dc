#pragma once
// The factor on the bounds of tests' waits: instrumented builds (the sanitizers) and loaded
// machines run several times slower, and a wait for what a device does is bounded by the same
// factor as the test's own time limit: RAVLEN_TEST_TIMEOUT_SCALE in the environment (CTest gives
// each test the build's factor), 1 without it. Only the bound grows: a wait still ends as soon as
// what it waits for has happened.
#include <chrono>

namespace sim {

// The factor, read once: a whole number from 1 to 100; anything else is 1.
int TestTimeoutScale();

// What a simulator scheduled late on a machine loaded to twice its cores still answers within, and
// what the server's answer to a simulator may take there: the shortest wait for an answer on a
// test's normal path (a server's or a simulator's), before the factor.
inline constexpr std::chrono::milliseconds kAnswerWaitFloor{1000};

template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * TestTimeoutScale();
}

}  // namespace sim
