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
#include "app/serving/request_blocks.h"
#include "app/serving/server_options.h"
#include "app/serving/session.h"
#include "platform/win32.h"
#include "support/console.h"
#include "support/files.h"
#include "support/loaded_list.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/tarnik.h"

namespace {

using namespace testsupport;

struct Path {
    ServingSession* session = nullptr;
    int port = 0;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool peerReset = false;
    std::size_t stackSize = 0;
    int replyLength = 0;
    int failedWrite = 0;
};

// What a connection thread does at its deepest, in order, through the
// session as serveConnection goes.
unsigned deepestPath(void* argument) {
    auto* path = static_cast<Path*>(argument);
    const std::size_t stackSize = platform::currentThreadStackSize();
    int length = 0;
    int failed = TARNIKnet_tcpClient_c::Ok;
    {
        SessionThread thread(*path->session);
        consoleConnection("127.0.0.1", 65535);
        // The batch a connection thread keeps on its stack.
        ConnectionThreads::Batch batch;
        char* const request = batch.requests;
        std::memset(request, 'a', kBlockSize);  // no NUL: copied out whole
        char* const reply = batch.replies;
        length = thread.answer(request, reply);
        consoleConnection("127.0.0.1", 65535);

        TARNIKnet_blockingTcpClient_c client;
        if (client.Connect("127.0.0.1", path->port) > 0) {
            thread.opened(client);
            {
                std::unique_lock<std::mutex> hold(path->lock);
                path->done.wait_for(hold, kGenerousWait, [&] { return path->peerReset; });
            }
            client.setTimeOutSeconds(30);
            // The peer resets: a write fails within a few tries.
            for (int i = 0; i < 1000 && failed == TARNIKnet_tcpClient_c::Ok; ++i) {
                int size = kBlockSize;
                failed = client.Write(reply, &size, TARNIKnet_tcpClient_c::Blocking);
            }
            int size = kBlockSize;
            client.Read(reply, &size, TARNIKnet_tcpClient_c::Blocking);
            // The stop's path: what was sent is read without waiting, and the
            // stream ends.
            RequestBlocks requests;
            std::size_t replies = 0;
            thread.receive(client, requests, kConnectionBatch, batch.requests, batch.replies,
                           &replies, batch.found);
            thread.endStream(client, batch.requests, static_cast<int>(sizeof batch.requests));
        }
    }
    std::lock_guard<std::mutex> hold(path->lock);
    path->stackSize = stackSize;
    path->replyLength = length;
    path->failedWrite = failed;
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

TEST(ConnectionStack, TheDeepestPathRunsOnTheConnectionThreadsStack) {
    ensureRuntime();
    const std::unique_ptr<ServedList> list = servedList("1,London,GB,51.5074,-0.1278\n");
    StdoutCapture console;
    RawListener listener;
    ServerOptions options;
    ServingSession session(*list, options);
    session.beginStop();
    Path path;
    path.session = &session;
    path.port = listener.port();

    TARNIKts_thread_c starter;
    starter.setStackSize(kConnectionStackSize);
    ASSERT_EQ(starter.start(deepestPath, &path), 0);
    Descriptor peer = listener.accept();
    ASSERT_TRUE(peer);
    resetAndClose(peer);
    {
        std::unique_lock<std::mutex> hold(path.lock);
        path.peerReset = true;
        path.done.notify_all();
        ASSERT_TRUE(path.done.wait_for(hold, kGenerousWait, [&] { return path.finished; }));
    }
    flushConsole();
    const std::string printed = console.finish();
    // The size asked for, less than the system's default; a sanitizer's
    // run-time may add room of its own, and Wine gives no thread less than
    // a megabyte.
    EXPECT_GE(path.stackSize, kConnectionStackSize);
    EXPECT_LT(path.stackSize, defaultStackSize());
    EXPECT_EQ(path.replyLength, static_cast<int>(kLongestText));
    EXPECT_NE(path.failedWrite, TARNIKnet_tcpClient_c::Ok);
    EXPECT_NE(printed.find("\n\nnew connection from 127.0.0.1 65535\nqueried aaaa"),
              std::string::npos)
        << printed;
}

}  // namespace
