// The game's own menus extended in the running ROM image: extra CONFIG rows
// (widescreen, FPS counter, battle speed, one per listed mod) and a "Title"
// row in the pause menu that leads, through the game's save dialog, to a
// "Return to title?" prompt and back to the title without saving. Scripts
// are rebuilt into free ROM space, a few ROM pointers and literal words are
// redirected to them, and four guest-function hooks do the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/heal/globals.h"

namespace gba {
class GbaBus;
}

namespace korvs {

// ROM offsets (guest address - 0x08000000) of this game's patched image.
inline constexpr uint32_t kConfigPointer = 0x9D514;
inline constexpr uint32_t kConfigPointerCopy = 0x9D5AC;
inline constexpr uint32_t kPausePointer = 0xB58E0;
inline constexpr uint32_t kPromptScript = 0x7F3800;  // at most 128 bytes
inline constexpr uint32_t kEmptyScript = 0x7F3880;
inline constexpr uint32_t kPauseScript = 0x7F3A00;  // at most 512 bytes
inline constexpr uint32_t kConfigScript = 0x7F4000;
inline constexpr uint32_t kRomBase = 0x08000000;
// The save dialog's script-pointer literals, index 0 to 6.
inline constexpr uint32_t kSaveFlowLiterals[7] = {0x080B5D70, 0x080B5D8C, 0x080B5D90, 0x080B5E38,
                                                  0x080B5E7C, 0x080B5E3C, 0x080B5E80};

// Guest RAM.
inline constexpr uint32_t kGameModeWord = 0x02021690;
inline constexpr uint32_t kTitleClearA = 0x02021698;
inline constexpr uint32_t kTitleClearB = 0x02030664;
inline constexpr uint32_t kPauseStateByte = 0x02032A84;
inline constexpr uint32_t kConfigRowByte = 0x0200A880;

// Hook i is enabled by bit i of KORVS_HOOK_MASK (255 when unset).
struct MenuHookInfo {
    const char* name;
    uint32_t pc;  // Thumb entry
    GbaModCallback callback;
};
extern const MenuHookInfo kMenuHooks[4];

// Static initialiser: latches KORVS_WS_LOG for the menu log (standard output
// unbuffered when set) and registers the four hooks, disabled.
void menu_hooks_register();

// Once per frame from the frame hook.
void menu_patch_update();

// Builds the CONFIG script at kConfigScript from the saved template and
// points both CONFIG pointers at it. False, writing nothing, when it would
// not fit in the image.
bool config_menu_rebuild(gba::GbaBus& bus);

// Points the seven save-flow literals at the prompt and the empty script
// (armed) or back at their saved values.
void title_redirect_set(bool armed);

// Appends the Shift-JIS full-width form of the ASCII text.
void sjis_encode_row(std::vector<uint8_t>& out, std::string_view text);

// Empty when the script does not have the expected shape (or is too short).
std::vector<uint8_t> pause_title_row_build(std::span<const uint8_t> pause_script);
std::vector<uint8_t> return_to_title_script_build(std::span<const uint8_t> save_prompt_script);

int hook_config_rows(uint32_t pc, uint32_t thumb, GuestCpuState* cpu);
int hook_title_menuscript(uint32_t pc, uint32_t thumb, GuestCpuState* cpu);
int hook_title_write(uint32_t pc, uint32_t thumb, GuestCpuState* cpu);
int hook_title_song(uint32_t pc, uint32_t thumb, GuestCpuState* cpu);

// Read-only views of the patch state (diagnostics and tests).
struct MenuPatchStatus {
    bool patched;
    bool config_rows_installed;
    bool pause_installed;
    bool title_redirect_pending;
    bool title_redirect_switched;
    uint32_t title_redirect_frames;
};
MenuPatchStatus menu_patch_status();

}  // namespace korvs
