// The real server on a large generated list: every place, asked for in a
// shuffled letter case, and names in no record, get exactly the reply worked
// out independently of the server, whether the list file ends its lines with
// LF or with CR LF. The same source runs on Linux and under Wine, so the two
// builds of the server are held to the same bytes.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "support/place_book.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace {

using namespace testsupport;

constexpr std::size_t kPlaces = 30000;
constexpr std::uint32_t kSeed = 14;
// Requests sent before their replies are read: the server answers the blocks
// of a connection in order.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kConnections = 4;

const PlaceBook& book() {
    static const PlaceBook generated = PlaceBook::generated(kPlaces, kSeed);
    return generated;
}

// Every place in a shuffled letter case, and as many names in no record.
std::vector<std::string> requests() {
    std::mt19937 random(kSeed);
    std::vector<std::string> names;
    for (const Place& place : book().places()) {
        std::string name = place.city;
        for (char& c : name) {
            if (std::uniform_int_distribution<int>(0, 1)(random) == 1 && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        names.push_back(name);
        names.push_back(PlaceBook::unknownName(random));
    }
    return names;
}

// Asks the requests from first with the given stride on one connection; the
// descriptions of the replies that differ from the owed ones, at most a few.
std::vector<std::string> askAll(int port, const std::vector<std::string>& names, std::size_t first,
                                std::size_t stride) {
    std::vector<std::string> wrong;
    Descriptor client = connectTo(port);
    if (!client) {
        return {"no connection"};
    }
    std::vector<std::string> batch;
    std::vector<std::string> replies;
    for (std::size_t at = first; at < names.size() && wrong.size() < 5;) {
        batch.clear();
        for (; at < names.size() && batch.size() < kBatch; at += stride) {
            batch.push_back(names[at]);
        }
        const bool answered = askInOnePiece(client.get(), batch, &replies);
        // A reply is exact when its text, up to the block's first NUL, is
        // the one owed.
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const std::string owed = book().replyFor(batch[i]);
            if (replies[i] != owed) {
                wrong.push_back(batch[i] + ": got \"" + replies[i] + "\", owed \"" + owed + "\"");
            }
        }
        if (!answered) {
            wrong.push_back("no reply to " + batch[replies.size()] + " (or the send failed)");
            return wrong;
        }
    }
    return wrong;
}

struct LineEndCase {
    const char* name;
    const char* lineEnd;
};

void PrintTo(const LineEndCase& c, std::ostream* out) { *out << c.name; }

class LargeList : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LargeList, EveryReplyIsExactlyTheOwedText) {
    std::string list = book().listText();
    std::string withEnds;
    for (char c : list) {
        withEnds += c == '\n' ? std::string(GetParam().lineEnd) : std::string(1, c);
    }
    RunningServer server(withEnds.c_str());
    ASSERT_NE(server.process, nullptr);
    EXPECT_NE(server.process->output().find("[MICROSOFT WINDOWS THREAD VERSION]"),
              std::string::npos);
    EXPECT_EQ(server.process->output().find("Error reading problem"), std::string::npos);

    const std::vector<std::string> names = requests();
    std::vector<std::future<std::vector<std::string>>> connections;
    for (std::size_t i = 0; i < kConnections; ++i) {
        connections.push_back(
            std::async(std::launch::async, askAll, server.port, std::cref(names), i, kConnections));
    }
    for (auto& connection : connections) {
        const std::vector<std::string> wrong = connection.get();
        EXPECT_TRUE(wrong.empty()) << wrong.front();
    }
    EXPECT_TRUE(server.process->running());
}

INSTANTIATE_TEST_SUITE_P(E2E, LargeList,
                         ::testing::Values(LineEndCase{"LF", "\n"}, LineEndCase{"CRLF", "\r\n"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
