// The halted CPU's time run in rounds from one event that matters to the
// next (runtime_run_halted) against the same time in ticks that each end at
// the next device event: every interrupt at the same clock, the same sound,
// DMA, timers and picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bios/bios_image.h"
#include "hardware/digest.h"
#include "hardware/machine.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/globals.h"
#include "runtime/interp/interp_paths.h"
#include "support/cart_image.h"
#include "support/runtime_machine.h"

namespace {

constexpr uint32_t kHandler = 0x03000000;
constexpr uint64_t kFrames = 12;

// IE & IF acknowledged, then back to the BIOS.
constexpr uint32_t kAckHandler[] = {
    0xE3A00301,  // mov   r0, #0x04000000
    0xE2800C02,  // add   r0, r0, #0x200
    0xE5901000,  // ldr   r1, [r0]         @ IE | IF << 16
    0xE0011821,  // and   r1, r1, r1, lsr #16
    0xE1C010B2,  // strh  r1, [r0, #2]
    0xE12FFF1E,  // bx    lr
};

struct Scene {
    const char* name;
    uint16_t ie;
    uint16_t dispstat;
    uint16_t dma0;      // CNT_H of an hblank copy EWRAM -> EWRAM, or 0
    uint16_t dma1_irq;  // 0x4000 for an interrupt at FIFO A's transfers
    uint16_t timer2;    // TM2CNT_H (prescaler 64, 0x100 steps), or 0
};

void PrintTo(const Scene& s, std::ostream* os)
{
    *os << s.name;
}

// Both FIFOs streamed by their DMA (A on timer 0 every 1,024 cycles, B on
// timer 1 every 192), a square tone, and the scene's interrupt sources.
void set_up(gba::GbaBus& bus, const Scene& s)
{
    for (uint32_t i = 0; i < sizeof kAckHandler / 4; ++i) bus.write32(kHandler + 4 * i, kAckHandler[i]);
    bus.write32(0x03007FFC, kHandler);
    for (uint32_t i = 0; i < 0x2000; i += 4) bus.write32(0x02000000 + i, (i * 0x9E3779B1u) ^ 0x5A5A1234u);
    bus.write16(0x04000084, 0x0080);
    bus.write16(0x04000080, 0x2277);
    bus.write16(0x04000082, 0xFB0E);
    bus.write16(0x04000068, 0xF080);
    bus.write16(0x0400006C, 0x8400);
    bus.write32(0x040000BC, 0x02000000);
    bus.write32(0x040000C0, 0x040000A0);
    bus.write16(0x040000C6, static_cast<uint16_t>(0xB640 | s.dma1_irq));
    bus.write32(0x040000C8, 0x02000800);
    bus.write32(0x040000CC, 0x040000A4);
    bus.write16(0x040000D2, 0xB640);
    if (s.dma0 != 0) {
        bus.write32(0x040000B0, 0x02001000);
        bus.write32(0x040000B4, 0x02001800);
        bus.write16(0x040000B8, 16);
        bus.write16(0x040000BA, s.dma0);
    }
    bus.write16(0x04000100, 0xFC00);
    bus.write16(0x04000102, 0x0080);
    bus.write16(0x04000104, 0xFFFD);
    bus.write16(0x04000106, 0x0081);
    if (s.timer2 != 0) {
        bus.write16(0x04000108, 0xFF00);
        bus.write16(0x0400010A, s.timer2);
    }
    bus.write16(0x04000004, s.dispstat);
    bus.write16(0x04000200, s.ie);
    bus.write16(0x04000208, 1);
    bus.io.halted = 1;
}

struct Wake {
    uint64_t entered;  // clock at the interrupt's entry
    uint32_t sources;  // IE & IF then
    uint64_t after;    // clock once the handler returned
    bool operator==(const Wake&) const = default;
};

void PrintTo(const Wake& w, std::ostream* os)
{
    *os << "{" << w.entered << ", 0x" << std::hex << w.sources << std::dec << ", " << w.after << "}";
}

struct SceneRun {
    std::vector<Wake> wakes;
    std::vector<uint8_t> io;
    std::vector<uint8_t> sound;
    std::string samples;
    std::string picture;
    uint64_t dma_runs = 0;
};

// `frames` frames of a machine with the test BIOS and `rom`, set up by
// `scene` (or from the cartridge's entry, interpreted, when null). A halted
// CPU's time runs in rounds (as the session's main loop runs it) or in
// ticks; with a scene, the CPU sleeps again after every interrupt.
SceneRun run_machine(std::vector<uint8_t> rom, const Scene* scene, uint64_t frames, bool in_rounds)
{
    auto machine = std::make_unique<gba::GbaMachine>();
    gba::GbaBus& bus = machine->bus;
    gba::GbaPpu& ppu = machine->ppu;
    gba::GbaBiosImage bios;
    ostrel::test::load_bios(bios, ostrel::test::read_binary(OSTREL_TEST_BIOS));
    EXPECT_TRUE(bios.loaded);
    bus.bios = &bios;
    rom.resize(std::max<size_t>(rom.size(), 0x1000), 0);
    bus.attach_rom(rom.data(), rom.size());
    ostrel::test::start_interpreted_cart(*machine);
    if (scene != nullptr) set_up(bus, *scene);

    SceneRun r;
    std::vector<uint8_t> samples;
    std::vector<int16_t> block(gba::GbaApu::kRingSize);
    const auto note_entries = [&r](uint64_t before) {
        const uint64_t n = g_runtime_irq_entries - before;
        std::vector<IrqLogEntry> e(n);
        if (n != 0) {
            ASSERT_EQ(runtime_irq_log_copy_last(e.data(), static_cast<uint32_t>(n)), n);
        }
        for (const IrqLogEntry& x : e) r.wakes.push_back({x.cycles, x.src, g_runtime_cycles});
    };
    while (ppu.frame_counter < frames) {
        uint64_t entries = g_runtime_irq_entries;
        if (in_rounds && bus.io.halted) {
            runtime_run_halted(&bus, &ppu, 280896);
            runtime_settle_ticks();
        } else {
            ostrel::test::step_machine(bus, ppu);
        }
        note_entries(entries);
        if (scene != nullptr) {
            // As the guest would, once its handler has returned: an interrupt
            // raised meanwhile is taken before the CPU halts again.
            entries = g_runtime_irq_entries;
            while (!bus.io.halted && (g_cpu.cpsr & CPSR_I_BIT) == 0 && bus.io.irq_pending()) runtime_tick(1);
            note_entries(entries);
            bus.io.halted = 1;
        }
        const size_t got = bus.apu.pop_samples(block.data(), block.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
        samples.insert(samples.end(), bytes, bytes + 2 * got);
    }
    runtime_settle_ticks();
    runtime_sync_pending(&bus, &ppu);
    bus.io.save_state(r.io);
    bus.apu.save_state(r.sound);
    r.samples = gba::sha1_to_hex(gba::sha1_digest(samples.data(), samples.size()));
    r.picture = gba::sha1_to_hex(gba::sha1_digest(ppu.front_buffer.data(), ppu.front_buffer.size()));
    for (const uint64_t n : bus.io.dma_runs) r.dma_runs += n;
    g_force_interp = 0;
    ostrel::test::end_machine_session();
    return r;
}

void expect_same(const SceneRun& rounds, const SceneRun& ticks)
{
    ASSERT_EQ(rounds.wakes.size(), ticks.wakes.size());
    for (size_t i = 0; i < ticks.wakes.size(); ++i) ASSERT_EQ(rounds.wakes[i], ticks.wakes[i]) << "wake " << i;
    EXPECT_EQ(rounds.dma_runs, ticks.dma_runs);
    EXPECT_EQ(rounds.samples, ticks.samples);
    EXPECT_EQ(rounds.picture, ticks.picture);
    EXPECT_EQ(rounds.io, ticks.io) << "timers, DMA and interrupt registers";
    EXPECT_EQ(rounds.sound, ticks.sound) << "FIFOs and the sound unit";
}

class HaltedLoop : public ::testing::TestWithParam<Scene> {};

TEST_P(HaltedLoop, RoundsLeaveWhatTicksLeave)
{
    const SceneRun ticks = run_machine({}, &GetParam(), kFrames, false);
    const SceneRun rounds = run_machine({}, &GetParam(), kFrames, true);
    ASSERT_GT(ticks.wakes.size(), kFrames - 2);
    EXPECT_GT(ticks.dma_runs, 200u);
    expect_same(rounds, ticks);
}

INSTANTIATE_TEST_SUITE_P(Scenes, HaltedLoop,
                         ::testing::Values(Scene{"vblank", 0x0001, 0x0008, 0, 0, 0},
                                           // Hblank DMA steals next to the FIFOs' and to the interrupts,
                                           // with the CPU asleep over many of them or woken at each.
                                           Scene{"hblank_dma", 0x0021, 0x0008, 0xA600, 0, 0x00C1},
                                           Scene{"hblank_dma_and_interrupts", 0x0023, 0x0018, 0xA600, 0, 0x00C1},
                                           Scene{"dma_end_interrupts", 0x0301, 0x0008, 0xE600, 0x4000, 0},
                                           Scene{"vcount_match", 0x0004, 0x6420, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

// The demo game, from its entry: it sleeps in the BIOS's VBlankIntrWait
// through most of every frame while its FIFO stream plays.
TEST(HaltedLoopCart, DemoGameSleepsInRoundsAsInTicks)
{
    const std::vector<uint8_t> rom = ostrel::test::read_binary(ostrel_test::cart_image("demo_game"));
    ASSERT_GE(rom.size(), 0xC0u) << "demo game cartridge missing";
    const SceneRun ticks = run_machine(rom, nullptr, 40, false);
    const SceneRun rounds = run_machine(rom, nullptr, 40, true);
    ASSERT_GT(ticks.wakes.size(), 35u);
    expect_same(rounds, ticks);
}

}  // namespace
