// A user of the library, installed or in its tree: this unit includes it as
// <tarnik/tarnik.h>, the other one as "tarnik/tarnik.h".
#include <tarnik/tarnik.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int listedBytes();

int main() {
    // 127.0.0.1 in network byte order.
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::uint32_t address = 0;
    std::memcpy(&address, loopback, sizeof address);
    char text[16];
    TARNIKnet_socketbase_c::ipToText(address, text);
    if (std::strcmp(text, "127.0.0.1") != 0) {
        std::printf("ipToText gave \"%s\"\n", text);
        return 1;
    }
    const int bytes = listedBytes();
    if (bytes != 12) {
        std::printf("the scatter/gather list holds %d bytes\n", bytes);
        return 1;
    }
    std::printf("tarnik consumer %s: %s, %d bytes listed\n", tarnik::kVersionString, text, bytes);
    return 0;
}
