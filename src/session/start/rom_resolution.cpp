/*
 * Finds, checks and reads the BIOS and ROM images. A search tries the configured path, then the
 * one remembered in a small file in the program's folder, then a picker, and puts each candidate
 * through verify_input_file; a refused one is noted with its reason and the search goes on.
 * resolve_session_inputs does this for the BIOS and then the ROM, and writes the accepted paths
 * into the SessionConfig. The ROM bytes read for checking can be kept in a HeldRom, which
 * take_rom_image empties later to spare a second read and hash.
 */
#include "session/start/rom_resolution.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "hardware/digest.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/printable_text.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBiosSize = 16384;
// Longest first line of bios.cfg / rom.cfg taken as a path.
constexpr size_t kRememberedLineMax = 4096;

// Pairs of label and patterns, each ended by a NUL; the literal's own closing NUL makes the double
// one that ends the list. Code that copied this as an ordinary C string would keep just the first
// label.
constexpr char kBiosFilter[] = "GBA BIOS (*.bin;*.BIN)\0*.bin;*.BIN\0All Files (*.*)\0*.*\0";
constexpr char kRomFilter[] = "GBA ROM (*.gba;*.GBA)\0*.gba;*.GBA\0All Files (*.*)\0*.*\0";

// Returns false so that callers can set the message and fail in one statement; a null `error`
// drops the message.
bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
}

// After "no file selected.": how to name the file instead.
std::string option_hint(const InputFileSpec& spec)
{
    return spec.option_name.empty() ? std::string() : " Give " + spec.option_name + " FILE.";
}

bool same_digest_text(const std::string& a, const std::string& b)
{
    // Hex digits may come in either case. The length test goes first and spares the lower-case
    // copies when the texts cannot match.
    return a.size() == b.size() && lowercase_string(a) == lowercase_string(b);
}

std::string mismatch_report(const InputFileSpec& spec, const InputFileResult& r)
{
    std::string report = spec.label + " hash mismatch:\n  SHA-1 got " + r.sha1;
    // The expected digest is as the command line or game.toml gave it.
    if (!spec.expected_sha1.empty()) report += "\n        expected " + printable_text(spec.expected_sha1);
    report += "\n  CRC32 got " + crc32_hex(r.crc32);
    // 0 stands for no expected CRC-32, as in judge_digests, so the line is left out.
    if (spec.expected_crc32 != 0) report += "\n        expected " + crc32_hex(spec.expected_crc32);
    return report;
}

// Size rules that can be judged before reading; false with r.error set.
bool size_acceptable(const InputFileSpec& spec, InputFileResult& r)
{
    if (r.size == 0) {
        r.error = "read failed: " + printable_text(r.path);
        r.reason = "empty";
        return false;
    }
    // A wrong size is refused even when the spec is not strict, while a wrong digest may pass with
    // a warning. For the BIOS this means exactly 16384 bytes.
    if (spec.expected_size != 0 && r.size != spec.expected_size) {
        r.error = spec.label + " size mismatch: got " + std::to_string(r.size) + " bytes, expected " +
                  std::to_string(spec.expected_size) + " bytes.";
        r.reason =
            "wrong size (" + std::to_string(r.size) + " bytes, expected " + std::to_string(spec.expected_size) + ")";
        return false;
    }
    // A strict spec cannot accept a file it will not hash. Without `strict` the same file passes
    // here and verify_input_file accepts it unread.
    if (spec.strict && spec.max_read_size != 0 && r.size > spec.max_read_size) {
        r.error = spec.label + " is too large to verify: " + std::to_string(r.size) + " bytes.";
        r.reason = "too large";
        return false;
    }
    return true;
}

// Judges r.bytes, which must hold the whole file by now. Each digest that was given has to match,
// and one that was not given is skipped. On a mismatch the same report becomes the error of a
// strict spec, or a warning on an accepted result.
void judge_digests(const InputFileSpec& spec, InputFileResult& r)
{
    r.sha1 = gba::sha1_to_hex(gba::sha1_digest(r.bytes.data(), r.bytes.size()));
    r.crc32 = gba::crc32(r.bytes.data(), r.bytes.size());
    const bool sha_bad = !spec.expected_sha1.empty() && !same_digest_text(spec.expected_sha1, r.sha1);
    const bool crc_bad = spec.expected_crc32 != 0 && spec.expected_crc32 != r.crc32;
    if (!sha_bad && !crc_bad) {
        r.ok = true;
        return;
    }
    const std::string report = mismatch_report(spec, r);
    if (spec.strict) {
        r.error = report;
        r.reason = "digest mismatch";
        return;
    }
    r.warning = report + "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";
    r.ok = true;
}

