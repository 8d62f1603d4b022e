// The list's numbers as text, read and written without the general scanf and
// printf machinery where the result is provably the same byte for byte: the
// loader and the replies use these, and fall back to the C library otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace numbertext {

// Room enough for anything writeFixed or writeInteger writes.
constexpr std::size_t kNumberRoom = 64;

// Reads [first, last) as a float when it is a plain decimal
// "-?digits(.digits)?" that converts to a normal number or zero: the value
// "%f" would read from it, correctly rounded as strtof does. False for any
// other text (signs other than '-', exponents, hex, inf, nan, blanks), and
// for values that overflow or fall below the normal range, which the caller
// leaves to the C library.
bool readPlainFloat(const char* first, const char* last, float& value);

// Where a plain decimal starting at text ends (text itself when none does).
const char* plainNumberEnd(const char* text);

// Writes value as printf's "%f" writes it widened to double (six decimals,
// exactly rounded, ties to even; "inf", "nan" with their signs); answers the
// end of what was written. out has kNumberRoom bytes.
char* writeFixed(char* out, float value);

// Writes value as "%d" does; answers the end.
char* writeInteger(char* out, std::int32_t value);

}  // namespace numbertext
