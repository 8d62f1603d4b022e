// The index must give exactly what a case-insensitive walk of the list gives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/place_list.h"
#include "platform/win32.h"
#include "support/console.h"
#include "support/files.h"

namespace {

using testsupport::TempDir;

// The position of the first record whose city compares equal, by walking:
// the reference; -1 when none does.
int walk(const std::vector<WoEID>& places, const char* name) {
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (platform::_stricmp(name, places[i].city) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string randomName(std::mt19937& random) {
    // A small alphabet with both cases, a blank and bytes above 0x7f, so that
    // names collide in many letter-case variants.
    static const std::string alphabet = "aAbBcC \xc3\xa9\xc3\x89-";
    std::string name;
    const int length = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < length; ++i) {
        name += alphabet[random() % alphabet.size()];
    }
    return name;
}

// Loaded from two files, so that the second load grows a table that is
// already filled; the reply kept with each city is its first record's.
TEST(PlaceIndex, AgreesWithTheWalkOnManyCaseVariants) {
    std::mt19937 random(7);
    std::string file;
    std::string secondFile;
    for (int i = 0; i < 5000; ++i) {
        if (i == 1500) {
            file.swap(secondFile);
        }
        std::string city = randomName(random);
        if (city.find_first_not_of(' ') == std::string::npos) {
            city = "x" + city;
        }
        file += std::to_string(i) + "," + city + ",CC," + std::to_string(i % 90) + ".5,1.25\n";
    }
    TempDir dir;
    WoEIDList list;
    testsupport::StdoutCapture quiet;
    list.load(dir.write("first.csv", secondFile).c_str());
    list.load(dir.write("second.csv", file).c_str());
    quiet.finish();
    ASSERT_GT(list.size(), 4000u);
    std::vector<WoEID> places;
    for (std::size_t i = 0; i < list.size(); ++i) {
        places.push_back(list.record(i));
    }

    for (int i = 0; i < 20000; ++i) {
        const std::string name = randomName(random);
        const int position = walk(places, name.c_str());
        const WoEID* expected =
            position < 0 ? nullptr : &places[static_cast<std::size_t>(position)];
        WoEID found{};
        found.id = -12345;
        const bool hit = list.find(name.c_str(), found);
        ASSERT_EQ(hit, expected != nullptr) << "[" << name << "]";
        std::size_t length = 0;
        const char* reply = list.replyFor(name.c_str(), length);
        if (hit) {
            EXPECT_EQ(found.id, expected->id) << "[" << name << "]";
            const PlaceView place = list.lookup(name.c_str());
            ASSERT_TRUE(place) << "[" << name << "]";
            EXPECT_EQ(place.text().data(),
                      list.place(static_cast<std::size_t>(position)).text().data())
                << "[" << name << "]";
            char block[512];
            const int written = expected->writeReply(block);
            ASSERT_NE(reply, nullptr) << "[" << name << "]";
            EXPECT_EQ(std::string(reply, length), std::string(block, written));
        } else {
            EXPECT_EQ(found.id, -12345) << "a miss leaves the record untouched";
            EXPECT_FALSE(list.lookup(name.c_str()));
            EXPECT_EQ(reply, nullptr);
        }
    }
}

TEST(PlaceIndex, AnEmptyListFindsNothing) {
    WoEIDList list;
    WoEID record{};
    EXPECT_FALSE(list.find("", record));
    EXPECT_FALSE(list.find("London", record));
    std::size_t length = 7;
    EXPECT_EQ(list.replyFor("London", length), nullptr);
    EXPECT_EQ(length, 7u);
}

}  // namespace
