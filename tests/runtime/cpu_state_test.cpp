/*
 * Checks how the runtime keeps the guest CPU's banked registers in step with the mode bits in the
 * CPSR. A change of bank, whether by an MSR write or an exception return, saves the live r13 and
 * r14 (and r8-r12 around FIQ) for the old mode and loads those of the new one. The fixture fills
 * registers and slots with values that tell where they came from, so tests can compare whole
 * structures. Further tests cover status register field masks, user-bank access from other modes,
 * the interrupt depth noted on return, and the cost of the refill after it.
 */
#include "runtime/core/cpu_state.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// The bases lie far enough apart that adding an index of up to 15 cannot make two ranges meet, so
// a wrong value shows which register or slot it came from.
constexpr uint32_t kLive = 0xA000;     // live R[i] = kLive + i
constexpr uint32_t kR13Slot = 0xD000;  // r13_bank[i] = kR13Slot + i
constexpr uint32_t kR14Slot = 0xE000;
constexpr uint32_t kUsrHi = 0x8000;  // r8_r12_usr[k] = kUsrHi + k
constexpr uint32_t kFiqHi = 0xF000;
constexpr uint32_t kSpsrSlot = 0x5000;  // spsr_bank[i] = kSpsrSlot + i

// Keeps every test's changes to the shared globals local to that test.
class CpuStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The CPU state, wait table and interrupt depths are process-wide. Saving them before
        // fill() lets TearDown undo what a test writes, even after a failed assertion.
        saved_cpu_ = g_cpu;
        saved_waits_ = g_runtime_waits;
        saved_depth_ = g_runtime_irq_depth;
        saved_return_depth_ = g_runtime_irq_return_depth;
        fill(CPU_MODE_SYS);
    }

    void TearDown() override
    {
        g_cpu = saved_cpu_;
        g_runtime_waits = saved_waits_;
        g_runtime_irq_depth = saved_depth_;
        g_runtime_irq_return_depth = saved_return_depth_;
    }

    // Every register and slot gets a value that names where it lives.
    static void fill(uint32_t mode)
    {
        // Clearing the bytes first gives fields not set below a known value, which the
        // whole-structure memcmp checks need.
        std::memset(&g_cpu, 0, sizeof(g_cpu));
        for (uint32_t i = 0; i < 16; ++i) g_cpu.R[i] = kLive + i;
        for (uint32_t i = 0; i < 6; ++i) {
            g_cpu.r13_bank[i] = kR13Slot + i;
            g_cpu.r14_bank[i] = kR14Slot + i;
            g_cpu.spsr_bank[i] = kSpsrSlot + i;
        }
        for (uint32_t k = 0; k < 5; ++k) {
            g_cpu.r8_r12_usr[k] = kUsrHi + k;
            g_cpu.r8_r12_fiq[k] = kFiqHi + k;
        }
        g_cpu.cpsr = 0xF00000C0u | mode;  // all flags, I and F set
    }

    // The 28 words of bank slots and high-register sets.
    static bool banks_equal(const GuestCpuState& a, const GuestCpuState& b)
    {
        // Compares from r13_bank to the end of the structure, so it relies on the bank arrays
        // being laid out after the live registers. A field added behind them would be compared
        // too.
        return std::memcmp(a.r13_bank, b.r13_bank, sizeof(GuestCpuState) - offsetof(GuestCpuState, r13_bank)) == 0;
    }

private:
    GuestCpuState saved_cpu_{};
    GbaWaitStates saved_waits_{};
    uint32_t saved_depth_ = 0;
    uint32_t saved_return_depth_ = 0;
};

TEST(CpuStateGlobals, WaitStateTableStartsAtResetDefaults)
{
    // EWRAM under the reset memory control value: 2 waits per halfword,
    // 2 * 2 + 1 per word.
    EXPECT_EQ(g_runtime_waits.n16[2], 2u);
    EXPECT_EQ(g_runtime_waits.s32[2], 5u);
    EXPECT_EQ(g_runtime_waits.prefetch_enabled, 0u);
}

