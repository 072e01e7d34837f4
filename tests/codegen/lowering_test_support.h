// Helpers of the lowering tests: split emitted text into lines, build the
// expected text, and look for expected lines, alone or in order.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "armv4t/decoder.h"

namespace lowering_test {

// A lowering that answers whether it handled the instruction.
using LowerFn = bool (*)(std::string&, const armv4t::DecodedInsn&, const std::string&);

// The text `fn` emits for `insn` at the four-space indent; it must handle it.
inline std::string lower_with(LowerFn fn, const armv4t::DecodedInsn& insn)
{
    std::string out;
    EXPECT_TRUE(fn(out, insn, "    "));
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Prefixes every line with the four-space indent of an unconditional block.
inline std::vector<std::string> indented(const std::vector<std::string>& lines, const std::string& indent = "    ")
{
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(indent + line);
    return out;
}

// The indented lines as text, each ending in a newline.
inline std::string indented_text(const std::vector<std::string>& lines, const std::string& indent = "    ")
{
    std::string out;
    for (const std::string& line : indented(lines, indent)) out += line + "\n";
    return out;
}

inline bool mentions(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline bool has_line(const std::string& text, const std::string& wanted)
{
    for (const std::string& line : lines_of(text)) {
        if (line == wanted) return true;
    }
    return false;
}

// Index of the first line that equals `wanted`, or -1.
inline int line_index(const std::string& text, const std::string& wanted)
{
    const std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == wanted) return static_cast<int>(i);
    }
    return -1;
}

// The wanted lines appear in this order (other lines may lie between them).
inline ::testing::AssertionResult has_lines_in_order(const std::string& text, const std::vector<std::string>& wanted)
{
    const std::vector<std::string> lines = lines_of(text);
    size_t at = 0;
    for (const std::string& w : wanted) {
        while (at < lines.size() && lines[at] != w) ++at;
        if (at == lines.size())
            return ::testing::AssertionFailure() << "missing (in order): " << w << "\nin:\n" << text;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// No line of the text contains `fragment`.
inline ::testing::AssertionResult lacks_fragment(const std::string& text, const std::string& fragment)
{
    if (text.find(fragment) == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected \"" << fragment << "\" in:\n" << text;
}

}  // namespace lowering_test
