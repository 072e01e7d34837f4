// Finding the user's BIOS and ROM files (settings path, the path remembered
// beside the program, then the file picker), checking size, SHA-1 and CRC-32,
// and remembering a good choice in bios.cfg / rom.cfg.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "session/record/session_config.h"

namespace ostrel {

// ROM images the machine accepts, in bytes: the header up to 64 MiB.
inline constexpr uint64_t kRomMinSize = 0xC0;
inline constexpr uint64_t kRomMaxSize = 0x4000000;

struct InputFileSpec {
    std::string label;             // file kind in messages, message-box caption
    const char* filter = nullptr;  // picker filter list (see OpenFileRequest)
    std::string dialog_title;
    std::string cfg_name;  // remembered-path file in the program's folder
    // The option that names the file ("--bios"); "no file selected" says to
    // give it. Empty: not said.
    std::string option_name;
    // How messages name the option path's origin: "command line" or the
    // configuration file that gave it.
    std::string option_source = "command line";
    uint64_t expected_size = 0;   // 0 = any
    std::string expected_sha1;    // hex, any case; empty = any
    uint32_t expected_crc32 = 0;  // 0 = any
    bool strict = false;          // a digest mismatch refuses the file
    bool remember = false;        // read and write the remembered-path file
    // Files larger than this are accepted unread (no bytes, no digests) and
    // left to the caller's own size check; 0 = no limit.
    uint64_t max_read_size = 0;
};

struct InputFileResult {
    bool ok = false;
    std::string path;
    std::vector<uint8_t> bytes;
    std::string sha1;  // 40 lower-case hex digits
    uint32_t crc32 = 0;
    uint64_t size = 0;  // bytes in the file, also when it was not read
    std::string warning;
    std::string error;
    // Why the file was refused, in a few words ("missing", "a directory",
    // "wrong size (N bytes, expected M)", ...); empty when accepted.
    std::string reason;
    // Refused because nothing openable is there: no entry, a folder, a
    // device or a FIFO.
    bool not_regular = false;
    // resolve_input_file: each path it passed over before this result, as
    // "PATH (command line): REASON" or "PATH (rom.cfg): REASON".
    std::vector<std::string> passed_over;
    // Where resolve_input_file found the file: InputFileSpec::option_source,
    // the remembered-path file's name ("rom.cfg") or "picked".
    std::string source;
};

// The picker and notices the resolver uses; empty members use the platform's.
struct InputFileUi {
    std::function<bool(const OpenFileRequest& request, std::string* path)> pick_file;
    std::function<void(const std::string& text, const std::string& caption, MessageBoxIcon icon)> show_message;
    // One line for the user (passed-over paths, BIOS warnings); empty:
    // standard error.
    std::function<void(const std::string& line)> note;
};

// The whole regular file at `path`, or empty with the reason in *error.
std::vector<uint8_t> input_file_read(const std::string& path, std::string* error);

InputFileResult verify_input_file(const std::string& path, const InputFileSpec& spec);

// Settings path, then the remembered path, then the picker until the user
// picks an acceptable file or cancels. `program_path` is argument 0; its
// folder holds the remembered-path file. Where no picker can be shown (no
// ui.pick_file and none on this platform) the failure is the quiet form's,
// for the first path tried.
InputFileResult resolve_input_file(const std::string& option_path, const InputFileSpec& spec,
                                   const std::string& program_path, const InputFileUi& ui = {});

// Replaces `cfg_file` with `path` made absolute and a line break (through a
// temporary and a rename); failures are ignored.
void remember_input_path(const std::string& cfg_file, const std::string& path);

// The non-interactive form: `path` must name an existing regular file.
InputFileResult resolve_input_file_quiet(const std::string& path, const InputFileSpec& spec);

// Eight upper-case hex digits.
std::string crc32_hex(uint32_t value);

// Where the remembered-path files live for this program path.
std::string program_folder(const std::string& program_path);

InputFileSpec bios_input_spec(const SessionConfig& config);
InputFileSpec rom_input_spec(const SessionConfig& config);

// The BIOS, the expected-ROM-digest check and the ROM, in that order, for
// run_game: on success bios_path and rom_path hold the resolved files; on
// failure *error holds the line to print after "[ostrel:runtime] ". Passed
// over paths, the file then used, a BIOS digest warning and a BIOS that has
// no expected digest each get a "[ostrel:runtime] " line through ui.note.
bool resolve_session_inputs(SessionConfig* config, const std::string& program_path, std::string* error,
                            const InputFileUi& ui = {});

// The ROM as resolution read and hashed it, kept for the session so that the image is read
// and its SHA-1 computed once.
struct HeldRom {
    std::string path;
    std::vector<uint8_t> bytes;
    std::string sha1;
    bool held = false;
};

// resolve_session_inputs that also hands the resolved ROM's bytes and SHA-1 to *rom.
bool resolve_session_inputs(SessionConfig* config, const std::string& program_path, std::string* error,
                            const InputFileUi& ui, HeldRom* rom);

// The ROM image at `path` and its SHA-1 (lower-case hex): taken from *held when it holds
// that file at an acceptable size (and then emptied), otherwise read_rom_image and hashed.
bool take_rom_image(HeldRom* held, const std::string& path, std::vector<uint8_t>& out, std::string* sha1,
                    std::string* error);

// The whole regular file at `path` (64 MiB at most) into `out`; false with
// "could not open " or "could not read " and the path in *error. The open
// does not block, and anything but a regular file does not open.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out, std::string* error);

// The ROM image for the machine: read_file_bytes, refusing sizes outside
// kRomMinSize..kRomMaxSize with "invalid ROM size: N bytes" (measured before
// reading, so an oversized file is never loaded).
bool read_rom_image(const std::string& path, std::vector<uint8_t>& out, std::string* error);

}  // namespace ostrel
