// Function-entry mod hooks: registration rules, enabling by name, and what a
// callback's answer does to the CPU state. (The bridge's and force-interpret
// path's use of the hooks is covered with those paths.)
#include "runtime/heal/mod_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The table is process-wide and never emptied: every test registers names
// of its own, and the test that fills the table does so in a child process.

std::vector<std::string> g_calls;

// Logs the arguments it was given, changes the state widely and then answers 0, so that the tests
// can see whether those changes are undone.
int observe_and_scribble(uint32_t pc, uint32_t thumb, GuestCpuState* cpu)
{
    g_calls.push_back("observe " + std::to_string(pc) + " " + std::to_string(thumb));
    // Everything a careless observer might touch.
    cpu->R[0] = 0xDEAD0000u;
    cpu->R[13] = 0;
    cpu->R[15] = 0x08FFFFF0u;
    // Flipping the bits changes them whatever they were, so the state cannot match the old one by
    // chance.
    cpu->cpsr ^= CPSR_T_BIT | CPSR_N_BIT;
    // Banked registers are changed too: a restore limited to R0-R15 and CPSR would leave these
    // three behind.
    cpu->r14_bank[2] = 0x1234;
    cpu->spsr_bank[3] = 0x5678;
    cpu->r8_r12_fiq[4] = 0x9ABC;
    return 0;
}

// Stands in for the function: it sets a result and moves the PC to the return address with the
// Thumb bit removed, so 0x08000301 in R14 becomes 0x08000300. The answer 1 keeps these changes.
int replace_with_result(uint32_t pc, uint32_t, GuestCpuState* cpu)
{
    g_calls.push_back("replace");
    cpu->R[0] = 42;
    cpu->R[15] = cpu->R[14] & ~1u;  // return to the caller
    (void)pc;
    return 1;
}

// A result other than 42 tells which of the two replacers ran.
int replace_second(uint32_t, uint32_t, GuestCpuState* cpu)
{
    g_calls.push_back("second");
    cpu->R[0] = 99;
    return 1;
}

// Records R0 as this hook finds it, which shows whether an earlier hook's changes were undone. The
// registration tests use it merely as a valid callback.
int sees_r0(uint32_t, uint32_t, GuestCpuState* cpu)
{
    g_calls.push_back("sees r0=" + std::to_string(cpu->R[0]));
    return 0;
}

// Gives the registers distinct values so that a mixed-up restore shows. R0 is 0x100, the 256 in
// the log of HooksRunInTableOrderUntilOneReplaces, and R14 has bit 0 set like a return address
// into Thumb code.
GuestCpuState sample_state()
{
    GuestCpuState cpu{};
    for (uint32_t i = 0; i < 16; ++i) cpu.R[i] = 0x100u + i;
    cpu.R[14] = 0x08000301u;
    cpu.R[15] = 0x08001000u;
    cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    for (uint32_t i = 0; i < 6; ++i) cpu.r14_bank[i] = 0x200u + i;
    return cpu;
}

// Clears the enabled flags and the call log, but the records of earlier tests stay in the table.
// Tests therefore compare the hook count with a value taken beforehand and not with a fixed
// number.
class ModHooksTest : public testing::Test {
protected:
    void SetUp() override
    {
        gba_mod_disable_all();
        g_calls.clear();
    }
    void TearDown() override { gba_mod_disable_all(); }
};

// One registration attempt; with_callback false passes a null callback.
struct RegisterCase {
    const char* what;
    const char* name;
    uint32_t pc;
    uint32_t thumb;
    bool with_callback;
    bool accepted;
};

