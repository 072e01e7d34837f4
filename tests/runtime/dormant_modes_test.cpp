// The dormant modes of the runtime interface, driven through the host
// stand-ins of dormant_fixture_table.cpp: counting-only mode with its armed
// stop, unwinding by a thrown RuntimeDispatchYield or cooperatively,
// execution contexts with IRQ continuations, capture and restore of the
// execution state, and the scheduler snapshot.
#include "runtime/flow/dormant_modes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/dormant_fixture.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/swi.h"
#include "runtime/interp/interrupts.h"
#include "runtime/scheduler_machine.h"
#include "runtime/time/idle_elision.h"

using namespace dormant_fixture;

namespace {

// The fixture code is Thumb, so dispatching it needs the T bit. CPSR.I is clear, which leaves
// interrupts enabled.
constexpr uint32_t kSysThumb = CPU_MODE_SYS | CPSR_T_BIT;
constexpr uint32_t kIoAddress = 0x04000130;  // KEYINPUT: not plain memory

// How a slice ended: the host function came back with nothing pending, a RuntimeDispatchYield was
// caught, or the host functions returned cooperatively with the pending flag set.
enum class Slice { Returned, Thrown, Pending };

// Gives failures a readable text. EXPECT_EQ compares the results as pointers, which works because
// equal values reach the same return statement and so the same literal.
const char* slice_name(Slice s)
{
    switch (s) {
    case Slice::Returned: return "returned";
    case Slice::Thrown: return "thrown";
    case Slice::Pending: return "pending";
    }
    return "?";
}

// The runtime's state is global, so SetUp builds a fresh machine and session for each test, and
// TearDown switches off the modes that a test may have left on.
class DormantModes : public testing::Test {
protected:
    void SetUp() override
    {
        machine_ = std::make_unique<ostrel::test::Machine>();
        for (const Opcode& op : kOpcodes) {
            std::memcpy(machine_->bus->iwram() + (op.pc & 0x7FFF), &op.halfword, 2);
        }
        counters() = Counters{};
        runtime_dispatch_cache_clear();
        runtime_begin_session(machine_->bus);
        g_runtime_call_base = 0;
        g_cpu.cpsr = kSysThumb;
        // B loads through R1. Pointing it at an I/O register makes that load the one instruction
        // of the fixture that reaches beyond plain memory.
        g_cpu.R[1] = kIoAddress;
        g_cpu.R[15] = kA;
    }

    void TearDown() override
    {
        runtime_set_counting_only(false);
        runtime_set_cooperative_unwind(false);
        // A context is a local variable of the test that installs it, so its pointer must not stay
        // behind for the next test.
        runtime_set_context(nullptr);
        g_runtime_ram_code_hook = nullptr;
        g_runtime_call_base = 0;
        // The session was begun with the machine's bus, so it ends before the machine is
        // destroyed.
        runtime_end_session();
        machine_.reset();
    }

    // What the loop of a front end in these modes does: arm the stop,
    // dispatch R15, catch a thrown unwind, clear a cooperative pending return.
    static Slice run_slice(uint64_t stop_cycle)
    {
        // Arming comes before each dispatch, because it also gives the slice its free first
        // instruction: the first check after arming does not stop.
        runtime_arm_stop(stop_cycle);
        try {
            runtime_dispatch(g_cpu.R[15]);
        } catch (const ostrel::RuntimeDispatchYield&) {
            return Slice::Thrown;
        }
        if (!g_runtime_pending_return) return Slice::Returned;
        // The flag has to be cleared before the next slice. While it is set, runtime_should_yield
        // answers true at once and no guest code would run.
        g_runtime_pending_return = 0;
        return Slice::Pending;
    }

