// Compile-time check that the numbers of the surface are the system's: its
// address family, levels, options, controls and limits, read before the
// system's headers, whose macros of the same names would replace them; and
// every error number of the library's table, which holds them by name.
#include <cstddef>
#include <string_view>

#include "platform/win32.h"
#include "platform/winsock.h"

namespace {

// Read here because a name such as SOCKET_ERROR is a macro once the system's headers are in, and
// platform::SOCKET_ERROR would no longer compile. Entries pair with kTheirs by position alone, so
// a number added, dropped or moved here needs the same change there.
constexpr long kOurs[] = {
    platform::WS_AF_INET,    platform::WS_SOCK_STREAM,  platform::WS_IPPROTO_TCP,
    platform::WS_SOL_SOCKET, platform::WS_TCP_NODELAY,  platform::WS_SO_REUSEADDR,
    platform::WS_SO_LINGER,  platform::WS_SO_SNDBUF,    platform::WS_SO_RCVBUF,
    platform::WS_SO_ERROR,   platform::WS_SD_RECEIVE,   platform::WS_SD_SEND,
    platform::WS_SD_BOTH,    platform::WS_FIONBIO,      platform::WS_SOMAXCONN,
    platform::WS_FD_SETSIZE, platform::INVALID_SOCKET,  platform::SOCKET_ERROR,
    platform::kTextFileMode, platform::kBinaryFileMode,
};
// Kept out of kOurs as unsigned long: INADDR_NONE is 0xFFFFFFFF, which a 32-bit signed long cannot
// hold.
constexpr unsigned long kOursInaddrNone = platform::WS_INADDR_NONE;
constexpr unsigned long kOursInaddrAny = platform::WS_INADDR_ANY;
constexpr int kOursExclusiveAddressUse = platform::WS_SO_EXCLUSIVEADDRUSE;

}  // namespace

#include <fcntl.h>

#include "platform/windows/system.h"

namespace {

// The system's side, in the order of kOurs. FIONBIO is unsigned with its top bit set, so without
// the cast the braces would refuse it as narrowing. The plain -1 stands opposite INVALID_SOCKET,
// which the system defines as an unsigned value of all ones.
constexpr long kTheirs[] = {
    AF_INET,     SOCK_STREAM,
    IPPROTO_TCP, SOL_SOCKET,
    TCP_NODELAY, SO_REUSEADDR,
    SO_LINGER,   SO_SNDBUF,
    SO_RCVBUF,   SO_ERROR,
    SD_RECEIVE,  SD_SEND,
    SD_BOTH,     static_cast<long>(FIONBIO),
    SOMAXCONN,   FD_SETSIZE,
    -1,          SOCKET_ERROR,
    _O_TEXT,     _O_BINARY,
};

constexpr bool allEqual() {
    // Both arrays hold long, so equal sizes mean equal counts. This also keeps the loop, which is
    // bounded by kOurs alone, from indexing past the end of kTheirs.
    if (sizeof kOurs != sizeof kTheirs) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof kOurs / sizeof kOurs[0]; ++i) {
        if (kOurs[i] != kTheirs[i]) {
            return false;
        }
    }
    return true;
}

static_assert(allEqual(), "every number of the surface is the system's");
// Compared as unsigned long on both sides, so that no sign conversion enters into it.
static_assert(kOursInaddrNone == INADDR_NONE && kOursInaddrAny == INADDR_ANY,
              "the special addresses are the system's");
static_assert(kOursExclusiveAddressUse == SO_EXCLUSIVEADDRUSE,
              "the exclusive use of an address is the system's option");

