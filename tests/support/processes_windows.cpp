// The system's part of child_processes.h and server_process.h on Windows:
// CreateProcess with pipes and files. Windows has no fork, no terminal of
// ours under Wine and no POSIX signals: what needs them is skipped there.
#include "support/child_processes.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/system_windows.h"
// The run-time's descriptors over the pipes' handles.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) { return static_cast<int>(timeLeft(deadline).count()); }

// What a text-mode reader gets from a program's text-mode output: CR LF as LF.
std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// A build-tree path made by a cross build on Linux, as a Windows program sees
// it through Wine's drive for the root folder.
std::string nativePath(const std::string& path) {
    std::string native = path;
    if (!native.empty() && native[0] == '/') {
        native = "Z:" + native;
    }
    for (char& c : native) {
        if (c == '/') {
            c = '\\';
        }
    }
    return native;
}

// One argument of a command line, quoted so that the run-time's parser of the
// started program gives it back unchanged.
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        return argument;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string commandLineOf(const std::vector<std::string>& command) {
    std::string line;
    for (std::size_t i = 0; i < command.size(); ++i) {
        line += (i == 0 ? "" : " ") + quoted(i == 0 ? nativePath(command[i]) : command[i]);
    }
    return line;
}

// This process's environment with the additions, as CreateProcess takes it.
std::vector<char> environmentBlock(const std::vector<std::string>& additions) {
    std::vector<char> block;
    char* strings = ::GetEnvironmentStringsA();
    for (const char* e = strings; *e != '\0'; e += std::strlen(e) + 1) {
        block.insert(block.end(), e, e + std::strlen(e) + 1);
    }
    ::FreeEnvironmentStringsA(strings);
    for (const std::string& a : additions) {
        block.insert(block.end(), a.begin(), a.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// Serialises the starts: a program must inherit only its own ends of pipes.
std::mutex& startLock() {
    static std::mutex lock;
    return lock;
}

HANDLE inheritableFile(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int exitCodeOf(HANDLE process) {
    DWORD code = 0;
    return ::GetExitCodeProcess(process, &code) != 0 ? static_cast<int>(code) : -1;
}

}  // namespace

ChildOutcome runInChild(const std::function<int()>& /*body*/) {
    // Windows has no fork; the tests that need one are skipped there by name.
    ChildOutcome outcome;
    outcome.err = "runInChild: this system cannot fork";
    return outcome;
}

bool forbidNewThreads() { return false; }
bool allowNewThreads() { return false; }

ProgramRun runProgram(const std::vector<std::string>& command, const std::string& input,
                      std::chrono::milliseconds wait) {
    ProgramRun run;
    TempDir dir;
    const std::string inputFile = dir.write("input", input);
    const std::string outFile = dir.path() + "/out";
    const std::string errFile = dir.path() + "/err";
    std::string commandLine = commandLineOf(command);
    PROCESS_INFORMATION process{};
    {
        std::lock_guard<std::mutex> lock(startLock());
        HANDLE in = inheritableFile(inputFile, false);
        HANDLE out = inheritableFile(outFile, true);
        HANDLE err = inheritableFile(errFile, true);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = err;
        const BOOL started = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                              0, nullptr, nullptr, &startup, &process);
        ::CloseHandle(in);
        ::CloseHandle(out);
        ::CloseHandle(err);
        if (started == 0) {
            return run;
        }
    }
    ::CloseHandle(process.hThread);
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(wait.count())) !=
        WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hProcess);
        return run;
    }
    run.status = exitCodeOf(process.hProcess);
    ::CloseHandle(process.hProcess);
    run.out = withoutCarriageReturns(readFile(outFile));
    run.err = withoutCarriageReturns(readFile(errFile));
    return run;
}

// Wine gives a program a console, never a terminal of ours to read: the test
// that needs one is skipped under Wine, by name.
ProgramRun runOnTerminal(const std::vector<std::string>& /*command*/,
                         std::chrono::milliseconds /*wait*/) {
    return ProgramRun{};
}

