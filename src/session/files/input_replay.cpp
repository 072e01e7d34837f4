#include "session/files/input_replay.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"

namespace ostrel {

namespace {

// "%llu,0x%x" as the scan reads it: white space and a sign before each
// number, the literal ",0x" between them, and whatever follows is ignored.
// Numbers too large for their field count as a failed scan.
bool scan_trace_line(const std::string& line, uint64_t* frame, uint64_t* value)
{
    const char* p = line.c_str();
    char* end = nullptr;
    errno = 0;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-') return false;
    *frame = std::strtoull(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    if (std::strncmp(end, ",0x", 3) != 0) return false;
    p = end + 3;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-') return false;
    const unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    *value = v;
    return true;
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
        const bool ok = scan_trace_line(line, &frame, &value) && value <= kKeysReleased &&
                        (events->empty() || frame >= events->back().frame);
        if (!ok) {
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
    if (input_replay_keys(replay, ppu.frame_counter, &keys)) io.set_host_keys(keys);
}

// ---- Recording --------------------------------------------------------------

bool input_record_open(InputRecord* record, const std::string& path)
{
    record->close();
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "%s\n%s\n", kInputTraceMagic, kInputTraceColumns);
    std::fflush(f);
    record->file = f;
    record->active = true;
    record->has_last = false;
    record->last_keys = 1023;
    return true;
}

void input_record_keys(InputRecord& record, uint64_t frame, uint16_t keys)
{
    if (!record.active || record.file == nullptr) return;
    keys &= kKeysReleased;
    if (record.has_last && keys == record.last_keys) return;
    std::fprintf(record.file, "%llu,0x%04X\n", static_cast<unsigned long long>(frame), keys);
    std::fflush(record.file);
    record.has_last = true;
    record.last_keys = keys;
}

}  // namespace ostrel
