/*
 * Adds rows to the game's CONFIG menu and a Title row to its pause menu by patching scripts into
 * the ROM image and hooking game functions. Static initialization registers the hooks;
 * menu_patch_update then patches on the first call that finds a loaded ROM, and later calls
 * rebuild the CONFIG script when a setting changes. The Title row sends the game into its own Save
 * flow with the script pointers swapped, and the hook on the save write changes the game mode
 * instead of saving. All of it shares g_menu, whose flags decide whether a hook acts or leaves the
 * game alone.
 */
#include "shell/menu_patches.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "hardware/bus/gba_bus.h"
#include "platform/env_switch.h"
#include "runtime/heal/mod_hooks.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "shell/battle_speed.h"
#include "shell/mods.h"
#include "shell/settings.h"

namespace korvs {

// The position is the hook's bit in hook_mask: mask 5 keeps korvs.config-rows and
// korvs.title-write on and the other two off.
const MenuHookInfo kMenuHooks[4] = {
    {"korvs.config-rows", 0x0809CED8, hook_config_rows},
    {"korvs.title-menuscript", 0x08098BB4, hook_title_menuscript},
    {"korvs.title-write", 0x08094098, hook_title_write},
    {"korvs.title-song", 0x08092E84, hook_title_song},
};

namespace {

// The CONFIG menu's code calls the row function from here.
constexpr uint32_t kConfigCallerFirst = 0x0809D288;
constexpr uint32_t kConfigCallerLast = 0x0809D5F3;
// Counted in calls of menu_patch_update since the last diverted save write.
constexpr uint32_t kRedirectHoldFrames = 120;
// A built script above its bound leaves the pause menu unpatched. The builders stay below: at most
// 52 bytes of prompt and 427 of pause script.
constexpr size_t kPromptMax = 128;
constexpr size_t kPauseMax = 512;

struct MenuPatchState {
    // The game's script with its two closing zeros. Each rebuild starts from this copy, so added
    // rows do not pile up.
    std::vector<uint8_t> config_script_template;
    // The game's own pointers, put back when the redirect ends; complete once pause_installed is
    // set.
    uint32_t save_flow_literals[7] = {};
    uint32_t config_signature = 0;
    // Set after the one attempt, even a refused one, so it is not repeated every frame.
    bool patched = false;
    bool config_rows_installed = false;
    bool pause_installed = false;
    bool title_redirect_pending = false;
    // Set once a save write was diverted; from then on the frame count ends the redirect, not a
    // menu script.
    bool title_redirect_switched = false;
    uint32_t title_redirect_frames = 0;
    bool hook_mask_read = false;
    uint64_t hook_mask = 255;
};

MenuPatchState g_menu;
bool g_menu_log = false;

const struct MenuHooksRegistrar {
    MenuHooksRegistrar() { menu_hooks_register(); }
} g_menu_hooks_registrar;

// Little-endian. Past the end it gives 0, which script_pointer_ok refuses for its top byte.
uint32_t rom_word(const gba::GbaBus& bus, uint64_t offset)
{
    if (offset + 4 > bus.rom_size) return 0;
    const uint8_t* p = bus.rom_data + offset;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool rom_fits(const gba::GbaBus& bus, uint64_t offset, uint64_t size)
{
    return offset + size <= bus.rom_size;
}

void rom_put_word(gba::GbaBus& bus, uint64_t offset, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    bus.patch_rom(offset, bytes, sizeof bytes);
}

// A script pointer with top byte >= 8 that lies below the end of the image
// less `room` bytes (so that much can be read behind it).
bool script_pointer_ok(const gba::GbaBus& bus, uint32_t pointer, uint64_t room)
{
    if ((pointer >> 24) < 8) return false;
    // Testing the size first keeps the unsigned subtraction from wrapping.
    return bus.rom_size > room && uint64_t{pointer} < kRomBase + bus.rom_size - room;
}

// The pointer must have passed script_pointer_ok, or the offset and length are meaningless.
std::span<const uint8_t> rom_span(const gba::GbaBus& bus, uint32_t pointer)
{
    const uint64_t offset = pointer - kRomBase;
    return {bus.rom_data + offset, static_cast<size_t>(bus.rom_size - offset)};
}

gba::GbaBus* rom_bus()
{
    gba::GbaBus* bus = runtime_active_bus();
    return bus != nullptr && bus->rom_data != nullptr && bus->rom_size != 0 ? bus : nullptr;
}

// Packs the settings the extra rows show into one number, so a single compare finds a stale
// script. Widescreen on, FPS off, speed index 1 and two mods with the second on give 1 + 4 + 512 +
// 131072 = 131589. The fields stay apart for speed indexes below 64 and up to eight mods.
uint32_t rows_signature()
{
    const ModList mods = mod_registry_available();
    uint32_t signature = (settings_widescreen() ? 1u : 0u) + (settings_fps_counter() ? 2u : 0u) +
                         4u * static_cast<uint32_t>(battle_speed_step_index());
    for (size_t k = 0; k < mods.count; ++k)
        if (mods.entries[k]->enabled != nullptr && mods.entries[k]->enabled()) signature += 1u << (8 + k);
    return signature + 65536u * static_cast<uint32_t>(mods.count);
}

// Checks the CONFIG script and keeps its template; false leaves the image
// as it was.
bool install_config_rows(gba::GbaBus& bus)
{
    const uint32_t pointer = rom_word(bus, kConfigPointer);
    // The pointer is stored in two places that must agree. The room of 0x100 bytes covers the scan
    // below, which reads no further than index 192.
    bool ok = rom_fits(bus, kConfigPointerCopy, 4) && script_pointer_ok(bus, pointer, 0x100) &&
              pointer == rom_word(bus, kConfigPointerCopy);
    size_t end = 0;
    if (ok) {
        const uint8_t* s = bus.rom_data + (pointer - kRomBase);
        ok = s[0] == 1 && s[1] == 1 && s[5] == 6;
        size_t zero = 9;
        while (ok && zero <= 191 && s[zero] != 0) ++zero;
        // The text must close with two zeros; a first zero at index 40 makes a template of 42
        // bytes.
        ok = ok && zero <= 191 && s[zero + 1] == 0;
        end = zero + 2;
        if (ok) g_menu.config_script_template.assign(s, s + end);
    }
    if (ok) ok = config_menu_rebuild(bus);
    if (!ok) {
        g_menu.config_script_template.clear();
        std::fputs("[korvs] CONFIG script not as expected; extra rows not installed\n", stderr);
        return false;
    }
    g_menu.config_rows_installed = true;
    g_menu.config_signature = rows_signature();
    return true;
}

// Every check comes before the first patch_rom, so a refused script leaves the pause menu as it
// was. CONFIG rows already installed stay.
void install_pause_title(gba::GbaBus& bus)
{
    for (int i = 0; i < 7; ++i) {
        const uint64_t offset = kSaveFlowLiterals[i] - kRomBase;
        const uint32_t word = rom_word(bus, offset);
        if (!rom_fits(bus, offset, 4) || word < kRomBase || !script_pointer_ok(bus, word, 0x100)) {
            std::fprintf(stderr, "[korvs] save-flow literal %d not as expected; pause Title row disabled\n", i);
            return;
        }
        g_menu.save_flow_literals[i] = word;
    }
    // The room of 0x200 bytes exceeds the 416 that pause_title_row_build needs.
    const uint32_t pause = rom_word(bus, kPausePointer);
    if (!rom_fits(bus, kPausePointer, 4) || !script_pointer_ok(bus, pause, 0x200) ||
        bus.rom_data[pause - kRomBase] != 1 || bus.rom_data[pause - kRomBase + 5] != 20) {
        std::fputs("[korvs] pause script not as expected; pause Title row disabled\n", stderr);
        return;
    }
    const std::vector<uint8_t> pause_script = pause_title_row_build(rom_span(bus, pause));
    const std::vector<uint8_t> prompt = return_to_title_script_build(rom_span(bus, g_menu.save_flow_literals[0]));
    if (pause_script.empty() || prompt.empty() || prompt.size() > kPromptMax || pause_script.size() > kPauseMax ||
        !rom_fits(bus, kPauseScript, pause_script.size()) || !rom_fits(bus, kEmptyScript, 1)) {
        std::fputs("[korvs] pause/save scripts not as expected; pause Title row disabled\n", stderr);
        return;
    }
    const uint8_t zero = 0;
    bus.patch_rom(kPromptScript, prompt.data(), prompt.size());
    bus.patch_rom(kEmptyScript, &zero, 1);
    bus.patch_rom(kPauseScript, pause_script.data(), pause_script.size());
    // Only the pause pointer changes here; the save-flow literals keep the game's values until
    // title_redirect_set arms them.
    rom_put_word(bus, kPausePointer, kRomBase + kPauseScript);
    g_menu.pause_installed = true;
}

void first_frame(gba::GbaBus& bus)
{
    if (ostrel::env_is_set("KORVS_NO_MENU_PATCH")) return;
    if (install_config_rows(bus)) install_pause_title(bus);
}

// Returns to the caller of the hooked function.
int skip_function(GuestCpuState* cpu)
{
    // Bit 0 of R14 marks Thumb state and is not part of the address.
    cpu->R[15] = cpu->R[14] & ~1u;
    return 1;
}

}  // namespace

void menu_hooks_register()
{
    g_menu_log = ostrel::env_is_set("KORVS_WS_LOG");
    // Unbuffered, so a log line is out at once; setvbuf has to precede other use of the stream.
    if (g_menu_log) std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (const MenuHookInfo& hook : kMenuHooks) gba_mod_register(hook.name, hook.pc, 1, hook.callback);
}

// Writes two bytes of full-width Shift-JIS per character: 'A' (0x41) gives 82 60 and 'a' (0x61)
// gives 82 81. A character without a case here, such as a hyphen, becomes the full-width space 81
// 40. No byte written is 0 or 10, so a label can neither end the script nor start a row.
void sjis_encode_row(std::vector<uint8_t>& out, std::string_view text)
{
    for (const char ch : text) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(0x82);
            out.push_back(static_cast<uint8_t>(c + 0x1F));
        } else if (c >= 'a' && c <= 'z') {
            out.push_back(0x82);
            out.push_back(static_cast<uint8_t>(c + 0x20));
        } else {
            out.push_back(0x81);
            out.push_back(c == '.' ? 0x44 : c == ':' ? 0x46 : c == '?' ? 0x48 : 0x40);
        }
    }
}

