#include "runtime/heal/overlay_source.h"

#include <cstdio>

#include "armv4t/arm_codegen/function_emitter.h"
#include "armv4t/arm_codegen/function_finder.h"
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

}  // namespace

std::string overlay_generate_source(uint32_t pc, bool thumb, const uint8_t* image, uint64_t image_size,
                                    uint32_t image_base, uint32_t* end)
{
    const uint8_t mode = thumb ? 1 : 0;
    const FunctionRecord* record = nullptr;
    FunctionFinder finder(image, image_size, image_base);
    FinderSeed seed;
    seed.address = pc;
    seed.thumb = mode;
    finder_add_seed(finder, seed);
    finder_run(finder, kFinderLimit);
    for (const FunctionRecord& r : finder.results) {
        if (r.entry == pc && r.thumb == mode) {
            record = &r;
            break;
        }
    }
    if (!record) return {};
    *end = record->end;

    const KnownEntryMap no_known_entries;
    const EntryKeySet own_entry = {finder_key(pc, mode)};
    const std::string body =
        emit_function(*record, image, image_size, image_base, &no_known_entries, nullptr, &own_entry);

    char line[160];
    std::string text = "// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n";
    std::snprintf(line, sizeof(line), "// function 0x%08X mode=%s end=0x%08X\n", pc, thumb ? "thumb" : "arm",
                  record->end);
    text += line;
    text += "#include \"overlay_runtime_arm.h\"\n\n";
    text += kExportMacros;
    text += "const GbaOverlayCallbacks* g_ovl = 0;\n";
    std::snprintf(line, sizeof(line), "OVL_EXPORT uint32_t overlay_abi(void) { return %uu; }\n", kOverlayAbiVersion);
    text += line;
    text += "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n\n";
    std::snprintf(line, sizeof(line), "OVL_EXPORT void func_%08X(void) {\n", pc);
    text += line;
    text += body;
    text += "}\n";
    return text;
}

}  // namespace ostrel
