#include "runtime/interp/interp_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "platform/stop_request.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/swi.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/miss_log.h"
#include "runtime/heal/miss_path.h"
#include "runtime/heal/mod_hooks.h"
#include "runtime/heal/self_heal.h"
#include "runtime/interp/globals.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"

namespace {

// ARM and Thumb encodings used by the programs below.
constexpr uint32_t kArmMovR0_1 = 0xE3A00001;    // mov r0, #1
constexpr uint32_t kArmMovR0_7 = 0xE3A00007;    // mov r0, #7
constexpr uint32_t kArmAddR0_1 = 0xE2800001;    // add r0, r0, #1
constexpr uint32_t kArmBxLr = 0xE12FFF1E;       // bx lr
constexpr uint32_t kArmBxR1 = 0xE12FFF11;       // bx r1
constexpr uint32_t kArmBSelf = 0xEAFFFFFE;      // b .
constexpr uint32_t kArmSwi5 = 0xEF050000;       // swi 0x50000
constexpr uint32_t kArmStrbR0R1 = 0xE5C10000;   // strb r0, [r1]
constexpr uint32_t kArmLdrhR0R1 = 0xE1D100B0;   // ldrh r0, [r1]
constexpr uint32_t kArmSubsPcLr4 = 0xE25EF004;  // subs pc, lr, #4
constexpr uint32_t kArmUndefined = 0xE7F000F0;  // permanently undefined space
constexpr uint16_t kThumbMovR0_5 = 0x2005;      // movs r0, #5
constexpr uint16_t kThumbBxLr = 0x4770;         // bx lr
constexpr uint16_t kThumbSwi6 = 0xDF06;         // swi 6

constexpr uint32_t kCode = 0x03000000u;  // IWRAM
constexpr uint32_t kSpin = 0x03000100u;  // holds `b .`

// A machine with the bus and PPU current, CPU in SYS mode, empty call-return
// stack and a fresh miss log.
class InterpPathsTest : public testing::Test {
protected:
    void SetUp() override
    {
        saved_cpu_ = g_cpu;
        saved_swi_hook_ = g_runtime_swi_hook;
        g_runtime_swi_hook = nullptr;
        bus_ = std::make_unique<gba::GbaBus>();
        ppu_ = std::make_unique<gba::GbaPpu>();
        runtime_set_active_bus(bus_.get());
        runtime_set_active_ppu(ppu_.get());
        g_cpu = GuestCpuState{};
        g_cpu.cpsr = CPU_MODE_SYS;
        g_cpu.R[13] = 0x03007F00u;
        runtime_end_session();
        g_runtime_irq_depth = 0;
        g_runtime_irq_return_depth = 0;
        g_runtime_break_pc = 0;
        g_runtime_vblank_starts = 0;
        g_runtime_last_yield_vblank = 0;
        // Cycles an earlier case counted but never applied would advance
        // this case's fresh PPU; its fast ticks are settled and disarmed first.
        runtime_request_full_checks();
        g_runtime_pending_cycles = 0;
        g_runtime_dma_stolen = 0;
        g_runtime_interp_pc_hook = nullptr;
        g_runtime_insn_trace = 0;
        ostrel::self_heal_reset();
        put_arm(kSpin, kArmBSelf);
    }

    void TearDown() override
    {
        runtime_end_session();
        g_runtime_irq_depth = 0;
        g_runtime_interp_pc_hook = nullptr;
        g_runtime_insn_trace = 0;
        g_runtime_trace_on = 0;
        g_runtime_swi_hook = saved_swi_hook_;
        runtime_set_active_bus(nullptr);
        runtime_set_active_ppu(nullptr);
        bus_->bios = nullptr;
        ostrel::self_heal_reset();
        g_cpu = saved_cpu_;
    }

    uint8_t* host(uint32_t addr)
    {
        if ((addr >> 24) == 0x03) return bus_->iwram() + (addr & 0x7FFF);
        return bus_->ewram() + (addr & 0x3FFFF);
    }
    void put_arm(uint32_t addr, uint32_t word) { std::memcpy(host(addr), &word, 4); }
    void put_arm(uint32_t addr, std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) {
            put_arm(addr, w);
            addr += 4;
        }
    }
    void put_thumb(uint32_t addr, std::initializer_list<uint16_t> halves)
    {
        for (uint16_t h : halves) {
            std::memcpy(host(addr), &h, 2);
            addr += 2;
        }
    }
    uint32_t word_at(uint32_t addr)
    {
        uint32_t v;
        std::memcpy(&v, host(addr), 4);
        return v;
    }
    // A BIOS image holding ARM words from `offset` on.
    void load_bios(uint32_t offset, std::initializer_list<uint32_t> words)
    {
        bios_.loaded = true;
        for (uint32_t w : words) {
            std::memcpy(bios_.data.data() + offset, &w, 4);
            offset += 4;
        }
        bus_->bios = &bios_;
    }

    // A BIOS interrupt vector that acknowledges VBlank and returns.
    void load_vblank_handler()
    {
        load_bios(0x18, {
                            0xE3A02301,  // mov  r2, #0x04000000
                            0xE2822C02,  // add  r2, r2, #0x200
                            0xE3A03001,  // mov  r3, #1
                            0xE1C230B2,  // strh r3, [r2, #2]   IF = vblank
                            kArmSubsPcLr4,
                        });
    }

    std::unique_ptr<gba::GbaBus> bus_;
    std::unique_ptr<gba::GbaPpu> ppu_;
    gba::GbaBiosImage bios_;
    GuestCpuState saved_cpu_{};
    RuntimeSwiHook saved_swi_hook_ = nullptr;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- ForceInterpBus ----------------------------------------------------------

TEST_F(InterpPathsTest, ForceInterpBusGoesThroughTheRuntimeBusFunctions)
{
    ostrel::ForceInterpBus fb(bus_.get());
    const uint64_t before = g_runtime_observable_accesses;
    fb.write32(0x03000400u, 0x11223344u);
    fb.write16(0x03000404u, 0x5566u);
    fb.write8(0x03000406u, 0x77u);
    EXPECT_EQ(g_runtime_observable_accesses, before + 3) << "every write through the runtime counts";
    EXPECT_EQ(fb.read32(0x03000400u), 0x11223344u);
    EXPECT_EQ(fb.read16(0x03000404u), 0x5566u);
    EXPECT_EQ(fb.read8(0x03000406u), 0x77u);

    g_cpu.R[15] = 0x08000ABCu;
    fb.read16(0x04000006u);
    EXPECT_EQ(g_runtime_last_io_pc, 0x08000ABCu);
    EXPECT_EQ(g_runtime_last_io_width, 2u);
    EXPECT_EQ(g_runtime_last_io_addr, 0x04000006u);

    for (uint32_t addr : {0x02000000u, 0x03000000u, 0x04000000u, 0x08000000u, 0x0E000000u}) {
        for (bool seq : {false, true}) {
            EXPECT_EQ(fb.access_cycles(addr, 4, seq), bus_->access_cycles(addr, 4, seq));
            EXPECT_EQ(fb.access_cycles(addr, 2, seq), bus_->access_cycles(addr, 2, seq));
            EXPECT_EQ(fb.wait_states(addr, true, seq), bus_->wait_states(addr, true, seq));
            EXPECT_EQ(fb.wait_states(addr, false, seq), bus_->wait_states(addr, false, seq));
        }
    }
    EXPECT_EQ(fb.prefetch_adjust(5, 0x08000100u, true), bus_->prefetch_adjust(5, 0x08000100u, true));
}

// ---- Bridge ------------------------------------------------------------------

TEST_F(InterpPathsTest, TopLevelBridgeRunsUntilTheLinkRegister)
{
    put_arm(kCode, {kArmMovR0_1, kArmAddR0_1, kArmBxLr});
    g_cpu.R[14] = kSpin;
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();

    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(g_cpu.R[0], 2u);
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 3);
    EXPECT_TRUE(ostrel::self_heal_miss_info(kCode).top_level_logged);
    EXPECT_EQ(bus_->bios_readable, 0);
}

