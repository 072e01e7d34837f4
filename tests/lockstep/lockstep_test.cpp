// Lockstep: the lockstep cartridge translated by ostrel-gen and linked here,
// each case run translated and in force-interpret mode from the same state,
// the instruction fingerprints (clock, R15, CPSR, R0-R15 before every
// instruction) and the stores compared record by record.
//
// Known differences between the code generator and the reference
// interpreter, mostly on architecturally unpredictable encodings; the
// cartridge leaves them out:
//   - ARM compare/test ops with Rd 15 in a privileged mode whose SPSR
//     changes the state (ARM to Thumb);
//   - ARM LDR/LDRH into R15 of a misaligned value (bit clearing);
//   - ARM single transfers with register offset R15;
//   - the stored value of a Thumb PUSH with an empty list;
//   - LDM with the S bit, R15 and writeback (order of writeback and return);
//   - MUL, MLA, SWP and MRS with Rd 15;
//   - undefined instructions (abort in translated code, Undefined in the
//     interpreter);
//   - MSR changing CPSR bits 8-27;
//   - MSR to the SPSR in user or system mode.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "lockstep_machine.h"
#include "runtime/interp/interp_paths.h"

namespace {

using lockstep::Machine;
using lockstep::Mode;
using lockstep::RunResult;
using lockstep::RunSpec;

// Elision would let the two runs skip different stretches of a loop.
const bool g_env_set = [] {
    setenv("OSTREL_IDLE_ELISION", "0", 1);
    setenv("OSTREL_VCOUNT_SPIN_ELISION", "0", 1);
    return true;
}();

constexpr uint32_t kLayout = 0x080000C4;    // done, case count, case entries
constexpr uint32_t kIrqCount = 0x03000F00;  // the cartridge's interrupt counter
constexpr uint32_t kIrqSeen = 0x03000F20;   // irq_io_write: the counts after each enabling write

// The cases of the cartridge's table, in its order.
const char* const kCaseNames[] = {
    "arm_alu",     "arm_shift",     "arm_cond",    "arm_xfer",    "arm_block",    "arm_block_user", "arm_mul",
    "arm_swap",    "arm_psr",       "arm_calls",   "arm_swi",     "arm_loop",     "thumb_alu",      "thumb_xfer",
    "thumb_block", "thumb_branch",  "thumb_calls", "thumb_swi",   "thumb_loop",   "regions",        "waitcnt",
    "irq",         "irq_bios_wait", "arm_flags",   "thumb_flags", "irq_io_write",
};
constexpr uint32_t kCaseCount = sizeof kCaseNames / sizeof kCaseNames[0];

uint32_t stop_address()
{
    return lockstep::rom_word(lockstep::images(), kLayout);
}

uint32_t case_entry(uint32_t index)
{
    return lockstep::rom_word(lockstep::images(), kLayout + 8 + 4 * index);
}

uint32_t case_index(const std::string& name)
{
    for (uint32_t i = 0; i < kCaseCount; ++i) {
        if (name == kCaseNames[i]) return i;
    }
    return kCaseCount;
}

RunResult run_once(Mode mode, const RunSpec& spec)
{
    Machine machine(lockstep::images(), spec.hle_bios);
    return machine.run(mode, spec);
}

bool in_cartridge(uint32_t pc)
{
    return pc >= 0x08000000u && pc < 0x0E000000u;
}

// Fingerprints of cartridge code without a translated block.
size_t untranslated_records(const RunResult& run)
{
    size_t n = 0;
    for (const InsnFingerprint& fp : run.fingerprints) {
        if (in_cartridge(fp.pc) && !runtime_has_native_entry(fp.pc, (fp.cpsr & CPSR_T_BIT) ? 1u : 0u)) ++n;
    }
    return n;
}

// Fingerprints of code outside the cartridge: BIOS and RAM code, which the
// translated run leaves to the interpreter bridge.
uint64_t records_outside_cartridge(const RunResult& run)
{
    uint64_t n = 0;
    for (const InsnFingerprint& fp : run.fingerprints) n += in_cartridge(fp.pc) ? 0 : 1;
    return n;
}

size_t stores_to(const RunResult& run, uint32_t addr)
{
    size_t n = 0;
    for (const lockstep::StoreRecord& s : run.stores) n += s.addr == addr ? 1 : 0;
    return n;
}

// all_translated: every cartridge instruction of the translated run ran as
// translated code, none in the bridge.
void expect_lockstep(const RunSpec& spec, bool all_translated = true)
{
    const RunResult translated = run_once(Mode::kTranslated, spec);
    const RunResult interpreted = run_once(Mode::kInterpreted, spec);
    ASSERT_TRUE(translated.error.empty()) << translated.error;
    ASSERT_TRUE(interpreted.error.empty()) << interpreted.error;
    EXPECT_TRUE(interpreted.reached_stop) << "the interpreted run did not reach the stop address";
    EXPECT_TRUE(translated.reached_stop) << "the translated run did not reach the stop address";
    ASSERT_FALSE(interpreted.fingerprints.empty());
    const std::string difference = lockstep::first_difference(lockstep::images(), translated, interpreted);
    EXPECT_TRUE(difference.empty()) << difference;
    // Every cartridge instruction has a translated block.
    EXPECT_EQ(untranslated_records(translated), 0u);
    if (all_translated) {
        EXPECT_EQ(translated.bridged, records_outside_cartridge(translated));
    }
}

class LockstepCart : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lockstep::images().ok()) << "test BIOS or lockstep cartridge missing";
        ASSERT_GT(guest_dispatch_count, 0u) << "the translation of the cartridge is not linked";
        ASSERT_EQ(lockstep::rom_word(lockstep::images(), kLayout + 4), kCaseCount)
            << "the case table of the cartridge and kCaseNames disagree";
    }
};

