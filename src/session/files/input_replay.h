// Keypad input other than the player's: input recording and replay of key
// traces ("# ostrel-keyinput-v1"), the assist script of host-pump events and
// the built-in demo input for unattended headless runs. Keys are 10-bit
// active-low KEYINPUT values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace gba {
class GbaIo;
class GbaPpu;
}  // namespace gba

namespace ostrel {

inline constexpr uint16_t kKeysReleased = 0x3FF;
inline constexpr uint16_t kKeyA = 1u << 0;
inline constexpr uint16_t kKeyB = 1u << 1;
inline constexpr uint16_t kKeySelect = 1u << 2;
inline constexpr uint16_t kKeyStart = 1u << 3;
inline constexpr uint16_t kKeyRight = 1u << 4;
inline constexpr uint16_t kKeyLeft = 1u << 5;
inline constexpr uint16_t kKeyUp = 1u << 6;
inline constexpr uint16_t kKeyDown = 1u << 7;
inline constexpr uint16_t kKeyR = 1u << 8;
inline constexpr uint16_t kKeyL = 1u << 9;

inline constexpr const char* kInputTraceMagic = "# ostrel-keyinput-v1";
inline constexpr const char* kInputTraceColumns = "# frame,keyinput_active_low";

// Active-low KEYINPUT with the given buttons pressed.
constexpr uint16_t keys_pressed(uint16_t buttons)
{
    return static_cast<uint16_t>(kKeysReleased & ~buttons);
}

// ---- Replay -----------------------------------------------------------------

struct ReplayEvent {
    uint64_t frame = 0;
    uint16_t keys = kKeysReleased;
};

struct InputReplay {
    bool active = false;
    std::vector<ReplayEvent> events;  // file order, frames never decreasing
    size_t cursor = 0;                // the event in force once its frame is reached
};

// Reads trace lines: empty lines and lines starting with '#' are skipped,
// every other line must scan as "%llu,0x%x" with a value of at most 0x3FF and
// a frame not below the previous one (text after the value is ignored; a
// trailing '\r' is accepted). False with the offending line in *bad_line.
bool parse_input_trace(std::istream& in, std::vector<ReplayEvent>* events, std::string* bad_line);

// The keys in force at `frame` (advancing the cursor); false while the first
// event's frame has not been reached, or when replay is off.
bool input_replay_keys(InputReplay& replay, uint64_t frame, uint16_t* keys);

// Applies the replay for the PPU's current frame to the host keys.
void input_replay_apply(InputReplay& replay, const gba::GbaPpu& ppu, gba::GbaIo& io);

// ---- Recording --------------------------------------------------------------

struct InputRecord {
    bool active = false;
    std::FILE* file = nullptr;
    bool has_last = false;
    uint16_t last_keys = 1023;

    InputRecord() = default;
    InputRecord(const InputRecord&) = delete;
    InputRecord& operator=(const InputRecord&) = delete;
    ~InputRecord();
    void close();
};

// Creates (truncating) the trace file and writes the two header lines;
// false when it cannot be created.
bool input_record_open(InputRecord* record, const std::string& path);

// Writes "frame,0xKKKK" when `keys` (the effective KEYINPUT, masked to 10
// bits) differs from the last line written, or no line was written yet.
void input_record_keys(InputRecord& record, uint64_t frame, uint16_t keys);

// ---- Assist script ----------------------------------------------------------

enum AssistKind : uint32_t {
    kAssistFastOn = 0,
    kAssistFastOff = 1,
    kAssistSaveSlot = 2,
    kAssistLoadSlot = 3,
    kAssistRewind = 4,
};

struct AssistEvent {
    uint64_t pump = 0;  // host-pump call number (the first call is 1)
    uint32_t kind = kAssistFastOn;
    uint32_t slot = 0;  // 1..10 for save and load, else 0
    std::string action;
};

struct AssistScript {
    std::vector<AssistEvent> events;
    size_t cursor = 0;  // events served so far
};

// "N:action;N:action;..." (one trailing ';' allowed). False with the whole
// offending item in *bad_item.
bool parse_assist_script(const std::string& text, std::vector<AssistEvent>* events, std::string* bad_item);

// ---- Demo input -------------------------------------------------------------

struct DemoInput {
    bool active = false;
    std::string mode;
    std::string boss_strategy = "guardian_attempt";
    uint64_t last_frame = UINT64_MAX;  // so the first frame is always written
};

// KEYINPUT of the demo pattern `mode` at frame f.
uint16_t demo_input_keys(const std::string& mode, const std::string& boss_strategy, uint64_t f);
// KEYINPUT of the boss script `strategy` at time t (frames into the fight).
uint16_t demo_boss_keys(const std::string& strategy, uint64_t t);

// OSTREL_DEMO_INPUT (any value) outside window mode turns demo input on;
// OSTREL_BOSS_STRATEGY names the boss strategy.
void demo_input_setup(DemoInput* demo, bool window);

// After a main-loop step: writes the demo keys once per new PPU frame.
void demo_input_apply(DemoInput& demo, const gba::GbaPpu& ppu, gba::GbaIo& io);

// ---- Session start-up -------------------------------------------------------

struct SessionInput {
    InputRecord record;
    InputReplay replay;
    AssistScript assist;
    DemoInput demo;
};

// Recording or replay from OSTREL_INPUT_RECORD / OSTREL_INPUT_REPLAY and the
// assist script from OSTREL_ASSIST_SCRIPT, with their start-up lines. False
// after printing the failure line (the session then ends with result 1).
bool session_input_start(SessionInput* input, bool quiet);

}  // namespace ostrel