TEST(CpuStateBankIndex, ModesMapToSlots)
{
    EXPECT_EQ(runtime_bank_index(CPU_MODE_USR), 0u);
    EXPECT_EQ(runtime_bank_index(CPU_MODE_FIQ), 1u);
    EXPECT_EQ(runtime_bank_index(CPU_MODE_IRQ), 2u);
    EXPECT_EQ(runtime_bank_index(CPU_MODE_SVC), 3u);
    EXPECT_EQ(runtime_bank_index(CPU_MODE_ABT), 4u);
    EXPECT_EQ(runtime_bank_index(CPU_MODE_UND), 5u);
    EXPECT_EQ(runtime_bank_index(CPU_MODE_SYS), 0u);
    // Undefined mode values fall back to the user slot instead of indexing past the six slots.
    EXPECT_EQ(runtime_bank_index(0x00), 0u);
    EXPECT_EQ(runtime_bank_index(0x15), 0u);
}

// ---- Mode switches through MSR ------------------------------------------

struct SwitchCase {
    const char* name;
    uint32_t from;
    uint32_t to;
    int from_slot;  // -1: the banks are the same and nothing moves
    int to_slot;
};

class ModeSwitch : public CpuStateTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ModeSwitch, MovesExactlyTheBankedRegisters)
{
    const SwitchCase& c = GetParam();
    fill(c.from);
    const GuestCpuState before = g_cpu;

    runtime_msr_cpsr(c.to, 0x1);

    EXPECT_EQ(g_cpu.cpsr, (before.cpsr & ~0xFFu) | c.to) << "control byte written, flags kept";
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g_cpu.R[i], kLive + i);
    EXPECT_EQ(g_cpu.R[15], kLive + 15);
    EXPECT_EQ(std::memcmp(g_cpu.spsr_bank, before.spsr_bank, sizeof before.spsr_bank), 0);

    // Modes that share a slot, such as USR and SYS, must skip the save and reload; otherwise slot
    // 0 would be overwritten with the live r13 and r14.
    if (c.from_slot < 0) {
        EXPECT_EQ(std::memcmp(g_cpu.R, before.R, sizeof before.R), 0);
        EXPECT_TRUE(banks_equal(g_cpu, before)) << "no slot may change";
        return;
    }

    // For SYS to IRQ, slot 0 receives 0xA00D and 0xA00E, the other slots keep their fill values,
    // and R13 is loaded with 0xD002 from slot 2.
    for (int i = 0; i < 6; ++i) {
        const bool saved = i == c.from_slot;
        EXPECT_EQ(g_cpu.r13_bank[i], saved ? kLive + 13 : kR13Slot + i) << "r13 slot " << i;
        EXPECT_EQ(g_cpu.r14_bank[i], saved ? kLive + 14 : kR14Slot + i) << "r14 slot " << i;
    }
    EXPECT_EQ(g_cpu.R[13], kR13Slot + c.to_slot);
    EXPECT_EQ(g_cpu.R[14], kR14Slot + c.to_slot);

    const bool from_fiq = c.from == CPU_MODE_FIQ;
    const bool to_fiq = c.to == CPU_MODE_FIQ;
    // r8 to r12 have two sets: one for FIQ and one shared by the other modes. Entering FIQ saves
    // to the user set and loads the FIQ set; leaving it does the reverse.
    for (uint32_t k = 0; k < 5; ++k) {
        const uint32_t live = kLive + 8 + k;
        if (to_fiq) {
            EXPECT_EQ(g_cpu.r8_r12_usr[k], live);
            EXPECT_EQ(g_cpu.r8_r12_fiq[k], kFiqHi + k);
            EXPECT_EQ(g_cpu.R[8 + k], kFiqHi + k);
        } else if (from_fiq) {
            EXPECT_EQ(g_cpu.r8_r12_fiq[k], live);
            EXPECT_EQ(g_cpu.r8_r12_usr[k], kUsrHi + k);
            EXPECT_EQ(g_cpu.R[8 + k], kUsrHi + k);
        } else {
            // Saved to and reloaded from the user set: the values stay.
            EXPECT_EQ(g_cpu.r8_r12_usr[k], live);
            EXPECT_EQ(g_cpu.r8_r12_fiq[k], kFiqHi + k);
            EXPECT_EQ(g_cpu.R[8 + k], live);
        }
    }
}

