// The loader reads plain decimals without scanf: each must give the float the
// C library's conversion gives, or be left to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "app/places/number_text.h"

namespace {

// What "%f" stores: the C library's conversion of the whole text.
float libraryValue(const std::string& text) {
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    EXPECT_EQ(end, text.c_str() + text.size()) << text;
    return value;
}

void expectSameAsLibrary(const std::string& text) {
    float ours = 0;
    if (!numbertext::readPlainFloat(text.data(), text.data() + text.size(), ours)) {
        return;  // left to the C library
    }
    const float theirs = libraryValue(text);
    EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0)
        << text << ": " << ours << " against " << theirs;
}

TEST(PlainFloat, ReadsAsTheLibraryDoes) {
    // Halfway between two floats (ties go to the even one), just off
    // halfway, the largest float and beyond, many digits, signed zeros.
    const char* const cases[] = {
        "0",
        "-0",
        "0.0",
        "-0.000",
        "1",
        "16777217",
        "16777219",
        "-16777217.0",
        "16777217.000001",
        "16777216.999999",
        "0.1",
        "0.3",
        "51.5074",
        "-0.1278",
        "2.5000005",
        "0.0000005",
        "999.9999995",
        "340282346638528859811704183484516925440",
        "340282356779733661637539395458142568448",
        "1.00000005960464477539062500001",
        "123456789012345678901234567890",
        "0.000000000000000000000001",
        "9007199254740993",
        "1234567.891",
    };
    for (const char* text : cases) {
        expectSameAsLibrary(text);
    }
    std::mt19937_64 random(17);
    for (int i = 0; i < 200000; ++i) {
        std::string text = random() % 2 == 0 ? "-" : "";
        text += std::to_string(random() % 100000000);
        const int decimals = static_cast<int>(random() % 10);
        if (decimals > 0) {
            text += ".";
            for (int d = 0; d < decimals; ++d) {
                text += static_cast<char>('0' + random() % 10);
            }
        }
        expectSameAsLibrary(text);
    }
}

TEST(PlainFloat, LeavesOtherFormsToTheLibrary) {
    const char* const cases[] = {"",    "-",   "+1", " 1", "1e3",  "0x1p3",
                                 "inf", "nan", "1.", ".5", "1.5x", "1e-40"};
    for (const char* text : cases) {
        float value = 42;
        EXPECT_FALSE(numbertext::readPlainFloat(text, text + std::strlen(text), value)) << text;
        EXPECT_EQ(value, 42) << text;
    }
}

}  // namespace
