// Scripted input: the assist script of host-pump events and the built-in
// demo input for unattended headless runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/files/input_replay.h"
#include "session/record/input_state.h"

namespace gba {
class GbaIo;
class GbaPpu;
}  // namespace gba

namespace ostrel {

// ---- Assist script ----------------------------------------------------------

// "N:action;N:action;..." (one trailing ';' allowed). False with the whole
// offending item in *bad_item.
bool parse_assist_script(const std::string& text, std::vector<AssistEvent>* events, std::string* bad_item);

// ---- Demo input -------------------------------------------------------------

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
