// The assist script and the demo patterns.
#include "session/files/scripted_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ostrel;

// KEYINPUT with these buttons held.
constexpr uint16_t held(uint16_t buttons)
{
    // KEYINPUT is active low over ten buttons: a cleared bit means pressed. With nothing held the
    // result is 0x3FF; with A (bit 0) and Right (bit 4) it is 0x3EE.
    return static_cast<uint16_t>(0x3FF & ~buttons);
}

// ---- Assist script ----------------------------------------------------------

TEST(AssistScript, ParsesEventsInOrder)
{
    std::vector<AssistEvent> events;
    std::string bad;
    // The closing semicolon is accepted and adds no event. Two events share pump 30, so equal
    // pumps are allowed and keep the order they were written in.
    ASSERT_TRUE(parse_assist_script("1:fast_on;30:fast_off;30:save3;45:load10;60:rewind;", &events, &bad)) << bad;
    // Stops the test on a wrong count, since the loop below indexes the expected arrays by the
    // number of events.
    ASSERT_EQ(events.size(), 5u);
    const uint32_t kinds[] = {kAssistFastOn, kAssistFastOff, kAssistSaveSlot, kAssistLoadSlot, kAssistRewind};
    const uint64_t pumps[] = {1, 30, 30, 45, 60};
    // Actions that take no slot report 0, which cannot be mistaken for a real slot because slots
    // start at 1.
    const uint32_t slots[] = {0, 0, 3, 10, 0};
    const char* actions[] = {"fast_on", "fast_off", "save3", "load10", "rewind"};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, kinds[i]) << i;
        EXPECT_EQ(events[i].pump, pumps[i]) << i;
        EXPECT_EQ(events[i].slot, slots[i]) << i;
        EXPECT_EQ(events[i].action, actions[i]) << i;
    }
}

TEST(AssistScript, RefusesBadItems)
{
    struct Case {
        const char* script;
        const char* item;
    };
    // The second column is the item handed back as the culprit. The rows set the rules: pumps
    // start at 1 and never go down, slots run from 1 to 10, numbers must be complete, names are
    // case-sensitive, and neither a trailing space nor an empty item is let through. In
    // "7:rewind;6:fast_on" the first item is fine and only the second is named.
    const Case cases[] = {
        {"0:fast_on", "0:fast_on"},
        {"5:save0", "5:save0"},
        {"5:save11", "5:save11"},
        {"5:load-1", "5:load-1"},
        {"5:save", "5:save"},
        {"5:save3x", "5:save3x"},
        {"7:rewind;6:fast_on", "6:fast_on"},
        {"1:fast_on;;2:fast_off", ""},
        {"fast_on", "fast_on"},
        {":fast_on", ":fast_on"},
        {"3x:fast_on", "3x:fast_on"},
        {"5:jump", "5:jump"},
        {"5:FAST_ON", "5:FAST_ON"},
        {"5:fast_on ", "5:fast_on "},
        {";", ""},
    };
    for (const Case& c : cases) {
        std::vector<AssistEvent> events;
        // Filled beforehand so that the rows expecting an empty item prove the parser stored an
        // empty string instead of leaving the variable alone.
        std::string bad = "unset";
        EXPECT_FALSE(parse_assist_script(c.script, &events, &bad)) << c.script;
        EXPECT_EQ(bad, c.item) << c.script;
    }
    std::vector<AssistEvent> events;
    std::string bad;
    // The highest slot accepted, the counterpart of the refused save11 above.
    EXPECT_TRUE(parse_assist_script("5:save10", &events, &bad));
}

// ---- Demo input -------------------------------------------------------------

TEST(DemoInput, WalkPattern)
{
    struct Case {
        uint64_t frame;
        uint16_t buttons;
    };
    // The direction changes every 180 frames, Right, Down, Left, Up, and the whole pattern repeats
    // after 720: frame 719 is still Up, frame 720 is Right with A again. A is a short tap, down at
    // frames 0 and 1 and up at 2.
    const Case cases[] = {
        {0, kKeyRight | kKeyA},  {1, kKeyRight | kKeyA},   {2, kKeyRight},          {60, kKeyRight | kKeyA},
        {180, kKeyDown | kKeyA}, {200, kKeyDown},          {360, kKeyLeft | kKeyA}, {540, kKeyUp | kKeyA},
        {719, kKeyUp},           {720, kKeyRight | kKeyA},
    };
    for (const Case& c : cases) EXPECT_EQ(demo_input_keys("walk", "", c.frame), held(c.buttons)) << c.frame;
}

TEST(DemoInput, MenuSequenceAndUnknownModes)
{
    // Button index (f / 12) mod 12 of Start, A, A, Down, A, Right, B, A, Left, A, Up, B;
    // nothing while (f / 6) is odd.
    struct Case {
        uint64_t frame;
        uint16_t buttons;
    };
    // Worked through: frame 36 gives index 3, Down, and 36 / 6 = 6 is even, so it is pressed;
    // frame 6 gives 6 / 6 = 1, odd, so nothing is. Frame 144 is index 12, back to Start.
    const Case cases[] = {
        {0, kKeyStart},  {5, kKeyStart}, {6, 0},        {11, 0},      {12, kKeyA},      {36, kKeyDown},
        {60, kKeyRight}, {72, kKeyB},    {120, kKeyUp}, {132, kKeyB}, {144, kKeyStart},
    };
    // These frames all lie before 9000, where the campaign modes leave the menu. Adding 144 * 1000
    // moves by whole cycles of 12 buttons times 12 frames, so an unknown mode must give the same
    // button far beyond that point.
    for (const Case& c : cases) {
        EXPECT_EQ(demo_input_keys("campaign", "", c.frame), held(c.buttons)) << c.frame;
        EXPECT_EQ(demo_input_keys("no-such-mode", "", c.frame), held(c.buttons)) << c.frame;
        // An unknown mode stays in the menu sequence forever.
        EXPECT_EQ(demo_input_keys("no-such-mode", "", c.frame + 144 * 1000), held(c.buttons)) << c.frame;
    }
}

