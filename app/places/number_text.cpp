#include "app/places/number_text.h"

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

// "00" to "99", so that digits are made two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the last two digits of value at out.
void writePair(char* out, std::uint64_t value) {
    std::memcpy(out, kDigitPairs + 2 * (value % 100), 2);
}

char* writeUnsigned(char* out, std::uint64_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    while (value >= 100) {
        at -= 2;
        writePair(at, value);
        value /= 100;
    }
    if (value >= 10) {
        at -= 2;
        writePair(at, value);
    } else {
        *--at = static_cast<char>('0' + value);
    }
    const auto length = static_cast<std::size_t>(end - at);
    std::memcpy(out, at, length);
    return out + length;
}

// Powers of ten a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMostExactPower = 22;
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;
constexpr int kMostDigits = 19;  // an unsigned 64-bit value holds any 19 digits
// The double bits below a float's significand, and the pattern that puts the
// double exactly halfway between two floats.
constexpr std::uint64_t kBelowFloatMask = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kHalfwayBits = std::uint64_t{1} << 28;

// A plain decimal of few digits read the short way: its digits N and its
// decimals k are exact as doubles, so N / 10^k is the double nearest the
// decimal (one correctly rounded division), and rounding that double to a
// float gives the float nearest the decimal unless the double lies exactly
// halfway between two floats (a halfway point strictly between the decimal
// and the double would be nearer the decimal than the double is). That case,
// long texts and results outside the normal range answer false.
bool readShortDecimal(const char* first, const char* last, float& value) {
    const bool negative = *first == '-';
    const char* c = negative ? first + 1 : first;
    std::uint64_t digits = 0;
    int count = 0;
    int decimals = 0;
    bool inDecimals = false;
    for (; c != last; ++c) {
        if (*c == '.') {
            inDecimals = true;
            continue;
        }
        if (digits != 0 || *c != '0') {
            if (++count > kMostDigits) {
                return false;
            }
        }
        digits = digits * 10 + static_cast<std::uint64_t>(*c - '0');
        decimals += inDecimals ? 1 : 0;
    }
    if (digits >= kExactIntegerLimit || decimals > kMostExactPower) {
        return false;
    }
    if (digits == 0) {
        value = negative ? -0.0f : 0.0f;
        return true;
    }
    const double wide = static_cast<double>(digits) / kExactPowersOfTen[decimals];
    std::uint64_t bits = 0;
    std::memcpy(&bits, &wide, sizeof bits);
    if ((bits & kBelowFloatMask) == kHalfwayBits) {
        return false;
    }
    const auto narrow = static_cast<float>(wide);
    if (!std::isnormal(narrow)) {
        return false;
    }
    value = negative ? -narrow : narrow;
    return true;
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
    if (readShortDecimal(first, last, value)) {
        return true;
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
    const std::uint64_t fraction = units % kDecimalsUnit;
    static_assert(kDecimals == 6, "three pairs of decimals");
    writePair(out, fraction / 10000);
    writePair(out + 2, fraction / 100);
    writePair(out + 4, fraction);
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
