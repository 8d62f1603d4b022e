// The real server reloads its list on the system's reload request (SIGHUP;
// on Windows the event tarnik-reload-PID), as an operator asks for it: the
// new list renamed over the old one, then the request. Clients querying all
// through it lose no connection and get the old list's answer or the new
// one's, never anything else, and never the old after the new; a list that
// cannot be served keeps the one served and says why.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/files.h"
#include "support/queries.h"
#include "support/reload_requests.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;

constexpr const char* kOldList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n";
// London moves, Paris goes, Berlin comes.
constexpr const char* kNewList =
    "7,London,GB,1.5,2.5\n"
    "8,Berlin,DE,52.52,13.405\n"
    "9,Madrid,ES,40.4168,-3.7038\n";

struct Answers {
    const char* name;
    const char* before;
    const char* after;
};

const Answers kAnswers[] = {
    {"london", "1,London,GB,51.507401,-0.127800", "7,London,GB,1.500000,2.500000"},
    {"paris", "2,Paris,FR,48.856602,2.352200", "paris NOT FOUND"},
    {"berlin", "berlin NOT FOUND", "8,Berlin,DE,52.520000,13.405000"},
};

constexpr const char* kLoadedLine = "woeid-server: WOEIDLIST.csv: ";
constexpr const char* kOldLoaded = "woeid-server: WOEIDLIST.csv: 2 places, 0 lines skipped";
constexpr const char* kNewLoaded = "woeid-server: WOEIDLIST.csv: 3 places, 0 lines skipped";

ServerProcess::Options separateErrors() {
    ServerProcess::Options options;
    options.separateErrors = true;
    return options;
}

// Waits until standard error holds the text at least times times.
bool waitForErrorCount(ServerProcess& process, const std::string& text, std::size_t times) {
    return process.waitForErrors(
        [&](const std::string& errors) { return countOf(errors, text) >= times; });
}

// What one querying client saw: every reply, in order, and whether its
// connection failed.
struct ClientRecord {
    std::vector<std::string> replies;
    bool failed = false;
    bool sawNew = false;
};

// Clients that query without pause on connections of their own, one name
// after another, until told to stop; the test waits on their progress.
class QueryingClients {
public:
    QueryingClients(int port, int count) : records_(static_cast<std::size_t>(count)) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, i] { query(port, records_[i]); });
        }
    }
    ~QueryingClients() { stop(); }

    // Until every client has had replies at least this many, or one failed.
    bool waitForReplies(std::size_t each) {
        return waitFor([&] {
            for (const ClientRecord& record : records_) {
                if (!record.failed && record.replies.size() < each) {
                    return false;
                }
            }
            return true;
        });
    }
    // Until every client has had an answer of the new list, or failed.
    bool waitForNewAnswers() {
        return waitFor([&] {
            for (const ClientRecord& record : records_) {
                if (!record.failed && !record.sawNew) {
                    return false;
                }
            }
            return true;
        });
    }
    void stop() {
        stopping_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // Read once stopped.
    const std::vector<ClientRecord>& records() const { return records_; }

private:
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, kGenerousWait, done);
    }

    void query(int port, ClientRecord& record) {
        Descriptor client = connectTo(port);
        for (std::size_t n = 0; !stopping_; ++n) {
            const Answers& asked = kAnswers[n % (sizeof kAnswers / sizeof kAnswers[0])];
            std::string reply;
            const bool answered = client && ask(client.get(), asked.name, &reply);
            std::lock_guard<std::mutex> hold(lock_);
            if (!answered) {
                record.failed = true;
                changed_.notify_all();
                return;
            }
            record.replies.push_back(reply);
            record.sawNew = record.sawNew || reply == asked.after;
            changed_.notify_all();
        }
    }

    std::vector<ClientRecord> records_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::condition_variable changed_;
};

// A fresh connection's answers, all from the same list.
std::vector<std::string> answersNow(int port) {
    std::vector<std::string> replies;
    Descriptor client = connectTo(port);
    for (const Answers& asked : kAnswers) {
        replies.push_back(client ? ask(client.get(), asked.name) : "<no connection>");
    }
    return replies;
}

std::vector<std::string> expected(bool after) {
    std::vector<std::string> replies;
    for (const Answers& asked : kAnswers) {
        replies.push_back(after ? asked.after : asked.before);
    }
    return replies;
}

