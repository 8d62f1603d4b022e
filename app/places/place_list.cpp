#include "app/places/place_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "app/common/protocol.h"
#include "app/places/record_line.h"

namespace {

// fgets into 256 bytes: what the loader has always taken as one line.
constexpr std::size_t kLineBuffer = 256;
constexpr std::size_t kLongestLine = kLineBuffer - 1;
// The file is read in pieces this large, and the listing written in them.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kWriteChunk = 256 * 1024;
// Room for the longest listing line, escaped, many times over.
constexpr std::size_t kFallbackWriteChunk = 16 * 1024;

bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The line being read, as fgets into kLineBuffer bytes and the skipping of an
// over-long line's rest gave it: its first 255 bytes (with the line feed when
// it fits), and whether what came after them was more than carriage returns,
// in which case the whole line is refused.
class LineReader {
public:
    void append(const char* bytes, std::size_t length) {
        const std::size_t take = std::min(length, kLongestLine - used_);
        std::memcpy(line_ + used_, bytes, take);
        used_ += take;
        for (std::size_t i = take; i < length; ++i) {
            if (bytes[i] != '\r') {
                tooLong_ = true;
            }
        }
        pending_ = true;
    }
    // Ends the line (at its line feed, or at the end of the file) and
    // answers it NUL-terminated, or null when it is refused.
    const char* finish(bool lineFeed) {
        if (lineFeed && used_ < kLongestLine) {
            line_[used_++] = '\n';
        }
        line_[used_] = '\0';
        const bool refused = tooLong_;
        used_ = 0;
        tooLong_ = false;
        pending_ = false;
        return refused ? nullptr : line_;
    }
    bool pending() const { return pending_; }

private:
    char line_[kLineBuffer];
    std::size_t used_ = 0;
    bool tooLong_ = false;
    bool pending_ = false;
};

// Where a record line starts: past the blanks, tabs and line ends that lead.
const char* skipLeadingSpace(const char* line) {
    while (isLeadingSpace(*line)) {
        ++line;
    }
    return line;
}

}  // namespace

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

bool WoEIDList::keep(const RecordFields& fields) {
    char text[kBlockSize];
    const std::size_t length = writeRecordText(fields, text);
    PlaceRecords::Ref ref = 0;
    return records_.add(fields, text, length, ref);
}

bool WoEIDList::indexFrom(std::size_t position) {
    // Sized once, for what was kept, whatever else the file held; when that
    // much cannot be had, the table grows as far as it can.
    index_.reserve(records_, index_.cities() + (records_.size() - position));
    std::size_t indexed = position;
    records_.forEachFrom(position, [&](PlaceRecords::Ref ref) {
        if (!index_.addSoon(records_, ref)) {
            return false;
        }
        ++indexed;
        return true;
    });
    index_.flush(records_);
    // A record that could not be found is not kept.
    const bool all = indexed == records_.size();
    records_.truncate(indexed);
    return all;
}

ListLoad WoEIDList::load(const char* fileName, const LoadSettings& settings) {
    ListLoad outcome;
    errno = 0;
    std::FILE* file = std::fopen(fileName, "rt");
    if (file == nullptr) {
        outcome.error = errno != 0 ? errno : ENOENT;
        return outcome;
    }
    outcome.opened = true;
    if (!settings.quiet) {
        std::printf("WOEID Filename: %s\n", fileName);
        // A large list takes seconds: the name shows while it loads.
        std::fflush(stdout);
    }
    const std::size_t before = records_.size();
    const std::unique_ptr<char[]> chunk(new (std::nothrow) char[kReadChunk]);
    const std::unique_ptr<LineReader> reader(new (std::nothrow) LineReader);
    if (!chunk || !reader) {
        std::fclose(file);
        outcome.error = ENOMEM;
        return outcome;
    }
    WoEID scratch{};
    RecordFields fields;
    // One line: refused, blank, a record, or bad. False when memory ran out.
    const auto refuse = [&] {
        if (!settings.quiet) {
            std::printf("Error reading problem\n");
        }
        ++outcome.badLines;
        return true;
    };
    const auto take = [&](const char* line) {
        if (line == nullptr) {
            return refuse();
        }
        line = skipLeadingSpace(line);
        if (*line == '\0') {
            return true;
        }
        if (!readRecordLine(line, fields, scratch)) {
            return refuse();
        }
        return keep(fields);
    };
    // Memory is taken as records come and the index made for the records
    // kept, never reckoned from the file's size: whatever else the file
    // holds (blank lines, a tail of NULs) takes nothing.
    bool full = false;
    for (;;) {
        if (settings.abandon != nullptr && settings.abandon()) {
            outcome.abandoned = true;
            break;
        }
        errno = 0;
        const std::size_t got = std::fread(chunk.get(), 1, kReadChunk, file);
        if (got == 0) {
            if (std::ferror(file)) {
                outcome.error = errno != 0 ? errno : EIO;
            } else if (reader->pending()) {
                full = !take(reader->finish(false));
            }
            break;
        }
        const char* at = chunk.get();
        const char* const end = at + got;
        while (at < end && !full) {
            const auto* lineFeed =
                static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (lineFeed == nullptr) {
                reader->append(at, static_cast<std::size_t>(end - at));
                break;
            }
            reader->append(at, static_cast<std::size_t>(lineFeed - at));
            full = !take(reader->finish(true));
            at = lineFeed + 1;
        }
        if (full) {
            break;
        }
    }
    std::fclose(file);
    if (outcome.abandoned) {
        records_.truncate(before);
        return outcome;
    }
    if (!indexFrom(before)) {
        full = true;
    }
    if (full) {
        outcome.error = ENOMEM;
    }
    outcome.places = records_.size() - before;
    return outcome;
}

void WoEIDList::printAll() const {
    std::fflush(stdout);
    // The writes are this large when memory allows, a few times smaller
    // otherwise: the listing never fails for want of a buffer.
    char fallback[kFallbackWriteChunk];
    const std::unique_ptr<char[]> large(new (std::nothrow) char[kWriteChunk]);
    char* const out = large ? large.get() : fallback;
    const std::size_t room = large ? kWriteChunk : sizeof fallback;
    std::size_t used = 0;
    records_.forEach([&](const PlaceView place) {
        const std::string_view text = place.text();
        const bool escaped = place.shownEscaped();
        if (room - used < listingLineRoom(text.size(), escaped)) {
            std::fwrite(out, 1, used, stdout);
            used = 0;
        }
        used += writeListingLine(text.data(), text.size(), escaped, out + used);
    });
    std::fwrite(out, 1, used, stdout);
}

const char* WoEIDList::replyFor(const char* name, std::size_t nameLength,
                                std::size_t& length) const {
    PlaceRecords::Ref ref = 0;
    if (!index_.find(records_, name, nameLength, ref)) {
        return nullptr;
    }
    const PlaceView place = records_.at(ref);
    length = place.textLength();
    return place.textStart();
}

const char* WoEIDList::replyFor(const char* name, std::size_t& length) const {
    return replyFor(name, std::strlen(name), length);
}

bool WoEIDList::find(const char* name, WoEID& record) const {
    PlaceRecords::Ref ref = 0;
    if (!index_.find(records_, name, std::strlen(name), ref)) {
        return false;
    }
    records_.at(ref).copyTo(record);
    return true;
}