TEST_F(InterpPathsTest, TopLevelMessageIsPrintedOncePerPcWhenVerbose)
{
    put_arm(kCode, kArmBxLr);
    g_cpu.R[14] = kSpin;
    setenv("OSTREL_SELFHEAL_VERBOSE", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    g_cpu.R[14] = kSpin;
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("OSTREL_SELFHEAL_VERBOSE");
    EXPECT_EQ(err,
              "runtime_arm: SELF-HEAL bridge entered at top level (empty call-return stack) for pc=0x03000000; "
              "LR=0x03000100 (fallback stop) - will heal to the next static entry. [logged once/PC; see exit "
              "miss-report for counts]\n");
}

TEST_F(InterpPathsTest, BridgeWithCallerStopsAtTheTopEntryAndPopsIt)
{
    // The callee returns through r1 to the pushed return address; lr points
    // elsewhere and must not be the stop.
    put_arm(kCode, {kArmAddR0_1, kArmBxR1});
    put_arm(0x03000200u, kArmBSelf);
    const uint32_t stack[] = {0x08000500u, 0x03000200u + 0, kSpin | 1};
    runtime_call_stack_restore(stack, 3);
    g_cpu.R[1] = kSpin;
    g_cpu.R[14] = 0x03000200u;

    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(g_cpu.R[0], 1u);
    ASSERT_EQ(runtime_call_depth(), 2u);
    EXPECT_EQ(runtime_call_stack_entries()[0], 0x08000500u);
    EXPECT_EQ(runtime_call_stack_entries()[1], 0x03000200u);
    EXPECT_FALSE(ostrel::self_heal_miss_info(kCode).top_level_logged) << "not a top-level entry";
}

TEST_F(InterpPathsTest, ExplicitStopAddressWins)
{
    put_arm(kCode, {kArmMovR0_1, kArmAddR0_1, kArmAddR0_1, kArmBxLr});
    g_cpu.R[14] = kSpin;
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, kCode + 8 + 1, 1000));
    EXPECT_EQ(g_cpu.R[15], kCode + 8);
    EXPECT_EQ(g_cpu.R[0], 2u);
}

TEST_F(InterpPathsTest, BridgeRunsThumbCodeWhenAskedTo)
{
    put_thumb(kCode, {kThumbMovR0_5, kThumbBxLr});
    g_cpu.R[14] = kSpin;  // bit 0 clear: back to ARM
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, true, 0, 1000));
    EXPECT_EQ(g_cpu.R[0], 5u);
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(g_cpu.cpsr & CPSR_T_BIT, 0u);
}

TEST_F(InterpPathsTest, GivenLimitReturnsFalseWithTheStateInPlace)
{
    put_arm(kCode, {kArmMovR0_1, kArmBSelf});
    g_cpu.R[14] = kSpin;
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    EXPECT_FALSE(ostrel::self_heal_bridge(kCode, false, 0, 50));
    EXPECT_EQ(g_cpu.R[15], kCode + 4);
    EXPECT_EQ(g_cpu.R[0], 1u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 51);
}

TEST_F(InterpPathsTest, HaltedBridgeSleepsInFrameRoundsThatCountAgainstTheLimit)
{
    // Inside an interrupt handler (which the bridge never leaves half-way),
    // strb to HALTCNT with interrupts masked: nothing wakes the CPU. The mov
    // after the halt never runs; guest time moves in whole frames
    // (4 x 308 x 228 cycles), one round per limit step.
    constexpr uint64_t kFrame = 280896;
    put_arm(kCode, {kArmStrbR0R1, kArmMovR0_7, kArmBxLr});
    g_cpu.R[1] = 0x04000301u;
    g_cpu.R[14] = kSpin;
    g_cpu.cpsr = CPU_MODE_IRQ | CPSR_I_BIT;
    g_runtime_irq_depth = 1;
    const uint64_t clock = g_runtime_cycles;
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    EXPECT_FALSE(ostrel::self_heal_bridge(kCode, false, 0, 3));
    EXPECT_EQ(bus_->io.halted, 1);
    EXPECT_EQ(g_cpu.R[15], kCode + 4);
    EXPECT_EQ(g_cpu.R[0], 0u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 1);
    const uint64_t slept = g_runtime_cycles - clock;
    EXPECT_GE(slept, 3 * kFrame);
    EXPECT_LT(slept, 3 * kFrame + 16) << "more than the store's own cycles on top of three frames";
    bus_->io.halted = 0;
}

TEST_F(InterpPathsTest, HaltedBridgeSleepsToTheWakingInterruptThenGoesOn)
{
    // Inside an interrupt handler that has re-enabled interrupts in system
    // mode: VBlank IRQ enabled, then a halt. The mov after the halt runs only
    // after the nested interrupt: the CPU wakes at the start of line 160
    // (160 x 1232 cycles from a PPU at line 0) plus the 7 cycles of the
    // wake, and the BIOS handler acknowledges IF.
    load_vblank_handler();
    bus_->write16(0x04000004u, 0x0008);  // DISPSTAT: vblank IRQ
    bus_->write16(0x04000200u, 0x0001);  // IE: vblank
    bus_->write16(0x04000208u, 0x0001);  // IME
    put_arm(kCode, {kArmStrbR0R1, kArmMovR0_7, kArmBxLr});
    g_cpu.R[1] = 0x04000301u;
    g_cpu.R[14] = kSpin;
    g_runtime_irq_depth = 1;
    const uint32_t entries = runtime_irq_log_count();
    const uint64_t clock = g_runtime_cycles;
    testing::internal::CaptureStderr();  // the first miss's notice, for the vector
    const bool ok = ostrel::self_heal_bridge(kCode, false, kSpin, 1000);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(g_cpu.R[0], 7u);
    EXPECT_EQ(bus_->io.halted, 0);
    EXPECT_EQ(bus_->io.if_flags() & 1u, 0u);
    ASSERT_EQ(runtime_irq_log_count(), entries + 1);
    IrqLogEntry irq{};
    ASSERT_EQ(runtime_irq_log_copy_last(&irq, 1), 1u);
    EXPECT_EQ(irq.from_halt, 1u);
    EXPECT_EQ(irq.ret, kCode + 4);
    EXPECT_EQ(irq.cycles - clock, 160u * 1232u + 7u);
}

// ---- Hand-back to the main loop -----------------------------------------------

void no_op() {}

TEST_F(InterpPathsTest, BridgeHandsBackAtAYieldOutsideHandlersOnly)
{
    // Each reason translated code yields for, pending before the bridge
    // starts. Outside an interrupt handler the first instruction still runs,
    // then the bridge returns with R15 at the next one; inside a handler it
    // runs on to its stop.
    struct Case {
        const char* what;
        void (*arm)();
        void (*disarm)();
    };
    const Case cases[] = {
        {"frame limit", [] { runtime_request_frame_stop(); }, [] { g_runtime_frame_stop_pending = 0; }},
        {"unwind request",
         [] {
             g_runtime_unwind_requested = 1;
             runtime_request_full_checks();
         },
         [] { g_runtime_unwind_requested = 0; }},
        {"quit",
         [] {
             ostrel::request_stop();
             runtime_request_full_checks();
         },
         [] { ostrel::clear_stop_request(); }},
        {"vblank without a present hook",
         [] {
             g_runtime_vblank_starts = 1;
             runtime_request_full_checks();
         },
         [] { g_runtime_last_yield_vblank = g_runtime_vblank_starts; }},
        {"present hook asking to unwind",
         [] {
             runtime_set_present_hook([] { return true; });
             g_runtime_vblank_starts = 1;
             runtime_request_full_checks();
         },
         [] {
             runtime_set_present_hook({});
             g_runtime_last_yield_vblank = g_runtime_vblank_starts;
         }},
        {"nothing pending", no_op, no_op},
    };
    put_arm(kCode, {kArmMovR0_1, kArmAddR0_1, kArmBxLr});
    for (const Case& c : cases) {
        for (const bool in_handler : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (in_handler ? ", in a handler" : ""));
            const bool pending = c.arm != no_op;
            g_cpu.R[0] = 0;
            g_cpu.R[14] = kSpin;
            g_runtime_vblank_starts = 0;
            g_runtime_last_yield_vblank = 0;
            g_runtime_irq_depth = in_handler ? 1 : 0;
            c.arm();
            const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
            // With an explicit stop, since a handler's bridge otherwise runs
            // to the handler's return.
            const bool ok = ostrel::self_heal_bridge(kCode, false, kSpin, 1000);
            c.disarm();
            g_runtime_irq_depth = 0;
            EXPECT_TRUE(ok);
            if (pending && !in_handler) {
                EXPECT_EQ(g_cpu.R[15], kCode + 4);
                EXPECT_EQ(g_cpu.R[0], 1u);
                EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 1);
            } else {
                EXPECT_EQ(g_cpu.R[15], kSpin);
                EXPECT_EQ(g_cpu.R[0], 2u);
                EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 3);
            }
        }
    }
}

