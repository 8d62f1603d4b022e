/*
 * Turns argv into a stream of items, each an option with its value, an operand or a mistake, and
 * prints the short texts that answer help and version requests. Each call of next takes up the
 * argument at index_, or goes on inside a group of short options while shortAt_ is not 0. The long
 * and short readers may also consume the following argument as a value, so index_ moves in three
 * places. The first mistake is handed out as an item and ends the stream. parseCommandLine drains
 * such a reader into one result.
 */
#include "app/programs/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tarnik/version.h"

namespace {

// The definition named exactly, or the only one the text begins; null otherwise,
// with ambiguous set when several begin with it.
const OptionDefinition* findLong(const std::string& name,
                                 const std::vector<OptionDefinition>& definitions,
                                 bool& ambiguous) {
    const OptionDefinition* found = nullptr;
    int candidates = 0;
    for (const OptionDefinition& definition : definitions) {
        if (definition.longName == nullptr) {
            continue;
        }
        if (name == definition.longName) {
            ambiguous = false;
            return &definition;
        }
        // An exact name returns at once, even after shorter matches were counted. With host and
        // help defined, "ho" finds host, while "h" counts two and is ambiguous.
        if (std::strncmp(definition.longName, name.c_str(), name.size()) == 0) {
            found = &definition;
            ++candidates;
        }
    }
    ambiguous = candidates > 1;
    return candidates == 1 ? found : nullptr;
}

const OptionDefinition* findShort(char name, const std::vector<OptionDefinition>& definitions) {
    for (const OptionDefinition& definition : definitions) {
        if (definition.shortName != 0 && definition.shortName == name) {
            return &definition;
        }
    }
    return nullptr;
}

}  // namespace

CommandLineReader::CommandLineReader(int argc, const char* const* argv,
                                     const std::vector<OptionDefinition>& definitions,
                                     SingleDash singleDash)
    : argc_(argc), argv_(argv), definitions_(definitions), singleDash_(singleDash) {}

bool CommandLineReader::next(CommandLineItem& item) {
    if (stopped_) {
        return false;
    }
    // A group under way comes first: index_ is already past its argument, and moving on would lose
    // the remaining letters.
    if (shortAt_ != 0) {
        return shortOption(item);
    }
    while (index_ < argc_) {
        std::string argument = argv_[index_++];
        // A lone "-" is too short to be an option and becomes an operand, as does everything after
        // "--".
        const bool dash = !optionsEnded_ && argument.size() >= 2 && argument[0] == '-';
        const bool longForm = dash && argument[1] == '-';
        if (!longForm && !(dash && singleDash_ == SingleDash::ShortOptions)) {
            item = {CommandLineItem::Kind::Operand, nullptr, std::move(argument)};
            return true;
        }
        if (argument == "--") {
            optionsEnded_ = true;
            continue;
        }
        if (longForm) {
            return longOption(argument, item);
        }
        shortAt_ = 1;
        return shortOption(item);
    }
    return false;
}

bool CommandLineReader::longOption(const std::string& argument, CommandLineItem& item) {
    const std::size_t equals = argument.find('=');
    // In "--port=7002" equals is 6, so 4 characters are taken. Without '=', npos - 2 is still a
    // huge count, which substr cuts at the end of the text.
    const std::string name = argument.substr(2, equals - 2);
    bool ambiguous = false;
    const OptionDefinition* definition = findLong(name, definitions_, ambiguous);
    if (definition == nullptr) {
        return mistake(
            std::string(ambiguous ? "ambiguous option '" : "unknown option '") + "--" + name + "'",
            item);
    }
    const std::string spelled = std::string("option '--") + definition->longName + "'";
    std::string value;
    if (!definition->takesValue) {
        if (equals != std::string::npos) {
            return mistake(spelled + " takes no value", item);
        }
    } else if (equals != std::string::npos) {
        // Only the first '=' splits, so a value may hold others; "--port=" gives an empty value,
        // left for the caller to judge.
        value = argument.substr(equals + 1);
    } else if (index_ < argc_) {
        // The next argument is taken as it stands, even when it begins with '-' or is "--".
        value = argv_[index_++];
    } else {
        return mistake(spelled + " needs a value", item);
    }
    item = {CommandLineItem::Kind::Option, definition, std::move(value)};
    return true;
}

// Short options, several flags in one argument, a value attached or next.
bool CommandLineReader::shortOption(CommandLineItem& item) {
    const std::string argument = argv_[index_ - 1];
    const char name = argument[shortAt_];
    const OptionDefinition* definition = findShort(name, definitions_);
    if (definition == nullptr) {
        return mistake(std::string("unknown option '-") + name + "'", item);
    }
    std::string value;
    if (!definition->takesValue) {
        // For "-ab" shortAt_ goes from 1 to 2, then to 0, which sends next on to a new argument.
        shortAt_ = shortAt_ + 1 < argument.size() ? shortAt_ + 1 : 0;
    } else {
        if (shortAt_ + 1 < argument.size()) {
            // The rest of the argument is the value, whatever it holds: "-p=7002" gives "=7002".
            value = argument.substr(shortAt_ + 1);
        } else if (index_ < argc_) {
            value = argv_[index_++];
        } else {
            return mistake(std::string("option '-") + name + "' needs a value", item);
        }
        shortAt_ = 0;
    }
    item = {CommandLineItem::Kind::Option, definition, std::move(value)};
    return true;
}

// Answers true because the mistake is itself an item; the call of next after it answers false.
bool CommandLineReader::mistake(std::string what, CommandLineItem& item) {
    stopped_ = true;
    shortAt_ = 0;
    item = {CommandLineItem::Kind::Mistake, nullptr, std::move(what)};
    return true;
}

CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::vector<OptionDefinition>& definitions) {
    CommandLine line;
    CommandLineReader reader(argc, argv, definitions);
    for (CommandLineItem item; reader.next(item);) {
        switch (item.kind) {
            case CommandLineItem::Kind::Option:
                // The definition is kept by pointer, so the definitions must outlive the result
                // too.
                line.options.push_back({item.definition, std::move(item.text)});
                break;
            case CommandLineItem::Kind::Operand:
                line.operands.push_back(std::move(item.text));
                break;
            case CommandLineItem::Kind::Mistake: line.error = std::move(item.text); break;
        }
    }
    return line;
}

int writeInformation(const char* program, const char* text, int failureStatus) {
    errno = 0;
    // fputs may only fill the buffer, so a full disk can first show at the flush.
    const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    if (written && std::ferror(stdout) == 0) {
        return 0;
    }
    // A failure that left errno at 0 is reported as an input/output error.
    const int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
                 std::strerror(error));
    return failureStatus;
}

int writeVersion(const char* program, int failureStatus) {
    char version[64];
    std::snprintf(version, sizeof version, "%s %s\n", program, tarnik::kVersionString);
    return writeInformation(program, version, failureStatus);
}
