// The console log: exact prefixes and line ends, output that is on its way at
// once, whole lines from concurrent threads, and no crash without the lock.
#include "tarnik/runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/internal.h"
#include "support/console.h"
#include "support/test_run.h"
#include "tarnik/runtime/runtime.h"

namespace {

// Standard output into a temporary file whose content can be read at any
// moment without flushing the stream first.
class UnflushedCapture {
public:
    UnflushedCapture() {
        // Text already waiting in the stream's buffer goes to the old output first; otherwise it
        // would land in the file and spoil the comparison.
        std::fflush(stdout);
        char pattern[] = "/tmp/tarnik-log-XXXXXX";
        // The name is removed right after the file is made, so the file lives only as long as its
        // descriptors and nothing is left behind, even after a crash.
        file = ::mkstemp(pattern);
        ::unlink(pattern);
        // The original standard output is kept under a second descriptor, because the dup2 that
        // follows replaces it; the destructor puts it back from here.
        saved = ::dup(STDOUT_FILENO);
        ::dup2(file, STDOUT_FILENO);
    }
    ~UnflushedCapture() {
        // Flushed while standard output is still the file, so that bytes left in the buffer do not
        // turn up on the restored output.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(file);
    }
    // A copy would restore standard output and close the same descriptors a second time.
    UnflushedCapture(const UnflushedCapture&) = delete;
    UnflushedCapture& operator=(const UnflushedCapture&) = delete;

