// Speculative seeds: push prologues inside code-copy regions, literal words
// that look like code pointers, and tables of code pointers; plus the probes
// that look at the image bytes to filter them.
#include <algorithm>
#include <unordered_set>

#include "armv4t/arm_codegen/finder_internal.h"
#include "armv4t/arm_codegen/function_finder.h"

namespace ostrel {

using armv4t::DecodedInsn;

namespace {

// Encoding of MOV R12, SP, which can stand directly before the push of a function;
// scan_arm_prologues then moves the entry back onto it.
constexpr uint32_t kMovR12Sp = 0xE1A0C00Du;

// STMDB SP!, {...}: the ARM full-descending push.
bool is_arm_push(const DecodedInsn& i)
{
    return i.op == armv4t::kOpStm && i.block_rn == 13 && i.block_pre && !i.block_up && i.block_writeback;
}

// `source` is the load-side address of a copied entry, and 0 for seeds taken from literals and
// tables, which are not tied to a copy region.
FinderSeed speculative_seed(uint32_t address, uint8_t thumb, uint32_t source)
{
    FinderSeed s;
    s.address = address;
    s.thumb = thumb;
    s.source = source;
    s.speculative = 1;
    return s;
}

// State of one region's pass. `keys` and `out` are references shared by the ARM and Thumb passes
// and by all regions, so an entry reached twice is reported once.
struct RegionScan {
    const FunctionFinder& f;
    const CodeCopyRegion& region;
    std::unordered_set<FinderKey>& keys;
    std::vector<FinderSeed>& out;
    // Computed in 64 bits so that a region touching the top of the address space does not wrap:
    // 0xFFFFFF00 + 0x100 gives 0x100000000, not 0.
    uint64_t end() const { return uint64_t(region.run_address) + region.size; }
    uint32_t source_of(uint32_t a) const { return a - region.run_address + region.load_address; }
};

void scan_arm_prologues(RegionScan& s)
{
    // Rounds the start up to a word boundary, so 0x03000002 becomes 0x03000004.
    for (uint64_t i = (uint64_t(s.region.run_address) + 3) & ~uint64_t(3); i + 4 <= s.end(); i += 4) {
        const uint32_t at = static_cast<uint32_t>(i);
        DecodedInsn insn;
        // A word without bytes or without a decode ends the pass, while a word that decodes to
        // something other than a push is stepped over.
        if (!finder_has_bytes(s.f, at, 4) || !finder_decode_at(s.f, at, 0, &insn)) break;
        if (!is_arm_push(insn) || insn.reglist == 0) continue;
        uint32_t entry = at;
        // The first test keeps the look-back inside the region: the word at the region's start has
        // no predecessor that belongs to it.
        if (i >= uint64_t(s.region.run_address) + 4 && finder_has_bytes(s.f, at - 4, 4) &&
            finder_read_u32(s.f, at - 4) == kMovR12Sp) {
            entry = at - 4;
        }
        // The probe comes before the insert, so a rejected address does not use up its key. The
        // insert fails for known seeds and for entries found earlier.
        if (finder_probe_code(s.f, entry, 0, 1) && s.keys.insert(finder_key(entry, 0)).second) {
            s.out.push_back(speculative_seed(entry, 0, s.source_of(entry)));
        }
    }
}

void scan_thumb_prologues(RegionScan& s)
{
    for (uint64_t i = (uint64_t(s.region.run_address) + 1) & ~uint64_t(1); i + 2 <= s.end(); i += 2) {
        const uint32_t at = static_cast<uint32_t>(i);
        if (!finder_has_bytes(s.f, at, 2)) break;
        const uint16_t h = finder_read_u16(s.f, at);
        // The mask leaves out bit 8, which adds LR to the list, so 0xB410 and 0xB510 both match. A
        // push of nothing, 0xB400, is skipped.
        if ((h & 0xFE00u) != 0xB400u || (h & 0x1FFu) == 0) continue;
        if (finder_probe_code(s.f, at, 1, 1) && s.keys.insert(finder_key(at, 1)).second) {
            s.out.push_back(speculative_seed(at, 1, s.source_of(at)));
        }
    }
}

// Pointer-table entry: the stored word and the address it points at.
struct TablePointer {
    uint32_t word = 0;
    uint32_t address = 0;
};

// The table's length is not known, so words are taken until one cannot be a code pointer, the
// bytes end or kFinderTableCap is reached.
std::vector<TablePointer> read_pointer_table(const FunctionFinder& f, uint32_t value)
{
    std::vector<TablePointer> pairs;
    for (uint64_t i = 0; i < kFinderTableCap; ++i) {
        const uint64_t at = uint64_t(value) + 4 * i;
        if (at > UINT32_MAX || !finder_has_bytes(f, static_cast<uint32_t>(at), 4)) break;
        const uint32_t w = finder_read_u32(f, static_cast<uint32_t>(at));
        const uint32_t a = w & ~1u;
        // Low bits 10 are neither word-aligned nor marked as Thumb: 0x08000102 ends the table,
        // while 0x08000100 and 0x08000103 can continue it. The upper limit is exclusive.
        if ((w & 3u) == 2u || a < f.code_pointer_low || a >= f.code_pointer_high) break;
        pairs.push_back(TablePointer{w, a});
    }
    return pairs;
}

// Mode of every entry: -1 from its own bit 0, 0 all ARM, 1 all Thumb, 2 none.
int pointer_table_mode(const FunctionFinder& f, const std::vector<TablePointer>& pairs)
{
    // Votes are counted per distinct address; otherwise one entry repeated through the table could
    // reach the minimum of two votes alone.
    std::vector<uint32_t> distinct;
    std::unordered_set<uint32_t> odd;
    for (const TablePointer& p : pairs) {
        distinct.push_back(p.address);
        if ((p.word & 1u) != 0) odd.insert(p.address);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // g counts addresses marked by bit 0 that probe as Thumb, h those with a Thumb push of LR, l
    // those with an ARM push of LR, and m is the number of addresses.
    uint64_t g = 0, h = 0, l = 0;
    const uint64_t m = distinct.size();
    for (uint32_t a : distinct) {
        const bool thumb_probe = finder_probe_code(f, a, 1, 1);
        if (odd.count(a) != 0 && thumb_probe) ++g;
        if (finder_thumb_push_lr_at(f, a) && thumb_probe) {
            ++h;
        } else if (finder_arm_push_lr_at(f, a) && finder_probe_code(f, a, 0, 1)) {
            ++l;
        }
    }
    // A mode needs two votes and at least half of the addresses: with m = 5, two votes fail (4 <
    // 5) and three pass. Marked bits are tried first; the push-based modes also require that no
    // address votes for the other state.
    if (g >= 2 && 2 * g >= m) return -1;
    if (h >= 2 && l == 0 && 2 * h >= m) return 1;
    if (l >= 2 && h == 0 && 2 * l >= m) return 0;
    return 2;
}

}  // namespace

bool finder_defined_run(const FunctionFinder& f, uint32_t address, uint8_t thumb, int count)
{
    const uint64_t step = thumb != 0 ? 2 : 4;
    for (int k = 0; k < count; ++k) {
        const uint64_t at = uint64_t(address) + step * uint64_t(k);
        DecodedInsn insn;
        // Running out of bytes after at least one defined instruction counts as success, so a
        // short function at the end of the image still passes.
        if (at > UINT32_MAX || !finder_decode_at(f, static_cast<uint32_t>(at), thumb, &insn)) return k >= 1;
        if (insn.undefined) return false;
    }
    return true;
}

bool finder_probe_code(const FunctionFinder& f, uint32_t address, uint8_t thumb, int n)
{
    if ((address & (thumb != 0 ? 1u : 3u)) != 0) return false;
    if (!finder_has_bytes(f, address, thumb != 0 ? 2 : 4)) return false;
    if (finder_in_data_range(f, address)) return false;
    // With n = 1 this asks for six defined instructions in a row.
    return finder_defined_run(f, address, thumb, 5 * n + 1);
}

bool finder_arm_push_lr_at(const FunctionFinder& f, uint32_t address)
{
    // Looks at two words, so a push that follows one setup instruction is found as well. Bit 14 of
    // the list is LR.
    for (uint64_t a = address; a <= uint64_t(address) + 4; a += 4) {
        DecodedInsn insn;
        if (a > UINT32_MAX || !finder_decode_at(f, static_cast<uint32_t>(a), 0, &insn)) return false;
        if (is_arm_push(insn) && (insn.reglist & 0x4000u) != 0) return true;
    }
    return false;
}

bool finder_thumb_push_lr_at(const FunctionFinder& f, uint32_t address)
{
    return finder_has_bytes(f, address, 2) && (finder_read_u16(f, address) >> 8) == 0xB5u;
}

std::vector<FinderSeed> finder_scan_copy_prologues(const FunctionFinder& f)
{
    std::unordered_set<FinderKey> keys;
    for (const FinderSeed& s : f.seeds) keys.insert(finder_key(s.address, s.thumb));
    std::vector<FinderSeed> out;
    for (const CodeCopyRegion& region : f.code_copy_regions) {
        // A region is scanned in a state only if a known seed already enters it in that state; a
        // region without seeds yields nothing.
        bool any_arm = false, any_thumb = false;
        for (const FinderSeed& s : f.seeds) {
            if (s.address < region.run_address || uint64_t(s.address) >= uint64_t(region.run_address) + region.size) {
                continue;
            }
            (s.thumb != 0 ? any_thumb : any_arm) = true;
        }
        RegionScan scan{f, region, keys, out};
        if (any_arm) scan_arm_prologues(scan);
        if (any_thumb) scan_thumb_prologues(scan);
    }
    return out;
}

void finder_note_literal_pointer(FunctionFinder& f, uint32_t value)
{
    if (f.literal_pointers != 1) return;
    ++f.stats.literal_pointers_seen;
    uint32_t address = value;
    uint8_t thumb = 0;
    // An odd word already hints at Thumb, so a plausible entry is enough. An even word looks like
    // ordinary data, so it must also be word-aligned and have a push of LR in its first two words.
    if ((value & 1u) != 0) {
        address = value & ~1u;
        thumb = 1;
        if (!finder_plausible_entry(f, address, 1, 1)) return;
    } else if ((value & 2u) != 0 || !finder_plausible_entry(f, value, 0, 1) || !finder_arm_push_lr_at(f, value)) {
        return;
    }
    ++f.stats.literal_pointer_seeds;
    f.literal_pointer_seeds.push_back(speculative_seed(address, thumb, 0));
}

void finder_scan_pointer_table(FunctionFinder& f, uint32_t value)
{
    if ((value & 3u) != 0 || f.code_pointer_low >= f.code_pointer_high) return;
    if (value < f.base || uint64_t(value) - f.base >= f.image_size) return;
    // The table is marked before it is read, so a later literal with the same value stops here
    // even if this visit finds nothing.
    if (!f.scanned_pointer_tables.insert(value).second) return;
    const std::vector<TablePointer> pairs = read_pointer_table(f, value);
    if (pairs.size() < 2) return;
    const int mode = pointer_table_mode(f, pairs);
    if (mode == 2) return;
    bool used = false;
    for (const TablePointer& p : pairs) {
        // Mode -1 takes the state from the entry's own bit 0; otherwise the table's vote overrides
        // that bit. The entry must still pass its own probe below.
        const uint8_t thumb = mode < 0 ? (p.word & 1u) : static_cast<uint8_t>(mode);
        if (!finder_probe_code(f, p.address, thumb, 1)) continue;
        if (thumb == 0 && !finder_arm_push_lr_at(f, p.address)) continue;
        if (!f.pointer_table_keys.insert(finder_key(p.address, thumb)).second) continue;
        f.pointer_table_seeds.push_back(speculative_seed(p.address, thumb, 0));
        used = true;
        // An ARM entry reaching this point has already shown its push, so only Thumb entries need
        // the test.
        if (thumb == 0 || finder_thumb_push_lr_at(f, p.address)) {
            ++f.stats.table_seeds_with_prologue;
        } else {
            ++f.stats.table_seeds_without_prologue;
        }
    }
    if (used) ++f.stats.pointer_tables_used;
}

}  // namespace ostrel
