#include "session/files/input_replay.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "platform/file_read.h"

namespace ostrel {

namespace {

const char* env_value(const char* name)
{
    return std::getenv(name);
}

bool env_set_nonempty(const char* name)
{
    const char* v = env_value(name);
    return v != nullptr && v[0] != '\0';
}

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

// x <= counter mod n < y.
bool in_window(uint64_t counter, uint64_t x, uint64_t y, uint64_t n)
{
    const uint64_t m = counter % n;
    return x <= m && m < y;
}

uint16_t walk_buttons(uint64_t f)
{
    static constexpr uint16_t kDirections[4] = {kKeyRight, kKeyDown, kKeyLeft, kKeyUp};
    uint16_t b = kDirections[(f / 180) % 4];
    if (f % 60 < 2) b |= kKeyA;
    return b;
}

uint16_t menu_buttons(uint64_t f)
{
    static constexpr uint16_t kSequence[12] = {kKeyStart, kKeyA, kKeyA,    kKeyDown, kKeyA,  kKeyRight,
                                               kKeyB,     kKeyA, kKeyLeft, kKeyA,    kKeyUp, kKeyB};
    if ((f / 6) % 2 == 1) return 0;
    return kSequence[(f / 12) % 12];
}

// Right, A 18..50 of 120, B 0..3 of 10: the safe advance and the default boss plan.
uint16_t safe_buttons(uint64_t c)
{
    uint16_t b = kKeyRight;
    if (in_window(c, 18, 50, 120)) b |= kKeyA;
    if (in_window(c, 0, 3, 10)) b |= kKeyB;
    return b;
}

uint16_t guardian_buttons(uint64_t t)
{
    uint16_t b = 0;
    if (t < 5500) {
        if (in_window(t, 18, 50, 120)) b |= kKeyA;
        if (in_window(t, 30, 38, 120)) b |= kKeyR;
    } else if (t < 5554) {
        b = kKeyRight;
    } else if (t < 6200) {
        if ((t - 5554) % 12 < 4) b |= kKeyA;
    } else if (t < 9700) {
        const uint64_t u = (t - 6200) % 120;
        if (u >= 18 && u < 50) b |= kKeyA;
        if (u >= 30 && u < 38) b |= kKeyR;
    } else if (t < 9820) {
        if ((t - 9700) % 12 < 4) b |= kKeyA;
    } else {
        const uint64_t v = t - 9820;
        if (v < 70) b |= kKeyRight;
        if (v >= 50 && v % 12 < 4) b |= kKeyB;
        if (in_window(v, 18, 50, 120)) b |= kKeyA;
    }
    return b;
}

uint16_t boss_buttons(const std::string& s, uint64_t t)
{
    uint16_t b = 0;
    if (s == "jump_fire") {
        if (in_window(t, 18, 50, 120)) b |= kKeyA;
        if (in_window(t, 0, 3, 10)) b |= kKeyB;
    } else if (s == "stand_fire") {
        if (in_window(t, 0, 3, 10)) b |= kKeyB;
    } else if (s == "jump_slash") {
        if (in_window(t, 18, 50, 120)) b |= kKeyA;
        if (in_window(t, 30, 36, 120)) b |= kKeyB;
    } else if (s == "charge_jump") {
        if (in_window(t, 30, 66, 120)) b |= kKeyA;
        if (in_window(t, 0, 72, 120)) b |= kKeyB;
    } else if (s == "retreat_jump_fire") {
        if (t < 180) b |= kKeyLeft;
        if (in_window(t, 0, 3, 10)) b |= kKeyB;
        if (in_window(t, 18, 50, 120)) b |= kKeyA;
    } else if (s == "blade_jump") {
        if (in_window(t, 18, 50, 120)) b |= kKeyA;
        if (in_window(t, 30, 38, 120)) b |= kKeyR;
    } else if (s == "blade_charge_jump") {
        if (in_window(t, 30, 66, 120)) b |= kKeyA;
        if (in_window(t, 0, 72, 120)) b |= kKeyR;
    } else if (s == "guardian_attempt") {
        b = guardian_buttons(t);
    } else {
        b = safe_buttons(t);
    }
    return b;
}

uint16_t campaign_buttons(const std::string& mode, const std::string& strategy, uint64_t f)
{
    const bool campaign = mode == "campaign" || mode == "campaign-combat" || mode == "campaign-traverse" ||
                          mode == "campaign-safe" || mode == "campaign-clear";
    if (!campaign || f < 9000) return menu_buttons(f);
    const uint64_t c = f - 9000;
    if (mode == "campaign") return walk_buttons(c);
    if (mode == "campaign-combat") {
        uint16_t b = kKeyRight;
        if (in_window(c, 0, 50, 180)) b |= kKeyL;
        if (in_window(c, 0, 3, 12)) b |= kKeyB;
        if (in_window(c, 30, 40, 180)) b |= kKeyA;
        return b;
    }
    if (mode == "campaign-traverse") {
        uint16_t b = kKeyRight;
        if (in_window(c, 0, 75, 120)) b |= kKeyL;
        if (in_window(c, 18, 50, 120)) b |= kKeyA;
        if (in_window(c, 0, 3, 10)) b |= kKeyB;
        return b;
    }
    if (mode == "campaign-clear" && f >= 14500) return boss_buttons(strategy, f - 14500);
    return safe_buttons(c);  // campaign-safe, and campaign-clear before the boss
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

InputRecord::~InputRecord()
{
    close();
}

void InputRecord::close()
{
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    active = false;
}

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

// ---- Assist script ----------------------------------------------------------

namespace {

bool parse_assist_item(const std::string& item, uint64_t previous, AssistEvent* out)
{
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    const std::string number = item.substr(0, colon);
    const char* begin = number.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long pump = std::strtoull(begin, &end, 10);
    if (number.empty() || *end != '\0' || errno == ERANGE || pump == 0 || pump < previous) return false;

    AssistEvent e;
    e.pump = pump;
    e.action = item.substr(colon + 1);
    if (e.action == "fast_on") {
        e.kind = kAssistFastOn;
    } else if (e.action == "fast_off") {
        e.kind = kAssistFastOff;
    } else if (e.action == "rewind") {
        e.kind = kAssistRewind;
    } else {
        const bool save = e.action.rfind("save", 0) == 0;
        const bool load = e.action.rfind("load", 0) == 0;
        if (!save && !load) return false;
        const std::string rest = e.action.substr(4);
        errno = 0;
        const long slot = std::strtol(rest.c_str(), &end, 10);
        if (rest.empty() || *end != '\0' || errno == ERANGE || slot < 1 || slot > 10) return false;
        e.kind = save ? kAssistSaveSlot : kAssistLoadSlot;
        e.slot = static_cast<uint32_t>(slot);
    }
    *out = std::move(e);
    return true;
}

}  // namespace

bool parse_assist_script(const std::string& text, std::vector<AssistEvent>* events, std::string* bad_item)
{
    size_t pos = 0;
    uint64_t previous = 0;
    while (pos < text.size()) {
        size_t semi = text.find(';', pos);
        if (semi == std::string::npos) semi = text.size();
        const std::string item = text.substr(pos, semi - pos);
        AssistEvent e;
        if (!parse_assist_item(item, previous, &e)) {
            if (bad_item != nullptr) *bad_item = item;
            return false;
        }
        previous = e.pump;
        events->push_back(std::move(e));
        pos = semi + 1;  // a ';' at the very end leaves nothing more to read
    }
    return true;
}

// ---- Demo input -------------------------------------------------------------

uint16_t demo_boss_keys(const std::string& strategy, uint64_t t)
{
    return keys_pressed(boss_buttons(strategy, t));
}

uint16_t demo_input_keys(const std::string& mode, const std::string& boss_strategy, uint64_t f)
{
    if (mode == "walk") return keys_pressed(walk_buttons(f));
    return keys_pressed(campaign_buttons(mode, boss_strategy, f));
}

void demo_input_setup(DemoInput* demo, bool window)
{
    *demo = DemoInput{};
    const char* mode = env_value("OSTREL_DEMO_INPUT");
    if (mode == nullptr || window) return;
    demo->active = true;
    demo->mode = mode;
    if (const char* s = env_value("OSTREL_BOSS_STRATEGY")) demo->boss_strategy = s;
}

void demo_input_apply(DemoInput& demo, const gba::GbaPpu& ppu, gba::GbaIo& io)
{
    if (!demo.active) return;
    const uint64_t f = ppu.frame_counter;
    if (f == demo.last_frame) return;
    io.set_host_keys(demo_input_keys(demo.mode, demo.boss_strategy, f));
    demo.last_frame = f;
}

// ---- Session start-up -------------------------------------------------------

namespace {

bool start_replay(InputReplay* replay, const char* path, bool quiet)
{
    // A FIFO or a device (/dev/zero) is refused without blocking, and a
    // trace above the text-file limit before a byte of it is read.
    std::string text;
    if (read_input_file(path, FileSizeRange{0, kTextFileMaxSize}, &text) != FileReadStatus::kOk) {
        std::fprintf(stderr, "[ostrel:runtime] could not open input trace %s\n", path);
        return false;
    }
    std::istringstream in(std::move(text));
    std::vector<ReplayEvent> events;
    std::string bad;
    if (!parse_input_trace(in, &events, &bad)) {
        std::fprintf(stderr, "[ostrel:runtime] invalid input trace line: %s\n", bad.c_str());
        return false;
    }
    if (events.empty()) {
        std::fprintf(stderr, "[ostrel:runtime] input trace has no events: %s\n", path);
        return false;
    }
    replay->events = std::move(events);
    replay->cursor = 0;
    replay->active = true;
    if (!quiet) std::printf("input_replay=ENABLED path=\"%s\" events=%zu\n", path, replay->events.size());
    return true;
}

}  // namespace

bool session_input_start(SessionInput* input, bool quiet)
{
    const bool record = env_set_nonempty("OSTREL_INPUT_RECORD");
    const bool replay = env_set_nonempty("OSTREL_INPUT_REPLAY");
    if (record && replay) {
        std::fprintf(stderr, "[ostrel:runtime] OSTREL_INPUT_RECORD and OSTREL_INPUT_REPLAY are mutually exclusive\n");
        return false;
    }
    if (record) {
        const char* path = env_value("OSTREL_INPUT_RECORD");
        if (!input_record_open(&input->record, path)) {
            std::fprintf(stderr, "[ostrel:runtime] could not create input trace %s\n", path);
            return false;
        }
        if (!quiet) std::printf("input_record=ENABLED path=\"%s\"\n", path);
    }
    if (replay) {
        if (!start_replay(&input->replay, env_value("OSTREL_INPUT_REPLAY"), quiet)) return false;
    } else if (!quiet) {
        std::printf("input_replay=DISABLED\n");
    }
    if (env_set_nonempty("OSTREL_ASSIST_SCRIPT")) {
        std::string bad;
        if (!parse_assist_script(env_value("OSTREL_ASSIST_SCRIPT"), &input->assist.events, &bad)) {
            std::fprintf(stderr, "[ostrel:runtime] invalid Assist script event: %s\n", bad.c_str());
            return false;
        }
        if (!quiet) std::printf("assist_script=ENABLED events=%zu\n", input->assist.events.size());
    }
    return true;
}

}  // namespace ostrel