TEST_F(InterpPathsTest, HaltOutsideAHandlerIsLeftToTheMainLoop)
{
    // The main loop sleeps through a halt (and ends a session at its frame
    // limit meanwhile): the bridge returns right after the halting store,
    // with no guest time slept.
    put_arm(kCode, {kArmStrbR0R1, kArmMovR0_7, kArmBxLr});
    g_cpu.R[1] = 0x04000301u;
    g_cpu.R[14] = kSpin;
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_I_BIT;
    const uint64_t clock = g_runtime_cycles;
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    EXPECT_EQ(bus_->io.halted, 1);
    EXPECT_EQ(g_cpu.R[15], kCode + 4);
    EXPECT_EQ(g_cpu.R[0], 0u);
    EXPECT_LT(g_runtime_cycles - clock, 16u) << "only the store's own cycles";
    bus_->io.halted = 0;
}

TEST_F(InterpPathsTest, DispatchAtTheHandBackPointGoesOnWithoutANewMiss)
{
    put_arm(kCode, {kArmMovR0_1, kArmAddR0_1, kArmBxLr});
    put_arm(kCode + 0x40, kArmSubsPcLr4);
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_request_frame_stop();
    EXPECT_EQ(runtime_dispatch_miss(kCode), 1);
    const uint32_t handed_back = g_cpu.R[15];
    // An interrupt first, whose handler misses too (the main loop sleeping
    // through a halt, say).
    const GuestCpuState interrupted = g_cpu;
    g_runtime_irq_depth = 1;
    g_cpu.cpsr = 0x92;  // IRQ, I set
    g_cpu.spsr_bank[2] = interrupted.cpsr;
    g_cpu.R[14] = handed_back + 4;
    EXPECT_EQ(runtime_dispatch_miss(kCode + 0x40), 1);
    const bool handler_returned = g_cpu.R[15] == handed_back && g_runtime_irq_return_depth == 1;
    g_runtime_irq_depth = 0;
    g_runtime_irq_return_depth = 0;
    g_cpu = interrupted;
    // The main loop dispatches at R15 again.
    EXPECT_EQ(runtime_dispatch_miss(handed_back), 1);
    const uint32_t after = g_cpu.R[15];
    const uint32_t r0 = g_cpu.R[0];
    const ostrel::SelfHealMissInfo resumed = ostrel::self_heal_miss_info(kCode + 4);
    // Only the first dispatch there goes on: a later one is a miss of its own.
    g_cpu.R[14] = kSpin;
    EXPECT_EQ(runtime_dispatch_miss(kCode + 4), 1);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(handed_back, kCode + 4);
    EXPECT_TRUE(handler_returned);
    EXPECT_EQ(after, kSpin);
    EXPECT_EQ(r0, 2u);
    EXPECT_EQ(ostrel::self_heal_miss_info(kCode).count, 1u);
    EXPECT_EQ(ostrel::self_heal_miss_info(kCode + 0x40).count, 1u);
    EXPECT_FALSE(resumed.found) << "no record, not even a top-level one, for the point it went on from";
    EXPECT_EQ(ostrel::self_heal_miss_info(kCode + 4).count, 1u);
}

TEST_F(InterpPathsTest, HandBackInsideAnSwiUnwindsTheBridgeAroundIt)
{
    // SWI without the high-level BIOS: the vector at 0x08 runs in a bridge
    // inside the caller's bridge. Both hand back at the BIOS instruction the
    // inner one reached; the main loop's dispatch there finishes the SWI and
    // stops at its return address.
    load_bios(0x08, {kArmMovR0_7, 0xE1B0F00E /* movs pc, lr */});
    put_arm(kCode, {kArmSwi5, kArmAddR0_1, kArmBxLr});
    g_cpu.R[14] = kSpin;
    g_runtime_unwind_requested = 1;
    runtime_request_full_checks();
    testing::internal::CaptureStderr();
    const bool ok = ostrel::self_heal_bridge(kCode, false, 0, 1000);
    const uint32_t handed_back = g_cpu.R[15];
    const uint32_t mode = g_cpu.cpsr & CPSR_MODE_MASK;
    const uint32_t r0 = g_cpu.R[0];
    g_runtime_unwind_requested = 0;
    EXPECT_EQ(runtime_dispatch_miss(handed_back), 1);
    testing::internal::GetCapturedStderr();

    EXPECT_TRUE(ok);
    EXPECT_EQ(handed_back, 0x0Cu);
    EXPECT_EQ(mode, CPU_MODE_SVC);
    EXPECT_EQ(r0, 7u);
    EXPECT_EQ(g_cpu.R[15], kCode + 4);
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);
    EXPECT_FALSE(ostrel::self_heal_miss_info(0x0C).found);
    EXPECT_EQ(ostrel::self_heal_miss_info(0x08).count, 1u);
}

TEST_F(InterpPathsTest, RewrittenRamCodeIsDecodedAfresh)
{
    // The code stores a new first instruction over itself; the next run
    // executes the new one, through both interpreter paths.
    constexpr uint32_t kArmStrR2R3 = 0xE5832000;  // str r2, [r3]
    put_arm(kCode, {kArmMovR0_1, kArmStrR2R3, kArmBxLr});
    g_cpu.R[2] = kArmMovR0_7;
    g_cpu.R[3] = kCode;
    g_cpu.R[14] = kSpin;
    ASSERT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    EXPECT_EQ(g_cpu.R[0], 1u);
    EXPECT_EQ(word_at(kCode), kArmMovR0_7);
    g_cpu.R[14] = kSpin;
    ASSERT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    EXPECT_EQ(g_cpu.R[0], 7u);

    // A write from outside the guest (a DMA, a state load) counts the same.
    put_arm(kCode, kArmAddR0_1);
    g_cpu.R[15] = kCode;
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[0], 8u);
    put_arm(kCode, kArmMovR0_1);
    g_cpu.R[15] = kCode;
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[0], 1u);
}

TEST_F(InterpPathsTest, BridgeAccessesTheBusDirectly)
{
    // Neither the I/O read record nor the access count sees bridged accesses.
    put_arm(kCode, {kArmLdrhR0R1, kArmBxLr});
    g_cpu.R[1] = 0x04000006u;
    g_cpu.R[14] = kSpin;
    g_runtime_last_io_addr = 0;
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    EXPECT_EQ(g_runtime_last_io_addr, 0u);
}

TEST_F(InterpPathsTest, BridgeRunsBiosCodeWithTheBiosReadable)
{
    load_bios(0x100, {kArmMovR0_7, kArmBxLr});
    g_cpu.R[14] = kSpin;
    EXPECT_TRUE(ostrel::self_heal_bridge(0x100, false, 0, 1000));
    EXPECT_EQ(g_cpu.R[0], 7u);
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(bus_->bios_readable, 0) << "cleared again once outside the BIOS";
}

TEST_F(InterpPathsTest, BridgedBiosCodeLeavesTheBiosWordAndLatchAsItsReadsDo)
{
    // The bus's last BIOS word is the last ARM word read from the BIOS, the
    // fetches included; the latch holds the opcode fetched ahead of the last
    // BIOS instruction the yield test saw (bx lr at 0x108).
    load_bios(0x100, {kArmMovR0_7, kArmMovR0_1, kArmBxLr, 0x11111111, 0x22222222});
    g_cpu.R[14] = kSpin;
    EXPECT_TRUE(ostrel::self_heal_bridge(0x100, false, 0, 1000));
    EXPECT_EQ(g_cpu.R[0], 1u);
    EXPECT_EQ(bus_->last_bios_word, kArmBxLr);
    EXPECT_EQ(bus_->bios_latch, 0x22222222u);
}