// Undefined modes such as 0x00 and 0x15 use slot 0. SysToInvalid and InvalidToInvalid therefore
// move nothing, while IrqToInvalid switches from slot 2 to 0 like a change to USR. The names
// become test name suffixes, so they must be unique.
INSTANTIATE_TEST_SUITE_P(CpuState, ModeSwitch,
                         ::testing::Values(SwitchCase{"SysToUsr", CPU_MODE_SYS, CPU_MODE_USR, -1, -1},
                                           SwitchCase{"SysToFiq", CPU_MODE_SYS, CPU_MODE_FIQ, 0, 1},
                                           SwitchCase{"SysToIrq", CPU_MODE_SYS, CPU_MODE_IRQ, 0, 2},
                                           SwitchCase{"SysToSvc", CPU_MODE_SYS, CPU_MODE_SVC, 0, 3},
                                           SwitchCase{"SysToAbt", CPU_MODE_SYS, CPU_MODE_ABT, 0, 4},
                                           SwitchCase{"SysToUnd", CPU_MODE_SYS, CPU_MODE_UND, 0, 5},
                                           SwitchCase{"SysToSys", CPU_MODE_SYS, CPU_MODE_SYS, -1, -1},
                                           SwitchCase{"SysToInvalid", CPU_MODE_SYS, 0x00, -1, -1},
                                           SwitchCase{"InvalidToSvc", 0x00, CPU_MODE_SVC, 0, 3},
                                           SwitchCase{"InvalidToInvalid", 0x15, 0x1A, -1, -1},
                                           SwitchCase{"IrqToSvc", CPU_MODE_IRQ, CPU_MODE_SVC, 2, 3},
                                           SwitchCase{"IrqToFiq", CPU_MODE_IRQ, CPU_MODE_FIQ, 2, 1},
                                           SwitchCase{"IrqToInvalid", CPU_MODE_IRQ, 0x1A, 2, 0},
                                           SwitchCase{"FiqToUsr", CPU_MODE_FIQ, CPU_MODE_USR, 1, 0},
                                           SwitchCase{"FiqToIrq", CPU_MODE_FIQ, CPU_MODE_IRQ, 1, 2},
                                           SwitchCase{"FiqToSys", CPU_MODE_FIQ, CPU_MODE_SYS, 1, 0},
                                           SwitchCase{"FiqToInvalid", CPU_MODE_FIQ, 0x15, 1, 0},
                                           SwitchCase{"FiqToFiq", CPU_MODE_FIQ, CPU_MODE_FIQ, -1, -1},
                                           SwitchCase{"SvcToUnd", CPU_MODE_SVC, CPU_MODE_UND, 3, 5},
                                           SwitchCase{"AbtToUsr", CPU_MODE_ABT, CPU_MODE_USR, 4, 0},
                                           SwitchCase{"UndToAbt", CPU_MODE_UND, CPU_MODE_ABT, 5, 4}),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST_F(CpuStateTest, SwitchRoundTripRestoresEveryRegister)
{
    fill(CPU_MODE_SYS);
    const GuestCpuState before = g_cpu;
    runtime_msr_cpsr(CPU_MODE_FIQ, 0x1);
    // These writes mimic FIQ code changing its registers. Finding the values again after the third
    // switch shows that leaving FIQ saved them instead of dropping them.
    for (uint32_t i = 8; i < 15; ++i) g_cpu.R[i] = 0x11110000u + i;  // FIQ's own values
    runtime_msr_cpsr(CPU_MODE_SYS, 0x1);
    for (uint32_t i = 8; i < 15; ++i) EXPECT_EQ(g_cpu.R[i], before.R[i]);
    runtime_msr_cpsr(CPU_MODE_FIQ, 0x1);
    for (uint32_t i = 8; i < 15; ++i) EXPECT_EQ(g_cpu.R[i], 0x11110000u + i);
}

// ---- MSR field masks ------------------------------------------------------

struct MsrCase {
    uint32_t mask;
    uint32_t expected;
};

class MsrCpsrFields : public CpuStateTest, public ::testing::WithParamInterface<MsrCase> {};

TEST_P(MsrCpsrFields, WritesOnlySelectedBytes)
{
    // Both values have mode bits 0x1F, so no bank switch mixes in, while all four bytes differ.
    // Mask 0x9 takes the top and low bytes from the new value: 0x5A, 0xA5, 0xA5, 0x9F. Mask 0x10
    // selects no byte and changes nothing.
    g_cpu.cpsr = 0xA5A5A5DFu;  // SYS, I and F set
    runtime_msr_cpsr(0x5A5A5A9Fu, GetParam().mask);
    EXPECT_EQ(g_cpu.cpsr, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(CpuState, MsrCpsrFields,
                         ::testing::Values(MsrCase{0x0, 0xA5A5A5DFu}, MsrCase{0x1, 0xA5A5A59Fu},
                                           MsrCase{0x2, 0xA5A55ADFu}, MsrCase{0x4, 0xA55AA5DFu},
                                           MsrCase{0x8, 0x5AA5A5DFu}, MsrCase{0x9, 0x5AA5A59Fu},
                                           MsrCase{0xF, 0x5A5A5A9Fu}, MsrCase{0x10, 0xA5A5A5DFu}));

TEST_F(CpuStateTest, UserModeMsrChangesOnlyFlags)
{
    fill(CPU_MODE_USR);
    g_cpu.cpsr = CPU_MODE_USR;
    const GuestCpuState before = g_cpu;

    // In user mode the control byte is protected, so an attempt to enter SYS leaves the mode at
    // USR.
    runtime_msr_cpsr(0x1F, 0x1);
    EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_USR});

    // All four bytes are selected, but the control byte is still held back: the result is
    // 0xF0000010, not 0xF00000FF.
    runtime_msr_cpsr(0xF00000FFu, 0xF);
    EXPECT_EQ(g_cpu.cpsr, 0xF0000000u | CPU_MODE_USR);
    EXPECT_EQ(std::memcmp(g_cpu.R, before.R, sizeof before.R), 0);
    EXPECT_TRUE(banks_equal(g_cpu, before));
}

TEST_F(CpuStateTest, MsrWritesThumbBitLikeAnyControlBit)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    runtime_msr_cpsr(CPSR_T_BIT | CPU_MODE_SYS, 0x1);
    EXPECT_EQ(g_cpu.cpsr, CPSR_T_BIT | CPU_MODE_SYS);
}

