// The table of socket error numbers, record by record, on either system:
// every lookup taken from it answers what the record says, the records do
// not contradict each other, and every system error the translation names
// translates to a number of the table (on Windows, the C run-time's
// numbers).
#include "platform/socket_errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "tarnik/net/socket_errors.h"

namespace {

using tarnik::kSocketErrors;
using tarnik::SocketErrorRecord;

TEST(SocketErrorTable, EveryRecordIsFoundByItsNumberAndByItsName) {
    for (const SocketErrorRecord& record : kSocketErrors) {
        ASSERT_NE(tarnik::socketErrorName(record.number), nullptr) << record.number;
        EXPECT_STREQ(tarnik::socketErrorName(record.number), record.name);
        EXPECT_STREQ(tarnik::socketErrorText(record.number), record.message);
        EXPECT_EQ(tarnik::socketErrorRecord(record.number), &record) << record.name;
        EXPECT_EQ(tarnik::socketErrorNumber(record.name), record.number) << record.name;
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

// A system error that two lines named would translate to the first alone;
// a line of a number the table lacks would give a number nobody can name.
TEST(SocketErrorTable, EverySystemErrorOfTheTranslationTranslatesToANumberOfTheTable) {
    std::map<int, int> owner;
    std::set<int> numbers;
    for (const platform::SystemErrorsOf& line : platform::kSystemErrorsOf) {
        EXPECT_NE(tarnik::socketErrorRecord(line.number), nullptr) << line.number;
        EXPECT_TRUE(numbers.insert(line.number).second) << line.number << " has two lines";
        for (const int systemError : line.systemErrors) {
            if (systemError == 0) {
                continue;
            }
            const auto [at, first] = owner.emplace(systemError, line.number);
            EXPECT_TRUE(first || at->second == line.number)
                << "system error " << systemError << " stands for " << at->second << " and "
                << line.number;
            EXPECT_EQ(platform::winsockErrorFromErrno(systemError), line.number)
                << tarnik::socketErrorName(line.number) << " from system error " << systemError;
        }
    }
}

TEST(SocketErrorTable, NumbersOutsideTheTableHaveNoRecord) {
    for (const int number : {0, 1, 10000, 10010, 10059, 11000, 11005, -10054}) {
        EXPECT_EQ(tarnik::socketErrorRecord(number), nullptr) << number;
        EXPECT_EQ(tarnik::socketErrorName(number), nullptr) << number;
        EXPECT_EQ(tarnik::socketErrorText(number), nullptr) << number;
    }
}

}  // namespace
