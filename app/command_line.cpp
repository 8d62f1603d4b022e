/*
 * Turns argv into options, operands and at most one error, in one pass from left to right that
 * ends at the first error. Long names are looked up by findLong and single letters by findShort; a
 * value comes from the same argument or from the next, which the pass then skips. Each parsed
 * option points into the caller's definitions, so that vector must outlive the result unchanged.
 * The information texts are written here too, with their outcome checked.
 */
#include "app/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
        // An exact name wins even after longer names have matched as beginnings: with "port" and
        // "port-file" defined, --port is the first, while --por is ambiguous.
        if (name == definition.longName) {
            ambiguous = false;
            return &definition;
        }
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

CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::vector<OptionDefinition>& definitions) {
    CommandLine line;
    bool optionsEnded = false;
    for (int i = 1; i < argc && line.error.empty(); ++i) {
        const std::string argument = argv[i];
        // A lone "-" is too short for an option and counts as an operand, whereas "-5" is looked
        // up as a short option.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            line.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument[1] == '-') {
            const std::size_t equals = argument.find('=');
            // In --port=7002, equals is 6 and the name takes 4 characters. Without '=' the count
            // is huge, and substr cuts it to the end of the argument.
            const std::string name = argument.substr(2, equals - 2);
            bool ambiguous = false;
            const OptionDefinition* definition = findLong(name, definitions, ambiguous);
            if (definition == nullptr) {
                line.error = std::string(ambiguous ? "ambiguous option '" : "unknown option '") +
                             "--" + name + "'";
            } else if (!definition->takesValue && equals != std::string::npos) {
                line.error = std::string("option '--") + definition->longName + "' takes no value";
            } else if (definition->takesValue && equals != std::string::npos) {
                line.options.push_back({definition, argument.substr(equals + 1)});
            } else if (definition->takesValue && i + 1 >= argc) {
                line.error = std::string("option '--") + definition->longName + "' needs a value";
            } else {
                // The next argument is the value whatever it looks like, "--" included; ++i keeps
                // the loop from reading it again.
                line.options.push_back({definition, definition->takesValue ? argv[++i] : ""});
            }
            continue;
        }
        // Short options, several flags in one argument, a value attached or next.
        for (std::size_t at = 1; at < argument.size(); ++at) {
            const OptionDefinition* definition = findShort(argument[at], definitions);
            if (definition == nullptr) {
                line.error = std::string("unknown option '-") + argument[at] + "'";
                break;
            }
            if (!definition->takesValue) {
                line.options.push_back({definition, ""});
                continue;
            }
            if (at + 1 < argument.size()) {
                // In -vp7002, with v a flag and p taking a value, p gets "7002". An '=' right
                // after the letter would be part of the value.
                line.options.push_back({definition, argument.substr(at + 1)});
            } else if (i + 1 < argc) {
                line.options.push_back({definition, argv[++i]});
            } else {
                line.error = std::string("option '-") + definition->shortName + "' needs a value";
            }
            break;
        }
    }
    return line;
}

int writeInformation(const char* program, const char* text, int failureStatus) {
    // Cleared so that a number left by an earlier call is not given as the reason.
    errno = 0;
    // fputs may only fill the buffer; the flush makes a full disk show here, while the status can
    // still tell of it.
    const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    if (written && std::ferror(stdout) == 0) {
        return 0;
    }
    // Kept before fprintf can change errno, with EIO when the failure left no number.
    const int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
                 std::strerror(error));
    return failureStatus;
}
