#include "app/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace numbertext {

namespace {

constexpr double kMillion = 1e6;
// Below this the scaled value is a whole number of units of 2^-k that a double
// holds exactly: a float's 24-bit significand times 15625 (1e6 = 2^6 * 15625)
// needs 38 bits, and the integer part of the scaled value fits 53.
constexpr double kExactScaledLimit = 9007199254740992.0;  // 2^53
constexpr std::uint64_t kDecimalsUnit = 1000000;
constexpr int kDecimals = 6;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char* writeUnsigned(char* out, std::uint64_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const auto length = static_cast<std::size_t>(end - at);
    std::memcpy(out, at, length);
    return out + length;
}

}  // namespace

const char* plainNumberEnd(const char* text) {
    const char* c = text;
    if (*c == '-') {
        ++c;
    }
    if (!isDigit(*c)) {
        return text;
    }
    while (isDigit(*c)) {
        ++c;
    }
    if (*c == '.' && isDigit(c[1])) {
        ++c;
        while (isDigit(*c)) {
            ++c;
        }
    }
    return c;
}

bool readPlainFloat(const char* first, const char* last, float& value) {
    if (first == last || plainNumberEnd(first) != last) {
        return false;
    }
    float read = 0;
    // Only the plain shape reaches here, so no exponent or hex form can be
    // taken where "%f" would refuse it ("1e" is not "1" to scanf).
    const auto result = std::from_chars(first, last, read, std::chars_format::fixed);
    if (result.ec != std::errc() || result.ptr != last) {
        return false;
    }
    // Subnormal results are left to strtof, so that no difference in how an
    // underflow is reported can matter.
    if (read != 0 && !std::isnormal(read)) {
        return false;
    }
    value = read;
    return true;
}

char* writeFixed(char* out, float value) {
    const double wide = static_cast<double>(value);
    const double scaled = std::fabs(wide) * kMillion;  // exact, see kExactScaledLimit
    if (!(scaled < kExactScaledLimit)) {
        // Large, infinite or not a number: the general conversion.
        return std::to_chars(out, out + kNumberRoom, wide, std::chars_format::fixed, kDecimals).ptr;
    }
    auto units = static_cast<std::uint64_t>(scaled);
    const double rest = scaled - static_cast<double>(units);  // exact
    if (rest > 0.5 || (rest == 0.5 && units % 2 == 1)) {
        ++units;
    }
    if (std::signbit(wide)) {
        *out++ = '-';
    }
    out = writeUnsigned(out, units / kDecimalsUnit);
    *out++ = '.';
    char decimals[kDecimals];
    std::uint64_t fraction = units % kDecimalsUnit;
    for (int i = kDecimals - 1; i >= 0; --i) {
        decimals[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    std::memcpy(out, decimals, kDecimals);
    return out + kDecimals;
}

char* writeInteger(char* out, std::int32_t value) {
    if (value < 0) {
        *out++ = '-';
        return writeUnsigned(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)));
    }
    return writeUnsigned(out, static_cast<std::uint64_t>(value));
}

}  // namespace numbertext
