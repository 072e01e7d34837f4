// Digests that several tests compare with: the published check values of
// SHA-1 and CRC-32, and a well-formed SHA-1 that no test file has.
#pragma once

#include <cstdint>

namespace ostrel_test {

inline constexpr const char* kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";  // "abc"
inline constexpr uint32_t kDigitsCrc = 0xCBF43926;                                   // "123456789"
inline constexpr const char* kOtherSha1 = "0123456789abcdef0123456789abcdef01234567";

}  // namespace ostrel_test
