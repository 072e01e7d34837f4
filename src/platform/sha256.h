// SHA-256 (the digests recorded beside the recompilation cache's libraries).
// Stateless; safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of size bytes at data; data may be null when size is 0.
Sha256Digest sha256_digest(const void* data, size_t size);

// The digest as 64 lower-case hexadecimal digits, in digest order.
std::string sha256_to_hex(const Sha256Digest& digest);

}  // namespace ostrel
