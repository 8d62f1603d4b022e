// The reload thread on real list files in a temporary folder: a reload
// request (the program's, or the system's: SIGHUP on Linux, the named event
// on Windows) serves the new list and says so as the start-up does; a list
// that cannot be read whole or holds no usable record keeps the old one and
// says why; requests during a reload are one more reload after it; a stop
// ends the thread, and a reload it meets gives up quietly. Requests and
// stops are for the life of the process, and each case runs in a process of
// its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/places/served_list.h"
#include "app/serving/list_reload.h"
#include "support/console.h"
#include "support/files.h"
#include "support/reload_requests.h"
#include "support/request_handles.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;

constexpr const char* kFirstList = "1,London,GB,51.5074,-0.1278\n";
constexpr const char* kNewList =
    "2,London,GB,51.5074,-0.1278\nnonsense\n3,Paris,FR,48.8566,2.3522\n";

// The id a request for the city gets, through a reader of the served list.
int idFor(ServedList& served, const char* city) {
    ListReader reader(served);
    const ListReader::Request request(reader);
    std::size_t length = 0;
    const char* reply = request.list().replyFor(city, length);
    return reply == nullptr ? -1 : std::atoi(reply);
}

// Waits until done answers true, looking again and again; false when the
// generous bound passed first.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Whether a reload request waits to be taken, now.
bool requestWaiting() { return reloadRequestReadable(0); }

// A served list on the first list, the list file in a folder of its own,
// and a reloader of it that says what it did into a file.
struct Reloading {
    Reloading() {
        list = dir.writeList(kFirstList);
        auto first = std::make_unique<WoEIDList>();
        LoadSettings quiet;
        quiet.quiet = true;
        first->load(list.c_str(), quiet);
        served.serve(std::move(first));
        messagesPath = dir.path() + "/messages";
        messages = std::fopen(messagesPath.c_str(), "wb");
        reloader = std::make_unique<ListReloader>(served, list.c_str(), messages);
    }
    ~Reloading() {
        // The thread ends at the stop.
        tarnik::requestStop();
        reloader.reset();
        std::fclose(messages);
    }
    std::string said() const { return readFile(messagesPath); }
    std::uint64_t reloads() const { return reloader->served() + reloader->failed(); }

    TempDir dir;
    std::string list;
    ServedList served;
    std::string messagesPath;
    std::FILE* messages = nullptr;
    std::unique_ptr<ListReloader> reloader;
};

void watchRequests() {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
}

