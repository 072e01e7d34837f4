// Applying a BPS patch ("BPS1": source size, target size and metadata size
// as variable-length numbers, the actions, then the CRC-32 of the source,
// the target and the patch without its last 4 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvs {

// The largest target the launcher accepts.
inline constexpr uint64_t kBpsTargetMax = uint64_t{32} << 20;

// Applies the patch to `source` into `target`. On failure returns false with
// the reason in `reason` (empty when only the target's SHA-1 differs from
// `expected_target_sha1`); `target` is then unspecified.
bool bps_apply(const uint8_t* patch, size_t patch_size, const std::vector<uint8_t>& source,
               const std::string& expected_target_sha1, std::vector<uint8_t>* target, std::string* reason);

}  // namespace korvs
