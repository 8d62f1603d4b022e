// Three woeid-server replicas behind HAProxy, with the health check shipped in
// deploy/haproxy.cfg: queries through the balancer are answered, a replica is
// stopped, the check marks it down, and new queries are still all answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

// An absolute path, because execv does not search PATH. Both tests skip themselves when nothing
// executable is there.
constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr int kReplicas = 3;
// The health check of deploy/haproxy.cfg asks for London and expects this record.
constexpr const char* kList =
    "1001,London,GB,51.5074,-0.1278\n"
    "1002,Paris,FR,48.8566,2.3522\n";
// The coordinates differ from the list in their last digits because the reply prints
// single-precision values with six decimals.
constexpr const char* kLondon = "1001,London,GB,51.507401,-0.127800";
constexpr const char* kParis = "1002,Paris,FR,48.856602,2.352200";
// Between two looks at the balancer's state while a health check has to run.
constexpr std::chrono::milliseconds kPollInterval{50};

// The lines of the shipped backend that make up its balancing and health
// check: "balance ...", "option tcp-check" and every "tcp-check ..." rule.
std::vector<std::string> shippedCheckLines() {
    // The path starts at the source tree, so the folder the test runs in does not matter. A file
    // that can't be opened gives an empty result, which the first test catches by asking for at
    // least three lines.
    std::ifstream in(std::string(TARNIK_SOURCE_DIR) + "/deploy/haproxy.cfg");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) {
            continue;
        }
        // With the indentation gone, the comparisons below look at the start of the directive. A
        // rule that is commented out starts with # and is not taken.
        line = line.substr(start);
        // rfind with position 0 is a prefix test. "option tcp-check" is compared whole, so it must
        // stand without anything after it.
        if (line.rfind("tcp-check ", 0) == 0 || line == "option tcp-check" ||
            line.rfind("balance ", 0) == 0) {
            lines.push_back(line);
        }
    }
    // The order of the file is kept, because HAProxy works through tcp-check rules one after
    // another.
    return lines;
}

