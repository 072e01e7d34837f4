// Looking for a piece of text in a program's output or a reply.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel_test {

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// How many times `part` stands in `text`, none overlapping.
inline size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace ostrel_test
