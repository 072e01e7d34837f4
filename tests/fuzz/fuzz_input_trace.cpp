// Input replay readers: the bytes as a key trace file, and as an assist
// script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "session/files/input_replay.h"
#include "session/files/scripted_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::istringstream in(text);
    ostrel::InputReplay replay;
    std::string bad_line;
    if (ostrel::parse_input_trace(in, &replay.events, &bad_line)) {
        // What the replay relies on: frames in order, keys within 10 bits.
        for (size_t i = 0; i < replay.events.size(); ++i) {
            if (replay.events[i].keys > ostrel::kKeysReleased) std::abort();
            if (i > 0 && replay.events[i].frame < replay.events[i - 1].frame) std::abort();
        }
        replay.active = true;
        uint16_t keys = 0;
        for (const ostrel::ReplayEvent& e : replay.events) {
            if (!ostrel::input_replay_keys(replay, e.frame, &keys) || keys > ostrel::kKeysReleased) std::abort();
        }
    }

    std::vector<ostrel::AssistEvent> events;
    std::string bad_item;
    ostrel::parse_assist_script(text, &events, &bad_item);
    return 0;
}