// A balancer on 127.0.0.1:frontPort over replicas on 127.0.0.1 with the
// shipped balancing and check, checked every 200 ms, with a stats socket.
std::string balancerConfig(const std::string& statsSocket, int frontPort,
                           const std::vector<int>& replicaPorts) {
    std::ostringstream config;
    // "timeout check 2s" bounds a check that waits for an answer in vain. Such a check is reported
    // as L7TOUT, which the second test tells apart from L7RSP, a reply with the wrong content.
    config << "global\n"
           << "    maxconn 200\n"
           << "    stats socket " << statsSocket << " mode 600 level admin\n"
           << "defaults\n"
           << "    mode tcp\n"
           << "    retries 3\n"
           << "    option redispatch\n"
           << "    timeout connect 5s\n"
           << "    timeout client 60s\n"
           << "    timeout server 60s\n"
           << "    timeout check 2s\n"
           << "frontend woeid\n"
           << "    bind 127.0.0.1:" << frontPort << "\n"
           << "    default_backend woeid_replicas\n"
           << "backend woeid_replicas\n";
    for (const std::string& line : shippedCheckLines()) {
        config << "    " << line << "\n";
    }
    // This has to come before the server lines, as it sets the defaults for those that follow. Two
    // failed checks in a row take a replica out and one passed check brings it back, so a change
    // shows within a fraction of a second.
    config << "    default-server inter 200ms fall 2 rise 1\n";
    for (std::size_t i = 0; i < replicaPorts.size(); ++i) {
        // Names count from 1 while the vector counts from 0: replicaPorts[1] becomes replica2. The
        // tests look servers up by these names.
        config << "    server replica" << i + 1 << " 127.0.0.1:" << replicaPorts[i] << " check\n";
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

TEST(HaproxyReplicas, QueriesAreStillAnsweredOnceAStoppedReplicaIsMarkedDown) {
    if (::access(kHaproxy, X_OK) != 0) {
        GTEST_SKIP() << kHaproxy
                     << " is not installed (Debian package haproxy); this test needs it";
    }
    ASSERT_GE(shippedCheckLines().size(), 3u) << "deploy/haproxy.cfg has no tcp-check health check";

    // The position here decides the name in the balancer: replicas[i] is "replica" followed by i +
    // 1, because the ports are handed over in this order.
    std::vector<std::unique_ptr<RunningServer>> replicas;
    for (int i = 0; i < kReplicas; ++i) {
        replicas.push_back(std::make_unique<RunningServer>(kList));
        ASSERT_NE(replicas.back()->process, nullptr) << "replica " << i + 1 << " did not start";
    }

    TempDir dir;
    const std::string statsSocket = dir.path() + "/stats.sock";
    const int frontPort = freePort();
    ASSERT_GT(frontPort, 0);
    std::vector<int> ports;
    for (const auto& replica : replicas) {
        ports.push_back(replica->port);
    }
    const std::string config = balancerConfig(statsSocket, frontPort, ports);
    const std::string configFile = dir.write("haproxy.cfg", config);

    Balancer balancer(configFile, dir.path() + "/haproxy.log");
    // Ready when every replica has passed the query-speaking check.
    ASSERT_TRUE(waitForState(statsSocket, balancer,
                             [](const auto& servers) {
                                 // The count comes first, since the loop below would accept an
                                 // empty map.
                                 if (servers.size() != kReplicas) {
                                     return false;
                                 }
                                 for (const auto& server : servers) {
                                     // UP alone proves nothing yet, because HAProxy treats a
                                     // server as up before its first check has finished. L7OK says
                                     // that a check has run and its content matched.
                                     if (server.second.status != "UP" ||
                                         server.second.check != "L7OK") {
                                         return false;
                                     }
                                 }
                                 return true;
                             }))
        << "the replicas did not all pass the health check\n"
        << balancer.console() << "\nconfiguration:\n"
        << config;
    // The check itself was a query for London on every replica.
    for (int i = 0; i < kReplicas; ++i) {
        // The test itself has not asked for anything yet, so this line on the console can only
        // come from a check.
        EXPECT_TRUE(replicas[i]->process->waitForLine(std::string("queried ") + kLondon));
    }

    // Three connections kept open, each answered before the next one opens:
    // the fewest-connections balancing gives each replica one.
    {
        // The vector keeps the connections open so that each one counts in the balancing. They
        // close at the end of this block, before a replica is stopped.
        std::vector<Descriptor> connections;
        for (int i = 0; i < kReplicas; ++i) {
            connections.push_back(connectTo(frontPort));
            ASSERT_TRUE(connections.back()) << "the balancer does not accept connections";
            EXPECT_EQ(ask(connections.back().get(), "paris"), kParis);
        }
        for (int i = 0; i < kReplicas; ++i) {
            // Paris is asked for because the checks ask for London: this line can only come from
            // one of the three connections above.
            EXPECT_TRUE(replicas[i]->process->waitForLine(std::string("queried ") + kParis))
                << "replica " << i + 1 << " got no query";
        }
    }

    // Stop one replica; its check fails and the balancer marks it down.
    replicas[1]->process->stop();
    ASSERT_TRUE(waitForState(statsSocket, balancer,
                             [](const auto& servers) {
                                 // replicas[1] is replica2. find copes with a map that lacks it,
                                 // where at() would throw.
                                 const auto stopped = servers.find("replica2");
                                 return stopped != servers.end() &&
                                        stopped->second.status.rfind("DOWN", 0) == 0;
                             }))
        << "the stopped replica was not marked down\n"
        << balancer.console();
    const auto state = showStat(statsSocket);
    // Fatal, because at() below throws for a missing name.
    ASSERT_EQ(state.count("replica1"), 1u);
    ASSERT_EQ(state.count("replica3"), 1u);
    EXPECT_EQ(state.at("replica1").status, "UP");
    EXPECT_EQ(state.at("replica3").status, "UP");

    // Every new query is answered, each on a connection of its own and a
    // couple on one connection.
    for (int i = 0; i < 6; ++i) {
        // Closed at the end of each round, so the balancer chooses a replica anew for every query.
        Descriptor connection = connectTo(frontPort);
        ASSERT_TRUE(connection);
        // Even rounds ask for London and odd ones for PARIS. The answer carries the spelling of
        // the list, whatever the case of the question.
        EXPECT_EQ(ask(connection.get(), i % 2 == 0 ? "London" : "PARIS"),
                  i % 2 == 0 ? kLondon : kParis)
            << "query " << i + 1 << " after the replica was marked down";
    }
    {
        Descriptor connection = connectTo(frontPort);
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask(connection.get(), "paris"), kParis);
        // A name that is not found must leave the connection usable: the next query goes over the
        // same one.
        EXPECT_EQ(ask(connection.get(), "Atlantis"), "Atlantis NOT FOUND");
        EXPECT_EQ(ask(connection.get(), "london"), kLondon);
    }

    // The destructor's later call finds pid_ at -1 and does nothing.
    balancer.stop();
    EXPECT_FALSE(balancer.running());
}

TEST(HaproxyReplicas, TheCheckKeepsAReplicaWithoutItsListOutOfService) {
    if (::access(kHaproxy, X_OK) != 0) {
        GTEST_SKIP() << kHaproxy
                     << " is not installed (Debian package haproxy); this test needs it";
    }
    // The second replica runs in a folder without a list: it answers every
    // name with NOT FOUND, so the check never passes on it.
    RunningServer withList(kList);
    RunningServer withoutList(nullptr);
    ASSERT_NE(withList.process, nullptr);
    ASSERT_NE(withoutList.process, nullptr);

    TempDir dir;
    const std::string statsSocket = dir.path() + "/stats.sock";
    const int frontPort = freePort();
    ASSERT_GT(frontPort, 0);
    // The order sets the names: the server with the list is replica1, the one without it replica2.
    const std::string config =
        balancerConfig(statsSocket, frontPort, {withList.port, withoutList.port});
    Balancer balancer(dir.write("haproxy.cfg", config), dir.path() + "/haproxy.log");
    ASSERT_TRUE(waitForState(statsSocket, balancer,
                             [](const auto& servers) {
                                 const auto good = servers.find("replica1");
                                 const auto bad = servers.find("replica2");
                                 // Both states must hold in the same look. L7RSP is required of
                                 // replica2 because it shows that the check judged a reply it had
                                 // received, where L7TOUT would mean that it waited until the time
                                 // ran out.
                                 return good != servers.end() && bad != servers.end() &&
                                        good->second.status == "UP" &&
                                        good->second.check == "L7OK" &&
                                        bad->second.status.rfind("DOWN", 0) == 0 &&
                                        bad->second.check == "L7RSP";
                             }))
        << "the check did not tell the replicas apart, or failed the replica without "
           "its list only when the check timed out (L7TOUT) rather than on its whole "
           "reply block (L7RSP)\n"
        << balancer.console() << "\nconfiguration:\n"
        << config;
    // Shows that the check reached this replica and was answered, so it is down for its reply and
    // not for being unreachable.
    EXPECT_TRUE(withoutList.process->waitForLine("queried London NOT FOUND"));

    // Replica2 would answer Paris with NOT FOUND, so four correct records show that none of these
    // queries was sent to it.
    for (int i = 0; i < 4; ++i) {
        Descriptor connection = connectTo(frontPort);
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask(connection.get(), "paris"), kParis) << "query " << i + 1;
    }
    balancer.stop();
}

}  // namespace
