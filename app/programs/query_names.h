// The names woeid-query asks for, in order, a line at a time: the command
// line's, or standard input's as they come. Standard input is read on a
// thread of its own into a bounded queue, so that a read that waits (a pipe,
// a terminal) never holds up the connection, and however long the input,
// only the queue's few lines are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/common/protocol.h"

// One line of input, checked: a name to ask for, a line that cannot be one,
// or the end of the input.
struct NameLine {
    enum class Kind : std::uint8_t { Name, TooLong, HoldsNul, End };

    Kind kind = Kind::End;
    // The name's bytes in text (a Name's); the whole line's, its line end
    // left out, for one TooLong.
    std::uint64_t length = 0;
    // A request block must keep a NUL after the name.
    char text[kLongestText];
};

class QueryNames {
public:
    // The names the command line gave, checked as they are reached.
    explicit QueryNames(const std::vector<std::string>& operands);
    // Names from standard input, once startReading has begun to read them.
    QueryNames();
    ~QueryNames();
    QueryNames(const QueryNames&) = delete;
    QueryNames& operator=(const QueryNames&) = delete;

    // Starts the thread that reads standard input: 0, or the error number
    // when there was no memory for the queue or no thread.
    int startReading();

    // The next line, not taken yet: null when wait is false and none has
    // been read yet. The end stays the next line once reached.
    const NameLine* next(bool wait);
    // Takes the line next gave.
    void take();
    // The lines taken so far, and those known beyond them that were read.
    std::uint64_t taken() const { return taken_; }
    std::uint64_t known();

    // Whether lines not read yet may still come (the reading thread has not
    // read its last).
    bool mayGrow() { return stillReading(); }

    // Whether the reading thread may still be inside a read of standard
    // input. The process must then end without its exit's clean-up
    // (std::_Exit once the replies are written): that clean-up would take
    // the stream the read holds, and wait with it.
    bool stillReading();

private:
    struct Queue;
    // The reading thread's body.
    static unsigned readInput(void* queue);

    const std::vector<std::string>* operands_ = nullptr;
    NameLine operand_;
    bool operandReady_ = false;
    Queue* queue_ = nullptr;
    // The queue's first line not given back, the lines read and not yet
    // taken as last seen, and those taken since the queue was last told.
    std::size_t head_ = 0;
    std::size_t ready_ = 0;
    std::size_t consumed_ = 0;
    std::uint64_t taken_ = 0;
};
