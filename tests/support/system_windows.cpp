// The helpers of test_support.h on Windows: Winsock 2 for the raw peers, the
// run-time's descriptors for the console capture, and CreateProcess with
// pipes and files for the programs the tests start.
#include "support/test_support.h"
// After the project's headers: the system's make macros of common names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which it would otherwise replace with the old header.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The raw peers start Winsock for themselves, apart from the library's start
// (which a test may make refuse).
void ensureWinsock() {
    // A function-local static runs this once, even when several threads arrive together. No
    // WSACleanup matches it, so the raw peers keep their own Winsock reference until the process
    // ends.
    static const bool started = [] {
        ::WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

::SOCKET socketOf(int fd) {
    // The helpers pass sockets around as int, with a negative value for "none". Mapping that to
    // INVALID_SOCKET makes a Winsock call on an empty Descriptor fail instead of reaching some
    // other handle.
    return fd < 0 ? INVALID_SOCKET : static_cast<::SOCKET>(static_cast<unsigned>(fd));
}

int fdOf(::SOCKET socket) { return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket); }

// A raw socket the started programs do not inherit: a child holding a copy
// would keep a connection open after the test has closed it.
int newTcpSocket() {
    // Every raw socket here is made through this function or by accept() on a listener that was,
    // so Winsock is up before its first use.
    ensureWinsock();
    const ::SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return fdOf(s);
}

// Port 0 asks bind for any free port; the caller then reads the chosen one back with getsockname.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives 0, which makes select poll once instead of receiving a
    // negative time. Fractions are cut off, so 0.9 ms left also counts as 0.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// 1 when the socket is readable within the wait, 0 on time-out, -1 on error.
int waitReadableFor(int fd, int milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socketOf(fd), &readable);
    // timeval wants seconds and microseconds: 2500 ms becomes 2 s and 500 * 1000 = 500000 us.
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    // Winsock ignores the first argument. "Readable" also covers a connection waiting on a
    // listener and a peer that has closed, so a 1 does not promise data.
    return ::select(0, &readable, nullptr, nullptr, &wait);
}

