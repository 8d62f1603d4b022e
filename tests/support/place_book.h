// A place list written by a test, with the replies the server owes to every
// request, worked out here from the protocol's forms, independently of the
// server's lookup and formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/common/protocol.h"

namespace testsupport {

// One record of a list file.
struct Place {
    int id = 0;
    std::string city;
    std::string country;
    float latitude = 0;
    float longitude = 0;
};

// A list of generated places, its file text, and the reply the server owes
// to any request: the first record whose city matches with A-Z folded,
// written "%d,%s,%s,%f,%f", or "<request> NOT FOUND", cut to 511 characters.
class PlaceBook {
public:
    // count places with made-up names; some names repeat in another letter
    // case further down, so that only the first may answer.
    static PlaceBook generated(std::size_t count, std::uint32_t seed);

    const std::vector<Place>& places() const { return places_; }
    std::string listText() const;
    std::string replyFor(const std::string& requestText) const;
    // The request text of a block is its bytes up to the first NUL, or all.
    std::string replyForBlock(const std::vector<char>& block) const;
    // A name in the list, its letters' case shuffled.
    std::string knownName(std::mt19937& random) const;
    // A name that is in no record.
    static std::string unknownName(std::mt19937& random);
    // count names to ask for: known ones, but every unknownEvery-th from the
    // first (none when 0) unknown.
    std::vector<std::string> names(std::mt19937& random, std::size_t count,
                                   std::size_t unknownEvery = 0) const;

private:
    std::vector<Place> places_;
    // The first record of each city with A-Z folded: the one a query finds.
    std::unordered_map<std::string, std::size_t> firstByFoldedCity_;
};

// 512 bytes of noise; about one block in four has no NUL at all.
std::vector<char> randomBlock(std::mt19937& random);

}  // namespace testsupport
