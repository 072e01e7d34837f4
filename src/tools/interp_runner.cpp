// ostrel-interp: runs a cartridge image in the reference interpreter on a
// GbaBus, without BIOS or devices, and prints the final CPU state.
//
//   ostrel-interp <cart.gba|raw.bin> [--steps N]
//
// The image is mapped at 0x08000000 and run from there in ARM state, system
// mode, sp 0x03007F00, until the step limit or a branch-to-self. Output is one
// key=value line per item on standard output.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/interpreter/interp_loop.h"
#include "hardware/bus/gba_bus.h"
#include "platform/file_read.h"
#include "platform/printable_text.h"
#include "platform/program_info.h"
#include "tools/tool_options.h"

namespace {

// The images the session runner accepts: the cartridge header up to 64 MiB.
constexpr uint64_t kMinImageSize = 0xC0;
constexpr uint64_t kMaxImageSize = 0x4000000;

struct Options {
    std::string path;
    uint64_t steps = ostrel::kInterpDefaultSteps;
};

constexpr const char* kUsage = "ostrel-interp IMAGE [--steps N]";

ostrel::ProgramHelp help()
{
    return ostrel::tool_program_help(
        kUsage,
        "Runs a cartridge image (or a raw binary) in the reference interpreter, without a BIOS\n"
        "or devices: mapped at 0x08000000 and started there in ARM state, system mode, sp\n"
        "0x03007F00, until the step limit or a branch-to-self; then prints the registers, cpsr,\n"
        "steps, cycles and why it stopped as key=value lines.",
        ostrel::kInterpOptions);
}

void usage(FILE* out)
{
    std::fprintf(out, "usage: %s\n", kUsage);
}

bool fail(const std::string& message)
{
    std::fprintf(stderr, "ostrel-interp: %s\n", ostrel::printable_text(message).c_str());
    return false;
}

bool parse_steps(const std::string& text, uint64_t& steps)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return fail("--steps needs a non-negative number, got \"" + text + "\"");
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) {
        return fail("--steps needs a non-negative number, got \"" + text + "\"");
    }
    steps = value;
    return true;
}

// The options of kInterpOptions and one image path.
bool parse_args(int argc, char** argv, Options& opt)
{
    bool have_path = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (ostrel::find_cli_option(ostrel::kInterpOptions, arg) != nullptr) {  // --steps, the only one
            if (i + 1 >= argc) return fail("missing value for " + arg);
            if (!parse_steps(argv[++i], opt.steps)) return false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail("unknown argument " + arg);
        } else if (have_path) {
            return fail("more than one image given: " + arg);
        } else {
            opt.path = arg;
            have_path = true;
        }
    }
    if (!have_path) {
        usage(stderr);
        return false;
    }
    return true;
}

// Opened without blocking and measured before reading: a folder, a FIFO or
// a device is refused, and so is a size outside the accepted range.
bool load_image(const std::string& path, std::vector<uint8_t>& image)
{
    ostrel::InputFile file;
    switch (file.open(path)) {
    case ostrel::FileReadStatus::kOk: break;
    case ostrel::FileReadStatus::kMissing: return fail("cannot open " + path + ": no such file");
    case ostrel::FileReadStatus::kDirectory:
    case ostrel::FileReadStatus::kNotRegular: return fail("cannot read " + path + ": not a regular file");
    default: return fail("cannot open " + path + ": unreadable");
    }
    const std::string size = std::to_string(file.size()) + " bytes";
    switch (file.check_size(ostrel::FileSizeRange{kMinImageSize, kMaxImageSize})) {
    case ostrel::FileReadStatus::kOk: break;
    case ostrel::FileReadStatus::kEmpty: return fail(path + " is empty");
    case ostrel::FileReadStatus::kTooSmall:
        return fail(path + " is " + size + ", smaller than the 192-byte cartridge header");
    default: return fail(path + " is " + size + ", larger than 64 MiB");
    }
    if (file.read_all(&image) != ostrel::FileReadStatus::kOk) return fail("read failed: " + path);
    return true;
}

void print_state(const armv4t::InterpCpuState& state, const ostrel::InterpRun& run)
{
    for (int i = 0; i < 16; ++i) {
        std::printf("r%d=0x%08" PRIx32 "\n", i, state.R[i]);
    }
    std::printf("cpsr=0x%08" PRIx32 "\n", state.cpsr());
    std::printf("thumb=%u\n", unsigned(state.thumb));
    std::printf("steps=%" PRIu64 "\n", run.steps);
    std::printf("cycles=%" PRIu64 "\n", run.cycles);
    std::printf("stop=%s\n", ostrel::interp_stop_name(run.stop));
}

}  // namespace

int main(int argc, char** argv)
{
    if (ostrel::answer_program_info(argc, argv, "ostrel-interp", help)) return 0;
    Options opt;
    if (!parse_args(argc, argv, opt)) return 1;
    std::vector<uint8_t> image;
    if (!load_image(opt.path, image)) {
        return 1;
    }

    // The bus holds all of guest RAM; keep it off the stack.
    auto bus = std::make_unique<gba::GbaBus>();
    bus->attach_rom(image.data(), image.size());

    armv4t::InterpCpuState state;
    ostrel::set_cart_boot_state(state);
    ostrel::InterpRun run = ostrel::run_interpreter(state, *bus, opt.steps);
    print_state(state, run);

    if (run.stop == ostrel::InterpStop::StepLimit || run.stop == ostrel::InterpStop::BranchToSelf) {
        return 0;
    }
    // Without a BIOS there is nothing to hand a SWI or an undefined instruction to.
    std::fprintf(stderr, "ostrel-interp: stopped at %s instruction 0x%08" PRIx32 " at 0x%08" PRIx32 " (%s)\n",
                 ostrel::interp_stop_name(run.stop), run.last.raw, run.last.address, run.last.thumb ? "Thumb" : "ARM");
    return 1;
}
