// The command set: field parsers, the matching order, the control commands
// and their errors, on a real machine with fake session callbacks.
#include "tools/debug/debug_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/interpreter/interpreter.h"
#include "hardware/machine.h"
#include "platform/json.h"
#include "runtime/guest_time.h"
#include "support/non_regular_names.h"

namespace {

namespace fs = std::filesystem;

using ostrel::DebugCommandContext;

TEST(DebugFields, FindNumber)
{
    // The parser accepts a number bare or in quotes, after spaces, in decimal or with 0x in either
    // case. Signs, null and a bare 0x are no numbers. Overflow does not fail but keeps the low 64
    // bits: 18446744073709551617 is 2^64 + 1 and gives 1.
    const struct {
        const char* line;
        bool found;
        uint64_t value;
    } cases[] = {
        {"{\"addr\":16}", true, 16},
        {"{\"addr\": 16}", true, 16},
        {"{\"addr\":\"16\"}", true, 16},
        {"{\"addr\":0x1F}", true, 31},
        {"{\"addr\":\"0XfF\"}", true, 255},
        {"{\"addr\":\" 0x06017FFF\"}", true, 0x06017FFF},
        {"{\"addr\":0xffffffffffffffff1}", true, 0xfffffffffffffff1ull},  // wraps modulo 2^64
        {"{\"addr\":18446744073709551617}", true, 1},
        {"{\"addr\":007}", true, 7},
        {"{\"addr\":0}", true, 0},
        {"{\"addr\":0x}", false, 0},
        {"{\"addr\":\"0xg\"}", false, 0},
        {"{\"addr\":-1}", false, 0},
        {"{\"addr\":+1}", false, 0},
        {"{\"addr\":null}", false, 0},
        {"{\"addr\":}", false, 0},
        {"{\"addr\"", false, 0},
        {"{\"len\":4}", false, 0},
        {"{addr:4}", false, 0},
        // The first colon after the key's first occurrence decides.
        {"{\"note\":\"addr\",\"len\":9}", true, 9},
        {"{\"addr\",\"len\":\"0x9\"}", true, 9},
        {"{\"addr\":1,\"addr\":2}", true, 1},
    };
    for (const auto& c : cases) {
        uint64_t value = 12345;
        // The key is passed with its quotes, which is why the unquoted addr in one of the cases is
        // not found. The value is compared on success alone, so these cases leave open what a
        // failed parse does to the output.
        EXPECT_EQ(ostrel::debug_find_number(c.line, "\"addr\"", &value), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(DebugFields, FindString)
{
    // A value has to start with a quote after optional spaces; a tab in that place is refused. A
    // backslash is dropped and the next character kept as it is, so an escaped quote does not end
    // the string. Text that ends before the closing quote counts as not found, while an empty
    // string is found.
    const struct {
        const char* line;
        bool found;
        const char* value;
    } cases[] = {
        {"{\"path\":\"a.gbas\"}", true, "a.gbas"},
        {"{\"path\":   \"a b\"}", true, "a b"},
        {"{\"path\":\"\"}", true, ""},
        {"{\"path\":\"say \\\"hi\\\"\"}", true, "say \"hi\""},
        {"{\"path\":\"C:\\\\saves\\\\1\"}", true, "C:\\saves\\1"},
        {"{\"path\":\"line\\nfeed\"}", true, "linenfeed"},  // the escaped letter is taken literally
        {"{\"path\":\"open}", false, ""},
        {"{\"path\":\"ends in backslash\\", false, ""},
        {"{\"path\":42}", false, ""},
        {"{\"path\":\t\"tab\"}", false, ""},
        {"{\"file\":\"x\"}", false, ""},
    };
    for (const auto& c : cases) {
        std::string value = "untouched";
        EXPECT_EQ(ostrel::debug_find_string(c.line, "\"path\"", &value), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(DebugFields, LineHas)
{
    // This is a plain substring test, so an empty needle matches any line, even an empty one.
    EXPECT_TRUE(ostrel::debug_line_has("", ""));
    EXPECT_TRUE(ostrel::debug_line_has("abc", ""));
    EXPECT_FALSE(ostrel::debug_line_has("ab", "abc"));
    EXPECT_TRUE(ostrel::debug_line_has("xx\"step\"yy", "\"step\""));
    // The closing quote in the needle is what keeps step from matching step_inst; the command
    // rules depend on these quotes.
    EXPECT_FALSE(ostrel::debug_line_has("\"step_inst\"", "\"step\""));
}

TEST(DebugReplies, HelpersAndEscaping)
{
    // The old text must be gone afterwards: the reply helpers replace the string, while the append
    // helpers further down add to it.
    std::string reply = "old";
    ostrel::debug_reply_error(reply, "bad \"path\" C:\\x\n\t\x01\x1f caf\xc3\xa9");
    EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"bad \\\"path\\\" C:\\\\x\\n\\t\\u0001\\u001f caf\xc3\xa9\"}");
    ostrel::debug_reply_frame(reply, 18446744073709551615ull);
    EXPECT_EQ(reply, "{\"ok\":true,\"frame\":18446744073709551615}");
    reply = "{\"ok\":true";
    // The field brings its own leading comma and leaves the object open, so it can follow any
    // earlier member and the caller adds the closing brace. The largest 64-bit value shows that
    // numbers are printed unsigned.
    ostrel::debug_append_field(reply, "k", 18446744073709551615ull);
    EXPECT_EQ(reply, "{\"ok\":true,\"k\":18446744073709551615");
    reply.clear();
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // The surrounding quotes are part of what is appended, and each byte gives two lowercase
    // digits with its leading zero kept. With no bytes the result is still a valid empty string.
    ostrel::debug_append_hex(reply, bytes, 4);
    EXPECT_EQ(reply, "\"000fa0ff\"");
    reply.clear();
    ostrel::debug_append_hex(reply, bytes, 0);
    EXPECT_EQ(reply, "\"\"");
    std::string text;
    ostrel::json_escape(text, "a\tb\x7f\b\f", 6);
    EXPECT_EQ(text, "\"a\\tb\x7f\\u0008\\u000c\"");
    // Request bytes that are not UTF-8, echoed in an error, stay valid JSON text.
    ostrel::debug_reply_error(reply, "cannot open \xFF\xFEs\xC3");
    // The two stray bytes become one replacement character each, and so does the lead byte cut off
    // at the end of the text.
    EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"cannot open \\ufffd\\ufffds\\ufffd\"}");
}

// A machine and a context with every callback faked and logged.
class CommandTest : public ::testing::Test {
protected:
    CommandTest() : machine_(std::make_unique<gba::GbaMachine>())
    {
        // Each register holds a different value, r0 = 256 up to r15 = 271, so a reply that mixes
        // up two registers cannot match.
        for (uint32_t i = 0; i < 16; ++i) cpu_.R[i] = 0x100 + i;
        cpu_.cpsr = 0x6000001F;
        ctx_.cpu_regs = &cpu_;
        ctx_.bus = &machine_->bus;
        ctx_.ppu = &machine_->ppu;
        // The frame is counted first and taken back on failure. With steps_ok_ at 3 and frames_ at
        // 0, the fourth call raises the count to 4, finds it above 3, restores 3 and fails: four
        // calls logged, three frames passed.
        ctx_.step = [this](std::string& err) {
            calls_.push_back("step");
            ++frames_;
            if (steps_ok_ < 0 || static_cast<int>(frames_) <= steps_ok_) return true;
            --frames_;
            err = step_error_;
            return false;
        };
        // A set step_error_ makes this fail before any register or cycle count changes. Otherwise
        // one step moves pc by 2 and costs 3 cycles, which the replies must show.
        ctx_.step_inst = [this](std::string& err) {
            calls_.push_back("step_inst");
            if (!step_error_.empty()) {
                err = step_error_;
                return false;
            }
            cpu_.R[15] += 2;
            last_cycles_ = 3;
            cycles_ += 3;
            return true;
        };
        // There are two ways to fail: with a message through save_error_, or without one through
        // save_fails_. The second shows which text the handler supplies by itself.
        ctx_.savestate_save = [this](const std::string& path, std::string& err) {
            calls_.push_back("save " + path);
            err = save_error_;
            return save_error_.empty() && !save_fails_;
        };
        // The load changes pc, so the reply can only show the new address if the handler reads the
        // registers after the callback.
        ctx_.savestate_load = [this](const std::string& path, std::string& err) {
            calls_.push_back("load " + path);
            cpu_.R[15] = 0x08000abc;
            err = save_error_;
            return save_error_.empty() && !save_fails_;
        };
        // The returned number of records is the result; 0 stands for failure, with the reason in
        // err.
        ctx_.fp_save = [this](const std::string& path, std::string& err) {
            calls_.push_back("fp " + path);
            err = fp_error_;
            return fp_count_;
        };
        ctx_.misses_query = [this] {
            calls_.push_back("misses");
            return std::string("{\"ok\":true,\"misses\":[]}");
        };
        ctx_.run_continue = [this] { calls_.push_back("continue"); };
        ctx_.run_pause = [this] { calls_.push_back("pause"); };
        ctx_.run_status = [this] {
            calls_.push_back("status");
            return std::string("{\"ok\":true,\"run\":\"paused\",\"parked\":true}");
        };
        // The context holds pointers to these counters and not copies, so a change a test makes to
        // a member shows in the next reply.
        ctx_.steps = &counters_[0];
        ctx_.irq_entries = &counters_[1];
        ctx_.swi_entries = &counters_[2];
        ctx_.halt_steps = &counters_[3];
        ctx_.vblank_irqs_raised = &counters_[4];
        ctx_.cycles_elapsed = &cycles_;
        ctx_.last_step_cycles = &last_cycles_;
        ctx_.sync_frames = &frames_;
    }
    // The break address is a global that outlives the fixture. Clearing it keeps a test that sets
    // one from affecting those after it.
    ~CommandTest() override { g_runtime_break_pc = 0; }

    std::string run(const std::string& line)
    {
        // The stale text shows up in the comparison if a command leaves the reply untouched or
        // appends to it.
        std::string reply = "stale";
        quit_ = false;
        ostrel::debug_server_handle_line(ctx_, line.data(), line.size(), reply, quit_);
        return reply;
    }

    std::unique_ptr<gba::GbaMachine> machine_;
    GuestCpuState cpu_{};
    DebugCommandContext ctx_;
    std::vector<std::string> calls_;
    uint64_t frames_ = 0;
    int steps_ok_ = -1;       // frames that complete before step fails; -1: all
    std::string step_error_;  // why a step fails (step_inst fails when set)
    uint64_t counters_[5] = {1, 2, 3, 4, 5};
    uint64_t cycles_ = 1000;
    uint32_t last_cycles_ = 0;
    std::string save_error_;
    bool save_fails_ = false;
    unsigned fp_count_ = 42;  // records the fingerprint writer answers
    std::string fp_error_;
    bool quit_ = false;
};

TEST_F(CommandTest, MatchingOrder)
{
    // Commands are found by quoted words anywhere in the line, tested in a fixed order, and the
    // first rule that matches wins. Thus a quit line that also contains ping answers as ping and
    // does not quit. The bare word ping is accepted only as the whole line: with a trailing space
    // it is unknown.
    const struct {
        const char* line;
        const char* reply_start;  // the reply begins with this
        const char* call;         // the first callback run, "" for none
    } cases[] = {
        {"ping", "{\"ok\":true,\"who\":\"ostrel_native\"}", ""},
        {"{\"cmd\":\"ping\"}", "{\"ok\":true,\"who\":\"ostrel_native\"}", ""},
        {"\"ping\"", "{\"ok\":true,\"who\"", ""},
        {"pin", "{\"ok\":false,\"error\":\"unknown command\"}", ""},
        {"ping ", "{\"ok\":false,\"error\":\"unknown command\"}", ""},
        {"", "{\"ok\":false,\"error\":\"unknown command\"}", ""},
        {"{\"cmd\":\"nothing\"}", "{\"ok\":false,\"error\":\"unknown command\"}", ""},
        // A "frame" member makes a step request the frame command...
        {"{\"cmd\":\"step\",\"frame\":1}", "{\"ok\":true,\"frame\":0}", ""},
        // ...unless an "emu_ token is present too.
        {"{\"cmd\":\"step\",\"frame\":1,\"emu_mode\":1}", "{\"ok\":true,\"frame\":1}", "step"},
        {"{\"cmd\":\"step_inst\"}", "{\"ok\":true,\"pc\":273", "step_inst"},
        {"{\"cmd\":\"step_to_vblank\"}", "{\"ok\":true,\"frame\":1}", "step"},
        {"{\"cmd\":\"resume\"}", "{\"ok\":true,\"run\":\"running\"}", "continue"},
        {"{\"cmd\":\"continue\"}", "{\"ok\":true,\"run\":\"running\"}", "continue"},
        {"{\"cmd\":\"pause\"}", "{\"ok\":true,\"run\":\"paused\",\"parked\":true}", "pause"},
        {"{\"cmd\":\"run_status\"}", "{\"ok\":true,\"run\":\"paused\",\"parked\":true}", "status"},
        // The earlier rule wins when a line names two commands.
        {"{\"cmd\":\"quit\",\"why\":\"ping\"}", "{\"ok\":true,\"who\"", ""},
        {"{\"cmd\":\"savestate_load\",\"path\":\"p\",\"x\":\"fp_save\"}", "{\"ok\":true,\"count\":42}", "fp p"},
        {"{\"cmd\":\"registers\",\"x\":\"counters\"}", "{\"ok\":true,\"r0\":256", ""},
        {"{\"cmd\":\"misses\"}", "{\"ok\":true,\"misses\":[]}", "misses"},
        {"{\"cmd\":\"set_break_pc\",\"value\":0}", "{\"ok\":true}", ""},
    };
    for (const auto& c : cases) {
        // Both are reset per case because replies contain the frame number and the call check
        // looks at the first entry. The registers are not reset: the step_inst case expects pc
        // 273, that is 271 + 2, and must stay the first to move it.
        calls_.clear();
        frames_ = 0;
        const std::string reply = run(c.line);
        EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u) << c.line << " -> " << reply;
        if (*c.call == 0) {
            EXPECT_TRUE(calls_.empty()) << c.line;
        } else {
            // An assertion that ends the test guards the next line, which reads the first element.
            ASSERT_FALSE(calls_.empty()) << c.line;
            EXPECT_EQ(calls_[0], c.call) << c.line;
        }
        EXPECT_FALSE(quit_) << c.line;
    }
}

TEST_F(CommandTest, RunFrames)
{
    // The calls column includes the step that failed: three good frames and one failure make four.
    // The limit of 1,000,000 is itself allowed, and one more is refused before any step runs. A
    // negative n reads as missing because the number parser takes no sign.
    const struct {
        const char* line;
        int steps_ok;
        const char* error;  // why the failing step failed
        const char* reply;
        size_t calls;
    } cases[] = {
        {"{\"cmd\":\"run_frames\",\"n\":0}", -1, "", "{\"ok\":true,\"frames\":0,\"frame\":0}", 0},
        {"{\"cmd\":\"run_frames\",\"n\":3}", -1, "", "{\"ok\":true,\"frames\":3,\"frame\":3}", 3},
        {"{\"cmd\":\"run_frames\",\"n\":\"0x10\"}", -1, "", "{\"ok\":true,\"frames\":16,\"frame\":16}", 16},
        {"{\"cmd\":\"run_frames\",\"n\":10}", 3, "", "{\"ok\":false,\"frames\":3,\"frame\":3}", 4},
        // Cut short with a reason: the frames that passed and why no more did.
        {"{\"cmd\":\"run_frames\",\"n\":10}", 3, "stuck \"here\"",
         "{\"ok\":false,\"frames\":3,\"frame\":3,\"error\":\"stuck \\\"here\\\"\"}", 4},
        {"{\"cmd\":\"run_frames\",\"n\":10}", 0, "stuck", "{\"ok\":false,\"frames\":0,\"frame\":0,\"error\":\"stuck\"}",
         1},
        {"{\"cmd\":\"run_frames\",\"n\":1000000}", -1, "", "{\"ok\":true,\"frames\":1000000,\"frame\":1000000}",
         1000000},
        {"{\"cmd\":\"run_frames\",\"n\":1000001}", -1, "", "{\"ok\":false,\"error\":\"n too large\"}", 0},
        {"{\"cmd\":\"run_frames\"}", -1, "", "{\"ok\":false,\"error\":\"missing n\"}", 0},
        {"{\"cmd\":\"run_frames\",\"n\":-1}", -1, "", "{\"ok\":false,\"error\":\"missing n\"}", 0},
    };
    for (const auto& c : cases) {
        calls_.clear();
        frames_ = 0;
        steps_ok_ = c.steps_ok;
        // An empty error drops the error member from the reply, while a text is added to it in
        // escaped form.
        step_error_ = c.error;
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_EQ(calls_.size(), c.calls) << c.line;
    }
}

TEST_F(CommandTest, RunFramesSetsKeysBeforeTheFirstFrame)
{
    uint16_t seen = 0;
    // This step replaces the fixture's and reads the key register at the time the frame would run,
    // so a key set too late would be seen. It does not advance frames_, hence frame 0 in the
    // reply.
    ctx_.step = [&](std::string&) {
        seen = machine_->bus.io.read16(0x130);
        return true;
    };
    EXPECT_EQ(run("{\"cmd\":\"run_frames\",\"n\":1,\"keyinput\":\"0xFFFE\"}"),
              "{\"ok\":true,\"frames\":1,\"frame\":0}");
    EXPECT_EQ(seen, 0x3FE);  // A held, only the ten key bits kept
    // Without a bus the keys cannot be set, and the command gives up before the first step: seen
    // keeps its 0.
    ctx_.bus = nullptr;
    seen = 0;
    EXPECT_EQ(run("{\"cmd\":\"run_frames\",\"n\":1,\"keyinput\":1}"), "{\"ok\":false,\"error\":\"bus unavailable\"}");
    EXPECT_EQ(seen, 0);
}

TEST_F(CommandTest, StepInstReportsTheStep)
{
    cpu_.R[15] = 0x08000100;
    frames_ = 7;
    // pc is 0x08000100 + 2 = 134217986, and the elapsed cycles are 1000 + 3. All values are those
    // after the step. r15 is not repeated in the register list because pc already stands at the
    // front.
    std::string expected = "{\"ok\":true,\"pc\":134217986,\"frame\":7,\"cycles\":3,\"cycles_elapsed\":1003";
    for (int i = 0; i < 15; ++i) expected += ",\"r" + std::to_string(i) + "\":" + std::to_string(0x100 + i);
    expected += ",\"cpsr\":1610612767}";
    EXPECT_EQ(run("{\"cmd\":\"step_inst\"}"), expected);
}

// A step that did not end says why; a step_inst that did not come back
// reads no register (the guest may still run it).
TEST_F(CommandTest, StepsCutShortSayWhy)
{
    frames_ = 7;
    // With no frame allowed, the fake counts up to 8, goes back to 7 and fails, so the reply names
    // the frame reached before the step.
    steps_ok_ = 0;
    EXPECT_EQ(run("{\"cmd\":\"step\"}"), "{\"ok\":false,\"frame\":7}");
    step_error_ = "not finished";
    EXPECT_EQ(run("{\"cmd\":\"step\"}"), "{\"ok\":false,\"frame\":7,\"error\":\"not finished\"}");
    EXPECT_EQ(run("{\"cmd\":\"step_to_vblank\"}"), "{\"ok\":false,\"frame\":7,\"error\":\"not finished\"}");
    EXPECT_EQ(run("{\"cmd\":\"step_inst\"}"), "{\"ok\":false,\"frame\":7,\"error\":\"not finished\"}");
    // The log shows that step_to_vblank goes through the same step callback, and that each command
    // called its callback once without a retry.
    EXPECT_EQ(calls_, (std::vector<std::string>{"step", "step", "step", "step_inst"}));
}

TEST_F(CommandTest, Registers)
{
    std::string expected = "{\"ok\":true";
    for (int i = 0; i < 16; ++i) expected += ",\"r" + std::to_string(i) + "\":" + std::to_string(0x100 + i);
    EXPECT_EQ(run("{\"cmd\":\"registers\"}"), expected + ",\"cpsr\":1610612767}");

    // From the interpreter's record: CPSR rebuilt from its flag and mode bytes.
    armv4t::InterpCpuState interp;
    interp.R[15] = 0x1234;
    interp.flags = armv4t::kFlagN | armv4t::kFlagC | armv4t::kFlagI | armv4t::kFlagT | 0x80;
    interp.mode = 0xE0 | 0x12;
    // The interpreter's record is tried with cpu_regs cleared, so it has to be the fallback that
    // answers. With both pointers null the command reports an error.
    ctx_.cpu_regs = nullptr;
    ctx_.interp_cpu = &interp;
    const std::string reply = run("{\"cmd\":\"registers\"}");
    EXPECT_NE(reply.find(",\"r15\":4660,\"cpsr\":2684354738}"), std::string::npos) << reply;  // 0xA00000B2

    ctx_.interp_cpu = nullptr;
    EXPECT_EQ(run("{\"cmd\":\"registers\"}"), "{\"ok\":false,\"error\":\"cpu unavailable\"}");
}

TEST_F(CommandTest, CountersAndFrame)
{
    // Each counter starts with its own number from 1 to 5, so two pointers wired to each other's
    // field would show.
    EXPECT_EQ(run("{\"cmd\":\"counters\"}"),
              "{\"ok\":true,\"steps\":1,\"irq_entries\":2,\"swi_entries\":3,\"halt_steps\":4,"
              "\"vblank_irqs_raised\":5,\"cycles_elapsed\":1000,\"last_step_cycles\":0,\"sync_frames\":0}");
    frames_ = 9;
    EXPECT_EQ(run("{\"cmd\":\"frame\"}"), "{\"ok\":true,\"frame\":9}");
    // Without the session's frame count, the PPU's.
    ctx_.sync_frames = nullptr;
    // The frame number has three sources in turn: the session's count, the PPU's counter and, with
    // neither, 0. The command does not fail for lack of them.
    machine_->ppu.frame_counter = 77;
    EXPECT_EQ(run("{\"cmd\":\"frame\"}"), "{\"ok\":true,\"frame\":77}");
    ctx_.ppu = nullptr;
    EXPECT_EQ(run("{\"cmd\":\"frame\"}"), "{\"ok\":true,\"frame\":0}");
}

TEST_F(CommandTest, ObserveContextAnswersWithoutCallbacks)
{
    // What a window session wires: the machine and run_status only.
    DebugCommandContext observe;
    observe.cpu_regs = &cpu_;
    observe.bus = &machine_->bus;
    observe.ppu = &machine_->ppu;
    observe.run_status = [] { return std::string("{\"ok\":true,\"run\":\"windowed\"}"); };
    // Assigning the whole context drops the fixture's callbacks and counter pointers, so none of
    // the fakes can answer by accident.
    ctx_ = observe;
    // A missing callback gives an error that names it, but some commands still succeed: counters
    // prints 0 for each absent pointer, continue reports running, and pause passes on the
    // run_status text.
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"{\"cmd\":\"step\"}", "{\"ok\":false,\"error\":\"step callback not wired\"}"},
        {"{\"cmd\":\"run_frames\",\"n\":1}", "{\"ok\":false,\"error\":\"step callback not wired\"}"},
        {"{\"cmd\":\"step_inst\"}", "{\"ok\":false,\"error\":\"step_inst callback not wired\"}"},
        {"{\"cmd\":\"counters\"}",
         "{\"ok\":true,\"steps\":0,\"irq_entries\":0,\"swi_entries\":0,\"halt_steps\":0,\"vblank_irqs_raised\":0,"
         "\"cycles_elapsed\":0,\"last_step_cycles\":0,\"sync_frames\":0}"},
        {"{\"cmd\":\"continue\"}", "{\"ok\":true,\"run\":\"running\"}"},
        {"{\"cmd\":\"pause\"}", "{\"ok\":true,\"run\":\"windowed\"}"},
        {"{\"cmd\":\"misses\"}", "{\"ok\":false,\"error\":\"misses_query callback not wired\"}"},
        {"{\"cmd\":\"savestate_save\",\"path\":\"x\"}",
         "{\"ok\":false,\"error\":\"savestate_save callback not wired\"}"},
        {"{\"cmd\":\"savestate_load\",\"path\":\"x\"}",
         "{\"ok\":false,\"error\":\"savestate_load callback not wired\"}"},
        {"{\"cmd\":\"fp_save\",\"path\":\"x\"}",
         "{\"ok\":false,\"error\":\"fp_save callback not wired (insn fingerprinting unavailable)\"}"},
        {"{\"cmd\":\"runtime_trace\"}", "{\"ok\":false,\"error\":\"runtime trace unavailable\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
    ctx_.run_status = nullptr;
    // With run_status gone as well, pause falls back to a fixed reply, whereas run_status has
    // nothing to report and fails.
    EXPECT_EQ(run("{\"cmd\":\"pause\"}"), "{\"ok\":true,\"run\":\"paused\"}");
    EXPECT_EQ(run("{\"cmd\":\"run_status\"}"), "{\"ok\":false,\"error\":\"no run_status\"}");
}

TEST_F(CommandTest, Savestates)
{
    // An empty path and a path that is no string are treated like an absent one, and the callback
    // is not run. A path with escapes reaches the callback decoded, as a"b\c, and is escaped again
    // in the reply. The pc after a load is 0x08000abc, or 134220476.
    const struct {
        const char* line;
        const char* reply;
        const char* call;  // "" when no callback may run
    } cases[] = {
        {"{\"cmd\":\"savestate_save\"}", "{\"ok\":false,\"error\":\"missing path\"}", ""},
        {"{\"cmd\":\"savestate_save\",\"path\":\"\"}", "{\"ok\":false,\"error\":\"missing path\"}", ""},
        {"{\"cmd\":\"savestate_save\",\"path\":7}", "{\"ok\":false,\"error\":\"missing path\"}", ""},
        {"{\"cmd\":\"savestate_save\",\"path\":\"s/a.gbas\"}", "{\"ok\":true,\"saved\":\"s/a.gbas\"}", "save s/a.gbas"},
        {"{\"cmd\":\"savestate_save\",\"path\":\"a\\\"b\\\\c\"}", "{\"ok\":true,\"saved\":\"a\\\"b\\\\c\"}",
         "save a\"b\\c"},
        {"{\"cmd\":\"savestate_load\",\"path\":\"\"}", "{\"ok\":false,\"error\":\"missing path\"}", ""},
        {"{\"cmd\":\"savestate_load\",\"path\":\"a.gbas\"}", "{\"ok\":true,\"pc\":134220476,\"frame\":0}",
         "load a.gbas"},
        {"{\"cmd\":\"fp_save\"}", "{\"ok\":false,\"error\":\"missing path\"}", ""},
        {"{\"cmd\":\"fp_save\",\"path\":\"f.gfp\"}", "{\"ok\":true,\"count\":42}", "fp f.gfp"},
    };
    for (const auto& c : cases) {
        calls_.clear();
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        if (*c.call == 0) {
            EXPECT_TRUE(calls_.empty()) << c.line;
        } else {
            // Comparing the whole list also catches a second call, not just a wrong path.
            EXPECT_EQ(calls_, std::vector<std::string>{c.call}) << c.line;
        }
    }
}

TEST_F(CommandTest, SavestateFailuresPassTheMessageOn)
{
    // With an empty message, the handler names the failed command itself. Once the callback gives
    // a message, that text takes its place, with quotes escaped and the UTF-8 dash left as it is.
    save_fails_ = true;
    EXPECT_EQ(run("{\"cmd\":\"savestate_save\",\"path\":\"a\"}"), "{\"ok\":false,\"error\":\"savestate_save failed\"}");
    EXPECT_EQ(run("{\"cmd\":\"savestate_load\",\"path\":\"a\"}"), "{\"ok\":false,\"error\":\"savestate_load failed\"}");
    save_error_ = "snapshot: cannot open \"a\"";
    EXPECT_EQ(run("{\"cmd\":\"savestate_save\",\"path\":\"a\"}"),
              "{\"ok\":false,\"error\":\"snapshot: cannot open \\\"a\\\"\"}");
    save_error_ = "core not parked (running/wedged) \xe2\x80\x94 pause first";
    EXPECT_EQ(run("{\"cmd\":\"savestate_load\",\"path\":\"a\"}"),
              "{\"ok\":false,\"error\":\"core not parked (running/wedged) \xe2\x80\x94 pause first\"}");
}

// A fingerprint writer that wrote no record wrote no file: the reply says
// so, with the writer's reason.
TEST_F(CommandTest, FpSaveThatWritesNothingFails)
{
    // The count alone decides the failure: at 0 the command fails even without a reason from the
    // writer, and a reason replaces the general text when there is one.
    fp_count_ = 0;
    EXPECT_EQ(run("{\"cmd\":\"fp_save\",\"path\":\"a\"}"), "{\"ok\":false,\"error\":\"fp_save wrote nothing\"}");
    fp_error_ = "could not write \"a\": No such file or directory";
    EXPECT_EQ(run("{\"cmd\":\"fp_save\",\"path\":\"a\"}"),
              "{\"ok\":false,\"error\":\"could not write \\\"a\\\": No such file or directory\"}");
}

// The commands that write a file refuse a path held by anything but a
// regular file before their writer runs; a regular file or a free name
// reaches it.
TEST_F(CommandTest, WritersTakeOnlyARegularFileOrAFreeName)
{
    std::string folder = ::testing::TempDir() + "debug-paths-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and folder then holds the real name.
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const auto at = [&](const char* name) { return folder + "/" + name; };
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // a command looks at it.
    std::ofstream(at("old.state")) << "old";
    const std::vector<ostrel_test::NonRegularName> refused = ostrel_test::plant_non_regular_names(folder);
    for (const char* cmd : {"savestate_save", "fp_save"}) {
        for (const auto& c : refused) {
            calls_.clear();
            const std::string line = std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"" + c.path + "\"}";
            EXPECT_EQ(run(line),
                      std::string("{\"ok\":false,\"error\":\"not a regular file (") + c.what + "): " + c.path + "\"}")
                << line;
            // The empty call log shows that the refusal comes from the handler's check on the
            // path, ahead of the callback.
            EXPECT_TRUE(calls_.empty()) << line;
        }
        // The fake writers create no file, so new.state is still a free name when the second
        // command reaches it.
        for (const std::string& path : {at("old.state"), at("new.state")}) {
            calls_.clear();
            const std::string reply = run(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"" + path + "\"}");
            EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
            EXPECT_EQ(calls_.size(), 1u) << path;
        }
    }
    // A refusal must leave the disk as it was: nothing has been created under this name, and the
    // text of the victim file is unchanged.
    EXPECT_FALSE(fs::exists(at("nowhere")));
    std::ifstream victim(at("victim"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), ostrel_test::kVictimText);
    fs::remove_all(folder);
}

TEST_F(CommandTest, KeysAndBreakPoint)
{
    EXPECT_EQ(run("{\"cmd\":\"set_keyinput\",\"value\":\"0x3F7\"}"), "{\"ok\":true}");
    EXPECT_EQ(machine_->bus.io.read16(0x130), 0x3F7);
    EXPECT_EQ(run("{\"cmd\":\"set_keyinput\",\"value\":65535}"), "{\"ok\":true}");
    // The register keeps ten bits, so 65535 reads back as 0x3FF, which means no key held, since a
    // pressed key is a 0 bit.
    EXPECT_EQ(machine_->bus.io.read16(0x130), 0x3FF);
    EXPECT_EQ(run("{\"cmd\":\"set_keyinput\"}"), "{\"ok\":false,\"error\":\"missing value\"}");

    // The flag is cleared first, so that a nonzero value below can be put down to the command.
    g_runtime_yield_flag = 0;
    EXPECT_EQ(run("{\"cmd\":\"set_break_pc\",\"value\":\"0x108000123\"}"), "{\"ok\":true}");
    EXPECT_EQ(g_runtime_break_pc, 0x08000123u);  // the low 32 bits
    EXPECT_NE(g_runtime_yield_flag, 0);          // the next yield test sees it
    EXPECT_EQ(run("{\"cmd\":\"set_break_pc\"}"), "{\"ok\":false,\"error\":\"missing value\"}");
    // A request without a value changes nothing: the earlier address is still set. Removing the
    // break point takes an explicit 0.
    EXPECT_EQ(g_runtime_break_pc, 0x08000123u);
    EXPECT_EQ(run("{\"cmd\":\"set_break_pc\",\"value\":0}"), "{\"ok\":true}");
    EXPECT_EQ(g_runtime_break_pc, 0u);

    ctx_.bus = nullptr;
    EXPECT_EQ(run("{\"cmd\":\"set_keyinput\",\"value\":1}"), "{\"ok\":false,\"error\":\"bus unavailable\"}");
}

TEST_F(CommandTest, QuitSetsTheFlag)
{
    EXPECT_EQ(run("{\"cmd\":\"quit\"}"), "{\"ok\":true,\"bye\":true}");
    // The handler only reports the wish to end through this flag; the reply is still filled in and
    // has to reach the client.
    EXPECT_TRUE(quit_);
}

TEST_F(CommandTest, PrehandlerSeesEveryLineFirst)
{
    std::vector<std::string> offered;
    // Returning true ends the handling with the reply set here, and false passes the line on to
    // the built-in commands. The touch_status line below also contains ping, which would answer if
    // the built-in rules came first.
    ctx_.prehandler = [&](const std::string& line, std::string& reply) {
        offered.push_back(line);
        if (line.find("\"touch_status\"") == std::string::npos) return false;
        reply = "{\"ok\":true,\"touch\":1}";
        return true;
    };
    EXPECT_EQ(run("{\"cmd\":\"touch_status\",\"x\":\"ping\"}"), "{\"ok\":true,\"touch\":1}");
    EXPECT_EQ(run("ping"), "{\"ok\":true,\"who\":\"ostrel_native\"}");
    EXPECT_EQ(run(""), "{\"ok\":false,\"error\":\"unknown command\"}");
    // Lines the prehandler declines are offered to it all the same, the empty line included, each
    // once and unchanged.
    EXPECT_EQ(offered, (std::vector<std::string>{"{\"cmd\":\"touch_status\",\"x\":\"ping\"}", "ping", ""}));
}

TEST_F(CommandTest, MachineGateDecidesWhereMachineCommandsRun)
{
    bool open = false;
    int gated = 0;
    // The gate receives the command's work as a function and decides whether to run it. When it
    // returns false, body has not run and err becomes the reply's error.
    ctx_.machine_access = [&](const std::function<void()>& body, std::string& err) {
        ++gated;
        if (!open) {
            err = "core not parked (running/wedged) \xe2\x80\x94 pause first";
            return false;
        }
        body();
        return true;
    };
    const std::string refused =
        "{\"ok\":false,\"error\":\"core not parked (running/wedged) \xe2\x80\x94 pause first\"}";
    // The list mixes reads, register access, stepping and writes, because a refused gate has to
    // stop each kind of them alike.
    const char* machine_lines[] = {
        "{\"cmd\":\"read_iwram\",\"addr\":0,\"len\":1}",
        "{\"cmd\":\"read_io\",\"addr\":0,\"len\":1}",
        "{\"cmd\":\"registers\"}",
        "{\"cmd\":\"step_inst\"}",
        "{\"cmd\":\"set_keyinput\",\"value\":0}",
        "{\"cmd\":\"screenshot\"}",
        "{\"cmd\":\"state_hash\"}",
        "{\"cmd\":\"audio_samples\"}",
        "{\"cmd\":\"ppu_state\"}",
        "{\"cmd\":\"run_frames\",\"n\":2,\"keyinput\":0}",
        "{\"cmd\":\"set_break_pc\",\"value\":4}",
    };
    for (const char* line : machine_lines) {
        calls_.clear();
        gated = 0;
        EXPECT_EQ(run(line), refused) << line;
        // One request asks the gate once: a refusal is neither retried nor followed by a second
        // attempt inside the same command.
        EXPECT_EQ(gated, 1) << line;
        EXPECT_TRUE(calls_.empty()) << line;  // neither step_inst nor step ran
    }
    // The replies alone would not show a write made ahead of the gate, so the key register and the
    // break address are checked as well. 0x3FF is the state with no key held.
    EXPECT_EQ(machine_->bus.io.read16(0x130), 0x3FF);  // no key was set
    EXPECT_EQ(g_runtime_break_pc, 0u);                 // nor a break address

    // Commands that leave the machine to the session's callbacks pass the gate by.
    gated = 0;
    EXPECT_EQ(run("ping"), "{\"ok\":true,\"who\":\"ostrel_native\"}");
    EXPECT_EQ(run("{\"cmd\":\"step\"}"), "{\"ok\":true,\"frame\":1}");
    EXPECT_EQ(run("{\"cmd\":\"savestate_save\",\"path\":\"p\"}"), "{\"ok\":true,\"saved\":\"p\"}");
    // These commands ran although the gate was still closed, so they cannot have asked it.
    EXPECT_EQ(gated, 0);

    open = true;
    EXPECT_EQ(run("{\"cmd\":\"set_keyinput\",\"value\":0}"), "{\"ok\":true}");
    // The value 0 clears the ten key bits, so every key counts as held, and the register proves
    // that body really ran.
    EXPECT_EQ(machine_->bus.io.read16(0x130), 0);
    EXPECT_EQ(run("{\"cmd\":\"read_iwram\",\"addr\":0,\"len\":1}"),
              "{\"ok\":true,\"base\":50331648,\"len\":1,\"data\":\"00\"}");
    EXPECT_EQ(run("{\"cmd\":\"set_break_pc\",\"value\":4}"), "{\"ok\":true}");
    EXPECT_EQ(g_runtime_break_pc, 4u);
    // Three commands went through the open gate, one pass for each.
    EXPECT_EQ(gated, 3);
}

}  // namespace
