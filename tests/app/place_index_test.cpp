// The index must give exactly what a case-insensitive walk of the list gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/places/place_index.h"
#include "app/places/place_list.h"
#include "platform/win32.h"
#include "support/console.h"
#include "support/files.h"

namespace {

using testsupport::TempDir;

// The position of the first record whose city compares equal, by walking:
// the reference; -1 when none does.
int walk(const std::vector<std::string>& cities, const char* name) {
    for (std::size_t i = 0; i < cities.size(); ++i) {
        if (platform::_stricmp(name, cities[i].c_str()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The reply a stored record owes, as formatted printing writes its fields.
std::string printed(const PlaceView& place) {
    char text[1024];
    std::snprintf(text, sizeof text, "%d,%s,%s,%f,%f", place.id(),
                  std::string(place.city()).c_str(), std::string(place.country()).c_str(),
                  static_cast<double>(place.value1()), static_cast<double>(place.value2()));
    return text;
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
    std::vector<std::string> cities;
    for (std::size_t i = 0; i < list.size(); ++i) {
        cities.emplace_back(list.place(i).city());
    }

    for (int i = 0; i < 20000; ++i) {
        const std::string name = randomName(random);
        const int position = walk(cities, name.c_str());
        WoEID found{};
        found.id = -12345;
        const bool hit = list.find(name.c_str(), found);
        ASSERT_EQ(hit, position >= 0) << "[" << name << "]";
        std::size_t length = 0;
        const char* reply = list.replyFor(name.c_str(), length);
        if (hit) {
            const PlaceView expected = list.place(static_cast<std::size_t>(position));
            EXPECT_EQ(found.id, expected.id()) << "[" << name << "]";
            // The reply is the walk's record's own text.
            ASSERT_EQ(reply, expected.text().data()) << "[" << name << "]";
            EXPECT_EQ(std::string(reply, length), printed(expected));
        } else {
            EXPECT_EQ(found.id, -12345) << "a miss leaves the record untouched";
            EXPECT_EQ(reply, nullptr);
        }
    }
}

std::string foldedAtoZ(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A table that doubles where it stands many times over, with clusters that
// wrap past its end at one size or another: every city keeps its first
// record, and a name that is none of them finds nothing.
TEST(PlaceIndex, FindsEveryCityAfterManyDoublings) {
    std::mt19937 random(16);
    std::unordered_map<std::string, int> first;
    std::vector<std::string> cities;
    std::string file;
    for (int i = 0; i < 60000; ++i) {
        std::string city;
        if (i % 7 == 3) {
            // A city already listed, in other letter cases.
            city = cities[random() % cities.size()];
            for (char& c : city) {
                if (random() % 2 == 0 && c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
        } else {
            city = "c" + std::to_string(random());
        }
        cities.push_back(city);
        first.emplace(foldedAtoZ(city), i);
        file += std::to_string(i) + "," + city + ",CC,1.5,2.5\n";
    }
    TempDir dir;
    WoEIDList list;
    testsupport::StdoutCapture quiet;
    list.load(dir.write("list.csv", file).c_str());
    quiet.finish();
    ASSERT_EQ(list.size(), cities.size());
    for (const std::string& city : cities) {
        std::size_t length = 0;
        const char* reply = list.replyFor(city.c_str(), length);
        ASSERT_NE(reply, nullptr) << city;
        // The reply begins with the id of the city's first record.
        const std::string id = std::to_string(first.at(foldedAtoZ(city))) + ",";
        ASSERT_EQ(std::string(reply, length).compare(0, id.size(), id), 0) << city;
    }
    for (int i = 0; i < 10000; ++i) {
        const std::string name = "d" + std::to_string(random());
        std::size_t length = 0;
        EXPECT_EQ(list.replyFor(name.c_str(), length), nullptr) << name;
    }
}

// The table's growth where it stands, on tables of every shape: clusters
// that wrap past the end, slots whose place moves up by the old size and
// slots whose place stays. Afterwards every slot is there once, and nothing
// empty lies between a slot and its hash's place, so a lookup reaches it.
TEST(PlaceIndex, GrowingWhereItStandsKeepsEverySlotReachable) {
    using Slot = PlaceIndex::Slot;
    std::mt19937 random(3);
    for (int trial = 0; trial < 20000; ++trial) {
        const std::size_t half = std::size_t{8} << (trial % 4);
        std::vector<Slot> table(2 * half, 0);
        std::vector<Slot> slots;
        const std::size_t count = 1 + random() % (half / 2);
        for (std::size_t n = 0; n < count; ++n) {
            // Hashes near the end of the half most of the time, so that
            // clusters wrap.
            const std::uint32_t hash = static_cast<std::uint32_t>(
                random() % 3 == 0 ? random() : half - 1 - random() % 3 + half * (random() % 4));
            const Slot slot = (static_cast<Slot>(hash) << 32) | (n + 1);
            std::size_t i = hash & (half - 1);
            while (table[i] != 0) {
                i = (i + 1) & (half - 1);
            }
            table[i] = slot;
            slots.push_back(slot);
        }
        ASSERT_TRUE(PlaceIndex::spreadIntoDoubled(table.data(), half));
        std::vector<Slot> found;
        for (std::size_t at = 0; at < table.size(); ++at) {
            if (table[at] == 0) {
                continue;
            }
            found.push_back(table[at]);
            for (std::size_t i = static_cast<std::uint32_t>(table[at] >> 32) & (2 * half - 1);
                 i != at; i = (i + 1) & (2 * half - 1)) {
                ASSERT_NE(table[i], 0u) << "trial " << trial << ": a hole before slot " << at;
            }
        }
        std::sort(found.begin(), found.end());
        std::sort(slots.begin(), slots.end());
        ASSERT_EQ(found, slots) << "trial " << trial;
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
