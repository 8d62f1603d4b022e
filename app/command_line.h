// Command-line options as Unix tools take them: short options (-p 7002,
// -p7002), long ones (--port 7002, --port=7002, or any unambiguous beginning
// of the name), options anywhere among the other arguments, and "--" to end
// them. Portable: the same on every system the programs run on.
#pragma once

#include <string>
#include <vector>

struct OptionDefinition {
    const char* longName;  // without the leading "--"
    char shortName;        // 0: none
    bool takesValue;
};

struct ParsedOption {
    const OptionDefinition* definition;
    std::string value;
};

struct CommandLine {
    std::vector<ParsedOption> options;  // in the order given
    std::vector<std::string> operands;  // the other arguments, in order
    std::string error;                  // empty when the line is usable
};

CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::vector<OptionDefinition>& definitions);

// Writes the text of --help or --version to standard output, whole: 0, or,
// when it cannot be written (a full disk, a closed output), failureStatus
// once standard error says why, so that a script does not take the answer
// for given.
int writeInformation(const char* program, const char* text, int failureStatus);
