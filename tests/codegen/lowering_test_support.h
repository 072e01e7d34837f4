// Helpers of the lowering tests: split emitted text into lines and look for
// expected lines, alone or in order.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace lowering_test {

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
        if (at == lines.size()) return ::testing::AssertionFailure() << "missing (in order): " << w << "\nin:\n" << text;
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
