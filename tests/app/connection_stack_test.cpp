// A connection thread's deepest path runs on the stack size the server gives
// its connection threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/common/protocol.h"
#include "app/serving/connection_threads.h"
#include "app/serving/connections.h"
#include "app/serving/console.h"
#include "app/serving/server_options.h"
#include "app/serving/session.h"
#include "platform/win32.h"
#include "support/console.h"
#include "support/files.h"
#include "support/loaded_list.h"
#include "support/queries.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/tarnik.h"

namespace {

using namespace testsupport;

// A connection thread as the accept loop starts it: its stack, and the real
// body of the thread (ConnectionThreads::serve) on one accepted connection.
struct Path {
    ConnectionThreads* threads = nullptr;
    TARNIKnet_blockingTcpClient_c* endpoint = nullptr;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::size_t stackSize = 0;
};

unsigned connectionThread(void* argument) {
    auto* path = static_cast<Path*>(argument);
    const std::size_t stackSize = platform::currentThreadStackSize();
    path->threads->serve(path->endpoint);
    std::lock_guard<std::mutex> hold(path->lock);
    path->stackSize = stackSize;
    path->finished = true;
    path->done.notify_all();
    return 0;
}

struct DefaultStack {
    std::mutex lock;
    std::condition_variable done;
    bool measured = false;
    std::size_t size = 0;
};

unsigned measureStack(void* argument) {
    auto* stack = static_cast<DefaultStack*>(argument);
    const std::size_t size = platform::currentThreadStackSize();
    std::lock_guard<std::mutex> hold(stack->lock);
    stack->size = size;
    stack->measured = true;
    stack->done.notify_all();
    return 0;
}

// The stack of a thread started without a size.
std::size_t defaultStackSize() {
    DefaultStack stack;
    TARNIKts_thread_c starter;
    if (starter.start(measureStack, &stack) != 0) {
        return 0;
    }
    std::unique_lock<std::mutex> hold(stack.lock);
    stack.done.wait_for(hold, kGenerousWait, [&] { return stack.measured; });
    return stack.size;
}

// Its deepest path, in order: the connection line, the wait for the peer
// within the idle time-out, a request without a NUL looked up and answered
// with the longest text and its queried line, the reply sent; then, at a
// stop, what was sent read without waiting and answered, and the stream
// ended.
TEST(ConnectionStack, TheDeepestPathRunsOnTheConnectionThreadsStack) {
    ensureRuntime();
    const std::unique_ptr<ServedList> list = servedList("1,London,GB,51.5074,-0.1278\n");
    StdoutCapture console;
    TARNIKnet_blockingTcpServer_c listener;
    ASSERT_EQ(listener.init(0, "127.0.0.1"), 1);
    ServerOptions options;
    options.idleTimeoutSeconds = 60;
    ServingPolicy session(*list, options);
    ConnectionThreads threads(session);
    Descriptor peer = connectTo(listener.getLocalPort());
    ASSERT_TRUE(peer);
    Path path;
    path.threads = &threads;
    path.endpoint = listener.acceptConnection();
    ASSERT_NE(path.endpoint, nullptr);
    ASSERT_TRUE(session.claimPlace());  // given back as the connection ends

    TARNIKts_thread_c starter;
    starter.setStackSize(kConnectionStackSize);
    ASSERT_EQ(starter.start(connectionThread, &path), 0);
    const std::string request(kBlockSize, 'a');  // no NUL: copied out whole
    ASSERT_TRUE(sendAll(peer.get(), request.data(), request.size()));
    std::string reply;
    ASSERT_TRUE(receiveReply(peer.get(), &reply));
    EXPECT_EQ(reply, std::string(kLongestText, 'a'));
    // The stop: the next request is answered, and the stream ends after it.
    session.beginStop();
    ASSERT_TRUE(sendAll(peer.get(), request.data(), request.size()));
    ASSERT_TRUE(receiveReply(peer.get(), &reply));
    EXPECT_TRUE(waitForClose(peer.get()));
    {
        std::unique_lock<std::mutex> hold(path.lock);
        ASSERT_TRUE(path.done.wait_for(hold, kGenerousWait, [&] { return path.finished; }));
    }
    flushConsole();
    const std::string printed = console.finish();
    // The size asked for, less than the system's default; a sanitizer's
    // run-time may add room of its own, and Wine gives no thread less than
    // a megabyte.
    EXPECT_GE(path.stackSize, kConnectionStackSize);
    EXPECT_LT(path.stackSize, defaultStackSize());
    const std::string line = "\n\nnew connection from 127.0.0.1 " +
                             std::to_string(localPort(peer.get())) + "\nqueried aaaa";
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_TRUE(session.waitUntilNoneOpen(ServingPolicy::Clock::now()));
}

}  // namespace
