/*
 * Finds Debian's promtool and Prometheus on the PATH, runs them for tests and reads the server's
 * answers back. A test asks promtoolMissing() or prometheusMissing() first, since the code that
 * starts the programs does not explain an absence. The server's constructor writes the
 * configuration, starts the process and blocks until its log reports readiness or the wait runs
 * out. After that an expression is URL-encoded, sent over HTTP, and its sample values are cut out
 * of the JSON by text search; waitForValue() repeats that round trip.
 */
#include "support/prometheus.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "support/host_names.h"
#include "support/http.h"
#include "support/sockets.h"

namespace testsupport {

namespace {

// SIGTERM on the systems that have it: Prometheus then ends in order.
constexpr int kTerminate = 15;
// How long a stopped Prometheus may take to end before it is killed.
constexpr std::chrono::seconds kStopWait{10};
// Between two questions to the API while a value is awaited: the value only
// changes at a scrape.
constexpr std::chrono::milliseconds kAskAgain{100};

// The PATH's separator: ';' where paths are written with backslashes.
constexpr char kPathSeparator = std::filesystem::path::preferred_separator == '\\' ? ';' : ':';

// The error_code overload makes a missing or unreadable path a plain false instead of an
// exception. Only the owner's execute bit counts, so a directory or a plain data file of the same
// name is passed over.
bool isExecutable(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::is_regular_file(status) &&
           (status.permissions() & std::filesystem::perms::owner_exec) !=
               std::filesystem::perms::none;
}

}  // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return "";
    }
    const std::string folders(path);
    std::size_t start = 0;
    // With "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends. The <= admits a last, empty
    // entry after a trailing separator, which is then skipped like any other empty one.
    while (start <= folders.size()) {
        std::size_t end = folders.find(kPathSeparator, start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && isExecutable(std::filesystem::path(folder) / name)) {
            return (std::filesystem::path(folder) / name).string();
        }
        start = end + 1;
    }
    return "";
}

// The Windows build's tests run under Wine, which starts Windows programs
// alone: Debian's promtool and Prometheus are Linux programs.
#ifdef _WIN32
constexpr bool kUnderWindows = true;
#else
constexpr bool kUnderWindows = false;
#endif
constexpr const char* kLinuxPrograms =
    "Debian's promtool and Prometheus are Linux programs, which a Windows test cannot start";

const char* promtoolMissing() {
    if (kUnderWindows) {
        return kLinuxPrograms;
    }
    return findProgram("promtool").empty()
               ? "promtool is not installed (Debian's prometheus package; tools/setup test "
                 "installs it)"
               : nullptr;
}

const char* prometheusMissing() {
    if (kUnderWindows) {
        return kLinuxPrograms;
    }
    if (findProgram("prometheus").empty()) {
        return "the Prometheus server is not installed (Debian's prometheus package; "
               "tools/setup test installs it)";
    }
    // It looks up this machine's own name as it starts, whatever it is told
    // to listen on and scrape: a test may run it only where that stays here.
    static const std::string ownName = [] {
        // Runs once, at the first call that gets past the checks above; later calls reuse the
        // result.
        const std::string why = whyOwnNameLookupNotLocal();
        return why.empty() ? why
                           : "the Prometheus server looks up this machine's name as it "
                             "starts, and " +
                                 why;
    }();
    // The pointer stays valid after the return because the string is static and never changes.
    return ownName.empty() ? nullptr : ownName.c_str();
}

ProgramRun checkMetricsText(const std::string& text) {
    return runProgram({findProgram("promtool"), "check", "metrics"}, text);
}