TEST_F(InterpPathsTest, BridgedStepThatMakesAnInterruptTakeableTakesItAtOnce)
{
    // VBlank pending in IE and IF. Bridged code outside the BIOS runs a few
    // steps, then makes the interrupt takeable: the interrupt is taken right
    // after that step, before the next instruction runs.
    constexpr uint32_t kArmStrhR3R2 = 0xE1C230B0;    // strh r3, [r2]
    constexpr uint32_t kArmMsrCpsrSys = 0xE321F01F;  // msr cpsr_c, #0x1F (SYS, I clear)
    struct Case {
        const char* what;
        uint32_t insn;
        uint32_t cpsr;  // before
        uint16_t ime;   // before
    };
    const Case cases[] = {
        {"store turning IME on", kArmStrhR3R2, CPU_MODE_SYS, 0},
        {"msr clearing the I bit", kArmMsrCpsrSys, CPU_MODE_SYS | CPSR_I_BIT, 1},
    };
    load_vblank_handler();
    testing::internal::CaptureStderr();  // the first miss's notice, for the vector
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_arm(kCode, {kArmMovR0_1, kArmAddR0_1, kArmAddR0_1, c.insn, kArmAddR0_1, kArmBxLr});
        bus_->write16(0x04000200u, 0x0001);  // IE: vblank
        bus_->write16(0x04000208u, c.ime);
        bus_->io.raise_irq(1);
        g_cpu.cpsr = c.cpsr;
        g_cpu.R[2] = 0x04000208u;
        g_cpu.R[3] = 1;
        g_cpu.R[14] = kSpin;
        runtime_request_full_checks();
        const uint32_t entries = runtime_irq_log_count();
        EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
        EXPECT_EQ(g_cpu.R[15], kSpin);
        EXPECT_EQ(g_cpu.R[0], 4u);
        EXPECT_EQ(bus_->io.if_flags() & 1u, 0u);
        ASSERT_EQ(runtime_irq_log_count(), entries + 1);
        IrqLogEntry irq{};
        ASSERT_EQ(runtime_irq_log_copy_last(&irq, 1), 1u);
        EXPECT_EQ(irq.ret, kCode + 16) << "the instruction after the one that made it takeable";
    }
    testing::internal::GetCapturedStderr();
}

uint32_t g_swi_number = 0;
uint32_t g_swi_r15 = 0;
uint64_t g_swi_clock = 0;
int record_swi(uint32_t number)
{
    g_swi_number = number;
    g_swi_r15 = g_cpu.R[15];
    g_swi_clock = g_runtime_cycles;
    return 1;
}

TEST_F(InterpPathsTest, BridgeHandsSwiToTheRuntimeWithTheReturnAddress)
{
    put_arm(kCode, {kArmSwi5, kArmBxLr});
    g_cpu.R[14] = kSpin;
    g_runtime_swi_hook = record_swi;
    g_swi_number = 0;
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    EXPECT_EQ(g_swi_number, 5u);
    EXPECT_EQ(g_swi_r15, kCode + 4);
    EXPECT_EQ(g_cpu.R[15], kSpin);
}

TEST_F(InterpPathsTest, BridgeReportsTheReturnFromIrqMode)
{
    // Inside an IRQ handler with an explicit stop: SUBS PC, LR, #4 leaves
    // IRQ mode and must be reported for the handler loop.
    put_arm(kCode, kArmSubsPcLr4);
    g_cpu.cpsr = 0x92;  // IRQ, I set
    g_cpu.spsr_bank[2] = CPU_MODE_SYS;
    g_cpu.R[14] = kSpin + 4;
    g_runtime_irq_depth = 1;
    g_runtime_irq_return_depth = 0;
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, kSpin, 1000));
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);
    EXPECT_EQ(g_runtime_irq_return_depth, 1u);
}

int replace_with_spin(uint32_t, uint32_t, GuestCpuState* cpu)
{
    cpu->R[15] = kSpin;
    cpu->R[2] = 0xAB;
    return 1;
}

TEST_F(InterpPathsTest, ModHookAtTheMissedPcReplacesTheFunction)
{
    put_arm(kCode, {kArmMovR0_1, kArmBxLr});
    g_cpu.R[14] = 0x03000200u;
    ASSERT_TRUE(gba_mod_register("test.bridge-replace", kCode, 0, replace_with_spin));
    ASSERT_TRUE(gba_mod_set_enabled("test.bridge-replace", true));
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    const bool ok = ostrel::self_heal_bridge(kCode, false, 0, 1000);
    gba_mod_set_enabled("test.bridge-replace", false);

    EXPECT_TRUE(ok);
    EXPECT_EQ(g_cpu.R[0], 0u) << "no instruction ran";
    EXPECT_EQ(g_cpu.R[2], 0xABu);
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted);
}

TEST_F(InterpPathsTest, BridgeFingerprintsEachInstructionWhenTracing)
{
    put_arm(kCode, {kArmMovR0_1, kArmAddR0_1, kArmBxLr});
    g_cpu.R[14] = kSpin;
    runtime_insn_fp_reset();
    g_runtime_insn_trace = 1;
    EXPECT_TRUE(ostrel::self_heal_bridge(kCode, false, 0, 1000));
    g_runtime_insn_trace = 0;
    EXPECT_EQ(runtime_insn_fp_count(), 3u);
    uint64_t cycles[2];
    EXPECT_EQ(runtime_insn_fp_cycles_at(kCode + 8, 2, cycles), 1u);
    runtime_insn_fp_reset();
}

// ---- Function-entry hooks ----------------------------------------------------

int observe_r0(uint32_t, uint32_t, GuestCpuState* cpu)
{
    cpu->R[0] = 0x5555;
    return 0;
}

int g_second_calls = 0;
int replace_second(uint32_t pc, uint32_t thumb, GuestCpuState* cpu)
{
    ++g_second_calls;
    EXPECT_EQ(pc, 0x08004000u);
    EXPECT_EQ(thumb, 1u);
    EXPECT_EQ(cpu->R[0], 7u) << "the first hook's changes were undone";
    cpu->R[15] = 0x08004100u;
    return 1;
}

int never_called(uint32_t, uint32_t, GuestCpuState*)
{
    ADD_FAILURE() << "a later hook ran after a replacement";
    return 1;
}

TEST(ModHooks, RegistrationRefusesBadRecordsAndDuplicates)
{
    EXPECT_FALSE(gba_mod_register(nullptr, 0x08000000u, 0, observe_r0));
    EXPECT_FALSE(gba_mod_register("", 0x08000000u, 0, observe_r0));
    EXPECT_FALSE(gba_mod_register("test.reg", 0x08000000u, 0, nullptr));
    EXPECT_FALSE(gba_mod_register("test.reg", 0x08000000u, 2, observe_r0));
    EXPECT_FALSE(gba_mod_register("test.reg", 0x08000002u, 0, observe_r0)) << "misaligned for ARM";
    EXPECT_TRUE(gba_mod_register("test.reg", 0x08000002u, 1, observe_r0)) << "aligned for Thumb";
    EXPECT_TRUE(gba_mod_register("test.reg", 0x08000002u, 1, observe_r0)) << "the same record again";
    int records = 0;
    for (const GbaModHook& h : g_gba_mod_hooks) records += (h.name && std::strcmp(h.name, "test.reg") == 0);
    EXPECT_EQ(records, 1);
    EXPECT_FALSE(gba_mod_set_enabled("test.no-such-hook", true));
}

TEST(ModHooks, FirstReplacingHookWinsAndObserversLeaveNoTrace)
{
    ASSERT_TRUE(gba_mod_register("test.observe", 0x08004000u, 1, observe_r0));
    ASSERT_TRUE(gba_mod_register("test.replace", 0x08004000u, 1, replace_second));
    ASSERT_TRUE(gba_mod_register("test.late", 0x08004000u, 1, never_called));
    GuestCpuState cpu{};
    cpu.R[0] = 7;
    // Registered hooks start disabled.
    EXPECT_EQ(gba_mod_function_entry(0x08004001u, 1, &cpu), 0);

    ASSERT_TRUE(gba_mod_set_enabled("test.observe", true));
    EXPECT_EQ(gba_mod_function_entry(0x08004000u, 1, &cpu), 0);
    EXPECT_EQ(cpu.R[0], 7u);
    EXPECT_EQ(gba_mod_function_entry(0x08004000u, 0, &cpu), 0) << "another mode";

    ASSERT_TRUE(gba_mod_set_enabled("test.replace", true));
    ASSERT_TRUE(gba_mod_set_enabled("test.late", true));
    const uint64_t replaced = gba_mod_replaced_count();
    g_second_calls = 0;
    EXPECT_EQ(gba_mod_function_entry(0x08004001u, 1, &cpu), 1);
    EXPECT_EQ(g_second_calls, 1);
    EXPECT_EQ(cpu.R[15], 0x08004100u);
    EXPECT_EQ(gba_mod_replaced_count(), replaced + 1);
    EXPECT_EQ(gba_mod_function_entry(0x08004000u, 1, nullptr), 0);

    for (const char* name : {"test.observe", "test.replace", "test.late"}) gba_mod_set_enabled(name, false);
    EXPECT_EQ(gba_mod_function_entry(0x08004000u, 1, &cpu), 0);
}

