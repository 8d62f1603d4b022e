#include "app/programs/query_names.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "tarnik/runtime/thread.h"

namespace {

// Lines read ahead of the connection: enough that the reader is rarely what
// the connection waits for, few enough to cost little (about 135 KiB).
constexpr std::size_t kQueuedLines = 256;

NameLine::Kind kindOf(std::uint64_t length, bool holdsNul) {
    if (length > kLongestText) {
        return NameLine::Kind::TooLong;
    }
    return holdsNul ? NameLine::Kind::HoldsNul : NameLine::Kind::Name;
}

// One line of input into line: its bytes up to the LF, a CR before it left
// out, and only as many kept as a name may have, so that a line of any
// length costs no memory; the end of the input (or a failed read, as
// before) when nothing came before it.
void readLine(std::FILE* input, NameLine& line) {
    std::uint64_t length = 0;
    bool holdsNul = false;
    int last = EOF;
    int c = EOF;
    while ((c = std::getc(input)) != EOF && c != '\n') {
        if (length < kLongestText) {
            line.text[length] = static_cast<char>(c);
        }
        holdsNul = holdsNul || c == '\0';
        last = c;
        ++length;
    }
    if (c == EOF && length == 0) {
        line.kind = NameLine::Kind::End;
        line.length = 0;
        return;
    }
    if (last == '\r') {
        --length;
    }
    line.length = length;
    line.kind = kindOf(length, holdsNul);
}

}  // namespace

// The lines between the reading thread and the connection: a ring the reader
// fills at its tail and the connection takes from at its head. Each side
// touches only the slots the count gives it, so a line is copied in and out
// without the lock.
struct QueryNames::Queue {
    std::mutex lock;
    std::condition_variable added;
    std::condition_variable freed;
    // Lines read and not yet given back by the taker.
    std::size_t count = 0;
    // The reader has read its last line (the end, or one that is no name)
    // and touches the queue no more.
    bool ended = false;
    NameLine lines[kQueuedLines];
};

QueryNames::QueryNames(const std::vector<std::string>& operands) : operands_(&operands) {}

QueryNames::QueryNames() = default;

QueryNames::~QueryNames() {
    // A reader still inside a read keeps the queue: the process ends first.
    if (queue_ != nullptr && !stillReading()) {
        delete queue_;
    }
}

int QueryNames::startReading() {
    queue_ = new (std::nothrow) Queue;
    if (queue_ == nullptr) {
        return ENOMEM;
    }
    TARNIKts_thread_c starter;
    const int error = starter.start(readInput, queue_);
    if (error != 0) {
        delete queue_;
        queue_ = nullptr;
    }
    return error;
}

unsigned QueryNames::readInput(void* argument) {
    Queue& queue = *static_cast<Queue*>(argument);
    std::size_t tail = 0;
    std::size_t room = 0;
    for (;;) {
        if (room == 0) {
            std::unique_lock<std::mutex> hold(queue.lock);
            queue.freed.wait(hold, [&] { return queue.count < kQueuedLines; });
            room = kQueuedLines - queue.count;
        }
        NameLine& line = queue.lines[tail];
        readLine(stdin, line);
        tail = (tail + 1) % kQueuedLines;
        --room;
        const bool last = line.kind != NameLine::Kind::Name;
        // Told under the lock: once the taker sees the end it may free the queue.
        const std::lock_guard<std::mutex> hold(queue.lock);
        ++queue.count;
        queue.ended = last;
        queue.added.notify_one();
        if (last) {
            return 0;
        }
    }
}

const NameLine* QueryNames::next(bool wait) {
    if (operands_ != nullptr) {
        if (!operandReady_) {
            if (taken_ >= operands_->size()) {
                operand_.kind = NameLine::Kind::End;
                operand_.length = 0;
            } else {
                const std::string& name = (*operands_)[taken_];
                operand_.length = name.size();
                operand_.kind = kindOf(name.size(), name.find('\0') != std::string::npos);
                if (operand_.kind == NameLine::Kind::Name) {
                    std::memcpy(operand_.text, name.data(), name.size());
                }
            }
            operandReady_ = true;
        }
        return &operand_;
    }
    if (queue_ == nullptr) {
        return nullptr;
    }
    if (ready_ == 0) {
        std::unique_lock<std::mutex> hold(queue_->lock);
        if (consumed_ > 0) {
            queue_->count -= consumed_;
            head_ = (head_ + consumed_) % kQueuedLines;
            consumed_ = 0;
            queue_->freed.notify_one();
        }
        if (wait) {
            queue_->added.wait(hold, [&] { return queue_->count > 0; });
        }
        ready_ = queue_->count;
        if (ready_ == 0) {
            return nullptr;
        }
    }
    return &queue_->lines[(head_ + consumed_) % kQueuedLines];
}

void QueryNames::take() {
    ++taken_;
    if (operands_ != nullptr) {
        operandReady_ = false;
        return;
    }
    --ready_;
    ++consumed_;
}

std::uint64_t QueryNames::known() {
    if (operands_ != nullptr) {
        return operands_->size();
    }
    return taken_ + ready_;
}

bool QueryNames::stillReading() {
    if (queue_ == nullptr) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(queue_->lock);
    return !queue_->ended;
}