std::string summaryPattern(const std::string& list, int places, int skipped) {
    return "woeid-server: " +
           std::regex_replace(list, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") + ": " +
           std::to_string(places) + " places, " + std::to_string(skipped) +
           " lines skipped, loaded in \\d+\\.\\d{3} s\n";
}

// --- A reload that serves ---

struct TriggerCase {
    const char* name;
    std::function<bool()> request;
};

void PrintTo(const TriggerCase& c, std::ostream* out) { *out << c.name; }

const TriggerCase kTriggers[] = {
    {"ByTheProgram",
     [] {
         tarnik::requestReload();
         return true;
     }},
    {"ByTheSystem", [] { return sendReloadRequest(currentProcessId()); }},
};

class ListReload : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(ListReload, ServesTheNewListAndSaysSoAsTheStartUpDoesWithNothingOnTheConsole) {
    watchRequests();
    Reloading reloading;
    ASSERT_EQ(idFor(reloading.served, "london"), 1);
    ASSERT_TRUE(reloading.dir.replaceList(kNewList));
    StdoutCapture console;
    ASSERT_EQ(reloading.reloader->start(), 0);
    ASSERT_TRUE(GetParam().request());
    ASSERT_TRUE(eventually([&] { return reloading.reloads() == 1; }));
    EXPECT_EQ(reloading.reloader->served(), 1u);
    EXPECT_EQ(idFor(reloading.served, "london"), 2);
    EXPECT_EQ(idFor(reloading.served, "PARIS"), 3);
    EXPECT_EQ(reloading.served.places(), 2u);
    EXPECT_TRUE(
        std::regex_match(reloading.said(), std::regex(summaryPattern(reloading.list, 2, 1))))
        << reloading.said();
    tarnik::requestStop();
    EXPECT_TRUE(reloading.reloader->join(std::chrono::steady_clock::now() + kGenerousWait));
    EXPECT_EQ(console.finish(), "") << "neither the records nor the refused lines";
}

INSTANTIATE_TEST_SUITE_P(Requests, ListReload, ::testing::ValuesIn(kTriggers),
                         [](const auto& test) { return std::string(test.param.name); });

// --- A reload that keeps the old list ---

struct FailedCase {
    const char* name;
    // Puts what cannot be served where the list file was.
    std::function<void(const Reloading&)> make;
    // The reasons the system may give; "no usable record" when empty.
    std::vector<int> errors;
};

void PrintTo(const FailedCase& c, std::ostream* out) { *out << c.name; }

const FailedCase kFailedCases[] = {
    {"Missing", [](const Reloading& r) { std::filesystem::remove(r.list); }, {ENOENT}},
    // Linux opens a directory and fails to read it; Windows fails to open it.
    {"ADirectory",
     [](const Reloading& r) {
         std::filesystem::remove(r.list);
         std::filesystem::create_directory(r.list);
     },
     {EISDIR, EACCES}},
    {"OnlyBadLines",
     [](const Reloading& r) { r.dir.replaceList("nonsense\nid,city,country,a,b\n1,London\n"); },
     {}},
    {"Empty", [](const Reloading& r) { r.dir.replaceList(""); }, {}},
};

class FailedListReload : public ::testing::TestWithParam<FailedCase> {};

TEST_P(FailedListReload, KeepsTheServedListAndSaysWhyNamingTheFile) {
    const FailedCase& c = GetParam();
    watchRequests();
    Reloading reloading;
    c.make(reloading);
    ASSERT_EQ(reloading.reloader->start(), 0);
    tarnik::requestReload();
    ASSERT_TRUE(eventually([&] { return reloading.reloads() == 1; }));
    EXPECT_EQ(reloading.reloader->failed(), 1u);
    EXPECT_EQ(idFor(reloading.served, "london"), 1) << "the old list, served";
    EXPECT_EQ(reloading.served.generation(), 1u);
    const std::string said = reloading.said();
    const std::string head = "woeid-server: cannot reload " + reloading.list + ": ";
    const std::string tail = "; still serving the previous list\n";
    bool known = false;
    if (c.errors.empty()) {
        known = said == head + "no usable record" + tail;
    }
    for (const int error : c.errors) {
        known = known || said == head + std::strerror(error) + tail;
    }
    EXPECT_TRUE(known) << said;

    // A later reload of a good list serves it.
    std::filesystem::remove_all(reloading.list);
    ASSERT_TRUE(reloading.dir.replaceList(kNewList));
    tarnik::requestReload();
    ASSERT_TRUE(eventually([&] { return reloading.reloads() == 2; }));
    EXPECT_EQ(reloading.reloader->served(), 1u);
    EXPECT_EQ(idFor(reloading.served, "london"), 2);
}

INSTANTIATE_TEST_SUITE_P(Lists, FailedListReload, ::testing::ValuesIn(kFailedCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Requests during a reload ---

// A reader inside a request holds each reload in its swap, after the new
// list is published, for as long as the test wants: the requests made then
// come during the reload. They are taken at once, for one more reload.
TEST(ListReloadRequests, ThoseDuringAReloadAreOneMoreReloadAfterIt) {
    watchRequests();
    Reloading reloading;
    ListReader inside(reloading.served);
    ListReader holder(reloading.served);
    ASSERT_TRUE(reloading.dir.replaceList(kNewList));
    ASSERT_EQ(reloading.reloader->start(), 0);
    inside.begin();
    tarnik::requestReload();
    ASSERT_TRUE(eventually([&] { return reloading.served.generation() == 2; }));
    ASSERT_TRUE(reloading.dir.replaceList("4,London,GB,1,2\n"));
    for (int i = 0; i < 3; ++i) {
        tarnik::requestReload();
    }
    EXPECT_TRUE(requestWaiting());
    holder.begin();
    inside.end();  // the first reload ends: the second begins
    ASSERT_TRUE(eventually([&] { return reloading.served.generation() == 3; }));
    EXPECT_FALSE(requestWaiting()) << "all three were taken for the one reload";
    EXPECT_EQ(reloading.reloader->served(), 1u) << "the second is held in its swap";
    holder.end();
    ASSERT_TRUE(eventually([&] { return reloading.reloads() == 2; }));
    EXPECT_FALSE(requestWaiting());
    EXPECT_EQ(reloading.reloader->served(), 2u);
    EXPECT_EQ(idFor(reloading.served, "london"), 4);
    EXPECT_TRUE(std::regex_match(
        reloading.said(),
        std::regex(summaryPattern(reloading.list, 2, 1) + summaryPattern(reloading.list, 1, 0))))
        << reloading.said();
}

TEST(ListReloadRequests, ThoseBeforeTheStartAreOneReloadAtTheStart) {
    watchRequests();
    Reloading reloading;
    ASSERT_TRUE(reloading.dir.replaceList(kNewList));
    tarnik::requestReload();
    tarnik::requestReload();
    ASSERT_EQ(reloading.reloader->start(), 0);
    ASSERT_TRUE(eventually([&] { return reloading.reloads() == 1; }));
    EXPECT_FALSE(requestWaiting());
    EXPECT_EQ(idFor(reloading.served, "london"), 2);
}

// --- Stops ---

TEST(ListReloadStop, EndsTheThreadAndJoinSaysSo) {
    watchRequests();
    Reloading reloading;
    EXPECT_TRUE(reloading.reloader->join(std::chrono::steady_clock::now()))
        << "never started: nothing to wait for";
    ASSERT_EQ(reloading.reloader->start(), 0);
    tarnik::requestStop();
    EXPECT_TRUE(reloading.reloader->join(std::chrono::steady_clock::now() + kGenerousWait));
    EXPECT_EQ(reloading.reloads(), 0u);
}

TEST(ListReloadStop, AReloadThatMeetsAStopGivesUpQuietlyAndServesNothing) {
    watchRequests();
    Reloading reloading;
    ASSERT_TRUE(reloading.dir.replaceList(kNewList));
    tarnik::requestStop();
    EXPECT_FALSE(reloading.reloader->reload());
    EXPECT_EQ(reloading.reloads(), 0u);
    EXPECT_EQ(idFor(reloading.served, "london"), 1);
    EXPECT_EQ(reloading.said(), "");
}

// The thread waits on both requests: without them it could not be told.
struct UnwatchedCase {
    const char* name;
    bool stops;
    bool reloads;
};

void PrintTo(const UnwatchedCase& c, std::ostream* out) { *out << c.name; }

const UnwatchedCase kUnwatchedCases[] = {
    {"Neither", false, false},
    {"StopsAlone", true, false},
    {"ReloadsAlone", false, true},
};

class ListReloadStart : public ::testing::TestWithParam<UnwatchedCase> {};

TEST_P(ListReloadStart, NeedsStopAndReloadRequestsWatched) {
    const UnwatchedCase& c = GetParam();
    if (c.stops) {
        ASSERT_EQ(tarnik::watchStopRequests(), 0);
    }
    if (c.reloads) {
        ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    }
    Reloading reloading;
    EXPECT_EQ(reloading.reloader->start(), tarnik::kInvalidArgument);
    EXPECT_TRUE(reloading.reloader->join(std::chrono::steady_clock::now()));
}

INSTANTIATE_TEST_SUITE_P(Requests, ListReloadStart, ::testing::ValuesIn(kUnwatchedCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