using InterpPathsDeathTest = InterpPathsTest;

TEST_F(InterpPathsDeathTest, BridgeWithoutBusAborts)
{
    runtime_set_active_bus(nullptr);
    EXPECT_DEATH(ostrel::self_heal_bridge(kCode, false, 0, 0),
                 "runtime_arm: bridge interpret for pc=0x03000000 with no active bus — cannot bridge\\.");
}

// OSTREL_ABORT_ON_UNDEFINED turns the undefined-instruction exception into
// a fatal stop; it is read at each one.
TEST_F(InterpPathsDeathTest, BridgeAbortsOnAnUndefinedInstructionWhenAsked)
{
    put_arm(kCode, {kArmMovR0_1, kArmUndefined});
    g_cpu.R[14] = kSpin;
    EXPECT_DEATH(
        {
            setenv("OSTREL_ABORT_ON_UNDEFINED", "1", 1);
            ostrel::self_heal_bridge(kCode, false, 0, 0);
        },
        "SELF-HEAL bridge hit interpreter Undefined at pc=0x03000004 while bridging dispatch miss "
        "0x03000000\\. The reference interpreter cannot execute this op");
}

// An undefined instruction takes its exception, as the processor does: UND
// mode with I set and T clear, the old CPSR in SPSR_und, the next
// instruction in LR_und, the BIOS vector in R15; R13 comes from the UND bank.
// The BIOS's handler here returns over it, and the code goes on.
TEST_F(InterpPathsTest, UndefinedInstructionTakesItsException)
{
    struct Case {
        const char* name;
        bool thumb;
        bool bridge;
    };
    const Case cases[] = {
        {"ARM, force-interpreted", false, false},
        {"Thumb, force-interpreted", true, false},
        {"ARM, bridged", false, true},
        {"Thumb, bridged", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load_bios(0x04, {0xE1B0F00E /* movs pc, lr */});
        if (c.thumb) {
            put_thumb(kCode, {0xE800 /* undefined on this processor */, kThumbMovR0_5, kThumbBxLr});
        } else {
            put_arm(kCode, {kArmUndefined, kArmMovR0_7, kArmBxLr});
        }
        g_cpu = GuestCpuState{};
        g_cpu.cpsr = CPU_MODE_SYS | (c.thumb ? CPSR_T_BIT : 0u) | 0x20000000u;
        g_cpu.R[13] = 0x03007F00u;
        g_cpu.r13_bank[5] = 0x03007E00u;
        g_cpu.R[14] = kSpin;
        g_cpu.R[15] = kCode;
        const uint32_t entry_cpsr = g_cpu.cpsr;
        g_runtime_undefined_exceptions = 0;  // the first is reported
        testing::internal::CaptureStderr();
        if (c.bridge) {
            ASSERT_TRUE(ostrel::self_heal_bridge(kCode, c.thumb, kSpin, 1000));
            EXPECT_EQ(g_cpu.R[0], c.thumb ? 5u : 7u) << "went on after the handler";
            EXPECT_EQ(g_cpu.R[15], kSpin);
            EXPECT_EQ(g_cpu.cpsr & ~CPSR_T_BIT, entry_cpsr & ~CPSR_T_BIT) << "back in system mode";
        } else {
            runtime_force_interpret();
            EXPECT_EQ(g_cpu.R[15], 0x04u);
            EXPECT_EQ(g_cpu.cpsr, (entry_cpsr & ~CPSR_T_BIT & ~CPSR_MODE_MASK) | 0x80u | CPU_MODE_UND);
            EXPECT_EQ(g_cpu.spsr_bank[5], entry_cpsr);
            EXPECT_EQ(g_cpu.R[14], kCode + (c.thumb ? 2u : 4u));
            EXPECT_EQ(g_cpu.R[13], 0x03007E00u);
            EXPECT_EQ(g_cpu.r13_bank[0], 0x03007F00u);
            runtime_force_interpret();  // the handler's return
            EXPECT_EQ(g_cpu.R[15], kCode + (c.thumb ? 2u : 4u));
            EXPECT_EQ(g_cpu.cpsr, entry_cpsr);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.thumb ? "runtime_arm: undefined instruction 0xE800 at pc=0x03000000 (Thumb): "
                                 "undefined-instruction exception (#1)\n"
                               : "runtime_arm: undefined instruction 0xE7F000F0 at pc=0x03000000 (ARM): "
                                 "undefined-instruction exception (#1)\n");
        EXPECT_EQ(g_runtime_undefined_exceptions, 1u);
    }
}

TEST_F(InterpPathsDeathTest, BridgeAbortsAfterTheDefaultLimit)
{
    // 200,000,001 instructions of `b .`; without a PPU the ticks are cheap.
    put_arm(kCode, kArmBSelf);
    g_cpu.R[14] = kSpin;
    runtime_set_active_ppu(nullptr);
    EXPECT_DEATH(ostrel::self_heal_bridge(kCode, false, 0, 0),
                 "runtime_arm: SELF-HEAL bridge for 0x03000000 exceeded 200000000 instructions without returning "
                 "to stop_pc=0x03000100 \\(current pc=0x03000000\\)\\. Aborting rather than spinning silently\\.");
}

// ---- Dispatch miss -----------------------------------------------------------

TEST_F(InterpPathsTest, MissRecordsThePcInTheCurrentInstructionSet)
{
    put_arm(kCode + 0x10, kArmBxLr);
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    // Bit 0 of the target does not select Thumb: CPSR.T does.
    EXPECT_EQ(runtime_dispatch_miss(kCode + 0x11), 1);
    g_cpu.R[14] = kSpin;
    EXPECT_EQ(runtime_dispatch_miss(kCode + 0x10), 1);
    testing::internal::GetCapturedStderr();
    const ostrel::SelfHealMissInfo info = ostrel::self_heal_miss_info(kCode + 0x10);
    ASSERT_TRUE(info.found);
    EXPECT_FALSE(info.thumb);
    EXPECT_EQ(info.count, 2u);
    EXPECT_EQ(g_cpu.R[15], kSpin);
}

TEST_F(InterpPathsTest, RamCaptureHappensOncePerAreaAndOnlyWhenWritten)
{
    const std::string tag = std::to_string(::getpid());
    const std::string bad = testing::TempDir() + "no_such_dir/x/iwram.bin";
    const std::string iwram_path = testing::TempDir() + "miss_iwram_" + tag + ".bin";
    const std::string ewram_path = testing::TempDir() + "miss_ewram_" + tag + ".bin";
    std::remove(iwram_path.c_str());
    std::remove(ewram_path.c_str());
    put_arm(0x03001234u, kArmBxLr);
    put_arm(0x02000040u, kArmBxLr);
    for (uint32_t i = 0; i < 64; ++i) bus_->iwram()[0x2000 + i] = static_cast<uint8_t>(i + 1);

    // A path that cannot be opened leaves the area uncaptured.
    setenv("OSTREL_MISS_IWRAM_DUMP", bad.c_str(), 1);
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(0x03001235u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("captured live IWRAM"), std::string::npos);

    setenv("OSTREL_MISS_IWRAM_DUMP", iwram_path.c_str(), 1);
    setenv("OSTREL_MISS_EWRAM_DUMP", ewram_path.c_str(), 1);
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(0x03001235u);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("runtime_arm: captured live IWRAM at RAM dispatch miss pc=0x03001234 path=\"" + iwram_path + "\"\n"),
        std::string::npos);
    EXPECT_EQ(err.find("EWRAM"), std::string::npos) << "an IWRAM miss does not capture EWRAM";
    const std::string iwram = read_file(iwram_path);
    ASSERT_EQ(iwram.size(), 32768u);
    EXPECT_EQ(0, std::memcmp(iwram.data(), bus_->iwram(), 32768));

    // Once captured, a later miss writes nothing.
    std::remove(iwram_path.c_str());
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(0x03001235u);
    err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::ifstream(iwram_path).good());
    EXPECT_EQ(err.find("captured live"), std::string::npos);

    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(0x02000040u);
    err = testing::internal::GetCapturedStderr();
    unsetenv("OSTREL_MISS_IWRAM_DUMP");
    unsetenv("OSTREL_MISS_EWRAM_DUMP");
    EXPECT_NE(
        err.find("runtime_arm: captured live EWRAM at RAM dispatch miss pc=0x02000040 path=\"" + ewram_path + "\"\n"),
        std::string::npos);
    EXPECT_EQ(read_file(ewram_path).size(), 262144u);
    std::remove(ewram_path.c_str());
}