// ---- SPSR access ----------------------------------------------------------

struct SpsrCase {
    uint32_t mode;
    int slot;  // -1: no SPSR of its own
};

class SpsrAccess : public CpuStateTest, public ::testing::WithParamInterface<SpsrCase> {};

TEST_P(SpsrAccess, ReadsAndWritesTheModesSlot)
{
    const SpsrCase& c = GetParam();
    fill(c.mode);
    EXPECT_EQ(runtime_mrs_spsr(), kSpsrSlot + (c.slot < 0 ? 0 : c.slot));

    // Mask 0x9 sets the top and low bytes. In IRQ mode slot 2 goes from 0x00005002 to 0xFF0050FF.
    // With c.slot at -1 no index matches, so the loop expects the write to be dropped, although
    // the read above used slot 0.
    runtime_msr_spsr(0xFFFFFFFFu, 0x8 | 0x1);
    for (int i = 0; i < 6; ++i) {
        const uint32_t expected = i == c.slot ? (kSpsrSlot + i) | 0xFF0000FFu : kSpsrSlot + i;
        EXPECT_EQ(g_cpu.spsr_bank[i], expected) << "slot " << i;
    }
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, c.mode);
}

INSTANTIATE_TEST_SUITE_P(CpuState, SpsrAccess,
                         ::testing::Values(SpsrCase{CPU_MODE_USR, -1}, SpsrCase{CPU_MODE_FIQ, 1},
                                           SpsrCase{CPU_MODE_IRQ, 2}, SpsrCase{CPU_MODE_SVC, 3},
                                           SpsrCase{CPU_MODE_ABT, 4}, SpsrCase{CPU_MODE_UND, 5},
                                           SpsrCase{CPU_MODE_SYS, -1}, SpsrCase{0x00, -1}));

TEST_F(CpuStateTest, MrsCpsrReturnsTheCpsr)
{
    g_cpu.cpsr = 0x6000003Fu;
    EXPECT_EQ(runtime_mrs_cpsr(), 0x6000003Fu);
}

// ---- User-bank register access ---------------------------------------------

enum class UserSlot { Live, UsrHi, R13Slot0, R14Slot0 };

struct UserRegCase {
    const char* name;
    uint32_t mode;
    uint32_t n;
    UserSlot where;
};

