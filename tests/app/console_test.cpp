// The connection threads' console lines: whole, in each thread's order, and,
// when gathered, held back only until a flush or the end of their thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/serving/console.h"
#include "support/console.h"
#include "support/files.h"
#include "support/sockets.h"

namespace {

using testsupport::linesOf;
using testsupport::StdoutCapture;

// Leaves the console as the server's tests expect it, and nothing gathered
// by this thread for a later test to find.
class ConsoleLines : public ::testing::Test {
protected:
    void TearDown() override {
        StdoutCapture discard;
        flushConsole();
        setConsoleMode(ConsoleMode::Direct);
    }
};

TEST_F(ConsoleLines, GatheredLinesWaitForTheFlushDirectLinesDoNot) {
    StdoutCapture direct;
    setConsoleMode(ConsoleMode::Direct);
    consoleLine("queried %s\n", "at once");
    EXPECT_EQ(direct.finish(), "queried at once\n");

    StdoutCapture held;
    setConsoleMode(ConsoleMode::Gathered);
    consoleLine("queried %s\n", "later");
    EXPECT_EQ(held.finish(), "");

    StdoutCapture flushed;
    flushConsole();
    EXPECT_EQ(flushed.finish(), "queried later\n");
}

// Lines longer than what is left in a buffer, and longer than a whole
// buffer, keep their place among the others.
TEST_F(ConsoleLines, LongLinesKeepTheirPlace) {
    setConsoleMode(ConsoleMode::Gathered);
    StdoutCapture capture;
    std::string expected;
    for (const std::size_t length : {10, 500, 3000, 7000, 9000, 20000, 8191, 8190, 1}) {
        const std::string text(length, static_cast<char>('a' + length % 26));
        consoleLine("%s\n", text.c_str());
        expected += text + "\n";
    }
    flushConsole();
    EXPECT_EQ(capture.finish(), expected);
}

// Prints lines from many threads at once, each "thread T line I x...x" with
// lengths that vary so that buffers fill at different places; a flushing
// thread runs meanwhile when asked. Answers what reached standard output.
std::string printFromThreads(int threadCount, int lineCount, bool flushMeanwhile) {
    StdoutCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, lineCount] {
            const std::string filler(96, 'x');
            for (int i = 0; i < lineCount; ++i) {
                consoleLine("thread %d line %d %.*s\n", t, i, i % 97, filler.c_str());
            }
            // As a connection thread ends: its gathered lines go out now.
            endConsoleThread();
        });
    }
    std::thread flusher([flushMeanwhile] {
        for (int i = 0; flushMeanwhile && i < 200; ++i) {
            flushConsole();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    flusher.join();
    return capture.finish();
}

// Every line whole and once, each thread's lines in its order.
void expectWholeLinesInThreadOrder(const std::string& text, int threadCount, int lineCount) {
    std::map<int, int> next;
    for (const std::string& line : linesOf(text)) {
        int t = -1;
        int i = -1;
        int used = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %n", &t, &i, &used), 2) << line;
        EXPECT_EQ(line.substr(static_cast<std::size_t>(used)), std::string(i % 97, 'x')) << line;
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
    ASSERT_EQ(next.size(), static_cast<std::size_t>(threadCount));
    for (const auto& [thread, count] : next) {
        EXPECT_EQ(count, lineCount) << "thread " << thread;
    }
}

// A thread's lines go out when it ends, without a flush.
TEST_F(ConsoleLines, ThreadsThatEndHandOverWholeLinesInTheirOrder) {
    setConsoleMode(ConsoleMode::Gathered);
    expectWholeLinesInThreadOrder(printFromThreads(8, 2000, false), 8, 2000);
}

// A flush while the threads print takes what each has gathered so far.
TEST_F(ConsoleLines, FlushesWhileThreadsPrintLoseAndTearNothing) {
    setConsoleMode(ConsoleMode::Gathered);
    expectWholeLinesInThreadOrder(printFromThreads(4, 5000, true), 4, 5000);
}

struct Stream {
    const char* what;
    ConsoleMode expected;
    std::function<int()> open;  // a descriptor for the stream
};

// The far end of a new terminal; its near end stays open in master.
int openTerminal(testsupport::Descriptor& master) {
    master = testsupport::Descriptor(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return -1;
    }
    return ::open(::ptsname(master.get()), O_RDWR | O_NOCTTY);
}

TEST_F(ConsoleLines, OnlyATerminalGetsItsLinesDirectly) {
    testsupport::TempDir dir;
    const std::string file = dir.write("console.txt", "");
    testsupport::Descriptor master;
    const std::vector<Stream> streams = {
        {"file", ConsoleMode::Gathered, [&] { return ::open(file.c_str(), O_WRONLY); }},
        {"pipe", ConsoleMode::Gathered,
         [] {
             int ends[2];
             if (::pipe(ends) != 0) {
                 return -1;
             }
             ::close(ends[0]);
             return ends[1];
         }},
        {"/dev/null", ConsoleMode::Gathered, [] { return ::open("/dev/null", O_WRONLY); }},
        {"terminal", ConsoleMode::Direct, [&] { return openTerminal(master); }},
    };
    for (const Stream& stream : streams) {
        const int fd = stream.open();
        ASSERT_GE(fd, 0) << stream.what;
        std::FILE* handle = ::fdopen(fd, "w");
        ASSERT_NE(handle, nullptr) << stream.what;
        EXPECT_EQ(consoleModeFor(handle), stream.expected) << stream.what;
        std::fclose(handle);
    }
}

}  // namespace
