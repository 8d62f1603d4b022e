// Helpers of the fault and load tests: a place list written by the test with
// the replies the server must give, views of another process's state in
// /proc, and client steps over raw sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace faultsupport {

constexpr std::size_t kBlock = 512;

// One record of a list file.
struct Place {
    int id = 0;
    std::string city;
    std::string country;
    float latitude = 0;
    float longitude = 0;
};

// A list of generated places, its file text, and the reply the server owes
// to any request: the first record whose city matches with A-Z folded,
// written "%d,%s,%s,%f,%f", or "<request> NOT FOUND", cut to 511 characters.
class PlaceBook {
public:
    // count places with made-up names; some names repeat in another letter
    // case further down, so that only the first may answer.
    static PlaceBook generated(std::size_t count, std::uint32_t seed);

    const std::vector<Place>& places() const { return places_; }
    std::string listText() const;
    std::string replyFor(const std::string& requestText) const;
    // The request text of a block is its bytes up to the first NUL, or all.
    std::string replyForBlock(const std::vector<char>& block) const;
    // A name in the list, its letters' case shuffled.
    std::string knownName(std::mt19937& random) const;
    // A name that is in no record.
    static std::string unknownName(std::mt19937& random);

private:
    std::vector<Place> places_;
};

// 512 bytes of noise; about one block in four has no NUL at all.
std::vector<char> randomBlock(std::mt19937& random);

// What /proc shows of another process; -1 when it cannot be read.
long descriptorCount(pid_t pid);
// False once the process has ended, collected or not.
bool isAlive(pid_t pid);
long threadCount(pid_t pid);
long residentKiB(pid_t pid);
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

// Client steps. receiveReply takes one 512-byte block and gives its text.
bool receiveReply(int fd, std::string* text,
                  std::chrono::milliseconds wait = std::chrono::seconds(30));
// Sends a request for text and receives the one reply.
bool ask(int fd, const std::string& text, std::string* reply);
// Sends the block in single-byte sends.
bool sendBytewise(int fd, const std::vector<char>& block);
// True when the peer ends the connection with no further byte first.
bool endsWithNothingMore(int fd, std::chrono::milliseconds wait = std::chrono::seconds(30));
// TCP_NODELAY on a client socket, so that small sends leave one by one.
void sendAtOnce(int fd);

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

// The first line of a sanitizer's report in a console, empty when there is
// none: a report that does not stop the program would go unseen otherwise.
std::string sanitizerReport(const std::string& console);

std::size_t countOf(const std::string& text, const std::string& needle);

// A server's thread and descriptor counts with no connection: measured with
// one connection held (its thread has answered, so it and every thread of
// the accept loop exist), less that connection.
struct IdleCounts {
    long threads = -1;
    long descriptors = -1;
};
IdleCounts measureIdle(pid_t pid, int port, const PlaceBook& book);
// Polls until the server is back to those counts; false at once when it has
// ended.
bool settlesTo(pid_t pid, const IdleCounts& idle,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));
// Measures the idle counts of a freshly started server and waits until it is
// back to them: the baseline every fault test returns to.
bool reachesRest(pid_t pid, int port, const PlaceBook& book, IdleCounts* idle);

}  // namespace faultsupport
