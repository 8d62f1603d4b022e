/*
 * Splits the text at its last colon into an address and a port, checks both, and hands over the
 * result only when all of it is valid. Everything is read into a local copy first, which keeps the
 * caller's value whole on failure.
 */
#include "app/metrics/metrics_address.h"

#include <cstdint>
#include <cstring>

#include "tarnik/net/socket_types.h"

namespace {

constexpr long kHighestPort = 65535;

// Decimal digits alone, up to the highest port.
bool readPort(const char* text, int& port) {
    long value = 0;
    const char* at = text;
    for (; *at >= '0' && *at <= '9'; ++at) {
        value = value * 10 + (*at - '0');
        // Tested after each digit, so a long run of digits cannot overflow: "65536" fails at its
        // last 6.
        if (value > kHighestPort) {
            return false;
        }
    }
    // Refuses an empty port and anything after the digits.
    if (at == text || *at != '\0') {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

}  // namespace

bool parseMetricsAddress(const char* text, MetricsAddress& where) {
    if (text == nullptr) {
        return false;
    }
    MetricsAddress read;
    read.wanted = true;
    const char* const colon = std::strrchr(text, ':');
    if (colon == nullptr) {
        if (!readPort(text, read.port)) {
            return false;
        }
        where = read;
        return true;
    }
    const auto length = static_cast<std::size_t>(colon - text);
    if (length >= sizeof read.address) {
        return false;
    }
    std::memcpy(read.address, text, length);
    read.address[length] = '\0';
    std::uint32_t address = 0;
    if (!tarnik::parseIPv4Address(read.address, &address) || !readPort(colon + 1, read.port)) {
        return false;
    }
    where = read;
    return true;
}
