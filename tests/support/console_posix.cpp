// The system's part of console.h on Linux.
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>

#include "support/console.h"

namespace testsupport {

int moveStdoutTo(const std::string& file) {
    // Close-on-exec stays with fd: the copy dup2 makes lacks it, so a program started meanwhile
    // still writes to the file.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    return saved;
}

void restoreStdout(int saved) {
    // A negative value means no descriptor was kept, so nothing is put back.
    if (saved >= 0) {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
}

std::size_t pendingStdoutBytes() { return __fpending(stdout); }

}  // namespace testsupport
