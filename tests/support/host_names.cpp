#include "support/host_names.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace testsupport {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Host names ignore case. The cast matters because tolower is undefined for negative char
        // values.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The four numbers of a dotted IPv4 address, or false for any other text.
bool dottedQuad(const std::string& text, unsigned (&parts)[4]) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') {
                return false;
            }
            ++at;
        }
        const std::size_t begin = at;
        unsigned value = 0;
        // Three digits at most keep value from overflowing. A fourth is left unread and fails the
        // next check: "1.2.3.1234" stops before the 4, which is not the end of the text.
        while (at < text.size() && at - begin < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        if (at == begin || value > 255) {
            return false;
        }
        parts[part] = value;
    }
    return at == text.size();
}

struct HostsLine {
    std::string address;
    std::vector<std::string> names;
};

bool givesName(const HostsLine& line, const std::string& name) {
    return std::any_of(line.names.begin(), line.names.end(),
                       [&](const std::string& given) { return sameName(given, name); });
}

// The lines of a hosts file that give an IPv4 address a name, comments left
// out; false when the file cannot be read.
bool ipv4Lines(std::vector<HostsLine>& lines) {
    std::ifstream in(hostsFile());
    if (!in) {
        return false;
    }
    for (std::string text; std::getline(in, text);) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream words(text.substr(0, text.find('#')));
        HostsLine line;
        unsigned parts[4];
        // Blank lines, comment lines and IPv6 entries all drop out here.
        if (!(words >> line.address) || !dottedQuad(line.address, parts)) {
            continue;
        }
        for (std::string name; words >> name;) {
            line.names.push_back(name);
        }
        if (!line.names.empty()) {
            lines.push_back(line);
        }
    }
    return true;
}

// Why the hosts file is not what the system reads first; empty when it is.
std::string whyHostsFileNotFirst() {
    std::ifstream in(resolverOrderFile());
    if (!in) {
        return "there is no " + resolverOrderFile() +
               " to say that the hosts file is read before a name server is asked";
    }
    constexpr std::string_view kHostsLine = "hosts:";
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text.substr(0, text.find('#')));
        std::string word;
        // Only the start of the word is compared, since "hosts:files" without a blank is one word.
        if (!(words >> word) || word.compare(0, kHostsLine.size(), kHostsLine) != 0) {
            continue;
        }
        // The first source follows the colon, directly or after blanks.
        std::string first = word.substr(kHostsLine.size());
        // "hosts:files" has already left "files" in first; "hosts: files dns" left it empty, so
        // the next word is taken. With no source at all it stays empty and is refused below.
        if (first.empty()) {
            words >> first;
        }
        // The first hosts line decides; later ones are not read.
        return first == "files"
                   ? ""
                   : "the hosts line of " + resolverOrderFile() + " does not begin with files";
    }
    return resolverOrderFile() + " has no hosts line, so a name server may be asked first";
}

// Why the lookup could reach a name server: the hosts file is not read
// first, or none of its lines answers the lookup (unanswered says so).
template <typename Answers>
std::string whyNotLocal(const std::string& lookup, Answers answers, const std::string& unanswered) {
    const std::string prefix = lookup + " could reach a name server: ";
    // The order comes first: a matching hosts line proves nothing if another source may be asked
    // before it.
    if (const std::string why = whyHostsFileNotFirst(); !why.empty()) {
        return prefix + why;
    }
    std::vector<HostsLine> lines;
    if (!ipv4Lines(lines)) {
        return prefix + "there is no " + hostsFile();
    }
    for (const HostsLine& line : lines) {
        if (answers(line)) {
            return "";
        }
    }
    return prefix + hostsFile() + " " + unanswered;
}

}  // namespace

std::string whyLookupNotLocal(const std::string& name) {
    return whyNotLocal(
        "a lookup of '" + name + "'", [&](const HostsLine& line) { return givesName(line, name); },
        "gives it no IPv4 address");
}

std::string whyLookupNotLocalLoopback(const std::string& name) {
    if (std::string why = whyLookupNotLocal(name); !why.empty()) {
        return why;
    }
    std::vector<HostsLine> lines;
    // The result can be dropped, as whyLookupNotLocal has just read the same file; no lines would
    // mean no conflict.
    ipv4Lines(lines);
    for (const HostsLine& line : lines) {
        if (givesName(line, name) && line.address != "127.0.0.1") {
            return hostsFile() + " gives '" + name + "' " + line.address +
                   ", not only 127.0.0.1, where the tests listen";
        }
    }
    return "";
}

std::string whyOwnNameLookupNotLocal() {
    const std::string own = machineName();
    return own.empty() ? "this machine gives no name, so a lookup of it could reach a name server"
                       : whyLookupNotLocal(own);
}

std::string whyReverseLookupNotLocal(const std::string& dotted) {
    unsigned wanted[4] = {};
    // Text that is not a dotted address matches no line, so it ends in the "does not name it"
    // reason. Addresses are compared as numbers, not as text.
    const bool valid = dottedQuad(dotted, wanted);
    return whyNotLocal(
        "a reverse lookup of " + dotted,
        [&](const HostsLine& line) {
            unsigned parts[4];
            return valid && dottedQuad(line.address, parts) && std::equal(parts, parts + 4, wanted);
        },
        "does not name it");
}

}  // namespace testsupport
