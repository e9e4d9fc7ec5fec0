#include "proto/filename.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norva {
namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Filename, AcceptsPlainNamesAsTheLastComponent) {
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"report.pdf", "report.pdf"},
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"dir/sub/report.pdf", "report.pdf"},
        {"a\\b/c.txt", "c.txt"},
        {" leading space.txt", " leading space.txt"},
        {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // only a space or dot at the end is refused
        {".hidden", ".hidden"},
        {"r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"com10", "com10"},
        {"COM0", "COM0"},
        {"LPT0.txt", "LPT0.txt"},
        {"COM\xC2\xB9" "0", "COM\xC2\xB9" "0"},  // superscript one, then 0
        {"x.LPT\xC2\xB2", "x.LPT\xC2\xB2"},
        {"x.con", "x.con"},
        {"dir/" + std::string(255, 'a'), std::string(255, 'a')},
        {repeat(grin, 127) + "a", repeat(grin, 127) + "a"},  // 255 units
    };
    for (const Case& c : cases) {
        const auto r = validate_file_name(c.input);
        ASSERT_TRUE(r) << c.input;
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(Filename, RejectsUnsafeNames) {
    const std::vector<std::string> cases = {
        "",
        "dir/",
        "dir\\",
        ".",
        "..",
        "dir/..",
        "...",
        " ",
        "\t\t",
        "\xC2\xA0",     // whitespace only
        " .\xC2\xA0.",  // whitespace and dots only
        "name.",
        "name ",
        "a:b",
        "stream.txt:ads",
        "why?",
        "a\xC2\x85" "b",  // U+0085
        "a\x7F",
        std::string("a\0b", 3),
        "a<b", "a>b", "a\"b", "a|b", "a*b",
        "con",
        "CON.txt",
        "Com1.tar.gz",
        "lpt9.log",
        "nul",
        "dir/aux.h",
        "con .txt",      // Windows drops the spaces before the extension
        // Superscript one, two and three (U+00B9, U+00B2, U+00B3) name devices too.
        "COM\xC2\xB9", "com\xC2\xB2.txt", "LPT\xC2\xB3", "lpt\xC2\xB9.tar.gz", "dir/Com\xC2\xB3 .log",
        "\xFF.txt",      // not UTF-8
        "\xED\xA0\x80",  // encoded surrogate
        std::string(256, 'a'),
        repeat("\xF0\x9F\x98\x80", 128),  // 256 units
    };
    for (const std::string& input : cases) {
        const auto r = validate_file_name(input);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error(), ProtocolError::invalid_filename());
    }
}

}  // namespace
}  // namespace norva