TEST_F(InterpPathsTest, VerboseFirstMissNamesTheFunctionAndTheHint)
{
    static const GuestNameEntry names[] = {{0x03000000u, "iwram_fn"}};
    guest_symbols_set_table(names, 1);
    put_thumb(kCode + 0x10, {kThumbBxLr});
    load_bios(0x200, {kArmBxLr});
    setenv("OSTREL_SELFHEAL_VERBOSE", "1", 1);

    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(kCode + 0x10);
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    g_cpu.R[14] = kSpin;
    runtime_dispatch_miss(kCode + 0x10);  // not the first miss: silent
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "runtime_arm: SELF-HEAL dispatch miss for pc=0x03000010 <near iwram_fn+0x10> (thumb) - no generated "
              "function; bridging through the interpreter and recording for a TOML proposal (Stage-1 "
              "self-healing; NOT fully static). Merge the proposal into game.toml and regenerate.\n"
              "runtime_arm: SELF-HEAL bridge entered at top level (empty call-return stack) for pc=0x03000010; "
              "LR=0x03000100 (fallback stop) - will heal to the next static entry. [logged once/PC; see exit "
              "miss-report for counts]\n");

    guest_symbols_set_table(nullptr, 0);
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(0x200);
    err = testing::internal::GetCapturedStderr();
    unsetenv("OSTREL_SELFHEAL_VERBOSE");
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "runtime_arm: SELF-HEAL dispatch miss for pc=0x00000200 (arm) - no generated function; bridging "
              "through the interpreter and recording for a TOML proposal (Stage-1 self-healing; NOT fully "
              "static). Re-run `ostrel_build --bios bios/gba_bios.bin --config bios/gba_bios.toml` after merging "
              "the proposal.\n");
}

TEST_F(InterpPathsTest, CoverageNoticeIsPrintedOncePerProcess)
{
    put_arm(kCode, kArmBxLr);
    put_arm(kCode + 0x20, kArmBxLr);
    // In a freshly started child, so that no earlier miss of this process
    // has used up the notice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::internal::CaptureStderr();
            g_cpu.R[14] = kSpin;
            runtime_dispatch_miss(kCode);
            g_cpu.R[14] = kSpin;
            runtime_dispatch_miss(kCode + 0x20);
            const std::string err = testing::internal::GetCapturedStderr();
            // Run-time recompilation is off: nothing heals in the background.
            const std::string notice =
                "self_heal: missing static coverage detected; running it in the interpreter (run-time "
                "recompilation is off) and recording a TOML proposal. Set OSTREL_SELFHEAL_VERBOSE=1 for per-PC "
                "diagnostics.\n";
            std::exit(err == notice ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(InterpPathsTest, TraceOnDispatchMissDumpsOnlyAtTheFirstMiss)
{
    runtime_trace_reset();
    g_runtime_trace_on = 1;
    for (uint32_t i = 0; i < 600; ++i) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000000u + i, 0, 0, 0);
    put_arm(kCode, kArmBxLr);
    put_arm(kCode + 0x40, kArmBxLr);
    setenv("OSTREL_TRACE_ON_DISPATCH_MISS", "1", 1);
    setenv("OSTREL_TRACE_DUMP_DEPTH", "0", 1);

    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(kCode);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("runtime_trace: dispatch-miss trace for pc=0x03000000\nruntime_trace: last 512 event(s)\n"),
              std::string::npos);

    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(kCode);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("runtime_trace:"), std::string::npos) << "second miss of the pc";

    // A number selects one pc; other pcs do not dump.
    setenv("OSTREL_TRACE_ON_DISPATCH_MISS", "0x03000040", 1);
    setenv("OSTREL_TRACE_DUMP_DEPTH", "20", 1);
    put_arm(kCode + 0x80, kArmBxLr);
    g_cpu.R[14] = kSpin;
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(kCode + 0x80);
    g_cpu.R[14] = kSpin;
    runtime_dispatch_miss(kCode + 0x40);
    err = testing::internal::GetCapturedStderr();
    unsetenv("OSTREL_TRACE_ON_DISPATCH_MISS");
    unsetenv("OSTREL_TRACE_DUMP_DEPTH");
    EXPECT_EQ(err.find("pc=0x03000080\n"), std::string::npos);
    EXPECT_NE(err.find("runtime_trace: dispatch-miss trace for pc=0x03000040\nruntime_trace: last 20 event(s)\n"),
              std::string::npos);
    g_runtime_trace_on = 0;
}

TEST_F(InterpPathsDeathTest, StrictStaticMissAborts)
{
    setenv("OSTREL_STRICT_STATIC", "1", 1);
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    EXPECT_DEATH(runtime_dispatch_miss(0x08001235u),
                 "runtime_arm: STRICT_STATIC dispatch miss for pc=0x08001234 \\(thumb\\) — interpreter and overlay "
                 "fallback are disabled\\.");
    unsetenv("OSTREL_STRICT_STATIC");
}

// ---- Force-interpret ---------------------------------------------------------

TEST_F(InterpPathsTest, ForceInterpretRunsOneInstructionAndChargesIt)
{
    put_arm(kCode, {kArmMovR0_1, kArmAddR0_1});
    g_cpu.R[15] = kCode;
    const uint64_t clock = g_runtime_cycles;
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[15], kCode + 4);
    EXPECT_EQ(g_cpu.R[0], 1u);
    // mov in IWRAM: one sequential cycle, no wait states.
    EXPECT_EQ(g_runtime_cycles, clock + 1);
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[0], 2u);
}

TEST_F(InterpPathsTest, ForceInterpretWithoutBusDoesNothing)
{
    put_arm(kCode, kArmMovR0_1);
    g_cpu.R[15] = kCode;
    runtime_set_active_bus(nullptr);
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[15], kCode);
    EXPECT_EQ(g_cpu.R[0], 0u);
}

TEST_F(InterpPathsTest, ForceInterpretDataAccessesUseTheRuntimeBusFunctions)
{
    put_arm(kCode, kArmLdrhR0R1);
    g_cpu.R[1] = 0x04000006u;
    g_cpu.R[15] = kCode;
    g_runtime_last_io_addr = 0;
    runtime_force_interpret();
    EXPECT_EQ(g_runtime_last_io_addr, 0x04000006u);
    EXPECT_EQ(g_runtime_last_io_pc, kCode);
    EXPECT_EQ(g_runtime_last_io_width, 2u);
}

// One full tick and yield test with nothing pending: the ticks and yield
// tests after it take their inline paths until something is requested.
void settle_checks()
{
    runtime_tick(1);
    ASSERT_FALSE(runtime_should_yield());
}