// First line of the remembered-path file without its line ending; empty when
// the file is missing, not a regular file, too large or its line is
// implausibly long.
std::string read_remembered_path(const std::string& cfg_file)
{
    std::string text;
    if (read_input_file(cfg_file, FileSizeRange{0, kTextFileMaxSize}, &text) != FileReadStatus::kOk) return {};
    // Without a line break find returns npos and substr takes the whole text. The loop after it
    // removes carriage returns, so a file saved with CR LF line ends gives the same path.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kRememberedLineMax) return std::string();
    return line;
}

bool ui_pick(const InputFileUi& ui, const OpenFileRequest& request, std::string* path)
{
    return ui.pick_file ? ui.pick_file(request, path) : open_file_dialog(request, path);
}

void ui_show(const InputFileUi& ui, const std::string& text, const std::string& caption, MessageBoxIcon icon)
{
    if (ui.show_message)
        ui.show_message(text, caption, icon);
    else
        show_message_box(text, caption, icon);
}

// Asks again after each refused file, with its error shown in between, until a file is accepted or
// the user cancels. Cancelling and an empty choice are treated alike.
InputFileResult pick_until_accepted(const InputFileSpec& spec, const std::string& cfg_file, const InputFileUi& ui)
{
    // Holds a pointer into the title of `spec`, which therefore has to outlive the loop.
    const OpenFileRequest request{spec.filter, spec.dialog_title.c_str(), kOpenFileDefaultFlags};
    for (;;) {
        std::string chosen;
        if (!ui_pick(ui, request, &chosen) || chosen.empty()) {
            InputFileResult cancelled;
            cancelled.error = spec.label + ": no file selected (dialog cancelled)." + option_hint(spec);
            return cancelled;
        }
        InputFileResult r = verify_input_file(chosen, spec);
        if (!r.ok) {
            ui_show(ui, r.error + "\n\nPlease pick a different file.", spec.label, MessageBoxIcon::kError);
            continue;
        }
        if (!r.warning.empty()) ui_show(ui, r.warning, spec.label, MessageBoxIcon::kWarning);
        // Done after acceptance, so a refused pick does not replace the path stored earlier.
        if (spec.remember) remember_input_path(cfg_file, chosen);
        return r;
    }
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out, std::string* error, bool rom_limits)
{
    InputFile f;
    if (f.open(path) != FileReadStatus::kOk) return fail(error, "could not open " + printable_text(path));
    // The upper limit is the same for both uses. The lower one applies to ROMs alone, so a plain
    // read accepts an empty file.
    const FileSizeRange range = rom_limits ? FileSizeRange{kRomMinSize, kRomMaxSize} : FileSizeRange{0, kRomMaxSize};
    // Checked on the opened file before reading, so an oversized one is not loaded into memory.
    if (f.check_size(range) != FileReadStatus::kOk) {
        if (rom_limits) return fail(error, "invalid ROM size: " + std::to_string(f.size()) + " bytes");
        return fail(
            error, "could not read " + printable_text(path) + " (" + std::to_string(f.size()) + " bytes is too large)");
    }
    if (f.read_all(&out) != FileReadStatus::kOk) return fail(error, "could not read " + printable_text(path));
    return true;
}

// A warning or report folded into one line: each line break and the blanks
// after it become one space.
std::string one_line(const std::string& text)
{
    std::string out;
    bool folding = false;
    for (const char c : text) {
        // Blanks are swallowed just after a line break; elsewhere they are kept. "mismatch:\n
        // SHA-1 got" becomes "mismatch: SHA-1 got".
        if (c == '\n' || c == '\r' || (folding && (c == ' ' || c == '\t'))) {
            // The first break of a run adds the space, so "\n\n" gives one and not two. A break at
            // the very start adds none.
            if (!folding && !out.empty()) out += ' ';
            folding = true;
            continue;
        }
        folding = false;
        out += c;
    }
    return out;
}

