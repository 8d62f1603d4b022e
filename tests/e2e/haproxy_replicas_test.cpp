// woeid-server replicas behind HAProxy with the shipped configuration
// (deploy/haproxy.cfg, its addresses and ports made the test's own): the
// check of each replica's GET /readyz brings them up, queries through the
// balancer are answered, a stopped replica is marked down and a replica
// without its list is kept out, and a rolling restart of every replica with
// --drain, then a SIGKILL of one and its start again, loses no query of
// clients that keep long connections: every reply right and in order, no
// connection refused. The clients are pluggable (FleetClient): the plain
// client of the rule in the test, and the streaming woeid-query, fed names at
// a steady pace, which resends by itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"
#include "support/files.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr int kReplicas = 3;
constexpr const char* kList =
    "1001,London,GB,51.5074,-0.1278\n"
    "1002,Paris,FR,48.8566,2.3522\n";
constexpr const char* kLondon = "1001,London,GB,51.507401,-0.127800";
constexpr const char* kParis = "1002,Paris,FR,48.856602,2.352200";
// Between two looks at the balancer's state while a health check has to run.
constexpr std::chrono::milliseconds kPollInterval{50};
// Longer than the shipped check takes to mark a replica down (inter 1 s,
// then fall 3 x fastinter 250 ms), as the shipped units' drain is.
constexpr int kDrainSeconds = 3;

// One replica: the server on its port, its metrics (and readiness) on
// another, both kept across its restarts, as a unit's instance keeps them.
struct Replica {
    TempDir dir;
    int port = 0;
    int metricsPort = 0;
    std::vector<std::string> extra;
    std::unique_ptr<ServerProcess> process;

    // Starts (or starts again) the server in its folder: false when it did
    // not say it was ready.
    bool start() {
        ServerProcess::Options options;
        options.arguments = {std::to_string(port),
                             "--metrics=127.0.0.1:" + std::to_string(metricsPort)};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        options.separateErrors = true;
        process = std::make_unique<ServerProcess>(dir.path(), options);
        return process->waitForLine("waiting for a connection in " + std::to_string(port));
    }
};

std::unique_ptr<Replica> makeReplica(const char* list, std::vector<std::string> extra = {}) {
    auto replica = std::make_unique<Replica>();
    if (list != nullptr) {
        replica->dir.writeList(list);
    }
    replica->extra = std::move(extra);
    // A free port may be taken by somebody else before the server binds it:
    // try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        replica->port = freePort();
        replica->metricsPort = freePort();
        if (replica->start()) {
            return replica;
        }
        replica->process->stop();
    }
    return nullptr;
}

// The shipped configuration on this machine: the balancer on
// 127.0.0.1:frontPort, the replicas' server lines on 127.0.0.1 with their
// metrics ports, a stats socket of the test's; no log, chroot, user or
// daemon. Where the hard limit of descriptors is below the shipped
// ulimit-n, maxconn and ulimit-n are scaled down together.
std::string shippedConfig(const std::string& statsSocket, int frontPort,
                          const std::vector<const Replica*>& replicas) {
    std::ifstream in(std::string(TARNIK_SOURCE_DIR) + "/deploy/haproxy.cfg");
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const bool scaleDown = limit.rlim_max < 20100;
    std::ostringstream config;
    bool serversWritten = false;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        const std::string word =
            start == std::string::npos ? "" : line.substr(start, line.find(' ', start) - start);
        if (word == "log" || word == "chroot" || word == "user" || word == "group" ||
            word == "daemon" || word == "stats") {
            continue;
        }
        if (word == "global") {
            config << line << "\n    stats socket " << statsSocket << " mode 600 level admin\n";
            continue;
        }
        if (scaleDown && word == "maxconn") {
            config << "    maxconn 1000\n";
            continue;
        }
        if (scaleDown && word == "ulimit-n") {
            config << "    ulimit-n 2100\n";
            continue;
        }
        if (word == "bind") {
            config << "    bind 127.0.0.1:" << frontPort << "\n";
            continue;
        }
        if (word == "server") {
            if (!serversWritten) {
                for (std::size_t i = 0; i < replicas.size(); ++i) {
                    config << "    server replica" << i + 1 << " 127.0.0.1:" << replicas[i]->port
                           << " check port " << replicas[i]->metricsPort << "\n";
                }
                serversWritten = true;
            }
            continue;
        }
        config << line << "\n";
    }
    return config.str();
}

