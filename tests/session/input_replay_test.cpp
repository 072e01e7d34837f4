// Input traces, replay, recording, the assist script and the demo patterns.
#include "session/files/input_replay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "session/temp_dir.h"

namespace {

using namespace ostrel;

// KEYINPUT with these buttons held.
constexpr uint16_t held(uint16_t buttons)
{
    return static_cast<uint16_t>(0x3FF & ~buttons);
}

// ---- Trace parsing ----------------------------------------------------------

TEST(InputTraceParse, AcceptsRecordsCommentsAndBlankLines)
{
    std::istringstream in(
        "# ostrel-keyinput-v1\n"
        "# frame,keyinput_active_low\n"
        "\n"
        "0,0x03FF\n"
        "1234,0x03FE\r\n"  // CRLF line ending
        "1234,0x03F7\n"    // same frame again: allowed
        "2000,0x3ff trailing text is ignored\n"
        "#3000,0x0000\n");
    std::vector<ReplayEvent> events;
    std::string bad;
    ASSERT_TRUE(parse_input_trace(in, &events, &bad)) << bad;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].frame, 0u);
    EXPECT_EQ(events[0].keys, 0x3FF);
    EXPECT_EQ(events[1].frame, 1234u);
    EXPECT_EQ(events[1].keys, 0x3FE);
    EXPECT_EQ(events[2].keys, 0x3F7);
    EXPECT_EQ(events[3].frame, 2000u);
    EXPECT_EQ(events[3].keys, 0x3FF);
}

TEST(InputTraceParse, RefusesBadLines)
{
    const char* const bad_lines[] = {
        "10,0x400",  // above 0x3FF
        "10,3FE",    // the scan needs "0x"
        "10;0x3FE",
        "frame,0x3FE",
        "10,0x",
        "10",
        " ,0x3FE",
        "99999999999999999999999,0x3FE",  // frame too large for 64 bits
        "10,0xFFFFFFFFFF",
    };
    for (const char* line : bad_lines) {
        std::istringstream in(std::string("5,0x3FF\n") + line + "\n20,0x3FF\n");
        std::vector<ReplayEvent> events;
        std::string bad;
        EXPECT_FALSE(parse_input_trace(in, &events, &bad)) << line;
        EXPECT_EQ(bad, line);
    }
}

TEST(InputTraceParse, RefusesDecreasingFrames)
{
    std::istringstream in("10,0x3FE\n9,0x3FF\n");
    std::vector<ReplayEvent> events;
    std::string bad;
    EXPECT_FALSE(parse_input_trace(in, &events, &bad));
    EXPECT_EQ(bad, "9,0x3FF");
}

// ---- Replay -----------------------------------------------------------------

class ReplayApplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        io = std::make_unique<gba::GbaIo>();
        ppu = std::make_unique<gba::GbaPpu>();
    }

    uint16_t keys_at(uint64_t frame)
    {
        ppu->frame_counter = frame;
        input_replay_apply(replay, *ppu, *io);
        return io->host_keys;
    }

    InputReplay replay;
    std::unique_ptr<gba::GbaIo> io;
    std::unique_ptr<gba::GbaPpu> ppu;
};

TEST_F(ReplayApplyTest, KeysUntouchedBeforeTheFirstEvent)
{
    replay.active = true;
    replay.events = {{100, held(kKeyA)}, {150, 0x3FF}};
    io->set_host_keys(held(kKeyStart));  // whatever the player held
    EXPECT_EQ(keys_at(0), held(kKeyStart));
    EXPECT_EQ(keys_at(99), held(kKeyStart));
    EXPECT_EQ(keys_at(100), held(kKeyA));
    EXPECT_EQ(keys_at(149), held(kKeyA));
    EXPECT_EQ(keys_at(150), 0x3FF);
    EXPECT_EQ(keys_at(100000), 0x3FF);
}

TEST_F(ReplayApplyTest, LaterEventOfTheSameFrameWinsAndSkippedEventsAreSkipped)
{
    replay.active = true;
    replay.events = {{10, held(kKeyA)}, {10, held(kKeyB)}, {20, held(kKeyLeft)}, {30, held(kKeyUp)}, {40, 0x3FF}};
    EXPECT_EQ(keys_at(10), held(kKeyB));
    EXPECT_EQ(keys_at(35), held(kKeyUp));  // frame 20 was never seen
    // The cursor only moves forward: going back in frames keeps the last keys.
    EXPECT_EQ(keys_at(12), held(kKeyUp));
}

