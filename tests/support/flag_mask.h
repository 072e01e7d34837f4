// The flag mask of a translation (ostrel-gen's guest_flag_mask.txt) and the
// rule by which a lockstep comparison excuses the NZCV bits it names.
//
// Translated code leaves out flag computations that no later instruction
// reads, so after such an instruction its CPSR may hold old N, Z, C or V
// bits. The comparison of two runs (translated, interpreted) excuses a
// differing flag only when it comes from such a left-out computation: the
// flags dropped by the instruction a record belongs to are excused from the
// next record on, for as long as the runs keep differing in them; once they
// agree again the bit is exact. An exception entry keeps the excused bits of
// the CPSR for the SPSR of the new mode, and the return from that mode
// brings them back. Every other field and bit stays exact.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel_test {

inline constexpr uint32_t kNzcvBits = 0xF0000000u;

class FlagMask {
public:
    // "" on success, else what is wrong with the file.
    std::string load(const std::string& path)
    {
        drops_.clear();
        std::ifstream in(path);
        if (!in) return "cannot read the flag mask " + path;
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string address, state, flags;
            fields >> address >> state >> flags;
            uint32_t bits = 0;
            for (const char c : flags) {
                const size_t at = std::string("VCZN").find(c);
                if (at == std::string::npos) return "flag mask line " + std::to_string(number) + ": bad flags";
                bits |= 1u << (28 + at);
            }
            char* end = nullptr;
            const unsigned long pc = std::strtoul(address.c_str(), &end, 16);
            if (address.size() != 8 || *end != '\0' || (state != "A" && state != "T") || bits == 0) {
                return "flag mask line " + std::to_string(number) + ": " + line;
            }
            drops_[key(static_cast<uint32_t>(pc), state == "T")] |= bits;
        }
        return "";
    }

    // The CPSR bits the instruction at pc leaves uncomputed.
    uint32_t dropped(uint32_t pc, bool thumb) const
    {
        const auto it = drops_.find(key(pc, thumb));
        return it == drops_.end() ? 0u : it->second;
    }

    size_t size() const { return drops_.size(); }

private:
    static uint64_t key(uint32_t pc, bool thumb) { return uint64_t{pc} * 2 + (thumb ? 1 : 0); }
    std::unordered_map<uint64_t, uint32_t> drops_;
};

// Walks two runs record by record. For each record pair (translated a,
// interpreted b, in order) `excused` gives the NZCV bits a may differ in;
// `advance` then moves on past the record's instruction.
class StaleFlags {
public:
    explicit StaleFlags(const FlagMask* mask) : mask_(mask) {}

    uint32_t excused() const { return pending_; }

    // a_cpsr, b_cpsr: this record's CPSRs; pc, thumb: its instruction;
    // next_cpsr: the interpreted CPSR of the next record.
    void advance(uint32_t a_cpsr, uint32_t b_cpsr, uint32_t pc, bool thumb, uint32_t next_cpsr)
    {
        uint32_t stale = pending_ & (a_cpsr ^ b_cpsr) & kNzcvBits;
        if (mask_ != nullptr) stale |= mask_->dropped(pc, thumb);
        const uint32_t mode = b_cpsr & 0x1Fu;
        const uint32_t next_mode = next_cpsr & 0x1Fu;
        if (next_mode != mode) {
            // Into an exception mode: its SPSR took the CPSR. Out of one: the
            // CPSR may come back from that SPSR.
            if (bank(next_mode) != 0) saved_[bank(next_mode)] = stale;
            stale |= saved_[bank(mode)];
        }
        pending_ = stale;
    }

private:
    static int bank(uint32_t mode)
    {
        switch (mode) {
        case 0x11: return 1;
        case 0x12: return 2;
        case 0x13: return 3;
        case 0x17: return 4;
        case 0x1B: return 5;
        default: return 0;
        }
    }

    const FlagMask* mask_;
    uint32_t pending_ = 0;
    uint32_t saved_[6] = {};
};

// Index of the first record pair of a (translated) and b (interpreted) that
// differs in more than the excused flags; the shorter length when one run is
// a prefix of the other. Record has the fields pc and cpsr and compares as
// bytes.
template <typename Record>
size_t first_unexcused_difference(const std::vector<Record>& a, const std::vector<Record>& b, const FlagMask* mask)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    StaleFlags stale(mask);
    for (size_t i = 0; i < n; ++i) {
        Record masked = a[i];
        masked.cpsr = (a[i].cpsr & ~stale.excused()) | (b[i].cpsr & stale.excused());
        if (std::memcmp(&masked, &b[i], sizeof(Record)) != 0) return i;
        stale.advance(a[i].cpsr, b[i].cpsr, b[i].pc, (b[i].cpsr & 0x20u) != 0, i + 1 < n ? b[i + 1].cpsr : b[i].cpsr);
    }
    return n;
}

}  // namespace ostrel_test
