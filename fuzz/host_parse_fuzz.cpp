// Arbitrary host text through hostToIPText with a resolver that knows no
// name, so the dotted-quad parse decides; checked against a parse of our own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/no_resolver.h"
#include "tarnik/net/socket_base.h"

namespace {

bool isScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%u" as the C library reads it: blanks skipped, an optional sign, then
// decimal digits. A number too large for 32 bits, or a negative one other
// than zero, reads as the largest value instead of wrapping around.
bool scanUnsigned(const char*& text, std::uint32_t& value) {
    while (isScanSpace(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return false;
    }
    unsigned long number = 0;
    bool overflow = false;
    constexpr unsigned long kMax = ~0ul;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const auto digit = static_cast<unsigned long>(*text - '0');
        if (number > (kMax - digit) / 10) {
            overflow = true;
        }
        number = number * 10 + digit;
    }
    // The number keeps its size: beyond 32 bits, or negative and not zero, it
    // is above 255 and must not wrap into range.
    value = overflow || number > 0xffffffffUL || (negative && number != 0)
                ? 0xffffffffU
                : static_cast<std::uint32_t>(number);
    return true;
}

// "%u.%u.%u.%u" with every number at most 255; trailing text is ignored.
bool referenceParse(const char* text, std::uint32_t (&parts)[4]) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*text != '.') {
                return false;
            }
            ++text;
        }
        if (!scanUnsigned(text, parts[i]) || parts[i] > 255) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool silenced = (fuzz::silenceStdout(), true);
    (void)silenced;

    // The host text is the input up to its first NUL, in a block just large
    // enough to hold it; the answer goes into the 16 bytes that a caller owes.
    const std::unique_ptr<char[]> host(new char[size + 1]);
    std::memcpy(host.get(), data, size);
    host[size] = '\0';
    constexpr std::size_t kTextSize = 16;
    const std::unique_ptr<char[]> ipText(new char[kTextSize]);
    std::memset(ipText.get(), 0xA5, kTextSize);

    const long callsBefore = fuzz::resolverCalls();
    const int result = TARNIKnet_socketbase_c::hostToIPText(host.get(), ipText.get());
    FUZZ_CHECK(fuzz::resolverCalls() == callsBefore + 1, "the resolver stand-in was not asked");

    FUZZ_CHECK(std::memchr(ipText.get(), '\0', kTextSize) != nullptr,
               "text not terminated within 16 bytes");
    std::uint32_t parts[4] = {0, 0, 0, 0};
    if (!referenceParse(host.get(), parts)) {
        FUZZ_CHECK(result == 0, "accepted a host that is no dotted quad");
        FUZZ_CHECK(std::strcmp(ipText.get(), "?.?.?.?") == 0, "refusal without ?.?.?.?");
        return 0;
    }
    FUZZ_CHECK(result == 1, "refused a valid dotted quad");
    char expected[kTextSize] = "";
    if ((parts[0] | parts[1] | parts[2] | parts[3]) != 0) {
        std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", parts[0], parts[1], parts[2],
                      parts[3]);
    }
    FUZZ_CHECK(std::strlen(ipText.get()) <= 15, "dotted text longer than 15 characters");
    FUZZ_CHECK(std::strcmp(ipText.get(), expected) == 0, "dotted text differs from the parse");
    return 0;
}
