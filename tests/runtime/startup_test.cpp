// Start-up and shutdown of the runtime: the banner, the debug level, the
// missing counter, a socket library that will not start, and the exit
// handler. initRuntime runs once per process, so each case runs it in a
// child of its own and reads the child's console.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "platform/win32.h"
#include "runtime/internal.h"
#include "support/child_processes.h"
#include "support/console.h"
#include "support/doubles.h"
#include "tarnik/runtime/clock.h"
#include "tarnik/runtime/runtime.h"

namespace {

using namespace testsupport;

// The banner line and the empty line after it; build date and time in the
// compiler's forms ("Apr 13 2016", "00:15:30").
const char* const kBanner =
    R"(TARNIK 1\.0 \(JUNE 06 2006\) \[MICROSOFT WINDOWS THREAD VERSION\] - )"
    R"(\[COMPILED (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4} )"
    R"([0-2][0-9]:[0-5][0-9]:[0-5][0-9]\]\n\n)";

// Plain text, not a pattern: it passes through literally before it is joined to kBanner, since its
// full stops would otherwise match any character.
const char* const kNoCounter =
    "High performance counter is not available. ftime function will be used instead to "
    "calculate performance.\n";

// Compared whole with EXPECT_EQ, so it needs no escaping.
const char* const kNoSocketLibrary =
    "Cannot load the valid winsock 2 dll. Program will be terminated.\n";

// The pattern has to cover the whole text, so a stray line before or after the expected output
// fails the match too.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// The pattern that matches exactly this text.
std::string literally(const std::string& text) {
    // Lists the characters with a meaning of their own in a pattern; static, so it is compiled at
    // the first call only.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement, $& stands for the character found and the backslash before it is kept as
    // it is: "used." becomes "used\.".
    return std::regex_replace(text, special, R"(\$&)");
}

TEST(Banner, IsOneLineOfTheFieldsInOrderAndAnEmptyLine) {
    StdoutCapture capture;
    printBanner();
    const std::string text = capture.finish();
    EXPECT_TRUE(matches(text, kBanner)) << text;
    // The first newline is also the last but one character: in a text of 100 characters it is
    // found at 98, which leaves only the newline at 99 after it.
    EXPECT_EQ(text.find('\n'), text.size() - 2) << text;
}

TEST(InitRuntime, WithTheCounterPrintsTheBannerAlone) {
    const ChildOutcome outcome = runInChild([] {
        initRuntime();
        return 0;
    });
    // A child ended by a signal has no exit status to judge, so the case stops here and names the
    // signal.
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(matches(outcome.out, kBanner)) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

// Without the counter the clock reads the system time, in whole milliseconds.
TEST(InitRuntime, WithoutTheCounterSaysSoBeforeTheBannerAndReadsTheSystemTime) {
    const ChildOutcome outcome = runInChild([] {
        // Has to come before initRuntime, whose choice of clock is what the next check reads.
        doubles::setCounterMissing(true);
        initRuntime();
        if (!clockUsesSystemTime()) {
            std::printf("the counter is still used");
            return 1;
        }
        // Each reading is taken between two readings of the system time and must lie within them,
        // ends included, as all three often fall in the same millisecond.
        for (int i = 0; i < 5000; ++i) {
            platform::__timeb64 before{};
            platform::__timeb64 after{};
            TimeStamp reading{};
            platform::_ftime64(&before);
            getTimeOfDay(&reading, nullptr);
            platform::_ftime64(&after);
            // Widened before the multiplication, because seconds since 1970 times 1000 do not fit
            // in 32 bits. A reading of 12 s and 345000 us gives 12345.
            const long long ms =
                static_cast<long long>(reading.seconds) * 1000 + reading.microseconds / 1000;
            if (reading.microseconds % 1000 != 0 || reading.microseconds >= 1000000 ||
                ms < before.time * 1000 + before.millitm ||
                ms > after.time * 1000 + after.millitm) {
                // The reading goes to the child's output, which the parent prints when the match
                // below fails.
                std::printf("reading %d s %d us", reading.seconds, reading.microseconds);
                return 1;
            }
        }
        std::printf("readings in milliseconds of the system time");
        return 0;
    });
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(matches(outcome.out, literally(kNoCounter) + kBanner +
                                         "readings in milliseconds of the system time"))
        << outcome.out;
}

TEST(InitRuntime, TakesTheDebugLevelFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        int level;
    };
    // A leading number counts and what follows it is dropped, blanks before it are skipped, a
    // minus sign is kept, and text without a number gives 0.
    const Case cases[] = {
        {nullptr, 0}, {"2", 2}, {"abc", 0}, {"", 0}, {"7th", 7}, {" 12", 12}, {"-3", -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + '"' : "unset");
        const ChildOutcome outcome = runInChild([&c] {
            // Changed inside the child, so no case sees the value of the one before; the unset
            // case also removes a value inherited from the shell that started the tests.
            if (c.value != nullptr) {
                ::setenv("TARNIK_DEBUG", c.value, 1);
            } else {
                ::unsetenv("TARNIK_DEBUG");
            }
            debugLevel = 99;  // initRuntime must set it in every case
            initRuntime();
            std::printf("level %d", debugLevel);
            return 0;
        });
        ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
        // The level ends the pattern, so 1 would not pass for 12; the minus of -3 has no special
        // meaning here and needs no escaping.
        EXPECT_TRUE(matches(outcome.out, std::string(kBanner) + "level " + std::to_string(c.level)))
            << outcome.out;
    }
}

TEST(InitRuntime, ASocketLibraryThatWillNotStartEndsTheProcessWithStatus1) {
    // Whatever the error code, the message and the exit status must be the same.
    for (const int error : {10091, 10092, 10067}) {
        SCOPED_TRACE(error);
        const ChildOutcome outcome = runInChild([error] {
            doubles::failSocketStartup(error);
            initRuntime();
            // Reached only if initRuntime comes back; this text and the status 0 then both fail
            // the checks below.
            std::printf("initRuntime returned");
            return 0;
        });
        ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.out, kNoSocketLibrary);  // and no banner
        EXPECT_EQ(outcome.err, "");
    }
}

