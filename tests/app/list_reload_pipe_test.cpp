// A reload whose list file is a pipe whose writer sends nothing waits in its
// read, where a stop cannot reach it: join answers false at its deadline, so
// that the server's exit is not held up, and once the writer has written
// and gone the load gives up for the stop, serves nothing and says nothing.
// Linux: the pipe is a named one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/places/served_list.h"
#include "app/serving/list_reload.h"
#include "support/files.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;

constexpr const char* kLine = "2,London,GB,51.5074,-0.1278\n";
// A pipe of a page, and four pages of blank lines, far below the piece the
// loader reads at once.
constexpr int kPipeBytes = 4096;
constexpr std::size_t kPastThePipe = 4 * kPipeBytes;

TEST(ListReloadOnAPipe, AStopLeavesAWaitingReadAndJoinDoesNotWaitPastItsDeadline) {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    TempDir dir;
    ServedList served;
    auto first = std::make_unique<WoEIDList>();
    LoadSettings quiet;
    quiet.quiet = true;
    first->load(dir.write("first.csv", "1,London,GB,51.5074,-0.1278\n").c_str(), quiet);
    served.serve(std::move(first));
    const std::string pipe = dir.path() + "/" + kListFile;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string messagesPath = dir.path() + "/messages";
    std::FILE* messages = std::fopen(messagesPath.c_str(), "w");
    ASSERT_NE(messages, nullptr);
    {
        ListReloader reloader(served, pipe.c_str(), messages);
        ASSERT_EQ(reloader.start(), 0);
        tarnik::requestReload();
        // The writer's open succeeds once the reload has opened the pipe to
        // read; it then waits in its read, for data or the writer's end.
        Descriptor writer;
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (!writer && std::chrono::steady_clock::now() < deadline) {
            writer.reset(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!writer) {
                ASSERT_EQ(errno, ENXIO) << std::strerror(errno);
                std::this_thread::yield();
            }
        }
        ASSERT_TRUE(writer) << "the reload never opened the list";
        // Blank lines past what a small pipe holds: the reload has taken
        // some, so it is inside its read of a piece, which waits for the
        // rest of the piece or the writer's end.
        ASSERT_GT(::fcntl(writer.get(), F_SETPIPE_SZ, kPipeBytes), 0);
        const std::string blanks(kPastThePipe, '\n');
        std::size_t sent = 0;
        while (sent < blanks.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t wrote = ::write(writer.get(), blanks.data() + sent, blanks.size() - sent);
            if (wrote > 0) {
                sent += static_cast<std::size_t>(wrote);
            } else {
                ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
                std::this_thread::yield();
            }
        }
        ASSERT_EQ(sent, blanks.size()) << "the reload took nothing";
        tarnik::requestStop();
        const auto shortly = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        EXPECT_FALSE(reloader.join(shortly)) << "the read cannot have ended";
        ASSERT_EQ(::write(writer.get(), kLine, std::strlen(kLine)),
                  static_cast<ssize_t>(std::strlen(kLine)));
        writer.reset();
        EXPECT_TRUE(reloader.join(std::chrono::steady_clock::now() + kGenerousWait));
        EXPECT_EQ(reloader.served() + reloader.failed(), 0u);
    }
    std::fclose(messages);
    EXPECT_EQ(readFile(messagesPath), "");
    ListReader reader(served);
    std::size_t length = 0;
    const char* reply = reader.begin().replyFor("london", length);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::atoi(reply), 1) << "the old list, served";
    reader.end();
}

}  // namespace
