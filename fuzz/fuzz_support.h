// Helpers shared by the fuzz targets: a check that every driver reports as a
// crash, the console silenced, a scratch file path and A-Z folding.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A failed check aborts: libFuzzer keeps the input as a crash, the replay
// program ends with a failure.
#define FUZZ_CHECK(condition, message)                                                             \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #condition, \
                         message);                                                                 \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace fuzz {

// The code under test prints a line per call: sent to the console it would set
// the speed of the whole run.
inline void silenceStdout() {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(null >= 0, "open /dev/null");
    FUZZ_CHECK(::dup2(null, STDOUT_FILENO) == STDOUT_FILENO, "dup2 onto stdout");
    ::close(null);
}

// A new, empty file of this process, in memory when /dev/shm is there; its path.
inline std::string makeScratchFile(const char* stem) {
    const char* folder = "/dev/shm";
    if (::access(folder, W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string path = std::string(folder) + "/" + stem + ".XXXXXX";
    const int file = ::mkstemp(&path[0]);
    FUZZ_CHECK(file >= 0, "mkstemp");
    ::close(file);
    return path;
}

// Replaces the file's content with data.
inline void writeFile(const std::string& path, const void* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "open scratch file");
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size, "write scratch file");
    FUZZ_CHECK(std::fclose(file) == 0, "close scratch file");
}

inline char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal with A-Z folded and every other byte as it stands: the lookup's rule,
// written out here apart from the code under test.
inline bool equalFolded(const char* left, const char* right) {
    for (;; ++left, ++right) {
        if (foldAscii(*left) != foldAscii(*right)) {
            return false;
        }
        if (*left == '\0') {
            return true;
        }
    }
}

inline std::string folded(const char* text) {
    std::string result(text);
    for (char& c : result) {
        c = foldAscii(c);
    }
    return result;
}

}  // namespace fuzz