void reportAfterShutdown() {
    std::printf("at exit: socket library %s, log lock %s\n", winsockStarted ? "started" : "stopped",
                logLockExists() ? "exists" : "deleted");
    std::fflush(stdout);
}

// An exit handler registered before initRuntime runs after the runtime's own.
TEST(InitRuntime, RegistersTheShutdownForExitAndMakesFilesBinary) {
    // The return type is spelled out because the body ends in std::exit and has no return to
    // deduce it from.
    const ChildOutcome outcome = runInChild([]() -> int {
        // Exit handlers run in reverse order of registration. Registered after initRuntime, this
        // one would run before the shutdown and report "started" and "exists".
        std::atexit(reportAfterShutdown);
        initRuntime();
        std::printf("started: socket library %s, log lock %s, file mode %#x\n",
                    winsockStarted ? "started" : "stopped", logLockExists() ? "exists" : "deleted",
                    platform::defaultFileMode());
        std::exit(0);
    });
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 0);
    // The first line comes from the body and the second from the exit handler, so the pair shows
    // the state on both sides of the shutdown.
    EXPECT_TRUE(matches(outcome.out,
                        std::string(kBanner) +
                            "started: socket library started, log lock exists, file mode 0x8000\n"
                            "at exit: socket library stopped, log lock deleted\n"))
        << outcome.out;
}

TEST(ShutdownRuntime, ASecondAndThirdCallDoNothing) {
    const ChildOutcome outcome = runInChild([]() -> int {
        initRuntime();
        shutdownRuntime();
        shutdownRuntime();
        // Shows the state after the second call; the third call can show itself only through the
        // exit status and the error output.
        std::printf("socket library %s, log lock %s\n", winsockStarted ? "started" : "stopped",
                    logLockExists() ? "exists" : "deleted");
        std::exit(0);  // the exit handler makes the third call
    });
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(
        matches(outcome.out, std::string(kBanner) + "socket library stopped, log lock deleted\n"))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

TEST(ShutdownRuntime, BeforeAnyStartDoesNothing) {
    const ChildOutcome outcome = runInChild([] {
        shutdownRuntime();
        // The condition is the whole of the "or": the child returns 1 if either the library or the
        // lock is there, and 0 only if neither is.
        return winsockStarted || logLockExists() ? 1 : 0;
    });
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 0);
}

}  // namespace