TEST(ServerReload, UnderQueryingClientsEveryReplyIsTheOldOrTheNewAnswerAndNoneIsLost) {
    constexpr int kClients = 32;
    RunningServer server(kOldList, {}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    QueryingClients clients(server.port, kClients);
    ASSERT_TRUE(clients.waitForReplies(20));

    ASSERT_TRUE(reloadWithList(server, kNewList));
    ASSERT_TRUE(waitForErrorCount(*server.process, kNewLoaded, 1)) << server.process->errors();
    // Every client sees the new list without a new connection.
    EXPECT_TRUE(clients.waitForNewAnswers());
    clients.stop();

    for (std::size_t c = 0; c < clients.records().size(); ++c) {
        const ClientRecord& record = clients.records()[c];
        EXPECT_FALSE(record.failed) << "client " << c << " lost its connection";
        bool sawNew = false;
        for (std::size_t n = 0; n < record.replies.size(); ++n) {
            const Answers& asked = kAnswers[n % (sizeof kAnswers / sizeof kAnswers[0])];
            const std::string& reply = record.replies[n];
            if (reply == asked.after && reply != asked.before) {
                sawNew = true;
            } else if (reply == asked.before) {
                // Once a request has read the new list, no later one reads the old.
                EXPECT_FALSE(sawNew) << "client " << c << " reply " << n << ": " << reply;
            } else {
                ADD_FAILURE() << "client " << c << " reply " << n << ": " << reply;
            }
        }
    }
    EXPECT_EQ(answersNow(server.port), expected(true));
    // Nothing of a reload on standard output: no listing, no file name.
    const std::string console = server.process->output();
    EXPECT_EQ(countOf(console, "WOEID Filename: "), 1u) << console;
    EXPECT_EQ(countOf(console, "\n8,Berlin,DE"), 0u) << "a reload lists no record";
    EXPECT_EQ(countOf(server.process->errors(), kLoadedLine), 2u) << server.process->errors();
    EXPECT_EQ(sanitizerReport(server.process->errors()), "");
}

// What an operator may put in place of the list that cannot be served, and
// why the server says it keeps the old one.
struct UnusableCase {
    const char* name;
    std::function<bool(const TempDir&)> make;
    std::string reason;  // empty: whatever the system says
};

void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

std::filesystem::path listPath(const TempDir& dir) {
    return std::filesystem::path(dir.path()) / kListFile;
}

bool removeList(const TempDir& dir) {
    std::error_code error;
    return std::filesystem::remove(listPath(dir), error);
}

bool listAsAFolder(const TempDir& dir) {
    std::error_code error;
    return removeList(dir) && std::filesystem::create_directory(listPath(dir), error);
}

const UnusableCase kUnusableCases[] = {
    {"Missing", removeList, std::strerror(ENOENT)},
    {"AFolder", listAsAFolder, ""},
    {"NoUsableRecord",
     [](const TempDir& dir) { return dir.replaceList("id,city,country,a,b\n1,London\n\n"); },
     "no usable record"},
    {"Empty", [](const TempDir& dir) { return dir.replaceList(""); }, "no usable record"},
};

class ServerReloadOfAnUnusableList : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(ServerReloadOfAnUnusableList, KeepsTheListServedSaysWhyAndReloadsLater) {
    const UnusableCase& c = GetParam();
    RunningServer server(kOldList, {}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    ASSERT_EQ(ask(client.get(), "london"), kAnswers[0].before);

    ASSERT_TRUE(c.make(server.dir));
    ASSERT_TRUE(sendReloadRequest(server.process->pid()));
    const std::string refused = "woeid-server: cannot reload WOEIDLIST.csv: ";
    const std::string kept = "; still serving the previous list\n";
    ASSERT_TRUE(waitForErrorCount(*server.process, kept, 1)) << server.process->errors();
    const std::string errors = server.process->errors();
    const std::size_t at = errors.find(refused);
    ASSERT_NE(at, std::string::npos) << errors;
    const std::size_t reasonAt = at + refused.size();
    const std::string reason = errors.substr(reasonAt, errors.find(kept, at) - reasonAt);
    if (!c.reason.empty()) {
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_FALSE(reason.empty());

    // The open connection and a new one still get the old list's answers.
    EXPECT_EQ(ask(client.get(), "paris"), kAnswers[1].before);
    EXPECT_EQ(answersNow(server.port), expected(false));

    // A usable list at the next request is served.
    std::error_code error;
    if (std::filesystem::is_directory(listPath(server.dir), error)) {
        ASSERT_TRUE(std::filesystem::remove(listPath(server.dir), error));
    }
    ASSERT_TRUE(reloadWithList(server, kNewList));
    ASSERT_TRUE(waitForErrorCount(*server.process, kNewLoaded, 1)) << server.process->errors();
    EXPECT_EQ(ask(client.get(), "london"), kAnswers[0].after);
    EXPECT_EQ(countOf(server.process->errors(), kOldLoaded), 1u);
    EXPECT_EQ(sanitizerReport(server.process->errors()), "");
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerReloadOfAnUnusableList, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Requests one after another, each once the last has been carried out: each
// is a reload of its own, and the list at each is served.
TEST(ServerReload, EveryRequestAfterTheLastReloadIsAReloadOfItsOwn) {
    RunningServer server(kOldList, {}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    const std::string lists[] = {kNewList, kOldList, kNewList};
    for (std::size_t i = 0; i < sizeof lists / sizeof lists[0]; ++i) {
        const bool isNew = lists[i] == kNewList;
        ASSERT_TRUE(reloadWithList(server, lists[i]));
        ASSERT_TRUE(waitForErrorCount(*server.process, kLoadedLine, i + 2))
            << server.process->errors();
        EXPECT_EQ(answersNow(server.port), expected(isNew)) << "reload " << i;
    }
    EXPECT_EQ(countOf(server.process->errors(), kNewLoaded), 2u);
}

}  // namespace