class UserRegAccess : public CpuStateTest, public ::testing::WithParamInterface<UserRegCase> {};

// States where the user-mode register should be, independently of the runtime. Numbers wrap at 16:
// 29 becomes 13, and 0xF9 becomes 9, which is index 1 of the r8-r12 set.
uint32_t& user_slot(GuestCpuState& cpu, const UserRegCase& c)
{
    const uint32_t n = c.n & 15;
    switch (c.where) {
    case UserSlot::UsrHi: return cpu.r8_r12_usr[n - 8];
    case UserSlot::R13Slot0: return cpu.r13_bank[0];
    case UserSlot::R14Slot0: return cpu.r14_bank[0];
    case UserSlot::Live: break;
    }
    return cpu.R[n];
}

TEST_P(UserRegAccess, ReachesTheUserRegister)
{
    const UserRegCase& c = GetParam();
    fill(c.mode);
    EXPECT_EQ(runtime_read_user_reg(c.n), user_slot(g_cpu, c));

    // The expected state is a copy with one slot changed. Comparing the whole structure catches a
    // write that also hits another register or slot.
    GuestCpuState expected = g_cpu;
    user_slot(expected, c) = 0xC0DE;
    runtime_write_user_reg(c.n, 0xC0DE);
    EXPECT_EQ(std::memcmp(&g_cpu, &expected, sizeof g_cpu), 0) << "write went elsewhere";
}

// FIQ alone banks r8 to r12, so IRQ reaches r8 live while FIQ must go to the saved user set. USR
// and SYS run on the user bank, so even r13 and r14 are live there.
INSTANTIATE_TEST_SUITE_P(CpuState, UserRegAccess,
                         ::testing::Values(UserRegCase{"IrqR0", CPU_MODE_IRQ, 0, UserSlot::Live},
                                           UserRegCase{"IrqR8", CPU_MODE_IRQ, 8, UserSlot::Live},
                                           UserRegCase{"IrqR13", CPU_MODE_IRQ, 13, UserSlot::R13Slot0},
                                           UserRegCase{"IrqR14", CPU_MODE_IRQ, 14, UserSlot::R14Slot0},
                                           UserRegCase{"IrqR15", CPU_MODE_IRQ, 15, UserSlot::Live},
                                           UserRegCase{"FiqR7", CPU_MODE_FIQ, 7, UserSlot::Live},
                                           UserRegCase{"FiqR8", CPU_MODE_FIQ, 8, UserSlot::UsrHi},
                                           UserRegCase{"FiqR12", CPU_MODE_FIQ, 12, UserSlot::UsrHi},
                                           UserRegCase{"FiqR13", CPU_MODE_FIQ, 13, UserSlot::R13Slot0},
                                           UserRegCase{"SvcR14", CPU_MODE_SVC, 14, UserSlot::R14Slot0},
                                           UserRegCase{"SysR13", CPU_MODE_SYS, 13, UserSlot::Live},
                                           UserRegCase{"UsrR14", CPU_MODE_USR, 14, UserSlot::Live},
                                           UserRegCase{"UsrR10", CPU_MODE_USR, 10, UserSlot::Live},
                                           UserRegCase{"NumberWrapsTo13", CPU_MODE_IRQ, 16 + 13, UserSlot::R13Slot0},
                                           UserRegCase{"NumberWrapsTo9", CPU_MODE_FIQ, 0xF9, UserSlot::UsrHi}),
                         [](const ::testing::TestParamInfo<UserRegCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Exception return ------------------------------------------------------

TEST_F(CpuStateTest, RestoreFromSpsrSwitchesBanksAndKeepsR15)
{
    fill(CPU_MODE_IRQ);
    g_cpu.spsr_bank[2] = 0x200000DFu;  // C, SYS
    // Saves IRQ's r13 and r14 to slot 2, then loads slot 0 because the SPSR names SYS. R15 is left
    // for the caller to set, as runtime_exception_return does.
    runtime_restore_cpsr_from_spsr();
    EXPECT_EQ(g_cpu.cpsr, 0x200000DFu);
    EXPECT_EQ(g_cpu.r13_bank[2], kLive + 13);
    EXPECT_EQ(g_cpu.r14_bank[2], kLive + 14);
    EXPECT_EQ(g_cpu.R[13], kR13Slot + 0);
    EXPECT_EQ(g_cpu.R[14], kR14Slot + 0);
    EXPECT_EQ(g_cpu.R[15], kLive + 15);
}

TEST_F(CpuStateTest, RestoreFromSpsrLeavingFiqSwapsHighRegisters)
{
    fill(CPU_MODE_FIQ);
    // FIQ to SVC crosses both kinds of bank: r13 and r14 go from slot 1 to slot 3, and r8-r12 come
    // back from the user set.
    g_cpu.spsr_bank[1] = CPU_MODE_SVC;
    runtime_restore_cpsr_from_spsr();
    EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SVC});
    for (uint32_t k = 0; k < 5; ++k) {
        EXPECT_EQ(g_cpu.r8_r12_fiq[k], kLive + 8 + k);
        EXPECT_EQ(g_cpu.R[8 + k], kUsrHi + k);
    }
    EXPECT_EQ(g_cpu.r13_bank[1], kLive + 13);
    EXPECT_EQ(g_cpu.R[13], kR13Slot + 3);
}

