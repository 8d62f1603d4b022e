// Where the metrics are served: --metrics=[ADDRESS:]PORT, on loopback
// unless an address is given, so that a server does not show its figures
// to every network it is on unless it is told to.
#pragma once

// The address when none is given: this machine alone.
constexpr const char* kMetricsDefaultAddress = "127.0.0.1";

struct MetricsAddress {
    // False: no metrics port.
    bool wanted = false;
    // A dotted IPv4 address and its NUL.
    char address[16] = "127.0.0.1";
    // 0 lets the system pick one.
    int port = 0;
};

// Reads "PORT" or "ADDRESS:PORT": PORT a decimal number from 0 to 65535,
// ADDRESS a dotted IPv4 address (four numbers from 0 to 255, never a name).
// True with where filled in and wanted; false, where untouched, for any
// other text.
bool parseMetricsAddress(const char* text, MetricsAddress& where);
