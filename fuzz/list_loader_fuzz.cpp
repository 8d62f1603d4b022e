// Arbitrary file content through the list loader, then a lookup of every city
// it stored, checked against a plain first-match map built here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/places/place_list.h"
#include "fuzz/fuzz_support.h"

namespace {

// One file per process, already unlinked so that nothing is left behind even
// after a crash; the loader opens it again through /proc by its descriptor.
int scratchFile = -1;
std::string scratchPath;

void replaceContent(const std::uint8_t* data, std::size_t size) {
    if (scratchFile < 0) {
        fuzz::silenceStdout();
        const std::string made = fuzz::makeScratchFile("list_loader_fuzz");
        scratchFile = ::open(made.c_str(), O_RDWR | O_CLOEXEC);
        FUZZ_CHECK(scratchFile >= 0, "open scratch file");
        ::unlink(made.c_str());
        scratchPath = "/proc/self/fd/" + std::to_string(scratchFile);
    }
    FUZZ_CHECK(::ftruncate(scratchFile, 0) == 0, "truncate scratch file");
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote =
            ::pwrite(scratchFile, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(wrote > 0, "write scratch file");
        done += static_cast<std::size_t>(wrote);
    }
}

// A stored text fits a record's field with its NUL, holds none, and is not
// empty.
bool fitsAndFilled(std::string_view text) {
    return !text.empty() && text.size() < kPlaceTextSize &&
           text.find('\0') == std::string_view::npos;
}

// The field holds the text and NULs after it, to its end: a copy that keeps
// nothing of what the record held before.
bool holdsWhole(const char (&field)[kPlaceTextSize], std::string_view text) {
    if (text.size() >= kPlaceTextSize || std::memcmp(field, text.data(), text.size()) != 0) {
        return false;
    }
    for (std::size_t i = text.size(); i < kPlaceTextSize; ++i) {
        if (field[i] != '\0') {
            return false;
        }
    }
    return true;
}

bool sameBits(float left, float right) { return std::memcmp(&left, &right, sizeof left) == 0; }

// The record find copied out is the stored one, whole.
bool sameRecord(const WoEID& copy, const PlaceView& stored) {
    return copy.id == stored.id() && holdsWhole(copy.city, stored.city()) &&
           holdsWhole(copy.country, stored.country()) && sameBits(copy.value1, stored.value1()) &&
           sameBits(copy.value2, stored.value2());
}

// Looks name up and compares with the map: the first record of that folded
// city, or no answer with the record left as it was.
void checkFind(const WoEIDList& list, const std::unordered_map<std::string, std::size_t>& first,
               const char* name) {
    WoEID found;
    std::memset(&found, 0xA5, sizeof found);
    const WoEID untouched = found;
    const bool ok = list.find(name, found);
    const auto expected = first.find(fuzz::folded(name));
    if (expected == first.end()) {
        FUZZ_CHECK(!ok, "find answered a city that no record has");
        FUZZ_CHECK(std::memcmp(&found, &untouched, sizeof found) == 0,
                   "find changed the record without a match");
        return;
    }
    FUZZ_CHECK(ok, "find missed a stored city");
    FUZZ_CHECK(fuzz::equalFolded(found.city, name), "found city differs beyond A-Z case");
    FUZZ_CHECK(sameRecord(found, list.place(expected->second)),
               "find did not give the first record of the city");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    replaceContent(data, size);
    WoEIDList list;
    list.load(scratchPath.c_str());
    std::vector<std::string> cities;
    std::unordered_map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const PlaceView place = list.place(i);
        FUZZ_CHECK(fitsAndFilled(place.city()), "city empty or too long for its field");
        FUZZ_CHECK(fitsAndFilled(place.country()), "country empty or too long for its field");
        FUZZ_CHECK(place.city().find(',') == std::string_view::npos, "city holds a comma");
        FUZZ_CHECK(place.country().find(',') == std::string_view::npos, "country holds a comma");
        cities.emplace_back(place.city());
        first.emplace(fuzz::folded(cities.back().c_str()), i);
    }

    char name[kPlaceTextSize];
    for (const std::string& city : cities) {
        checkFind(list, first, city.c_str());
        // The other letter case must land on the same record.
        std::strcpy(name, city.c_str());
        for (char* c = name; *c != '\0'; ++c) {
            if (*c >= 'a' && *c <= 'z') {
                *c = static_cast<char>(*c - 'a' + 'A');
            } else if (*c >= 'A' && *c <= 'Z') {
                *c = static_cast<char>(*c - 'A' + 'a');
            }
        }
        checkFind(list, first, name);
        // A shorter name may belong to another record or to none.
        name[std::strlen(name) - 1] = '\0';
        checkFind(list, first, name);
    }
    return 0;
}
