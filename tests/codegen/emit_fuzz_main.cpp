// Writes translation units of generated functions over random guest bytes,
// for the compile checks of emit_checks.cmake: every Thumb halfword class
// and a spread of ARM words, at addresses in every memory region, with and
// without mod hooks, Thumb ALU-immediate sites, direct-call targets and
// resume points. The set is fixed (seeded), so a failure reproduces.
//
//   codegen_emit_fuzz <out dir> <unit count>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_emitter.h"
#include "armv4t/arm_codegen/unit_writer.h"
#include "armv4t/decoder.h"

namespace {

struct Rng {
    uint64_t state = 0x05EEDC0DE2024ull;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t u32() { return static_cast<uint32_t>(next()); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

constexpr uint32_t kRegionBases[] = {0x00000000, 0x02000000, 0x03000000, 0x04000000, 0x05000000, 0x06000000,
                                     0x07000000, 0x08000000, 0x09000000, 0x0A000000, 0x0C000000, 0x0D000000,
                                     0x0E000000, 0x0F000000, 0x10000000, 0xFFFF0000};

struct FuzzFunction {
    std::string name;
    std::string body;
};

struct FuzzUnit {
    std::vector<FuzzFunction> functions;
};

class FuzzWriter {
public:
    explicit FuzzWriter(unsigned units) : units_(units) {}

    // One function over `code` (instruction words, Thumb halfwords in the low bits).
    void add(bool thumb, const std::vector<uint32_t>& code, bool all_resume_points);
    void write(const std::filesystem::path& dir) const;

private:
    uint32_t pick_address(bool thumb);

    Rng rng_;
    unsigned units_;
    std::vector<FuzzUnit> unit_ = std::vector<FuzzUnit>(units_);
    unsigned count_ = 0;
};

uint32_t FuzzWriter::pick_address(bool thumb)
{
    const uint32_t base = kRegionBases[rng_.below(sizeof kRegionBases / sizeof kRegionBases[0])];
    return base + ((rng_.u32() & 0xFF00u) & (thumb ? ~1u : ~3u)) + 0x40;
}

void FuzzWriter::add(bool thumb, const std::vector<uint32_t>& code, bool all_resume_points)
{
    const uint32_t w = thumb ? 2 : 4;
    const uint32_t entry = pick_address(thumb);
    // The image: one instruction before the entry (previous-instruction rules
    // and the Thumb BL pair), the code, then random words for the BL probe.
    std::vector<uint8_t> bytes;
    const auto put = [&bytes, w](uint32_t v) {
        for (uint32_t i = 0; i < w; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint32_t prefix_kind = rng_.below(4);
    const uint32_t prefix =
        prefix_kind == 0   ? (thumb ? 0xF000u | (rng_.u32() & 0x7FFu) : 0xEB000000u | (rng_.u32() & 0xFFFFFFu))
        : prefix_kind == 1 ? (thumb ? 0xBC00u | (rng_.u32() & 0xFFu) : 0xE8BD0000u | (rng_.u32() & 0xFFFFu))
                           : rng_.u32();
    put(prefix);
    for (const uint32_t c : code) put(c);
    for (int i = 0; i < 16; ++i) put(rng_.u32());

    ostrel::FunctionRecord record;
    record.entry = entry;
    record.source = entry;
    record.thumb = thumb ? 1 : 0;
    record.end = entry + w * static_cast<uint32_t>(code.size());
    if (all_resume_points) {
        for (uint32_t i = 1; i < code.size(); ++i) record.interior_entries.push_back(entry + i * w);
    }
    char name[32];
    std::snprintf(name, sizeof name, "fz_%05u", count_);
    record.name = name;
    FuzzUnit& unit = unit_[count_ % units_];
    ++count_;

    // Direct-call targets: every branch target of the code names a function
    // of this unit (its first, declared before use).
    const std::string callee = unit.functions.empty() ? record.name : unit.functions.front().name;
    ostrel::KnownEntryMap known;
    for (uint32_t i = 0; i < code.size(); ++i) {
        const armv4t::DecodedInsn d = thumb ? armv4t::decode_thumb(static_cast<uint16_t>(code[i]), entry + i * w)
                                            : armv4t::decode_arm(code[i], entry + i * w);
        known[ostrel::finder_key(d.branch_target, record.thumb)] = callee;
        known[ostrel::finder_key(d.branch_target & ~1u, record.thumb)] = callee;
    }
    ostrel::EntryKeySet hooks;
    if (rng_.below(8) == 0) hooks.insert(ostrel::finder_key(entry, record.thumb));
    ostrel::AddressSet alu_sites;
    if (thumb && rng_.below(4) == 0) {
        for (uint32_t i = 0; i < code.size(); ++i) alu_sites.insert(entry + i * w);
    }
    const ostrel::CodeImage image{bytes.data(), bytes.size(), entry - w};
    const ostrel::FunctionEmitOptions options{&known, alu_sites.empty() ? nullptr : &alu_sites,
                                              hooks.empty() ? nullptr : &hooks};
    unit.functions.push_back({record.name, ostrel::emit_function(record, image, options)});
}

void FuzzWriter::write(const std::filesystem::path& dir) const
{
    std::vector<ostrel::GeneratedFile> files;
    for (unsigned u = 0; u < units_; ++u) {
        char name[32];
        std::snprintf(name, sizeof name, "fuzz_unit_%02u.c", u);
        std::string text =
            "/* Compile check of generated text over random guest bytes. */\n"
            "#include \"runtime/generated_code.h\"\n\n";
        for (const FuzzFunction& f : unit_[u].functions) text += "void " + f.name + "(void);\n";
        text += "\n";
        for (const FuzzFunction& f : unit_[u].functions) ostrel::append_host_function(text, f.name, f.body);
        files.push_back({name, std::move(text)});
    }
    std::string error;
    if (!ostrel::write_generated_files(dir.string(), files, nullptr, error)) {
        std::fprintf(stderr, "codegen_emit_fuzz: %s\n", error.c_str());
        std::exit(1);
    }
}

// ARM data processing in every operand-2 form (rotated immediates, each
// shift by an immediate at its boundary amounts, each shift by a register),
// with and without S, and with R15 as the destination or as each source.
void add_data_processing_forms(FuzzWriter& writer)
{
    std::vector<uint32_t> operands = {0x02000000u | 0x05Au, 0x02000000u | 0x4FFu};  // #0x5A, #0xFF000000
    for (uint32_t type = 0; type < 4; ++type) {
        for (uint32_t amount : {0u, 1u, 31u}) operands.push_back((amount << 7) | (type << 5) | 0x2u);
        operands.push_back((0x3u << 8) | (type << 5) | 0x10u | 0x2u);  // Rm 2 shifted by R3
    }
    for (uint32_t opcode = 0; opcode < 16; ++opcode) {
        for (uint32_t s = 0; s < 2; ++s) {
            for (const uint32_t operand : operands) {
                const bool imm = (operand & 0x02000000u) != 0;
                const bool by_reg = !imm && (operand & 0x10u) != 0;
                const uint32_t base = 0xE0000000u | (opcode << 21) | (s << 20) | (1u << 16) | operand;
                writer.add(false, {base}, false);
                writer.add(false, {base | (15u << 12)}, false);              // Rd 15
                writer.add(false, {base | (15u << 16)}, false);              // Rn 15
                if (!imm) writer.add(false, {base | 0xFu}, false);           // Rm 15
                if (by_reg) writer.add(false, {base | (0xFu << 8)}, false);  // Rs 15
            }
        }
    }
}

uint32_t arm_branch_to(uint32_t from, uint32_t to, uint32_t cond, bool link)
{
    const uint32_t offset = (to - from - 2u) & 0xFFFFFFu;  // in words, from the pc + 8
    return (cond << 28) | 0x0A000000u | (link ? 0x01000000u : 0u) | offset;
}

uint32_t thumb_branch_to(uint32_t from, uint32_t to)
{
    return 0xE000u | ((to - from - 2u) & 0x7FFu);
}

uint32_t thumb_cond_branch_to(uint32_t from, uint32_t to, uint32_t cond)
{
    return 0xD000u | (cond << 8) | ((to - from - 2u) & 0xFFu);
}

// The two halves of a Thumb BL at index `from` to index `to`.
std::vector<uint32_t> thumb_bl_to(uint32_t from, uint32_t to)
{
    const uint32_t offset = (to - from - 2u) * 2u;
    return {0xF000u | ((offset >> 12) & 0x7FFu), 0xF800u | ((offset >> 1) & 0x7FFu)};
}

// Branch forms inside small functions (indices are instruction slots):
// backward loops with and without effects, forward branches, branches to
// the entry and to themselves, calls to the next instruction, probed calls
// (the callee overwrites LR first) and returns through BX.
void add_branch_forms(FuzzWriter& writer, Rng& rng)
{
    for (const bool resume : {false, true}) {
        for (uint32_t cond : {0xEu, 0x1u, rng.below(15)}) {
            // ARM
            writer.add(false, {0xE2500001u, arm_branch_to(1, 0, cond, false)}, resume);  // idle loop to the entry
            writer.add(false, {0xE3A00001u, 0xE5801000u, arm_branch_to(2, 0, cond, false)}, resume);  // with a store
            writer.add(false, {arm_branch_to(0, 2, cond, false), 0xE1A01002u, 0xE12FFF1Eu}, resume);  // forward
            writer.add(false, {arm_branch_to(0, 0, cond, false)}, resume);                            // b . at entry
            writer.add(false, {0xE1A00000u, arm_branch_to(1, 1, cond, false)}, resume);               // b . inside
            writer.add(false, {arm_branch_to(0, 1, cond, true), 0xE1A0000Eu, 0xE1A0F00Eu}, resume);   // bl next
            writer.add(false, {0xE1A0E000u, 0xE2811001u, arm_branch_to(2, 0, cond, true)}, resume);   // probed, back
            writer.add(false, {arm_branch_to(0, 3, cond, true), 0xE1B0F00Eu, 0xE12FFF10u, 0xE1A0E001u, 0xE12FFF1Eu},
                       resume);  // probed forward, movs pc, lr, bx r0
            writer.add(false, {0xE8BD0001u | (cond << 28), 0xE12FFF10u | (cond << 28)}, resume);  // pop {r0}; bx r0
            // Thumb
            const uint32_t tc = cond == 0xEu ? 0x0u : cond;
            writer.add(true, {0x3801u, thumb_cond_branch_to(1, 0, tc)}, resume);
            writer.add(true, {0x3801u, thumb_branch_to(1, 0)}, resume);
            writer.add(true, {thumb_branch_to(0, 0)}, resume);
            writer.add(true, {thumb_cond_branch_to(0, 3, tc), 0x1C08u, 0x4770u, 0x4770u}, resume);
        }
        // Thumb BL pairs: probed backward (the entry overwrites LR), a plain
        // call forward, the next instruction, and a low half on its own.
        std::vector<uint32_t> probed = {0x4686u, 0x3001u};
        for (const uint32_t h : thumb_bl_to(2, 0)) probed.push_back(h);
        writer.add(true, probed, resume);
        std::vector<uint32_t> call = thumb_bl_to(0, 5);
        for (const uint32_t h : {0x4672u, 0x4710u, 0xBC08u, 0x4718u}) call.push_back(h);
        writer.add(true, call, resume);
        writer.add(true, thumb_bl_to(0, 2), resume);
        writer.add(true, {0xF800u | (rng.u32() & 0x7FFu), 0x4770u}, resume);
        writer.add(true, {0x46F7u, 0x44F7u, 0x4778u}, resume);  // mov pc, lr; add pc, lr; bx pc
    }
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: codegen_emit_fuzz <out dir> <unit count>\n");
        return 1;
    }
    const int units = std::atoi(argv[2]);
    if (units < 1 || units > 64) {
        std::fprintf(stderr, "codegen_emit_fuzz: bad unit count %s\n", argv[2]);
        return 1;
    }
    FuzzWriter writer(static_cast<unsigned>(units));
    Rng rng;
    rng.state = 0xC0DE6E4ull;
    // Every Thumb halfword class (the top byte), with extreme and random low bytes.
    for (uint32_t hi = 0; hi < 256; ++hi) {
        for (uint32_t low : {0x00u, 0xFFu, rng.u32() & 0xFFu, rng.u32() & 0xFFu}) {
            writer.add(true, {(hi << 8) | low}, false);
        }
    }
    // ARM: every combination of bits 27-20 and 7-4, the other bits random,
    // the condition always in half of them.
    for (uint32_t op = 0; op < 256; ++op) {
        for (uint32_t low = 0; low < 16; ++low) {
            const uint32_t cond = rng.below(2) ? 0xEu : rng.below(16);
            const uint32_t word = (cond << 28) | (op << 20) | (rng.u32() & 0x000FFF0Fu) | (low << 4);
            writer.add(false, {word}, false);
        }
    }
    // Short runs with a resume point at every instruction after the entry.
    for (int i = 0; i < 128; ++i) {
        writer.add(true, {rng.u32() & 0xFFFFu, rng.u32() & 0xFFFFu, rng.u32() & 0xFFFFu}, true);
        writer.add(false, {rng.u32(), 0xE0000000u | (rng.u32() & 0x0FFFFFFFu), rng.u32()}, true);
    }
    add_data_processing_forms(writer);
    add_branch_forms(writer, rng);
    writer.write(argv[1]);
    return 0;
}
