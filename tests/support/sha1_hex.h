// SHA-1 of test bytes and files as the 40 lower-case hex digits that the
// command line and RunOptions take.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "hardware/digest.h"

namespace ostrel_test {

// Any contiguous byte container: std::string, std::vector<uint8_t>, ...
template <typename Bytes>
std::string sha1_hex(const Bytes& bytes)
{
    return gba::sha1_to_hex(gba::sha1_digest(bytes.data(), bytes.size()));
}

// The digest of the file's bytes (of no bytes when it cannot be read).
inline std::string file_sha1(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return sha1_hex(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace ostrel_test
