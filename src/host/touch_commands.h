// The debug server's touch commands: one JSON request line in, one JSON
// reply out. They inject pointer events and gestures into the touch model,
// queue scripted touches and read its reports. touch_handle_command itself is
// declared in touch_input.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/touch_input.h"

namespace ostrel {

// Appends one scripted step.
void touch_script_step_push(bool drawable, std::vector<TouchScriptStep>& steps, uint32_t f, uint8_t phase,
                            int32_t pointer, float x, float y);
// {"ok":true,"queued_steps":n}
void touch_reply_queued(std::string& reply, size_t n);
// "down", "move", "up", "cancel" (exactly) to their phase codes.
std::optional<uint8_t> touch_phase_code(const std::string& name);

}  // namespace ostrel
