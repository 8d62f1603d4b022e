/*
 * Makes up a repeatable list of places and works out the answers owed for it. Generation fills the
 * records and, in the same pass, an index from each folded city to its first record. The list text
 * is printed from the records, while a reply is looked up through the index, so both describe the
 * same data. Names to ask for and blocks of noise draw on the caller's random generator.
 */
#include "support/place_book.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace testsupport {

namespace {

// Folds A-Z alone, whatever the locale; other bytes pass unchanged.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), foldAscii);
    return out;
}

// Taking the smaller size keeps resize from padding a short text with NULs.
std::string cut(std::string text) {
    text.resize(std::min(text.size(), kLongestText));
    return text;
}

// First index of each folded city, so that a lookup gives the first match.
using FirstIndex = std::unordered_map<std::string, std::size_t>;

const char* const kSyllables[] = {"ka",  "lo", "mi", "ren", "tor", "sa",  "vel", "qu", "ost",
                                  "ber", "ni", "da", "gha", "ul",  "fen", "ry",  "zo", "pe"};

}  // namespace

PlaceBook PlaceBook::generated(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    PlaceBook book;
    FirstIndex seen;
    // Gives an index from 0 to n - 1, so n must be at least 1.
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    while (book.places_.size() < count) {
        Place place;
        // Steps of 7 with an offset of 0 to 6 keep the ids unique and rising: the place at index 3
        // gets 100021 to 100027.
        place.id = static_cast<int>(100000 + book.places_.size() * 7 + pick(7));
        // Every tenth place repeats an earlier name in another case: the
        // earlier record is the one a query must find.
        if (book.places_.size() % 10 == 9) {
            // The name picked may itself be a repeat; folded, it still leads to the first record
            // of that name.
            place.city = book.places_[pick(book.places_.size())].city;
            std::transform(place.city.begin(), place.city.end(), place.city.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
        } else {
            const std::size_t parts = 1 + pick(4);
            for (std::size_t i = 0; i < parts; ++i) {
                place.city += kSyllables[pick(std::size(kSyllables))];
            }
            place.city[0] = static_cast<char>(std::toupper(place.city[0]));
            if (pick(5) == 0) {
                place.city += " ";
                place.city += kSyllables[pick(std::size(kSyllables))];
            }
            // A made-up name that is already taken is drawn again without adding a place, so
            // repeats come only from the branch above.
            if (seen.count(folded(place.city)) != 0) {
                continue;
            }
        }
        // emplace leaves an existing key alone, so a repeated name keeps pointing at its first
        // record.
        seen.emplace(folded(place.city), book.places_.size());
        place.country = {static_cast<char>('A' + pick(26)), static_cast<char>('A' + pick(26))};
        char text[32];
        // Going through text makes the float the nearest one to a four-decimal number, so listText
        // prints the same decimals again.
        std::snprintf(text, sizeof text, "%.4f",
                      std::uniform_real_distribution<double>(-90, 90)(random));
        place.latitude = std::strtof(text, nullptr);
        std::snprintf(text, sizeof text, "%.4f",
                      std::uniform_real_distribution<double>(-180, 180)(random));
        place.longitude = std::strtof(text, nullptr);
        book.places_.push_back(place);
    }
    book.firstByFoldedCity_ = std::move(seen);
    return book;
}

std::string PlaceBook::listText() const {
    std::string text;
    char line[600];
    for (const Place& p : places_) {
        // Four decimals are exact enough that the server's float equals ours.
        std::snprintf(line, sizeof line, "%d,%s,%s,%.4f,%.4f\n", p.id, p.city.c_str(),
                      p.country.c_str(), static_cast<double>(p.latitude),
                      static_cast<double>(p.longitude));
        text += line;
    }
    return text;
}

// Looks the request up whole, with only its case folded: a space too many makes it unknown. The
// echoed city is the record's own spelling, not the request's, and the cut comes after formatting.
std::string PlaceBook::replyFor(const std::string& requestText) const {
    const auto found = firstByFoldedCity_.find(folded(requestText));
    if (found != firstByFoldedCity_.end()) {
        const Place& p = places_[found->second];
        char line[1200];
        std::snprintf(line, sizeof line, "%d,%s,%s,%f,%f", p.id, p.city.c_str(), p.country.c_str(),
                      static_cast<double>(p.latitude), static_cast<double>(p.longitude));
        return cut(line);
    }
    return notFoundReply(requestText);
}

std::string PlaceBook::replyForBlock(const std::vector<char>& block) const {
    // Without a NUL, find gives end() and the whole block is the request.
    const auto end = std::find(block.begin(), block.end(), '\0');
    return replyFor(std::string(block.begin(), end));
}

// Needs at least one place, as size() - 1 would wrap around on an empty book. Each letter's case
// is flipped with a chance of one half, which changes the spelling but not the folded key.
std::string PlaceBook::knownName(std::mt19937& random) const {
    std::string name =
        places_[std::uniform_int_distribution<std::size_t>(0, places_.size() - 1)(random)].city;
    for (char& c : name) {
        if (std::uniform_int_distribution<int>(0, 1)(random) == 1) {
            c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                              : std::toupper(c));
        }
    }
    return name;
}

std::string PlaceBook::unknownName(std::mt19937& random) {
    // Generated cities hold no digits.
    return "Nowhere " + std::to_string(std::uniform_int_distribution<int>(0, 999999)(random));
}

std::vector<std::string> PlaceBook::names(std::mt19937& random, std::size_t count,
                                          std::size_t unknownEvery) const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        // With unknownEvery at 3, entries 0, 3 and 6 are unknown. Zero is tested first because i %
        // 0 is undefined.
        names.push_back(unknownEvery != 0 && i % unknownEvery == 0 ? unknownName(random)
                                                                   : knownName(random));
    }
    return names;
}

std::vector<char> randomBlock(std::mt19937& random) {
    std::vector<char> block(kBlockBytes);
    // Starting at 1 leaves NUL out, so a block has one only if it is placed below, in three cases
    // of four.
    std::uniform_int_distribution<int> byte(1, 255);
    for (char& c : block) {
        c = static_cast<char>(byte(random));
    }
    if (std::uniform_int_distribution<int>(0, 3)(random) != 0) {
        block[std::uniform_int_distribution<std::size_t>(0, kBlockBytes - 1)(random)] = '\0';
    }
    return block;
}

}  // namespace testsupport
