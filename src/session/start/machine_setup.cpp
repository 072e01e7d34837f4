/*
 * Brings a Session's machine from loaded images to the point where it can run: BIOS mode, CPU back
 * end, view margins, cartridge, save memory, registers and boot. machine_setup runs the steps in a
 * fixed order and stops when the back end choice or the save file fails. The steps share the
 * SessionConfig and write settled values back into it, so a later step depends on what an earlier
 * one left there. Environment variables are applied over the config inside the steps. The solar
 * level function and the force-interpret program name are globals that live outside the Session.
 */
#include "session/start/machine_setup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "hardware/apu/pcm_mixer.h"
#include "hardware/bios/bios_image.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/cart/rom_header.h"
#include "hardware/cart/save_type.h"
#include "hardware/machine.h"
#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/printable_text.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/trace.h"
#include "runtime/flow/bios_hle.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/swi.h"
#include "runtime/heal/miss_log.h"
#include "runtime/heal/self_heal.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "session/files/save_flush.h"
#include "session/files/state_files.h"
#include "session/loop/frame_hooks.h"
#include "session/record/session.h"
#include "session/start/command_line.h"
#include "session/start/rom_resolution.h"
#include "tools/widescreen/ws_probe.h"
#include "tools/widescreen/ws_sidecar.h"

