#include "app/places/record_line.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/common/console_text.h"
#include "app/places/number_text.h"

namespace {

constexpr std::size_t kWidestText = kPlaceTextSize - 1;  // "%255[^,]"

bool isNumberSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The id column as "%d" reads it (blanks, a sign, digits), but refusing a
// number outside the 32-bit range instead of taking a clipped one. Answers
// where the column ends, or null.
const char* readId(const char* line, std::int32_t& id) {
    constexpr std::int64_t kLowest = INT32_MIN;
    constexpr std::int64_t kHighest = INT32_MAX;
    const char* c = line;
    while (isNumberSpace(*c)) {
        ++c;
    }
    const bool negative = *c == '-';
    if (*c == '-' || *c == '+') {
        ++c;
    }
    if (*c < '0' || *c > '9') {
        return nullptr;
    }
    std::int64_t value = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + (*c - '0');
        if (value > kHighest + 1) {
            return nullptr;
        }
    }
    value = negative ? -value : value;
    if (value < kLowest || value > kHighest) {
        return nullptr;
    }
    id = static_cast<std::int32_t>(value);
    return c;
}

// A text column as "%255[^,]" followed by the comma reads it: at least one
// byte, none a comma, and the comma right after. Answers the comma, or null;
// notes in escaped whether a byte of it needs escaping on the console.
const char* textColumn(const char* text, std::size_t& length, bool& escaped) {
    const char* end = text;
    bool any = false;
    while (*end != ',' && *end != '\0') {
        any |= needsEscape(static_cast<unsigned char>(*end));
        ++end;
    }
    escaped |= any;
    length = static_cast<std::size_t>(end - text);
    return *end == ',' && length > 0 && length <= kWidestText ? end : nullptr;
}

// What may follow the last number for "%f" to have stopped right there: no
// byte that could continue a decimal, an exponent or a hex form.
bool endsLastNumber(char c) {
    return c == '\0' || c == '\n' || c == '\r' || c == ',' || c == ' ' || c == '\t';
}

bool readGenerally(const char* rest, RecordFields& fields, WoEID& scratch) {
    if (std::sscanf(rest, "%255[^,],%255[^,],%f,%f\n", scratch.city, scratch.country,
                    &scratch.value1, &scratch.value2) != 4) {
        return false;
    }
    fields.city = scratch.city;
    fields.cityLength = std::strlen(scratch.city);
    fields.country = scratch.country;
    fields.countryLength = std::strlen(scratch.country);
    fields.value1 = scratch.value1;
    fields.value2 = scratch.value2;
    fields.shownEscaped = anyShownEscaped(fields.city, fields.cityLength) ||
                          anyShownEscaped(fields.country, fields.countryLength);
    return true;
}

// The plain shape, or false with nothing decided.
bool readPlainly(const char* rest, RecordFields& fields) {
    fields.shownEscaped = false;
    const char* cityEnd = textColumn(rest, fields.cityLength, fields.shownEscaped);
    if (cityEnd == nullptr) {
        return false;
    }
    const char* country = cityEnd + 1;
    const char* countryEnd = textColumn(country, fields.countryLength, fields.shownEscaped);
    if (countryEnd == nullptr) {
        return false;
    }
    const char* first = countryEnd + 1;
    const char* firstEnd = numbertext::plainNumberEnd(first);
    if (*firstEnd != ',' || !numbertext::readPlainFloat(first, firstEnd, fields.value1)) {
        return false;
    }
    const char* second = firstEnd + 1;
    const char* secondEnd = numbertext::plainNumberEnd(second);
    if (!endsLastNumber(*secondEnd) ||
        !numbertext::readPlainFloat(second, secondEnd, fields.value2)) {
        return false;
    }
    fields.city = rest;
    fields.country = country;
    return true;
}

}  // namespace

bool readRecordLine(const char* line, RecordFields& fields, WoEID& scratch) {
    const char* rest = readId(line, fields.id);
    if (rest == nullptr || *rest != ',') {
        return false;
    }
    return readPlainly(rest + 1, fields) || readGenerally(rest + 1, fields, scratch);
}