struct CaseParam {
    const char* name;
    bool hle_bios;
    uint32_t r0;
};

void PrintTo(const CaseParam& c, std::ostream* os)
{
    *os << c.name << (c.hle_bios ? " (high-level BIOS)" : "");
}

class LockstepCase : public LockstepCart, public testing::WithParamInterface<CaseParam> {};

TEST_P(LockstepCase, TranslatedMatchesInterpreted)
{
    const CaseParam& c = GetParam();
    const uint32_t index = case_index(c.name);
    ASSERT_LT(index, kCaseCount) << c.name;
    RunSpec spec;
    spec.entry = case_entry(index);
    spec.stop = stop_address();
    spec.r0 = c.r0;
    spec.hle_bios = c.hle_bios;
    expect_lockstep(spec);
    if (HasFatalFailure()) return;
    const std::string name = c.name;
    if (name == "irq") {
        // The handler ran several times (its count store) while the case ran.
        EXPECT_GE(stores_to(run_once(Mode::kTranslated, spec), kIrqCount), 5u);
    }
    if (name == "irq_io_write") {
        // The flagged interrupt is taken right after the IE write, the IME
        // write and the MSR that clears I: the next instruction reads 1, 2, 3.
        for (const Mode mode : {Mode::kTranslated, Mode::kInterpreted}) {
            SCOPED_TRACE(lockstep::mode_name(mode));
            std::vector<uint32_t> seen;
            for (const lockstep::StoreRecord& st : run_once(mode, spec).stores) {
                if (st.addr >= kIrqSeen && st.addr < kIrqSeen + 12) seen.push_back(st.value);
            }
            EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
        }
    }
}

