#include "runtime/heal/overlay_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>
#include <vector>

#include "armv4t/arm_codegen/function_emitter.h"
#include "armv4t/arm_codegen/function_finder.h"
#include "armv4t/decoder.h"
#include "runtime/heal/overlay_interface.h"

namespace ostrel {

namespace {

constexpr size_t kFinderLimit = 256;

const char kExportMacros[] =
    "#ifdef _WIN32\n"
    "#define OVL_DLLEXPORT __declspec(dllexport)\n"
    "#else\n"
    "#define OVL_DLLEXPORT __attribute__((visibility(\"default\")))\n"
    "#endif\n"
    "#ifdef __cplusplus\n"
    "#define OVL_EXPORT extern \"C\" OVL_DLLEXPORT\n"
    "#else\n"
    "#define OVL_EXPORT OVL_DLLEXPORT\n"
    "#endif\n"
    "\n";

struct Image {
    const uint8_t* data;
    uint64_t size;
    uint32_t base;

    bool decode(uint32_t address, bool thumb, armv4t::DecodedInsn* out) const
    {
        const uint64_t width = thumb ? 2 : 4;
        if (address < base || address - base + width > size) return false;
        uint32_t raw = 0;
        std::memcpy(&raw, data + (address - base), width);
        *out = thumb ? armv4t::decode_thumb(static_cast<uint16_t>(raw), address) : armv4t::decode_arm(raw, address);
        return true;
    }
};

// What one record passes control to without a call: its same-mode targets
// except the callees of its BLs, and the next record when its last
// instruction can fall through.
std::vector<uint32_t> successors(const FunctionRecord& r, const Image& image, const FunctionRecord* next)
{
    const bool thumb = r.thumb != 0;
    const uint32_t step = thumb ? 2 : 4;
    std::unordered_set<uint32_t> callees;
    armv4t::DecodedInsn last;
    bool have_last = false;
    for (uint32_t pc = r.entry; pc < r.end; pc += step) {
        armv4t::DecodedInsn d;
        if (!image.decode(pc, thumb, &d)) break;
        last = d;
        have_last = true;
        if (d.op == armv4t::kOpBl) callees.insert(d.branch_target);
        armv4t::DecodedInsn lo;
        if (d.op == armv4t::kOpBlHi && image.decode(pc + 2, true, &lo) && lo.op == armv4t::kOpBlLo) {
            callees.insert((d.branch_target + lo.swi_comment) & ~1u);
        }
    }
    std::vector<uint32_t> out;
    for (const uint32_t t : r.targets) {
        if (callees.count(t) == 0) out.push_back(t);
    }
    const bool falls = !have_last || last.undefined || !last.writes_pc || last.cond != armv4t::kCondAl || last.is_call;
    if (next && next->entry == r.end && falls) out.push_back(next->entry);
    return out;
}

// The records of the function around pc: the record at pc and every record
// of its mode reached from it by branches and fall-through (its loop heads,
// the code after its calls), not by calls, in address order. Records before
// pc are left to heals of their own.
std::vector<const FunctionRecord*> function_records(const FunctionFinder& finder, uint32_t pc, uint8_t mode,
                                                    const Image& image)
{
    std::map<uint32_t, const FunctionRecord*> by_entry;  // of this mode
    for (const FunctionRecord& r : finder.results) {
        if (r.thumb == mode && r.source == r.entry) by_entry.emplace(r.entry, &r);
    }
    std::map<uint32_t, const FunctionRecord*> taken;
    std::vector<uint32_t> work = {pc};
    while (!work.empty()) {
        const uint32_t at = work.back();
        work.pop_back();
        const auto it = by_entry.find(at);
        if (at < pc || it == by_entry.end() || !taken.emplace(at, it->second).second) continue;
        const auto after = std::next(it);
        const std::vector<uint32_t> next =
            successors(*it->second, image, after == by_entry.end() ? nullptr : after->second);
        work.insert(work.end(), next.begin(), next.end());
    }
    std::vector<const FunctionRecord*> out;
    for (const auto& [entry, r] : taken) out.push_back(r);
    return out;
}

std::string host_name(const FunctionRecord& r)
{
    return "ovl_" + r.name;
}

}  // namespace

std::string overlay_generate_source(uint32_t pc, bool thumb, const uint8_t* image, uint64_t image_size,
                                    uint32_t image_base, uint32_t* end)
{
    const uint8_t mode = thumb ? 1 : 0;
    FunctionFinder finder(image, image_size, image_base);
    finder.all_resume_points = 1;  // a yield inside may resume anywhere
    FinderSeed seed;
    seed.address = pc;
    seed.thumb = mode;
    finder_add_seed(finder, seed);
    finder_run(finder, kFinderLimit);
    const Image img{image, image_size, image_base};
    const std::vector<const FunctionRecord*> records = function_records(finder, pc, mode, img);
    if (records.empty() || records.front()->entry != pc) return {};
    uint32_t last = pc;
    for (const FunctionRecord* r : records) last = std::max(last, r->end);
    *end = last;

    // Branches between the records are direct calls of their host functions.
    KnownEntryMap known;
    for (const FunctionRecord* r : records) known.emplace(finder_key(r->entry, mode), host_name(*r));
    const EntryKeySet own_entry = {finder_key(pc, mode)};

    char line[192];
    std::string text = "// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n";
    std::snprintf(line, sizeof(line), "// function 0x%08X mode=%s end=0x%08X\n", pc, thumb ? "thumb" : "arm", last);
    text += line;
    text += "#include \"overlay_runtime_arm.h\"\n\n";
    text += kExportMacros;
    text += "const GbaOverlayCallbacks* g_ovl = 0;\n";
    std::snprintf(line, sizeof(line), "OVL_EXPORT uint32_t overlay_abi(void) { return %uu; }\n", kOverlayAbiVersion);
    text += line;
    text += "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n\n";
    for (const FunctionRecord* r : records) text += "static void " + host_name(*r) + "(void);\n";
    text += "\n";
    for (const FunctionRecord* r : records) {
        text += "static void " + host_name(*r) + "(void) {\n";
        text += emit_function(*r, image, image_size, image_base, &known, nullptr, &own_entry);
        text += "}\n\n";
    }
    std::snprintf(line, sizeof(line), "OVL_EXPORT void func_%08X(void) { %s(); }\n\n", pc,
                  host_name(*records.front()).c_str());
    text += line;

    // Entry at any instruction of the function: its record, resumed there.
    text += "OVL_EXPORT void overlay_enter(uint32_t pc) {\n";
    for (const FunctionRecord* r : records) {
        std::snprintf(line, sizeof(line),
                      "    if (pc >= 0x%08Xu && pc < 0x%08Xu) { g_runtime_resume_pc = pc == 0x%08Xu ? 0u : pc; %s(); "
                      "return; }\n",
                      r->entry, r->end, r->entry, host_name(*r).c_str());
        text += line;
    }
    text += "}\n\n";
    // The ranges it covers, for the program: count, then entry and end of each.
    std::snprintf(line, sizeof(line), "OVL_EXPORT const uint32_t overlay_ranges[] = {%zuu", records.size());
    text += line;
    for (const FunctionRecord* r : records) {
        std::snprintf(line, sizeof(line), ", 0x%08Xu, 0x%08Xu", r->entry, r->end);
        text += line;
    }
    text += "};\n";
    return text;
}

}  // namespace ostrel
