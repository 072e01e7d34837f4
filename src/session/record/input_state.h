// What the session record keeps of its keypad input: the key values, a key
// trace's replay and recording, the assist script, the demo input. Keys are
// 10-bit active-low KEYINPUT values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_replace.h"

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

// Active-low KEYINPUT with the given buttons pressed.
constexpr uint16_t keys_pressed(uint16_t buttons)
{
    return static_cast<uint16_t>(kKeysReleased & ~buttons);
}

// ---- Key traces -------------------------------------------------------------

struct ReplayEvent {
    uint64_t frame = 0;
    uint16_t keys = kKeysReleased;
};

struct InputReplay {
    bool active = false;
    std::vector<ReplayEvent> events;  // file order, frames never decreasing
    size_t cursor = 0;                // the event in force once its frame is reached
};

// The whole trace is kept here and the file replaced with it from time to
// time, so the file is always a complete trace of some moment. A pipe or a
// device gets the bytes it has not had yet instead.
struct InputRecord {
    bool active = false;
    std::string path;
    std::string text;          // header and every line so far
    size_t written = 0;        // bytes of `text` the file (or the stream) holds
    uint64_t write_frame = 0;  // frame of the last write attempt
    bool failure_reported = false;
    bool has_last = false;
    uint16_t last_keys = 1023;
    bool to_stream = false;  // `path` is a FIFO or a character device
    StreamOutput stream;     // open once a FIFO has a reader
    int stream_error = 0;    // the errno that ended the stream; a later byte would not follow on

    InputRecord() = default;
    InputRecord(const InputRecord&) = delete;
    InputRecord& operator=(const InputRecord&) = delete;
    // Ends the recording without writing.
    void close();
};

// ---- Scripted input ---------------------------------------------------------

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

struct DemoInput {
    bool active = false;
    std::string mode;
    std::string boss_strategy = "guardian_attempt";
    uint64_t last_frame = UINT64_MAX;  // so the first frame is always written
};

// ---- The session's input sources -------------------------------------------

struct SessionInput {
    InputRecord record;
    InputReplay replay;
    AssistScript assist;
    DemoInput demo;
};

}  // namespace ostrel
