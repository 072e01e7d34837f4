/*
 * Turns key traces into events and plays them back, and records a session's keys as the same kind
 * of trace. On replay, parsed events are walked by a cursor that only moves forward, so frames
 * must not run backwards; the keys in force go to the host keys. On recording, lines gather in the
 * record's `text`, and `written` marks how much of it has gone out, either as a replacement of the
 * whole file or as the next piece of a stream. Keys are ignored until the open has succeeded, and
 * a flush is what waits for a stream to take the rest.
 */
#include "session/files/input_replay.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "platform/file_replace.h"
#include "platform/stop_request.h"

namespace ostrel {

namespace {

// "%llu,0x%x" as the scan reads it: white space and a sign before each
// number, the literal ",0x" between them, and whatever follows is ignored.
// Numbers too large for their field count as a failed scan.
bool scan_trace_line(const std::string& line, uint64_t* frame, uint64_t* value)
{
    const char* p = line.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // line.
    errno = 0;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-') return false;
    *frame = std::strtoull(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    // The prefix must match exactly: "12,0x3FF" passes, while "12, 0x3FF" and "12,0X3FF" do not.
    if (std::strncmp(end, ",0x", 3) != 0) return false;
    p = end + 3;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-') return false;
    const unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    *value = v;
    return true;
}

// The bytes of the trace a pipe or a device has not had yet. A FIFO that
// has no reader is not a failure until the waiting write; any other failure
// ends the stream, since later lines would not follow on from the lost ones.
bool write_stream(InputRecord& record, bool wait, std::string* error)
{
    // The stream is opened by the first write that needs it, and a FIFO still without a reader is
    // tried again on each later call.
    if (record.stream_error == 0 && !record.stream.is_open()) {
        const int open_error = record.stream.open(record.path, wait ? kStreamReaderWaitSeconds * 1000 : 0);
        if (open_error == ENXIO && is_fifo(record.path)) {
            // Success although nothing was sent: `written` stays put, so the text waits for a
            // later call.
            if (!wait) return true;
            if (error != nullptr)
                *error = replace_failure(record.path, stream_failure(record.path, ReplaceStep::kOpen, open_error));
            return false;
        }
        record.stream_error = open_error;
    }
    if (record.stream_error == 0) {
        int write_error = 0;
        // A write may take only part of the text; `written` moves by that part, and the next call
        // resumes there.
        record.written += record.stream.write(record.text.data() + record.written, record.text.size() - record.written,
                                              wait, &write_error);
        record.stream_error = write_error;
    }
    if (record.stream_error == 0) return true;
    // stream_error keeps its value, so a later call skips the open and the write above and fails
    // here again.
    record.stream.close();
    if (error != nullptr) {
        *error = replace_failure(record.path, stream_failure(record.path, ReplaceStep::kWrite, record.stream_error));
    }
    return false;
}

}  // namespace

// ---- Replay -----------------------------------------------------------------

bool parse_input_trace(std::istream& in, std::vector<ReplayEvent>* events, std::string* bad_line)
{
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        uint64_t frame = 0;
        uint64_t value = 0;
        // Equal frames are accepted. The order is checked against the last event in the vector, so
        // appending to a filled one continues its order.
        const bool ok = scan_trace_line(line, &frame, &value) && value <= kKeysReleased &&
                        (events->empty() || frame >= events->back().frame);
        if (!ok) {
            // Events read before the bad line stay in the vector.
            if (bad_line != nullptr) *bad_line = line;
            return false;
        }
        events->push_back({frame, static_cast<uint16_t>(value)});
    }
    return true;
}

bool input_replay_keys(InputReplay& replay, uint64_t frame, uint16_t* keys)
{
    if (!replay.active || replay.events.empty()) return false;
    // Moves to the last event not after `frame`. With events at 10, 20 and 20, frame 19 stays on
    // the first and frame 20 ends on the third, so the later of two equal frames wins. Past the
    // last event its keys remain in force.
    while (replay.cursor + 1 < replay.events.size() && replay.events[replay.cursor + 1].frame <= frame) {
        ++replay.cursor;
    }
    const ReplayEvent& e = replay.events[replay.cursor];
    if (e.frame > frame) return false;
    *keys = e.keys;
    return true;
}

void input_replay_apply(InputReplay& replay, const gba::GbaPpu& ppu, gba::GbaIo& io)
{
    uint16_t keys = kKeysReleased;
    // Before the first event the host keys are left as they are, not set to released.
    if (input_replay_keys(replay, ppu.frame_counter, &keys)) io.set_host_keys(keys);
}

// ---- Recording --------------------------------------------------------------

bool input_record_open(InputRecord* record, const std::string& path, std::string* error)
{
    // Nothing below sets `written` or stream_error, so the new trace starts from what close()
    // leaves in them.
    record->close();
    record->path = path;
    record->to_stream = is_stream_target(path);
    record->text = std::string(kInputTraceMagic) + "\n" + kInputTraceColumns + "\n";
    // Writing the header right away makes an unusable path fail here and not in the middle of a
    // session.
    if (!input_record_write(*record, error)) {
        record->close();
        return false;
    }
    record->active = true;
    record->failure_reported = false;
    // Makes the first keys add a line even when they equal last_keys.
    record->has_last = false;
    record->last_keys = 1023;
    return true;
}

bool input_record_write(InputRecord& record, std::string* error, bool wait)
{
    if (record.path.empty() || record.written == record.text.size()) return true;
    if (record.to_stream) return write_stream(record, wait, error);
    // A regular file is rewritten whole each time, not appended to. After a failure `written` is
    // unchanged, so the next attempt again carries everything.
    const ReplaceResult r =
        replace_file(record.path, record.text.data(), record.text.size(), ReplaceTarget::kRegularOnly);
    if (!r.ok()) {
        if (error != nullptr) *error = replace_failure(record.path, r);
        return false;
    }
    record.written = record.text.size();
    return true;
}

bool input_record_flush(InputRecord& record)
{
    std::string error;
    if (input_record_write(record, &error, true)) return true;
    // A stream that ended during the session was reported then.
    const bool reported = record.to_stream && record.stream_error != 0 && record.failure_reported;
    if (!reported) std::fprintf(stderr, "[ostrel:runtime] could not write input trace %s\n", error.c_str());
    record.failure_reported = true;
    return false;
}

void input_record_keys(InputRecord& record, uint64_t frame, uint16_t keys)
{
    if (!record.active) return;
    // Masked before the comparison, so a change in the upper bits alone adds no line.
    keys &= kKeysReleased;
    if (!record.has_last || keys != record.last_keys) {
        // The longest line fits: 20 digits, ",0x", 4 hex digits, the newline and the final zero
        // make 29 bytes.
        char line[40];
        const int n = std::snprintf(line, sizeof line, "%llu,0x%04X\n", static_cast<unsigned long long>(frame), keys);
        record.text.append(line, static_cast<size_t>(n));
        record.has_last = true;
        record.last_keys = keys;
    }
    // Reached on calls without a key change too, so pending lines go out while the keys are held.
    // After a write at frame 120 the next can come at 180.
    if (record.written == record.text.size() || frame - record.write_frame < kInputRecordWriteFrames) return;
    // Set before the attempt, so a failed write also waits the full interval before it is
    // repeated.
    record.write_frame = frame;
    std::string error;
    if (!input_record_write(record, &error) && !record.failure_reported) {
        // Nobody reads the recording any more: the session ends as at a stop.
        const bool reader_gone = record.to_stream && record.stream_error == EPIPE;
        std::fprintf(stderr, "[ostrel:runtime] could not write input trace %s%s\n", error.c_str(),
                     reader_gone        ? " (the session ends)"
                     : record.to_stream ? ""
                                        : " (tried again later)");
        record.failure_reported = true;
        if (reader_gone) request_stop();
    }
}

}  // namespace ostrel
