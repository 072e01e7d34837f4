/*
 * Finds the BIOS and ROM files a session starts from and checks their size and digests. A
 * candidate path comes from the settings, then from a one-line file beside the program, then from
 * a file dialog that repeats until a file is accepted or the user cancels. Every candidate goes
 * through the same verification, which reports a hard failure in error and a tolerated mismatch in
 * warning. Session resolution keeps only the accepted paths; separate readers load bytes from a
 * path later.
 */
#include "session/rom_resolution.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "hardware/digest.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBiosSize = 16384;
// Longest first line of bios.cfg / rom.cfg taken as a path.
constexpr size_t kRememberedLineMax = 4096;

// Each filter is a run of label and pattern pairs, every string ended by a null. The literal's own
// terminator adds the empty string that closes the list, so the text cannot pass through a plain C
// string copy, which would stop after the first label.
constexpr char kBiosFilter[] = "GBA BIOS (*.bin;*.BIN)\0*.bin;*.BIN\0All Files (*.*)\0*.*\0";
constexpr char kRomFilter[] = "GBA ROM (*.gba;*.GBA)\0*.gba;*.GBA\0All Files (*.*)\0*.*\0";

// A regular file open for binary reading, with its size taken before any read.
struct MeasuredFile {
    std::FILE* file = nullptr;
    uint64_t size = 0;

    // Copying is off because two owners would close the same FILE twice.
    MeasuredFile() = default;
    MeasuredFile(const MeasuredFile&) = delete;
    MeasuredFile& operator=(const MeasuredFile&) = delete;
    ~MeasuredFile()
    {
        if (file != nullptr) std::fclose(file);
    }
};

enum class Measure { kOk, kOpenFailed, kNoSize };

// Anything but a regular file (a folder, a device, a pipe) counts as not
// opening, so it is never read.
Measure open_measured(const std::string& path, MeasuredFile* out)
{
    out->file = std::fopen(path.c_str(), "rb");
    if (out->file == nullptr) return Measure::kOpenFailed;
    struct stat st{};
    // Measuring the open descriptor, not the path, ties the size to the very file that will be
    // read, even if the path is replaced meanwhile. On the failing returns the file stays open in
    // out, whose destructor closes it.
    if (fstat(fileno(out->file), &st) != 0) return Measure::kNoSize;
    if (!S_ISREG(st.st_mode)) return Measure::kOpenFailed;
    if (st.st_size < 0) return Measure::kNoSize;
    out->size = static_cast<uint64_t>(st.st_size);
    return Measure::kOk;
}

// Exactly f.size bytes into out; false on a short read or when the memory
// cannot be had.
bool read_exact(MeasuredFile& f, std::vector<uint8_t>& out)
{
    try {
        // The whole buffer is reserved before reading, so f.size must already have passed the
        // caller's limits.
        out.assign(static_cast<size_t>(f.size), 0);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    // An empty file succeeds without a read. After a short read the buffer keeps its full size
    // with a zero tail, so callers must not use it when this returns false.
    return f.size == 0 || std::fread(out.data(), 1, out.size(), f.file) == out.size();
}

bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
}

bool same_digest_text(const std::string& a, const std::string& b)
{
    // Hex digits may come in either case; comparing lengths first avoids two string copies for
    // texts that cannot match.
    return a.size() == b.size() && lowercase_string(a) == lowercase_string(b);
}

std::string mismatch_report(const InputFileSpec& spec, const InputFileResult& r)
{
    std::string report = spec.label + " hash mismatch:\n  SHA-1 got " + r.sha1;
    if (!spec.expected_sha1.empty()) report += "\n        expected " + spec.expected_sha1;
    report += "\n  CRC32 got " + crc32_hex(r.crc32);
    if (spec.expected_crc32 != 0) report += "\n        expected " + crc32_hex(spec.expected_crc32);
    return report;
}

// Size rules that can be judged before reading; false with r.error set.
bool size_acceptable(const InputFileSpec& spec, InputFileResult& r)
{
    // An empty file is refused here even when the spec sets no expected size.
    if (r.size == 0) {
        r.error = "read failed: " + r.path;
        return false;
    }
    if (spec.expected_size != 0 && r.size != spec.expected_size) {
        r.error = spec.label + " size mismatch: got " + std::to_string(r.size) + " bytes, expected " +
                  std::to_string(spec.expected_size) + " bytes.";
        return false;
    }
    // Only a strict spec fails on an oversized file; otherwise it passes here and
    // verify_input_file accepts it without reading.
    if (spec.strict && spec.max_read_size != 0 && r.size > spec.max_read_size) {
        r.error = spec.label + " is too large to verify: " + std::to_string(r.size) + " bytes.";
        return false;
    }
    return true;
}