    // What has reached the file so far.
    std::string written() const {
        struct stat info {};
        ::fstat(file, &info);
        // The size counts only bytes that have left the stream's buffer, so a log call that did
        // not flush shows up as missing text.
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        // Read at an explicit offset: after dup2 this descriptor shares its file position with
        // standard output, which stands behind the last byte written. A plain read would start
        // there and find nothing.
        const ssize_t n = ::pread(file, text.data(), text.size(), 0);
        // A failed read gives an empty text, a short one only the bytes that were read.
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }

private:
    int file = -1;
    int saved = -1;
};

struct LogCase {
    const char* name;
    std::function<void()> log;
    std::string expected;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

std::string logCaseName(const ::testing::TestParamInfo<LogCase>& param) { return param.param.name; }

// Must stay above the table: both are initialised at start-up in the order of the file, and an
// expected text there is built from this string.
const std::string kLongText(100000, 'w');

const LogCase kLogCases[] = {
    {"IndentedWithTag", [] { logIndented("net", 3, "hello %s %d", "world", 7); },
     "    tarnik(3) net: hello world 7\n"},
    {"IndentedWithoutTag", [] { logIndented(nullptr, 3, "hello %s %d", "world", 7); },
     "    tarnik(3) hello world 7\n"},
    {"IndentedNegativeNumber", [] { logIndented("net", -12, "x"); }, "    tarnik(-12) net: x\n"},
    {"TaggedWithTag", [] { logTagged("net", "hello %d", 7); }, "TARNIK: net: hello 7\n"},
    {"TaggedWithoutTag", [] { logTagged(nullptr, "hello %d", 7); }, "TARNIK: hello 7\n"},
    {"Raw", [] { logRaw("hello %d", 7); }, "hello 7"},
    {"RawKeepsItsOwnNewline", [] { logRaw("line\n"); }, "line\n"},
    // The line end is added whatever the message ends with.
    {"IndentedOwnNewlineGivesAnEmptyLine", [] { logIndented(nullptr, 1, "done\n"); },
     "    tarnik(1) done\n\n"},
    {"TaggedOwnNewlineGivesAnEmptyLine", [] { logTagged("net", "done\n"); },
     "TARNIK: net: done\n\n"},
    {"EmptyMessage", [] { logTagged(nullptr, "%s", ""); }, "TARNIK: \n"},
    // No fixed buffer stands between a message and the console.
    {"LongMessageWhole", [] { logTagged("big", "%s|", kLongText.c_str()); },
     "TARNIK: big: " + kLongText + "|\n"},
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::ensureRuntime(); }
};

class LogFormatTest : public LogTest, public ::testing::WithParamInterface<LogCase> {};

// Checks the text alone; whether it was flushed in time is left to the next test.
TEST_P(LogFormatTest, PrintsPrefixMessageAndLineEnd) {
    testsupport::StdoutCapture capture;
    GetParam().log();
    EXPECT_EQ(capture.finish(), GetParam().expected);
}

// Reads the file while the capture is still in place and without flushing, so only a flush made
// inside the log call can pass.
TEST_P(LogFormatTest, OutputIsFlushedBeforeTheCallReturns) {
    UnflushedCapture capture;
    GetParam().log();
    EXPECT_EQ(capture.written(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Calls, LogFormatTest, ::testing::ValuesIn(kLogCases), logCaseName);

TEST_F(LogTest, PrintsAtEveryDebugLevel) {
    // The level is shared by the whole process, so it is put back at the end for the tests that
    // follow.
    const int original = debugLevel;
    for (const int level : {0, 1, 9, -1}) {
        setDebugLevel(level);
        testsupport::StdoutCapture capture;
        logTagged(nullptr, "level %d", level);
        EXPECT_EQ(capture.finish(), "TARNIK: level " + std::to_string(level) + "\n");
    }
    setDebugLevel(original);
}

TEST_F(LogTest, ConcurrentCallsGiveWholeLinesEachWithItsPrefix) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 200;
    const std::string padding(200, '.');
    // Counts down as threads arrive; each spins until it reaches zero, which happens when the last
    // of the eight has started.
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;

    testsupport::StdoutCapture capture;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &padding, &waiting] {
            const std::string tag = "worker" + std::to_string(t);
            // Start together, so that the calls really overlap.
            --waiting;
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kLinesPerThread; ++i) {
                switch (i % 3) {
                    case 0: logIndented(tag.c_str(), t, "%d %s %d", i, padding.c_str(), t); break;
                    case 1: logTagged(tag.c_str(), "%d %s %d", i, padding.c_str(), t); break;
                    default:
                        // The raw form adds no line end, so the message brings its own; without it
                        // the next line would be glued on.
                        logRaw("RAW %s: %d %s %d\n", tag.c_str(), i, padding.c_str(), t);
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string output = capture.finish();

    std::set<std::pair<int, int>> seen;
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        ++count;
        bool whole = false;
        for (int t = 0; t < kThreads && !whole; ++t) {
            const std::string tag = "worker" + std::to_string(t);
            // The order matches the switch in the threads: index 0 is indented, 1 tagged, 2 raw.
            // The comparison below relies on it.
            const std::string prefixes[] = {"    tarnik(" + std::to_string(t) + ") " + tag + ": ",
                                            "TARNIK: " + tag + ": ", "RAW " + tag + ": "};
            for (int kind = 0; kind < 3 && !whole; ++kind) {
                const std::string& prefix = prefixes[kind];
                if (line.compare(0, prefix.size(), prefix) != 0) {
                    continue;
                }
                const std::string rest = line.substr(prefix.size());
                const std::size_t space = rest.find(' ');
                if (space == std::string::npos) {
                    continue;
                }
                const int i = std::atoi(rest.substr(0, space).c_str());
                const std::string expected =
                    std::to_string(i) + " " + padding + " " + std::to_string(t);
                if (rest == expected && i % 3 == kind) {
                    // A pair already in the set makes the insertion fail, so a repeated line is
                    // reported like a mixed one.
                    whole = seen.insert({t, i}).second;
                }
            }
        }
        EXPECT_TRUE(whole) << "mixed or repeated line: " << line.substr(0, 120);
    }
    // 8 threads of 200 lines make 1600; the two counts together show that no line was lost, added
    // or repeated.
    EXPECT_EQ(count, kThreads * kLinesPerThread);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

// Without the lock (before initRuntime, after shutdownRuntime) the calls print
// unserialised rather than fail.
const char kWithoutLockOutput[] = "    tarnik(1) net: a\nTARNIK: b\nc";

void logWithoutLock() {
    logIndented("net", 1, "a");
    logTagged(nullptr, "b");
    logRaw("c");
}

// Does not use the LogTest fixture, whose set-up calls ensureRuntime.
TEST(LogWithoutLockTest, BeforeInitRuntimePrints) {
    if (logLockExists()) {
        GTEST_SKIP() << "needs a process in which the runtime was never started";
    }
    testsupport::StdoutCapture capture;
    logWithoutLock();
    EXPECT_EQ(capture.finish(), kWithoutLockOutput);
    // Logging must not have created the lock on its own.
    EXPECT_FALSE(logLockExists());
}

TEST(LogWithoutLockTest, AfterShutdownRuntimePrints) {
    // In a child, so that the runtime of this process stays as it is.
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths, so it neither goes on with the remaining tests
    // nor runs the parent's exit handlers. Its status tells the outcome: 0 for the expected text,
    // 1 for other text, 2 for a lock that outlived the shutdown.
    if (child == 0) {
        testsupport::ensureRuntime();
        shutdownRuntime();
        if (logLockExists()) {
            ::_exit(2);
        }
        testsupport::StdoutCapture capture;
        logWithoutLock();
        ::_exit(capture.finish() == kWithoutLockOutput ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, as in a crash while logging, fails here, before its exit status
    // is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end normally: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