void ui_note(const InputFileUi& ui, const std::string& line)
{
    if (ui.note)
        ui.note(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// The passed-over lines and the file then used, after an accepted search.
void note_passed_over(const InputFileUi& ui, const InputFileSpec& spec, const InputFileResult& r)
{
    // Nothing is printed when the first candidate was accepted; the "using" line matters once
    // another path was passed over.
    if (r.passed_over.empty()) return;
    for (const std::string& entry : r.passed_over) {
        ui_note(ui, "[ostrel:runtime] " + spec.label + ": passed over " + entry);
    }
    ui_note(ui, "[ostrel:runtime] " + spec.label + ": using " + printable_text(r.path) + " (" + r.source + ")");
}

}  // namespace

// An empty result can be a failure or an empty file, since size 0 is allowed here. Callers tell
// them apart by *error, which is written on failure and left alone on success, so it should be
// empty before the call.
std::vector<uint8_t> input_file_read(const std::string& path, std::string* error)
{
    std::vector<uint8_t> bytes;
    InputFile f;
    if (f.open(path) != FileReadStatus::kOk) {
        fail(error, "open failed: " + printable_text(path));
        return bytes;
    }
    if (f.check_size(FileSizeRange{0, kRomMaxSize}) != FileReadStatus::kOk) {
        fail(error, "read failed: " + printable_text(path));
        return bytes;
    }
    if (f.read_all(&bytes) != FileReadStatus::kOk) fail(error, "short read: " + printable_text(path));
    return bytes;
}

InputFileResult verify_input_file(const std::string& path, const InputFileSpec& spec)
{
    InputFileResult r;
    r.path = path;
    InputFile f;
    const FileReadStatus opened = f.open(path);
    if (opened != FileReadStatus::kOk) {
        r.error = "open failed: " + printable_text(path);
        r.reason = file_read_reason(opened);
        // Marks a path with no regular file behind it, as opposed to one that could not be opened
        // for other reasons. resolve_input_file words its failure by this flag.
        r.not_regular = opened == FileReadStatus::kMissing || opened == FileReadStatus::kDirectory ||
                        opened == FileReadStatus::kNotRegular;
        return r;
    }
    r.size = f.size();
    if (!size_acceptable(spec, r)) return r;
    // size_acceptable has already turned away strict specs of this size, so this is the lenient
    // case. The bytes and the SHA-1 stay empty, and resolve_session_inputs sees from that that
    // there is nothing to hold.
    if (spec.max_read_size != 0 && r.size > spec.max_read_size) {
        // Too large for the machine anyway; its own size check refuses it.
        r.ok = true;
        return r;
    }
    if (f.read_all(&r.bytes) != FileReadStatus::kOk) {
        r.error = "short read: " + printable_text(path);
        r.reason = "read failed";
        return r;
    }
    judge_digests(spec, r);
    return r;
}

std::string program_folder(const std::string& program_path)
{
    const fs::path parent = fs::path(program_path).parent_path();
    // A program started by its bare name has no folder part, so the current folder is used.
    if (parent.empty()) return ".";
    std::error_code ec;
    const fs::path absolute = fs::absolute(parent, ec);
    return ec ? parent.string() : absolute.string();
}

InputFileResult resolve_input_file(const std::string& option_path, const InputFileSpec& spec,
                                   const std::string& program_path, const InputFileUi& ui)
{
    const std::string cfg_file = (fs::path(program_folder(program_path)) / spec.cfg_name).string();
    // Each path passed over is kept with its reason for the caller's lines.
    std::vector<std::string> passed_over;
    // Without a picker the quiet form's words for the first path refused
    // are the failure.
    std::string quiet_error;
    // Records every refusal for the "Tried:" list and the notes, but keeps the wording of the
    // first one alone: the path tried first is the one named in the options.
    auto refuse = [&](const InputFileResult& r, const std::string& source) {
        passed_over.push_back(printable_text(r.path) + " (" + printable_text(source) + "): " + r.reason);
        if (quiet_error.empty()) {
            quiet_error = r.not_regular ? spec.label + ": file is missing or is not a regular file." : r.error;
        }
    };
    if (!option_path.empty()) {
        InputFileResult r = verify_input_file(option_path, spec);
        if (r.ok) {
            // An accepted option path is stored as well, so a later start without the option finds
            // the same file.
            if (spec.remember) remember_input_path(cfg_file, option_path);
            r.source = spec.option_source;
            return r;
        }
        refuse(r, spec.option_source);
    }
    if (spec.remember) {
        const std::string remembered = read_remembered_path(cfg_file);
        // An empty text means no usable remembered path, which is not counted as a refusal.
        if (!remembered.empty()) {
            InputFileResult r = verify_input_file(remembered, spec);
            if (r.ok) {
                // Carries along the refused option path, so that note_passed_over can say why
                // another file is in use.
                r.passed_over = std::move(passed_over);
                r.source = spec.cfg_name;
                return r;
            }
            refuse(r, spec.cfg_name);
        }
    }
    InputFileResult picked;
    // A picker supplied by the caller is enough, even where the platform has no dialog of its own.
    if (ui.pick_file || file_dialog_available()) {
        picked = pick_until_accepted(spec, cfg_file, ui);
    } else {
        picked.error = quiet_error.empty() ? spec.label + ": no file selected." + option_hint(spec) : quiet_error;
    }
    // Two refusals A and B extend the message with " Tried: A; B." This has to happen before the
    // list is moved into the result below.
    if (!picked.ok && !passed_over.empty()) {
        picked.error += " Tried:";
        for (size_t i = 0; i < passed_over.size(); ++i) picked.error += (i == 0 ? " " : "; ") + passed_over[i];
        picked.error += ".";
    }
    // Handed over on failure too, so the caller can see the separate entries.
    picked.passed_over = std::move(passed_over);
    if (picked.ok) picked.source = "picked";
    return picked;
}

void remember_input_path(const std::string& cfg_file, const std::string& path)
{
    // Absolute, so that a run from another folder finds the same file.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // Replaced whole, like every file we write; a failure leaves the old line.
    const std::string line = (ec ? path : absolute.string()) + "\n";
    (void)replace_file(cfg_file, line.data(), line.size());
}

InputFileResult resolve_input_file_quiet(const std::string& path, const InputFileSpec& spec)
{
    InputFileResult r;
    if (path.empty()) {
        r.error = spec.label + ": no file selected." + option_hint(spec);
        return r;
    }
    std::error_code ec;
    // symlink_status describes the name itself, so a symbolic link ends here as well, even one
    // that leads to a regular file. No picker and no remembered path are tried in this form.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        r.path = path;
        r.error = spec.label + ": file is missing or is not a regular file.";
        return r;
    }
    return verify_input_file(path, spec);
}