// Block transfers of plain memory: the words, the writeback, the cycles (one
// non-sequential access, the rest sequential), the access counts and the
// latches as word by word; with an observer installed each store is seen.
TEST_F(InterpPathsTest, ForceInterpretedBlockTransfersDoWhatTheirWordsDo)
{
    constexpr uint32_t kArmStmiaR0R1R3 = 0xE8A0000E;  // stmia r0!, {r1-r3}
    constexpr uint32_t kArmLdmiaR0R4R6 = 0xE8B00070;  // ldmia r0!, {r4-r6}
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t base;
        uint32_t fixed;  // the op's own cycles; the code runs from IWRAM, whose fetches wait none
        uint64_t counted;
    };
    const Case cases[] = {
        {"stm to IWRAM", kArmStmiaR0R1R3, 0x03000200, 1, 3},
        {"ldm from IWRAM", kArmLdmiaR0R4R6, 0x03000200, 2, 0},
        {"stm to EWRAM", kArmStmiaR0R1R3, 0x02000200, 1, 3},
        {"ldm from palette RAM", kArmLdmiaR0R4R6, 0x05000100, 2, 3},
        {"ldm from the ROM", kArmLdmiaR0R4R6, 0x08000100, 2, 0},
    };
    std::vector<uint8_t> rom(0x400);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t w = 0x11110000u * (i + 1);
        std::memcpy(rom.data() + 0x100 + 4 * i, &w, 4);
    }
    bus_->attach_rom(rom.data(), rom.size());
    for (const bool observed : {false, true}) {
        std::vector<uint32_t> seen;
        gba::MemoryAccessObserver observer{};
        observer.context = &seen;
        observer.write = [](void* ctx, const gba::MemoryWriteEvent& ev) {
            static_cast<std::vector<uint32_t>*>(ctx)->push_back(ev.addr);
            return 0;
        };
        bus_->access_observer = observed ? &observer : nullptr;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (observed ? " observed" : ""));
            put_arm(kCode, c.word);
            if (c.base < 0x08000000u) {
                for (uint32_t i = 0; i < 3; ++i) bus_->write32(c.base + 4 * i, 0x11110000u * (i + 1));
            }
            g_cpu.R[0] = c.base;
            g_cpu.R[1] = 0xA1;
            g_cpu.R[2] = 0xA2;
            g_cpu.R[3] = 0xA3;
            g_cpu.R[15] = kCode;
            bus_->latch_pc = 0;
            seen.clear();
            settle_checks();
            const uint64_t clock = runtime_guest_clock();
            const uint64_t counted = g_runtime_observable_accesses;
            runtime_force_interpret();
            EXPECT_EQ(g_cpu.R[0], c.base + 12);
            // One non-sequential access, then sequential ones.
            const uint32_t accesses =
                bus_->access_cycles(c.base, 4, false) + 2 * bus_->access_cycles(c.base + 4, 4, true);
            EXPECT_EQ(runtime_guest_clock() - clock, c.fixed + accesses);
            EXPECT_EQ(g_runtime_observable_accesses - counted, c.counted);
            if (c.word == kArmStmiaR0R1R3) {
                for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(bus_->read32(c.base + 4 * i), 0xA1u + i);
                EXPECT_EQ(seen.size(), observed ? 3u : 0u);
            } else {
                for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g_cpu.R[4 + i], 0x11110000u * (i + 1));
                EXPECT_EQ(bus_->latch_pc, kCode);
            }
        }
    }
    bus_->access_observer = nullptr;
    bus_->attach_rom(nullptr, 0);
}

TEST_F(InterpPathsTest, ForceInterpretYieldsBeforeExecuting)
{
    put_arm(kCode, kArmMovR0_1);
    g_cpu.R[15] = kCode;
    g_runtime_break_pc = kCode;
    runtime_force_interpret();
    g_runtime_break_pc = 0;
    EXPECT_EQ(g_cpu.R[15], kCode);
    EXPECT_EQ(g_cpu.R[0], 0u);
}

int always_interpret(uint32_t, uint32_t)
{
    return 1;
}

TEST_F(InterpPathsTest, ForceInterpretDisregardsTheInterpreterHook)
{
    put_arm(kCode, kArmMovR0_1);
    g_cpu.R[15] = kCode;
    g_runtime_interp_pc_hook = always_interpret;
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[0], 1u);
    EXPECT_EQ(g_runtime_interp_hook_suppressed, 0) << "suppressed for that call only";
    EXPECT_TRUE(runtime_should_yield());
}

TEST_F(InterpPathsTest, ForceInterpretedSwiChargesNoCyclesItself)
{
    put_thumb(kCode, {kThumbSwi6});
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    g_cpu.R[15] = kCode;
    g_runtime_swi_hook = record_swi;
    const uint64_t clock = g_runtime_cycles;
    runtime_force_interpret();
    EXPECT_EQ(g_swi_number, 6u);
    EXPECT_EQ(g_swi_r15, kCode + 2);
    EXPECT_EQ(g_swi_clock, clock) << "the interpreter's cost of the SWI is not charged";
    EXPECT_EQ(g_cpu.R[15], kCode + 2);
}

TEST_F(InterpPathsTest, ForceInterpretReportsTheReturnFromIrqMode)
{
    put_arm(kCode, kArmSubsPcLr4);
    g_cpu.cpsr = 0x92;
    g_cpu.spsr_bank[2] = CPU_MODE_SYS;
    g_cpu.R[14] = kSpin + 4;
    g_cpu.R[15] = kCode;
    g_runtime_irq_depth = 1;
    g_runtime_irq_return_depth = 0;
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[15], kSpin);
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);
    EXPECT_EQ(g_runtime_irq_return_depth, 1u);
}

int leave_r0(uint32_t, uint32_t, GuestCpuState* cpu)
{
    cpu->R[15] = kSpin;
    return 1;
}

TEST_F(InterpPathsTest, ForceInterpretStopsAtAReplacedFunction)
{
    put_arm(kCode, kArmMovR0_1);
    g_cpu.R[15] = kCode;
    ASSERT_TRUE(gba_mod_register("test.force-replace", kCode, 0, leave_r0));
    ASSERT_TRUE(gba_mod_set_enabled("test.force-replace", true));
    runtime_force_interpret();
    gba_mod_set_enabled("test.force-replace", false);
    EXPECT_EQ(g_cpu.R[0], 0u);
    EXPECT_EQ(g_cpu.R[15], kSpin);
}

// Steps in a row: each as runtime_force_interpret runs it, ending after the
// first one that leaves something for the caller to look at (a full tick
// among them).
TEST_F(InterpPathsTest, ForceInterpretStepsRunInARowUntilSomethingNeedsTheCaller)
{
    constexpr uint32_t kArmMsrCpsrC1F = 0xE321F01F;  // msr cpsr_c, #0x1F (clears I)
    struct Case {
        const char* name;
        bool thumb;
        std::vector<uint32_t> code;  // ARM words, or Thumb halfwords
        uint32_t cpsr;
        uint32_t break_pc;
        uint64_t max_steps;
        uint64_t steps;  // returned
        uint32_t r0;
        uint32_t r15;
    };
    const Case cases[] = {
        {"up to the limit",
         false,
         {kArmMovR0_1, kArmAddR0_1, kArmAddR0_1, kArmAddR0_1},
         CPU_MODE_SYS,
         0,
         3,
         3,
         3,
         kCode + 12},
        {"none for a limit of 0", false, {kArmMovR0_1}, CPU_MODE_SYS, 0, 0, 0, 0, kCode},
        {"an SWI ends the run",
         true,
         {kThumbMovR0_5, kThumbSwi6, kThumbMovR0_5},
         CPU_MODE_SYS | CPSR_T_BIT,
         0,
         8,
         2,
         5,
         kCode + 4},
        {"an I bit change ends the run",
         false,
         {kArmMsrCpsrC1F, kArmMovR0_1, kArmAddR0_1},
         CPU_MODE_SYS | CPSR_I_BIT,
         0,
         8,
         1,
         0,
         kCode + 4},
        {"a watched break address ends it after one step",
         false,
         {kArmMovR0_1, kArmAddR0_1, kArmAddR0_1},
         CPU_MODE_SYS,
         kCode + 8,
         8,
         1,
         1,
         kCode + 4},
    };
    g_runtime_swi_hook = record_swi;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.code.size(); ++i) {
            if (c.thumb)
                put_thumb(kCode + 2 * static_cast<uint32_t>(i), {static_cast<uint16_t>(c.code[i])});
            else
                put_arm(kCode + 4 * static_cast<uint32_t>(i), c.code[i]);
        }
        g_cpu.R[0] = 0;
        g_cpu.R[15] = kCode;
        g_cpu.cpsr = c.cpsr;
        settle_checks();
        if (c.break_pc != 0) {
            g_runtime_break_pc = c.break_pc;
            runtime_request_full_checks();
        }
        const uint64_t clock = g_runtime_cycles;
        EXPECT_EQ(runtime_force_interpret_steps(c.max_steps), c.steps);
        g_runtime_break_pc = 0;
        EXPECT_EQ(g_cpu.R[0], c.r0);
        EXPECT_EQ(g_cpu.R[15], c.r15);
        // mov, add and msr in IWRAM: one cycle each; the SWI charges none itself.
        if (!c.thumb) {
            EXPECT_EQ(g_runtime_cycles - clock, c.steps);
        }
    }
}

