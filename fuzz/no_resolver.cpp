// Takes the place of platform/resolver.cpp in the host parse target: every
// name is unknown, so each host text goes to the dotted-quad parse, and no
// DNS query is ever made. Linked ahead of the library archive, which then
// never pulls the real resolver's object.
#include "fuzz/no_resolver.h"

#include "platform/winsock.h"

namespace {

long calls = 0;

}  // namespace

namespace platform {

hostent* gethostbyname(const char* /*name*/) {
    ++calls;
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
}

hostent* gethostbyaddr(const char* /*address*/, int /*length*/, int /*family*/) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
}

}  // namespace platform

long fuzz::resolverCalls() { return calls; }
