// A console's text: what this process writes to its standard output, caught
// for a check, and counts and reports read from a console a test has kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// Captures what the process writes to standard output (descriptor 1, C stdio
// included) between construction and finish().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string finish();

private:
    std::string file_;
    int savedStdout_ = -1;
    bool finished_ = false;
};

// The system's part of the capture: descriptor 1 moved to the file, with the
// descriptor it had kept apart (-1 on failure), and put back.
int moveStdoutTo(const std::string& file);
void restoreStdout(int saved);

// The bytes written to stdout that its stdio buffer still holds.
std::size_t pendingStdoutBytes();

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// How often part stands in text, the places not overlapping.
std::size_t countOf(const std::string& text, const std::string& part);

// The first line of a sanitizer's report in a console, empty when there is
// none: a report that does not stop the program would go unseen otherwise.
std::string sanitizerReport(const std::string& console);

}  // namespace testsupport
