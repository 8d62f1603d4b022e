// Reply texts must be exactly what formatted printing of the record gives,
// for every float the list can hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/serving/answer_request.h"
#include "support/console.h"
#include "support/files.h"

namespace {

using testsupport::StdoutCapture;
using testsupport::TempDir;

// "%f" of the value, with the sign of a NaN written as glibc writes it: the
// reply is the same on every system, and not every run-time prints that sign.
std::string fixed(float value) {
    if (std::isnan(value)) {
        return std::signbit(value) ? "-nan" : "nan";
    }
    char text[kBlockSize];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

std::string printed(const WoEID& record) {
    // Printed whole, then cut to what the block holds.
    char text[1024];
    std::snprintf(text, sizeof text, "%d,%s,%s,", record.id, record.city, record.country);
    const std::string line = text + fixed(record.value1) + "," + fixed(record.value2);
    return line.substr(0, kLongestText);
}

TEST(ReplyFormat, EveryRecordReadsAsFormattedPrintingWritesIt) {
    // Values as the list file may spell them: specials, extremes, ties at the
    // sixth decimal, and random floats written so that they read back exactly.
    std::vector<std::string> values = {
        "0",         "-0",        "inf",        "-inf",           "nan",
        "-nan",      "3.4e38",    "-3.4e38",    "1e-45",          "1.5e-7",
        "0.0000005", "0.0000015", "2.5e-6",     "51.5074",        "0.1",
        "-0.1278",   "16777217",  "123456.789", "-99999.9999995", "1e10"};
    std::mt19937 random(11);
    for (int i = 0; i < 3000; ++i) {
        std::uint32_t bits = random();
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        char text[64];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
        values.emplace_back(text);
    }
    std::string file;
    for (std::size_t i = 0; i < values.size(); ++i) {
        file += std::to_string(static_cast<int>(i) - 5) + ",City" + std::to_string(i) + ",CC," +
                values[i] + "," + values[values.size() - 1 - i] + "\n";
    }
    TempDir dir;
    WoEIDList list;
    StdoutCapture quiet;
    list.load(dir.write("WOEIDLIST.csv", file).c_str());
    quiet.finish();
    ASSERT_EQ(list.size(), values.size());

    for (std::size_t i = 0; i < list.size(); ++i) {
        // The record as the list holds it: the floats it read.
        WoEID record{};
        ASSERT_TRUE(list.find(("City" + std::to_string(i)).c_str(), record));
        std::vector<char> request(kBlockSize, '\0');
        std::memcpy(request.data(), record.city, std::strlen(record.city));
        std::vector<char> reply(kBlockSize, 'x');
        const int length = answerRequest(list, request.data(), reply.data());
        const std::string expected = printed(record);
        ASSERT_EQ(std::string(reply.data()), expected) << record.city;
        EXPECT_EQ(length, static_cast<int>(expected.size()));
    }
}

// The longest reply a list line can give: long texts and the widest floats.
TEST(ReplyFormat, TheLongestRecordLineIsExact) {
    const std::string city(110, 'c');
    const std::string country(110, 'k');
    TempDir dir;
    WoEIDList list;
    StdoutCapture quiet;
    list.load(
        dir.write("WOEIDLIST.csv", "7," + city + "," + country + ",-3.4e38,3.4e38\n").c_str());
    quiet.finish();
    ASSERT_EQ(list.size(), 1u);
    std::vector<char> request(kBlockSize, '\0');
    std::memcpy(request.data(), city.data(), city.size());
    std::vector<char> reply(kBlockSize, 'x');
    WoEID record{};
    ASSERT_TRUE(list.find(city.c_str(), record));
    const std::string expected = printed(record);
    EXPECT_GT(expected.size(), 300u);
    EXPECT_EQ(answerRequest(list, request.data(), reply.data()), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(reply.data()), expected);
}

}  // namespace
