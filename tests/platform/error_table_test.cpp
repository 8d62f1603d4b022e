// The table of socket error numbers, record by record, on either system:
// every lookup taken from it answers what the record says, the records do
// not contradict each other, and every system error a record names
// translates to its number (on Windows, the C run-time's numbers).
#include "platform/socket_errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

using platform::kSocketErrors;
using platform::SocketErrorRecord;

TEST(SocketErrorTable, EveryRecordIsFoundByItsNumberAndByItsName) {
    for (const SocketErrorRecord& record : kSocketErrors) {
        ASSERT_NE(platform::socketErrorName(record.number), nullptr) << record.number;
        EXPECT_STREQ(platform::socketErrorName(record.number), record.name);
        EXPECT_STREQ(platform::socketErrorMessage(record.number), record.message);
        EXPECT_EQ(platform::socketErrorNumber(record.name), record.number) << record.name;
    }
}

// A message stands inside a line of its own caller ("cannot listen on port
// 7002: address in use"): lower case, one line, no full stop.
TEST(SocketErrorTable, EveryMessageFitsInsideALine) {
    for (const SocketErrorRecord& record : kSocketErrors) {
        const std::string message = record.message;
        ASSERT_FALSE(message.empty()) << record.name;
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(message.front())) != 0)
            << record.name << ": " << message;
        EXPECT_NE(message.back(), '.') << record.name;
        EXPECT_EQ(message.find('\n'), std::string::npos) << record.name;
    }
}

TEST(SocketErrorTable, NamesAndNumbersBelongToOneRecordEach) {
    std::set<std::string> names;
    std::set<int> numbers;
    for (const SocketErrorRecord& record : kSocketErrors) {
        EXPECT_TRUE(names.insert(record.name).second) << record.name << " twice";
        EXPECT_TRUE(numbers.insert(record.number).second) << record.number << " twice";
        EXPECT_EQ(std::strncmp(record.name, "WSA", 3), 0) << record.name;
    }
}

// A system error that two records named would translate to the first alone.
TEST(SocketErrorTable, EverySystemErrorOfARecordTranslatesToItsNumber) {
    std::map<int, const char*> owner;
    for (const SocketErrorRecord& record : kSocketErrors) {
        for (const int systemError : record.systemErrors) {
            if (systemError == 0) {
                continue;
            }
            const auto [at, first] = owner.emplace(systemError, record.name);
            EXPECT_TRUE(first || std::strcmp(at->second, record.name) == 0)
                << "system error " << systemError << " stands for " << at->second << " and "
                << record.name;
            EXPECT_EQ(platform::winsockErrorFromErrno(systemError), record.number)
                << record.name << " from system error " << systemError;
        }
    }
}

TEST(SocketErrorTable, NumbersOutsideTheTableHaveNoRecord) {
    for (const int number : {0, 1, 10000, 10010, 10059, 11000, 11005, -10054}) {
        EXPECT_EQ(platform::socketErrorRecord(number), nullptr) << number;
        EXPECT_EQ(platform::socketErrorName(number), nullptr) << number;
        EXPECT_EQ(platform::socketErrorMessage(number), nullptr) << number;
    }
}

}  // namespace