TEST_F(InterpPathsTest, ForceInterpretStepsStartFromWhatIsInTheCpuRecord)
{
    put_arm(kCode, {kArmMovR0_1, kArmAddR0_1, kArmAddR0_1});
    g_cpu.R[15] = kCode;
    settle_checks();
    ASSERT_EQ(runtime_force_interpret_steps(2), 2u);
    ASSERT_EQ(g_cpu.R[0], 2u);
    // Written between two runs (as an interrupt entry or a debugger would).
    g_cpu.R[0] = 100;
    EXPECT_EQ(runtime_force_interpret_steps(1), 1u);
    EXPECT_EQ(g_cpu.R[0], 101u);
}

// Within one run of steps: a store over an instruction the run executes
// later, another bus made active between two runs, a ROM read override of
// an instruction word.
TEST_F(InterpPathsTest, ForceInterpretStepsRunTheInstructionThatIsThere)
{
    constexpr uint32_t kArmStrR2R3 = 0xE5832000;  // str r2, [r3]
    put_arm(kCode, {kArmStrR2R3, kArmMovR0_1, kArmMovR0_7});
    g_cpu.R[2] = kArmMovR0_7;
    g_cpu.R[3] = kCode + 8;
    g_cpu.R[15] = kCode;
    settle_checks();
    ASSERT_EQ(runtime_force_interpret_steps(3), 3u);
    ASSERT_EQ(g_cpu.R[0], 7u);
    // The same code, the store now putting an add over the decoded mov.
    g_cpu.R[2] = kArmAddR0_1;
    g_cpu.R[15] = kCode;
    settle_checks();
    ASSERT_EQ(runtime_force_interpret_steps(3), 3u);
    EXPECT_EQ(g_cpu.R[0], 2u);

    // Another bus with other code at the same addresses (its first word the same).
    auto other = std::make_unique<gba::GbaBus>();
    const uint32_t words[] = {kArmMovR0_1, kArmAddR0_1};
    std::memcpy(other->iwram(), words, sizeof words);
    put_arm(kCode, {kArmMovR0_1, kArmMovR0_1});
    g_cpu.R[15] = kCode;
    settle_checks();
    ASSERT_EQ(runtime_force_interpret_steps(2), 2u);
    ASSERT_EQ(g_cpu.R[0], 1u);
    runtime_set_active_bus(other.get());
    g_cpu.R[15] = kCode;
    settle_checks();
    ASSERT_EQ(runtime_force_interpret_steps(2), 2u);
    EXPECT_EQ(g_cpu.R[0], 2u);
    runtime_set_active_bus(bus_.get());

    // ROM code whose second word an override installed after a first run replaces.
    std::vector<uint8_t> rom(0x400);
    const uint32_t rom_words[] = {kArmMovR0_1, kArmMovR0_1, kArmAddR0_1};
    std::memcpy(rom.data() + 0x100, rom_words, sizeof rom_words);
    bus_->attach_rom(rom.data(), rom.size());
    for (const bool hooked : {false, true}) {
        if (hooked) {
            g_bus_rom_read32_hook = [](uint32_t addr, uint32_t value, uint32_t* out) {
                *out = kArmMovR0_7;
                return addr == 0x08000104u && value == kArmMovR0_1 ? 1 : 0;
            };
        }
        g_cpu.R[15] = 0x08000100;
        settle_checks();
        EXPECT_EQ(runtime_force_interpret_steps(3), 3u);
        EXPECT_EQ(g_cpu.R[0], hooked ? 8u : 2u);
    }
    g_bus_rom_read32_hook = nullptr;
    bus_->attach_rom(nullptr, 0);
}

TEST_F(InterpPathsTest, ForceInterpretFingerprintsTheInstruction)
{
    put_arm(kCode, kArmMovR0_1);
    g_cpu.R[15] = kCode;
    runtime_insn_fp_reset();
    g_runtime_insn_trace = 1;
    runtime_force_interpret();
    g_runtime_insn_trace = 0;
    uint64_t cycles;
    EXPECT_EQ(runtime_insn_fp_count(), 1u);
    EXPECT_EQ(runtime_insn_fp_cycles_at(kCode, 1, &cycles), 1u);
    runtime_insn_fp_reset();
}

TEST_F(InterpPathsTest, HaltInTheBiosRefreshesTheBiosLatch)
{
    // strb r0, [r1] to HALTCNT from BIOS code halts the CPU; the latch then
    // holds the opcode two instructions past the next one.
    load_bios(0x200, {kArmStrbR0R1, kArmMovR0_1, kArmMovR0_7, 0x12345678u});
    g_cpu.R[1] = 0x04000301u;
    g_cpu.R[15] = 0x200;
    bus_->bios_latch = 0;
    runtime_force_interpret();
    ASSERT_EQ(bus_->io.halted, 1);
    EXPECT_EQ(g_cpu.R[15], 0x204u);
    EXPECT_EQ(bus_->bios_readable, 1);
    EXPECT_EQ(bus_->bios_latch, 0x12345678u);
    // Halted: the next call yields without executing.
    runtime_force_interpret();
    EXPECT_EQ(g_cpu.R[15], 0x204u);
    bus_->io.halted = 0;
}

TEST_F(InterpPathsDeathTest, ForceInterpretAbortsOnAnUndefinedInstructionWhenAsked)
{
    put_arm(kCode, kArmUndefined);
    g_cpu.R[15] = kCode;
    EXPECT_DEATH(
        {
            setenv("OSTREL_ABORT_ON_UNDEFINED", "1", 1);
            runtime_force_interpret();
        },
        "runtime_arm: FORCE-INTERP hit interpreter Undefined at pc=0x03000000\\. The reference interpreter "
        "cannot execute this op; add its lowering in src/armv4t/interpreter\\.");
}

// The session's hook (its save flush) runs after the tagged line, then the
// process aborts.
TEST_F(InterpPathsDeathTest, FatalStopRunsTheSessionHookBeforeAbort)
{
    put_arm(kCode, kArmUndefined);
    g_cpu.R[15] = kCode;
    static const char kHookLine[] = "session hook ran\n";
    runtime_set_fatal_hook([](void*) { (void)!write(2, kHookLine, sizeof kHookLine - 1); }, nullptr);
    EXPECT_EXIT(
        {
            setenv("OSTREL_ABORT_ON_UNDEFINED", "1", 1);
            runtime_force_interpret();
        },
        testing::KilledBySignal(SIGABRT),
        "Undefined at pc=0x03000000.*\\[ostrel:runtime\\] fatal stop at pc=0x03000000\n"
        "session hook ran\n");
    runtime_set_fatal_hook(nullptr, nullptr);
}

// The note ends the line while it is set. A hook that leaves by an
// exception (as a test harness's may) runs again once it is set again.
TEST(InterpPathsFatal, NoteEndsTheLineAndASetHookIsArmedAfresh)
{
    struct Stopped {};
    static int runs = 0;
    runs = 0;
    runtime_set_fatal_note("the GBA BIOS \"b.bin\" failed its digest check and is the likely cause");
    for (int i = 0; i < 2; ++i) {
        runtime_set_fatal_hook(
            [](void*) {
                ++runs;
                throw Stopped{};
            },
            nullptr);
        testing::internal::CaptureStderr();
        EXPECT_THROW(runtime_fatal_stop(0x08001234u), Stopped);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[ostrel:runtime] fatal stop at pc=0x08001234 (the GBA BIOS \"b.bin\" failed its digest check and "
                  "is the likely cause)\n");
    }
    EXPECT_EQ(runs, 2);
    runtime_set_fatal_hook(nullptr, nullptr);
    runtime_set_fatal_note("");
}

TEST(InterpPathsFatal, UnimplementedOpAborts)
{
    EXPECT_DEATH(runtime_unimplemented_op("swp_weird", 0x08001000u),
                 "runtime_arm: unimplemented op swp_weird at pc=0x08001000 \\(a CODEGEN gap, not a dispatch miss — "
                 "NOT self-healed\\)\\. Add the lowering in src/armv4t/arm_codegen\\.");
    EXPECT_DEATH(runtime_unimplemented_op(nullptr, 0x08001000u), "unimplemented op \\(null\\) at pc=0x08001000");
}

}  // namespace
