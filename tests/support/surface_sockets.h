// Sockets of the library's own socket surface (platform::) on 127.0.0.1, for
// the tests that call that surface directly: the same source runs over the
// Linux layer and over the real library on Windows.
#pragma once

#include "platform/winsock.h"

namespace testsupport {

// A new stream socket of the surface.
platform::SOCKET newSurfaceSocket();

// A socket of the surface, closed when it goes.
class SurfaceSocket {
public:
    SurfaceSocket() : handle_(newSurfaceSocket()) {}
    explicit SurfaceSocket(platform::SOCKET handle) : handle_(handle) {}
    SurfaceSocket(const SurfaceSocket&) = delete;
    SurfaceSocket& operator=(const SurfaceSocket&) = delete;
    SurfaceSocket(SurfaceSocket&& other) noexcept : handle_(other.release()) {}
    SurfaceSocket& operator=(SurfaceSocket&& other) noexcept;
    ~SurfaceSocket() { close(); }
    platform::SOCKET get() const { return handle_; }
    platform::SOCKET release();
    void close();

private:
    platform::SOCKET handle_;
};

// 127.0.0.1 at the port, in the surface's address record.
platform::sockaddr_in loopbackAddress(int port);
// The record as the surface's calls take it.
inline const platform::sockaddr* asAddress(const platform::sockaddr_in& address) {
    return reinterpret_cast<const platform::sockaddr*>(&address);
}
inline platform::sockaddr* asAddress(platform::sockaddr_in& address) {
    return reinterpret_cast<platform::sockaddr*>(&address);
}
// The port the socket is bound to, or -1.
int boundPort(platform::SOCKET socket);

}  // namespace testsupport
