// Helpers of the fault and load tests: views of another process's state in
// /proc (Linux only; the tests that need them are skipped under Wine), many
// connections' answers gathered at once, and a server's counts at rest. The
// place list they load is in place_book.h, raw peers in sockets.h.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/place_book.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace faultsupport {

using testsupport::Place;
using testsupport::PlaceBook;
using testsupport::randomBlock;

// What /proc shows of another process; -1 when it cannot be read.
long descriptorCount(pid_t pid);
// False once the process has ended, collected or not.
bool isAlive(pid_t pid);
// The state of the process's main thread as /proc gives it ('R' running,
// 'S' waiting, 'Z' ended...); 0 when it cannot be read.
char processState(pid_t pid);
long threadCount(pid_t pid);
long residentKiB(pid_t pid);
long addressSpaceKiB(pid_t pid);  // VmSize
// Sets a running process's address space limit (soft and hard); false on
// failure.
bool limitAddressSpace(pid_t pid, long bytes);
// Sets only its soft limit, which it may raise again, as far as its hard
// limit goes: bytes, or that far when bytes is -1.
bool limitAddressSpaceSoftly(pid_t pid, long bytes);
// User plus system time used so far, in seconds.
double cpuSeconds(pid_t pid);
int highestDescriptor(pid_t pid);
// The target of /proc/<pid>/fd/<fd>, empty when that descriptor is not open.
std::string descriptorTarget(pid_t pid, int fd);
std::vector<int> socketDescriptors(pid_t pid);

// Checks the condition every step until it holds or the deadline passes;
// for states of another process that give no event to wait on.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Sets this process's soft open-file limit (within the hard limit), which a
// server started afterwards inherits; returns the soft limit now in force.
long setOwnOpenFileLimit(long soft);

using testsupport::endsWithNothingMore;
using testsupport::receiveReply;
using testsupport::sendAtOnce;
using testsupport::sendBytewise;

// What one connection gave back: one reply block, the server's close, or
// nothing before the deadline.
struct Answer {
    enum Kind { Silent, Reply, Closed };
    Kind kind = Silent;
    std::string text;
};
// Waits on all the connections at once until each has given a reply or been
// closed, or the deadline passes. onAnswer(i) runs as connection i answers; it
// may close that connection.
std::vector<Answer> gatherAnswers(const std::vector<int>& fds, std::chrono::milliseconds deadline,
                                  const std::function<void(std::size_t)>& onAnswer = {});

// Clients connected at once, each with one request sent, and the reply each
// is owed.
struct Burst {
    std::vector<testsupport::Descriptor> clients;
    std::vector<int> fds;
    std::vector<std::string> expected;
};
// Connects count clients to the port, each sending one request at once for
// a name of book.names(random, count, unknownEvery).
::testing::AssertionResult openBurst(int port, const PlaceBook& book, int count,
                                     std::size_t unknownEvery, std::mt19937& random, Burst* burst);
// A storm of clients: count connections to the port begun at once, the
// last begun before the first is waited for, as clients that all come
// together do, each owed the reply to one request for a name of
// book.names(random, count, unknownEvery).
struct Storm {
    std::vector<testsupport::Descriptor> clients;
    std::vector<std::vector<char>> requests;
    std::vector<std::string> expected;
};
::testing::AssertionResult beginStorm(int port, const PlaceBook& book, int count,
                                      std::size_t unknownEvery, std::mt19937& random, Storm* storm);
// Each client sends its request as soon as its connection is made, takes its
// reply and leaves, which makes room for the next, until all are answered or
// closed or the deadline passes: what each gave back (a connection refused or
// closed before its request went counts as closed).
std::vector<Answer> stormAnswers(Storm& storm, std::chrono::milliseconds deadline);

// How many of the answers are the replies owed; the first few others are
// reported as failures.
int rightAnswers(const std::vector<Answer>& answers, const std::vector<std::string>& expected);

// A server's thread and descriptor counts with no connection: measured with
// one connection held (its thread, in the thread-per-connection mode, has
// answered, so it and every thread of the accept loop exist), less that
// connection.
struct IdleCounts {
    long threads = -1;
    long descriptors = -1;
    int port = -1;  // where it listens
};
IdleCounts measureIdle(pid_t pid, int port, const PlaceBook& book);
// Whether no connection waits to be accepted by any socket listening on the
// port (the system's table of TCP sockets gives a listener's queue).
bool acceptQueuesEmpty(int port);
// Polls until the server is back to those counts with every connection made
// so far accepted (a connection closed before the server took it would let
// the counts look idle until it does); false at once when it has ended.
bool settlesTo(pid_t pid, const IdleCounts& idle,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));
// Measures the idle counts of a freshly started server and waits until it is
// back to them: the baseline every fault test returns to.
bool reachesRest(pid_t pid, int port, const PlaceBook& book, IdleCounts* idle);

// A server started on the book's list (with the options) and come to rest,
// with its process number and idle counts; a test takes the three apart:
//   ServerAtRest rest(book);
//   ASSERT_TRUE(rest.ready());
//   auto& [server, pid, idle] = rest;
struct ServerAtRest {
    explicit ServerAtRest(const PlaceBook& book, testsupport::ServerProcess::Options options = {});
    // False when the server did not start or did not come to rest.
    bool ready() const { return pid > 0; }

    testsupport::RunningServer server;
    pid_t pid = -1;
    IdleCounts idle;
};

}  // namespace faultsupport
