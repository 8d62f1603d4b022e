// The service manager's messages and sockets over the system's: a Unix
// datagram socket for the messages, the inherited descriptors checked and
// taken as they are.
#include "platform/service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/posix/internal.h"

namespace platform {

namespace {

// The first descriptor a service manager hands over.
constexpr int kFirstInheritedDescriptor = 3;

// A decimal number above 0 with nothing after it, or 0.
long positiveNumber(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && value > 0 ? value : 0;
}

bool socketOption(int descriptor, int option, int* value) {
    socklen_t length = sizeof *value;
    return ::getsockopt(descriptor, SOL_SOCKET, option, value, &length) == 0;
}

}  // namespace

int notifyServiceManager(const char* state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    ::sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // A path needs room for its NUL; an abstract name has none.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
        return posix::failWith(WSAEINVAL);
    }
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const auto addressLength =
        static_cast<socklen_t>(offsetof(::sockaddr_un, sun_path) + length + (name[0] == '/'));
    const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return posix::failWithErrno();
    }
    const ssize_t sent = ::sendto(descriptor, state, std::strlen(state), MSG_NOSIGNAL,
                                  reinterpret_cast<const ::sockaddr*>(&address), addressLength);
    const int error = errno;
    ::close(descriptor);
    if (sent < 0) {
        errno = error;
        return posix::failWithErrno();
    }
    return 1;
}

int inheritedListenerCount() {
    const long pid = positiveNumber(std::getenv("LISTEN_PID"));
    if (pid == 0 || pid != static_cast<long>(::getpid())) {
        return 0;
    }
    const long count = positiveNumber(std::getenv("LISTEN_FDS"));
    // Descriptors past the system's reach were never handed.
    return count < 1024 ? static_cast<int>(count) : 0;
}

SOCKET adoptInheritedListener(int index) {
    if (index < 0 || index >= inheritedListenerCount()) {
        return posix::failWith(WSAEINVAL);
    }
    const int descriptor = kFirstInheritedDescriptor + index;
    int domain = 0;
    int type = 0;
    int listening = 0;
    if (!socketOption(descriptor, SO_DOMAIN, &domain) ||
        !socketOption(descriptor, SO_TYPE, &type) ||
        !socketOption(descriptor, SO_ACCEPTCONN, &listening)) {
        return posix::failWith(errno == ENOTSOCK || errno == EBADF ? WSAENOTSOCK
                                                                   : winsockErrorFromErrno(errno));
    }
    // The layer's address records are of IPv4 alone: an IPv6 socket's peers
    // would not fit them.
    if (domain != AF_INET) {
        return posix::failWith(WSAEAFNOSUPPORT);
    }
    if (type != SOCK_STREAM || listening == 0) {
        return posix::failWith(WSAESOCKTNOSUPPORT);
    }
    // Handed over open across the exec; no further program is to inherit it.
    // Blocking, as a listener the layer makes: its accepts wait in the call.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return posix::failWithErrno();
    }
    posix::resetSocketState(descriptor, posix::kLayerSocket | posix::kListening);
    return descriptor;
}

}  // namespace platform