// Inserts a byte 10 and the label in front of the zero that ends the text, and keeps the rest up
// to byte 416. "Title" takes 10 bytes, so the result has 416 + 1 + 10 = 427. Empty when the
// leading bytes differ or no zero comes by index 255.
std::vector<uint8_t> pause_title_row_build(std::span<const uint8_t> s)
{
    constexpr size_t kKept = 416;
    if (s.size() < kKept) return {};
    if (s[0] != 1 || s[7] != 1 || s[14] != 1 || s[21] != 5 || s[22] != 0) return {};
    size_t zero = 23;
    while (zero <= 255 && s[zero] != 0) ++zero;
    if (zero > 255) return {};
    std::vector<uint8_t> out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(zero));
    out.push_back(10);
    sjis_encode_row(out, "Title");
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(zero), s.begin() + kKept);
    return out;
}

// Keeps the head of the script and the seven bytes from the text's zero on, with the new question
// between them: at most 13 + 32 + 7 = 52 bytes. Empty when the layout differs.
std::vector<uint8_t> return_to_title_script_build(std::span<const uint8_t> s)
{
    if (s.size() < 12) return {};
    if (s[0] != 1 || s[1] != 3 || s[7] != 5 || s[8] != 3 || s[9] != 1 || s[10] != 1) return {};
    // A byte 4 at index 11 moves the text start from 11 to 13. The limit shrinks by the same 2, so
    // 11 + 53 and 13 + 51 both keep the zero below index 64.
    const size_t p = s[11] == 4 ? 13 : 11;
    const size_t limit = 53 - (p - 11);
    size_t i = 0;
    while (i < limit && p + i < s.size() && s[p + i] != 0) ++i;
    // The second test also catches a script that ran out before any zero.
    if (i == limit || p + i + 7 > s.size()) return {};
    if (s[p + i + 1] != 8 || s[p + i + 6] != 0) return {};
    std::vector<uint8_t> out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(p));
    out[2] = 6;
    out[4] = 18;
    sjis_encode_row(out, "Return to title?");
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(p + i),
               s.begin() + static_cast<std::ptrdiff_t>(p + i + 7));
    return out;
}

