/*
 * Turns the three input environment variables into a filled SessionInput: a trace being recorded,
 * a trace to replay, and the events of an assist script. The clash between recording and replay is
 * checked before a file is touched, then the sources are handled in that order. Each failure
 * prints its own line to stderr and ends the start at once, and what an earlier step had already
 * stored in the input stays there.
 */
#include "session/start/input_start.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env_switch.h"
#include "platform/file_read.h"
#include "platform/printable_text.h"

namespace ostrel {

namespace {

// The value when set and not empty.
std::optional<std::string> env_nonempty(const char* name)
{
    std::optional<std::string> v = env_string(name);
    // A variable set to an empty text counts as unset, so an empty OSTREL_INPUT_RECORD beside a
    // real OSTREL_INPUT_REPLAY is no conflict.
    if (v && v->empty()) return std::nullopt;
    return v;
}

bool start_replay(InputReplay* replay, const char* path, bool quiet)
{
    // A FIFO or a device (/dev/zero) is refused without blocking, and a
    // trace above its limit before a byte of it is read.
    std::string text;
    std::string refusal;
    const FileReadStatus read =
        read_input_file(path, FileKind{"an input trace", {0, kInputTraceMaxSize}}, &text, &refusal);
    if (read != FileReadStatus::kOk) {
        // For a refused file the reader's own text in `refusal` is printed; other failures name
        // the path.
        std::fprintf(stderr, "[ostrel:runtime] could not open input trace %s\n",
                     file_read_refused(read) ? refusal.c_str() : printable_text(path).c_str());
        return false;
    }
    std::istringstream in(std::move(text));
    // Parsed into a local vector and moved over after the last check, so a bad or empty trace
    // leaves *replay as it was.
    std::vector<ReplayEvent> events;
    std::string bad;
    if (!parse_input_trace(in, &events, &bad)) {
        std::fprintf(stderr, "[ostrel:runtime] invalid input trace line: %s\n", printable_text(bad).c_str());
        return false;
    }
    if (events.empty()) {
        std::fprintf(stderr, "[ostrel:runtime] input trace has no events: %s\n", printable_text(path).c_str());
        return false;
    }
    replay->events = std::move(events);
    replay->cursor = 0;
    replay->active = true;
    if (!quiet)
        std::printf("input_replay=ENABLED path=\"%s\" events=%zu\n", printable_text(path).c_str(),
                    replay->events.size());
    return true;
}

}  // namespace

bool session_input_start(SessionInput* input, bool quiet)
{
    const std::optional<std::string> record = env_nonempty("OSTREL_INPUT_RECORD");
    const std::optional<std::string> replay = env_nonempty("OSTREL_INPUT_REPLAY");
    if (record && replay) {
        std::fprintf(stderr, "[ostrel:runtime] OSTREL_INPUT_RECORD and OSTREL_INPUT_REPLAY are mutually exclusive\n");
        return false;
    }
    if (record) {
        const char* path = record->c_str();
        std::string error;
        if (!input_record_open(&input->record, path, &error)) {
            std::fprintf(stderr, "[ostrel:runtime] could not create input trace %s\n", printable_text(error).c_str());
            return false;
        }
        if (!quiet) std::printf("input_record=ENABLED path=\"%s\"\n", printable_text(path).c_str());
    }
    if (replay) {
        if (!start_replay(&input->replay, replay->c_str(), quiet)) return false;
    } else if (!quiet) {
        // Depends on replay alone, so this line also appears while a trace is being recorded.
        std::printf("input_replay=DISABLED\n");
    }
    // The script is independent of the trace variables and can run beside either of them.
    if (const std::optional<std::string> script = env_nonempty("OSTREL_ASSIST_SCRIPT")) {
        std::string bad;
        if (!parse_assist_script(*script, &input->assist.events, &bad)) {
            std::fprintf(stderr, "[ostrel:runtime] invalid Assist script event: %s\n", printable_text(bad).c_str());
            return false;
        }
        if (!quiet) std::printf("assist_script=ENABLED events=%zu\n", input->assist.events.size());
    }
    return true;
}

}  // namespace ostrel
