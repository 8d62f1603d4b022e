// Our own reading and writing of the list's numbers against the C library's:
// a line read by the loader's fast path gives what sscanf with the list's
// pattern gives, and every number written gives the bytes printf writes.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/common/console_text.h"
#include "app/common/protocol.h"
#include "app/places/number_text.h"
#include "app/places/place_list.h"
#include "app/places/record_line.h"
#include "fuzz/fuzz_support.h"

namespace {

// A line of the list is at most 255 characters; a little more tries the
// columns' limits.
constexpr std::size_t kLongestLine = 300;

bool sameBits(float left, float right) { return std::memcmp(&left, &right, sizeof left) == 0; }

// What the C library reads from the line: the five columns with the list's
// pattern, the id taken wide so that one outside 32 bits is refused as the
// loader refuses it.
struct Reference {
    bool read = false;
    std::int32_t id = 0;
    WoEID record{};
};

Reference readWithScanf(const char* line) {
    Reference reference;
    long long id = 0;
    if (std::sscanf(line, "%lld,%255[^,],%255[^,],%f,%f\n", &id, reference.record.city,
                    reference.record.country, &reference.record.value1,
                    &reference.record.value2) == 5 &&
        id >= INT32_MIN && id <= INT32_MAX) {
        reference.read = true;
        reference.id = static_cast<std::int32_t>(id);
    }
    return reference;
}

void checkLine(const std::string& line) {
    RecordFields fields;
    WoEID scratch{};
    const bool read = readRecordLine(line.c_str(), fields, scratch);
    const Reference reference = readWithScanf(line.c_str());
    FUZZ_CHECK(read == reference.read, line.c_str());
    if (!read) {
        return;
    }
    FUZZ_CHECK(fields.id == reference.id, "id");
    FUZZ_CHECK(std::string(fields.city, fields.cityLength) == reference.record.city, "city");
    FUZZ_CHECK(std::string(fields.country, fields.countryLength) == reference.record.country,
               "country");
    FUZZ_CHECK(sameBits(fields.value1, reference.record.value1), "value1");
    FUZZ_CHECK(sameBits(fields.value2, reference.record.value2), "value2");
    // Whether the listing escapes the line, as a look at every byte says.
    const std::string texts = std::string(reference.record.city) + reference.record.country;
    FUZZ_CHECK(fields.shownEscaped ==
                   std::any_of(texts.begin(), texts.end(),
                               [](char c) { return needsEscape(static_cast<unsigned char>(c)); }),
               "shown escaped");

    // The reply text and listing line, as printf into a block gives them.
    char ours[kBlockSize];
    const std::size_t length = writeRecordText(fields, ours);
    char theirs[kBlockSize];
    const int full =
        std::snprintf(theirs, sizeof theirs, "%d,%s,%s,%f,%f", reference.id, reference.record.city,
                      reference.record.country, static_cast<double>(reference.record.value1),
                      static_cast<double>(reference.record.value2));
    FUZZ_CHECK(full >= 0, "snprintf");
    FUZZ_CHECK(length == std::strlen(theirs), "reply length");
    FUZZ_CHECK(std::memcmp(ours, theirs, length) == 0, "reply text");
}

// The plain decimal at the start of the text, where the loader takes it as a
// whole column (what follows cannot continue a number), as "%f" reads it.
// Elsewhere the loader leaves the line to sscanf.
void checkPlainFloat(const std::string& text) {
    const char* first = text.c_str();
    const char* last = numbertext::plainNumberEnd(first);
    const bool endsThere = *last == '\0' || *last == ',' || *last == '\n' || *last == '\r' ||
                           *last == ' ' || *last == '\t';
    float ours = 0;
    if (!endsThere || !numbertext::readPlainFloat(first, last, ours)) {
        return;
    }
    float theirs = 0;
    int used = 0;
    FUZZ_CHECK(std::sscanf(first, "%f%n", &theirs, &used) == 1, first);
    FUZZ_CHECK(used == last - first, "where the number ends");
    FUZZ_CHECK(sameBits(ours, theirs), first);
}

void checkFixed(float value) {
    char ours[numbertext::kNumberRoom];
    const char* end = numbertext::writeFixed(ours, value);
    // "%f" of the largest float takes 46 characters.
    char theirs[numbertext::kNumberRoom];
    const int length = std::snprintf(theirs, sizeof theirs, "%f", static_cast<double>(value));
    FUZZ_CHECK(length > 0 && static_cast<std::size_t>(length) < sizeof theirs, "snprintf %f");
    FUZZ_CHECK(end - ours == length && std::memcmp(ours, theirs, end - ours) == 0, theirs);
}

void checkInteger(std::int32_t value) {
    char ours[numbertext::kNumberRoom];
    const char* end = numbertext::writeInteger(ours, value);
    char theirs[numbertext::kNumberRoom];
    const int length = std::snprintf(theirs, sizeof theirs, "%" PRId32, value);
    FUZZ_CHECK(end - ours == length && std::memcmp(ours, theirs, end - ours) == 0, theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first eight bytes, when there are so many, are also two floats and
    // an integer's bits: every pattern, infinities, NaNs of either sign and
    // values halfway at the sixth decimal included.
    if (size >= 8) {
        float values[2];
        std::memcpy(values, data, sizeof values);
        checkFixed(values[0]);
        checkFixed(values[1]);
        std::int32_t integer = 0;
        std::memcpy(&integer, data, sizeof integer);
        checkInteger(integer);
    }
    const auto* text = reinterpret_cast<const char*>(data);
    const std::size_t length = std::min(size, kLongestLine);
    const std::string line(text, strnlen(text, length));
    checkLine(line);
    checkPlainFloat(line);
    // Each column's start as a number of its own: "%f" on what follows a comma.
    for (std::size_t comma = line.find(','); comma != std::string::npos;
         comma = line.find(',', comma + 1)) {
        checkPlainFloat(line.substr(comma + 1));
    }
    return 0;
}
