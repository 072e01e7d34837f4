#include "platform/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, ControlBytesAndBrokenUtf8AreEscapedTheRestKept)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"/home/p/rom/game.gba", "/home/p/rom/game.gba"},
        {"", ""},
        {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
        {"\x1B[2Jgone", "\\x1B[2Jgone"},
        {"del\x7F", "del\\x7F"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"C:\\games\\rom", "C:\\games\\rom"},
        // Valid UTF-8 of two, three and four bytes stays as it is.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
        // A lone continuation byte, a cut-off sequence, an overlong form, a
        // surrogate and a byte that never starts UTF-8.
        {"x\x80y", "x\\x80y"},
        {"end\xE2\x82", "end\\xE2\\x82"},
        {"\xC0\xAF", "\\xC0\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xFF", "\\xFF"},
        // The C1 controls, raw or encoded, would start a sequence in some
        // terminals.
        {"\x9B"
         "31m",
         "\\x9B31m"},
        {"\xC2\x9B"
         "31m",
         "\\xC2\\x9B31m"},
        {"\xC2\xA0", "\xC2\xA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(ostrel::printable_text(c.in), c.out);
    }
}

}  // namespace