TEST_F(ReplayApplyTest, InactiveReplayChangesNothing)
{
    replay.events = {{0, held(kKeyA)}};
    EXPECT_EQ(keys_at(5), 0x3FF);
}

// ---- Recording --------------------------------------------------------------

class InputRecordTest : public ostrel_test::TempDirTest {};

TEST_F(InputRecordTest, HeaderThenOneLinePerChange)
{
    InputRecord record;
    const std::string path = at("trace.txt");
    ASSERT_TRUE(input_record_open(&record, path));
    EXPECT_EQ(read(path), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");

    input_record_keys(record, 0, 0x3FF);  // the first call always writes
    input_record_keys(record, 1, 0x3FF);
    input_record_keys(record, 1234, 0x3FE);
    input_record_keys(record, 1235, 0xFFFE);  // bits above 9 do not count
    input_record_keys(record, 18446744073709551615ull, 0x000);
    EXPECT_EQ(read(path),
              "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n"
              "0,0x03FF\n1234,0x03FE\n18446744073709551615,0x0000\n");

    // What was recorded replays as the same events.
    std::istringstream in(read(path));
    std::vector<ReplayEvent> events;
    std::string bad;
    ASSERT_TRUE(parse_input_trace(in, &events, &bad));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].frame, 1234u);
    EXPECT_EQ(events[1].keys, 0x3FE);
}

TEST_F(InputRecordTest, UncreatableFileFails)
{
    InputRecord record;
    EXPECT_FALSE(input_record_open(&record, at("missing/trace.txt")));
    EXPECT_FALSE(record.active);
}

// ---- Assist script ----------------------------------------------------------

TEST(AssistScript, ParsesEventsInOrder)
{
    std::vector<AssistEvent> events;
    std::string bad;
    ASSERT_TRUE(parse_assist_script("1:fast_on;30:fast_off;30:save3;45:load10;60:rewind;", &events, &bad)) << bad;
    ASSERT_EQ(events.size(), 5u);
    const uint32_t kinds[] = {kAssistFastOn, kAssistFastOff, kAssistSaveSlot, kAssistLoadSlot, kAssistRewind};
    const uint64_t pumps[] = {1, 30, 30, 45, 60};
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
        std::string bad = "unset";
        EXPECT_FALSE(parse_assist_script(c.script, &events, &bad)) << c.script;
        EXPECT_EQ(bad, c.item) << c.script;
    }
    std::vector<AssistEvent> events;
    std::string bad;
    EXPECT_TRUE(parse_assist_script("5:save10", &events, &bad));
}

// ---- Demo input -------------------------------------------------------------

TEST(DemoInput, WalkPattern)
{
    struct Case {
        uint64_t frame;
        uint16_t buttons;
    };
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
    const Case cases[] = {
        {0, kKeyStart},  {5, kKeyStart}, {6, 0},        {11, 0},      {12, kKeyA},      {36, kKeyDown},
        {60, kKeyRight}, {72, kKeyB},    {120, kKeyUp}, {132, kKeyB}, {144, kKeyStart},
    };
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
    EXPECT_EQ(demo_input_keys("campaign-clear", "jump_fire", 14520), held(kKeyA | kKeyB));
}

TEST(DemoInput, BossStrategies)
{
    struct Case {
        const char* strategy;
        uint64_t t;
        uint16_t buttons;
    };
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

// ---- Session start-up -------------------------------------------------------

class SessionInputStartTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        clear();
    }
    void TearDown() override
    {
        clear();
        TempDirTest::TearDown();
    }
    static void clear()
    {
        for (const char* name : {"OSTREL_INPUT_RECORD", "OSTREL_INPUT_REPLAY", "OSTREL_ASSIST_SCRIPT",
                                 "OSTREL_DEMO_INPUT", "OSTREL_BOSS_STRATEGY"}) {
            unsetenv(name);
        }
    }

    struct Result {
        bool ok;
        std::string out;
        std::string err;
    };

    Result start(SessionInput& input, bool quiet = false)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = session_input_start(&input, quiet);
        Result r{ok, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        return r;
    }
};

TEST_F(SessionInputStartTest, NothingRequested)
{
    SessionInput input;
    const Result r = start(input);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "input_replay=DISABLED\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(input.record.active);
    EXPECT_FALSE(input.replay.active);
    EXPECT_TRUE(input.assist.events.empty());
}

