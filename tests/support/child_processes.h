// Processes a test runs to their end: a forked copy of the test process, or a
// program of the build with its output kept. The server, kept running while
// a test talks to it, is in server_process.h; processes_posix.cpp and
// processes_windows.cpp hold what needs the system for both.
#pragma once

#include <chrono>
#include <functional>
#include <string>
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

}  // namespace testsupport