bool config_menu_rebuild(gba::GbaBus& bus)
{
    if (g_menu.config_script_template.size() < 8) return false;
    std::vector<uint8_t> script = g_menu.config_script_template;
    const ModList mods = mod_registry_available();
    const int m = static_cast<int>(mods.count);
    // Byte 5 grows by 2 for each added row: 6 in the game's script, 12 with the three settings, 16
    // with two mods. Byte 3 gives way by 2 for each mod, so two mods cap it at 4.
    script[5] = static_cast<uint8_t>(12 + 2 * m);
    script[3] = static_cast<uint8_t>(std::min(8 - 2 * m, int{script[3]}));
    // Drops the two closing zeros, which return behind the added rows.
    script.resize(script.size() - 2);
    const auto row = [&script](const std::string& text) {
        script.push_back(10);
        sjis_encode_row(script, text);
    };
    // The order must match the row numbers in hook_config_rows: 2, 3 and 4 here, then 5 + k for
    // mod k.
    row(std::string("Widescreen: ") + (settings_widescreen() ? "ON" : "OFF"));
    row(std::string("FPS counter: ") + (settings_fps_counter() ? "ON" : "OFF"));
    row(std::string("Battle speed: ") + kBattleSpeedLabels[battle_speed_step_index()]);
    for (size_t k = 0; k < mods.count; ++k) {
        const ModRegistryEntry& mod = *mods.entries[k];
        const bool on = mod.enabled != nullptr && mod.enabled();
        row(std::string("Mod: ") + mod.display_name + (on ? ": ON" : ": OFF"));
    }
    script.push_back(0);
    script.push_back(0);
    // All three places are checked before any is written, so a false return leaves the image
    // unchanged.
    if (!rom_fits(bus, kConfigScript, script.size()) || !rom_fits(bus, kConfigPointer, 4) ||
        !rom_fits(bus, kConfigPointerCopy, 4))
        return false;
    bus.patch_rom(kConfigScript, script.data(), script.size());
    rom_put_word(bus, kConfigPointer, kRomBase + kConfigScript);
    rom_put_word(bus, kConfigPointerCopy, kRomBase + kConfigScript);
    return true;
}

