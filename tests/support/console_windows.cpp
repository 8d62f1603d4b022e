// The system's part of console.h on Windows: the run-time's descriptors.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/console.h"

namespace testsupport {

int moveStdoutTo(const std::string& file) {
    const int fd =
        ::_open(file.c_str(), _O_RDWR | _O_BINARY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return -1;
    }
    const int saved = ::_dup(1);
    ::_dup2(fd, 1);
    ::_close(fd);
    return saved;
}

void restoreStdout(int saved) {
    if (saved >= 0) {
        ::_dup2(saved, 1);
        ::_close(saved);
    }
}

std::size_t pendingStdoutBytes() {
    // The run-time's stream: bytes from the buffer's start to the write position.
    return stdout->_base == nullptr ? 0 : static_cast<std::size_t>(stdout->_ptr - stdout->_base);
}

}  // namespace testsupport