std::vector<CaseParam> all_cases()
{
    std::vector<CaseParam> cases;
    for (const char* name : kCaseNames) {
        const std::string n = name;
        if (n == "irq_bios_wait") continue;  // see BiosWaitsWokenByAnInterrupt
        const uint32_t r0 = (n == "arm_loop" || n == "thumb_loop") ? 1000u : 0u;
        cases.push_back({name, false, r0});
        // The SWI cases also with the high-level BIOS.
        if (n == "arm_swi" || n == "thumb_swi" || n == "irq") cases.push_back({name, true, r0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cart, LockstepCase, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<CaseParam>& info) {
                             return std::string(info.param.name) + (info.param.hle_bios ? "_hle" : "");
                         });

TEST_F(LockstepCart, WholeCartridgeFromTheEntry)
{
    RunSpec spec;
    spec.entry = 0x08000000;
    spec.stop = stop_address();
    // A BIOS call made below main returns through the bridge, which then
    // runs the rest of the calling case up to main's call-return entry.
    expect_lockstep(spec, false);
}

// The flag cases leave flag computations out (the mask lists some of their
// instructions), the two runs do differ in those flags at some records, and
// nothing else differs: without the mask the comparison stops at a CPSR.
TEST_F(LockstepCart, FlagCasesDifferOnlyInTheFlagsTheTranslationLeavesOut)
{
    for (const char* name : {"arm_flags", "thumb_flags"}) {
        SCOPED_TRACE(name);
        RunSpec spec;
        spec.entry = case_entry(case_index(name));
        spec.stop = stop_address();
        const RunResult translated = run_once(Mode::kTranslated, spec);
        const RunResult interpreted = run_once(Mode::kInterpreted, spec);
        ASSERT_TRUE(translated.error.empty() && interpreted.error.empty());
        ASSERT_EQ(translated.fingerprints.size(), interpreted.fingerprints.size());
        size_t masked = 0, differing = 0;
        for (size_t i = 0; i < translated.fingerprints.size(); ++i) {
            const InsnFingerprint& a = translated.fingerprints[i];
            const InsnFingerprint& b = interpreted.fingerprints[i];
            masked += lockstep::flag_mask().dropped(b.pc, (b.cpsr & CPSR_T_BIT) != 0) != 0 ? 1 : 0;
            differing += ((a.cpsr ^ b.cpsr) & 0xF0000000u) != 0 ? 1 : 0;
            EXPECT_EQ(a.cpsr & 0x0FFFFFFFu, b.cpsr & 0x0FFFFFFFu) << "record " << i;
        }
        EXPECT_GT(masked, 0u);
        EXPECT_GT(differing, 0u);
        EXPECT_EQ(lockstep::first_difference(lockstep::images(), translated, interpreted), "");
        const std::string exact = lockstep::first_difference(lockstep::images(), translated, interpreted, nullptr);
        // The one differing field is the CPSR.
        const size_t cpsr_line = exact.find("\n  cpsr: translated ");
        EXPECT_NE(cpsr_line, std::string::npos) << exact;
        EXPECT_EQ(exact.find(": translated "), cpsr_line + 7) << exact;
        EXPECT_EQ(exact.find(": translated ", cpsr_line + 8), std::string::npos) << exact;
    }
}

// ---- Results against the hardware rules -------------------------------------

// The state right after one instruction of a case: register `reg` (16: the
// NZCV flags) equals `value`. `raw` is the instruction's encoding, so an edit
// of the cartridge that moves it shows here rather than as a wrong value.
struct SpotCheck {
    const char* what;
    const char* case_name;
    uint32_t offset;  // from the case entry
    uint32_t raw;
    uint32_t reg;
    uint32_t value;
};

constexpr uint32_t kFlagsReg = 16;
constexpr uint32_t kWork = 0x03001000;

// Boundary operands r0-r7: 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
// 0x80000001, 0xFFFF, 0x12345678; the pattern at WORK + 0x10 is 0x80007FFF,
// 0x7FFF8000; r5 and r6 start as 0x05050505 and 0x06060606.
const SpotCheck kSpotChecks[] = {
    {"umull -1 * -1: low word", "arm_mul", 0x08, 0xE0898494, 8, 0x00000001},
    {"umull -1 * -1: high word", "arm_mul", 0x08, 0xE0898494, 9, 0xFFFFFFFE},
    {"smull -1 * -1: low word", "arm_mul", 0x0C, 0xE0CBA494, 10, 0x00000001},
    {"smull -1 * -1: high word", "arm_mul", 0x0C, 0xE0CBA494, 11, 0x00000000},
    {"umlal adds to the old pair: low", "arm_mul", 0x10, 0xE0A98494, 8, 0x00000002},
    {"umlal adds to the old pair: high", "arm_mul", 0x10, 0xE0A98494, 9, 0xFFFFFFFC},
    {"smlal sign-extends the product", "arm_mul", 0x14, 0xE0EBA494, 11, 0x00000000},
    {"umulls of zero sets Z only", "arm_mul", 0x18, 0xE0998790, kFlagsReg, 0x40000000},
    {"smulls: N from bit 63", "arm_mul", 0x1C, 0xE0DBA293, kFlagsReg, 0x80000000},
    {"smulls: high word", "arm_mul", 0x1C, 0xE0DBA293, 11, 0xC0000000},
    {"muls keeps C and V", "arm_mul", 0x30, 0xE0180794, kFlagsReg, 0xB0000000},
    {"muls of zero keeps C and V", "arm_mul", 0x34, 0xE0190790, kFlagsReg, 0x70000000},
    {"muls result", "arm_mul", 0x30, 0xE0180794, 8, 0xEDCBA988},
    {"swp returns the old word", "arm_swap", 0x18, 0xE1082091, 2, 0x11223344},
    {"swp at an address ending in 10 rotates by 16", "arm_swap", 0x20, 0xE1093091, 3, 0xCCDDAABB},
    {"swpb reads one byte", "arm_swap", 0x28, 0xE1494091, 4, 0x00000033},
    {"swpb with Rd == Rm", "arm_swap", 0x2C, 0xE1485095, 5, 0x000000DD},
    {"swp with Rd == Rm loads the old word", "arm_swap", 0x30, 0xE1086096, 6, 0xAABBCC05},
    {"swp with Rd == Rm stored the old register", "arm_swap", 0x34, 0xE8980003, 0, 0x06060606},
    {"swpb wrote the low byte only", "arm_swap", 0x34, 0xE8980003, 1, 0x1122DD44},
    {"ldr with writeback: value", "arm_xfer", 0x24, 0xE5383008, 3, 0xFEDCBA98},
    {"ldr with writeback: base", "arm_xfer", 0x24, 0xE5383008, 8, kWork + 0x08},
    {"ldr post-indexed: base", "arm_xfer", 0x28, 0xE4984008, 8, kWork + 0x10},
    {"ldr at +1 rotates by 8", "arm_xfer", 0x34, 0xE5980001, 0, 0xFF80007F},
    {"ldr at +2 rotates by 16", "arm_xfer", 0x38, 0xE5981002, 1, 0x7FFF8000},
    {"ldr at +3 rotates by 24", "arm_xfer", 0x3C, 0xE5982003, 2, 0x007FFF80},
    {"ldr at -1 rotates the word below", "arm_xfer", 0x40, 0xE5183001, 3, 0x54321076},
    {"ldrh at an odd address rotates by 8", "arm_xfer", 0x58, 0xE1D810B1, 1, 0xFF00007F},
    {"ldrsb sign-extends", "arm_xfer", 0x68, 0xE1D850D3, 5, 0xFFFFFF80},
    {"ldrsh at an odd address sign-extends the byte", "arm_xfer", 0x78, 0xE1D810F3, 1, 0xFFFFFF80},
    {"register offset asr #32 of a negative value is -1", "arm_xfer", 0xA8, 0xE798304A, 3, 0xFF80007F},
    {"register offset ror #2", "arm_xfer", 0xAC, 0xE7984169, 4, 0x007FFF80},
    {"rrx takes the carry in", "arm_xfer", 0xC0, 0xE79B6069, 6, 0x7FFF8000},
};

// The record after the instruction at pc, or null when it did not run.
const InsnFingerprint* record_after(const RunResult& run, uint32_t pc)
{
    size_t k = 0;
    while (k < run.fingerprints.size() && run.fingerprints[k].pc != pc) ++k;
    return k + 1 < run.fingerprints.size() ? &run.fingerprints[k + 1] : nullptr;
}

// Both runs follow the rules. Where the translation leaves an instruction's
// flag computation out (no later instruction reads those flags), only the
// interpreted run holds them; the translated run must hold every flag it
// computes.
TEST_F(LockstepCart, GuestResultsFollowTheHardwareRules)
{
    for (const char* name : {"arm_mul", "arm_swap", "arm_xfer"}) {
        const uint32_t entry = case_entry(case_index(name));
        RunSpec spec;
        spec.entry = entry;
        spec.stop = stop_address();
        const RunResult translated = run_once(Mode::kTranslated, spec);
        ASSERT_TRUE(translated.error.empty()) << translated.error;
        const RunResult interpreted = run_once(Mode::kInterpreted, spec);
        ASSERT_TRUE(interpreted.error.empty()) << interpreted.error;
        for (const SpotCheck& c : kSpotChecks) {
            if (std::string(c.case_name) != name) continue;
            SCOPED_TRACE(c.what);
            const uint32_t pc = entry + c.offset;
            ASSERT_EQ(lockstep::rom_word(lockstep::images(), pc), c.raw) << "the cartridge moved";
            const uint32_t computed = 0xF0000000u & ~lockstep::flag_mask().dropped(pc, false);
            for (const RunResult* run : {&translated, &interpreted}) {
                const bool is_translated = run == &translated;
                SCOPED_TRACE(is_translated ? "translated" : "interpreted");
                const InsnFingerprint* after = record_after(*run, pc);
                ASSERT_NE(after, nullptr) << "the instruction did not run";
                if (c.reg != kFlagsReg) {
                    EXPECT_EQ(after->r[c.reg], c.value) << std::hex << after->r[c.reg] << " vs " << c.value;
                    continue;
                }
                const uint32_t mask = is_translated ? computed : 0xF0000000u;
                EXPECT_EQ(after->cpsr & mask, c.value & mask) << std::hex << after->cpsr << " vs " << c.value;
            }
        }
    }
}

// Halt and VBlankIntrWait run in the BIOS code, and the interrupt that ends
// them arrives while that code runs. The interrupt handler's bridge must stop
// at the handler's exception return; running on through the interrupted BIOS
// code would let runtime_irq restore r0-r3 and r12 over the values the SWI
// returned with.
TEST_F(LockstepCart, BiosWaitsWokenByAnInterrupt)
{
    for (const bool hle : {false, true}) {
        SCOPED_TRACE(hle ? "HLE" : "LLE");
        RunSpec spec;
        spec.entry = case_entry(case_index("irq_bios_wait"));
        spec.stop = stop_address();
        spec.hle_bios = hle;
        expect_lockstep(spec);
    }
}

// ---- The sibling-call check -------------------------------------------------

// A forward branch inside a function dispatches its target and returns:
// only a sibling call keeps the host stack flat, so a million iterations
// run on a small stack.
constexpr uint32_t kMillion = 1000000;
constexpr size_t kSmallStack = 256 * 1024;

struct LoopRun {
    RunSpec spec;
    RunResult result;
};

void* run_loop_thread(void* arg)
{
    auto* run = static_cast<LoopRun*>(arg);
    run->result = run_once(Mode::kTranslated, run->spec);
    return nullptr;
}

RunResult run_on_small_stack(const RunSpec& spec)
{
    LoopRun run{spec, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &run_loop_thread, &run);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        run.result.error = "pthread_create failed";
        return run.result;
    }
    pthread_join(thread, nullptr);
    return run.result;
}

TEST_F(LockstepCart, MillionIterationLoopsStayOnASmallStack)
{
#if OSTREL_LOCKSTEP_SANITIZED
    // AddressSanitizer gives runtime_dispatch a fake stack frame, so its call
    // of the host function is no sibling call there: every forward branch
    // nests one more runtime_dispatch frame.
    GTEST_SKIP() << "runtime_dispatch makes no sibling call under AddressSanitizer";
#endif
    for (const char* name : {"arm_loop", "thumb_loop"}) {
        SCOPED_TRACE(name);
        RunSpec spec;
        spec.entry = case_entry(case_index(name));
        spec.stop = stop_address();
        spec.r0 = kMillion;
        spec.record = false;
        const RunResult translated = run_on_small_stack(spec);
        ASSERT_TRUE(translated.error.empty()) << translated.error;
        ASSERT_TRUE(translated.reached_stop);
        // r1: the odd i below n; r2: the sum of the even ones (mod 2^32); r3: n.
        const uint64_t half = kMillion / 2;
        EXPECT_EQ(translated.cpu.R[1], half);
        EXPECT_EQ(translated.cpu.R[2], static_cast<uint32_t>(half * (half - 1)));
        EXPECT_EQ(translated.cpu.R[3], kMillion);
        // The same run interpreted ends with the same state and clock.
        const RunResult interpreted = run_once(Mode::kInterpreted, spec);
        ASSERT_TRUE(interpreted.reached_stop);
        const std::string difference = lockstep::first_difference(lockstep::images(), translated, interpreted);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

}  // namespace
