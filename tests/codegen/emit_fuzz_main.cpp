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

constexpr uint32_t kRegionBases[] = {0x00000000, 0x02000000, 0x03000000, 0x04000000, 0x05000000,
                                     0x06000000, 0x07000000, 0x08000000, 0x09000000, 0x0A000000,
                                     0x0C000000, 0x0D000000, 0x0E000000, 0x0F000000, 0x10000000,
                                     0xFFFF0000};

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
    const uint32_t prefix = prefix_kind == 0   ? (thumb ? 0xF000u | (rng_.u32() & 0x7FFu) : 0xEB000000u | (rng_.u32() & 0xFFFFFFu))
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
        std::string text = "/* Compile check of generated text over random guest bytes. */\n"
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
    writer.write(argv[1]);
    return 0;
}