// Needs the complete file in r.bytes. An empty expected SHA-1 or a zero expected CRC-32 switches
// that check off, and with both off the file is accepted. A mismatch in either one is an error
// under a strict spec, but otherwise sets ok together with a warning, so callers that care must
// look at both fields.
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
        return;
    }
    r.warning = report + "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";
    r.ok = true;
}

bool entry_exists(const std::string& path)
{
    // The error_code form does not throw: a path that cannot be examined counts as absent.
    std::error_code ec;
    return fs::exists(path, ec);
}

// First line of the remembered-path file without its line ending; empty when
// the file is missing, not a regular file or its line is implausibly long.
std::string read_remembered_path(const std::string& cfg_file)
{
    MeasuredFile f;
    if (open_measured(cfg_file, &f) != Measure::kOk) return std::string();
    // Room for 4096 path characters, a newline and the terminator. fgets thus returns at most 4097
    // characters: a 4096-character path with its newline just fits, while 4097 characters without
    // a newline mean the line was cut short, and the check below rejects it.
    char buffer[kRememberedLineMax + 2];
    if (std::fgets(buffer, sizeof buffer, f.file) == nullptr) return std::string();
    std::string line(buffer);
    const bool complete = !line.empty() && line.back() == '\n';
    if (!complete && line.size() > kRememberedLineMax) return std::string();
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

bool ui_pick(const InputFileUi& ui, const OpenFileRequest& request, std::string* path)
{
    // A caller's callback replaces the real dialog when set, and ui_show treats messages likewise.
    return ui.pick_file ? ui.pick_file(request, path) : open_file_dialog(request, path);
}

void ui_show(const InputFileUi& ui, const std::string& text, const std::string& caption, MessageBoxIcon icon)
{
    if (ui.show_message) ui.show_message(text, caption, icon);
    else show_message_box(text, caption, icon);
}

InputFileResult pick_until_accepted(const InputFileSpec& spec, const std::string& cfg_file, const InputFileUi& ui)
{
    const OpenFileRequest request{spec.filter, spec.dialog_title.c_str(), kOpenFileDefaultFlags};
    for (;;) {
        std::string chosen;
        // Cancelling, or a dialog that succeeds with an empty path, is the only way out of the
        // loop without an accepted file.
        if (!ui_pick(ui, request, &chosen) || chosen.empty()) {
            InputFileResult cancelled;
            cancelled.error = spec.label + ": no file selected (dialog cancelled).";
            return cancelled;
        }
        InputFileResult r = verify_input_file(chosen, spec);
        if (!r.ok) {
            ui_show(ui, r.error + "\n\nPlease pick a different file.", spec.label, MessageBoxIcon::kError);
            continue;
        }
        if (!r.warning.empty()) ui_show(ui, r.warning, spec.label, MessageBoxIcon::kWarning);
        // Remembered only after acceptance, so a rejected choice never replaces the stored path.
        if (spec.remember) remember_input_path(cfg_file, chosen);
        return r;
    }
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out, std::string* error, bool rom_limits)
{
    MeasuredFile f;
    switch (open_measured(path, &f)) {
    case Measure::kOpenFailed: return fail(error, "could not open " + path);
    case Measure::kNoSize: return fail(error, "could not stat " + path);
    case Measure::kOk: break;
    }
    // Both limits are inclusive, and the check runs before the buffer is allocated.
    if (rom_limits && (f.size < kRomMinSize || f.size > kRomMaxSize)) {
        return fail(error, "invalid ROM size: " + std::to_string(f.size) + " bytes");
    }
    if (!read_exact(f, out)) return fail(error, "could not read " + path);
    return true;
}

}  // namespace

// Returns an empty vector both on failure and for an empty file. Only a failure writes error, and
// success does not clear it, so the caller should pass in an empty string to tell the two apart.
std::vector<uint8_t> input_file_read(const std::string& path, std::string* error)
{
    std::vector<uint8_t> bytes;
    MeasuredFile f;
    switch (open_measured(path, &f)) {
    case Measure::kOpenFailed: fail(error, "open failed: " + path); return bytes;
    case Measure::kNoSize: fail(error, "ftell failed: " + path); return bytes;
    case Measure::kOk: break;
    }
    if (!read_exact(f, bytes)) {
        bytes.clear();
        fail(error, "short read: " + path);
    }
    return bytes;
}

InputFileResult verify_input_file(const std::string& path, const InputFileSpec& spec)
{
    InputFileResult r;
    r.path = path;
    MeasuredFile f;
    switch (open_measured(path, &f)) {
    case Measure::kOpenFailed: r.error = "open failed: " + path; return r;
    case Measure::kNoSize: r.error = "ftell failed: " + path; return r;
    case Measure::kOk: break;
    }
    r.size = f.size;
    // Size rules come before the read, so a BIOS of any length other than 16384 bytes is turned
    // down without loading it.
    if (!size_acceptable(spec, r)) return r;
    if (spec.max_read_size != 0 && r.size > spec.max_read_size) {
        // Too large for the machine anyway; its own size check refuses it.
        r.ok = true;
        return r;
    }
    if (!read_exact(f, r.bytes)) {
        r.bytes.clear();
        r.error = "short read: " + path;
        return r;
    }
    judge_digests(spec, r);
    return r;
}