bool terminalAvailable() { return false; }

// Windows has no device that is always full: the tests that need one skip.
ProgramRun runToFullOutput(const std::vector<std::string>& /*command*/) { return {}; }

bool fullOutputAvailable() { return false; }

PipedProgram::PipedProgram(const std::vector<std::string>& command) {
    std::string commandLine = commandLineOf(command);
    PROCESS_INFORMATION process{};
    std::lock_guard<std::mutex> lock(startLock());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Each pipe's two ends: the program's end is inherited, ours is not.
    HANDLE ends[3][2] = {};
    for (auto& pipe : ends) {
        if (::CreatePipe(&pipe[0], &pipe[1], &inherit, 0) == 0) {
            for (auto& made : ends) {
                for (HANDLE end : made) {
                    if (end != nullptr) {
                        ::CloseHandle(end);
                    }
                }
            }
            return;
        }
    }
    HANDLE ours[3] = {ends[0][1], ends[1][0], ends[2][0]};
    for (HANDLE end : ours) {
        ::SetHandleInformation(end, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ends[0][0];
    startup.hStdOutput = ends[1][1];
    startup.hStdError = ends[2][1];
    const BOOL started = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &process);
    for (HANDLE end : {ends[0][0], ends[1][1], ends[2][1]}) {
        ::CloseHandle(end);
    }
    if (started == 0) {
        for (HANDLE end : ours) {
            ::CloseHandle(end);
        }
        return;
    }
    ::CloseHandle(process.hThread);
    handle_ = process.hProcess;
    pid_ = static_cast<int>(process.dwProcessId);
    inFd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(ours[0]), _O_WRONLY | _O_BINARY);
    out_.fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(ours[1]), _O_RDONLY | _O_BINARY);
    err_.fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(ours[2]), _O_RDONLY | _O_BINARY);
    started_ = true;
    out_.reader = std::thread([this] { read(out_); });
    err_.reader = std::thread([this] { read(err_); });
}

bool PipedProgram::write(const std::string& text) {
    std::size_t done = 0;
    while (inFd_ >= 0 && done < text.size()) {
        const int n =
            ::_write(inFd_, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return inFd_ >= 0;
}

void PipedProgram::closeInput() {
    if (inFd_ >= 0) {
        ::_close(inFd_);
        inFd_ = -1;
    }
}

int PipedProgram::readSome(int fd, char* buffer, int size) {
    const int n = ::_read(fd, buffer, static_cast<unsigned>(size));
    if (n <= 0) {
        ::_close(fd);
    }
    return n;
}

int PipedProgram::collect() {
    // Its outputs have ended: the process has, or is about to.
    auto* process = static_cast<HANDLE>(handle_);
    const int status =
        ::WaitForSingleObject(process, static_cast<DWORD>(kGenerousWait.count() * 1000)) ==
                WAIT_OBJECT_0
            ? exitCodeOf(process)
            : -1;
    if (status < 0) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, INFINITE);
    }
    ::CloseHandle(process);
    handle_ = nullptr;
    return status;
}

void PipedProgram::kill() {
    if (handle_ != nullptr && !ended_) {
        auto* process = static_cast<HANDLE>(handle_);
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, INFINITE);
        ::CloseHandle(process);
        handle_ = nullptr;
        ended_ = true;
    }
}