std::string crc32_hex(uint32_t value)
{
    // Eight digits and the closing NUL. Leading zeros are kept: 0xAB gives "000000AB".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

InputFileSpec bios_input_spec(const SessionConfig& config)
{
    InputFileSpec spec;
    spec.label = "GBA BIOS";
    spec.filter = kBiosFilter;
    spec.dialog_title = "Select your GBA BIOS dump (gba_bios.bin)";
    spec.cfg_name = "bios.cfg";
    spec.option_name = "--bios";
    spec.option_source = config.bios_path_source;
    spec.expected_size = kBiosSize;
    // A configured SHA-1 replaces the built-in one; a file is compared with one of them, not with
    // both.
    spec.expected_sha1 = config.bios_sha1.empty() ? std::string(kBuiltinBiosSha1) : config.bios_sha1;
    spec.expected_crc32 = config.bios_crc32;
    spec.strict = false;
    spec.remember = true;
    return spec;
}

InputFileSpec rom_input_spec(const SessionConfig& config)
{
    InputFileSpec spec;
    // The label starts many lines; game.toml's name reaches them escaped.
    spec.label = config.short_name.empty() ? std::string("game ROM") : printable_text(config.short_name);
    spec.filter = kRomFilter;
    spec.dialog_title = "Select the game ROM (.gba)";
    spec.cfg_name = "rom.cfg";
    spec.option_name = "--rom";
    spec.option_source = config.rom_path_source;
    spec.expected_sha1 = config.rom_sha1;
    spec.expected_crc32 = config.rom_crc32;
    // A ROM with another digest is accepted with a warning. Setting this to true would turn that
    // into a refusal.
    spec.strict = false;
    spec.remember = true;
    // A larger file is accepted without being read and meets its error in read_rom_image, whose
    // range check has the same upper limit.
    spec.max_read_size = kRomMaxSize;
    return spec;
}

bool resolve_session_inputs(SessionConfig* config, const std::string& program_path, std::string* error,
                            const InputFileUi& ui)
{
    return resolve_session_inputs(config, program_path, error, ui, nullptr);
}

bool resolve_session_inputs(SessionConfig* config, const std::string& program_path, std::string* error,
                            const InputFileUi& ui, HeldRom* held)
{
    const InputFileSpec bios_spec = bios_input_spec(*config);
    const InputFileResult bios = resolve_input_file(config->bios_path, bios_spec, program_path, ui);
    // Nothing in the config has changed yet at this point. A ROM failure further down, by
    // contrast, leaves the new BIOS path in place.
    if (!bios.ok) return fail(error, "BIOS resolution failed: " + bios.error);
    note_passed_over(ui, bios_spec, bios);
    // The BIOS is not held to its digest: a mismatch only warns, on every path.
    config->bios_digest_failed = !bios.warning.empty();
    if (config->bios_digest_failed) ui_note(ui, "[ostrel:runtime] warning: " + one_line(bios.warning));
    if (bios_spec.expected_sha1.empty() && bios_spec.expected_crc32 == 0) {
        ui_note(ui, "[ostrel:runtime] " + bios_spec.label +
                        " not checked: no expected digest (give --bios-sha1 or [bios].sha1); using " +
                        printable_text(bios.path));
    }
    config->bios_path = bios.path;
    // Tested before the ROM search, so the user is not asked to pick a ROM that could not be
    // launched anyway.
    if (config->rom_sha1.empty()) {
        return fail(
            error,
            "missing expected ROM SHA-1; refusing to launch (game.toml must set [rom].sha1, or give --rom-sha1 HEX)");
    }
    const InputFileSpec rom_spec = rom_input_spec(*config);
    InputFileResult rom = resolve_input_file(config->rom_path, rom_spec, program_path, ui);
    if (!rom.ok) return fail(error, "ROM resolution failed: " + rom.error);
    note_passed_over(ui, rom_spec, rom);
    config->rom_path = rom.path;
    // The shorter overload passes null here, and the ROM bytes are then dropped with the result.
    if (held != nullptr) {
        // Files too large to read were not read (nor hashed): nothing is held for them.
        held->held = rom.bytes.size() == rom.size && !rom.sha1.empty();
        held->path = rom.path;
        // Moved out after the comparison above, which still needs the size of the vector.
        held->bytes = std::move(rom.bytes);
        held->sha1 = std::move(rom.sha1);
    }
    return true;
}

bool take_rom_image(HeldRom* held, const std::string& path, std::vector<uint8_t>& out, std::string* sha1,
                    std::string* error)
{
    // The path must be the same text as the one that was resolved. The size is tested because
    // verification sets no lower limit for a ROM; a held image that is too small falls through to
    // read_rom_image, which reports the size.
    if (held != nullptr && held->held && held->path == path && held->bytes.size() >= kRomMinSize &&
        held->bytes.size() <= kRomMaxSize) {
        // Bytes and digest are moved out and the holder is cleared, so a held image serves one
        // call and a second one reads the file again. `sha1` must not be null on either path.
        out = std::move(held->bytes);
        *sha1 = std::move(held->sha1);
        *held = HeldRom{};
        return true;
    }
    if (!read_rom_image(path, out, error)) return false;
    *sha1 = gba::sha1_to_hex(gba::sha1_digest(out.data(), out.size()));
    return true;
}

bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out, std::string* error)
{
    return read_whole_file(path, out, error, false);
}

bool read_rom_image(const std::string& path, std::vector<uint8_t>& out, std::string* error)
{
    return read_whole_file(path, out, error, true);
}

}  // namespace ostrel
