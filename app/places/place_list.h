// The place list: records loaded from the list file, printed, and looked up by
// city without regard to letter case.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/places/place.h"
#include "app/places/place_index.h"

class TARNIKnet_blockingTcpServer_c;

// What a load did: whether the file could be read, why not (the system's
// error number), and what it held.
struct ListLoad {
    bool opened = false;
    int error = 0;  // 0, or why opening or reading failed
    std::size_t places = 0;
    std::size_t badLines = 0;  // each printed "Error reading problem" (unless quiet)
    bool abandoned = false;    // LoadSettings::abandon said so; nothing was added
};

// How a load goes. At start-up it prints the file's name and every refused
// line on standard output as it reads; a load while the server serves (a
// reload) is quiet there, since standard output is the connections' console
// then, and ListLoad counts the refused lines all the same. abandon, when
// given, is asked between the pieces the file is read in: when it answers
// true the load ends and adds nothing.
struct LoadSettings {
    bool quiet = false;
    bool (*abandon)() = nullptr;
};

class WoEIDList {
public:
    WoEIDList() = default;
    // A copy of a whole list is never wanted; it cannot happen by accident.
    WoEIDList(const WoEIDList&) = delete;
    WoEIDList& operator=(const WoEIDList&) = delete;

    // Appends the records of the file, in file order. A file that cannot be
    // opened adds nothing and prints nothing. A line that does not give five
    // columns, whose id is outside the 32-bit range, or that is longer than
    // 255 characters, prints "Error reading problem" and is skipped; blank
    // lines are skipped silently. Memory is taken for the records kept, not
    // for the lines read. The caller reports the outcome.
    ListLoad load(const char* fileName) { return load(fileName, LoadSettings{}); }
    ListLoad load(const char* fileName, const LoadSettings& settings);
    // Prints every record, "%d,%s,%s,%f,%f\n", in file order, in large writes;
    // the city and the country escaped as the console shows names
    // (app/common/console_text.h). The records keep their bytes.
    void printAll() const;
    // Copies the first record whose city equals name, A-Z folded, into
    // record: true. False, record untouched, when none does. An index built
    // while loading answers without walking the list.
    bool find(const char* name, WoEID& record) const;
    // The reply text of the record find would copy (writeRecordText's, made
    // while loading) and its length, or null: what a query is answered
    // with. The name is length bytes without a NUL among them, or, in the
    // second form, NUL-terminated.
    const char* replyFor(const char* name, std::size_t nameLength, std::size_t& length) const;
    const char* replyFor(const char* name, std::size_t& length) const;
    // Removes leading blanks, tabs, line feeds and carriage returns in place.
    // Kept as part of the list's interface, though the server does not call
    // it: the loader skips the same characters without moving the line.
    static char* trimLeft(char* line);

    // The records by position in file order.
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.size() == 0; }
    PlaceView place(std::size_t position) const { return records_.byPosition(position); }
    // Bytes taken for the records and their index, whatever is in use.
    std::size_t reservedBytes() const { return records_.reservedBytes() + index_.reservedBytes(); }

    // The listening endpoint; the list does not own it.
    TARNIKnet_blockingTcpServer_c* server = nullptr;

private:
    // Stores one line's record; false when memory ran out.
    bool keep(const RecordFields& fields);
    // Indexes the records from position on, in file order: false when
    // memory ran out, and then the records that could not be indexed are
    // dropped, so that every record kept can be found.
    bool indexFrom(std::size_t position);

    PlaceRecords records_;
    PlaceIndex index_;
};
