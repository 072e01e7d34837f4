/*
 * Checks the conversion between the runtime's CPU state, which holds the CPSR as one word, and the
 * interpreter's state, which splits that word into a flag byte, a mode byte and a separate Thumb
 * byte. The parameterised cases convert a CPSR into the bytes and back again, so they show both
 * the split and the bits lost on the way. The other tests begin with stale or contradictory bytes,
 * or fill the registers and banks with a pattern, to show which inputs each direction reads and
 * keeps.
 */
#include "runtime/interp/interp_state.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using armv4t::InterpCpuState;
using ostrel::interp_state_from_cpu;
using ostrel::interp_state_to_cpu;

struct PsrCase {
    uint32_t cpsr;
    uint8_t flags;  // expected flag byte (bit 7 clear on entry)
    uint8_t mode;   // expected mode byte (high bits clear on entry)
    uint8_t thumb;
    // Equals cpsr with bits 8-27 cleared, so 0x0000FF1F comes back as 0x0000001F.
    uint32_t back;  // CPSR after converting back
};

class PsrConversion : public testing::TestWithParam<PsrCase> {};

TEST_P(PsrConversion, MapsEachBitAndRebuildsTheCpsr)
{
    const PsrCase& c = GetParam();
    GuestCpuState cpu{};
    cpu.cpsr = c.cpsr;
    InterpCpuState st{};
    // The conversion preserves bit 7 of flags and the top three bits of mode, so both bytes must
    // start at zero for the exact comparisons below.
    st.flags = 0;
    st.mode = 0;
    interp_state_from_cpu(cpu, st);
    EXPECT_EQ(st.flags, c.flags);
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_EQ(st.thumb, c.thumb);

    GuestCpuState out{};
    // Starts as all ones, so a bit that the conversion leaves unwritten shows up in the
    // comparison.
    out.cpsr = 0xFFFFFFFFu;
    interp_state_to_cpu(st, out);
    EXPECT_EQ(out.cpsr, c.back);
}

// The low byte splits by addition: 0x92 is I (0x80) plus mode 0x12, 0x51 is F (0x40) plus 0x11,
// and 0x3F is T (0x20) plus 0x1F.
INSTANTIATE_TEST_SUITE_P(Cases, PsrConversion,
                         testing::Values(
                             // Every flag and T set, mode SYS.
                             PsrCase{0xF00000FFu, 0x7F, 0x1F, 1, 0xF00000FFu},
                             // Bits 8-27 do not survive the round trip.
                             PsrCase{0x0000FF1Fu, 0x00, 0x1F, 0, 0x0000001Fu},
                             PsrCase{0x0FFFFF13u, 0x00, 0x13, 0, 0x00000013u},
                             // One flag at a time lands on its own bit.
                             PsrCase{0x80000010u, armv4t::kFlagN, 0x10, 0, 0x80000010u},
                             PsrCase{0x40000010u, armv4t::kFlagZ, 0x10, 0, 0x40000010u},
                             PsrCase{0x20000010u, armv4t::kFlagC, 0x10, 0, 0x20000010u},
                             PsrCase{0x10000010u, armv4t::kFlagV, 0x10, 0, 0x10000010u},
                             PsrCase{0x00000092u, armv4t::kFlagI, 0x12, 0, 0x00000092u},
                             PsrCase{0x00000051u, armv4t::kFlagF, 0x11, 0, 0x00000051u},
                             PsrCase{0x0000003Fu, armv4t::kFlagT, 0x1F, 1, 0x0000003Fu},
                             // An invalid mode value passes through unchanged.
                             PsrCase{0x00000005u, 0x00, 0x05, 0, 0x00000005u}));

TEST(InterpState, KeepsTheUnusedBitsOfTheFlagAndModeBytes)
{
    GuestCpuState cpu{};
    cpu.cpsr = 0x60000013u;  // Z, C, SVC
    InterpCpuState st{};
    st.flags = 0xFF;  // bit 7 set, stale flags in bits 0-6
    st.mode = 0xE0 | 0x1F;
    interp_state_from_cpu(cpu, st);
    // Bit 7 survives from the old byte, Z and C come from 0x60000013, and the five other stale
    // flags are cleared.
    EXPECT_EQ(st.flags, 0x80 | armv4t::kFlagZ | armv4t::kFlagC);
    EXPECT_EQ(st.mode, 0xE0 | 0x13);

    // The high bits of the bytes never reach the CPSR.
    GuestCpuState back{};
    interp_state_to_cpu(st, back);
    EXPECT_EQ(back.cpsr, 0x60000013u);
}

TEST(InterpState, TakesTFromTheFlagByteNotTheThumbByte)
{
    InterpCpuState st{};
    st.mode = 0x1F;
    st.flags = armv4t::kFlagT;
    // The two Thumb indications disagree on purpose: T in the flag byte decides, giving 0x1F +
    // 0x20 = 0x3F.
    st.thumb = 0;
    GuestCpuState cpu{};
    interp_state_to_cpu(st, cpu);
    EXPECT_EQ(cpu.cpsr, 0x3Fu);

    st.flags = 0;
    st.thumb = 1;
    interp_state_to_cpu(st, cpu);
    EXPECT_EQ(cpu.cpsr, 0x1Fu);
}

TEST(InterpState, CopiesRegistersAndEveryBankedWordBothWays)
{
    GuestCpuState cpu{};
    uint32_t* words = reinterpret_cast<uint32_t*>(&cpu);
    // The 45 words are 16 registers, the CPSR, three banks of six and two banks of five. Each gets
    // its own value, so a swapped or skipped word is noticed.
    for (uint32_t i = 0; i < 45; ++i) words[i] = 0x1000u + i;
    // The pattern value has bit 12 set, which the round trip drops. Without this replacement the
    // final memcmp would fail.
    cpu.cpsr = 0x1F;

    InterpCpuState st{};
    interp_state_from_cpu(cpu, st);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(st.R[r], cpu.R[r]) << "r" << r;
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(st.r13_bank[b], cpu.r13_bank[b]);
        EXPECT_EQ(st.r14_bank[b], cpu.r14_bank[b]);
        EXPECT_EQ(st.spsr_bank[b], cpu.spsr_bank[b]);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(st.r8_r12_usr[i], cpu.r8_r12_usr[i]);
        EXPECT_EQ(st.r8_r12_fiq[i], cpu.r8_r12_fiq[i]);
    }

    GuestCpuState back{};
    interp_state_to_cpu(st, back);
    EXPECT_EQ(0, std::memcmp(&back, &cpu, sizeof(cpu)));
}

}  // namespace