TEST_F(ModHooksTest, RegistrationRules)
{
    static const char kEmpty[] = "";
    // The address has to fit the mode: 0x08000002 is refused for ARM, which needs a multiple of 4,
    // and accepted for Thumb, which needs an even one. The accepted ARM row must stay last,
    // because the checks after the loop expect it at the end of the table.
    const RegisterCase cases[] = {
        {"null name", nullptr, 0x08000000u, 0, true, false},
        {"empty name", kEmpty, 0x08000000u, 0, true, false},
        {"null callback", "modtest.rule", 0x08000000u, 0, false, false},
        {"mode above 1", "modtest.rule", 0x08000000u, 2, true, false},
        {"ARM at a halfword", "modtest.rule", 0x08000002u, 0, true, false},
        {"ARM at an odd pc", "modtest.rule", 0x08000001u, 0, true, false},
        {"Thumb at an odd pc", "modtest.rule", 0x08000003u, 1, true, false},
        {"Thumb at a halfword", "modtest.rule", 0x08000002u, 1, true, true},
        {"ARM at a word", "modtest.rule", 0x08000004u, 0, true, true},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each row, as accepted rows and other tests add records; a refused row
        // must leave the count alone.
        const uint32_t before = gba_mod_hook_count();
        EXPECT_EQ(gba_mod_register(c.name, c.pc, c.thumb, c.with_callback ? sees_r0 : nullptr), c.accepted);
        EXPECT_EQ(gba_mod_hook_count(), before + (c.accepted ? 1u : 0u));
    }
    // The new record sits at the end of the table, disabled.
    const GbaModHook& last = g_gba_mod_hooks[gba_mod_hook_count() - 1];
    EXPECT_STREQ(last.name, "modtest.rule");
    EXPECT_EQ(last.pc, 0x08000004u);
    EXPECT_EQ(last.thumb, 0u);
    EXPECT_EQ(last.enabled, 0);
    EXPECT_EQ(last.callback, &sees_r0);
}

TEST_F(ModHooksTest, IdenticalRegistrationAddsOneRecordWhateverTheNameStorage)
{
    const uint32_t before = gba_mod_hook_count();
    // Two named arrays have different addresses even with equal text, which two equal literals
    // need not have. A comparison of pointers would add a second record here.
    static const char kName[] = "modtest.twice";
    static const char kSameText[] = "modtest.twice";
    EXPECT_TRUE(gba_mod_register(kName, 0x08000100u, 1, sees_r0));
    EXPECT_TRUE(gba_mod_register(kSameText, 0x08000100u, 1, sees_r0)) << "names compare by text";
    EXPECT_EQ(gba_mod_hook_count(), before + 1);
    // Any other field differing makes a record of its own.
    EXPECT_TRUE(gba_mod_register(kName, 0x08000100u, 1, observe_and_scribble));
    EXPECT_TRUE(gba_mod_register(kName, 0x08000104u, 1, sees_r0));
    EXPECT_TRUE(gba_mod_register(kName, 0x08000100u, 0, sees_r0));
    // One record for the two identical calls and one each for the other callback, the other
    // address and the other mode.
    EXPECT_EQ(gba_mod_hook_count(), before + 4);
}