TEST(DemoInput, CampaignPhasesAfterTheMenu)
{
    struct Case {
        const char* mode;
        uint64_t frame;
        uint16_t buttons;
    };
    // The phase counter c is the frame minus 9000. Frame 9180 is c = 180, where plain campaign has
    // turned to Down like the walk pattern, while campaign-combat is back at the keys it held at c
    // = 0.
    const Case cases[] = {
        {"campaign", 9000, kKeyRight | kKeyA},  // walk from c = 0
        {"campaign", 9180, kKeyDown | kKeyA},
        {"campaign-combat", 9000, kKeyRight | kKeyL | kKeyB},
        {"campaign-combat", 9030, kKeyRight | kKeyL | kKeyA},
        {"campaign-combat", 9052, kKeyRight},
        {"campaign-combat", 9180, kKeyRight | kKeyL | kKeyB},
        {"campaign-traverse", 9000, kKeyRight | kKeyL | kKeyB},
        {"campaign-traverse", 9020, kKeyRight | kKeyL | kKeyA | kKeyB},
        {"campaign-traverse", 9075, kKeyRight},
        {"campaign-safe", 9018, kKeyRight | kKeyA},
        {"campaign-safe", 9050, kKeyRight | kKeyB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(demo_input_keys(c.mode, "", c.frame), held(c.buttons)) << c.mode << " " << c.frame;
    }
    // campaign-clear: the safe advance up to frame 14500, then the boss script.
    EXPECT_EQ(demo_input_keys("campaign-clear", "jump_fire", 9018), held(kKeyRight | kKeyA));
    EXPECT_EQ(demo_input_keys("campaign-clear", "jump_fire", 14499), held(kKeyRight));  // c = 5499: 99 of 120, 9 of 10
    EXPECT_EQ(demo_input_keys("campaign-clear", "jump_fire", 14500), held(kKeyB));      // t = 0
    EXPECT_EQ(demo_input_keys("campaign-clear", "stand_fire", 14520), held(kKeyB));     // t = 20
    // Same frame as the line before with another strategy and other keys, which shows that the
    // strategy argument reaches the boss script.
    EXPECT_EQ(demo_input_keys("campaign-clear", "jump_fire", 14520), held(kKeyA | kKeyB));
}

TEST(DemoInput, BossStrategies)
{
    struct Case {
        const char* strategy;
        uint64_t t;
        uint16_t buttons;
    };
    // Here t counts from the start of the boss script, so 0 matches frame 14500 of campaign-clear.
    // Neighbouring rows pin the switches, such as retreat_jump_fire dropping Left between 179 and
    // 180. An unknown name gets a pattern of its own instead of no input. Sums such as 9820 + 20
    // show the start of a guardian_attempt phase and the offset within it.
    const Case cases[] = {
        {"jump_fire", 18, kKeyA},
        {"jump_fire", 50, kKeyB},
        {"stand_fire", 11, kKeyB},
        {"stand_fire", 13, 0},
        {"jump_slash", 30, kKeyA | kKeyB},
        {"jump_slash", 36, kKeyA},
        {"charge_jump", 0, kKeyB},
        {"charge_jump", 66, kKeyB},
        {"charge_jump", 72, 0},
        {"retreat_jump_fire", 0, kKeyLeft | kKeyB},
        {"retreat_jump_fire", 179, kKeyLeft},
        {"retreat_jump_fire", 180, kKeyB},
        {"blade_jump", 30, kKeyA | kKeyR},
        {"blade_charge_jump", 30, kKeyA | kKeyR},
        {"blade_charge_jump", 72, 0},
        {"somebody_else", 0, kKeyRight | kKeyB},
        {"somebody_else", 24, kKeyRight | kKeyA},
        // guardian_attempt phases
        {"guardian_attempt", 0, 0},
        {"guardian_attempt", 30, kKeyA | kKeyR},
        {"guardian_attempt", 5500, kKeyRight},
        {"guardian_attempt", 5553, kKeyRight},
        {"guardian_attempt", 5554, kKeyA},
        {"guardian_attempt", 5558, 0},
        {"guardian_attempt", 6200 + 30, kKeyA | kKeyR},
        {"guardian_attempt", 9700, kKeyA},
        {"guardian_attempt", 9704, 0},
        {"guardian_attempt", 9820, kKeyRight},
        {"guardian_attempt", 9820 + 20, kKeyRight | kKeyA},
        {"guardian_attempt", 9820 + 60, kKeyRight | kKeyB},
        {"guardian_attempt", 9820 + 70, 0},
        {"guardian_attempt", 9820 + 140, kKeyA},
        {"guardian_attempt", 9820 + 132, kKeyB},
    };
    for (const Case& c : cases) EXPECT_EQ(demo_boss_keys(c.strategy, c.t), held(c.buttons)) << c.strategy << " " << c.t;
}

}  // namespace
