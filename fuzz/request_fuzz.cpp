// Arbitrary 512-byte request blocks through the request step of a connection,
// over a small fixed list; each reply is checked against one worked out here.
// The same bytes also arrive as a stream cut into fragments, which the
// connection's request blocks assemble into whole requests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/common/protocol.h"
#include "app/places/place_list.h"
#include "app/serving/answer_request.h"
#include "app/serving/request_blocks.h"
#include "fuzz/fuzz_support.h"

namespace {

// Duplicates in another case (the first must win), a leading blank kept in
// the city, bytes above 127 that fold to nothing, format directives taken as
// plain text, and figures that print long.
constexpr const char kList[] =
    "1,London,United Kingdom,51.5074,-0.1278\n"
    "2,london,Canada,42.9849,-81.2453\n"
    "3, Leeds,United Kingdom,53.8008,-1.5491\n"
    "4,Paris,France,48.8566,2.3522\r\n"
    "5,PARIS,United States,33.6609,-95.5555\n"
    "6,S\xc3\xa3o Paulo,Brazil,-23.5505,-46.6333\n"
    "7,New York,United States,40.7128,-74.0060\n"
    "8,%s%n%x,Nowhere,0,0\n"
    "9,Tab\tTown,Here,1e-3,-0\n"
    "10,Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch Long Town Name"
    " Repeated Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch,"
    "Far Country,340000000000000000000000000000000000000,-3.4e38\n";
constexpr std::size_t kListRecords = 10;

const WoEIDList& fixedList() {
    static const WoEIDList* list = [] {
        fuzz::silenceStdout();
        const std::string path = fuzz::makeScratchFile("request_fuzz_list");
        fuzz::writeFile(path, kList, sizeof kList - 1);
        auto* loaded = new WoEIDList;
        loaded->load(path.c_str());
        ::unlink(path.c_str());
        FUZZ_CHECK(loaded->size() == kListRecords, "the fixed list did not load");
        return loaded;
    }();
    return *list;
}

// The reply text as the request step must write it, before the cut.
std::string expectedReply(const WoEIDList& list, const std::string& name) {
    char text[2 * kBlockSize];
    for (std::size_t i = 0; i < list.size(); ++i) {
        const PlaceView place = list.place(i);
        const std::string city(place.city());
        if (fuzz::equalFolded(city.c_str(), name.c_str())) {
            const std::string country(place.country());
            std::snprintf(text, sizeof text, "%d,%s,%s,%f,%f", place.id(), city.c_str(),
                          country.c_str(), static_cast<double>(place.value1()),
                          static_cast<double>(place.value2()));
            return text;
        }
    }
    return name + kNotFoundSuffix;
}

// The input as a connection's byte stream, cut into fragments whose lengths
// the bytes themselves choose (1 to 700 bytes, so that a fragment may end
// inside a block, on its edge, or past the next): every whole block comes
// out once, in order, as the stream's next 512 bytes, and is answered as a
// block on its own is; what is left of a block waits.
void checkAssembly(const WoEIDList& list, const std::uint8_t* data, std::size_t size) {
    const char* stream = reinterpret_cast<const char*>(data);
    RequestBlocks blocks;
    std::size_t offset = 0;
    std::size_t handed = 0;
    const std::unique_ptr<char[]> reply(new char[kBlockSize]);
    const std::unique_ptr<char[]> alone(new char[kBlockSize]);
    for (std::size_t cut = 0; offset < size; ++cut) {
        const std::size_t wanted = 1 + (static_cast<std::size_t>(data[cut % size]) * 7) % 700;
        const std::size_t piece = std::min(wanted, size - offset);
        const bool kept = blocks.take(stream + offset, piece, [&](const char* block) {
            FUZZ_CHECK(std::memcmp(block, stream + handed * kBlockSize, kBlockSize) == 0,
                       "an assembled block is not the stream's next 512 bytes");
            std::memset(reply.get(), 0, kBlockSize);
            std::memset(alone.get(), 0, kBlockSize);
            const int length = answerRequest(list, block, reply.get());
            const int expected = answerRequest(list, stream + handed * kBlockSize, alone.get());
            FUZZ_CHECK(length == expected && std::memcmp(reply.get(), alone.get(), kBlockSize) == 0,
                       "an assembled block is answered otherwise than the block alone");
            ++handed;
        });
        FUZZ_CHECK(kept, "the start of a block could not be kept");
        offset += piece;
        FUZZ_CHECK(handed == offset / kBlockSize, "a whole block was not handed on at once");
        FUZZ_CHECK(blocks.held() == offset % kBlockSize, "the part of a block held is wrong");
        FUZZ_CHECK(blocks.roomFor(1) == kBlockSize - blocks.held(),
                   "the room for the next block is wrong");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const WoEIDList& list = fixedList();

    // Blocks of exactly the block size, so that a read or write past either
    // one is caught.
    const std::unique_ptr<char[]> request(new char[kBlockSize]);
    const std::unique_ptr<char[]> reply(new char[kBlockSize]);
    const std::size_t used = size < kBlockSize ? size : kBlockSize;
    std::memset(request.get(), 0, kBlockSize);
    std::memcpy(request.get(), data, used);
    constexpr unsigned char kUnwritten = 0xA5;
    std::memset(reply.get(), kUnwritten, kBlockSize);

    const int length = answerRequest(list, request.get(), reply.get());

    FUZZ_CHECK(std::memcmp(request.get(), data, used) == 0, "the request block was changed");
    const void* end = std::memchr(reply.get(), '\0', kBlockSize);
    FUZZ_CHECK(end != nullptr, "reply not terminated within the block");
    const auto replyLength = static_cast<std::size_t>(static_cast<const char*>(end) - reply.get());
    FUZZ_CHECK(length >= 0 && static_cast<std::size_t>(length) == replyLength,
               "returned length is not the reply's");

    const void* nameEnd = std::memchr(request.get(), '\0', kBlockSize);
    const std::size_t nameLength =
        nameEnd != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(nameEnd) - request.get())
            : kBlockSize;
    std::string expected = expectedReply(list, std::string(request.get(), nameLength));
    if (expected.size() > kLongestText) {
        expected.resize(kLongestText);
    }
    FUZZ_CHECK(expected == reply.get(), "reply is neither the record nor the NOT FOUND text");

    for (std::size_t i = replyLength + 1; i < kBlockSize; ++i) {
        FUZZ_CHECK(static_cast<unsigned char>(reply[i]) == kUnwritten,
                   "a byte after the reply's NUL was written");
    }
    checkAssembly(list, data, size);
    return 0;
}
