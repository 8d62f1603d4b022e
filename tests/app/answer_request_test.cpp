// One request block in, one reply block out. The blocks are heap buffers of
// exactly 512 bytes, so that a sanitizer build catches any access past them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "app/places/place_list.h"
#include "app/serving/answer_request.h"
#include "support/loaded_list.h"

namespace {

constexpr const char* kList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n"
    "3,PARIS,US,33.6609,-95.5555\n"
    "4, Lagos,NG,6.5244,3.3792\n"
    "8,Tiny,XX,0.1,-0.1\n";

const WoEIDList& places() {
    static const std::unique_ptr<WoEIDList> list = testsupport::loadedList(kList);
    return *list;
}

struct Answer {
    std::string text;
    int length;
    bool terminated;
};

// Bytes of the request beyond its text are filled with `rest`.
Answer answer(const WoEIDList& list, const std::string& request, char rest = 'Z') {
    const auto block = std::make_unique<char[]>(kBlockSize);
    std::memset(block.get(), rest, kBlockSize);
    std::memcpy(block.get(), request.data(), std::min<std::size_t>(request.size(), kBlockSize));
    if (request.size() < kBlockSize) {
        block[request.size()] = '\0';
    }
    const auto reply = std::make_unique<char[]>(kBlockSize);
    std::memset(reply.get(), '#', kBlockSize);
    Answer result;
    result.length = answerRequest(list, block.get(), reply.get());
    const void* end = std::memchr(reply.get(), '\0', kBlockSize);
    result.terminated = end != nullptr;
    result.text = result.terminated ? std::string(reply.get()) : std::string();
    return result;
}

struct ReplyCase {
    const char* name;
    std::string request;  // at most 512 bytes; shorter ones get a NUL after them
    std::string expected;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

const ReplyCase kReplyCases[] = {
    {"FoundAnyCase", "london", "1,London,GB,51.507401,-0.127800"},
    {"FirstOfDuplicates", "PARIS", "2,Paris,FR,48.856602,2.352200"},
    {"LeadingBlankStored", " lagos", "4, Lagos,NG,6.524400,3.379200"},
    {"SmallFloats", "tiny", "8,Tiny,XX,0.100000,-0.100000"},
    {"NotFound", "Berlin", "Berlin NOT FOUND"},
    {"TrailingBlankNotFound", "London ", "London  NOT FOUND"},
    {"TrailingLineFeedNotFound", "London\n", "London\n NOT FOUND"},
    {"Empty", "", " NOT FOUND"},
    {"TextEndsAtTheFirstNul", std::string("london\0Paris", 12), "1,London,GB,51.507401,-0.127800"},
    {"HighBytes", "Z\xfcrich", "Z\xfcrich NOT FOUND"},
    // Around the cut: the not-found text is the request and 10 characters.
    {"Length500Fits", std::string(500, 'a'), std::string(500, 'a') + " NOT FOUND"},
    {"Length501FillsTheBlock", std::string(501, 'a'), std::string(501, 'a') + " NOT FOUND"},
    {"Length502Cut", std::string(502, 'a'), std::string(502, 'a') + " NOT FOUN"},
    {"Length511Cut", std::string(511, 'a'), std::string(511, 'a')},
    {"NoNulAtAll", std::string(512, 'a'), std::string(511, 'a')},
};

class QueryAnswer : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(QueryAnswer, WritesTheReplyTextNulTerminatedWithinTheBlock) {
    const ReplyCase& c = GetParam();
    const Answer a = answer(places(), c.request);
    ASSERT_TRUE(a.terminated);
    EXPECT_EQ(a.text, c.expected);
    EXPECT_EQ(a.length, static_cast<int>(c.expected.size()));
    EXPECT_LE(a.length, static_cast<int>(kLongestText));
}

INSTANTIATE_TEST_SUITE_P(Blocks, QueryAnswer, ::testing::ValuesIn(kReplyCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Whatever fills the block after the text, the answer is the same.
TEST(QueryAnswer512, BytesAfterTheTextCarryNoMeaning) {
    for (const char rest : {'\0', 'x', '\xff'}) {
        EXPECT_EQ(answer(places(), "paris", rest).text, "2,Paris,FR,48.856602,2.352200");
        EXPECT_EQ(answer(places(), "Rome", rest).text, "Rome NOT FOUND");
    }
}

TEST(QueryAnswer512, ABlockWithoutNulIsAllItsBytes) {
    // 512 bytes: a found city can never be that long, so the text is cut.
    std::string request(512, 'b');
    request.replace(0, 6, "London");
    const Answer a = answer(places(), request);
    ASSERT_TRUE(a.terminated);
    EXPECT_EQ(a.text, request.substr(0, 511));
}

TEST(QueryAnswer512, AnEmptyListAnswersNotFound) {
    const WoEIDList empty;
    EXPECT_EQ(answer(empty, "London").text, "London NOT FOUND");
    EXPECT_EQ(answer(empty, "").text, " NOT FOUND");
}

}  // namespace
