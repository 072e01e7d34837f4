// Generated text keeps the tick credit and the load latch in its locals: whatever
// runs outside a translated function (here the probe its calls out reach)
// sees them as if every tick and every load had gone to the runtime at once,
// and the function picks up what the call changed. Single transfers charge
// the costs of the bus, with the prefetch correction only for code in the
// GamePak ROM.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "guest_locals_text.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/scheduler_machine.h"
#include "runtime/video_marks_check.h"

namespace {

using gba::GbaBus;
using ostrel::test::Machine;

std::function<void()> g_probe;

uint32_t le(const uint8_t* p, uint32_t width)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

class GuestLocalsTest : public ::testing::Test {
protected:
    GuestLocalsTest() : rom(0x10000)
    {
        for (uint32_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 5 + 3);
        for (uint32_t i = 0; i < GbaBus::kMemorySize; ++i) m.bus->memory[i] = static_cast<uint8_t>(i * 7 + 1);
        m.bus->attach_rom(rom.data(), rom.size());
        runtime_set_active_bus(m.bus);
        g_cpu.R[15] = 0x08000200;
        runtime_request_full_checks();
        runtime_tick(1);  // a full tick, then a yield test that arms the credit
        EXPECT_FALSE(runtime_should_yield_fast());
    }
    ~GuestLocalsTest() override
    {
        g_probe = nullptr;
        m.bus->access_observer = nullptr;
        g_runtime_break_pc = 0;
    }