TEST_F(CpuStateTest, RestoreFromSpsrInUserOrSystemDoesNothing)
{
    for (uint32_t mode : {CPU_MODE_USR, CPU_MODE_SYS}) {
        // fill() puts 0x5000 in slot 0; if that were taken as an SPSR, the CPSR would change and
        // the comparison fail.
        fill(mode);
        const GuestCpuState before = g_cpu;
        runtime_restore_cpsr_from_spsr();
        EXPECT_EQ(std::memcmp(&g_cpu, &before, sizeof g_cpu), 0) << "mode " << mode;
    }
}

TEST_F(CpuStateTest, RestoreFromSpsrInInvalidModeUsesSlotZero)
{
    fill(0x00);
    // An undefined mode shares slot 0 with USR and SYS but is not exempt like them: the slot is
    // used as an SPSR and the switch to SVC happens.
    g_cpu.spsr_bank[0] = CPU_MODE_SVC;
    runtime_restore_cpsr_from_spsr();
    EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SVC});
    EXPECT_EQ(g_cpu.R[13], kR13Slot + 3);
}

TEST_F(CpuStateTest, ExceptionReturnInSystemModeOnlySetsR15)
{
    fill(CPU_MODE_SYS);
    g_runtime_irq_depth = 2;
    g_runtime_irq_return_depth = 0;
    GuestCpuState expected = g_cpu;
    expected.R[15] = 0x08000100u;
    runtime_exception_return(0x08000100u);
    EXPECT_EQ(std::memcmp(&g_cpu, &expected, sizeof g_cpu), 0);
    EXPECT_EQ(g_runtime_irq_return_depth, 0u);
}

TEST_F(CpuStateTest, ExceptionReturnFromIrqRecordsDepth)
{
    fill(CPU_MODE_IRQ);
    g_cpu.spsr_bank[2] = CPSR_T_BIT | CPU_MODE_USR;
    g_runtime_irq_depth = 3;
    g_runtime_irq_return_depth = 0;
    // The mode being left has to be known before the CPSR is restored: afterwards it reads USR,
    // and the depth of 3 would not be recorded.
    runtime_exception_return(0x08001234u);
    EXPECT_EQ(g_cpu.cpsr, CPSR_T_BIT | CPU_MODE_USR);
    EXPECT_EQ(g_cpu.R[15], 0x08001234u);
    EXPECT_EQ(g_cpu.R[13], kR13Slot + 0);
    EXPECT_EQ(g_cpu.r14_bank[2], kLive + 14);
    EXPECT_EQ(g_runtime_irq_return_depth, 3u);
}

TEST_F(CpuStateTest, ExceptionReturnFromSvcLeavesDepthAlone)
{
    fill(CPU_MODE_SVC);
    // The return goes from SVC into IRQ mode. What counts is the mode being left, so the depth
    // stays unrecorded.
    g_cpu.spsr_bank[3] = CPU_MODE_IRQ;
    g_runtime_irq_depth = 1;
    g_runtime_irq_return_depth = 0;
    runtime_exception_return(0x03000000u);
    EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_IRQ});
    EXPECT_EQ(g_cpu.R[13], kR13Slot + 2);
    EXPECT_EQ(g_runtime_irq_return_depth, 0u);
}

