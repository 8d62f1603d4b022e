#include "app/place_list.h"

#include "app/reply_text.h"

#include <cerrno>
#include <cstdint>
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

// A record has five columns, so four commas, within 255 characters: only such
// a line is counted, so that a file of blank or stray lines reserves nothing.
constexpr std::size_t kRecordCommas = 4;
constexpr std::size_t kLongestLine = kLineBuffer - 1;

// The lines of the file that may be records and their bytes, read ahead so
// that the records and the index are stored once, without the copies and the
// peak of twice the list that growing by doubling would cost on a large file.
struct FileSize {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    int error = 0;
};

class LineCounter {
public:
    void add(char c) {
        ++length_;
        if (c == ',') {
            ++commas_;
        } else if (c == '\n') {
            end();
        }
    }
    void end() {
        if (commas_ >= kRecordCommas && length_ <= kLongestLine + 1) {
            ++size_.lines;
            size_.bytes += length_;
        }
        length_ = 0;
        commas_ = 0;
    }
    FileSize& size() { return size_; }

private:
    FileSize size_;
    std::size_t length_ = 0;
    std::size_t commas_ = 0;
};

FileSize measure(std::FILE* file) {
    constexpr std::size_t kChunk = 1 << 16;
    std::vector<char> chunk(kChunk);
    LineCounter counter;
    for (std::size_t n; (n = std::fread(chunk.data(), 1, kChunk, file)) > 0;) {
        for (std::size_t i = 0; i < n; ++i) {
            counter.add(chunk[i]);
        }
    }
    counter.end();
    if (std::ferror(file) != 0) {
        counter.size().error = errno != 0 ? errno : EIO;
    }
    std::rewind(file);
    return counter.size();
}

bool isNumberSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The id column as "%d" reads it (blanks, a sign, digits), but refusing a
// number outside the 32-bit range instead of taking a clipped one. Answers
// where the column ends, or null.
const char* readId(const char* line, std::int32_t& id) {
    constexpr std::int64_t kLowest = INT32_MIN;
    constexpr std::int64_t kHighest = INT32_MAX;
    const char* c = line;
    while (isNumberSpace(*c)) {
        ++c;
    }
    const bool negative = *c == '-';
    if (*c == '-' || *c == '+') {
        ++c;
    }
    if (*c < '0' || *c > '9') {
        return nullptr;
    }
    std::int64_t value = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + (*c - '0');
        if (value > kHighest + 1) {
            return nullptr;
        }
    }
    value = negative ? -value : value;
    if (value < kLowest || value > kHighest) {
        return nullptr;
    }
    id = static_cast<std::int32_t>(value);
    return c;
}

// The whole record, or false.
bool parseRecord(const char* line, WoEID& record) {
    const char* rest = readId(line, record.id);
    return rest != nullptr && *rest == ',' &&
           std::sscanf(rest + 1, "%255[^,],%255[^,],%f,%f\n", record.city, record.country,
                       &record.value1, &record.value2) == 4;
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

ListLoad WoEIDList::load(const char* fileName) {
    ListLoad outcome;
    errno = 0;
    std::FILE* file = std::fopen(fileName, "rt");
    if (file == nullptr) {
        outcome.error = errno != 0 ? errno : ENOENT;
        return outcome;
    }
    outcome.opened = true;
    std::printf("WOEID Filename: %s\n", fileName);
    // A large list takes seconds: the name shows while it loads.
    std::fflush(stdout);
    const std::size_t before = places.size();
    errno = 0;
    const FileSize size = measure(file);
    if (size.error != 0) {
        outcome.error = size.error;
        std::fclose(file);
        return outcome;
    }
    places.reserve(places.size() + size.lines);
    // A city is at most its line, and its reply the line with the numbers
    // written out: twice the lines is room enough for all but odd lists.
    index.reserve(places.size() + size.lines, size.lines * kEntryOverhead + 2 * size.bytes);
    char line[kLineBuffer];
    char reply[kBlockSize];
    while (!std::feof(file)) {
        line[0] = '\0';
        // fgets puts its terminator in the last byte only when it filled the
        // buffer; a NUL inside the line cannot hide that.
        line[kLineBuffer - 1] = kUnfilled;
        errno = 0;
        if (std::fgets(line, kLineBuffer, file) == nullptr && std::ferror(file)) {
            outcome.error = errno != 0 ? errno : EIO;
            break;
        }
        // A line that filled the buffer without its line end is longer than a
        // record may be: it is refused whole, and its tail is not a record.
        const bool filled = line[kLineBuffer - 1] == '\0' && line[kLineBuffer - 2] != '\n';
        if (filled && !skipRestOfLine(file)) {
            std::printf("Error reading problem\n");
            ++outcome.badLines;
            continue;
        }
        trimLeft(line);
        if (line[0] == '\0') {
            continue;
        }
        WoEID record{};
        if (parseRecord(line, record)) {
            places.push_back(record);
            const int length = record.writeReply(reply);
            index.add(static_cast<std::uint32_t>(places.size() - 1), record.city, reply,
                      static_cast<std::size_t>(length));
        } else {
            std::printf("Error reading problem\n");
            ++outcome.badLines;
        }
    }
    std::fclose(file);
    outcome.places = places.size() - before;
    return outcome;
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