TEST_F(SessionInputStartTest, RecordAndReplayAreMutuallyExclusive)
{
    setenv("OSTREL_INPUT_RECORD", at("rec.txt").c_str(), 1);
    setenv("OSTREL_INPUT_REPLAY", at("rep.txt").c_str(), 1);
    SessionInput input;
    const Result r = start(input);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "[ostrel:runtime] OSTREL_INPUT_RECORD and OSTREL_INPUT_REPLAY are mutually exclusive\n");

    // An empty value counts as unset.
    setenv("OSTREL_INPUT_REPLAY", "", 1);
    SessionInput other;
    const Result r2 = start(other, true);
    EXPECT_TRUE(r2.ok) << r2.err;
    EXPECT_TRUE(other.record.active);
    EXPECT_EQ(r2.out, "");
}

TEST_F(SessionInputStartTest, RecordingCreatesTheTraceWithItsHeader)
{
    const std::string path = at("rec.txt");
    setenv("OSTREL_INPUT_RECORD", path.c_str(), 1);
    SessionInput input;
    const Result r = start(input);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, "input_record=ENABLED path=\"" + path + "\"\ninput_replay=DISABLED\n");
    EXPECT_EQ(read(path), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");

    setenv("OSTREL_INPUT_RECORD", at("no/such/folder/rec.txt").c_str(), 1);
    SessionInput bad;
    const Result r2 = start(bad);
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.err, "[ostrel:runtime] could not create input trace " + at("no/such/folder/rec.txt") + "\n");
}

TEST_F(SessionInputStartTest, ReplayFailures)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file
        std::string line;     // expected message after the tag
    };
    const std::string path = at("rep.txt");
    const Case cases[] = {
        {"missing file", nullptr, "could not open input trace " + path},
        {"bad line", "# ostrel-keyinput-v1\n5,0x3FE\n10,0x400\n", "invalid input trace line: 10,0x400"},
        {"no events", "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n\n", "input trace has no events: " + path},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        if (c.content != nullptr) write("rep.txt", c.content);
        setenv("OSTREL_INPUT_REPLAY", path.c_str(), 1);
        SessionInput input;
        const Result r = start(input);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err, "[ostrel:runtime] " + c.line + "\n") << c.name;
        EXPECT_FALSE(input.replay.active) << c.name;
    }
}

TEST_F(SessionInputStartTest, ReplayAndAssistScriptLoad)
{
    const std::string path =
        write("rep.txt", "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n5,0x03FE\n9,0x03FF\n");
    setenv("OSTREL_INPUT_REPLAY", path.c_str(), 1);
    setenv("OSTREL_ASSIST_SCRIPT", "10:fast_on;20:fast_off", 1);
    SessionInput input;
    const Result r = start(input);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, "input_replay=ENABLED path=\"" + path + "\" events=2\nassist_script=ENABLED events=2\n");
    EXPECT_TRUE(input.replay.active);
    EXPECT_EQ(input.assist.events.size(), 2u);

    setenv("OSTREL_ASSIST_SCRIPT", "10:fast_on;5:fast_off", 1);
    SessionInput bad;
    const Result r2 = start(bad, true);
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.out, "");
    EXPECT_EQ(r2.err, "[ostrel:runtime] invalid Assist script event: 5:fast_off\n");
}

TEST_F(SessionInputStartTest, DemoInputOnlyHeadless)
{
    DemoInput demo;
    demo_input_setup(&demo, false);
    EXPECT_FALSE(demo.active);

    setenv("OSTREL_DEMO_INPUT", "", 1);  // any value, even empty
    demo_input_setup(&demo, false);
    EXPECT_TRUE(demo.active);
    EXPECT_EQ(demo.boss_strategy, "guardian_attempt");

    setenv("OSTREL_DEMO_INPUT", "walk", 1);
    setenv("OSTREL_BOSS_STRATEGY", "stand_fire", 1);
    demo_input_setup(&demo, true);
    EXPECT_FALSE(demo.active);
    demo_input_setup(&demo, false);
    EXPECT_TRUE(demo.active);
    EXPECT_EQ(demo.mode, "walk");
    EXPECT_EQ(demo.boss_strategy, "stand_fire");

    // Written once per new frame.
    auto io = std::make_unique<gba::GbaIo>();
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->frame_counter = 180;
    demo_input_apply(demo, *ppu, *io);
    EXPECT_EQ(io->host_keys, held(kKeyDown | kKeyA));
    io->set_host_keys(0x3FF);
    demo_input_apply(demo, *ppu, *io);
    EXPECT_EQ(io->host_keys, 0x3FF);
    ppu->frame_counter = 181;
    demo_input_apply(demo, *ppu, *io);
    EXPECT_EQ(io->host_keys, held(kKeyDown | kKeyA));
}

}  // namespace