// HAProxy in the foreground as a child process, its console in a file.
class Balancer {
public:
    Balancer(const std::string& config, const std::string& logFile) : logFile_(logFile) {
        // O_CLOEXEC closes this descriptor when HAProxy starts. The copies dup2 makes on standard
        // output and error don't inherit the flag, so the log stays open there.
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // execv takes pointers to writable characters, hence the local strings. They are built
        // before the fork, which leaves the child nothing to allocate: it only redirects, executes
        // and exits.
        std::string program = kHaproxy;
        std::string foreground = "-db";
        std::string file = "-f";
        std::string configFile = config;
        char* argv[] = {program.data(), foreground.data(), file.data(), configFile.data(), nullptr};
        pid_ = ::fork();
        // When HAProxy can't be executed, the child leaves with 127 through _exit, without running
        // the test program's exit handlers or flushing its copied buffers. The parent learns of it
        // in running(). After a failed fork pid_ is -1, which running() and stop() treat as no
        // process.
        if (pid_ == 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(log);
    }
    // A failed ASSERT returns from the test early, and this still ends the process. The tests
    // declare the balancer after its folder and the replicas, so it is destroyed before them.
    ~Balancer() { stop(); }
    // A copy would signal and collect the same process a second time.
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child lives. Once it returns the pid, the child
        // is collected and the number may be given to another process, so pid_ is cleared to keep
        // stop() from signalling it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Asks HAProxy to stop (SIGTERM) and collects it; kills it when it has not
    // ended within the generous wait.
    void stop() {
        // Makes a second call harmless, such as the destructor's after a test has already stopped
        // the balancer.
        if (pid_ <= 0) {
            return;
        }
        // A pidfd becomes readable when its process ends, so poll can wait for the exit with a
        // time limit, which waitpid does not offer. The pid can't be reused meanwhile, because the
        // child has not been collected yet.
        const int exitWatch = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        ::kill(pid_, SIGTERM);
        pollfd entry{exitWatch, POLLIN, 0};
        const int waitMs = static_cast<int>(std::chrono::milliseconds(kGenerousWait).count());
        // Without a pidfd there is nothing to wait on, so the process is killed at once.
        if (exitWatch < 0 || ::poll(&entry, 1, waitMs) != 1) {
            ::kill(pid_, SIGKILL);
        }
        if (exitWatch >= 0) {
            ::close(exitWatch);
        }
        // This call blocks, but by now the child has either ended or been sent SIGKILL.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Reads the file afresh on each call, so it also works after the process has ended, which is
    // when a failure message needs it.
    std::string console() const {
        std::ifstream in(logFile_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string logFile_;
    pid_t pid_ = -1;
};

// One answer of the stats socket's "show stat": the status and last check of
// every server of the backend, by server name. Empty when the socket does not
// answer.
struct ServerState {
    // HAProxy can put more text behind the state, so the tests look for DOWN as a prefix, while
    // they compare UP whole.
    std::string status;
    std::string check;
};
// Sends one command on a fresh connection, reads until HAProxy closes it, and picks the servers
// out of the CSV text by column name. HAProxy closes the connection after answering a single
// command, and that close marks the end of the answer.
std::map<std::string, ServerState> showStat(const std::string& socketPath) {
    std::map<std::string, ServerState> servers;
    Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and at most its size less one is copied, so the path stays
    // terminated. A longer path would be cut short.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Expected just after the start, before HAProxy has created its socket. The empty map makes
    // waitForState look again.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return servers;
    }
    const std::string command = "show stat\n";
    if (!sendAll(s.get(), command.data(), command.size())) {
        return servers;
    }
    std::string text;
    // One deadline for the whole answer: each poll gets only the time that is left, so an answer
    // arriving in small pieces can't stretch the wait.
    const auto deadline = Clock::now() + kGenerousWait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{s.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            // The map is still empty here, so an answer cut off by the time limit is never half
            // evaluated.
            return servers;
        }
        char chunk[4096];
        const ssize_t n = ::recv(s.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    std::string line;
    // Filled from the header row, so the code does not depend on the position of a column.
    std::map<std::string, std::size_t> column;
    // Empty fields in the middle are kept, which holds the columns in place: "a,,b" gives three
    // fields. An empty field at the very end is dropped: "a,b," gives two.
    auto split = [](const std::string& row) {
        std::vector<std::string> fields;
        std::stringstream in(row);
        for (std::string field; std::getline(in, field, ',');) {
            fields.push_back(field);
        }
        return fields;
    };
    while (std::getline(lines, line)) {
        // The header is the row that starts with "# ", as in "# pxname,svname,...". Those two
        // characters are cut off so that the first name is plain pxname.
        if (line.rfind("# ", 0) == 0) {
            const auto names = split(line.substr(2));
            for (std::size_t i = 0; i < names.size(); ++i) {
                column[names[i]] = i;
            }
            continue;
        }
        // Rows before a complete header are passed over. This also ensures that the column[...]
        // lookups below find existing entries, since operator[] would otherwise insert index 0.
        if (column.count("pxname") == 0 || column.count("svname") == 0 ||
            column.count("status") == 0 || column.count("check_status") == 0) {
            continue;
        }
        const auto fields = split(line);
        // check_status stands to the right of the other three columns in HAProxy's output, so this
        // one length test covers them all. It must come first in the condition, and it also drops
        // the empty line, which splits into no fields.
        if (fields.size() <= column["check_status"] ||
            fields[column["pxname"]] != "woeid_replicas") {
            continue;
        }
        const std::string name = fields[column["svname"]];
        // These rows sum up a whole proxy. Without them the size of the map is the number of
        // replicas.
        if (name == "BACKEND" || name == "FRONTEND") {
            continue;
        }
        servers[name] = {fields[column["status"]], fields[column["check_status"]]};
    }
    return servers;
}

// Polls the balancer's state until done holds, within the generous wait.
template <typename Done>
bool waitForState(const std::string& socketPath, Balancer& balancer, Done done) {
    const auto deadline = Clock::now() + kGenerousWait;
    while (Clock::now() < deadline) {
        // A balancer that has exited, for instance over a configuration it rejects, ends the wait
        // at once instead of using up the time.
        if (!balancer.running()) {
            return false;
        }
        // done also gets the empty map of a socket that did not answer, so it must return false
        // for one.
        if (done(showStat(socketPath))) {
            return true;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

bool allUp(const std::map<std::string, ServerState>& servers, std::size_t count) {
    if (servers.size() != count) {
        return false;
    }
    for (const auto& server : servers) {
        if (server.second.status != "UP" || server.second.check != "L7OK") {
            return false;
        }
    }
    return true;
}

bool isDown(const std::map<std::string, ServerState>& servers, const std::string& name) {
    const auto found = servers.find(name);
    return found != servers.end() && found->second.status.rfind("DOWN", 0) == 0;
}

bool isUp(const std::map<std::string, ServerState>& servers, const std::string& name) {
    const auto found = servers.find(name);
    return found != servers.end() && found->second.status == "UP";
}

// The replicas and the balancer over them, on the shipped configuration.
struct Fleet {
    explicit Fleet(std::vector<std::unique_ptr<Replica>> started) : replicas(std::move(started)) {
        statsSocket = dir.path() + "/stats.sock";
        frontPort = freePort();
        std::vector<const Replica*> lines;
        for (const auto& replica : replicas) {
            lines.push_back(replica.get());
        }
        config = shippedConfig(statsSocket, frontPort, lines);
        balancer = std::make_unique<Balancer>(dir.write("haproxy.cfg", config),
                                              dir.path() + "/haproxy.log");
    }
    template <typename Done>
    bool waitFor(Done done) {
        return waitForState(statsSocket, *balancer, done);
    }
    std::string why() const { return balancer->console() + "\nconfiguration:\n" + config; }

    TempDir dir;
    std::vector<std::unique_ptr<Replica>> replicas;
    std::string statsSocket;
    int frontPort = 0;
    std::string config;
    std::unique_ptr<Balancer> balancer;
};

#define SKIP_WITHOUT_HAPROXY()                                                      \
    if (::access(kHaproxy, X_OK) != 0)                                              \
    GTEST_SKIP() << kHaproxy                                                        \
                 << " is not installed (Debian package haproxy, which tools/setup " \
                    "installs); this test needs it"

TEST(HaproxyReplicas, QueriesAreStillAnsweredOnceAStoppedReplicaIsMarkedDown) {
    SKIP_WITHOUT_HAPROXY();
    std::vector<std::unique_ptr<Replica>> replicas;
    for (int i = 0; i < kReplicas; ++i) {
        replicas.push_back(makeReplica(kList));
        ASSERT_NE(replicas.back(), nullptr) << "replica " << i + 1 << " did not start";
    }
    Fleet fleet(std::move(replicas));
    ASSERT_GT(fleet.frontPort, 0);
    // Ready when every replica has passed the check of its /readyz.
    ASSERT_TRUE(fleet.waitFor([](const auto& servers) { return allUp(servers, kReplicas); }))
        << "the replicas did not all pass the health check\n"
        << fleet.why();

    // Three connections kept open, each answered before the next one opens:
    // the fewest-connections balancing gives each replica one.
    {
        std::vector<Descriptor> connections;
        for (int i = 0; i < kReplicas; ++i) {
            connections.push_back(connectTo(fleet.frontPort));
            ASSERT_TRUE(connections.back()) << "the balancer does not accept connections";
            EXPECT_EQ(ask(connections.back().get(), "paris"), kParis);
        }
        for (int i = 0; i < kReplicas; ++i) {
            EXPECT_TRUE(fleet.replicas[i]->process->waitForLine(std::string("queried ") + kParis))
                << "replica " << i + 1 << " got no query";
        }
    }

    // Stop one replica; its check fails and the balancer marks it down.
    fleet.replicas[1]->process->stop();
    ASSERT_TRUE(fleet.waitFor([](const auto& servers) { return isDown(servers, "replica2"); }))
        << "the stopped replica was not marked down\n"
        << fleet.why();
    const auto state = showStat(fleet.statsSocket);
    EXPECT_TRUE(isUp(state, "replica1"));
    EXPECT_TRUE(isUp(state, "replica3"));

    // Every new query is answered, each on a connection of its own and a
    // couple on one connection.
    for (int i = 0; i < 6; ++i) {
        Descriptor connection = connectTo(fleet.frontPort);
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask(connection.get(), i % 2 == 0 ? "London" : "PARIS"),
                  i % 2 == 0 ? kLondon : kParis)
            << "query " << i + 1 << " after the replica was marked down";
    }
    {
        Descriptor connection = connectTo(fleet.frontPort);
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask(connection.get(), "paris"), kParis);
        EXPECT_EQ(ask(connection.get(), "Atlantis"), "Atlantis NOT FOUND");
        EXPECT_EQ(ask(connection.get(), "london"), kLondon);
    }
    fleet.balancer->stop();
    EXPECT_FALSE(fleet.balancer->running());
}

TEST(HaproxyReplicas, TheCheckKeepsAReplicaWithoutItsListOutOfService) {
    SKIP_WITHOUT_HAPROXY();
    // The second replica runs in a folder without a list: it serves no place,
    // and its /readyz answers 503.
    std::vector<std::unique_ptr<Replica>> replicas;
    replicas.push_back(makeReplica(kList));
    replicas.push_back(makeReplica(nullptr));
    ASSERT_NE(replicas[0], nullptr);
    ASSERT_NE(replicas[1], nullptr);
    Fleet fleet(std::move(replicas));
    ASSERT_TRUE(fleet.waitFor([](const auto& servers) {
        const auto bad = servers.find("replica2");
        return isUp(servers, "replica1") && isDown(servers, "replica2") &&
               bad->second.check == "L7STS";
    })) << "the check did not keep the replica without its list out by its 503\n"
        << fleet.why();
    for (int i = 0; i < 4; ++i) {
        Descriptor connection = connectTo(fleet.frontPort);
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask(connection.get(), "paris"), kParis) << "query " << i + 1;
    }
    fleet.balancer->stop();
}

// --- A client of the fleet, pluggable ---
//
// What a client saw while the replicas were restarted under it: every name
// it asked, in order, got its right reply or it says otherwise.
struct ClientOutcome {
    long answered = 0;
    long wrong = 0;
    // Connections the balancer refused, or that could not be had.
    long refused = 0;
    // Connections that ended before a reply, their request sent again.
    long resent = 0;
    // The most connections one request needed (1: none ended under it).
    int mostTries = 1;
    std::string firstProblem;
};

// A client runs from start until stop is set, against the balancer's port.
class FleetClient {
public:
    virtual ~FleetClient() = default;
    virtual void run(int frontPort, const std::atomic<bool>& stop) = 0;
    virtual ClientOutcome outcome() const = 0;
    virtual std::string kind() const = 0;
};

// The plain client of the rule: one long connection, one request at a time;
// a connection that ends before the reply is replaced, and the request is
// sent again on the new one (a query is idempotent).
class LongConnectionClient : public FleetClient {
public:
    explicit LongConnectionClient(int seed) : seed_(seed) {}

    void run(int frontPort, const std::atomic<bool>& stop) override {
        Descriptor connection;
        int tries = 1;
        for (long n = 0; !stop.load();) {
            const bool london = (n + seed_) % 2 == 0;
            if (!connection) {
                connection = connectTo(frontPort);
                if (!connection) {
                    ++outcome_.refused;
                    note("a connection to the balancer was refused");
                    std::this_thread::sleep_for(kPollInterval);
                    continue;
                }
            }
            std::string reply;
            if (!ask(connection.get(), requestBlock(london ? "london" : "paris"), &reply)) {
                // Ended before its reply: the same request on a new connection.
                connection.reset();
                ++outcome_.resent;
                outcome_.mostTries = std::max(outcome_.mostTries, ++tries);
                continue;
            }
            tries = 1;
            if (reply == (london ? kLondon : kParis)) {
                ++outcome_.answered;
            } else {
                ++outcome_.wrong;
                note("request " + std::to_string(n) + " answered '" + reply + "'");
            }
            ++n;
        }
    }
    ClientOutcome outcome() const override { return outcome_; }
    std::string kind() const override { return "plain clients"; }

private:
    void note(const std::string& problem) {
        if (outcome_.firstProblem.empty()) {
            outcome_.firstProblem = problem;
        }
    }

    int seed_;
    ClientOutcome outcome_;
};

// The project's client: a streaming woeid-query, one process on one long
// connection, fed a name at a steady pace on its standard input as from a
// program still writing. It resends by itself what an ended connection left
// unanswered, within its tries; its standard output must be the reply of
// every name, in order, and its exit status 0, or 1 when it asked a name the
// list does not hold.
class StreamingQueryClient : public FleetClient {
public:
    // withUnknown: every third name is one the list does not hold.
    StreamingQueryClient(int seed, bool withUnknown) : seed_(seed), withUnknown_(withUnknown) {}

    void run(int frontPort, const std::atomic<bool>& stop) override {
        struct Name {
            const char* asked;
            std::string reply;
        };
        const std::vector<Name> names = {
            {"london", kLondon}, {"PARIS", kParis}, {"Atlantis", "Atlantis NOT FOUND"}};
        const std::size_t choices = withUnknown_ ? names.size() : 2;
        // A wait for a reply longer than this is a failure the program says
        // (status 2) before the test's own wait for its end runs out.
        PipedProgram query(
            {programPath("woeid-query"), "-p", std::to_string(frontPort), "-t", "20"});
        if (!query.started()) {
            note("woeid-query did not start");
            ++outcome_.wrong;
            return;
        }
        std::vector<std::string> expected;
        bool unknownAsked = false;
        auto next = Clock::now();
        for (std::size_t n = 0; !stop.load(); ++n) {
            const Name& name = names[(n + static_cast<std::size_t>(seed_)) % choices];
            // One that ended early says why in its exit status and messages.
            if (!query.write(std::string(name.asked) + "\n")) {
                break;
            }
            expected.push_back(name.reply);
            unknownAsked = unknownAsked || &name == &names[2];
            next += kFeedInterval;
            std::this_thread::sleep_until(next);
        }
        const ProgramRun run = query.finish();
        // Its status first: a client whose tries ran out says so there.
        const int status = unknownAsked ? 1 : 0;
        if (run.status != status) {
            ++outcome_.wrong;
            note("woeid-query exited with status " + std::to_string(run.status) + ", not " +
                 std::to_string(status) + ": " + run.err);
        }
        compare(run.out, expected);
        std::istringstream errors(run.err);
        for (std::string line; std::getline(errors, line);) {
            const auto again = line.find(kAgain);
            if (again == std::string::npos) {
                note("woeid-query said: " + line);
                continue;
            }
            ++outcome_.resent;
            outcome_.mostTries =
                std::max(outcome_.mostTries, std::atoi(line.c_str() + again + std::strlen(kAgain)));
            if (line.find("cannot connect") != std::string::npos) {
                ++outcome_.refused;
            }
        }
    }
    ClientOutcome outcome() const override { return outcome_; }
    std::string kind() const override { return "woeid-query clients"; }

private:
    // What woeid-query says of each new connection, before its try's number.
    static constexpr const char* kAgain = "; connecting again, try ";
    // A name every 2 ms: 500 a second, steady.
    static constexpr std::chrono::milliseconds kFeedInterval{2};

    // Its output against the reply of every name, line by line.
    void compare(const std::string& out, const std::vector<std::string>& expected) {
        std::istringstream lines(out);
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line); ++n) {
            if (n < expected.size() && line == expected[n]) {
                ++outcome_.answered;
                continue;
            }
            ++outcome_.wrong;
            note("reply " + std::to_string(n + 1) + " was '" + line + "'" +
                 (n < expected.size() ? ", not '" + expected[n] + "'" : ", one too many"));
        }
        if (n < expected.size()) {
            outcome_.wrong += static_cast<long>(expected.size() - n);
            note(std::to_string(expected.size() - n) + " names of " +
                 std::to_string(expected.size()) + " got no reply");
        }
    }
    void note(const std::string& problem) {
        if (outcome_.firstProblem.empty()) {
            outcome_.firstProblem = problem;
        }
    }

    int seed_;
    bool withUnknown_;
    ClientOutcome outcome_;
};

// The clients, each on a thread of its own, running while the test does
// what it does to the replicas.
class ClientsRunning {
public:
    ClientsRunning(int frontPort, std::vector<std::unique_ptr<FleetClient>> clients)
        : clients_(std::move(clients)) {
        for (auto& client : clients_) {
            threads_.emplace_back([this, frontPort, &client] { client->run(frontPort, stop_); });
        }
    }
    ~ClientsRunning() { finish(); }
    std::vector<ClientOutcome> finish() {
        stop_.store(true);
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        std::vector<ClientOutcome> outcomes;
        for (const auto& client : clients_) {
            outcomes.push_back(client->outcome());
        }
        return outcomes;
    }

private:
    std::vector<std::unique_ptr<FleetClient>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

// Every replica restarted in turn as docs/scaling.md says (SIGTERM with a
// drain: the check takes it out before it stops accepting; start it again
// and wait until the check brings it back), then one killed with SIGKILL and
// started again: the clients get every reply right and in order, and the
// balancer refuses none of their connections.
TEST(HaproxyReplicas, ARollingRestartWithADrainAndAKilledReplicaLoseNothing) {
    SKIP_WITHOUT_HAPROXY();
    std::vector<std::unique_ptr<Replica>> replicas;
    for (int i = 0; i < kReplicas; ++i) {
        replicas.push_back(makeReplica(kList, {"--drain=" + std::to_string(kDrainSeconds)}));
        ASSERT_NE(replicas.back(), nullptr) << "replica " << i + 1 << " did not start";
    }
    Fleet fleet(std::move(replicas));
    ASSERT_TRUE(fleet.waitFor([](const auto& servers) { return allUp(servers, kReplicas); }))
        << fleet.why();

    std::vector<std::unique_ptr<FleetClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<LongConnectionClient>(i));
    }
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<StreamingQueryClient>(i, i % 2 == 1));
    }
    std::vector<std::string> kinds;
    for (const auto& client : clients) {
        kinds.push_back(client->kind());
    }
    ClientsRunning running(fleet.frontPort, std::move(clients));

    for (int i = 0; i < kReplicas; ++i) {
        Replica& replica = *fleet.replicas[i];
        const std::string name = "replica" + std::to_string(i + 1);
        const auto signalled = Clock::now();
        replica.process->signal(SIGTERM);
        ASSERT_TRUE(fleet.waitFor([&](const auto& servers) { return isDown(servers, name); }))
            << name << " was not marked down during its drain\n"
            << fleet.why();
        const double down = std::chrono::duration<double>(Clock::now() - signalled).count();
        EXPECT_EQ(replica.process->waitForExit(), 0) << replica.process->errors();
        std::printf("%s: down %.2f s after its SIGTERM, stopped after %.2f s\n", name.c_str(), down,
                    std::chrono::duration<double>(Clock::now() - signalled).count());
        ASSERT_TRUE(replica.start()) << name << " did not start again";
        ASSERT_TRUE(fleet.waitFor([&](const auto& servers) { return isUp(servers, name); }))
            << name << " was not brought back\n"
            << fleet.why();
    }

    Replica& killed = *fleet.replicas[0];
    const auto kill = Clock::now();
    killed.process->stop();  // SIGKILL
    ASSERT_TRUE(fleet.waitFor([](const auto& servers) { return isDown(servers, "replica1"); }))
        << fleet.why();
    std::printf("replica1: down %.2f s after its SIGKILL\n",
                std::chrono::duration<double>(Clock::now() - kill).count());
    ASSERT_TRUE(killed.start());
    ASSERT_TRUE(fleet.waitFor([](const auto& servers) { return allUp(servers, kReplicas); }))
        << fleet.why();

    const std::vector<ClientOutcome> outcomes = running.finish();
    struct Sum {
        int clients = 0;
        ClientOutcome outcome;
    };
    std::map<std::string, Sum> sums;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const ClientOutcome& outcome = outcomes[i];
        const std::string client = "client " + std::to_string(i) + " (" + kinds[i] + ")";
        EXPECT_EQ(outcome.wrong, 0) << client << ": " << outcome.firstProblem;
        EXPECT_EQ(outcome.refused, 0) << client << ": " << outcome.firstProblem;
        EXPECT_GT(outcome.answered, 0) << client << " got no reply";
        Sum& sum = sums[kinds[i]];
        ++sum.clients;
        sum.outcome.answered += outcome.answered;
        sum.outcome.wrong += outcome.wrong;
        sum.outcome.resent += outcome.resent;
        sum.outcome.mostTries = std::max(sum.outcome.mostTries, outcome.mostTries);
    }
    for (const auto& sum : sums) {
        std::printf(
            "%d %s: %ld replies right and in order, %ld wrong or missing; %ld connections "
            "ended under a request and it was sent again; at most %d connections for one "
            "request\n",
            sum.second.clients, sum.first.c_str(), sum.second.outcome.answered,
            sum.second.outcome.wrong, sum.second.outcome.resent, sum.second.outcome.mostTries);
    }
    fleet.balancer->stop();
}

}  // namespace
