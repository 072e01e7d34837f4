/*
 * Parses assist scripts into ordered events and computes demo keys purely from a frame number. The
 * demo patterns are nested: a mode picks a menu, walking or fighting pattern by frame range, and
 * each pattern builds a mask of pressed buttons from repeating windows. Only the two public key
 * functions turn that mask into a KEYINPUT value, so the helpers can combine buttons with a plain
 * OR. Setup must run before apply, which does nothing unless setup turned the demo on.
 */
#include "session/files/scripted_input.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"

namespace ostrel {

namespace {

// x <= counter mod n < y.
bool in_window(uint64_t counter, uint64_t x, uint64_t y, uint64_t n)
{
    // The upper bound is excluded and n must not be zero. For the window 18, 50 of 120, counter
    // 140 gives 20 and is inside, while 170 gives 50 and is outside.
    const uint64_t m = counter % n;
    return x <= m && m < y;
}

// Each direction lasts 180 frames, a full round 720, with A down for the first two frames of every
// 60. At f = 400 the index is 2, so Left is held without A.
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
    // Each step is six frames down and six frames up. Without the gap the neighbouring A steps
    // would merge into one long press. Frame 26 presses A from step 2; frame 30 presses nothing.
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

// A fixed timeline: each range of t has its own pattern, and the last one runs on without end.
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
        // Counted from 6200 so that the 120-frame cycle starts afresh; t itself stands at 80 of
        // its cycle there.
        const uint64_t u = (t - 6200) % 120;
        if (u >= 18 && u < 50) b |= kKeyA;
        if (u >= 30 && u < 38) b |= kKeyR;
    } else if (t < 9820) {
        if ((t - 9700) % 12 < 4) b |= kKeyA;
    } else {
        const uint64_t v = t - 9820;
        if (v < 70) b |= kKeyRight;
        // The 12-frame rhythm counts from v = 0, not from 50, so the first press is cut to v = 50
        // and 51 and the next is 60 to 63. Right is still held until v = 69.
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
        // B outlasts the jump: A is released at 66 of the cycle and B at 72.
        if (in_window(t, 0, 72, 120)) b |= kKeyB;
    } else if (s == "retreat_jump_fire") {
        // Tests t itself, not a window, so the retreat happens once, in the first 180 frames.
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
        // A strategy name that matches none of the above falls back to this plan.
        b = safe_buttons(t);
    }
    return b;
}

uint16_t campaign_buttons(const std::string& mode, const std::string& strategy, uint64_t f)
{
    const bool campaign = mode == "campaign" || mode == "campaign-combat" || mode == "campaign-traverse" ||
                          mode == "campaign-safe" || mode == "campaign-clear";
    // The first 9000 frames step through the menus in each campaign mode. A mode not listed above
    // stays with the menu pattern for good.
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
    // The boss script gets its own clock: frame 14500 is its t = 0, whereas safe_buttons would be
    // at c = 5500.
    if (mode == "campaign-clear" && f >= 14500) return boss_buttons(strategy, f - 14500);
    return safe_buttons(c);  // campaign-safe, and campaign-clear before the boss
}

}  // namespace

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
    // An empty number needs its own test, since strtoull then stops at the final zero as after a
    // good one. Pump 0 is refused; a pump equal to the previous one is allowed, so several actions
    // can share it.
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
        // Both prefixes are four characters long: "save3" leaves "3", and a bare "save" leaves
        // nothing and is refused below.
        const std::string rest = e.action.substr(4);
        errno = 0;
        const long slot = std::strtol(rest.c_str(), &end, 10);
        // Slots run from 1 to 10, and the whole rest must be the number, so "load11" and "load1x"
        // both fail.
        if (rest.empty() || *end != '\0' || errno == ERANGE || slot < 1 || slot > 10) return false;
        e.kind = save ? kAssistSaveSlot : kAssistLoadSlot;
        e.slot = static_cast<uint32_t>(slot);
    }
    *out = std::move(e);
    return true;
}

}  // namespace

// Empty text is a valid script without events. When an item is refused, the events before it stay
// in the vector.
bool parse_assist_script(const std::string& text, std::vector<AssistEvent>* events, std::string* bad_item)
{
    size_t pos = 0;
    uint64_t previous = 0;
    while (pos < text.size()) {
        size_t semi = text.find(';', pos);
        if (semi == std::string::npos) semi = text.size();
        const std::string item = text.substr(pos, semi - pos);
        AssistEvent e;
        // An empty item between two semicolons has no colon and is refused here.
        if (!parse_assist_item(item, previous, &e)) {
            if (bad_item != nullptr) *bad_item = item;
            return false;
        }
        previous = e.pump;
        events->push_back(std::move(e));
        // For "5:rewind;" the semicolon is at 8, so pos becomes 9, the text's size, and the loop
        // ends. Without it pos lands one past the size, which ends the loop as well.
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
    // Walking starts at frame 0, without the menu steps that precede the campaign patterns.
    if (mode == "walk") return keys_pressed(walk_buttons(f));
    return keys_pressed(campaign_buttons(mode, boss_strategy, f));
}

void demo_input_setup(DemoInput* demo, bool window)
{
    *demo = DemoInput{};
    const std::optional<std::string> mode = env_string("OSTREL_DEMO_INPUT");
    // Window mode wins over the variable, and the reset above leaves the demo off in that case.
    if (!mode || window) return;
    demo->active = true;
    demo->mode = *mode;
    if (const std::optional<std::string> s = env_string("OSTREL_BOSS_STRATEGY")) demo->boss_strategy = *s;
}

void demo_input_apply(DemoInput& demo, const gba::GbaPpu& ppu, gba::GbaIo& io)
{
    if (!demo.active) return;
    const uint64_t f = ppu.frame_counter;
    // The main loop may come by several times within one PPU frame; the keys are computed and set
    // just once for it.
    if (f == demo.last_frame) return;
    io.set_host_keys(demo_input_keys(demo.mode, demo.boss_strategy, f));
    demo.last_frame = f;
}

}  // namespace ostrel
