/*
 * Sends standard output to a temporary file and reads it back, and searches console text that a
 * test holds. The constructor moves descriptor 1 and finish() puts it back; the destructor calls
 * finish() too, so leaving the scope ends the redirection. The text helpers share no state with
 * the capture.
 */
#include "support/console.h"

#include "support/files.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

namespace testsupport {

StdoutCapture::StdoutCapture() {
    thread_local std::mt19937_64 names{std::random_device{}()};
    std::error_code error;
    file_ = (std::filesystem::temp_directory_path(error) /
             ("tarnik-capture-" + std::to_string(names())))
                .string();
    // Text buffered earlier must reach the old output now, or it would end up in the capture file.
    std::fflush(stdout);
    savedStdout_ = moveStdoutTo(file_);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    if (finished_) {
        return {};
    }
    finished_ = true;
    // Flushed while descriptor 1 still leads to the file; later, the buffered rest would miss the
    // capture.
    std::fflush(stdout);
    restoreStdout(savedStdout_);
    std::string text = readFile(file_);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    return text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string sanitizerReport(const std::string& console) {
    // The marks are tried in list order, so an earlier mark wins even when another stands higher
    // in the text.
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:"}) {
        const std::size_t at = console.find(mark);
        if (at != std::string::npos) {
            const std::size_t end = console.find('\n', at);
            return console.substr(at, end == std::string::npos ? end : end - at);
        }
    }
    return {};
}

}  // namespace testsupport
