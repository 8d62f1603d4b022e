// Name lookups whose results belong to the calling thread, as the socket
// library's do: the system's reentrant resolver fills thread-local records.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/posix/internal.h"
#include "platform/winsock.h"

namespace platform {

namespace {

constexpr int kMaxAddresses = 16;
constexpr std::size_t kMaxName = NI_MAXHOST;

// One thread's latest answer. The pointers in entry, aliases and addressList lead back into the
// same record, so it must not be copied or moved, and the thread's next successful lookup
// overwrites it.
struct HostRecord {
    hostent entry;
    char name[kMaxName];
    char* aliases[1];
    // One slot more than the addresses, for the null that ends the list.
    char* addressList[kMaxAddresses + 1];
    u_long addresses[kMaxAddresses];
};

// On the heap, taken by a thread's first lookup: in thread-local storage it
// would lengthen every thread's start and take stack pages of threads that
// never look a name up.
thread_local HostRecord* hostRecord = nullptr;

// Holds nothing itself: its destructor frees the thread's record when the thread ends.
struct HostRecordOwner {
    HostRecordOwner() = default;
    HostRecordOwner(const HostRecordOwner&) = delete;
    HostRecordOwner& operator=(const HostRecordOwner&) = delete;
    ~HostRecordOwner() {
        delete hostRecord;
        hostRecord = nullptr;
    }
};

HostRecord* myHostRecord() {
    if (hostRecord == nullptr) {
        hostRecord = new (std::nothrow) HostRecord;
        // Constructed when control first passes here, so only threads that look a name up run the
        // destructor. After a failed allocation it deletes null, which does nothing, and the next
        // lookup tries again.
        thread_local HostRecordOwner owner;
    }
    return hostRecord;
}

// Copies its arguments into the thread's record, so the caller's buffers may go afterwards. The
// count must not exceed kMaxAddresses; nothing here checks it.
hostent* fillRecord(const char* name, const u_long* addresses, int count) {
    HostRecord* const mine = myHostRecord();
    if (mine == nullptr) {
        WSASetLastError(WSAENOBUFS);
        return nullptr;
    }
    HostRecord& record = *mine;
    // A name too long for the record is cut, and still terminated.
    std::snprintf(record.name, sizeof record.name, "%s", name);
    record.aliases[0] = nullptr;
    for (int i = 0; i < count; ++i) {
        record.addresses[i] = addresses[i];
        record.addressList[i] = reinterpret_cast<char*>(&record.addresses[i]);
    }
    record.addressList[count] = nullptr;
    record.entry.h_name = record.name;
    record.entry.h_aliases = record.aliases;
    record.entry.h_addrtype = WS_AF_INET;
    record.entry.h_length = 4;
    record.entry.h_addr_list = record.addressList;
    return &record.entry;
}

// Digits and dots only: an address text, never a name to look up.
bool looksNumeric(const char* text) {
    // Without this test an empty text would pass the loop and count as numeric.
    if (*text == '\0') {
        return false;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if ((*c < '0' || *c > '9') && *c != '.') {
            return false;
        }
    }
    return true;
}

// Turns a resolver code into a socket error number; codes without a case of their own, EAI_SYSTEM
// among them, become WSANO_RECOVERY.
int lookupError(int code) {
    switch (code) {
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
        case EAI_NODATA: return WSANO_DATA;
#endif
        case EAI_MEMORY: return WSAENOBUFS;
        default: return WSANO_RECOVERY;
    }
}

}  // namespace

hostent* gethostbyname(const char* name) {
    if (!posix::socketsStarted()) {
        WSASetLastError(WSANOTINITIALISED);
        return nullptr;
    }
    if (name == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    // Only a complete dotted quad stands for an address; shortened forms such
    // as "1.2.3" are not taken as addresses, nor looked up as names.
    if (looksNumeric(name)) {
        ::in_addr address{};
        if (::inet_pton(AF_INET, name, &address) != 1) {
            WSASetLastError(WSAHOST_NOT_FOUND);
            return nullptr;
        }
        const u_long value = address.s_addr;
        return fillRecord(name, &value, 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name, nullptr, &hints, &found);
    if (code != 0) {
        WSASetLastError(lookupError(code));
        return nullptr;
    }
    u_long addresses[kMaxAddresses];
    int count = 0;
    // Takes up to kMaxAddresses distinct addresses in the resolver's order: A, B, A is stored as
    // A, B. Further ones are dropped.
    for (const addrinfo* a = found; a != nullptr && count < kMaxAddresses; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) {
            continue;
        }
        const u_long value = reinterpret_cast<const ::sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (int i = 0; i < count; ++i) {
            seen = seen || addresses[i] == value;
        }
        if (!seen) {
            addresses[count++] = value;
        }
    }
    // The resolver sets the canonical name on the first result only. It points into that list, so
    // the list is freed only after fillRecord has copied the name.
    const char* canonical =
        found != nullptr && found->ai_canonname != nullptr ? found->ai_canonname : name;
    hostent* entry = nullptr;
    if (count > 0) {
        entry = fillRecord(canonical, addresses, count);
    } else {
        WSASetLastError(WSANO_DATA);
    }
    ::freeaddrinfo(found);
    return entry;
}

hostent* gethostbyaddr(const char* address, int length, int family) {
    if (!posix::socketsStarted()) {
        WSASetLastError(WSANOTINITIALISED);
        return nullptr;
    }
    if (address == nullptr || length != 4 || family != WS_AF_INET) {
        WSASetLastError(address == nullptr ? WSAEFAULT : WSAEAFNOSUPPORT);
        return nullptr;
    }
    ::sockaddr_in system{};
    system.sin_family = AF_INET;
    // Copied bytewise, since a char pointer need not be aligned for an address; the bytes stay in
    // network order.
    std::memcpy(&system.sin_addr.s_addr, address, 4);
    char name[kMaxName];
    // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
    // as the name.
    const int code = ::getnameinfo(reinterpret_cast<const ::sockaddr*>(&system), sizeof system,
                                   name, sizeof name, nullptr, 0, NI_NAMEREQD);
    if (code != 0) {
        WSASetLastError(lookupError(code));
        return nullptr;
    }
    const u_long value = system.sin_addr.s_addr;
    return fillRecord(name, &value, 1);
}

}  // namespace platform