    Machine m;
    std::vector<uint8_t> rom;
};

// Ticks count on the local credit; a call out sees the credit they left,
// and a call that asks for full checks makes the next tick a full one.
TEST_F(GuestLocalsTest, CreditGoesOutAroundCallsAndComesBack)
{
    const int32_t credit = g_runtime_tick_credit;
    ASSERT_GT(credit, 100);
    std::vector<int32_t> seen;
    g_probe = [&] { seen.push_back(g_runtime_tick_credit); };
    const uint64_t clock = runtime_guest_clock();
    text_ticks(10, 20);
    EXPECT_EQ(seen, (std::vector<int32_t>{credit - 10, credit - 30}));
    EXPECT_EQ(runtime_guest_clock() - clock, 30u);

    seen.clear();
    g_probe = [&] {
        seen.push_back(g_runtime_tick_credit);
        if (seen.size() == 1) runtime_request_full_checks();
    };
    const int32_t again = g_runtime_tick_credit;
    text_ticks(10, 20);
    EXPECT_EQ(seen, (std::vector<int32_t>{again - 10, 0})) << "the second tick is a full one";
    EXPECT_EQ(runtime_guest_clock() - clock, 60u) << "each cycle counted once";
}

TEST_F(GuestLocalsTest, YieldTestTrustsTheCreditAndAsksTheRuntimeWithoutOne)
{
    int calls = 0;
    g_probe = [&] { ++calls; };
    g_runtime_break_pc = 0x08000300;  // its writers ask for full checks; this one does not
    EXPECT_EQ(text_should_yield(0x08000300), 0) << "a credit answers alone";
    runtime_request_full_checks();
    EXPECT_EQ(text_should_yield(0x08000300), 1) << "the full test sees the break address";
    g_runtime_break_pc = 0;
    EXPECT_EQ(text_should_yield(0x08000300), 0);
    EXPECT_EQ(calls, 2);
}

// A run takes its fast path only while the credit exceeds its bound; its
// cycles and instructions then reach the runtime with the next call out.
TEST_F(GuestLocalsTest, RunSpendsOnlyWhatTheCreditCovers)
{
    std::vector<int32_t> seen;
    g_probe = [&] { seen.push_back(g_runtime_tick_credit); };
    const int32_t credit = g_runtime_tick_credit;
    ASSERT_GT(credit, 100);
    const uint64_t insns = g_runtime_translated_insns[0];
    const uint64_t clock = runtime_guest_clock();
    EXPECT_EQ(text_run(static_cast<uint32_t>(credit - 1), 7, 3), 1);
    EXPECT_EQ(g_runtime_translated_insns[0], insns + 3);
    EXPECT_EQ(text_run(static_cast<uint32_t>(credit - 7), 1, 1), 0) << "the bound is not below the credit";
    EXPECT_EQ(seen, (std::vector<int32_t>{credit - 7, credit - 7}));
    EXPECT_EQ(runtime_guest_clock() - clock, 7u);
    EXPECT_EQ(g_runtime_translated_insns[0], insns + 3);
    runtime_request_full_checks();
    EXPECT_EQ(text_run(0, 0, 1), 0) << "no credit, no fast path";
}

// Pushes and returns to the top entry of the call-return stack run inline,
// others out of line, with the same stack; a return sends the credit out.
TEST_F(GuestLocalsTest, CallReturnStackInlineAndOutOfLine)
{
    std::vector<int32_t> seen;
    g_probe = [&] { seen.push_back(g_runtime_tick_credit); };
    const int32_t credit = g_runtime_tick_credit;
    const uint32_t depth = runtime_call_depth();
    text_tick_push(2, 0x08000101);
    text_tick_push(3, 0x08000204);
    ASSERT_EQ(runtime_call_depth(), depth + 2);
    EXPECT_EQ(runtime_call_stack_entries()[depth], 0x08000100u);
    EXPECT_EQ(runtime_call_stack_entries()[depth + 1], 0x08000204u);

    EXPECT_EQ(text_tick_return(4, 0x08000300), 0) << "no entry";
    EXPECT_EQ(runtime_call_depth(), depth + 2);
    EXPECT_EQ(text_tick_return(5, 0x08000101), 1) << "the deeper entry, out of line";
    EXPECT_EQ(runtime_call_depth(), depth);
    EXPECT_EQ(g_runtime_tick_credit, credit - 14) << "the return sent the credit out";

    text_tick_push(1, 0x08000400);
    EXPECT_EQ(text_tick_return(6, 0x08000401), 1) << "the top entry, inline";
    EXPECT_EQ(runtime_call_depth(), depth);
    EXPECT_EQ(g_runtime_tick_credit, credit - 21);
    EXPECT_EQ(seen, (std::vector<int32_t>{credit - 2, credit - 5, credit - 9, credit - 15}));

    // With the trace ring on, both go out of line and leave their events.
    runtime_trace_reset();
    g_runtime_trace_on = 1;
    text_tick_push(0, 0x08000500);
    EXPECT_EQ(text_tick_return(0, 0x08000500), 1);
    g_runtime_trace_on = 0;
    EXPECT_EQ(runtime_call_depth(), depth);
    EXPECT_EQ(runtime_trace_count(), 2u);
}

struct LoadCase {
    const char* what;
    uint32_t addr;
    bool counted;
};

// Plain memory and what goes out of line (I/O, past the image, save memory,
// nothing mapped): the bus's value and access count, the costs of
// runtime_mem_cycles, and the latches of the loading instruction at the
// next call out.
TEST_F(GuestLocalsTest, LoadsGiveTheBusValueCostAndLatches)
{
    const LoadCase cases[] = {
        {"EWRAM", 0x02000010, false},
        {"IWRAM mirror", 0x03FF8004, false},
        {"palette", 0x05000020, true},
        {"VRAM", 0x06000040, true},
        {"OAM", 0x07000008, true},
        {"ROM", 0x08000100, false},
        {"ROM mirror", 0x0A000400, false},
        {"I/O", 0x04000008, true},
        {"past the image", 0x08020000, false},
        {"nothing mapped", 0x01000000, true},
    };
    for (const LoadCase& c : cases) {
        for (const uint32_t width : {1u, 2u, 4u}) {
            SCOPED_TRACE(::testing::Message() << c.what << " width " << width);
            const uint32_t addr = c.addr & ~(width - 1u);
            m.bus->latch_pc = 0;
            m.bus->latch_thumb = 0;
            m.bus->bios_readable = 1;
            g_cpu.cpsr |= CPSR_T_BIT;  // as the Thumb code that loads runs
            uint32_t latch_pc = 0;
            g_probe = [&] { latch_pc = m.bus->latch_pc; };
            const uint32_t expected = width == 1   ? m.bus->read8(addr)
                                      : width == 2 ? m.bus->read16(addr)
                                                   : m.bus->read32(addr);
            const uint64_t before = g_runtime_observable_accesses;
            uint32_t cycles = 5;
            EXPECT_EQ(text_load(width, addr, 0x03000120, 1, &cycles), expected);
            EXPECT_EQ(cycles, 5u + runtime_mem_cycles(addr, width, 0));
            EXPECT_EQ(latch_pc, 0x03000120u) << "set by the time anything else runs";
            EXPECT_EQ(m.bus->latch_thumb, 1u);
            EXPECT_EQ(m.bus->bios_readable, 0u);
            EXPECT_EQ(g_runtime_observable_accesses - before, c.counted ? 1u : 0u);
        }
    }
}

// Whichever load came last, plain or out of line, leaves its latches.
TEST_F(GuestLocalsTest, TheLastLoadLeavesTheLatches)
{
    const struct {
        uint32_t first, second;
    } cases[] = {{0x02000000, 0x03000000}, {0x02000000, 0x04000004}, {0x04000004, 0x02000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
        g_probe = nullptr;
        text_two_loads(c.first, 0x08000110, c.second, 0x08000112, 1);
        EXPECT_EQ(m.bus->latch_pc, 0x08000112u);
    }
    text_two_loads(0x02000000, 0x03000010, 0x03000000, 0x03000014, 0);
    EXPECT_EQ(m.bus->latch_pc, 0x03000014u);
    EXPECT_EQ(m.bus->latch_thumb, 0u);
}

// The prefetch correction of a data access below the GamePak applies to code
// running from the GamePak ROM only, a load's with its internal cycle.
TEST_F(GuestLocalsTest, PrefetchCorrectionOnlyForCodeInTheRom)
{
    m.bus->write16(0x04000204, 0x4317);  // WS0 3/1 and the prefetcher on
    ASSERT_NE(g_runtime_waits.prefetch_enabled, 0u);
    const uint32_t mc = runtime_mem_cycles(0x02000000, 4, 0);
    for (const uint32_t pc : {0x08000100u, 0x0C000100u, 0x03000100u, 0x02000100u}) {
        SCOPED_TRACE(::testing::Message() << std::hex << pc);
        const bool rom_code = pc >= 0x08000000;
        GbaWaitStates table = g_runtime_waits;
        const uint32_t load_fix = rom_code ? GbaWaitStates::prefetch_adjust(table, mc + 1, pc, true) - (mc + 1) : 0;
        uint32_t cycles = 0;
        text_load(4, 0x02000000, pc, 1, &cycles);
        EXPECT_EQ(cycles, mc + load_fix);
        EXPECT_EQ(g_runtime_waits.prefetch_head, table.prefetch_head);

        const uint32_t store_fix = rom_code ? GbaWaitStates::prefetch_adjust(table, mc, pc, true) - mc : 0;
        cycles = 0;
        text_store(4, 0x02000000, 1, pc, &cycles);
        EXPECT_EQ(cycles, mc + store_fix);
    }
    // A data access in the ROM itself is never corrected.
    uint32_t cycles = 0;
    text_load(2, 0x08000000, 0x08000100, 1, &cycles);
    EXPECT_EQ(cycles, runtime_mem_cycles(0x08000000, 2, 0));
}

// A WAITCNT write made by what a call out reached switches the prefetcher
// for the function's next access, either way.
TEST_F(GuestLocalsTest, PrefetcherSwitchedByACallAppliesToTheNextLoad)
{
    const uint32_t pc = 0x08000100;
    for (const bool on_first : {false, true}) {
        SCOPED_TRACE(on_first ? "on, then off" : "off, then on");
        m.bus->write16(0x04000204, on_first ? 0x4317 : 0x0317);
        uint32_t expected[2] = {};
        for (int i = 0; i < 2; ++i) {
            const bool on = (i == 0) == on_first;
            const uint32_t mc = runtime_mem_cycles(0x02000000, 4, 0);
            GbaWaitStates table = g_runtime_waits;
            table.prefetch_enabled = on ? 1 : 0;
            expected[i] = mc + (on ? GbaWaitStates::prefetch_adjust(table, mc + 1, pc + 2 * i, true) - (mc + 1) : 0);
        }
        int calls = 0;
        g_probe = [&] {
            if (++calls == 1) m.bus->write16(0x04000204, on_first ? 0x0317 : 0x4317);
        };
        uint32_t first = 0, second = 0;
        text_load_call_load(0x02000000, pc, &first, &second);
        EXPECT_EQ(first, expected[0]);
        EXPECT_EQ(second, expected[1]);
        EXPECT_NE(first == runtime_mem_cycles(0x02000000, 4, 0), second == runtime_mem_cycles(0x02000000, 4, 0))
            << "exactly one of the loads is corrected";
    }
}

// Stores change what the bus's width rules change, cost runtime_mem_cycles,
// count once, and leave their trace event: the stored bytes at the address
// the memory stores at.
TEST_F(GuestLocalsTest, StoresFollowTheBusAndLeaveTheirTraceEvent)
{
    const struct {
        const char* what;
        uint32_t width, addr;
    } cases[] = {
        {"EWRAM word", 4, 0x02000102},   {"IWRAM halfword", 2, 0x03000011}, {"IWRAM byte", 1, 0x03000013},
        {"palette byte", 1, 0x05000021}, {"OAM byte", 1, 0x07000009},       {"VRAM byte", 1, 0x06000041},
        {"I/O halfword", 2, 0x04000010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reference = std::make_unique<GbaBus>();
        std::memcpy(reference->memory, m.bus->memory, GbaBus::kMemorySize);
        std::memcpy(reference->io.regs, m.bus->io.regs, sizeof reference->io.regs);
        const uint32_t value = 0xA1B2C3D4u;
        if (c.width == 4) reference->write32(c.addr, value);
        if (c.width == 2) reference->write16(c.addr, static_cast<uint16_t>(value));
        if (c.width == 1) reference->write8(c.addr, static_cast<uint8_t>(value));
        runtime_trace_reset();
        g_runtime_trace_on = 1;
        const uint64_t before = g_runtime_observable_accesses;
        uint32_t cycles = 0;
        text_store(c.width, c.addr, value, 0x03000200, &cycles);
        EXPECT_EQ(cycles, runtime_mem_cycles(c.addr, c.width, 0));
        EXPECT_EQ(g_runtime_observable_accesses - before, 1u);
        EXPECT_EQ(std::memcmp(m.bus->memory, reference->memory, GbaBus::kMemorySize), 0);
        RuntimeTraceEntry e{};
        ASSERT_EQ(runtime_trace_copy_last(&e, 1), 1u);
        EXPECT_EQ(e.kind, RUNTIME_TRACE_MEM_WRITE);
        EXPECT_EQ(e.pc, 0x03000200u);
        EXPECT_EQ(e.addr, c.addr & ~(c.width - 1u));
        EXPECT_EQ(e.value, c.width == 4 ? value : value & ((1u << (8 * c.width)) - 1u));
        EXPECT_EQ(e.aux, c.width);
    }
    g_runtime_trace_on = 0;
    runtime_trace_reset();
}

// Stores of translated code mark the blocks of video memory they reach, single
// stores and block stores alike, and stores to RAM mark none.
TEST_F(GuestLocalsTest, StoresMarkTheVideoBlocksTheyReach)
{
    const struct {
        const char* what;
        uint32_t addr, width, words;  // width 0: a block store of `words` words
        int first, last;              // blocks reached; -1: none
    } cases[] = {
        {"IWRAM word", 0x03000100, 4, 0, -1, -1},    {"palette byte", 0x05000201, 1, 0, 112, 112},
        {"VRAM halfword", 0x06012346, 2, 0, 72, 72}, {"OAM word", 0x07000008, 4, 0, 128, 128},
        {"EWRAM block", 0x02000040, 0, 4, -1, -1},   {"palette block", 0x050001F8, 0, 4, 111, 112},
        {"VRAM block", 0x06007FF8, 0, 4, 31, 32},    {"OAM block", 0x07000040, 0, 8, 128, 128},
    };
    GuestVideoMarks& marks = m.bus->video_marks.marks;
    uint64_t clock = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        marks.clock = ++clock;
        const GuestVideoMarks before = marks;
        if (c.width != 0) {
            uint32_t cycles = 0;
            text_store(c.width, c.addr, 0x13572468u, 0x08000100, &cycles);
        } else {
            std::vector<uint32_t> words(c.words, 0x2468ACE0u);
            EXPECT_EQ(text_block_store(c.addr, words.data(), c.words), 1) << "one host address";
        }
        ostrel::test::expect_marked(marks, before, c.first, c.last, clock);
    }
}

// An observer installed while the function runs (by what its call out
// reached) sees the function's next store.
TEST_F(GuestLocalsTest, AnObserverInstalledByACallSeesTheNextStore)
{
    std::vector<uint32_t> seen;
    gba::MemoryAccessObserver observer{};
    observer.context = &seen;
    observer.write = [](void* ctx, const gba::MemoryWriteEvent& ev) {
        static_cast<std::vector<uint32_t>*>(ctx)->push_back(ev.new_value);
        return 0;
    };
    int calls = 0;
    g_probe = [&] {
        if (++calls == 1) m.bus->access_observer = &observer;
    };
    text_store_call_store(0x03000040, 0x11111111u, 0x22222222u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x22222222u}));
    EXPECT_EQ(le(m.bus->iwram() + 0x40, 4), 0x22222222u);
}

}  // namespace

extern "C" void text_probe(void)
{
    if (g_probe) g_probe();
}