// The child's exit code names the step that failed: 1 a registration refused before the table was
// full, 2 one accepted beyond the capacity, 3 a changed count, 4 an identical registration
// refused. Filling starts from the records already there, so the number of new ones depends on
// which tests ran before.
TEST_F(ModHooksTest, ThirtyThirdDistinctRegistrationFails)
{
    EXPECT_EXIT(
        {
            static char names[kGbaModHookCapacity + 1][24];
            uint32_t i = 0;
            while (gba_mod_hook_count() < kGbaModHookCapacity) {
                // Each name has a buffer of its own: one shared buffer would change the text
                // behind the names registered earlier.
                std::snprintf(names[i], sizeof(names[i]), "modtest.fill%u", i);
                if (!gba_mod_register(names[i], 0x08010000u + 4 * i, 0, sees_r0)) std::exit(1);
                ++i;
            }
            std::snprintf(names[i], sizeof(names[i]), "modtest.fill%u", i);
            if (gba_mod_register(names[i], 0x08010000u + 4 * i, 0, sees_r0)) std::exit(2);
            if (gba_mod_hook_count() != kGbaModHookCapacity) std::exit(3);
            // An identical registration still succeeds on a full table.
            if (i > 0 && !gba_mod_register(names[0], 0x08010000u, 0, sees_r0)) std::exit(4);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The enabled count follows records and not names or calls: 2 after the pair, still 2 after
// repeating it, 3 with the single one, and 1 once the pair is disabled, however often.
TEST_F(ModHooksTest, EnablingByNameCountsEachRecordOnce)
{
    ASSERT_TRUE(gba_mod_register("modtest.pair", 0x08002000u, 0, sees_r0));
    ASSERT_TRUE(gba_mod_register("modtest.pair", 0x08002100u, 1, sees_r0));
    ASSERT_TRUE(gba_mod_register("modtest.single", 0x08002200u, 0, sees_r0));
    EXPECT_EQ(gba_mod_enabled_count(), 0u);
    EXPECT_FALSE(gba_mod_is_enabled("modtest.pair")) << "registered disabled";

    EXPECT_TRUE(gba_mod_set_enabled("modtest.pair", true));
    EXPECT_EQ(gba_mod_enabled_count(), 2u) << "both records of the name";
    EXPECT_TRUE(gba_mod_set_enabled("modtest.pair", true));
    EXPECT_EQ(gba_mod_enabled_count(), 2u) << "already enabled: unchanged";
    EXPECT_TRUE(gba_mod_is_enabled("modtest.pair"));
    EXPECT_FALSE(gba_mod_is_enabled("modtest.single"));

    EXPECT_TRUE(gba_mod_set_enabled("modtest.single", true));
    EXPECT_EQ(gba_mod_enabled_count(), 3u);
    EXPECT_TRUE(gba_mod_set_enabled("modtest.pair", false));
    EXPECT_TRUE(gba_mod_set_enabled("modtest.pair", false));
    EXPECT_EQ(gba_mod_enabled_count(), 1u) << "disabling twice subtracts once";

    // An unknown or null name answers false and must not move the count, which is checked after
    // these four calls.
    EXPECT_FALSE(gba_mod_set_enabled("modtest.unknown", true));
    EXPECT_FALSE(gba_mod_set_enabled(nullptr, true));
    EXPECT_FALSE(gba_mod_is_enabled("modtest.unknown"));
    EXPECT_FALSE(gba_mod_is_enabled(nullptr));
    EXPECT_EQ(gba_mod_enabled_count(), 1u);

    gba_mod_set_enabled("modtest.pair", true);
    gba_mod_disable_all();
    EXPECT_EQ(gba_mod_enabled_count(), 0u);
    EXPECT_FALSE(gba_mod_is_enabled("modtest.pair"));
    EXPECT_FALSE(gba_mod_is_enabled("modtest.single"));
    // Goes through the whole table, so records left by other tests are checked as well.
    for (uint32_t i = 0; i < gba_mod_hook_count(); ++i) EXPECT_EQ(g_gba_mod_hooks[i].enabled, 0) << i;
    // The count restarts from zero, not from a stale value.
    gba_mod_set_enabled("modtest.single", true);
    EXPECT_EQ(gba_mod_enabled_count(), 1u);
}

TEST_F(ModHooksTest, ZeroAnswerRestoresTheWholeState)
{
    ASSERT_TRUE(gba_mod_register("modtest.observe", 0x08001000u, 1, observe_and_scribble));
    ASSERT_TRUE(gba_mod_set_enabled("modtest.observe", true));
    GuestCpuState cpu = sample_state();
    const GuestCpuState before = cpu;
    const uint64_t replaced = gba_mod_replaced_count();

    // The address is passed with bit 0 set and still finds the hook registered at 0x08001000.
    EXPECT_EQ(gba_mod_function_entry(0x08001001u, 1, &cpu), 0);
    EXPECT_EQ(std::memcmp(&cpu, &before, sizeof(cpu)), 0) << "every word of the 180-byte state";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"observe " + std::to_string(0x08001000u) + " 1"}))
        << "called with bit 0 clear and the mode as 0/1";
    // The counter is process-wide and keeps growing, so it is compared with its value before the
    // call; an observer does not add to it.
    EXPECT_EQ(gba_mod_replaced_count(), replaced);
}