// The system's number of every error of the table, by its name.
struct SystemError {
    // The key of the lookup: spelled exactly as the table's record spells it.
    const char* name;
    long number;
};
// The order is free, since records are found by name. A record added to the library's table needs
// its line here, or the build stops.
constexpr SystemError kSystemErrors[] = {
    {"WSA_NOT_ENOUGH_MEMORY", WSA_NOT_ENOUGH_MEMORY},
    {"WSAEINTR", WSAEINTR},
    {"WSAEBADF", WSAEBADF},
    {"WSAEACCES", WSAEACCES},
    {"WSAEFAULT", WSAEFAULT},
    {"WSAEINVAL", WSAEINVAL},
    {"WSAEMFILE", WSAEMFILE},
    {"WSAEWOULDBLOCK", WSAEWOULDBLOCK},
    {"WSAEINPROGRESS", WSAEINPROGRESS},
    {"WSAEALREADY", WSAEALREADY},
    {"WSAENOTSOCK", WSAENOTSOCK},
    {"WSAEDESTADDRREQ", WSAEDESTADDRREQ},
    {"WSAEMSGSIZE", WSAEMSGSIZE},
    {"WSAEPROTOTYPE", WSAEPROTOTYPE},
    {"WSAENOPROTOOPT", WSAENOPROTOOPT},
    {"WSAEPROTONOSUPPORT", WSAEPROTONOSUPPORT},
    {"WSAESOCKTNOSUPPORT", WSAESOCKTNOSUPPORT},
    {"WSAEOPNOTSUPP", WSAEOPNOTSUPP},
    {"WSAEPFNOSUPPORT", WSAEPFNOSUPPORT},
    {"WSAEAFNOSUPPORT", WSAEAFNOSUPPORT},
    {"WSAEADDRINUSE", WSAEADDRINUSE},
    {"WSAEADDRNOTAVAIL", WSAEADDRNOTAVAIL},
    {"WSAENETDOWN", WSAENETDOWN},
    {"WSAENETUNREACH", WSAENETUNREACH},
    {"WSAENETRESET", WSAENETRESET},
    {"WSAECONNABORTED", WSAECONNABORTED},
    {"WSAECONNRESET", WSAECONNRESET},
    {"WSAENOBUFS", WSAENOBUFS},
    {"WSAEISCONN", WSAEISCONN},
    {"WSAENOTCONN", WSAENOTCONN},
    {"WSAESHUTDOWN", WSAESHUTDOWN},
    {"WSAETIMEDOUT", WSAETIMEDOUT},
    {"WSAECONNREFUSED", WSAECONNREFUSED},
    {"WSAELOOP", WSAELOOP},
    {"WSAENAMETOOLONG", WSAENAMETOOLONG},
    {"WSAEHOSTDOWN", WSAEHOSTDOWN},
    {"WSAEHOSTUNREACH", WSAEHOSTUNREACH},
    {"WSAEPROCLIM", WSAEPROCLIM},
    {"WSASYSNOTREADY", WSASYSNOTREADY},
    {"WSAVERNOTSUPPORTED", WSAVERNOTSUPPORTED},
    {"WSANOTINITIALISED", WSANOTINITIALISED},
    {"WSAHOST_NOT_FOUND", WSAHOST_NOT_FOUND},
    {"WSATRY_AGAIN", WSATRY_AGAIN},
    {"WSANO_RECOVERY", WSANO_RECOVERY},
    {"WSANO_DATA", WSANO_DATA},
};

// The index of the first record of the table whose number is not the
// system's, or that has no system number here; -1 when there is none.
constexpr int firstRecordNotTheSystems() {
    int index = 0;
    for (const tarnik::SocketErrorRecord& record : tarnik::kSocketErrors) {
        bool found = false;
        for (const SystemError& system : kSystemErrors) {
            // Compares the text; comparing the pointers of two literals would say nothing about
            // their spelling.
            if (std::string_view(record.name) == system.name) {
                // A name found with another number leaves found false, just as a missing name
                // does, so both end in the same answer.
                found = system.number == record.number;
            }
        }
        if (!found) {
            // Counted from 0: if the third record is the first to differ, the answer is 2.
            return index;
        }
        ++index;
    }
    return -1;
}

static_assert(firstRecordNotTheSystems() < 0,
              "every error number of the table is the system's (firstRecordNotTheSystems() "
              "names the first that is not)");
// The check above runs from the table to this list only, so a line here that the table lacks would
// pass it. The equal counts catch that: with one extra line, the left side is one higher.
static_assert(sizeof kSystemErrors / sizeof kSystemErrors[0] ==
                  sizeof tarnik::kSocketErrors / sizeof tarnik::kSocketErrors[0],
              "every system number checked here is in the table");

}  // namespace
