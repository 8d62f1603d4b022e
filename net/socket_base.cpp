/*
 * Holds the socket work that endpoints share: stream options, buffer sizes, the local port, host
 * name lookups, address texts and a wait on several endpoints at once. The option and port helpers
 * work on a bare handle. Lookups copy the address bytes out of the resolver's answer and keep them
 * in network byte order until ipToText turns them into text. hostToIPText parses a dotted address
 * itself when the resolver has no answer.
 */
#include "tarnik/net/socket_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/winsock.h"

namespace {

constexpr int kEnabled = 1;
constexpr int kLingerSeconds = 1000;
// The linger record holds its time in 16 bits.
constexpr int kLongestLinger = 0xffff;
constexpr int kHostNameBuffer = 256;
constexpr int kLocalIPNameBuffer = 250;

// Copies at most length characters; terminates when the text is shorter.
void copyName(char* buffer, const char* name, int length) {
    if (buffer == nullptr || length <= 0) {
        return;
    }
    // strncpy fills the unused rest with zero bytes, so buffer must really hold length bytes. With
    // length 4, "host" takes all four and no terminator is written.
    std::strncpy(buffer, name, static_cast<std::size_t>(length));
}

bool setOption(int handle, int level, int option, const void* value, int length) {
    return platform::setsockopt(handle, level, option, static_cast<const char*>(value), length) >=
           0;
}

}  // namespace

// Each option is tried on its own: a refusal prints the caller's message and the next option is
// still set. The caller gets no result to check.
void TARNIKnet_socketbase_c::setStreamOptions(int handle, bool listener,
                                              const StreamOptionMessages& messages) {
    const int noDelay = kEnabled;
    const int reuseFlag = kEnabled;
    if (!setOption(handle, platform::WS_IPPROTO_TCP, platform::WS_TCP_NODELAY, &noDelay,
                   sizeof noDelay)) {
        std::printf("%s", messages.noDelay);
    }
    const int addressOption =
        listener ? platform::WS_SO_LISTENER_ADDRESS : platform::WS_SO_REUSEADDR;
    if (!setOption(handle, platform::WS_SOL_SOCKET, addressOption, &reuseFlag, sizeof reuseFlag)) {
        std::printf("%s", messages.reuseAddress);
    }
    if (!setLingerOn(handle)) {
        std::printf("%s", messages.linger);
    }
}

// With linger on, closing a blocking socket may wait for unsent data to be delivered, here for up
// to 1000 seconds.
bool TARNIKnet_socketbase_c::setLingerOn(int handle) {
    return setLingerOption(handle, true, kLingerSeconds);
}

bool TARNIKnet_socketbase_c::setLingerOption(int handle, bool on, int seconds) {
    // Clamped before the cast to 16 bits: 65536 would otherwise wrap to 0, which with linger on
    // drops unsent data at close instead of waiting. So 70000 becomes 65535, and -5 becomes 0.
    const platform::linger lingerData{
        static_cast<platform::u_short>(on ? 1 : 0),
        static_cast<platform::u_short>(std::clamp(seconds, 0, kLongestLinger))};
    return setOption(handle, platform::WS_SOL_SOCKET, platform::WS_SO_LINGER, &lingerData,
                     sizeof lingerData);
}

int TARNIKnet_socketbase_c::localPortOf(int handle) {
    platform::sockaddr_in name{};
    int size = sizeof name;
    // A socket with no local address answers port 0.
    platform::getsockname(handle, reinterpret_cast<platform::sockaddr*>(&name), &size);
    return platform::ntohs(name.sin_port);
}

// Both endpoint classes print the connection's texts: that is how the
// messages have always read.
void TARNIKnet_socketbase_c::setBufferSize(int handle, bool forRead, int value) {
    const int option = forRead ? platform::WS_SO_RCVBUF : platform::WS_SO_SNDBUF;
    if (!setOption(handle, platform::WS_SOL_SOCKET, option, &value, sizeof value)) {
        std::printf(forRead ? "TARNIKnet_tcpClient_c::setSockOptions: Cannot create a large "
                              "enough socket buffer for Read.\n"
                            : "TARNIKnet_tcpClient_c::setSockOptions: Cannot create a large "
                              "enough socket buffer for Write.\n");
    }
}

