// APU throughput: output samples produced per second with all four PSG
// channels and both DirectSound FIFOs playing, at each SOUNDBIAS
// resolution, and with the MP2K shadow mixer armed; and whole frames of the
// demo game's sound (a square tone and a DMA-fed FIFO stream on timer 0)
// through the bus, the timers and the FIFO DMA, stepped as the device
// scheduler steps a halted CPU.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"

namespace {

constexpr uint32_t kSlicesPerIteration = 256;

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void start_all_channels(gba::GbaApu& apu, uint8_t resolution)
{
    apu.tick(0);
    apu.write_reg8(0x84, 0x80);
    apu.write_reg8(0x80, 0x77);
    apu.write_reg8(0x81, 0xFF);
    apu.write_reg8(0x82, 0x0E);
    apu.write_reg8(0x83, 0x63);  // A both sides on timer 0, B left on timer 1
    apu.write_reg8(0x89, static_cast<uint8_t>(resolution << 6 | 0x02));
    apu.write_reg8(0x60, 0x17);
    apu.write16(0x62, 0xF780);
    apu.write16(0x64, 0x8700);
    apu.write16(0x68, 0xA440);
    apu.write16(0x6C, 0x8650);
    apu.write_reg8(0x70, 0x40);
    for (uint32_t i = 0; i < 16; ++i) apu.write_reg8(0x90 + i, static_cast<uint8_t>(i * 0x11 + 3));
    apu.write_reg8(0x70, 0x80);
    apu.write_reg8(0x73, 0x20);
    apu.write16(0x74, 0x8400);
    apu.write16(0x78, 0xF000);
    apu.write16(0x7C, 0x8021);
}

// One slice of guest time: the FIFOs kept fed and popped twice per slice,
// as a 16 kHz DirectSound stream would; the slices mixed when the output
// is drained, as the device scheduler leaves them.
void run_slices(gba::GbaApu& apu, uint32_t& word)
{
    for (uint32_t s = 0; s < kSlicesPerIteration; ++s) {
        while (apu.fifo_needs_data(false)) apu.write32(0xA0, word += 0x01030507);
        while (apu.fifo_needs_data(true)) apu.write32(0xA4, word ^ 0x5A5A5A5A);
        apu.advance(512);
        apu.on_timer_overflow(0);
        apu.on_timer_overflow(1);
        apu.advance(512);
        apu.on_timer_overflow(0);
    }
}

void BM_ApuMix(benchmark::State& state)
{
    gba::GbaApu apu;
    start_all_channels(apu, static_cast<uint8_t>(state.range(0)));
    uint32_t word = 0;
    std::vector<int16_t> sink(gba::GbaApu::kRingSize);
    const uint64_t first = apu.samples_generated;
    for (auto _ : state) {
        run_slices(apu, word);
        apu.pop_samples(sink.data(), sink.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(apu.samples_generated - first));
    state.SetLabel(std::to_string(16777216 / apu.cycles_per_sample) + " Hz");
}
BENCHMARK(BM_ApuMix)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The shadow mixer armed over synthetic driver state with 12 voices.
void BM_ApuShadowArmed(benchmark::State& state)
{
    std::vector<uint8_t> rom(0x10000);
    std::vector<uint8_t> ewram(0x40000);
    std::vector<uint8_t> iwram(0x8000);
    put32(iwram.data() + 0x7FF0, 0x02000000);
    uint8_t* info = ewram.data();
    put32(info, 0x68736D54);
    info[6] = 12;
    info[7] = 15;
    info[11] = 7;
    put32(info + 16, 224);
    put32(info + 20, 13379);
    uint8_t* wave = rom.data() + 0x1000;
    wave[3] = 0x40;
    put32(wave + 12, 4096);
    for (int i = 0; i < 4096; ++i) wave[16 + i] = static_cast<uint8_t>(i * 7);
    for (uint32_t v = 0; v < 12; ++v) {
        uint8_t* c = info + 80 + 64 * v;
        c[0] = 0x80;
        c[1] = v % 2 == 0 ? 0x00 : 0x20;  // every other voice compressed
        c[2] = c[3] = 200;
        c[4] = 255;
        c[5] = 200;
        c[6] = 128;
        put32(c + 32, 30000 + 1000 * v);
        put32(c + 36, 0x08001000);
    }

    gba::GbaApu apu;
    start_all_channels(apu, 0);
    apu.arm_shadow({gba::SoundInfoCandidate{0, 0x02000000}}, rom.data(), rom.size(), ewram.data(), ewram.size(),
                   iwram.data(), iwram.size(), true);
    uint32_t word = 0;
    std::vector<int16_t> sink(gba::GbaApu::kRingSize);
    const uint64_t first = apu.samples_generated;
    for (auto _ : state) {
        run_slices(apu, word);
        apu.pop_samples(sink.data(), sink.size());
        for (uint32_t v = 0; v < 12; ++v) info[80 + 64 * v] = 0x01;  // playing on after the start
    }
    state.SetItemsProcessed(static_cast<int64_t>(apu.samples_generated - first));
    int voices = 0;
    for (const auto& v : apu.shadow.voices) voices += v.active;
    state.counters["voices"] = voices;
}
BENCHMARK(BM_ApuShadowArmed);

constexpr uint32_t kFrameCycles = 280896;
constexpr uint32_t kLineCycles = 1232;
constexpr uint32_t kHblankCycle = 1008;

// The demo game's sound on a bus of its own: a 440 Hz square on channel 1,
// FIFO A on timer 0 (1,024 cycles a byte) fed by DMA channel 1 from ROM.
struct SoundMachine {
    SoundMachine() : rom(0x10000)
    {
        for (size_t i = 0; i < rom.size(); ++i) rom[i] = (i / 32) % 2 == 0 ? 0x40 : 0xC0;
        bus->attach_rom(rom.data(), rom.size());
        bus->apu.tick(0);
        bus->write16(0x04000084, 0x0080);
        bus->write16(0x04000080, 0x1177);
        bus->write16(0x04000082, 0x0B06);
        bus->write16(0x04000060, 0x0000);
        bus->write16(0x04000062, 0xF080);
        bus->write16(0x04000064, 0x86D6);
        restart_stream();
        bus->write16(0x04000100, 0xFC00);
        bus->write16(0x04000102, 0x0080);
    }

    // As the demo game's vblank handler: the stream from the table's start.
    void restart_stream()
    {
        bus->write16(0x040000C6, 0x0000);
        bus->write32(0x040000BC, 0x08000000);
        bus->write32(0x040000C0, 0x040000A0);
        bus->write16(0x040000C6, 0xB640);
    }

    // One frame of guest time in steps that end at each timer overflow that
    // starts a FIFO DMA and, unless `asleep`, at each line's hblank and end,
    // as the scheduler's steps do (a sleeping CPU's leave the timers and the
    // sound alone between the stops).
    void run_frame(bool asleep)
    {
        for (uint32_t t = 0; t < kFrameCycles;) {
            const uint32_t in_line = t % kLineCycles;
            const uint32_t line_event = in_line < kHblankCycle ? kHblankCycle - in_line : kLineCycles - in_line;
            const uint32_t to_frame_end = kFrameCycles - t;
            const uint32_t step = std::max(
                1u, std::min({asleep ? to_frame_end : line_event, to_frame_end, bus->io.cycles_to_timer_stop()}));
            bus->io.tick_timers_and_sound(step);
            t += step;
        }
        restart_stream();
        samples += bus->apu.pop_samples(sink.data(), sink.size());
    }

    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::vector<uint8_t> rom;
    std::vector<int16_t> sink = std::vector<int16_t>(gba::GbaApu::kRingSize);
    uint64_t samples = 0;
};

void BM_DemoSoundFrames(benchmark::State& state)
{
    SoundMachine m;
    for (auto _ : state) m.run_frame(false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["samples_per_frame"] = static_cast<double>(m.samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DemoSoundFrames);

// The same frames with the CPU asleep through them.
void BM_DemoSoundSleepingFrames(benchmark::State& state)
{
    SoundMachine m;
    for (auto _ : state) m.run_frame(true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["samples_per_frame"] = static_cast<double>(m.samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DemoSoundSleepingFrames);

}  // namespace

BENCHMARK_MAIN();