TEST_F(CpuStateTest, NoteIrqReturnRecordsOnlyForIrqMode)
{
    g_runtime_irq_depth = 4;
    g_runtime_irq_return_depth = 0;
    runtime_note_irq_return(CPU_MODE_SVC);
    EXPECT_EQ(g_runtime_irq_return_depth, 0u);
    runtime_note_irq_return(CPU_MODE_IRQ);
    EXPECT_EQ(g_runtime_irq_return_depth, 4u);
}

// ---- Exception return refill cost -------------------------------------------

struct RefillCase {
    const char* name;
    uint32_t mode;
    uint32_t psr_t;  // T bit of the SPSR (or of the CPSR in USR/SYS)
    uint32_t target;
    uint32_t expected;
};

class ExceptionReturnRefill : public CpuStateTest, public ::testing::WithParamInterface<RefillCase> {};

TEST_P(ExceptionReturnRefill, UsesWaitsOfTheReturnState)
{
    const RefillCase& c = GetParam();
    std::memset(&g_runtime_waits, 0, sizeof g_runtime_waits);
    // The high digit names the table and the low digit the region: n16 is 0x0r, s16 0x1r, n32 0x2r
    // and s32 0x4r. A sum then shows which entries were used.
    for (uint32_t r = 0; r < 16; ++r) {
        g_runtime_waits.n16[r] = static_cast<uint8_t>(r);
        g_runtime_waits.s16[r] = static_cast<uint8_t>(0x10 + r);
        g_runtime_waits.n32[r] = static_cast<uint8_t>(0x20 + r);
        g_runtime_waits.s32[r] = static_cast<uint8_t>(0x40 + r);
    }
    fill(c.mode);
    const uint32_t slot = runtime_bank_index(c.mode);
    // USR and SYS have no SPSR to return through, so the T bit comes from the CPSR. Slot 0 gets
    // the opposite T bit, so consulting it would pick the wrong width and give a wrong sum.
    if (c.mode == CPU_MODE_USR || c.mode == CPU_MODE_SYS) {
        g_cpu.cpsr |= c.psr_t;
        g_cpu.spsr_bank[slot] = c.psr_t ^ CPSR_T_BIT;  // must not be consulted
    } else {
        g_cpu.spsr_bank[slot] = c.psr_t;
    }
    // The refill is one non-sequential and one sequential fetch at the target, in the width of the
    // state returned to. For 0x08000000 the region is 8: ARM gives 0x28 + 0x48 = 0x70, Thumb 0x08
    // + 0x18 = 0x20.
    EXPECT_EQ(runtime_exception_return_refill(c.target), c.expected);
}

// 0x0FFFFFFF uses region 15, the last entry. 0x10000000 must cost 0 and not wrap round to region 0
// or index past the table.
INSTANTIATE_TEST_SUITE_P(
    CpuState, ExceptionReturnRefill,
    ::testing::Values(RefillCase{"IrqToArmRom", CPU_MODE_IRQ, 0, 0x08000000u, 0x28 + 0x48},
                      RefillCase{"IrqToThumbRom", CPU_MODE_IRQ, CPSR_T_BIT, 0x08000000u, 0x08 + 0x18},
                      RefillCase{"SvcToThumbIwram", CPU_MODE_SVC, CPSR_T_BIT, 0x03001000u, 0x03 + 0x13},
                      RefillCase{"SysUsesCpsrThumb", CPU_MODE_SYS, CPSR_T_BIT, 0x02000000u, 0x02 + 0x12},
                      RefillCase{"UsrUsesCpsrArm", CPU_MODE_USR, 0, 0x02000000u, 0x22 + 0x42},
                      RefillCase{"LastRegion", CPU_MODE_IRQ, 0, 0x0FFFFFFFu, 0x2F + 0x4F},
                      RefillCase{"BeyondMapIsFree", CPU_MODE_IRQ, 0, 0x10000000u, 0},
                      RefillCase{"FarBeyondMapIsFree", CPU_MODE_IRQ, CPSR_T_BIT, 0xFFFFFFFEu, 0}),
    [](const ::testing::TestParamInfo<RefillCase>& info) { return std::string(info.param.name); });

}  // namespace