// Duplicated descriptors share one file position, which the writes have left at the end of the
// file; without the rewind the first read would return nothing.
std::string readAll(int fd) {
    std::string text;
    ::_lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    for (int n; (n = ::_read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// What a text-mode reader gets from a program's text-mode output: CR LF as LF.
std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped: "a\r\r\nb" becomes "a\r\nb", and a lone CR
        // or one at the very end stays. readPipe depends on the last case and holds such a CR back
        // itself.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// A build-tree path made by a cross build on Linux, as a Windows program sees
// it through Wine's drive for the root folder.
std::string nativePath(const std::string& path) {
    // "/build/bin/tool" becomes "Z:\build\bin\tool". A relative path gets no drive, only its
    // slashes turned.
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
    // An empty argument must be quoted as well, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        return argument;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        // Backslashes are counted, not copied, because their meaning depends on what follows: they
        // are literal unless a quote comes next.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote itself, so \"
        // (one backslash) comes out as three backslashes and the quote. Before any other character
        // the run is copied as it was.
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
        // Only the program's path is translated; an argument that starts with a slash may be an
        // option or data and passes unchanged. The path is quoted after translation, since
        // CreateProcess finds the program by parsing this line and would otherwise split it at a
        // space.
        line += (i == 0 ? "" : " ") + quoted(i == 0 ? nativePath(command[i]) : command[i]);
    }
    return line;
}

// This process's environment with the additions, as CreateProcess takes it.
std::vector<char> environmentBlock(const std::vector<std::string>& additions) {
    std::vector<char> block;
    char* strings = ::GetEnvironmentStringsA();
    // The system's block is a row of NUL-terminated strings ended by an empty one. Each is copied
    // with its own NUL.
    for (const char* e = strings; *e != '\0'; e += std::strlen(e) + 1) {
        block.insert(block.end(), e, e + std::strlen(e) + 1);
    }
    ::FreeEnvironmentStringsA(strings);
    for (const std::string& a : additions) {
        block.insert(block.end(), a.begin(), a.end());
        block.push_back('\0');
    }
    // The empty string that ends the block: A=1 and B=2 give "A=1\0B=2\0\0".
    block.push_back('\0');
    return block;
}

// Serialises the starts: a program must inherit only its own ends of pipes.
std::mutex& startLock() {
    static std::mutex lock;
    return lock;
}

// Opens a file whose handle a started program can inherit as a standard stream. Writing creates or
// empties the file, reading needs it to exist. The caller closes the handle once the program is
// started.
HANDLE inheritableFile(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int exitCodeOf(HANDLE process) {
    DWORD code = 0;
    // The code is unsigned to the system and int here, so a crash such as 0xC0000005 shows as
    // -1073741819. -1 stands for a code that could not be read.
    return ::GetExitCodeProcess(process, &code) != 0 ? static_cast<int>(code) : -1;
}

std::string readFile(const std::string& path) {
    // Binary, so that the line ends arrive as written and withoutCarriageReturns decides about
    // them. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

StdoutCapture::StdoutCapture() {
    // Text printed before the capture is still in the stream's buffer and must go to the real
    // stdout, not into the capture file.
    std::fflush(stdout);
    char folder[MAX_PATH];
    char name[MAX_PATH];
    ::GetTempPathA(sizeof folder, folder);
    ::GetTempFileNameA(folder, "tar", 0, name);
    // GetTempFileNameA has already created the file to reserve its name, so this opens it again.
    // _O_TEMPORARY has the run-time delete it when its last descriptor closes.
    fileDescriptor = ::_open(name, _O_RDWR | _O_BINARY | _O_CREAT | _O_TRUNC | _O_TEMPORARY,
                             _S_IREAD | _S_IWRITE);
    // Keeps the original stdout alive under another number while descriptor 1 points at the file;
    // finish() puts it back.
    savedDescriptor = ::_dup(1);
    ::_dup2(fileDescriptor, 1);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    // The destructor calls this as well, so a second call must not touch the closed descriptors.
    // It returns an empty string, and the captured text goes to the first caller only.
    if (finished) {
        return {};
    }
    finished = true;
    // The flush comes before descriptor 1 is switched back, or the last buffered text would go to
    // the real stdout and be absent from the result.
    std::fflush(stdout);
    ::_dup2(savedDescriptor, 1);
    ::_close(savedDescriptor);
    std::string text = readAll(fileDescriptor);
    ::_close(fileDescriptor);
    return text;
}

// Counts what has been printed but not yet flushed, without flushing it. The stream has no buffer
// before its first use, and that counts as 0.
std::size_t pendingStdoutBytes() {
    // The run-time's stream: bytes from the buffer's start to the write position.
    return stdout->_base == nullptr ? 0 : static_cast<std::size_t>(stdout->_ptr - stdout->_base);
}

// Binds to port 0 and reports what the system chose, or -1 when the bind fails. The socket closes
// on return, so the port is free to bind but not reserved.
int freePort() {
    Descriptor s(newTcpSocket());
    sockaddr_in address = loopback(0);
    if (::bind(socketOf(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    int size = sizeof address;
    ::getsockname(socketOf(s.get()), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

Descriptor::~Descriptor() { reset(); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        // release() empties the source first, then reset() closes the socket held so far and takes
        // over the new one, so each socket keeps exactly one owner.
        reset(other.release());
    }
    return *this;
}

int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Takes ownership of fd. It must not be the descriptor already held, which is closed before the
// new value is stored.
void Descriptor::reset(int fd) {
    if (fd_ >= 0) {
        ::closesocket(socketOf(fd_));
    }
    fd_ = fd;
}

// The port is known as soon as the constructor returns. From listen() on, the system completes
// connections by itself, so a test can connect first and call accept() later in the same thread.
RawListener::RawListener() : socket_(newTcpSocket()) {
    sockaddr_in address = loopback(0);
    ::bind(socketOf(socket_.get()), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socketOf(socket_.get()), SOMAXCONN);
    int size = sizeof address;
    ::getsockname(socketOf(socket_.get()), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
}

Descriptor RawListener::accept() {
    const auto wait = std::chrono::milliseconds(kGenerousWait);
    // The wait is bounded, so a connection that never comes yields an empty Descriptor instead of
    // hanging the test in a blocking accept.
    if (waitReadableFor(socket_.get(), static_cast<int>(wait.count())) != 1) {
        return Descriptor();
    }
    const ::SOCKET s = ::accept(socketOf(socket_.get()), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return Descriptor(fdOf(s));
}

Descriptor connectTo(int port) {
    // On failure the local Descriptor closes the socket and the caller gets an empty one.
    Descriptor s(newTcpSocket());
    sockaddr_in address = loopback(port);
    if (::connect(socketOf(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return Descriptor();
    }
    return s;
}

bool sendAll(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // Winsock takes the length as an int; at most 1 MiB per call keeps the cast in range for
        // any size_t. send may also accept less than offered, hence the loop.
        const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 20));
        const int n = ::send(socketOf(fd), p, chunk, 0);
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveExactly(int fd, void* data, std::size_t length, std::chrono::milliseconds wait) {
    // One deadline covers the whole message. A fresh wait for each piece would let a peer that
    // sends a byte now and then stretch the call without limit.
    const auto deadline = Clock::now() + wait;
    char* p = static_cast<char*>(data);
    while (length > 0) {
        if (waitReadableFor(fd, remainingMs(deadline)) != 1) {
            return false;
        }
        const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 20));
        const int n = ::recv(socketOf(fd), p, chunk, 0);
        // 0 means that the peer closed before the full length arrived. The buffer may then hold
        // the first part of the data.
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads and discards whatever is still in flight, since the end of the stream shows only after the
// data before it. An orderly close and a reset both count as closed; a time-out or another error
// does not.
bool waitForClose(int fd, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (waitReadableFor(fd, remainingMs(deadline)) != 1) {
            return false;
        }
        char chunk[512];
        const int n = ::recv(socketOf(fd), chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && ::WSAGetLastError() == WSAECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

void resetAndClose(Descriptor& fd) {
    // Linger on with zero seconds makes closesocket drop unsent data and send a reset instead of
    // the normal close, so the peer's next receive fails with a connection reset.
    const ::linger abortive{1, 0};
    ::setsockopt(socketOf(fd.get()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&abortive), sizeof abortive);
    fd.reset();
}

bool waitReadable(int fd, std::chrono::milliseconds wait) {
    return waitReadableFor(fd, static_cast<int>(wait.count())) == 1;
}

// One recv, with no wait of its own: a positive count, 0 for an orderly close, negative for an
// error. The reset flag, which may be null, tells a connection reset from other errors.
long receiveSome(int fd, void* data, std::size_t length, bool* reset) {
    const int n = ::recv(socketOf(fd), static_cast<char*>(data),
                         static_cast<int>(std::min<std::size_t>(length, 1 << 20)), 0);
    if (reset != nullptr) {
        *reset = n < 0 && ::WSAGetLastError() == WSAECONNRESET;
    }
    return n;
}

// Closes only the sending half: the peer reads the end of the stream, while this side can still
// receive its answer.
bool shutdownSending(int fd) { return ::shutdown(socketOf(fd), SD_SEND) == 0; }

// Turns off Nagle's algorithm, so that small writes are not held back while earlier data is
// unacknowledged.
void sendAtOnce(int fd) {
    const BOOL on = TRUE;
    ::setsockopt(socketOf(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

int localPort(int fd) {
    // Zeroed first, so a failed getsockname gives port 0.
    sockaddr_in address{};
    int size = sizeof address;
    ::getsockname(socketOf(fd), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

RawOptions readOptions(int fd) {
    RawOptions options;
    BOOL noDelay = FALSE;
    BOOL reuse = FALSE;
    ::linger lingerData{};
    int size = sizeof noDelay;
    bool read = ::getsockopt(socketOf(fd), IPPROTO_TCP, TCP_NODELAY,
                             reinterpret_cast<char*>(&noDelay), &size) == 0;
    // getsockopt overwrites size with the length it returned, so it is set anew before each query.
    size = sizeof reuse;
    // The call stands left of the earlier result so that && cannot skip it: each option is queried
    // even after a failure, and read ends true only if all three succeed.
    read = ::getsockopt(socketOf(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse),
                        &size) == 0 &&
           read;
    size = sizeof lingerData;
    read = ::getsockopt(socketOf(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lingerData),
                        &size) == 0 &&
           read;
    options.read = read;
    options.noDelay = noDelay != FALSE;
    options.reuseAddress = reuse != FALSE;
    options.lingerOn = lingerData.l_onoff != 0;
    options.lingerSeconds = lingerData.l_linger;
    return options;
}

ChildOutcome runInChild(const std::function<int()>& /*body*/) {
    // Windows has no fork; the tests that need one are skipped there by name.
    ChildOutcome outcome;
    outcome.err = "runInChild: this system cannot fork";
    return outcome;
}

// The streams are files, not pipes, so a program with much output cannot block on a full pipe and
// no reader threads are needed. The results are read only after it has ended; a failed start or a
// time-out returns the run with nothing filled in.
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
        // Held until the three handles are closed again: they are inheritable, and a start in
        // another thread meanwhile would hand them to its program too.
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
        // CreateProcess takes the command line as a mutable buffer, hence data() on a non-const
        // string. TRUE lets the program inherit the handles named in startup.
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
    // On time-out the process is ended, and the second wait matters because TerminateProcess
    // returns before the process is gone; until then it may still hold the files in dir open.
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

// A null result means that there is no reason to skip.
const char* skipReason(Unlike what) {
    switch (what) {
        case Unlike::ResolverRefusesShortQuadsAndEmptyNames:
            return "skipped under Wine: Winsock's gethostbyname resolves \"1.2.3\" (as 1.2.0.3) "
                   "and \"\" (as this host), which the Linux layer refuses";
    }
    return nullptr;
}

bool forbidNewThreads() { return false; }
bool allowNewThreads() { return false; }

TempDir::TempDir() {
    static std::atomic<unsigned> made{0};
    char folder[MAX_PATH];
    ::GetTempPathA(sizeof folder, folder);
    for (;;) {
        // The process id keeps parallel test programs apart and the counter keeps directories
        // within one program apart: process 4120 makes tarnik-test-4120-0, then
        // tarnik-test-4120-1. GetTempPathA ends its result with a backslash, so none is added.
        const std::string candidate = std::string(folder) + "tarnik-test-" +
                                      std::to_string(::GetCurrentProcessId()) + "-" +
                                      std::to_string(made++);
        if (::CreateDirectoryA(candidate.c_str(), nullptr) != 0) {
            path_ = candidate;
            return;
        }
        // A name left over from an earlier process with the same id just moves on to the next
        // number. Any other error would repeat for ever, so it ends the loop with path_ not set.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return;
        }
    }
}

// Wine gives a program a console, never a terminal of ours to read: the test
// that needs one is skipped under Wine, by name.
ProgramRun runOnTerminal(const std::vector<std::string>& /*command*/,
                         std::chrono::milliseconds /*wait*/) {
    return ProgramRun{};
}

bool terminalAvailable() { return false; }

ServerProcess::ServerProcess(const std::string& directory, const Options& options) {
    std::vector<std::string> command{WOEID_SERVER_PATH};
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());
    const std::vector<std::string> mode = serverModeArguments();
    // The mode arguments go directly after the program, ahead of the test's own: program, mode,
    // options.arguments.
    command.insert(command.begin() + 1, mode.begin(), mode.end());
    std::string commandLine = commandLineOf(command);
    std::vector<char> environment = environmentBlock(options.environment);
    PROCESS_INFORMATION process{};
    {
        // Covers everything from the making of the pipes to the closing of the write ends. Another
        // program started in between would inherit a write end, and the reader would see no end of
        // output until that program exited too.
        std::lock_guard<std::mutex> lock(startLock());
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        // inherit makes both ends inheritable; the read end is then taken out, since only this
        // process reads.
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
        // NUL gives the server a stdin that is at its end at once; closeStdin gives it no handle
        // at all.
        HANDLE in = options.closeStdin ? nullptr : inheritableFile("NUL", false);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = writeEnd;
        // Without separateErrors both streams share one pipe, so their text lands in console_ in
        // the order written.
        startup.hStdError = options.separateErrors ? errorsWrite : writeEnd;
        const BOOL started =
            ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                             environment.data(), nativePath(directory).c_str(), &startup, &process);
        ::CloseHandle(writeEnd);
        // This process must give up its copies of the write ends, or the pipes would never report
        // their end and the readers would never finish.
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
        // The descriptor now owns the handle: the destructor's _close closes both, and no
        // CloseHandle may follow.
        consoleFd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(readEnd), _O_RDONLY);
        if (errorsRead != nullptr) {
            errorsFd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(errorsRead), _O_RDONLY);
            // Set before the reader starts: waitForExit waits for both flags, so a separate error
            // pipe must count as open until its reader has seen the end.
            errorsClosed_ = false;
        }
    }
    ::CloseHandle(process.hThread);
    handle_ = process.hProcess;
    pid_ = static_cast<ProcessId>(process.dwProcessId);
    // Started last, when the descriptors are in place. The threads use this object's members, so
    // the destructor joins them before those go away.
    reader_ = std::thread([this] { readPipe(consoleFd_, console_, consoleClosed_, true); });
    if (errorsFd_ >= 0) {
        errorsReader_ = std::thread([this] { readPipe(errorsFd_, errors_, errorsClosed_, false); });
    }
}

ServerProcess::~ServerProcess() {
    // The order matters: ending the process closes its ends of the pipes, which lets the readers'
    // blocking _read return so that join can finish. The descriptors are closed only after no
    // thread reads them.
    stop();
    for (std::thread* reader : {&reader_, &errorsReader_}) {
        if (reader->joinable()) {
            reader->join();
        }
    }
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
        // The blocking read runs without the mutex, so others can look at the text while the
        // server is silent; only the append is locked.
        const int n = ::_read(fd, chunk, sizeof chunk);
        std::lock_guard<std::mutex> lock(mutex_);
        // The end of the pipe or an error. A CR still held back had no LF after it, so it belongs
        // to the text.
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
        // A CR LF pair may be split between two reads: "ab\r" then "\ncd" first adds "ab", then
        // the piece "\r\ncd" adds "\ncd". piece is never empty here, as n is positive.
        heldReturn = piece.back() == '\r';
        if (heldReturn) {
            piece.pop_back();
        }
        text += withoutCarriageReturns(piece);
        changed_.notify_all();
    }
}

int ServerProcess::waitForExit(std::chrono::milliseconds wait) {
    // exited_ and status_ are used without mutex_, unlike the text and the closed flags; the
    // reader threads do not touch them.
    if (exited_) {
        return status_;
    }
    const auto deadline = Clock::now() + wait;
    {
        // The output pipes close when the process ends.
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting for the pipes first means that the readers have stored all output before the
        // exit status is reported. -1 means that it did not end in time.
        if (!changed_.wait_for(lock, wait, [&] { return consoleClosed_ && errorsClosed_; })) {
            return -1;
        }
    }
    // The process may outlive its pipes for a moment, so this wait uses what is left of the same
    // deadline.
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
    // A wait of 0 only polls. An exit seen here is recorded, so a later waitForExit returns its
    // status and stop() does nothing.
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
        // Read back, not assumed to be 137: a server that ended by itself just before keeps its
        // own exit code.
        status_ = exitCodeOf(static_cast<HANDLE>(handle_));
    }
}

}  // namespace testsupport
