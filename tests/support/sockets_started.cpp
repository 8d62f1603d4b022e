// Linked into every test program: it runs as a program that has started the
// socket library, since most tests use sockets without starting the runtime.
// A test that needs the library stopped undoes this start with WSACleanup.
#include "platform/winsock.h"

namespace {

[[maybe_unused]] const bool socketsStartedForTests = [] {
    platform::WSADATA data{};
    return platform::WSAStartup(0x0202, &data) == 0;
}();

}  // namespace
