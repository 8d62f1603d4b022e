// Arbitrary file content through the list loader, then a lookup of every city
// it stored, checked against a plain first-match map built here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

bool terminatedAndFilled(const char (&text)[kPlaceTextSize]) {
    return std::memchr(text, '\0', kPlaceTextSize) != nullptr && text[0] != '\0';
}

bool sameRecord(const WoEID& left, const WoEID& right) {
    return left.id == right.id && std::memcmp(left.city, right.city, kPlaceTextSize) == 0 &&
           std::memcmp(left.country, right.country, kPlaceTextSize) == 0 &&
           std::memcmp(&left.value1, &right.value1, sizeof left.value1) == 0 &&
           std::memcmp(&left.value2, &right.value2, sizeof left.value2) == 0;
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
    const WoEID wanted = list.record(expected->second);
    FUZZ_CHECK(fuzz::equalFolded(found.city, name), "found city differs beyond A-Z case");
    FUZZ_CHECK(sameRecord(found, wanted), "find did not give the first record of the city");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    replaceContent(data, size);
    WoEIDList list;
    list.load(scratchPath.c_str());
    std::vector<WoEID> places;
    for (std::size_t i = 0; i < list.size(); ++i) {
        places.push_back(list.record(i));
    }

    std::unordered_map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const WoEID& place = places[i];
        FUZZ_CHECK(terminatedAndFilled(place.city), "city empty or not terminated in its field");
        FUZZ_CHECK(terminatedAndFilled(place.country),
                   "country empty or not terminated in its field");
        FUZZ_CHECK(std::strchr(place.city, ',') == nullptr, "city holds a comma");
        FUZZ_CHECK(std::strchr(place.country, ',') == nullptr, "country holds a comma");
        first.emplace(fuzz::folded(place.city), i);
    }

    char name[kPlaceTextSize];
    for (const WoEID& place : places) {
        checkFind(list, first, place.city);
        // The other letter case must land on the same record.
        std::strcpy(name, place.city);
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
