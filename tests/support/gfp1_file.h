// Reads the instruction-fingerprint files (GFP1) that OSTREL_INSN_TRACE and
// OSTREL_FP_SAVE make a session write.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel_test {

// One GFP1 record: the CPU state before one executed instruction.
struct Fingerprint {
    uint64_t cycles;
    uint32_t pc;
    uint32_t cpsr;
    uint32_t r[16];
};
static_assert(sizeof(Fingerprint) == 80, "GFP1 records are 80 bytes");

// "" when the file is a whole GFP1 file, else what is wrong with it.
inline std::string parse_gfp1(const std::string& bytes, std::vector<Fingerprint>* out)
{
    if (bytes.size() < 16 || bytes.compare(0, 4, "GFP1") != 0) return "no GFP1 header";
    uint32_t record_size = 0;
    uint64_t count = 0;
    std::memcpy(&record_size, bytes.data() + 4, 4);
    std::memcpy(&count, bytes.data() + 8, 8);
    if (record_size != sizeof(Fingerprint)) return "record size " + std::to_string(record_size);
    if (bytes.size() != 16 + count * sizeof(Fingerprint)) return "file size does not match the record count";
    out->resize(count);
    if (count != 0) std::memcpy(out->data(), bytes.data() + 16, count * sizeof(Fingerprint));
    return "";
}

}  // namespace ostrel_test
