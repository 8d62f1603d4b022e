#include "app/place_list.h"

#include "app/reply_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kLineBuffer = 256;
constexpr char kUnfilled = '\x01';
// What an index entry takes beyond its city and reply text, at most.
constexpr std::size_t kEntryOverhead = 24;

bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads what is left of a line that did not fit the buffer. True when it was
// no more than the line end, so the piece already read was the whole line.
bool skipRestOfLine(std::FILE* file) {
    bool onlyLineEnd = true;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c == '\n') {
            return onlyLineEnd;
        }
        if (c != '\r') {
            onlyLineEnd = false;
        }
    }
    return onlyLineEnd;
}

// The number of lines and bytes of the file, read ahead so that the records
// and the index are stored once, without the copies and the peak of twice
// the list that growing by doubling would cost on a large file.
struct FileSize {
    std::size_t lines = 0;
    std::size_t bytes = 0;
};

FileSize measure(std::FILE* file) {
    constexpr std::size_t kChunk = 1 << 16;
    std::vector<char> chunk(kChunk);
    FileSize size;
    char last = '\n';
    for (std::size_t n; (n = std::fread(chunk.data(), 1, kChunk, file)) > 0;) {
        for (std::size_t i = 0; i < n; ++i) {
            size.lines += chunk[i] == '\n' ? 1 : 0;
        }
        size.bytes += n;
        last = chunk[n - 1];
    }
    std::rewind(file);
    size.lines += last != '\n' ? 1 : 0;
    return size;
}

}  // namespace

int WoEID::writeReply(char* block) const {
    ReplyText text(block);
    text.appendNumber(id);
    text.append(",");
    text.append(city);
    text.append(",");
    text.append(country);
    text.append(",");
    text.appendFixed(value1);
    text.append(",");
    text.appendFixed(value2);
    return text.finish();
}

void WoEID::print() const {
    std::printf("%d,%s,%s,%f,%f\n", id, city, country, static_cast<double>(value1),
                static_cast<double>(value2));
}

char* WoEIDList::trimLeft(char* line) {
    if (line[0] == '\0') {
        return line;
    }
    std::size_t skip = 0;
    while (isLeadingSpace(line[skip])) {
        ++skip;
    }
    if (skip > 0) {
        std::memmove(line, line + skip, std::strlen(line + skip) + 1);
    }
    return line;
}

void WoEIDList::load(const char* fileName) {
    std::FILE* file = std::fopen(fileName, "rt");
    if (file == nullptr) {
        return;
    }
    std::printf("WOEID Filename: %s\n", fileName);
    const FileSize size = measure(file);
    places.reserve(places.size() + size.lines);
    // A city is at most its line, and its reply the line with the numbers
    // written out: twice the file is room enough for all but odd lists.
    index.reserve(places.size() + size.lines, size.lines * kEntryOverhead + 2 * size.bytes);
    char line[kLineBuffer];
    char reply[kBlockSize];
    while (!std::feof(file)) {
        line[0] = '\0';
        // fgets puts its terminator in the last byte only when it filled the
        // buffer; a NUL inside the line cannot hide that.
        line[kLineBuffer - 1] = kUnfilled;
        if (std::fgets(line, kLineBuffer, file) == nullptr && std::ferror(file)) {
            break;
        }
        // A line that filled the buffer without its line end is longer than a
        // record may be: it is refused whole, and its tail is not a record.
        const bool filled = line[kLineBuffer - 1] == '\0' && line[kLineBuffer - 2] != '\n';
        if (filled && !skipRestOfLine(file)) {
            std::printf("Error reading problem\n");
            continue;
        }
        trimLeft(line);
        if (line[0] == '\0') {
            continue;
        }
        WoEID record{};
        if (std::sscanf(line, "%d,%255[^,],%255[^,],%f,%f\n", &record.id, record.city,
                        record.country, &record.value1, &record.value2) == 5) {
            places.push_back(record);
            const int length = record.writeReply(reply);
            index.add(static_cast<std::uint32_t>(places.size() - 1), record.city, reply,
                      static_cast<std::size_t>(length));
        } else {
            std::printf("Error reading problem\n");
        }
    }
    std::fclose(file);
}

void WoEIDList::printAll() const {
    for (const WoEID& place : places) {
        place.print();
    }
}

const WoEID* WoEIDList::lookup(const char* name) const {
    PlaceIndex::Entry entry{};
    return index.find(name, entry) ? &places[entry.position] : nullptr;
}

const char* WoEIDList::replyFor(const char* name, std::size_t& length) const {
    PlaceIndex::Entry entry{};
    if (!index.find(name, entry)) {
        return nullptr;
    }
    length = entry.length;
    return entry.text;
}

bool WoEIDList::find(const char* name, WoEID& record) const {
    const WoEID* found = lookup(name);
    if (found == nullptr) {
        return false;
    }
    record = *found;
    return true;
}