PrometheusServer::PrometheusServer(int targetPort, std::chrono::milliseconds interval) {
    const std::string program = findProgram("prometheus");
    // Without the program the object keeps its defaults: port 0, no process, not ready. log() and
    // query() then give empty text and the destructor does nothing.
    if (program.empty()) {
        return;
    }
    port_ = freePort();
    // One second becomes "1000ms". The timeout gets the same value because Prometheus rejects a
    // scrape timeout longer than the interval, and its default of 10s would be.
    const std::string every = std::to_string(interval.count()) + "ms";
    const std::string config = dir_.write("prometheus.yml",
                                          "global:\n"
                                          "  scrape_interval: " +
                                              every +
                                              "\n"
                                              "  scrape_timeout: " +
                                              every +
                                              "\n"
                                              "scrape_configs:\n"
                                              "  - job_name: woeid\n"
                                              "    metrics_path: /metrics\n"
                                              "    static_configs:\n"
                                              "      - targets: ['127.0.0.1:" +
                                              std::to_string(targetPort) + "']\n");
    ServerProcess::Options options;
    options.program = program;  // an absolute path stands for itself
    // Readiness and log() are both read from errors(), which is filled only with this set.
    options.separateErrors = true;
    options.closeStdin = true;
    options.arguments = {"--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
                         "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                         // Nothing of this run is to be kept, or looked up
                         // elsewhere.
                         "--storage.tsdb.retention.time=1h", "--log.level=info"};
    process_ = std::make_unique<ServerProcess>(dir_.path(), options);
    // The awaited line is logged at info level, so a stricter --log.level above would hide it and
    // leave ready_ false.
    ready_ = process_->waitForErrors([](const std::string& errors) {
        return errors.find("Server is ready to receive web requests.") != std::string::npos;
    });
}

PrometheusServer::~PrometheusServer() {
    // The process is ended here, before the members go; dir_ is declared first and so destroyed
    // last, which keeps the storage folder in place while the server shuts down.
    if (process_) {
        process_->signal(kTerminate);
        if (process_->waitForExit(kStopWait) < 0) {
            process_->stop();
        }
    }
}

std::string PrometheusServer::log() { return process_ ? process_->errors() : ""; }

std::string PrometheusServer::query(const std::string& expression) {
    if (!ready_) {
        return "";
    }
    const HttpReply reply = httpGet(port_, "/api/v1/query?query=" + urlEncoded(expression));
    // A refused expression, answered with another status, looks the same to the caller as no
    // answer: empty text, hence no values.
    return reply.status == 200 ? reply.body : "";
}

std::vector<std::string> PrometheusServer::values(const std::string& expression) {
    return sampleValues(query(expression));
}

bool PrometheusServer::waitForValue(const std::string& expression, const std::string& value,
                                    std::chrono::milliseconds wait) {
    // The deadline is checked after asking, so even a wait of 0 asks once. A failed query counts
    // as "not yet".
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const std::vector<std::string> found = values(expression);
        // The comparison is textual, so "3.0" never matches "3", and two series that both hold the
        // value do not match either.
        if (found.size() == 1 && found.front() == value) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kAskAgain);
    }
}

// In "value":[12.5,"42"] the mark ends at 9, open is 13 and close 17, so 17 - 13 - 2 = 2
// characters are taken from 15: 42. Range results, under "values", do not match the mark.
std::vector<std::string> sampleValues(const std::string& json) {
    std::vector<std::string> values;
    const std::string mark = "\"value\":[";
    for (std::size_t at = json.find(mark); at != std::string::npos; at = json.find(mark, at)) {
        at += mark.size();
        const std::size_t open = json.find(",\"", at);
        // A missing opening quote passes its npos on to close, so one check ends the scan on
        // cut-off text and keeps the values already found.
        const std::size_t close = open == std::string::npos ? open : json.find("\"]", open + 2);
        if (close == std::string::npos) {
            break;
        }
        values.push_back(json.substr(open + 2, close - open - 2));
        at = close;
    }
    return values;
}

std::string urlEncoded(const std::string& text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // Where char is signed, a byte above 127 would be negative and index kHex out of range.
        // '{' is 0x7B: 7 and 11 give "%7B".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9')) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xf];
        }
    }
    return encoded;
}

}  // namespace testsupport
