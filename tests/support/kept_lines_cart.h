// A test cartridge run on the whole machine with the test BIOS, its PPU keeping lines from
// frame to frame or keeping none, for the tests that compare the two runs frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hardware/machine.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "support/cart_image.h"
#include "support/runtime_machine.h"

namespace ostrel::test {

// From the start of frame `frame` on, KEYINPUT reads `keys` (active low).
struct KeyChange {
    uint32_t frame;
    uint16_t keys;
};

inline constexpr uint16_t kNoKeys = 0x3FF;
inline constexpr uint16_t kKeyA = 0x001;
inline constexpr uint16_t kKeyRight = 0x010;

// The screen of every frame completed in `frames` frames of guest time of cartridge `cart`,
// run translated (the test links its translation) or instruction by instruction.
inline std::vector<std::vector<uint8_t>> run_cart_frames(const std::string& cart, uint32_t frames,
                                                         const std::vector<KeyChange>& keys, bool keep_lines,
                                                         bool interpret)
{
    auto machine = std::make_unique<gba::GbaMachine>();
    gba::GbaBus& bus = machine->bus;
    gba::GbaPpu& ppu = machine->ppu;
    ppu.keep_lines(keep_lines);
    gba::GbaBiosImage bios;
    load_bios(bios, read_binary(OSTREL_TEST_BIOS));
    EXPECT_TRUE(bios.loaded) << "test BIOS missing";
    std::vector<uint8_t> rom = read_binary(ostrel_test::cart_image(cart));
    EXPECT_GE(rom.size(), 0x200u) << cart << " missing";
    rom.resize(std::max<size_t>(rom.size(), 0x10000), 0);
    bus.bios = &bios;
    bus.attach_rom(rom.data(), rom.size());
    make_machine_current(*machine);
    begin_clean_session(bus);
    enter_as_test_bios_leaves();
    g_cpu.R[15] = 0x08000000u;
    g_force_interp = interpret ? 1 : 0;

    std::vector<std::vector<uint8_t>> out;
    const uint64_t limit = uint64_t{frames} * kMachineFrameCycles;
    uint64_t seen = g_runtime_vblank_starts;
    while (g_runtime_cycles < limit) {
        for (const KeyChange& k : keys)
            if (k.frame == out.size()) bus.io.set_host_keys(k.keys);
        step_machine(bus, ppu);
        if (g_runtime_vblank_starts == seen) continue;
        seen = g_runtime_vblank_starts;
        out.emplace_back(ppu.front_buffer.begin(), ppu.front_buffer.begin() + gba::kPpuScreenBytes);
    }
    g_force_interp = 0;
    end_machine_session();
    return out;
}

// The two runs show the same frames, and at least `pictures` different ones.
inline void expect_same_frames(const std::vector<std::vector<uint8_t>>& kept,
                               const std::vector<std::vector<uint8_t>>& drawn, uint32_t frames, uint32_t pictures)
{
    ASSERT_EQ(kept.size(), drawn.size());
    ASSERT_GE(kept.size(), frames - 1);
    for (size_t f = 0; f < kept.size(); ++f) ASSERT_TRUE(kept[f] == drawn[f]) << "frame " << f;
    std::vector<std::vector<uint8_t>> seen;
    for (const std::vector<uint8_t>& f : kept)
        if (std::find(seen.begin(), seen.end(), f) == seen.end()) seen.push_back(f);
    EXPECT_GE(seen.size(), pictures) << "the run shows fewer pictures than the cartridge draws";
}

}  // namespace ostrel::test
