// The console's writer when the console is late (a pipe nobody reads for a
// while): the threads that print never wait, lines that find no room are
// dropped and counted, and what threads had gathered before, whether they go
// on or end meanwhile, waits in their buffers until the console takes output
// again. The test starts the writer, as the server does, for the rest of its
// process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/serving/console.h"
#include "support/console.h"

namespace {

// A connection thread's line: "queried TEXT".
void queried(const std::string& text) { consoleQueried(text.data(), text.size()); }

// The lines the notices of a console say were dropped.
std::size_t droppedIn(const std::string& console) {
    std::size_t dropped = 0;
    constexpr char kNotice[] = "dropped ";
    for (std::size_t at = console.find(kNotice); at != std::string::npos;
         at = console.find(kNotice, at + 1)) {
        dropped += std::strtoul(console.c_str() + at + sizeof kNotice - 1, nullptr, 10);
    }
    return dropped;
}

TEST(LateConsole, KeepsTheLinesOfThreadsThatEndWhileItIsLate) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    setConsoleMode(ConsoleMode::Gathered);
    startConsoleWriter();

    // Far more than the pipe, the write under way and the backlog hold: the
    // writer waits in a write, the backlog fills, and the rest is dropped.
    constexpr int kFiller = 40000;
    std::thread([] {
        const std::string filler(100, 'f');
        for (int i = 0; i < kFiller; ++i) {
            queried("filler " + std::to_string(i) + " " + filler);
        }
        endConsoleThread();
    }).join();
    // Connections that each gathered less than a buffer, and ended while
    // the console was late.
    constexpr int kThreads = 64;
    constexpr int kLines = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text(88, 'x');
            for (int i = 0; i < kLines; ++i) {
                queried("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + text);
            }
            endConsoleThread();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // The console takes output again.
    std::string console;
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
            console.append(chunk, static_cast<std::size_t>(got));
        }
    });
    EXPECT_TRUE(flushConsole());
    setConsoleMode(ConsoleMode::Direct);
    // The pipe's last writing end closes: the reader meets its end.
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    reader.join();
    ::close(ends[0]);

    std::size_t fillers = 0;
    std::map<int, int> next;
    int outOfOrder = 0;
    for (const std::string& line : testsupport::linesOf(console)) {
        int t = -1;
        int i = -1;
        if (std::sscanf(line.c_str(), "queried thread %d line %d", &t, &i) == 2) {
            outOfOrder += i != next[t]++ ? 1 : 0;
        } else if (line.rfind("queried filler ", 0) == 0) {
            ++fillers;
        } else {
            EXPECT_EQ(line.rfind("dropped ", 0), 0U) << line;
        }
    }
    // The console was late: lines were dropped, and every one is counted.
    EXPECT_GT(droppedIn(console), 0U);
    EXPECT_EQ(fillers + droppedIn(console), static_cast<std::size_t>(kFiller));
    EXPECT_EQ(outOfOrder, 0);
    int whole = 0;
    for (const auto& [thread, count] : next) {
        whole += count == kLines ? 1 : 0;
    }
    EXPECT_EQ(whole, kThreads) << "threads with every line written";
}

}  // namespace