TEST_F(ModHooksTest, NonZeroAnswerSkipsTheFunctionWithTheCallbacksRegisters)
{
    ASSERT_TRUE(gba_mod_register("modtest.replace", 0x08001200u, 0, replace_with_result));
    ASSERT_TRUE(gba_mod_set_enabled("modtest.replace", true));
    GuestCpuState cpu = sample_state();
    // The sample state is in Thumb mode while this hook is for an ARM function.
    cpu.cpsr = CPU_MODE_SYS;
    const uint64_t replaced = gba_mod_replaced_count();

    EXPECT_EQ(gba_mod_function_entry(0x08001200u, 0, &cpu), 1);
    EXPECT_EQ(cpu.R[0], 42u);
    EXPECT_EQ(cpu.R[15], 0x08000300u);
    EXPECT_EQ(cpu.R[1], 0x101u) << "registers it left alone";
    EXPECT_EQ(gba_mod_replaced_count(), replaced + 1);

    // Another mode or another address is not this hook's function.
    GuestCpuState other = sample_state();
    // Address and mode must both match: the same address in Thumb mode and the next ARM word both
    // answer 0. So does a null state, even for the hook's own function, and none of the three
    // counts as a replacement.
    EXPECT_EQ(gba_mod_function_entry(0x08001200u, 1, &other), 0);
    EXPECT_EQ(gba_mod_function_entry(0x08001204u, 0, &other), 0);
    EXPECT_EQ(gba_mod_function_entry(0x08001200u, 0, nullptr), 0);
    EXPECT_EQ(gba_mod_replaced_count(), replaced + 1);
}

TEST_F(ModHooksTest, HooksRunInTableOrderUntilOneReplaces)
{
    // Registered in this order on one function: an observer, a replacer,
    // a second replacer.
    ASSERT_TRUE(gba_mod_register("modtest.chain-observe", 0x08001400u, 0, observe_and_scribble));
    ASSERT_TRUE(gba_mod_register("modtest.chain-sees", 0x08001400u, 0, sees_r0));
    ASSERT_TRUE(gba_mod_register("modtest.chain-first", 0x08001400u, 0, replace_with_result));
    ASSERT_TRUE(gba_mod_register("modtest.chain-second", 0x08001400u, 0, replace_second));
    for (const char* name :
         {"modtest.chain-observe", "modtest.chain-sees", "modtest.chain-first", "modtest.chain-second"}) {
        ASSERT_TRUE(gba_mod_set_enabled(name, true));
    }
    GuestCpuState cpu = sample_state();
    cpu.cpsr = CPU_MODE_SYS;
    EXPECT_EQ(gba_mod_function_entry(0x08001400u, 0, &cpu), 1);
    // The second hook sees R0 as 256, the sample value, and not the 0xDEAD0000 that the observer
    // wrote.
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"observe " + std::to_string(0x08001400u) + " 0", "sees r0=256", "replace"}))
        << "the observer's changes are undone before the next hook; the second replacer never runs";
    EXPECT_EQ(cpu.R[0], 42u);

    // With the first replacer disabled the second one wins.
    g_calls.clear();
    gba_mod_set_enabled("modtest.chain-first", false);
    // The first replacer left 42 in R0, so the state is built again. It now has the Thumb bit set
    // in CPSR while the call passes mode 0: the hook is chosen by the argument and not by CPSR.
    cpu = sample_state();
    EXPECT_EQ(gba_mod_function_entry(0x08001400u, 0, &cpu), 1);
    EXPECT_EQ(g_calls.back(), "second");
    EXPECT_EQ(cpu.R[0], 99u);
}

}  // namespace
