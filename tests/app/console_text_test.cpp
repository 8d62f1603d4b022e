// Names as the console shows them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/common/console_text.h"

namespace {

// Checks what a name looks like once escaped for the console: the control bytes tried here and
// 0x7f become \x and two hex digits, a backslash is doubled, and bytes from 0x80 up pass
// unchanged. Each row of the table runs as a test named after it.
struct EscapeCase {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

const EscapeCase kEscapeCases[] = {
    {"Plain", "London", "London"},
    {"LineFeed", "a\nb", "a\\x0ab"},
    {"CarriageReturn", "a\rb", "a\\x0db"},
    {"Escape", "\x1b[2J", "\\x1b[2J"},
    {"Nul", std::string("a\0b", 3), "a\\x00b"},
    {"Delete", "\x7f", "\\x7f"},
    {"Backslash", "C:\\dir", "C:\\\\dir"},
    {"Utf8StaysAsItIs", "S\xc3\xa3o Paulo", "S\xc3\xa3o Paulo"},
    {"HighBytes", "\x80\xff", "\x80\xff"},
    {"BlankAndTilde", " ~", " ~"},
};

class ConsoleText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ConsoleText, ShowsControlsAndBackslashesEscaped) {
    const EscapeCase& c = GetParam();
    // Room for a text whose every byte is escaped. The size goes in with the pointer, so the zero
    // byte inside "a\0b" does not end the text.
    std::vector<char> out(c.text.size() * kEscapedByteSize + 1);
    const std::size_t length = escapeForConsole(c.text.data(), c.text.size(), out.data());
    EXPECT_EQ(std::string(out.data(), length), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Names, ConsoleText, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
