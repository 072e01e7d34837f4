// ostrel-gen: ahead-of-time translation of a cartridge ROM.
//
//   ostrel-gen --rom IMAGE [--config game.toml] [--units N] --out DIR
//
// Finds the functions reachable from the ROM entry (0x08000000, ARM) and the
// configured [[extra_func]] / [[jump_table]] entries, and writes the
// translation units, their declarations header and the guest dispatch and
// name tables into DIR, and the flag mask (guest_flag_mask.txt: the flag
// computations left out, read by the lockstep comparators). Exit code 0 on
// success, 1 on any error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"
#include "armv4t/arm_codegen/gen_config.h"
#include "armv4t/arm_codegen/gen_options.h"
#include "armv4t/arm_codegen/unit_writer.h"
#include "platform/file_read.h"
#include "platform/printable_text.h"
#include "platform/program_info.h"

namespace {

constexpr uint32_t kRomBase = 0x08000000u;
// The images the session runner accepts: the cartridge header up to 64 MiB
// (the matrix mapper's images reach past the 32 MiB cartridge window).
constexpr uint64_t kMinRomSize = 0xC0;
constexpr uint64_t kMaxRomSize = 0x4000000;

struct Options {
    std::string rom;
    std::string config;
    std::string out;
    unsigned units = ostrel::kDefaultUnitCount;
};

static_assert(ostrel::kDefaultUnitCount == 16 && ostrel::kMaxUnitCount == 256, "the --units help line names them");

constexpr const char* kUsage = "ostrel-gen --rom IMAGE [--config game.toml] [--units N] --out DIR";

ostrel::ProgramHelp help()
{
    return ostrel::tool_program_help(
        kUsage,
        "Translates the ROM image into C translation units with the guest dispatch and name\n"
        "tables, written into DIR.",
        ostrel::kGenOptions,
        "DIR/guest_flag_mask.txt lists the flag computations the translation leaves out (no\n"
        "later instruction reads them): one line per instruction, its address in hex, A (ARM)\n"
        "or T (Thumb), and the letters of the flags (NZCV).\n");
}

void print_usage(std::FILE* to)
{
    std::fprintf(to, "usage: %s\n", kUsage);
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "ostrel-gen: %s\n", ostrel::printable_text(message).c_str());
    return 1;
}

bool parse_units(const char* text, unsigned& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || !end || *end != '\0' || end == text || text[0] == '-' || v < 1 || v > ostrel::kMaxUnitCount) {
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

bool parse_args(int argc, char** argv, Options& opt, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (ostrel::find_cli_option(ostrel::kGenOptions, arg) == nullptr) {
            error = "unknown argument " + arg;
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--rom")
            opt.rom = value;
        else if (arg == "--config")
            opt.config = value;
        else if (arg == "--out")
            opt.out = value;
        else if (!parse_units(value, opt.units)) {
            error = "--units needs a number from 1 to " + std::to_string(ostrel::kMaxUnitCount);
            return false;
        }
    }
    if (opt.rom.empty())
        error = "--rom is required";
    else if (opt.out.empty())
        error = "--out is required";
    return error.empty();
}

// Opened without blocking and measured before reading: a folder, a FIFO or
// a device is refused, and so is a size outside the accepted range.
bool read_rom(const std::string& path, std::vector<uint8_t>& rom, std::string& error)
{
    ostrel::InputFile file;
    const ostrel::FileReadStatus opened = file.open(path);
    if (opened == ostrel::FileReadStatus::kMissing) {
        error = "cannot open ROM image " + path;
        return false;
    }
    if (opened != ostrel::FileReadStatus::kOk) {
        error = "cannot open ROM image " + path + ": " + ostrel::file_read_reason(opened);
        return false;
    }
    const std::string size = std::to_string(file.size()) + " bytes";
    switch (file.check_size(ostrel::FileSizeRange{kMinRomSize, kMaxRomSize})) {
    case ostrel::FileReadStatus::kOk: break;
    case ostrel::FileReadStatus::kEmpty: error = "ROM image " + path + " is empty"; return false;
    case ostrel::FileReadStatus::kTooSmall:
        error = "ROM image " + path + " is " + size + ", smaller than the 192-byte cartridge header";
        return false;
    default: error = "ROM image " + path + " is " + size + ", larger than 64 MiB"; return false;
    }
    if (file.read_all(&rom) != ostrel::FileReadStatus::kOk) {
        error = "cannot read ROM image " + path;
        return false;
    }
    return true;
}

int run(const Options& opt)
{
    std::string error;
    std::vector<uint8_t> rom;
    if (!read_rom(opt.rom, rom, error)) return fail(error);
    ostrel::GenConfig config;
    if (!opt.config.empty() && !ostrel::load_gen_config(opt.config, config, error)) return fail(error);

    ostrel::FunctionFinder finder(rom.data(), rom.size(), kRomBase);
    finder.all_resume_points = 1;  // every instruction can be resumed after a yield
    ostrel::FinderSeed entry;
    entry.address = kRomBase;
    entry.thumb = 0;
    ostrel::finder_add_seed(finder, entry);
    if (!ostrel::apply_gen_config(config, finder, error)) return fail(error);
    ostrel::finder_run(finder, SIZE_MAX);

    ostrel::TranslationInput input;
    input.image = ostrel::CodeImage{rom.data(), rom.size(), kRomBase};
    input.records = &finder.results;
    input.unit_count = opt.units;
    std::vector<ostrel::GeneratedFile> files;
    ostrel::TranslationSummary summary;
    if (!ostrel::generate_translation(input, files, &summary, error)) return fail(error);
    ostrel::WriteResult written;
    if (!ostrel::write_generated_files(opt.out, files, &written, error)) return fail(error);

    std::printf(
        "ostrel-gen: %llu functions (%llu Thumb, %llu ARM), %llu dispatch entries, %u units; "
        "%u files written, %u unchanged in %s\n",
        static_cast<unsigned long long>(summary.functions), static_cast<unsigned long long>(summary.thumb_functions),
        static_cast<unsigned long long>(summary.functions - summary.thumb_functions),
        static_cast<unsigned long long>(summary.dispatch_entries), opt.units, written.written, written.unchanged,
        opt.out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (ostrel::answer_program_info(argc, argv, "ostrel-gen", help)) return 0;
    Options opt;
    std::string error;
    if (!parse_args(argc, argv, opt, error)) {
        fail(error);
        print_usage(stderr);
        return 1;
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
    }
}