ServerProcess::ServerProcess(const std::string& directory, const Options& options) {
    std::string commandLine = commandLineOf(command(options));
    std::vector<char> environment = environmentBlock(options.environment);
    PROCESS_INFORMATION process{};
    {
        std::lock_guard<std::mutex> lock(startLock());
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (::CreatePipe(&readEnd, &writeEnd, &inherit, 0) == 0) {
            return;
        }
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        HANDLE errorsRead = nullptr;
        HANDLE errorsWrite = nullptr;
        if (options.separateErrors) {
            if (::CreatePipe(&errorsRead, &errorsWrite, &inherit, 0) == 0) {
                ::CloseHandle(readEnd);
                ::CloseHandle(writeEnd);
                return;
            }
            ::SetHandleInformation(errorsRead, HANDLE_FLAG_INHERIT, 0);
        }
        HANDLE in = options.closeStdin ? nullptr : inheritableFile("NUL", false);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = writeEnd;
        startup.hStdError = options.separateErrors ? errorsWrite : writeEnd;
        const BOOL started =
            ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                             environment.data(), nativePath(directory).c_str(), &startup, &process);
        ::CloseHandle(writeEnd);
        if (errorsWrite != nullptr) {
            ::CloseHandle(errorsWrite);
        }
        if (in != nullptr) {
            ::CloseHandle(in);
        }
        if (started == 0) {
            ::CloseHandle(readEnd);
            if (errorsRead != nullptr) {
                ::CloseHandle(errorsRead);
            }
            return;
        }
        consoleFd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(readEnd), _O_RDONLY);
        if (errorsRead != nullptr) {
            errorsFd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(errorsRead), _O_RDONLY);
        }
    }
    ::CloseHandle(process.hThread);
    handle_ = process.hProcess;
    pid_ = static_cast<ProcessId>(process.dwProcessId);
    startReaders();
}

ServerProcess::~ServerProcess() {
    stop();
    joinReaders();
    for (int fd : {consoleFd_, errorsFd_}) {
        if (fd >= 0) {
            ::_close(fd);
        }
    }
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
    }
}

// Pausing, closing and signalling the console need a pipe that can be
// waited on with another and POSIX signals; the tests that use them are
// skipped under Wine, by name.
void ServerProcess::pauseConsole() {}
void ServerProcess::resumeConsole() {}
void ServerProcess::closeConsole() {}
void ServerProcess::signal(int /*number*/) {}

void ServerProcess::readPipe(int fd, std::string& text, bool& closed, bool /*isConsole*/) {
    char chunk[8192];
    // A CR held back until the next byte shows whether it ends a line.
    bool heldReturn = false;
    for (;;) {
        const int n = ::_read(fd, chunk, sizeof chunk);
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            if (heldReturn) {
                text += '\r';
            }
            closed = true;
            changed_.notify_all();
            return;
        }
        std::string piece =
            (heldReturn ? "\r" : "") + std::string(chunk, static_cast<std::size_t>(n));
        heldReturn = piece.back() == '\r';
        if (heldReturn) {
            piece.pop_back();
        }
        text += withoutCarriageReturns(piece);
        changed_.notify_all();
    }
}

int ServerProcess::waitForExit(std::chrono::milliseconds wait) {
    if (exited_) {
        return status_;
    }
    const auto deadline = Clock::now() + wait;
    {
        // The output pipes close when the process ends.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return consoleClosed_ && errorsClosed_; })) {
            return -1;
        }
    }
    if (handle_ == nullptr ||
        ::WaitForSingleObject(static_cast<HANDLE>(handle_),
                              static_cast<DWORD>(remainingMs(deadline))) != WAIT_OBJECT_0) {
        return -1;
    }
    exited_ = true;
    status_ = exitCodeOf(static_cast<HANDLE>(handle_));
    return status_;
}

bool ServerProcess::running() {
    if (exited_ || handle_ == nullptr) {
        return false;
    }
    if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) {
        exited_ = true;
        status_ = exitCodeOf(static_cast<HANDLE>(handle_));
        return false;
    }
    return true;
}

void ServerProcess::stop() {
    if (handle_ != nullptr && !exited_) {
        // As SIGKILL does on Linux: the status a shell shows for it.
        constexpr UINT kKilled = 128 + 9;
        ::TerminateProcess(static_cast<HANDLE>(handle_), kKilled);
        ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
        exited_ = true;
        status_ = exitCodeOf(static_cast<HANDLE>(handle_));
    }
}

}  // namespace testsupport