// Armed, the first literal leads to the prompt and the others to the empty script; disarmed, all
// get their saved words back. Without a ROM only the flags change.
void title_redirect_set(bool armed)
{
    gba::GbaBus* bus = rom_bus();
    if (bus != nullptr) {
        for (int i = 0; i < 7; ++i) {
            const uint32_t value =
                armed ? (i == 0 ? kRomBase + kPromptScript : kRomBase + kEmptyScript) : g_menu.save_flow_literals[i];
            rom_put_word(*bus, kSaveFlowLiterals[i] - kRomBase, value);
        }
    }
    g_menu.title_redirect_pending = armed;
    if (!armed) g_menu.title_redirect_switched = false;
}

void menu_patch_update()
{
    if (!g_menu.hook_mask_read) {
        g_menu.hook_mask_read = true;
        g_menu.hook_mask = ostrel::env_leading_number("KORVS_HOOK_MASK", 255);
    }
    for (int i = 0; i < 4; ++i) gba_mod_set_enabled(kMenuHooks[i].name, ((g_menu.hook_mask >> i) & 1) != 0);

    if (!g_menu.patched) {
        gba::GbaBus* bus = rom_bus();
        if (bus == nullptr) return;
        first_frame(*bus);
        g_menu.patched = true;
        return;
    }
    gba::GbaBus* bus = rom_bus();
    if (bus == nullptr) return;  // between sessions
    if (g_menu.config_rows_installed) {
        const uint32_t signature = rows_signature();
        if (signature != g_menu.config_signature) {
            g_menu.config_signature = signature;
            config_menu_rebuild(*bus);
        }
    }
    if (g_menu.title_redirect_pending && g_menu.title_redirect_switched) {
        // The count is 1 on the first update after the write, so the 121st puts the literals back.
        if (++g_menu.title_redirect_frames > kRedirectHoldFrames) title_redirect_set(false);
    }
    // The state byte and R4 change together, from 9 with 0xA000 to 8 with 0x9000, so that they
    // still agree. The pending test keeps a second redirect from starting inside the first.
    if (g_menu.pause_installed && !g_menu.title_redirect_pending && bus_read_u32(kGameModeWord) == 4 &&
        bus_read_u8(kPauseStateByte) == 9 && g_cpu.R[4] == 0xA000) {
        if (g_menu_log) std::puts("[korvs-menu] redirect to the Save state");
        bus_write_u8(kPauseStateByte, 8);
        title_redirect_set(true);
        g_cpu.R[4] = 0x9000;
    }
}

