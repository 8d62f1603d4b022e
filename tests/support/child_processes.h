// Processes a test runs to their end: a forked copy of the test process, or a
// program of the build with its output kept. The server, kept running while
// a test talks to it, is in server_process.h; processes_posix.cpp and
// processes_windows.cpp hold what needs the system for both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_run.h"

namespace testsupport {

// What a forked child did: its exit status or signal, and what it printed.
struct ChildOutcome {
    bool exited = false;
    int exitStatus = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs body in a forked child whose standard output and error go to files;
// body's result is the child's exit status, unless it ends the process itself.
// For what must not happen to the test process, or may happen once a process.
ChildOutcome runInChild(const std::function<int()>& body);

// Makes the calling process a user without the right to more processes than
// it has, so the system refuses every new thread (false when that cannot be
// done here); allowNewThreads lifts the limit again. For forked children.
bool forbidNewThreads();
bool allowNewThreads();

// A program of the build, by name: the folder of woeid-server, or below it
// (programPath("examples/echo_server")).
std::string programPath(const std::string& name);

// What a program run to its end did.
struct ProgramRun {
    int status = -1;  // exit status; -1 when it did not end within the wait
    std::string out;
    std::string err;
};

// Runs command (the program, then its arguments) with input on its standard
// input and its two output streams kept apart, until it ends or the wait has
// passed (then it is killed).
ProgramRun runProgram(const std::vector<std::string>& command, const std::string& input = "",
                      std::chrono::milliseconds wait = kGenerousWait);

// Runs command as runProgram does, with its standard output on a device that
// refuses every write for want of room (out stays empty).
ProgramRun runToFullOutput(const std::vector<std::string>& command);
// False where there is no such device (under Wine).
bool fullOutputAvailable();

// Runs command as runProgram does, with its standard output on a new
// terminal in raw mode (no line-end translation); out is what the terminal
// showed, err stays empty.
ProgramRun runOnTerminal(const std::vector<std::string>& command,
                         std::chrono::milliseconds wait = kGenerousWait);
// False where runOnTerminal has no terminal to give (under Wine).
bool terminalAvailable();

// A program of the build that a test talks to while it runs, as a pipe from
// a program still writing does: what is written reaches its standard input
// at once, which stays open until closeInput, and its standard output and
// error are read as they come (a text-mode CR LF as LF).
class PipedProgram {
public:
    explicit PipedProgram(const std::vector<std::string>& command);
    // Ends the program (killed) when it is still running.
    ~PipedProgram();
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

    bool started() const { return started_; }
    // Writes all of text to its standard input: false when it cannot.
    bool write(const std::string& text);
    void closeInput();
    // Waits until its standard output holds at least lines whole lines, or
    // has ended, within the wait: what the output holds then.
    std::string waitForLines(std::size_t lines, std::chrono::milliseconds wait = kGenerousWait);
    // Waits for its end within the wait (then it is killed), its input as it
    // is: its exit status (-1 when killed), all of its standard output and
    // of its standard error. finish closes its standard input first.
    ProgramRun waitForEnd(std::chrono::milliseconds wait = kGenerousWait);
    ProgramRun finish(std::chrono::milliseconds wait = kGenerousWait) {
        closeInput();
        return waitForEnd(wait);
    }

private:
    struct Stream {
        int fd = -1;
        std::string text;
        bool closed = false;
        std::thread reader;
    };

    // A reading thread's body: the stream into its text until it ends.
    void read(Stream& stream);
    // The system's part: one read of an output (0 at its end, and then
    // closed), the collection of the ended program (its exit status, -1
    // for none), and the kill.
    static int readSome(int fd, char* buffer, int size);
    int collect();
    void kill();

    bool started_ = false;
    bool ended_ = false;
    int pid_ = -1;
    void* handle_ = nullptr;  // the process's, where the system has one
    int inFd_ = -1;
    Stream out_;
    Stream err_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace testsupport
