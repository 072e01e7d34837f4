// ostrel-cart-header: stamps the cartridge header of one of our own test
// cartridges into a raw image.
//
//   ostrel-cart-header [--title T] [--game-code CCCC] [--maker MM] [--rom-version N] <in.bin> <out.gba>
//
// The raw image must leave bytes 0x04-0xBF zero (the header area) and its
// code at 0xC0. The word at offset 0 is either zero, and then receives the
// entry branch "b 0x080000C0", or already an unconditional ARM branch, which
// is kept. The logo area is filled with a text pattern of our own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hardware/cart/rom_header.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/printable_text.h"
#include "platform/program_info.h"
#include "tools/tool_options.h"

namespace {

// Builds a cartridge header inside an in-memory copy of the raw image and writes the result as a
// new file. main runs the stages in a fixed order: parse the arguments, read the image, check its
// header area, stamp, write. The first three return false through fail() or usage(), and main
// stops at the first false, so no output is created until all input has been accepted. Stamping
// has no checks of its own: it relies on the lengths and sizes established before it.
constexpr size_t kHeaderSize = 0xC0;
// The logo range is half-open: 0x04 up to but not including 0xA0, which is 156 bytes, and the
// title starts right at its end.
constexpr size_t kLogoBegin = 0x04;
constexpr size_t kLogoEnd = 0xA0;
constexpr size_t kTitleOffset = 0xA0;
constexpr size_t kTitleLength = 12;
constexpr size_t kGameCodeOffset = 0xAC;
constexpr size_t kMakerOffset = 0xB0;
constexpr size_t kFixedOffset = 0xB2;
constexpr size_t kUnitOffset = 0xB3;
constexpr size_t kVersionOffset = 0xBC;
constexpr size_t kComplementOffset = 0xBD;
constexpr uint8_t kFixedByte = 0x96;
// b 0x080000C0 from 0x08000000: offset (0xC0 - 8) / 4 = 0x2E.
constexpr uint32_t kEntryBranch = 0xEA00002E;
constexpr size_t kMaxImageSize = 32u << 20;
constexpr char kLogoPattern[] = "OSTREL TEST CARTRIDGE ";

// The defaults must themselves satisfy check_code, because parse_args validates the final values
// whether or not they came from the command line. An empty title is valid and leaves the title
// field zero.
struct Options {
    std::string title;
    std::string game_code = "OTST";
    std::string maker = "00";
    unsigned version = 0;
    std::string input;
    std::string output;
};

constexpr const char* kUsage =
    "ostrel-cart-header [--title T] [--game-code CCCC] [--maker MM] [--rom-version N] IN OUT";

ostrel::ProgramHelp help()
{
    return ostrel::tool_program_help(
        kUsage,
        "Stamps the cartridge header of one of our own test cartridges: IN is the raw image\n"
        "(bytes 0x04-0xBF zero, code at 0xC0), OUT the cartridge written. The entry branch, a\n"
        "logo-area pattern of our own, title, codes, version, the fixed byte and the header\n"
        "complement are written.",
        ostrel::kCartHeaderOptions);
}

void usage()
{
    std::fprintf(stderr, "usage: %s\n", kUsage);
}

// Returns false in every case, so a check can report and give up in one statement: return
// fail(...).
bool fail(const std::string& message)
{
    std::fprintf(stderr, "ostrel-cart-header: %s\n", ostrel::printable_text(message).c_str());
    return false;
}

bool is_code_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The length must match exactly, not just fit: stamp_header copies 4 and 2 bytes without looking
// at the string's size.
bool check_code(const std::string& value, size_t length, const char* what)
{
    if (value.size() != length) {
        return fail(std::string(what) + " must be exactly " + std::to_string(length) + " characters: \"" + value +
                    "\"");
    }
    for (char c : value) {
        if (!is_code_char(c)) {
            return fail(std::string(what) + " may hold only A-Z and 0-9: \"" + value + "\"");
        }
    }
    return true;
}

// A title may be shorter than its field. The bytes behind it stay zero because check_header_area
// has already required them to be zero.
bool check_title(const std::string& title)
{
    if (title.size() > kTitleLength) {
        return fail("title longer than 12 characters: \"" + title + "\"");
    }
    for (char c : title) {
        // Bytes above 0x7F are refused whether char is signed or not: they are either negative, so
        // below 0x20, or greater than 0x7E.
        if (c < 0x20 || c > 0x7E) {
            return fail("title may hold only printable ASCII characters");
        }
    }
    return true;
}

bool parse_version(const std::string& text, unsigned& version)
{
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" is octal
    // and gives 8.
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // Empty text needs its own test, since strtoul would then leave end on the terminator and look
    // like a complete parse. A trailing character, as in "1a", leaves end short of the terminator.
    if (text.empty() || *end != '\0' || value > 255) {
        return fail("version must be a number from 0 to 255: \"" + text + "\"");
    }
    version = static_cast<unsigned>(value);
    return true;
}

// Options and file names may be mixed in any order, and a repeated option keeps its last value.
// Title and codes are checked once after the loop, the version as soon as it is met.
bool parse_args(int argc, char** argv, Options& opt)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (ostrel::find_cli_option(ostrel::kCartHeaderOptions, arg) != nullptr) {
            if (!has_value) {
                return fail("missing value for " + arg);
            }
            // The next argument is taken as the value whatever it looks like, so "--title --maker"
            // sets the title to "--maker".
            std::string value = argv[++i];
            if (arg == "--title") {
                opt.title = value;
            } else if (arg == "--game-code") {
                opt.game_code = value;
            } else if (arg == "--maker") {
                // The remaining option in kCartHeaderOptions is handled here as the version. An
                // option added to that table needs its own branch above, or its value would be
                // parsed as a version number.
                opt.maker = value;
            } else if (!parse_version(value, opt.version)) {
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail("unknown argument " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        usage();
        return false;
    }
    opt.input = files[0];
    opt.output = files[1];
    return check_title(opt.title) && check_code(opt.game_code, 4, "game code") &&
           check_code(opt.maker, 2, "maker code");
}

bool read_image(const std::string& path, std::vector<uint8_t>& image)
{
    // Opened without blocking and measured before reading.
    ostrel::InputFile file;
    const ostrel::FileReadStatus opened = file.open(path);
    if (opened != ostrel::FileReadStatus::kOk) {
        return fail("cannot open " + path + ": " + ostrel::file_read_reason(opened));
    }
    // Testing the measured size first avoids loading an oversized file into memory.
    if (file.size() > kMaxImageSize) {
        return fail(path + ": image larger than 32 MiB");
    }
    if (file.read_all(&image) != ostrel::FileReadStatus::kOk) {
        return fail("read failed: " + path);
    }
    // At least one byte must follow the header. This also guarantees that the fixed header offsets
    // used by the later steps lie inside the vector.
    if (image.size() <= kHeaderSize) {
        return fail(path + ": image must be larger than the 0xC0-byte header (code starts at 0xC0)");
    }
    // Repeats the limit on the bytes actually read, which can differ from the size measured
    // earlier if the file changes in between.
    if (image.size() > kMaxImageSize) {
        return fail(path + ": image larger than 32 MiB");
    }
    return true;
}

uint32_t read_le32(const std::vector<uint8_t>& image, size_t offset)
{
    // The caller must ensure that offset + 3 is inside the image. Each byte is widened before
    // shifting, so 2E 00 00 EA becomes 0xEA00002E without shifting into an int's sign bit.
    return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 | uint32_t(image[offset + 2]) << 16 |
           uint32_t(image[offset + 3]) << 24;
}

// Refuses images whose header area holds anything: stamping would overwrite it.
bool check_header_area(const std::vector<uint8_t>& image, const std::string& path)
{
    uint32_t entry = read_le32(image, 0);
    // The top byte 0xEA is the "always" condition plus the branch opcode. The low 24 bits hold the
    // offset and are not checked, so any target is accepted; a branch with link (0xEB) is refused.
    if (entry != 0 && (entry & 0xFF000000u) != 0xEA000000u) {
        return fail(path + ": word at offset 0 is neither zero nor an unconditional ARM branch");
    }
    // Starts behind the entry word, which was judged above. A cartridge already stamped by this
    // tool is refused here, because its logo area is filled.
    for (size_t i = kLogoBegin; i < kHeaderSize; ++i) {
        if (image[i] != 0) {
            char buf[96];
            std::snprintf(buf, sizeof buf, ": header area is not empty (byte 0x%02zX is 0x%02X)", i, image[i]);
            return fail(path + buf);
        }
    }
    return true;
}

// Changes the image in place. It requires an image that passed read_image and check_header_area,
// and options that passed parse_args.
void stamp_header(std::vector<uint8_t>& image, const Options& opt)
{
    if (read_le32(image, 0) == 0) {
        for (int i = 0; i < 4; ++i) {
            // Stored low byte first, as the ARM reads it: 2E 00 00 EA.
            image[i] = uint8_t(kEntryBranch >> (8 * i));
        }
    }
    // The terminating zero is left out, giving 22 characters. The 156-byte area holds seven full
    // repeats and the first two characters of an eighth.
    const size_t pattern_length = sizeof kLogoPattern - 1;
    for (size_t i = kLogoBegin; i < kLogoEnd; ++i) {
        image[i] = uint8_t(kLogoPattern[(i - kLogoBegin) % pattern_length]);
    }
    std::memcpy(&image[kTitleOffset], opt.title.data(), opt.title.size());
    std::memcpy(&image[kGameCodeOffset], opt.game_code.data(), 4);
    std::memcpy(&image[kMakerOffset], opt.maker.data(), 2);
    image[kFixedOffset] = kFixedByte;
    image[kUnitOffset] = 0;
    image[kVersionOffset] = uint8_t(opt.version);
    // Must come last: the complement is computed from header bytes set above, so a later change to
    // them would make it stale.
    image[kComplementOffset] = gba::rom_header_complement(image.data());
}

// Written under a temporary name and moved over the output, so a failed run
// never leaves a half-written cartridge behind.
bool write_image(const std::string& path, const std::vector<uint8_t>& image)
{
    const ostrel::ReplaceResult r = ostrel::replace_file(path, image.data(), image.size());
    switch (r.failed) {
    case ostrel::ReplaceStep::kNone: return true;
    case ostrel::ReplaceStep::kNotRegular:  // not asked for
    case ostrel::ReplaceStep::kOpen: return fail("cannot create " + r.temp_path);
    case ostrel::ReplaceStep::kWrite: return fail("write failed: " + r.temp_path);
    // Leaves the switch for the final message, which names both paths because the move involves
    // both.
    case ostrel::ReplaceStep::kRename: break;
    }
    return fail("cannot move " + r.temp_path + " to " + path);
}

}  // namespace

int main(int argc, char** argv)
{
    // Handled before parsing, so an information request succeeds without the two file names.
    if (ostrel::answer_program_info(argc, argv, "ostrel-cart-header", help)) return 0;
    Options opt;
    std::vector<uint8_t> image;
    if (!parse_args(argc, argv, opt) || !read_image(opt.input, image) || !check_header_area(image, opt.input)) {
        return 1;
    }
    stamp_header(image, opt);
    return write_image(opt.output, image) ? 0 : 1;
}
