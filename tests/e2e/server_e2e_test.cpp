// The real server binary, started in a folder of its own on a free port.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace testsupport;

namespace {

constexpr const char* kList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n"
    "3,PARIS,US,33.6609,-95.5555\n";

TEST(ServerEndToEnd, AnswersAQueryWithTheFirstMatch) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    auto request = requestBlock("paris");
    ASSERT_TRUE(sendAll(client.get(), request.data(), request.size()));
    std::vector<char> reply(512);
    ASSERT_TRUE(receiveExactly(client.get(), reply.data(), reply.size()));
    EXPECT_EQ(replyText(reply), "2,Paris,FR,48.856602,2.352200");
}

}  // namespace