std::string program_folder(const std::string& program_path)
{
    const fs::path parent = fs::path(program_path).parent_path();
    // A bare program name such as "game" has no parent and gives the current folder. A relative
    // "bin/game" started from /home gives /home/bin.
    if (parent.empty()) return ".";
    std::error_code ec;
    const fs::path absolute = fs::absolute(parent, ec);
    return ec ? parent.string() : absolute.string();
}

InputFileResult resolve_input_file(const std::string& option_path, const InputFileSpec& spec,
                                   const std::string& program_path, const InputFileUi& ui)
{
    const std::string cfg_file = (fs::path(program_folder(program_path)) / spec.cfg_name).string();
    // A path that is missing or fails verification does not end the search: its error is dropped
    // and the next source is tried. A digest mismatch under a non-strict spec still counts as ok
    // and stops here.
    if (!option_path.empty() && entry_exists(option_path)) {
        InputFileResult r = verify_input_file(option_path, spec);
        if (r.ok) {
            if (spec.remember) remember_input_path(cfg_file, option_path);
            return r;
        }
    }
    if (spec.remember) {
        const std::string remembered = read_remembered_path(cfg_file);
        if (!remembered.empty() && entry_exists(remembered)) {
            InputFileResult r = verify_input_file(remembered, spec);
            // Already stored in the cfg file, so there is nothing to write back.
            if (r.ok) return r;
        }
    }
    return pick_until_accepted(spec, cfg_file, ui);
}

void remember_input_path(const std::string& cfg_file, const std::string& path)
{
    // Opening for writing discards the previous path. Failure to open is ignored, since the file
    // only spares the user a later dialog.
    std::FILE* file = std::fopen(cfg_file.c_str(), "w");
    if (file == nullptr) return;
    std::fputs(path.c_str(), file);
    std::fputc('\n', file);
    std::fclose(file);
}

InputFileResult resolve_input_file_quiet(const std::string& path, const InputFileSpec& spec)
{
    InputFileResult r;
    if (path.empty()) {
        r.error = spec.label + ": no file selected.";
        return r;
    }
    std::error_code ec;
    // symlink_status does not follow links, so even a link to a regular file is refused here. This
    // route neither opens a dialog nor touches the remembered path.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        r.path = path;
        r.error = spec.label + ": file is missing or is not a regular file.";
        return r;
    }
    return verify_input_file(path, spec);
}

std::string crc32_hex(uint32_t value)
{
    // Eight digits and the terminator; 0x1A2B becomes "00001A2B".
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
    spec.expected_size = kBiosSize;
    // A digest from the settings wins over the built-in one. If both are empty, only the size and
    // any CRC-32 are checked.
    spec.expected_sha1 = config.bios_sha1.empty() ? std::string(kBuiltinBiosSha1) : config.bios_sha1;
    spec.expected_crc32 = config.bios_crc32;
    spec.strict = false;
    spec.remember = true;
    return spec;
}

InputFileSpec rom_input_spec(const SessionConfig& config)
{
    InputFileSpec spec;
    spec.label = config.short_name.empty() ? std::string("game ROM") : config.short_name;
    spec.filter = kRomFilter;
    spec.dialog_title = "Select the game ROM (.gba)";
    spec.cfg_name = "rom.cfg";
    spec.expected_sha1 = config.rom_sha1;
    spec.expected_crc32 = config.rom_crc32;
    spec.strict = false;
    spec.remember = true;
    // With strict off, a ROM above this limit is accepted without digests and with no bytes in the
    // result; read_rom_image refuses it when it is loaded.
    spec.max_read_size = kRomMaxSize;
    return spec;
}

bool resolve_session_inputs(SessionConfig* config, const std::string& program_path, std::string* error,
                            const InputFileUi& ui)
{
    const InputFileResult bios = resolve_input_file(config->bios_path, bios_input_spec(*config), program_path, ui);
    if (!bios.ok) return fail(error, "BIOS resolution failed: " + bios.error);
    config->bios_path = bios.path;
    // Checked before the ROM search, so no ROM dialog appears when there is no digest to compare
    // with. The BIOS path has already been stored in config by then and stays there on this
    // failure.
    if (config->rom_sha1.empty()) {
        return fail(error, "missing expected ROM SHA-1; refusing to launch (per-game TOML must set [rom].sha1)");
    }
    const InputFileResult rom = resolve_input_file(config->rom_path, rom_input_spec(*config), program_path, ui);
    if (!rom.ok) return fail(error, "ROM resolution failed: " + rom.error);
    config->rom_path = rom.path;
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
