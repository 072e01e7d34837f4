// The force-interpret handlers against the reference interpreter: for random
// instructions of both sets, random registers, flags and modes, code in RAM
// and in the ROM with the prefetcher on or off, every instruction a handler
// covers leaves the registers, the CPSR, the cycles, the memory and the
// prefetch buffer exactly as the reference interpreter does.
#include "runtime/interp/force_fast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "armv4t/decoder.h"
#include "armv4t/interpreter/interp_exec.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/interp/fast_cache.h"
#include "runtime/interp/interp_state.h"

namespace {

using gba::GbaBus;

// The bus's own reads and writes; costs as the runtime's handler bus gives them.
struct DirectBus : ostrel::FastBusCosts {
    uint8_t read8(uint32_t addr) const { return bus->read8(addr); }
    uint16_t read16(uint32_t addr) const { return bus->read16(addr); }
    uint32_t read32(uint32_t addr) const { return bus->read32(addr); }
    void write8(uint32_t addr, uint8_t value) const { bus->write8(addr, value); }
    void write16(uint32_t addr, uint16_t value) const { bus->write16(addr, value); }
    void write32(uint32_t addr, uint32_t value) const { bus->write32(addr, value); }
};

constexpr uint32_t kModes[] = {CPU_MODE_USR, CPU_MODE_SYS, CPU_MODE_IRQ, CPU_MODE_SVC, CPU_MODE_FIQ};

class ForceFastTest : public ::testing::Test {
protected:
    ForceFastTest() : reference(std::make_unique<GbaBus>()), fast(std::make_unique<GbaBus>()), rom(0x20000)
    {
        for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 13 + 5);
        for (GbaBus* b : {reference.get(), fast.get()}) {
            for (uint32_t i = 0; i < GbaBus::kMemorySize; ++i) b->memory[i] = static_cast<uint8_t>(i * 7 + 1);
            b->attach_rom(rom.data(), rom.size());
        }
    }

    // A register value: a plain number, an edge of the 32 bits, or an
    // address in IWRAM, EWRAM, the ROM or the I/O block.
    uint32_t register_value()
    {
        switch (random() % 8) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        case 2: return 0x80000000u >> (random() % 2);
        case 3: return 0x03000000u + (random() % 0x7F00);
        case 4: return 0x02000000u + (random() % 0x3FF00);
        case 5: return 0x08000000u + (random() % 0x1FF00);
        case 6: return random() % 64;
        default: return static_cast<uint32_t>(random());
        }
    }

    void run(bool thumb, int count)
    {
        int covered = 0;
        for (int i = 0; i < count; ++i) {
            const uint32_t raw = static_cast<uint32_t>(random());
            // Code in IWRAM or in the ROM, where prefetch corrections apply.
            const uint32_t address =
                ((random() % 2) ? 0x03000000u : 0x08000000u) + (static_cast<uint32_t>(random()) % 0x4000u) * 4;
            const armv4t::DecodedInsn insn =
                thumb ? armv4t::decode_thumb(static_cast<uint16_t>(raw), address) : armv4t::decode_arm(raw, address);
            const ostrel::FastOp<DirectBus> op = ostrel::fast_decode<DirectBus>(insn);
            if (op.fn == nullptr) continue;
            ++covered;

            GuestCpuState cpu{};
            for (uint32_t& r : cpu.R) r = register_value();
            cpu.R[15] = address;
            for (uint32_t& w : cpu.r13_bank) w = register_value();
            cpu.cpsr =
                (static_cast<uint32_t>(random()) & 0xF00000C0u) | kModes[random() % 5] | (thumb ? CPSR_T_BIT : 0u);
            if (random() % 4 == 0) {
                const uint16_t waitcnt = static_cast<uint16_t>(random() & 0x7FFF);
                reference->write16(0x04000204, waitcnt);
                fast->write16(0x04000204, waitcnt);
            }

            armv4t::InterpCpuState st;
            ostrel::interp_state_from_cpu(cpu, st);
            uint32_t reference_cycles = 0;
            const armv4t::InterpResult r = armv4t::interpreter_step_on(st, *reference, insn, &reference_cycles);
            GuestCpuState expected = cpu;
            ostrel::interp_state_to_cpu(st, expected);

            GuestCpuState got = cpu;
            const uint32_t cycles = ostrel::fast_run(got, DirectBus{{fast.get()}}, op);

            SCOPED_TRACE(::testing::Message() << std::hex << (thumb ? "thumb " : "arm ") << raw << " at " << address
                                              << " cpsr " << cpu.cpsr);
            EXPECT_EQ((cycles & ostrel::kFastSwi) != 0, r == armv4t::InterpResult::Swi);
            ASSERT_EQ(cycles & ~ostrel::kFastSwi, reference_cycles);
            for (int n = 0; n < 16; ++n) ASSERT_EQ(got.R[n], expected.R[n]) << "R" << std::dec << n;
            ASSERT_EQ(got.cpsr & 0xF00000FFu, expected.cpsr);
            ASSERT_EQ(std::memcmp(got.r13_bank, expected.r13_bank, sizeof got.r13_bank), 0);
            ASSERT_EQ(fast->active_waits->prefetch_head, reference->active_waits->prefetch_head);
        }
        EXPECT_EQ(std::memcmp(fast->memory, reference->memory, GbaBus::kMemorySize), 0);
        EXPECT_EQ(std::memcmp(fast->io.regs, reference->io.regs, sizeof fast->io.regs), 0);
        // Most instructions have a handler: the comparison covers them.
        EXPECT_GT(covered, count / 2);
    }

    std::unique_ptr<GbaBus> reference;
    std::unique_ptr<GbaBus> fast;
    std::vector<uint8_t> rom;
    std::mt19937 random{20251224};
};

TEST_F(ForceFastTest, ArmInstructionsDoWhatTheReferenceDoes)
{
    run(false, 200000);
}

TEST_F(ForceFastTest, ThumbInstructionsDoWhatTheReferenceDoes)
{
    run(true, 200000);
}

// What the handlers leave to the reference interpreter: writes of R15 by
// data processing, status-register transfers, swaps, user-bank and empty
// block transfers, undefined instructions.
TEST(ForceFastDecode, TheReferenceKeepsWhatNoHandlerCovers)
{
    const uint32_t arm[] = {
        0xE1A0F00E,  // mov pc, lr
        0xE25EF004,  // subs pc, lr, #4
        0xE10F0000,  // mrs r0, cpsr
        0xE129F000,  // msr cpsr_fc, r0
        0xE1020091,  // swp r0, r1, [r2]
        0xE8DD8000,  // ldm sp, {pc}^
        0xE8BD0000,  // ldm sp!, {}
        0xE7F000F0,  // undefined
        0xE59FF000,  // ldr pc, [pc]
        0xE28F0004,  // add r0, pc, #4
    };
    for (const uint32_t raw : arm) {
        EXPECT_EQ(ostrel::fast_decode<DirectBus>(armv4t::decode_arm(raw, 0x08000100)).fn, nullptr) << std::hex << raw;
    }
    // Code above the map stays with the reference too.
    EXPECT_EQ(ostrel::fast_decode<DirectBus>(armv4t::decode_arm(0xE1A00001, 0x10000000)).fn, nullptr);
    EXPECT_NE(ostrel::fast_decode<DirectBus>(armv4t::decode_arm(0xE1A00001, 0x08000000)).fn, nullptr);
}

}  // namespace