namespace ostrel {

namespace {

constexpr uint32_t kViewWidthCap = gba::kPpuMaxFrameWidth;  // 896
constexpr int32_t kScreenWidth = static_cast<int32_t>(gba::kPpuScreenWidth);
// Keeps 240 + 2 * n inside int32_t. The largest n let through is 0x3FFFFF87: doubled it is
// 0x7FFFFF0E, and with 240 (0xF0) added 0x7FFFFFFE. One more would overflow.
constexpr int32_t kWidescreenLimit = 0x3FFFFF88;

SolarLevelFn g_session_solar_level = nullptr;

const char* yes_no(bool b)
{
    return b ? "yes" : "no";
}

// A boolean switch that overrides `value` only when it is set.
void env_override(const char* name, bool& value)
{
    // A variable set to a false value turns off a switch that the config had turned on; an unset
    // one leaves the config alone.
    if (env_string(name)) value = env_flag(name);
}

// The integer value of an environment variable, read like command-line values.
bool env_int(const char* name, int32_t* out)
{
    const std::optional<std::string> text = env_string(name);
    if (!text) return false;
    return parse_int_value(text->c_str(), text->size(), out);
}

// A decimal floating-point number using the whole text.
bool env_decimal_float(const char* name, double* out)
{
    const std::optional<std::string> text = env_string(name);
    if (!text || text->empty()) return false;
    char* end = nullptr;
    // strtod reports a range error through errno but does not clear it on success, so a leftover
    // ERANGE would refuse a good number.
    errno = 0;
    const double v = std::strtod(text->c_str(), &end);
    // Refuses text without a number, trailing characters ("1.5x"), a value out of range, and "inf"
    // or "nan", which strtod itself accepts. *out is written after this test, so a refusal leaves
    // it unchanged.
    if (end == text->c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

void apply_view_environment(SessionConfig& config)
{
    env_override("OSTREL_RESIZE_VIEW", config.resize_view);
    env_override("OSTREL_TOUCH_EMULATION", config.touch_emulation);
    env_override("OSTREL_VIEW_DENSITY", config.view_density);
    if (const std::optional<int64_t> port = env_decimal("OSTREL_TCP_OBSERVE")) {
        // A port outside 1 to 65535 is dropped without a message and the configured one stays. The
        // zoom below is treated the same way outside 0.25 to 4.0.
        if (*port >= 1 && *port <= 65535) config.tcp_observe_port = static_cast<int32_t>(*port);
    }
    double zoom = 0.0;
    if (env_decimal_float("OSTREL_VIEW_ZOOM", &zoom) && zoom >= 0.25 && zoom <= 4.0) {
        config.view_zoom = static_cast<float>(zoom);
    }
}

void setup_resize_view(Session& s)
{
    const SessionConfig& c = s.config();
    // Cleared before the early return, so a session that asks for no resize view has the flag off.
    s.flags.resize_view_enabled = false;
    if (!c.resize_view) return;
    const bool capable = s.options.resize_capable != 0;
    const uint32_t max = s.options.resize_width_max;
    // 241 is one column more than the plain screen; a maximum of 240 leaves nothing to widen.
    const bool enabled = c.window && capable && max >= 241;
    s.flags.resize_view_enabled = enabled;
    if (c.quiet) return;
    std::fprintf(stderr, "[ostrel:runtime] resize-driven request: capability=%s window=%s max=%u enabled=%s\n",
                 yes_no(capable), yes_no(c.window), max, yes_no(enabled));
    if (enabled) return;
    // Explains a refused request. A capable game that lacks just the host window gets the window
    // message; the other cases are reported as the game not having opted in.
    if (capable && max > 240 && !c.window) {
        std::fprintf(stderr,
                     "[ostrel:runtime] resize-driven view requires a host window; rendering the configured fixed "
                     "view\n");
    } else {
        std::fprintf(stderr,
                     "[ostrel:runtime] resize-driven view requested, but this game has not opted in; rendering "
                     "faithful/fixed view\n");
    }
}

// Works out the width asked for, without a cap; machine_setup_view limits it. A valid
// OSTREL_VIEW_WIDTH wins and returns at once, then OSTREL_WIDESCREEN, then the config.
int32_t requested_view_width(const Session& s)
{
    const SessionConfig& c = s.config();
    // With fullscreen and the resize view both on, the base is the plain 240 columns and the
    // configured width is passed over. This reads a flag that setup_resize_view must have set
    // before.
    int32_t requested = (c.fullscreen != 0 && s.flags.resize_view_enabled) ? kScreenWidth : c.view_width;
    if (const std::optional<std::string> text = env_string("OSTREL_VIEW_WIDTH")) {
        int32_t v = 0;
        if (parse_int_value(text->c_str(), text->size(), &v) && v >= kScreenWidth) return v;
        if (!c.quiet) {
            std::fprintf(stderr, "[ostrel:runtime] ignoring invalid OSTREL_VIEW_WIDTH='%s' (expected >= 240)\n",
                         text->c_str());
        }
    }
    int32_t n = 0;
    // n is the number of extra columns on each side, so 24 asks for 240 + 48 = 288. A value
    // outside the limits leaves the request as it stands.
    if (env_int("OSTREL_WIDESCREEN", &n) && n >= 0 && n < kWidescreenLimit) requested = kScreenWidth + 2 * n;
    return requested;
}

}  // namespace

void machine_select_bios_mode(SessionConfig& config)
{
    env_override("OSTREL_BIOS_HLE", config.bios_hle);
    env_override("OSTREL_BIOS_HLE_KEEP_INTRO", config.bios_hle_keep_intro);
    // This setting has three states: machine_boot takes a negative value as undecided. An explicit
    // variable therefore stores 1 or 0, and an unset one leaves the undecided state in place.
    if (env_string("OSTREL_BIOS_SKIP_INTRO")) config.bios_skip_intro = env_flag("OSTREL_BIOS_SKIP_INTRO") ? 1 : 0;
    // No translated BIOS code is linked, so the BIOS always runs high-level.
    if (!config.bios_hle) {
        config.bios_hle = true;
        if (!config.quiet) {
            std::fprintf(stderr, "[ostrel:runtime] recompiled BIOS is not linked; using BIOS HLE boot instead\n");
        }
    }
    // Has to be cleared before machine_boot, which would otherwise take it as a reason to run the
    // intro when bios_skip_intro is undecided.
    if (config.bios_hle_keep_intro) {
        config.bios_hle_keep_intro = false;
        if (!config.quiet) {
            std::fprintf(stderr,
                         "[ostrel:runtime] recompiled BIOS is not linked; cannot keep the BIOS intro in HLE mode\n");
        }
    }
    runtime_set_bios_mode(config.bios_hle ? RUNTIME_BIOS_HLE : RUNTIME_BIOS_LLE);
    if (!config.quiet) std::printf("bios_backend=%s\n", bios_mode_name(runtime_bios_mode()));
}

namespace {

// The program that turned force-interpret on by itself, or null.
const char* g_default_force_interp_program = nullptr;

}  // namespace

// Stores the pointer and not a copy of the text, so the string must stay valid until
// machine_select_cpu_backend has printed it. Call this before that selection.
void machine_note_default_force_interp(const char* program)
{
    g_default_force_interp_program = program;
}

bool machine_select_cpu_backend(const SessionConfig& config)
{
    // Reset first, so that a second session in the same process does not inherit the choice of the
    // one before.
    g_force_interp = 0;
    if (env_flag("OSTREL_FORCE_INTERP")) g_force_interp = 1;
    const bool forced = g_force_interp != 0;
    // Goes to stderr in quiet mode too, unlike the force_interp line on stdout further down.
    std::fprintf(stderr, "cpu_backend=%s\n", forced ? "interpreter (OSTREL_FORCE_INTERP)" : "static-recompiled");
    // Needs both the noted program and the switch really being on: with OSTREL_FORCE_INTERP=0 the
    // program name is still set, but the explanation would not apply.
    if (forced && g_default_force_interp_program != nullptr) {
        std::fprintf(stderr,
                     "[ostrel:runtime] %s links no translated code, so it turned force-interpret on "
                     "(OSTREL_FORCE_INTERP=1): every instruction runs in the interpreter; set OSTREL_FORCE_INTERP=0 "
                     "to run through the dispatch-miss bridge instead\n",
                     g_default_force_interp_program);
    }
    // Strict static mode excludes the interpreter, so the two switches together end the set-up
    // here, before the view, cartridge or save file is touched.
    if (env_flag("OSTREL_STRICT_STATIC") && forced) {
        std::fprintf(stderr, "force_interp=REJECTED strict static mode requires the generated native backend\n");
        return false;
    }
    if (!config.quiet) {
        std::printf("force_interp=%s\n", forced ? "ENABLED" : "DISABLED");
        if (forced) std::printf("force-interp: main-thread instructions interpreted (recomp backend disabled)\n");
    }
    return true;
}

void machine_setup_view(Session& s)
{
    SessionConfig& c = s.config();
    gba::GbaPpu& ppu = s.ppu();
    // Comes first because the density flag, the resize view and the width below all read the
    // config it changes.
    apply_view_environment(c);
    // Either source is enough: a game default of 1 keeps density on even when OSTREL_VIEW_DENSITY
    // is set to off.
    s.flags.density = s.options.view_density_default == 1 || c.view_density;
    // Must run before requested_view_width, which reads the resize flag set here.
    setup_resize_view(s);

    const int32_t requested = requested_view_width(s);
    // The cap stays at 240 for a game that declares no wider maximum. ws_wip lifts it to the PPU's
    // widest frame without regard to the game's maximum.
    uint32_t cap = gba::kPpuScreenWidth;
    if (s.flags.ws_wip) {
        cap = kViewWidthCap;
    } else if (s.options.view_width_max >= 241) {
        cap = std::min<uint32_t>(s.options.view_width_max, kViewWidthCap);
    }
    // Requests of 240 or less, negative ones included, become the plain width before the
    // conversion to unsigned can matter. Example: a request of 320 with a game maximum of 288 ends
    // at 288.
    uint32_t effective = requested >= 241 ? static_cast<uint32_t>(requested) : gba::kPpuScreenWidth;
    effective = std::min(effective, cap);

    if (!c.quiet) {
        if (requested != kScreenWidth && s.options.view_width_max <= 240 && !s.flags.ws_wip &&
            effective == gba::kPpuScreenWidth) {
            std::fprintf(stderr,
                         "[ostrel:runtime] extended view requested at %dx160, but this game has not opted in; "
                         "rendering faithful 240x160\n",
                         requested);
        } else if (static_cast<int64_t>(effective) < requested) {
            // Reached when the cap cut the request. The comparison above is made in 64 bits
            // because `effective` is unsigned and `requested` signed; mixed directly, a negative
            // request would compare as a huge one.
            std::fprintf(stderr,
                         "[ostrel:runtime] requested view %dx160 exceeds this game's validated maximum; clamping to "
                         "%ux160\n",
                         requested, effective);
        }
    }

    const uint32_t extra = effective - gba::kPpuScreenWidth;
    // An odd extra column goes to the right: a width of 301 has 61 extra columns, split into 30
    // and 31. The two margins must add up to `extra`, or the frame width would differ from
    // `effective`.
    const uint32_t left = extra / 2;
    ppu.set_margins(left, extra - left, 0, 0);
    // Written back, so that later readers of the config see the width the PPU really renders and
    // not the one asked for.
    c.view_width = static_cast<int32_t>(ppu.frame_width());
    g_view_margin_max = std::max(ppu.margin_left, ppu.margin_right);

    // Without margins there is nothing to extend: the game's installer is not called and no
    // "extended view ON" line appears.
    if (!ppu.has_margins()) return;
    if (s.options.extended_view_installer != nullptr) {
        s.options.extended_view_installer(static_cast<int32_t>(ppu.margin_left),
                                          static_cast<int32_t>(ppu.margin_right));
        s.flags.extended_view_installed = true;
    }
    if (!c.quiet) {
        std::fprintf(stderr, "[ostrel:runtime] extended view ON: requested=%dx160 effective=%ux%u margins=%u/%u; %s\n",
                     requested, ppu.frame_width(), ppu.frame_height(), ppu.margin_left, ppu.margin_right,
                     "set --view-width 240 for the faithful view");
    }
}

void machine_attach_cartridge(Session& s)
{
    gba::GbaBus& bus = s.bus();
    std::vector<uint8_t>& rom = s.images.rom;
    bus.solar_enabled = (s.options.has_solar_sensor != 0 || env_flag("OSTREL_SOLAR")) ? 1 : 0;
    bus.attach_rom(rom.data(), rom.size());
    if (!s.config().quiet && bus.matrix_mapper.active) {
        std::printf("matrix_mapper=active physical_size=%zu aperture=%zu page_size=%zu\n", rom.size(),
                    static_cast<size_t>(gba::GbaMatrixMapper::kAperture),
                    static_cast<size_t>(gba::GbaMatrixMapper::kPageSize));
    }
    // Both are reset before the sensor test, so a game without a sensor does not keep the level
    // function or override of an earlier session. -1 means no override and sends
    // solar_level_source to the session's function.
    g_solar_override_level = -1;
    set_session_solar_level(nullptr);
    if (bus.solar_enabled) {
        set_session_solar_level(s.options.solar_level);
        bus.solar.level_source = &solar_level_source;
    }
}

namespace {

// What the loading code needs once the chip type is known: words for its messages, the capacity
// and the loader. The pointer to member lets one path in machine_load_save serve SRAM, EEPROM and
// flash.
struct SaveBackend {
    const char* kind;   // "SRAM", "EEPROM", "flash"
    const char* label;  // in the too-large line
    // Capacity in bytes, read back from the memory after its init call and not taken from the
    // requested size.
    uint64_t size;
    bool (gba::GbaSaveMemory::*load)(const uint8_t*, size_t);
};

// Creates the chip and describes it in *out. A size of 0 picks the default of the type, for flash
// 65536 bytes for Flash64 and 131072 for Flash128. Other types return false with *out untouched,
// which the caller takes as a cartridge without a save chip.
bool init_save_backend(gba::GbaSaveMemory& mem, uint32_t type, uint64_t size, SaveBackend* out)
{
    switch (type) {
    case gba::kSaveTypeSram:
        mem.init_sram(size != 0 ? size : gba::GbaSaveMemory::kSramSize);
        *out = {"SRAM", "SRAM is", mem.sram_size, &gba::GbaSaveMemory::load_sram};
        return true;
    case gba::kSaveTypeEeprom:
        mem.init_eeprom(size != 0 ? size : gba::GbaSaveMemory::kEepromMaxSize);
        *out = {"EEPROM", "EEPROM is", mem.eeprom_size, &gba::GbaSaveMemory::load_eeprom};
        return true;
    case gba::kSaveTypeFlash64:
    case gba::kSaveTypeFlash128:
        mem.init_flash(size != 0 ? size : (type == gba::kSaveTypeFlash64 ? 65536 : 131072));
        *out = {"flash", "flash is", mem.flash_size, &gba::GbaSaveMemory::load_flash};
        return true;
    default: return false;
    }
}

// Why the save file could not be opened: what stands at its name (at the end
// of its links) when that is no regular file.
std::string save_open_reason(const std::string& path, FileReadStatus status)
{
    // Just these two statuses are about what stands at the name, so they get the more exact
    // wording. When replace_refusal has nothing to say, the general reason of the status is used.
    if (status == FileReadStatus::kDirectory || status == FileReadStatus::kNotRegular) {
        if (const char* what = replace_refusal(replace_target_path(path))) {
            return std::string("not a regular file (") + what + ")";
        }
    }
    return file_read_reason(status);
}

// Returns false so that the caller can print the line and fail in one statement.
bool too_large_line(const std::string& path, uint64_t file_size, const SaveBackend& backend)
{
    std::fprintf(stderr, "[ostrel:runtime] save file too large: %s (%zu bytes, %s %zu bytes)\n",
                 printable_text(path).c_str(), static_cast<size_t>(file_size), backend.label,
                 static_cast<size_t>(backend.size));
    return false;
}

}  // namespace

bool session_save_config(uint32_t detected_type, const SessionConfig& c, gba::SaveConfig* out, std::string* error)
{
    const std::optional<std::string> env_type = env_string("OSTREL_SAVE_TYPE");
    const char* env = env_type ? env_type->c_str() : nullptr;
    if (gba::save_config_build(detected_type, c.save_type, c.save_size, env, out, error)) return true;
    // The type alone is sound: the size is what to fix.
    gba::SaveConfig without_size{};
    // Builds again with size 0 to find out which setting is at fault. The null error pointer keeps
    // the first message in *error, and without_size is thrown away. A bad type fails this second
    // build too and gets no hint, nor does a size whose source is not known.
    if (error != nullptr && c.save_size != 0 && !c.save_size_source.empty() &&
        gba::save_config_build(detected_type, c.save_type, 0, env, &without_size, nullptr)) {
        *error += ": fix or remove [save] size in " + c.save_size_source;
    }
    return false;
}

// A cartridge without a save chip and a save file that does not exist yet both count as success. A
// file that is there but cannot be opened, is too large or does not load stops the start, so the
// session does not run on erased memory with that file as its save path.
bool machine_load_save(gba::GbaSaveMemory& memory, SessionConfig& c, gba::GbaRomHeader& header)
{
    gba::SaveConfig save{};
    std::string err;
    if (!session_save_config(header.save_type, c, &save, &err)) {
        std::fprintf(stderr, "[ostrel:runtime] %s\n", printable_text(err).c_str());
        return false;
    }
    // Printed in quiet mode too, whenever something other than the ROM's signature decided the
    // configuration.
    if (save.source != gba::kSaveSourceRomSignature) {
        std::printf("save_config source=%s type=%s size=%zu (detected=%s signature=\"%s\" @ 0x%06X)\n",
                    gba::save_config_source_name(save.source), gba::save_type_name(save.type),
                    static_cast<size_t>(save.size), gba::save_type_name(header.save_type),
                    printable_text(header.save_signature).c_str(), static_cast<unsigned>(header.save_signature_offset));
    }
    // Stored before the chip is chosen, so the header and the config hold the settled values even
    // when there is no chip. The detected type is overwritten here, which is why the line above
    // had to print it first.
    header.save_type = save.type;
    c.save_size = save.size;

    SaveBackend backend{};
    if (!init_save_backend(memory, save.type, save.size, &backend)) return true;
    // Comes after the return for cartridges without a chip, so those get no default path.
    if (c.save_path.empty()) c.save_path = default_save_path(c.rom_path);
    // Said at start, in quiet mode too: otherwise the first failed flush,
    // after the player has saved, would be the first word of it.
    const std::string unwritable = save_folder_problem(c.save_path);
    if (!unwritable.empty()) {
        std::fprintf(stderr,
                     "[ostrel:runtime] warning: the save file %s cannot be written (%s); in-game saves stay in "
                     "memory and are lost at exit unless it can be written by then: give --save-path a file in a "
                     "folder that can be written\n",
                     printable_text(c.save_path).c_str(), unwritable.c_str());
    }

    // symlink_status looks at the name itself while status follows links, so the first test finds
    // an empty name and the second a dangling link. With `ec` passed, neither query throws on a
    // file system error.
    std::error_code ec;
    // Erased: nothing there, or a link to a file not made yet (the flush
    // creates it through the link).
    if (!std::filesystem::exists(std::filesystem::symlink_status(c.save_path, ec))) return true;
    if (std::filesystem::status(c.save_path, ec).type() == std::filesystem::file_type::not_found) return true;
    // Opened without blocking (a FIFO or a device is refused, not waited on)
    // and measured before reading, so an oversized file is never loaded.
    InputFile file;
    if (const FileReadStatus opened = file.open(c.save_path); opened != FileReadStatus::kOk) {
        std::fprintf(stderr,
                     "[ostrel:runtime] could not open the save file %s: %s; give --save-path a regular file "
                     "or a new name\n",
                     printable_text(c.save_path).c_str(), save_open_reason(c.save_path, opened).c_str());
        return false;
    }
    // A file shorter than the chip passes here and goes to the chip's loader, which has the last
    // word on it.
    if (file.size() > backend.size) return too_large_line(c.save_path, file.size(), backend);
    std::vector<uint8_t> bytes;
    if (file.read_all(&bytes) != FileReadStatus::kOk) {
        std::fprintf(stderr, "[ostrel:runtime] could not read %s\n", printable_text(c.save_path).c_str());
        return false;
    }
    // Calls the loader that init_save_backend chose for this chip, on the memory it initialised.
    if (!(memory.*backend.load)(bytes.data(), bytes.size())) {
        std::fprintf(stderr, "[ostrel:runtime] failed to load %s save %s\n", backend.kind,
                     printable_text(c.save_path).c_str());
        return false;
    }
    if (!c.quiet) {
        std::printf("save_loaded path=\"%s\" size=%zu/%zu\n", printable_text(c.save_path).c_str(), bytes.size(),
                    static_cast<size_t>(backend.size));
    }
    return true;
}

void machine_make_current(gba::GbaMachine& machine)
{
    runtime_set_active_bus(&machine.bus);
    runtime_set_active_ppu(&machine.ppu);
    runtime_begin_session(&machine.bus);
    runtime_trace_reset();
}

void machine_reset_cpu()
{
    // Zeroes the registers and the banked copies, so the stack pointers have to be set after it.
    std::memset(&g_cpu, 0, sizeof g_cpu);
    g_cpu.R[13] = kResetSp;
    // In the ARM status layout 0xD3 is supervisor mode with IRQ and FIQ masked. That is why R[13]
    // and bank 3 below hold the same stack pointer.
    g_cpu.cpsr = kResetCpsr;
    g_cpu.r13_bank[0] = kResetSpUser;  // user and system mode
    g_cpu.r13_bank[2] = kResetSpIrq;
    g_cpu.r13_bank[3] = kResetSp;  // supervisor mode
}

bool machine_boot(const SessionConfig& config)
{
    bool direct = false;
    // With a state file to load, no boot path is chosen: `direct` stays false and no bios_boot
    // line is printed. Otherwise an explicit bios_skip_intro of 1 or 0 decides. A negative value
    // leaves it to the mode: high-level BIOS without the intro boots directly, which is what
    // machine_select_bios_mode leaves behind.
    if (config.load_state.empty()) {
        direct = config.bios_skip_intro >= 0 ? config.bios_skip_intro == 1
                                             : (config.bios_hle && !config.bios_hle_keep_intro);
    }
    if (direct) runtime_direct_boot(kCartridgeEntry);
    if (!config.quiet && config.load_state.empty()) {
        std::printf("bios_boot=%s (%s)\n", config.bios_hle ? "HLE" : "LLE", direct ? "intro skipped" : "real intro");
    }
    return direct;
}

bool machine_setup(Session& s)
{
    SessionConfig& c = s.config();
    const StartupImages& img = s.images;
    // The bus keeps a pointer into the session's images and not a copy, so the images must stay in
    // place for as long as the bus uses them.
    s.bus().bios = &img.bios;
    s.bus().audio_shadow_requested = c.audio_shadow ? 1 : 0;
    machine_select_bios_mode(c);
    if (!machine_select_cpu_backend(c)) return false;
    // Has to be set before machine_setup_view, which reads it to choose the width cap.
    s.flags.ws_wip = env_flag("OSTREL_WS_WIP");
    machine_setup_view(s);
    machine_attach_cartridge(s);
    if (!machine_load_save(s.bus().save_memory, c, s.images.header)) return false;
    machine_make_current(*s.machine);
    // Comes before machine_boot, since it clears the whole g_cpu and would wipe what a direct boot
    // had put there.
    machine_reset_cpu();
    self_heal_reset();
    s.flags.direct_boot = machine_boot(c);
    self_heal_set_identity(img.header.title.c_str(), img.header.game_code.c_str(), img.rom_sha1.c_str());
    self_heal_init("recomp_cache", img.rom_sha1, &img.bios);
    ws_probe_arm();
    if (s.flags.ws_wip) ws_sidecar_arm();
    return true;
}

// An override from 0 to 8 indexes the level table and wins over the game's function. -1 asks that
// function if there is one. Other values, and -1 without a function, give 0.
uint8_t solar_level_source(gba::GbaSolarSensor& sensor)
{
    if (g_solar_override_level >= 0 && g_solar_override_level <= 8) {
        return kSolarOverrideLevels[g_solar_override_level];
    }
    if (g_solar_override_level == -1 && g_session_solar_level != nullptr) return g_session_solar_level(sensor);
    return 0;
}

void set_session_solar_level(SolarLevelFn fn)
{
    g_session_solar_level = fn;
}

std::string default_save_path(const std::string& rom_path)
{
    return replace_path_extension(rom_path, ".sav");
}

}  // namespace ostrel