TARNIKnet_socketbase_c::TARNIKnet_socketbase_c() { initStatistics(); }

TARNIKnet_socketbase_c::~TARNIKnet_socketbase_c() = default;

// Answers 0, the number a client also holds after Close; the printed line shows that the call
// reached the base class.
int TARNIKnet_socketbase_c::socketHandle() {
    std::printf("In Socketbase\n");
    return 0;
}

void TARNIKnet_socketbase_c::localHostName(char* buffer, int length) {
    char name[kHostNameBuffer];
    if (platform::gethostname(name, kHostNameBuffer) < 0) {
        if (buffer != nullptr && length > 0) {
            buffer[0] = '\0';
        }
        return;
    }
    // gethostname need not terminate a name that it had to cut, and the lookups read up to the
    // terminator.
    name[kHostNameBuffer - 1] = '\0';
    canonicalHostName(name, buffer, length);
}

// Looks up the name's first address, then the name of that address, and gives the second name if
// it differs. The comparison minds case. Whenever a lookup fails or the names agree, the given
// name is copied unchanged.
void TARNIKnet_socketbase_c::canonicalHostName(const char* name, char* buffer, int length) {
    const platform::hostent* forward = platform::gethostbyname(name);
    if (forward != nullptr && forward->h_addr_list != nullptr &&
        forward->h_addr_list[0] != nullptr) {
        // Copied out first, because both lookups may answer from the same static storage and the
        // second would overwrite it.
        char address[4];
        std::memcpy(address, forward->h_addr_list[0], sizeof address);
        const platform::hostent* reverse =
            platform::gethostbyaddr(address, sizeof address, platform::WS_AF_INET);
        if (reverse != nullptr && std::strcmp(reverse->h_name, name) != 0) {
            copyName(buffer, reverse->h_name, length);
            return;
        }
    }
    copyName(buffer, name, length);
}

// Gives the first IPv4 address of this host's name in network byte order, or 0 when there is none.
// Failed calls print a line; an entry without a usable address does not.
std::uint32_t TARNIKnet_socketbase_c::localIP() {
    char name[kLocalIPNameBuffer];
    if (platform::gethostname(name, kLocalIPNameBuffer) == platform::SOCKET_ERROR) {
        std::printf("Error calling gethostname.\n");
        return 0;
    }
    name[kLocalIPNameBuffer - 1] = '\0';
    const platform::hostent* entry = platform::gethostbyname(name);
    if (entry == nullptr) {
        std::printf("Error calling gethostbyname.\n");
        return 0;
    }
    if (entry->h_addrtype != platform::WS_AF_INET || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        return 0;
    }
    std::uint32_t address = 0;
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return address;
}

void TARNIKnet_socketbase_c::localIPText(char* buffer) { ipToText(localIP(), buffer); }

void TARNIKnet_socketbase_c::ipToText(std::uint32_t address, char* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (address == 0) {
        buffer[0] = '\0';
        return;
    }
    platform::in_addr in{};
    in.s_addr = address;
    const char* text = platform::inet_ntoa(in);
    if (text == nullptr) {
        buffer[0] = '\0';
        return;
    }
    std::strcpy(buffer, text);
}

