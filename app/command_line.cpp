#include "app/command_line.h"

#include <cstring>

namespace {

// The spec named exactly, or the only one the text begins; null otherwise,
// with ambiguous set when several begin with it.
const OptionSpec* findLong(const std::string& name, const std::vector<OptionSpec>& specs,
                           bool& ambiguous) {
    const OptionSpec* found = nullptr;
    int candidates = 0;
    for (const OptionSpec& spec : specs) {
        if (spec.longName == nullptr) {
            continue;
        }
        if (name == spec.longName) {
            ambiguous = false;
            return &spec;
        }
        if (std::strncmp(spec.longName, name.c_str(), name.size()) == 0) {
            found = &spec;
            ++candidates;
        }
    }
    ambiguous = candidates > 1;
    return candidates == 1 ? found : nullptr;
}

const OptionSpec* findShort(char name, const std::vector<OptionSpec>& specs) {
    for (const OptionSpec& spec : specs) {
        if (spec.shortName != 0 && spec.shortName == name) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::vector<OptionSpec>& specs) {
    CommandLine line;
    bool optionsEnded = false;
    for (int i = 1; i < argc && line.error.empty(); ++i) {
        const std::string argument = argv[i];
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
            const std::string name = argument.substr(2, equals - 2);
            bool ambiguous = false;
            const OptionSpec* spec = findLong(name, specs, ambiguous);
            if (spec == nullptr) {
                line.error = std::string(ambiguous ? "ambiguous option '" : "unknown option '") +
                             "--" + name + "'";
            } else if (!spec->takesValue && equals != std::string::npos) {
                line.error = std::string("option '--") + spec->longName + "' takes no value";
            } else if (spec->takesValue && equals != std::string::npos) {
                line.options.push_back({spec, argument.substr(equals + 1)});
            } else if (spec->takesValue && i + 1 >= argc) {
                line.error = std::string("option '--") + spec->longName + "' needs a value";
            } else {
                line.options.push_back({spec, spec->takesValue ? argv[++i] : ""});
            }
            continue;
        }
        // Short options, several flags in one argument, a value attached or next.
        for (std::size_t at = 1; at < argument.size(); ++at) {
            const OptionSpec* spec = findShort(argument[at], specs);
            if (spec == nullptr) {
                line.error = std::string("unknown option '-") + argument[at] + "'";
                break;
            }
            if (!spec->takesValue) {
                line.options.push_back({spec, ""});
                continue;
            }
            if (at + 1 < argument.size()) {
                line.options.push_back({spec, argument.substr(at + 1)});
            } else if (i + 1 < argc) {
                line.options.push_back({spec, argv[++i]});
            } else {
                line.error = std::string("option '-") + spec->shortName + "' needs a value";
            }
            break;
        }
    }
    return line;
}