int hook_config_rows(uint32_t, uint32_t, GuestCpuState* cpu)
{
    const uint32_t lr = cpu->R[14];
    // The function has other callers; only calls from the CONFIG menu's code are taken over.
    if (lr < kConfigCallerFirst || lr > kConfigCallerLast || !g_menu.config_rows_installed) return 0;
    gba::GbaBus* bus = rom_bus();
    if (bus == nullptr) return 0;
    const ModList mods = mod_registry_available();
    const uint32_t row = bus_read_u8(kConfigRowByte);
    // Rows 0 and 1 stay with the game. With two mods the hook takes rows 2 to 6, and row 6 is
    // entry 1.
    if (row < 2 || row > mods.count + 4) return 0;
    if (row == 2) {
        settings_set_widescreen(!settings_widescreen());
    } else if (row == 3) {
        settings_set_fps_counter(!settings_fps_counter());
    } else if (row == 4) {
        // Steps on by one and wraps from the last speed to the first.
        settings_set_battle_speed(kBattleSpeedSteps[(battle_speed_step_index() + 1) % kBattleSpeedStepCount]);
    } else {
        const ModRegistryEntry& mod = *mods.entries[row - 5];
        if (mod.set_enabled != nullptr) mod.set_enabled(!(mod.enabled != nullptr && mod.enabled()));
    }
    // Updates the row text before the game goes on. The stored signature stays old, so the next
    // update rebuilds once more with the same text.
    config_menu_rebuild(*bus);
    return skip_function(cpu);
}

// Only watches, and lets the script run in every case.
int hook_title_menuscript(uint32_t, uint32_t, GuestCpuState* cpu)
{
    const uint32_t script = cpu->R[0];
    if (g_menu_log)
        std::printf("[korvs-menu] RunMenuScript %08X pending=%d switched=%d\n", script,
                    g_menu.title_redirect_pending ? 1 : 0, g_menu.title_redirect_switched ? 1 : 0);
    // The pause script or the game's field menu run again: the prompt was left.
    if (g_menu.title_redirect_pending && !g_menu.title_redirect_switched &&
        (script == kRomBase + kPauseScript || script == 0x08000F02))
        title_redirect_set(false);
    return 0;
}

int hook_title_write(uint32_t, uint32_t, GuestCpuState* cpu)
{
    if (g_menu_log) std::printf("[korvs-menu] WriteSaveBlock0 pending=%d\n", g_menu.title_redirect_pending ? 1 : 0);
    // Without a redirect this is a real save and goes through. With one, the write is skipped and
    // the caller gets 0 in R0.
    if (!g_menu.title_redirect_pending) return 0;
    bus_write_u32(kGameModeWord, 1);
    bus_write_u8(kTitleClearA, 0);
    bus_write_u8(kTitleClearB, 0);
    g_menu.title_redirect_switched = true;
    // Another write during the hold starts the count again.
    g_menu.title_redirect_frames = 0;
    cpu->R[0] = 0;
    return skip_function(cpu);
}

int hook_title_song(uint32_t, uint32_t, GuestCpuState* cpu)
{
    // Song 88 is dropped for the whole redirect, including the hold after the switch; other songs
    // go through.
    if (g_menu.title_redirect_pending && cpu->R[0] == 88) return skip_function(cpu);
    return 0;
}

MenuPatchStatus menu_patch_status()
{
    return {g_menu.patched,
            g_menu.config_rows_installed,
            g_menu.pause_installed,
            g_menu.title_redirect_pending,
            g_menu.title_redirect_switched,
            g_menu.title_redirect_frames};
}

}  // namespace korvs