    std::unique_ptr<ostrel::test::Machine> machine_;
};

// ---- Counting-only mode ------------------------------------------------------

TEST_F(DormantModes, CountingOnlyTickAdvancesTheClockAlone)
{
    // An enabled interrupt is raised and CPSR.I is left clear, so nothing but the mode itself
    // keeps the tick from taking it.
    machine_->at_line(0);
    machine_->enable_irqs(1);
    machine_->io().raise_irq(1);
    g_cpu.cpsr = CPU_MODE_SYS;
    runtime_set_counting_only(true);
    // 5000 cycles are more than four scanlines of 1232 cycles, so a device catch-up would show as
    // a changed line.
    runtime_tick(5000);
    EXPECT_EQ(g_runtime_cycles, 5000u);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    EXPECT_EQ(machine_->ppu->line, 0u) << "devices are not caught up";
    EXPECT_EQ(g_runtime_irq_entries, 0u) << "runtime_tick takes no interrupt";
    (void)bus_read_u16(0x04000006);
    EXPECT_EQ(machine_->ppu->line, 0u) << "nor before an I/O access";

    runtime_advance_devices(2 * 1232);
    EXPECT_EQ(machine_->ppu->line, 2u) << "only on request";
    EXPECT_EQ(g_runtime_cycles, 5000u);
}

struct StopCycleCase {
    uint64_t stop_after;  // cycles after the slice starts
    uint64_t stopped_at;  // cycles after the slice starts when it stopped
};

// Runs the same slice once per pair of stop cycle and expected end.
class StopCycle : public DormantModes, public testing::WithParamInterface<StopCycleCase> {};

// The stop is tested between instructions, so a slice can run past the requested cycle but never
// splits an instruction.
TEST_P(StopCycle, PlainCodeRunsUntilTheClockReachesTheStop)
{
    // From A's resume point: mov (1 cycle), then a 3-cycle loop.
    runtime_set_counting_only(true);
    g_cpu.R[15] = kAAfterCall;
    const uint64_t start = g_runtime_cycles;
    EXPECT_EQ(run_slice(start + GetParam().stop_after), Slice::Thrown);
    EXPECT_EQ(g_cpu.R[15], kALoop);
    EXPECT_EQ(g_cpu.R[3], 1u) << "the first instruction always runs";
    EXPECT_EQ(g_runtime_cycles - start, GetParam().stopped_at);
}

// The checks after the first instruction see the clock at 1, 4, 7, 10 and 13. A stop at 0 or 1 is
// therefore met at 1, a stop at 10 exactly at 10, and a stop at 11 only at 13.
INSTANTIATE_TEST_SUITE_P(Cycles, StopCycle,
                         testing::Values(StopCycleCase{0, 1}, StopCycleCase{1, 1}, StopCycleCase{10, 10},
                                         StopCycleCase{11, 13}));

TEST_F(DormantModes, InstructionBeyondPlainMemoryEndsTheSlice)
{
    runtime_set_counting_only(true);
    // The clock cannot reach this stop cycle in the test, so only the instruction itself can end a
    // slice.
    constexpr uint64_t kFar = ~0ull;
    // A, the call and B's adds touch no memory; B's load reads I/O: the slice
    // stops before it, leaving A's call-return entry behind.
    EXPECT_EQ(slice_name(run_slice(kFar)), slice_name(Slice::Thrown));
    EXPECT_EQ(g_cpu.R[15], kBLoad);
    EXPECT_EQ(counters().loads, 0u);
    EXPECT_EQ(g_cpu.R[2], kBAdds);
    // One cycle for A's mov, 4 for the call and 8 for the adds: 13 in all. The load has charged
    // nothing, since the slice ended before it.
    EXPECT_EQ(g_runtime_cycles, kAluCycles + kCallCycles + kBAdds * kAluCycles);
    ASSERT_EQ(runtime_call_depth(), 1u);
    EXPECT_EQ(runtime_call_stack_entries()[0], kAAfterCall);

    // The next slice may start with it, and ends right after it.
    EXPECT_EQ(slice_name(run_slice(kFar)), slice_name(Slice::Thrown));
    EXPECT_EQ(counters().loads, 1u);
    EXPECT_EQ(g_cpu.R[15], kBReturn);

    // B returns to the pushed address: its host function returns to the loop.
    EXPECT_EQ(slice_name(run_slice(kFar)), slice_name(Slice::Returned));
    EXPECT_EQ(g_cpu.R[15], kAAfterCall);
    EXPECT_EQ(runtime_call_depth(), 0u);
    // A's instruction after the call has not run. That is left to the slice that starts at the
    // resume point.
    EXPECT_EQ(g_cpu.R[3], 0u);
}

// Here runtime_should_yield returns true instead of throwing. B returns to A, A finds R15 at the
// load and not at its resume point, cancels and returns, and run_slice sees the pending flag. The
// call-return entry must survive the cancel, because B's later return still needs it.
TEST_F(DormantModes, CooperativeUnwindReturnsThroughTheHostFrames)
{
    runtime_set_counting_only(true);
    runtime_set_cooperative_unwind(true);
    constexpr uint64_t kFar = ~0ull;
    EXPECT_EQ(slice_name(run_slice(kFar)), slice_name(Slice::Pending));
    EXPECT_EQ(g_cpu.R[15], kBLoad) << "B returned; A's cancel left R15 at the pending pc";
    EXPECT_EQ(counters().loads, 0u) << "stopped before the load, which the next slice runs";
    EXPECT_EQ(g_cpu.R[3], 0u) << "A did not go on after its call";
    ASSERT_EQ(runtime_call_depth(), 1u) << "the cancel did nothing else";

    EXPECT_EQ(slice_name(run_slice(kFar)), slice_name(Slice::Pending));
    EXPECT_EQ(counters().loads, 1u);
    EXPECT_EQ(g_cpu.R[15], kBReturn);

    EXPECT_EQ(slice_name(run_slice(kFar)), slice_name(Slice::Returned));
    EXPECT_EQ(g_cpu.R[15], kAAfterCall);
    EXPECT_EQ(runtime_call_depth(), 0u);

    // The mov takes 1 cycle and one pass of the loop 3, so the stop 4 cycles ahead is met exactly
    // when the loop comes round again.
    EXPECT_EQ(slice_name(run_slice(g_runtime_cycles + 4)), slice_name(Slice::Pending));
    EXPECT_EQ(g_cpu.R[15], kALoop);
    EXPECT_EQ(g_cpu.R[3], 1u);
}

TEST_F(DormantModes, PendingReturnAnswersAtOnce)
{
    runtime_set_counting_only(true);
    runtime_set_cooperative_unwind(true);
    // The flag is set by hand, as if a stop at the load were already under way. The next check
    // must report it and move R15 back to the pending address, whatever instruction the caller had
    // reached.
    g_runtime_pending_return = 1;
    g_runtime_pending_return_pc = kBLoad;
    g_cpu.R[15] = kA;
    EXPECT_TRUE(runtime_should_yield());
    EXPECT_EQ(g_cpu.R[15], kBLoad);
    // No run_slice takes part in this test, so the flag is cleared here.
    g_runtime_pending_return = 0;
}

TEST_F(DormantModes, DisarmingTheStopMakesTheNextCheckFire)
{
    runtime_set_counting_only(true);
    struct Case {
        const char* what;
        void (*disarm)();
    };
    // Setting the mode again disarms the stop too, even though the mode is already on.
    const Case cases[] = {
        {"runtime_clear_stop", [] { runtime_clear_stop(); }},
        {"runtime_set_counting_only", [] { runtime_set_counting_only(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime_arm_stop(~0ull);
        g_cpu.R[15] = kA;
        // The first check passes because it is the first after arming, the second because the
        // instruction is plain and the stop is far away. Only then does the throw after disarming
        // prove that disarming caused it.
        EXPECT_FALSE(runtime_should_yield());
        EXPECT_FALSE(runtime_should_yield()) << "plain and before the stop cycle";
        c.disarm();
        EXPECT_THROW(runtime_should_yield(), ostrel::RuntimeDispatchYield);
    }
}

TEST_F(DormantModes, StopAtThrowsOnlyOnceTheCheckHasRun)
{
    runtime_set_counting_only(true);
    runtime_arm_stop(~0ull);
    g_cpu.R[15] = kA;
    // No check has run since arming, so this call neither throws nor moves R15. The free first
    // check still passes afterwards, and the one after it throws because the stop is gone.
    runtime_stop_at(0x03000300);
    EXPECT_EQ(g_cpu.R[15], kA) << "before any check it only disarms";
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_THROW(runtime_should_yield(), ostrel::RuntimeDispatchYield) << "disarmed";

    runtime_arm_stop(~0ull);
    EXPECT_FALSE(runtime_should_yield());
    // After one check the same call moves R15 to the given address and unwinds.
    EXPECT_THROW(runtime_stop_at(0x03000300), ostrel::RuntimeDispatchYield);
    EXPECT_EQ(g_cpu.R[15], 0x03000300u);

    runtime_set_counting_only(false);
    runtime_arm_stop(~0ull);
    runtime_stop_at(0x03000400);  // outside the mode: disarms only
    EXPECT_EQ(g_cpu.R[15], 0x03000300u);
}

TEST_F(DormantModes, CountingOnlyCheckTakesAPendingInterrupt)
{
    runtime_set_counting_only(true);
    runtime_arm_stop(~0ull);
    machine_->enable_irqs(1);
    machine_->io().raise_irq(1);
    g_cpu.R[15] = kA;
    // With CPSR.I set the check must leave the raised interrupt alone. The flag stays raised for
    // the second half of the test.
    g_cpu.cpsr = kSysThumb | CPSR_I_BIT;
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(counters().irq_vector_runs, 0u) << "masked by CPSR.I";

    g_cpu.cpsr = kSysThumb;
    const uint64_t entries = g_runtime_irq_entries;
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(counters().irq_vector_runs, 1u);
    EXPECT_EQ(g_runtime_irq_entries, entries + 1);
    EXPECT_EQ(g_cpu.R[15], kA) << "back at the interrupted instruction";
    EXPECT_EQ(g_cpu.cpsr, kSysThumb);
    EXPECT_FALSE(machine_->io().irq_pending());
}

// ---- Execution contexts ------------------------------------------------------

struct ContextLog {
    std::vector<std::pair<uint32_t, uint32_t>> events;  // (event, R15)
    int ram_filter_answer = 0;
    int ram_hook_calls = 0;
};
// The RAM code hook gets no user pointer, so it reaches the log through this global. The callbacks
// of the context use their user argument instead.
ContextLog* g_log = nullptr;

// The context keeps a pointer to the log, so the log must outlive it. The filter reads its answer
// at each call, which lets a test change the answer after installing the context.
RuntimeDispatchContext make_context(ContextLog& log)
{
    g_log = &log;
    RuntimeDispatchContext c;
    c.user = &log;
    c.notify = [](void* user, uint32_t event, uint32_t pc) {
        static_cast<ContextLog*>(user)->events.push_back({event, pc});
    };
    c.ram_dispatch_filter = [](void* user, uint32_t, uint32_t) {
        return static_cast<ContextLog*>(user)->ram_filter_answer;
    };
    return c;
}

TEST_F(DormantModes, InstallingAContextSwitchesCooperativeUnwindingOff)
{
    ContextLog log;
    RuntimeDispatchContext context = make_context(log);
    // Cooperative unwinding is on and a return is pending, so installing the context has both to
    // clear. A context unwinds by throwing, as the next test shows.
    runtime_set_cooperative_unwind(true);
    g_runtime_pending_return = 1;
    EXPECT_FALSE(runtime_has_context());
    runtime_set_context(&context);
    EXPECT_TRUE(runtime_has_context());
    EXPECT_EQ(g_runtime_cooperative_unwind, 0);
    EXPECT_EQ(g_runtime_pending_return, 0);
    runtime_set_context(nullptr);
    EXPECT_FALSE(runtime_has_context());
}

TEST_F(DormantModes, InterruptUnwindsToTheContextLoopAndItsReturnRestores)
{
    ContextLog log;
    RuntimeDispatchContext context = make_context(log);
    runtime_set_context(&context);
    machine_->enable_irqs(1);
    machine_->io().raise_irq(1);
    g_cpu.cpsr = CPU_MODE_SYS;
    // Distinct values in R0 to R3 and R12 show that each register lands in its own place in the
    // continuation.
    for (uint32_t i = 0; i < 4; ++i) g_cpu.R[i] = 0x10 + i;
    g_cpu.R[12] = 0x1C;
    runtime_call_push_return(0x08000301);
    runtime_call_push_return(0x08000401);
    // An arbitrary nonzero depth, so that both its reset on entry and its later restoration can be
    // seen.
    g_runtime_irq_return_depth = 5;

    // With a context installed the handler is not run nested. Entry sets up the IRQ state, saves a
    // continuation and throws, so that the loop can dispatch the handler with no host frames of
    // the interrupted code below it.
    EXPECT_THROW(runtime_irq(0x08000500), ostrel::RuntimeDispatchYield);
    EXPECT_EQ(g_cpu.cpsr & 0xBFu, 0x92u) << "IRQ mode, I set, ARM";
    EXPECT_EQ(g_cpu.R[15], 0x18u);
    EXPECT_EQ(g_cpu.R[14], 0x08000504u);
    EXPECT_EQ(g_runtime_irq_depth, 1u);
    // The interrupted code owns the two lower entries, so the handler's part of the call-return
    // stack starts above them.
    EXPECT_EQ(g_runtime_call_base, 2u);
    EXPECT_EQ(g_runtime_irq_return_depth, 0u);
    ASSERT_EQ(context.irq_continuations.size(), 1u);
    const RuntimeIrqContinuation& c = context.irq_continuations[0];
    EXPECT_EQ(c.r0_r3[0], 0x10u);
    EXPECT_EQ(c.r0_r3[3], 0x13u);
    EXPECT_EQ(c.r12, 0x1Cu);
    EXPECT_EQ(c.call_base, 0u);
    EXPECT_EQ(c.call_depth, 2u);
    EXPECT_EQ(c.return_depth, 5u);

    // The context's loop runs the handler (the BIOS vector stand-in); its
    // exception return unwinds to the loop again.
    for (uint32_t i = 0; i < 4; ++i) g_cpu.R[i] = 0xBAD;
    // Spoiling these registers makes the continuation the only source of the values expected after
    // the return.
    g_cpu.R[12] = 0xBAD;
    // An entry left behind by the handler raises the depth to 3. The return must cut it back to
    // the saved 2.
    runtime_call_push_return(0x08000601);
    // The vector returns to R14 - 4 = 0x08000500, the interrupted address. The throw hands control
    // back to the loop once the saved state is in place.
    EXPECT_THROW(runtime_dispatch(g_cpu.R[15]), ostrel::RuntimeDispatchYield);
    EXPECT_EQ(counters().irq_vector_runs, 1u);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS);
    EXPECT_EQ(g_cpu.R[15], 0x08000500u);
    EXPECT_EQ(g_cpu.R[0], 0x10u);
    EXPECT_EQ(g_cpu.R[3], 0x13u);
    EXPECT_EQ(g_cpu.R[12], 0x1Cu);
    EXPECT_EQ(runtime_call_depth(), 2u) << "the handler's entry went with it";
    EXPECT_EQ(g_runtime_call_base, 0u);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(g_runtime_irq_return_depth, 5u);
    EXPECT_TRUE(context.irq_continuations.empty());
    const std::vector<std::pair<uint32_t, uint32_t>> events = {{RUNTIME_CONTEXT_IRQ_ENTER, 0x18u},
                                                               {RUNTIME_CONTEXT_IRQ_RETURN, 0x08000500u}};
    // Each notification carries R15 as it stands after the change: the vector on entry, the
    // interrupted address on return.
    EXPECT_EQ(log.events, events);
}

TEST_F(DormantModes, IrqReturnWithoutContinuationIsAnError)
{
    ContextLog log;
    RuntimeDispatchContext context = make_context(log);
    runtime_set_context(&context);
    // ADD_FAILURE does not throw, so a call that returns normally is reported here and the test
    // goes on.
    auto expect_error = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "expected a logic_error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "IRQ return without continuation");
        }
    };
    g_cpu.cpsr = CPU_MODE_IRQ | CPSR_I_BIT;
    // Bank 2 holds the saved status of IRQ mode and bank 3 that of supervisor mode. The return
    // takes the mode to go back to from there.
    g_cpu.spsr_bank[2] = CPU_MODE_SYS;
    expect_error([] { runtime_exception_return(0x08000100); });
    expect_error([] { runtime_note_irq_return(CPU_MODE_IRQ); });
    // Leaving another mode is no IRQ return.
    g_cpu.cpsr = CPU_MODE_SVC;
    g_cpu.spsr_bank[3] = CPU_MODE_SYS;
    EXPECT_NO_THROW(runtime_exception_return(0x08000100));
    EXPECT_NO_THROW(runtime_note_irq_return(CPU_MODE_SVC));
}

// Returning 1 tells dispatch that the hook has handled the address, so no host function runs for
// it.
int count_ram_hook(uint32_t, uint32_t)
{
    ++g_log->ram_hook_calls;
    return 1;
}

TEST_F(DormantModes, ContextFilterDecidesWhatTheRamCodeHookSees)
{
    ContextLog log;
    RuntimeDispatchContext context = make_context(log);
    runtime_set_context(&context);
    g_runtime_ram_code_hook = count_ram_hook;
    runtime_set_counting_only(true);

    log.ram_filter_answer = 1;
    // The hook counts the call and changes nothing else, so the slice returns with R15 still at A.
    EXPECT_EQ(slice_name(run_slice(~0ull)), slice_name(Slice::Returned));
    EXPECT_EQ(log.ram_hook_calls, 1);
    EXPECT_EQ(g_cpu.R[15], kA) << "the hook ran the code; A's host function did not";

    log.ram_filter_answer = 0;
    // With the filter answering 0 the hook is passed over. The stop cycle 0 has already passed, so
    // A's host function runs its free first instruction and stops at the call.
    EXPECT_EQ(slice_name(run_slice(0)), slice_name(Slice::Thrown)) << "A's host function ran";
    EXPECT_EQ(log.ram_hook_calls, 1);
    EXPECT_EQ(g_cpu.R[15], kACall);
}

// ---- Capture and restore -----------------------------------------------------

int hook_a(uint32_t, uint32_t)
{
    return 0;
}
// It does the same as hook_a, but has its own address, so a restore that swapped the two hooks of
// this type would be noticed.
int hook_b(uint32_t, uint32_t)
{
    return 0;
}
int read_hook(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*)
{
    return 0;
}
void entry_hook(uint32_t) {}
int swi_hook(uint32_t)
{
    return 0;
}

// A consistent record that restore accepts: IRQ mode at depth 1 with one continuation, and both
// the call base 1 and the continuation's depth 1 within the three entries. The tests of refused
// records each spoil one part of it.
RuntimeContextState sample_record()
{
    RuntimeContextState r{};
    for (uint32_t i = 0; i < 16; ++i) r.cpu.R[i] = 0x7000u + i;
    r.cpu.cpsr = CPU_MODE_IRQ | CPSR_I_BIT;
    r.cpu.spsr_bank[2] = CPU_MODE_SYS;
    r.call_entries = {0x08000100, 0x08000200, 0x08000300};
    r.call_base = 1;
    r.irq_depth = 1;
    r.irq_return_depth = 1;
    r.resume_pc = 0x08000204;
    r.from_halt = 1;
    r.irq_entries = 77;
    r.hooks = RuntimeContextHooks{read_hook, hook_a, hook_b, entry_hook, swi_hook};
    r.irq_continuations = {RuntimeIrqContinuation{{1, 2, 3, 4}, 12, 0, 1, 0}};
    return r;
}

// The hooks are global and TearDown resets only the RAM code hook, so a test that installs the
// others must clear them itself.
void clear_hooks()
{
    g_runtime_read_hook = nullptr;
    g_runtime_ram_code_hook = nullptr;
    g_runtime_interp_pc_hook = nullptr;
    g_runtime_fn_entry_hook = nullptr;
    g_runtime_swi_hook = nullptr;
}

TEST_F(DormantModes, CaptureAndRestoreCarryTheWholeExecutionState)
{
    ContextLog log;
    RuntimeDispatchContext context = make_context(log);
    runtime_set_context(&context);
    const RuntimeContextState original = sample_record();
    // The first restore brings the sample into the live state, from which it is captured. The live
    // state is then wiped, so each value checked after the second restore must have come from the
    // captured record.
    runtime_restore_context(&original);

    RuntimeContextState captured;
    runtime_capture_context(&captured);
    clear_hooks();
    g_cpu = GuestCpuState{};
    runtime_call_stack_restore(nullptr, 0);
    g_runtime_call_base = 0;
    g_runtime_irq_depth = 0;
    g_runtime_irq_return_depth = 0;
    g_runtime_resume_pc = 0;
    g_runtime_from_halt = 0;
    g_runtime_irq_entries = 0;
    context.irq_continuations.clear();
    // This flag is not compared with the record: a restore must turn it off, so it is set
    // beforehand.
    g_runtime_interp_hook_suppressed = 1;

    runtime_restore_context(&captured);
    EXPECT_EQ(std::memcmp(&g_cpu, &original.cpu, sizeof(g_cpu)), 0);
    ASSERT_EQ(runtime_call_depth(), 3u);
    EXPECT_EQ(runtime_call_stack_entries()[2], 0x08000300u);
    // The mark equals the depth, so none of the three restored entries counts as having a host
    // function waiting for it.
    EXPECT_EQ(g_runtime_call_host_mark, 3u) << "restored entries have no host frame";
    EXPECT_EQ(g_runtime_call_base, 1u);
    EXPECT_EQ(g_runtime_irq_depth, 1u);
    EXPECT_EQ(g_runtime_irq_return_depth, 1u);
    EXPECT_EQ(g_runtime_resume_pc, 0x08000204u);
    EXPECT_EQ(g_runtime_from_halt, 1u);
    EXPECT_EQ(g_runtime_irq_entries, 77u);
    EXPECT_EQ(g_runtime_read_hook, &read_hook);
    EXPECT_EQ(g_runtime_ram_code_hook, &hook_a);
    EXPECT_EQ(g_runtime_interp_pc_hook, &hook_b);
    EXPECT_EQ(g_runtime_fn_entry_hook, &entry_hook);
    EXPECT_EQ(g_runtime_swi_hook, &swi_hook);
    ASSERT_EQ(context.irq_continuations.size(), 1u);
    EXPECT_EQ(context.irq_continuations[0].r12, 12u);
    EXPECT_EQ(g_runtime_interp_hook_suppressed, 0);
    clear_hooks();
    // These values describe an interrupt level that no later code will leave, so they are reset by
    // hand.
    g_runtime_irq_depth = 0;
    g_runtime_irq_return_depth = 0;
    g_runtime_call_base = 0;
}

// One refused record: spoil changes a valid sample, with_context says whether a context is
// installed during the restore, and message is the exact text of the exception.
struct InvalidRecordCase {
    const char* what;
    void (*spoil)(RuntimeContextState&);
    bool with_context;
    const char* message;
};

TEST_F(DormantModes, RestoreRefusesInvalidRecordsAndChangesNothing)
{
    // The cases cover the limits one at a time. The base 4 exceeds the three entries, the number
    // of continuations must equal the IRQ depth, and a continuation's depth must lie between its
    // base and the number of entries. Depth 1 with base 2 breaks the lower bound, depth 4 the
    // upper.
    const InvalidRecordCase cases[] = {
        {"1025 call-return entries", [](RuntimeContextState& r) { r.call_entries.resize(1025, 0x08000000); }, true,
         "invalid runtime execution context"},
        {"fewer entries than the base", [](RuntimeContextState& r) { r.call_base = 4; }, true,
         "invalid runtime execution context"},
        {"no continuation for the IRQ level", [](RuntimeContextState& r) { r.irq_continuations.clear(); }, true,
         "invalid runtime execution context"},
        {"a continuation too many", [](RuntimeContextState& r) { r.irq_depth = 0; }, true,
         "invalid runtime execution context"},
        {"continuations without a context", [](RuntimeContextState&) {}, false, "invalid runtime execution context"},
        {"continuation depth below its base",
         [](RuntimeContextState& r) {
             r.irq_continuations[0].call_base = 2;
             r.irq_continuations[0].call_depth = 1;
         },
         true, "invalid IRQ continuation"},
        {"continuation depth beyond the list", [](RuntimeContextState& r) { r.irq_continuations[0].call_depth = 4; },
         true, "invalid IRQ continuation"},
    };
    ContextLog log;
    RuntimeDispatchContext context = make_context(log);
    for (const InvalidRecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Installed anew for each case, because one of them needs no context at all.
        runtime_set_context(c.with_context ? &context : nullptr);
        RuntimeContextState record = sample_record();
        c.spoil(record);
        // The sample holds 0x7000 in R0, so 0x5EED surviving shows that the CPU state was not
        // written. The empty call-return stack and the flag at 1 serve the same purpose, since a
        // successful restore would change both.
        g_cpu.R[0] = 0x5EED;
        runtime_call_stack_restore(nullptr, 0);
        g_runtime_interp_hook_suppressed = 1;
        try {
            runtime_restore_context(&record);
            ADD_FAILURE() << "expected invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(g_cpu.R[0], 0x5EEDu);
        EXPECT_EQ(runtime_call_depth(), 0u);
        EXPECT_EQ(g_runtime_interp_hook_suppressed, 1);
    }
    // The refused restores left the flag set, so it is cleared by hand before the null record is
    // tried.
    g_runtime_interp_hook_suppressed = 0;
    try {
        runtime_restore_context(nullptr);
        ADD_FAILURE() << "expected invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid runtime execution context");
    }
}

// ---- Scheduler snapshot --------------------------------------------------------

TEST_F(DormantModes, SchedulerSnapshotRestoreStartsANewTimeline)
{
    g_runtime_cycles = 1000;
    g_runtime_vblank_starts = 3;
    g_runtime_last_yield_vblank = 2;
    g_runtime_pending_cycles = 40;
    // A negative budget checks that its sign survives capture and restore.
    g_runtime_event_budget = -6;
    RuntimeSchedulerSnapshot snapshot{};
    runtime_scheduler_capture(&snapshot);
    EXPECT_EQ(snapshot.cycles, 1000u);
    EXPECT_EQ(snapshot.event_budget, -6);

    // Every captured value is changed, so none can look restored by having stayed the same.
    g_runtime_cycles = 5;
    g_runtime_vblank_starts = 0;
    g_runtime_last_yield_vblank = 0;
    g_runtime_pending_cycles = 0;
    g_runtime_event_budget = 100;
    g_cpu.R[15] = 0x08000700;
    // Records an idle site, so that the restore has one to forget. With elision disabled no count
    // is expected here.
    runtime_idle_backedge(0x08000700);
    if (runtime_idle_elision_enabled()) {
        EXPECT_EQ(runtime_idle_site_count(), 1u);
    }
    g_runtime_last_io_pc = 0x08000010;
    g_runtime_last_io_width = 2;
    g_runtime_last_io_addr = 0x04000006;
    g_runtime_vcount_spin_skips = 9;
    // These two counters are not part of what is put back. They move on by one, so a value
    // remembered from before the restore no longer matches.
    const uint64_t accesses = g_runtime_observable_accesses;
    const uint64_t generation = g_runtime_load_generation;

    runtime_scheduler_restore(&snapshot);
    EXPECT_EQ(g_runtime_cycles, 1000u);
    EXPECT_EQ(g_runtime_vblank_starts, 3u);
    EXPECT_EQ(g_runtime_last_yield_vblank, 2u);
    EXPECT_EQ(g_runtime_pending_cycles, 40u);
    EXPECT_EQ(g_runtime_event_budget, -6);
    // Idle sites and the record of the last I/O access describe the abandoned timeline, so they
    // are dropped and not carried over.
    EXPECT_EQ(runtime_idle_site_count(), 0u);
    EXPECT_EQ(g_runtime_last_io_pc, 0u);
    EXPECT_EQ(g_runtime_last_io_width, 0u);
    EXPECT_EQ(g_runtime_last_io_addr, 0u);
    EXPECT_EQ(g_runtime_observable_accesses, accesses + 1);
    EXPECT_EQ(g_runtime_vcount_spin_skips, 0u);
    EXPECT_EQ(g_runtime_load_generation, generation + 1);
    // The restored 40 pending cycles are global state, so they are dropped before teardown.
    g_runtime_pending_cycles = 0;
}

}  // namespace
