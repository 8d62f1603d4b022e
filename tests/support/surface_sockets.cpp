/*
 * Creates stream sockets of platform::, passes their ownership on and converts between ports and
 * loopback addresses. SurfaceSocket holds INVALID_SOCKET while it owns nothing, and release() and
 * close() both leave it so. A test can bind to loopbackAddress(0) and then ask boundPort for the
 * port the system chose.
 */
#include "support/surface_sockets.h"

namespace testsupport {

platform::SOCKET newSurfaceSocket() {
    return platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
}

SurfaceSocket& SurfaceSocket::operator=(SurfaceSocket&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed first, or it would leak when overwritten.
        close();
        handle_ = other.release();
    }
    return *this;
}

platform::SOCKET SurfaceSocket::release() {
    const platform::SOCKET handle = handle_;
    handle_ = platform::INVALID_SOCKET;
    return handle;
}

void SurfaceSocket::close() {
    if (handle_ != platform::INVALID_SOCKET) {
        platform::closesocket(handle_);
        handle_ = platform::INVALID_SOCKET;
    }
}

platform::sockaddr_in loopbackAddress(int port) {
    platform::sockaddr_in address{};
    address.sin_family = platform::WS_AF_INET;
    // In parentheses: a system header may make the name a macro.
    address.sin_port = (platform::htons)(static_cast<platform::u_short>(port));
    // inet_addr already gives network byte order, so no htonl is needed.
    address.sin_addr.s_addr = platform::inet_addr("127.0.0.1");
    return address;
}

int boundPort(platform::SOCKET socket) {
    platform::sockaddr_in address{};
    int length = sizeof address;
    if (platform::getsockname(socket, asAddress(address), &length) != 0) {
        return -1;
    }
    return (platform::ntohs)(address.sin_port);
}

}  // namespace testsupport
