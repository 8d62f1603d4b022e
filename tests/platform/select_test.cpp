// Handle sets and the waits of the layer: select over poll() with its set
// rules, time-outs, failures and descriptor numbers, and waits that a signal
// interrupts (select and accept go on waiting).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsock.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;
using platform::fd_set;
using platform::SOCKET;
using platform::timeval;

// Only the first fd_count entries of the array count. They are copied in order, so a comparison
// checks the order as well as the members.
std::vector<SOCKET> handlesOf(const fd_set& set) {
    return std::vector<SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

// Goes through fdAdd, so a handle given twice is stored once and the order of the list is kept.
fd_set setOf(std::initializer_list<SOCKET> handles) {
    fd_set set{};
    platform::fdZero(&set);
    for (const SOCKET h : handles) {
        platform::fdAdd(h, &set);
    }
    return set;
}

// A connection on 127.0.0.1: the local end whose readiness is asked and the peer.
struct Connection {
    // The order of these members matters, since they are initialised as declared: the listener
    // gives the port, local connects to it, and only then does accept() have a connection to take.
    RawListener listener;
    Descriptor local;
    Descriptor peer;
    Connection() : local(connectTo(listener.port())), peer(listener.accept()) {}
};

// A descriptor number that no file holds.
int closedDescriptor() {
    // The number is free only until something opens the next descriptor, because the system hands
    // out the lowest free one. Call this after everything else the test needs is open.
    const int fd = ::dup(STDERR_FILENO);
    ::close(fd);
    return fd;
}

TEST(HandleSet, AddingIgnoresAHandleAlreadyThereAndAFullSet) {
    fd_set set{};
    platform::fdZero(&set);
    EXPECT_EQ(set.fd_count, 0u);
    platform::fdAdd(7, &set);
    platform::fdAdd(7, &set);
    EXPECT_EQ(handlesOf(set), std::vector<SOCKET>{7});

    // Handle 7 is already in the set, so 63 more, 100 to 162, bring it to 64. The loop goes by the
    // count, not by a fixed number of additions.
    for (SOCKET h = 100; set.fd_count < platform::WS_FD_SETSIZE; ++h) {
        platform::fdAdd(h, &set);
    }
    ASSERT_EQ(set.fd_count, 64u);
    const std::vector<SOCKET> full = handlesOf(set);
    platform::fdAdd(5000, &set);  // no room
    platform::fdAdd(7, &set);     // already there
    EXPECT_EQ(handlesOf(set), full);
    EXPECT_FALSE(platform::fdIsSet(5000, &set));
}

TEST(HandleSet, IsSetFindsExactlyTheAddedHandles) {
    const fd_set set = setOf({3, 1500, 42});
    struct Case {
        SOCKET handle;
        bool expected;
    };
    // 4 and 1499 are neighbours of added handles, and 0 and -1 are values that an unused entry or
    // a failed call might hold.
    for (const Case& c : {Case{3, true}, Case{1500, true}, Case{42, true}, Case{4, false},
                          Case{0, false}, Case{-1, false}, Case{1499, false}}) {
        EXPECT_EQ(platform::fdIsSet(c.handle, &set), c.expected) << c.handle;
    }
    // Handle 9 was in the set before it was cleared, so an entry left behind in the array must not
    // be found.
    fd_set empty = setOf({9});
    platform::fdZero(&empty);
    EXPECT_FALSE(platform::fdIsSet(9, &empty));
}

TEST(Select, ZeroTimeOutPollsAndReportsNothingReady) {
    Connection c;
    fd_set readSet = setOf({c.local.get()});
    const timeval zero{0, 0};
    EXPECT_EQ(platform::select(0, &readSet, nullptr, nullptr, &zero), 0);
    EXPECT_EQ(readSet.fd_count, 0u);

    ASSERT_TRUE(sendAll(c.peer.get(), "x", 1));
    const timeval generous{30, 0};
    // select() overwrites a set with the handles that are ready, and the call above left this one
    // empty. It has to be filled again before each call.
    readSet = setOf({c.local.get()});
    ASSERT_EQ(platform::select(0, &readSet, nullptr, nullptr, &generous), 1);
    // Now something is waiting: the poll sees it at once.
    readSet = setOf({c.local.get()});
    EXPECT_EQ(platform::select(0, &readSet, nullptr, nullptr, &zero), 1);
    EXPECT_EQ(handlesOf(readSet), std::vector<SOCKET>{c.local.get()});
}

TEST(Select, ATimeOutEndsTheWaitNoSoonerThanAsked) {
    Connection c;
    fd_set readSet = setOf({c.local.get()});
    // 150000 microseconds are 150 ms, with a seconds part of 0: a layer that looked only at the
    // seconds would return at once. Only a lower bound is checked, as a loaded machine may wake
    // the thread late.
    const timeval wait{0, 150000};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::select(0, &readSet, nullptr, nullptr, &wait), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
    EXPECT_EQ(readSet.fd_count, 0u);
}

TEST(Select, NullTimeOutWaitsUntilAHandleIsReady) {
    Connection c;
    // The byte may be sent before or after the thread enters select(), and both must end in 1. The
    // future is declared after the connection, so it is destroyed first and joins the thread while
    // the sockets are still open.
    auto waiter = std::async(std::launch::async, [&] {
        fd_set readSet = setOf({c.local.get()});
        const int ready = platform::select(0, &readSet, nullptr, nullptr, nullptr);
        return std::make_pair(ready, handlesOf(readSet));
    });
    ASSERT_TRUE(sendAll(c.peer.get(), "x", 1));
    ASSERT_EQ(waiter.wait_for(kGenerousWait), std::future_status::ready);
    const auto [ready, handles] = waiter.get();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(handles, std::vector<SOCKET>{c.local.get()});
}

// What happened on the connection before the wait, and what the sets report.
enum class Before { Nothing, DataArrived, PeerClosed, PeerReset };

struct ReadinessCase {
    const char* name;
    Before before;
    bool readable;
};

TEST(Select, ReadAndWriteSetsHoldOnlyTheirReadyHandles) {
    const ReadinessCase cases[] = {
        {"idle connection", Before::Nothing, false},
        {"data waiting", Before::DataArrived, true},
        // A closed or reset connection is readable, so that the receive reports it.
        {"peer closed", Before::PeerClosed, true},
        {"peer reset", Before::PeerReset, true},
    };
    for (const ReadinessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The handle in question sits between two idle ones in the read set, so the result shows
        // that handles before and after it are dropped and that it moves to the front.
        Connection asked;
        Connection idleBefore;
        Connection idleAfter;
        switch (c.before) {
            case Before::Nothing: break;
            case Before::DataArrived: ASSERT_TRUE(sendAll(asked.peer.get(), "data", 4)); break;
            case Before::PeerClosed: asked.peer.reset(); break;
            case Before::PeerReset: resetAndClose(asked.peer); break;
        }
        if (c.readable) {
            // Wait for the event to arrive before the poll below looks at it.
            fd_set arrived = setOf({asked.local.get()});
            const timeval generous{30, 0};
            ASSERT_EQ(platform::select(0, &arrived, nullptr, nullptr, &generous), 1);
        }
        const SOCKET h = asked.local.get();
        fd_set readSet = setOf({idleBefore.local.get(), h, idleAfter.local.get()});
        fd_set writeSet = setOf({h});
        const timeval zero{0, 0};
        const int ready = platform::select(0, &readSet, &writeSet, nullptr, &zero);
        // The return value adds up the sets, so a handle ready in two of them counts twice: 2 when
        // h is readable and writable, 1 for the idle connection, which is only writable.
        EXPECT_EQ(ready, c.readable ? 2 : 1);
        EXPECT_EQ(handlesOf(readSet), c.readable ? std::vector<SOCKET>{h} : std::vector<SOCKET>{});
        EXPECT_EQ(handlesOf(writeSet), std::vector<SOCKET>{h});
    }
}

TEST(Select, SeveralReadyHandlesStayInTheirOrder) {
    Connection a;
    Connection b;
    Connection idle;
    Connection cc;
    // Each byte is awaited on its own, so that the single poll below finds all three handles ready
    // together.
    for (Connection* c : {&a, &b, &cc}) {
        ASSERT_TRUE(sendAll(c->peer.get(), "x", 1));
        fd_set arrived = setOf({c->local.get()});
        const timeval generous{30, 0};
        ASSERT_EQ(platform::select(0, &arrived, nullptr, nullptr, &generous), 1);
    }
    // This order differs from both the order of creation and the order of arrival, with an idle
    // handle in between. The result must therefore follow the set as it was filled: cc, a, b.
    fd_set readSet = setOf({cc.local.get(), idle.local.get(), a.local.get(), b.local.get()});
    const timeval zero{0, 0};
    EXPECT_EQ(platform::select(0, &readSet, nullptr, nullptr, &zero), 3);
    EXPECT_EQ(handlesOf(readSet),
              (std::vector<SOCKET>{cc.local.get(), a.local.get(), b.local.get()}));
}

TEST(Select, UrgentDataMakesTheExceptionSetReady) {
    Connection c;
    // TCP marks the one byte as urgent, and poll() reports that as priority data rather than as
    // plain readability. The system's own send() is used here, with the system's flags.
    ASSERT_EQ(::send(c.peer.get(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    fd_set exceptSet = setOf({c.local.get()});
    const timeval generous{30, 0};
    EXPECT_EQ(platform::select(0, nullptr, nullptr, &exceptSet, &generous), 1);
    EXPECT_EQ(handlesOf(exceptSet), std::vector<SOCKET>{c.local.get()});
}

// Handle 0 means a closed endpoint; like a number no file holds, it is no socket.
TEST(Select, AHandleThatIsNoOpenSocketFailsAndEmptiesEverySet) {
    struct BadHandle {
        const char* name;
        SOCKET (*handle)();  // taken once the connection's own descriptors exist
    };
    // These lambdas capture nothing, so they convert to plain function pointers, and each call
    // makes its handle afresh.
    const BadHandle badHandles[] = {
        {"handle 0", [] { return SOCKET{0}; }},
        {"not an open descriptor", [] { return SOCKET{closedDescriptor()}; }},
        {"invalid socket", [] { return platform::INVALID_SOCKET; }},
    };
    for (const BadHandle& bad : badHandles) {
        for (int where = 0; where < 3; ++where) {
            SCOPED_TRACE(std::string(bad.name) + " in set " + std::to_string(where));
            Connection c;
            ASSERT_TRUE(sendAll(c.peer.get(), "x", 1));
            const SOCKET good = c.local.get();
            // The good handle has a byte waiting and can be written to, so without the bad one the
            // call would count 2. One bad handle in one set must override that and empty the other
            // two sets as well.
            fd_set sets[3] = {setOf({good}), setOf({good}), setOf({good})};
            platform::fdAdd(bad.handle(), &sets[where]);
            const timeval zero{0, 0};
            // Cleared first, so that the 10038 below must come from this call and not from an
            // earlier round of the loop.
            platform::WSASetLastError(0);
            EXPECT_EQ(platform::select(0, &sets[0], &sets[1], &sets[2], &zero),
                      platform::SOCKET_ERROR);
            EXPECT_EQ(platform::WSAGetLastError(), 10038);
            for (const fd_set& s : sets) {
                EXPECT_EQ(s.fd_count, 0u);
            }
        }
    }
}

TEST(Select, NoHandleAtAllIsAnInvalidArgument) {
    // A null pointer and an empty set count the same: with no handle in any set the call fails,
    // even though a zero time-out would otherwise let it return 0.
    fd_set empty[3] = {setOf({}), setOf({}), setOf({})};
    const timeval zero{0, 0};
    struct Case {
        const char* name;
        fd_set* read;
        fd_set* write;
        fd_set* except;
    };
    for (const Case& c : {Case{"no sets", nullptr, nullptr, nullptr},
                          Case{"three empty sets", &empty[0], &empty[1], &empty[2]},
                          Case{"one empty set", nullptr, &empty[1], nullptr}}) {
        platform::WSASetLastError(0);
        EXPECT_EQ(platform::select(0, c.read, c.write, c.except, &zero), platform::SOCKET_ERROR)
            << c.name;
        EXPECT_EQ(platform::WSAGetLastError(), 10022) << c.name;
    }
}

// A thousand connections give descriptor numbers past the 1024 of a system
// bitmap set; the layer's sets must serve them like any other.
TEST(Select, DescriptorsAbove1023Work) {
    constexpr int kHigh = 1500;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An ordinary process cannot raise its hard limit, so the test is skipped unless that limit
    // leaves some room above descriptor 1500.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(kHigh + 10)) {
        GTEST_SKIP() << "the hard open-file limit is too low: " << limit.rlim_max;
    }
    // The soft limit is the one that bounds new descriptor numbers. The raised value stays in
    // force for the rest of the process.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur <= static_cast<rlim_t>(kHigh + 10)) {
        limit.rlim_cur = kHigh + 100;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Connection c;
    // Gives the lowest free number from 1500 up for the same socket. Closing the original below
    // does not end the connection, because the duplicate keeps it open and c.peer still talks to
    // it.
    Descriptor high(::fcntl(c.local.get(), F_DUPFD_CLOEXEC, kHigh));
    ASSERT_GE(high.get(), kHigh);
    c.local.reset();
    // Opened after the duplicate, so its descriptors take low free numbers and one set holds a low
    // and a high handle together.
    Connection low;

    fd_set readSet = setOf({low.local.get(), high.get()});
    const timeval zero{0, 0};
    EXPECT_EQ(platform::select(0, &readSet, nullptr, nullptr, &zero), 0);

    ASSERT_TRUE(sendAll(c.peer.get(), "abc", 3));
    readSet = setOf({low.local.get(), high.get()});
    fd_set writeSet = setOf({high.get()});
    // Without a time-out the call waits for the bytes to arrive, so the zero time-out poll after
    // it can count on them.
    EXPECT_EQ(platform::select(0, &readSet, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(handlesOf(readSet), std::vector<SOCKET>{high.get()});
    readSet = setOf({high.get()});
    EXPECT_EQ(platform::select(0, &readSet, &writeSet, nullptr, &zero), 2);
    EXPECT_TRUE(platform::fdIsSet(high.get(), &readSet));
    EXPECT_TRUE(platform::fdIsSet(high.get(), &writeSet));

    char text[3];
    EXPECT_EQ(platform::recv(high.get(), text, 3, 0), 3);
    EXPECT_EQ(std::string(text, 3), "abc");
}

// --- Waits that a signal interrupts -----------------------------------------

std::atomic<int> signalsCaught{0};

// Runs inside a signal handler, where little is allowed. Adding to a lock-free atomic is, while
// taking a lock or allocating would not be.
void countSignal(int) { signalsCaught.fetch_add(1); }

// Installs a handler without SA_RESTART, so that the system ends a waiting call
// with EINTR instead of restarting it.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
        // Each instance starts from zero, so a signal counted for an earlier wait cannot make a
        // later one look interrupted.
        signalsCaught = 0;
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction previous_ {};
};

// The system call a thread is waiting in, or -1 (running, or unreadable).
long waitingSyscall(long threadId) {
    // The file starts with the number of the system call a blocked thread is in, and with the word
    // "running" otherwise. The word does not parse as a number and gives -1, as does a missing
    // file, for example while the thread id is still 0.
    std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/syscall");
    long number = -1;
    if (!(file >> number)) {
        return -1;
    }
    return number;
}

// Tries the file on the calling thread, which is itself inside a read while the kernel fills it
// in. A readable file therefore gives a number other than -1.
bool canSeeWaitingSyscalls() { return waitingSyscall(::syscall(SYS_gettid)) != -1; }

// Runs the wait on a thread; once the thread is inside the given system call,
// interrupts it with a signal and lets it go on waiting.
class InterruptedWait {
public:
    // The constructor returns only after the signal was handled, the wait ended by itself or the
    // deadline passed. Callers must check interrupted() where they need to know which.
    template <typename Wait>
    InterruptedWait(long syscallNumber, Wait wait) {
        result_ = std::async(std::launch::async, [this, wait] {
            threadId_ = ::syscall(SYS_gettid);
            return wait();
        });
        // One deadline covers all three loops below, so together they cannot spin longer than a
        // single generous wait.
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (threadId_ == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // Also stops when the wait has already returned, since its thread will then never be seen
        // inside the call.
        while (waitingSyscall(threadId_) != syscallNumber &&
               result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // Asked again because the loop can end for three reasons, and only one of them means that
        // the thread is waiting in the call.
        inside_ = waitingSyscall(threadId_) == syscallNumber;
        if (!inside_) {
            return;
        }
        ::syscall(SYS_tgkill, ::getpid(), threadId_.load(), SIGUSR1);
        // The signal was sent with tgkill, which names one thread; sent to the whole process, it
        // could be handled by another and leave the wait undisturbed. Seeing the count rise shows
        // that the handler has run.
        while (signalsCaught == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }

    bool interrupted() const { return inside_ && signalsCaught > 0; }
    std::future<int>& result() { return result_; }

private:
    // Declared first, so the handler is in place before the constructor body starts the thread and
    // is removed last. Without a handler, SIGUSR1 would end the whole test program.
    InterruptingSignal signal_;
    std::atomic<long> threadId_{0};
    bool inside_ = false;
    // Declared last and so destroyed first: a future from std::async waits for its thread, which
    // writes threadId_ and must finish while that member still exists.
    std::future<int> result_;
};

TEST(InterruptedWait, SelectGoesOnWaitingAfterASignal) {
    if (!canSeeWaitingSyscalls()) {
        GTEST_SKIP() << "/proc/self/task/*/syscall is not readable here";
    }
    struct Case {
        const char* name;
        bool limited;
    };
    for (const Case& c : {Case{"no limit", false}, Case{"generous limit", true}}) {
        SCOPED_TRACE(c.name);
        Connection conn;
        const SOCKET h = conn.local.get();
        // The layer's select must be seen waiting in ppoll. If it waited in another call, inside_
        // would stay false and the assertion on interrupted() would fail.
        InterruptedWait wait(SYS_ppoll, [h, limited = c.limited] {
            fd_set readSet = setOf({h});
            const timeval generous{30, 0};
            return platform::select(0, &readSet, nullptr, nullptr, limited ? &generous : nullptr);
        });
        // Checked before the byte is sent. Otherwise a select that was never interrupted would
        // also return 1, and the test would pass without trying what it is about.
        ASSERT_TRUE(wait.interrupted());
        ASSERT_TRUE(sendAll(conn.peer.get(), "x", 1));
        ASSERT_EQ(wait.result().wait_for(kGenerousWait), std::future_status::ready);
        EXPECT_EQ(wait.result().get(), 1);
    }
}

TEST(InterruptedWait, SelectKeepsItsTimeOutOverASignal) {
    if (!canSeeWaitingSyscalls()) {
        GTEST_SKIP() << "/proc/self/task/*/syscall is not readable here";
    }
    Connection conn;
    const SOCKET h = conn.local.get();
    const auto before = std::chrono::steady_clock::now();
    InterruptedWait wait(SYS_ppoll, [h] {
        fd_set readSet = setOf({h});
        const timeval limit{0, 300000};
        return platform::select(0, &readSet, nullptr, nullptr, &limit);
    });
    // The 300 ms can run out before the signal arrives, so interrupted() is not required here.
    // Either way the result must be 0, and a select that ended early at the signal would miss the
    // lower bound on the time.
    ASSERT_EQ(wait.result().wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(wait.result().get(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
}

TEST(InterruptedWait, AcceptGoesOnWaitingAfterASignal) {
    if (!canSeeWaitingSyscalls()) {
        GTEST_SKIP() << "/proc/self/task/*/syscall is not readable here";
    }
    RawListener listener;
    const SOCKET l = listener.fd();
    // The layer's accept is expected to wait in accept4. Nobody has connected yet, so the call can
    // end only through the signal or through the client made below.
    InterruptedWait wait(SYS_accept4, [l] {
        platform::sockaddr_in peer{};
        int length = sizeof peer;
        return platform::accept(l, reinterpret_cast<platform::sockaddr*>(&peer), &length);
    });
    ASSERT_TRUE(wait.interrupted());
    Descriptor client = connectTo(listener.port());
    ASSERT_TRUE(client);
    ASSERT_EQ(wait.result().wait_for(kGenerousWait), std::future_status::ready);
    const SOCKET accepted = wait.result().get();
    // Numbers 0 to 2 are the standard streams, so a new connection gets 3 or more. A failed accept
    // would give a negative number.
    EXPECT_GE(accepted, 3);
    Descriptor owned(accepted);
}

}  // namespace
