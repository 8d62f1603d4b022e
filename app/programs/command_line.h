// Command-line options as Unix tools take them: short options (-p 7002,
// -p7002), long ones (--port 7002, --port=7002, or any unambiguous beginning
// of the name), options anywhere among the other arguments, and "--" to end
// them. Portable: the same on every system the programs run on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct OptionDefinition {
    const char* longName;  // without the leading "--"
    char shortName;        // 0: none
    bool takesValue;
};

// What an argument that begins with a single '-' is: one or more short
// options, or an operand like any other argument. A program with long
// options only, whose older command lines gave such arguments as operands,
// takes the second.
enum class SingleDash { ShortOptions, Operand };

// One step through the arguments, in the order they stand.
struct CommandLineItem {
    enum class Kind { Option, Operand, Mistake };
    Kind kind = Kind::Operand;
    const OptionDefinition* definition = nullptr;  // for an option
    // The option's value (empty for one without), the operand, or what is
    // wrong, as one phrase ("unknown option '--colour'").
    std::string text;
};

// Reads the arguments one item at a time, so that a program can judge each
// value where it stands and report the first thing wrong in the line.
// The definitions must outlive the reader.
class CommandLineReader {
public:
    CommandLineReader(int argc, const char* const* argv,
                      const std::vector<OptionDefinition>& definitions,
                      SingleDash singleDash = SingleDash::ShortOptions);
    // The next item; false after the last one, and after a mistake.
    bool next(CommandLineItem& item);

private:
    bool longOption(const std::string& argument, CommandLineItem& item);
    bool shortOption(CommandLineItem& item);
    bool mistake(std::string what, CommandLineItem& item);

    int argc_;
    const char* const* argv_;
    const std::vector<OptionDefinition>& definitions_;
    SingleDash singleDash_;
    int index_ = 1;
    // Where the next short option stands in the argument before index_; 0
    // when no group of short options is under way.
    std::size_t shortAt_ = 0;
    bool optionsEnded_ = false;
    bool stopped_ = false;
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

// The whole line at once: every option and operand, or the first mistake.
CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::vector<OptionDefinition>& definitions);

// Writes the text of --help or --version to standard output, whole: 0, or,
// when it cannot be written (a full disk, a closed output), failureStatus
// once standard error says why, so that a script does not take the answer
// for given.
int writeInformation(const char* program, const char* text, int failureStatus);

// --version's line, "PROGRAM VERSION", written as writeInformation writes.
int writeVersion(const char* program, int failureStatus);
