// Scripted input: the assist script of host-pump events and the built-in
// demo input for unattended headless runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/files/input_replay.h"

namespace gba {
class GbaIo;
class GbaPpu;
}  // namespace gba

namespace ostrel {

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

}  // namespace ostrel