// Answers 1 with the address in ipText, or 0 with the question-mark text there and the lookup's
// error in errno. ipText must not be null, as the failure path copies into it directly.
int TARNIKnet_socketbase_c::hostToIPText(const char* host, char* ipText) {
    constexpr const char* kUnresolved = "?.?.?.?";
    constexpr unsigned kMaxPart = 255;
    // Reads "%u.%u.%u.%u" as the formatted-input rules do (blanks before a
    // number skipped, a sign accepted, text after the fourth number ignored)
    // and answers the count of numbers matched. Unlike sscanf, a number keeps
    // its size: one beyond 32 bits, or a negative one, counts as above 255
    // instead of wrapping into range (4294967297 would otherwise read as 1).
    const auto scanDottedQuad = [](const char* position, unsigned* parts) {
        const auto isBlank = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        };
        const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        int matched = 0;
        for (; matched < 4; ++matched) {
            if (matched > 0) {
                // The dot must follow the number at once: "1 .2" stops after one number, while "1.
                // 2" goes on, since blanks are skipped after the dot.
                if (*position != '.') {
                    break;
                }
                ++position;
            }
            while (isBlank(*position)) {
                ++position;
            }
            bool negative = false;
            if (*position == '+' || *position == '-') {
                negative = *position == '-';
                ++position;
            }
            if (!isDigit(*position)) {
                break;
            }
            unsigned value = 0;
            for (; isDigit(*position); ++position) {
                // Digits are still consumed once the value passes 255, but no longer added, so it
                // cannot overflow: 4294967297 goes 4, 42, 429 and stays there.
                if (value <= kMaxPart) {
                    value = value * 10 + static_cast<unsigned>(*position - '0');
                }
            }
            // "-0" passes as 0, while "-1" becomes 256 and fails the range check.
            parts[matched] = negative && value != 0 ? kMaxPart + 1 : value;
        }
        return matched;
    };

    // No text at all is taken as empty text rather than read through.
    const char* text = host != nullptr ? host : "";
    const platform::hostent* entry = platform::gethostbyname(text);
    if (entry != nullptr && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
        std::uint32_t address = 0;
        std::memcpy(&address, entry->h_addr_list[0], sizeof address);
        ipToText(address, ipText);
        return 1;
    }
    // Why the text did not resolve, for errno when the parse fails too (an
    // entry without addresses is a name without data).
    const int lookupError = entry == nullptr ? platform::WSAGetLastError() : platform::WSANO_DATA;
    const auto unresolved = [&] {
        std::strcpy(ipText, kUnresolved);
        errno = lookupError;
        return 0;
    };
    unsigned parts[4] = {0, 0, 0, 0};
    const int matched = scanDottedQuad(text, parts);
    // Printed whenever the lookup fails, even if the parsed numbers then give a valid address.
    std::printf("Unable to resolve hostname: %s\n", text);
    if (matched == 0) {
        std::printf("Unable to resolve hostname:%s\n", text);
        return unresolved();
    }
    // Short forms are refused: "10.1" matches two numbers and fails, though both are in range.
    if (matched < 4 || parts[0] > kMaxPart || parts[1] > kMaxPart || parts[2] > kMaxPart ||
        parts[3] > kMaxPart) {
        std::printf("Unable to resolve host name: %s \n", text);
        return unresolved();
    }
    const std::uint32_t hostOrder =
        (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    ipToText(platform::htonl(hostOrder), ipText);
    return 1;
}

// Answers 1 when an entry is readable. On 0, errno is 0 for a time-out or holds the error number,
// and flags is untouched. A null timeout waits without limit.
int TARNIKnet_socketbase_c::waitForReadable(TARNIKnet_socketbase_c** entries, int* flags, int count,
                                            tarnik::TimeValue* timeout) {
    platform::fd_set readSet;
    platform::fdZero(&readSet);
    int highest = 0;
    for (int i = 0; i < count; ++i) {
        if (entries[i] == nullptr) {
            continue;
        }
        const int handle = entries[i]->socketHandle();
        platform::fdAdd(handle, &readSet);
        // select wants the highest handle plus one: handles 3 and 7 make it 8.
        if (handle > highest) {
            highest = handle;
        }
    }
    // The caller's time-out, unchanged.
    platform::timeval limit{};
    if (timeout != nullptr) {
        limit = platform::timevalOf(*timeout);
    }
    const int ready = platform::select(highest + 1, &readSet, nullptr, nullptr,
                                       timeout != nullptr ? &limit : nullptr);
    if (ready <= 0) {
        // errno tells a failure from a time-out.
        errno = ready == platform::SOCKET_ERROR ? platform::WSAGetLastError() : 0;
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (entries[i] != nullptr) {
            // select has left only the readable handles in the set. The handle is asked for again,
            // so it must be the same as in the first loop. A null entry's flag keeps its old
            // value.
            flags[i] = platform::fdIsSet(entries[i]->socketHandle(), &readSet) ? 1 : 0;
        }
    }
    return 1;
}
