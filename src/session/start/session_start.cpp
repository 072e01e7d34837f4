/*
 * Takes a session from its command line to checked BIOS and ROM images, then either leaves it
 * ready for its machine or runs it through a netplay host. session_startup drives the order,
 * because each stage reads what earlier ones left in the Session: settings, then file paths, run
 * mode and images. The ROM bytes read while resolving paths travel in a HeldRom to the image
 * check. A failed stage prints one tagged line to standard error and ends the start with result 1.
 */
#include "session/start/session_start.h"

#include <cstdio>
#include <optional>
#include <string>

#include "hardware/bus/gba_bus.h"
#include "hardware/digest.h"
#include "hardware/ppu/ppu.h"
#include "host/host_window.h"
#include "platform/printable_text.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/yield.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "session/record/session.h"
#include "session/start/command_line.h"
#include "session/start/machine_setup.h"
#include "session/start/rom_resolution.h"

namespace ostrel {

namespace {

bool fail_line(const char* tag, const std::string& text)
{
    // The text may quote paths and settings: none of their bytes reach the
    // terminal as control codes.
    std::fprintf(stderr, "[%s] %s\n", tag, printable_text(text).c_str());
    return false;
}

bool netplay_fail(const std::string& text)
{
    return fail_line("ostrel:netplay", text);
}

// Hands the verified images to the netplay host; false after its failure line.
bool netplay_hand_off(Session& s, int* result)
{
    const RunOptions& o = s.options;
    const SessionConfig& c = s.config();
    const NetplayHost& host = *o.netplay_host;
    // Both images must match: the ROM against the digest in the options, the BIOS against the
    // built-in one. The null test comes first because a std::string must not be built from a null
    // pointer.
    const bool original = o.rom_sha1 != nullptr && o.rom_sha1[0] != '\0' &&
                          lowercase_string(o.rom_sha1) == s.images.rom_sha1 && s.images.bios.sha1 == kBuiltinBiosSha1;
    if (!host.session_entry || !original) {
        return netplay_fail("netplay requires this build's original ROM and retail BIOS");
    }
    // A limit of zero is refused when set, because frame_limit 0 in the request means no limit.
    // frames_set still reflects the settings here, since select_default_mode leaves netplay runs
    // alone.
    if (c.frames_set && c.frames <= 0) return netplay_fail("invalid netplay frame limit");
    NetplayRequest req;
    std::string err;
    if (!session_save_config(s.images.header.save_type, c, &req.save, &err)) return netplay_fail(err);
    // The request borrows both images from the Session, which must therefore stay alive and
    // unchanged during the host's call.
    req.bios = &s.images.bios;
    req.rom = &s.images.rom;
    req.rom_sha1 = o.rom_sha1;
    req.title = (o.title != nullptr) ? o.title : "GBA";
    req.screen = c.screen;
    req.save_path = c.save_path.empty() ? default_save_path(c.rom_path) : c.save_path;
    req.program_folder = program_folder(s.program_path);
    req.rom_path = c.rom_path;
    req.bios_path = c.bios_path;
    req.scale = c.scale;
    req.fullscreen = c.fullscreen;
    req.volume = c.volume;
    req.frame_limit = c.frames_set ? c.frames : 0;
    req.linear_filter = c.linear_filter;
    req.sharp_filter = c.sharp_filter;
    req.title_fps = o.title_fps;
    req.affine_filter = c.affine_filter;
    *result = host.session_entry(req);
    return true;
}

bool load_and_check_images(Session& s, HeldRom* held)
{
    SessionConfig& c = s.config();
    StartupImages& img = s.images;
    if (!img.bios.load(c.bios_path, std::string(), &s.error)) return fail_line("ostrel:runtime", s.error);
    // The bytes and digest resolution took; sizes outside the header size .. 64 MiB are
    // refused before reading.
    if (!take_rom_image(held, c.rom_path, img.rom, &img.rom_sha1, &s.error))
        return fail_line("ostrel:runtime", s.error);
    // The setting may use either letter case while the computed digest is lower-case, so a folded
    // copy is compared and the message quotes the setting as given.
    const std::string expected = lowercase_string(c.rom_sha1);
    if (img.rom_sha1 != expected) {
        return fail_line("ostrel:runtime", "ROM SHA-1 mismatch: got " + img.rom_sha1 + " expected " + c.rom_sha1);
    }
    img.header = gba::parse_rom_header(img.rom.data(), img.rom.size());
    if (!img.header.valid) return fail_line("ostrel:runtime", "invalid ROM header: " + img.header.error);
    return true;
}

void print_startup_lines(const StartupImages& img)
{
    std::printf("bios_loaded sha1=%s size=%zu\n", img.bios.sha1.c_str(), gba::GbaBiosImage::kSize);
    std::printf("rom_loaded sha1=%s size=%zu title=\"%s\" code=%s entry=0x%08x save=%s signature=%s\n",
                img.rom_sha1.c_str(), img.rom.size(), escaped_header_text(img.header.title).c_str(),
                escaped_header_text(img.header.game_code).c_str(), img.header.entry_target,
                gba::save_type_name(img.header.save_type), img.header.save_signature.c_str());
}

}  // namespace

std::string escaped_header_text(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Plain char may be signed; without this conversion bytes from 0x80 up would compare as
        // negative and print with extra hex digits.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            // Room for the backslash, the x, two digits and the terminator: byte 0x1F becomes
            // \x1F.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

bool netplay_active(const RunOptions& options)
{
    return options.netplay_host && options.netplay_host->enabled != 0;
}

void select_default_mode(SessionConfig& config, bool netplay, bool (*window_available)())
{
    if (netplay || config.steps_set) return;
    if (config.frames_set || config.tcp_port > 0) return;
    // An explicit window setting short-circuits the query. If it turned the window off, the next
    // test picks the single frame instead.
    if (!config.window_explicit && window_available()) {
        config.quiet = true;
        config.window = true;
    }
    if (!config.window) {
        config.frames = 1;
        config.frames_set = true;
    }
}

std::optional<int> session_startup(Session& s, int argc, char** argv)
{
    if (!assemble_session_settings(argc, argv, s.options, &s.settings, &s.error)) {
        fail_line("ostrel:runtime", s.error);
        return 1;
    }
    SessionConfig& c = s.config();
    const bool netplay = netplay_active(s.options);
    g_ppu_affine_filter = (c.affine_filter && !netplay) ? 1 : 0;
    HeldRom rom;
    if (!resolve_session_inputs(&c, s.program_path, &s.error, {}, &rom)) {
        fail_line("ostrel:runtime", s.error);
        return 1;
    }
    // Placed after resolution, so a failed file search ends the start before the window query, and
    // before the start-up lines, which depend on the quiet flag set here.
    select_default_mode(c, netplay, &HostWindow::available);
    if (!load_and_check_images(s, &rom)) return 1;
    if (netplay) {
        int result = 1;
        if (!netplay_hand_off(s, &result)) result = 1;
        return result;
    }
    if (!c.quiet) print_startup_lines(s.images);
    return std::nullopt;
}

}  // namespace ostrel
