// What every test may ask of the run it is part of: how long to wait at most,
// whether sanitizers slow it down, and the library's runtime, started once.
#pragma once

#include <chrono>

namespace testsupport {

// A bound on waits for what should come at once; never a measurement.
constexpr std::chrono::seconds kGenerousWait{30};

// What is left of a wait until the deadline; zero once it has passed.
inline std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

// True in a build with sanitizers, whose programs need more address space and
// run slower.
#ifdef TARNIK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Starts the library's runtime once per test process (its banner goes to the
// console of that process).
void ensureRuntime();

}  // namespace testsupport
