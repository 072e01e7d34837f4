// A machine made current for the runtime, so the shell's guest reads and
// writes reach it, in a fresh current folder (TempDirTest), with helpers that place sprites by the GBA's rules: OAM
// attributes, object tiles at 0x06010000 and the object palette at
// 0x05000200.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/runtime_machine.h"
#include "support/temp_dir.h"

namespace korvs_test {

class ShellMachineTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        machine_ = std::make_unique<gba::GbaMachine>();
        ostrel::test::make_machine_current(*machine_);
    }
    void TearDown() override
    {
        runtime_set_active_ppu(nullptr);
        runtime_set_active_bus(nullptr);
        TempDirTest::TearDown();
    }

    gba::GbaBus& bus() { return machine_->bus; }

    void set_dispcnt(uint16_t value) { bus_write_u16(0x04000000, value); }

    void set_oam(int index, uint16_t attr0, uint16_t attr1, uint16_t attr2)
    {
        uint8_t* p = bus().oam() + 8 * index;
        const uint16_t a[3] = {attr0, attr1, attr2};
        std::memcpy(p, a, sizeof a);
    }
    uint16_t oam_attr0(int index)
    {
        uint16_t v;
        std::memcpy(&v, bus().oam() + 8 * index, 2);
        return v;
    }

    // Object palette entry `index` (0..255).
    void set_obj_colour(int index, uint16_t bgr555) { std::memcpy(bus().palette() + 0x200 + 2 * index, &bgr555, 2); }

    // One pixel of a 4-bpp object tile: two pixels per byte, the left one in
    // the low nibble.
    void set_tile4_pixel(uint32_t tile, int x, int y, uint8_t colour_index)
    {
        uint8_t& b = bus().vram()[0x10000 + ((tile * 32) & 0x7FFF) + y * 4 + x / 2];
        b = (x & 1) ? static_cast<uint8_t>((b & 0x0F) | (colour_index << 4))
                    : static_cast<uint8_t>((b & 0xF0) | (colour_index & 0x0F));
    }
    // One pixel of an 8-bpp object tile (64 bytes, addressed in 32-byte units).
    void set_tile8_pixel(uint32_t tile, int x, int y, uint8_t colour_index)
    {
        bus().vram()[0x10000 + (tile & 0x3FF) * 32 + y * 8 + x] = colour_index;
    }

    std::unique_ptr<gba::GbaMachine> machine_;
};

// A 15-bit colour as the RGBA8 pixel the shell makes of it.
inline std::vector<uint8_t> rgba_of(uint16_t c)
{
    auto widen = [](uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); };
    return {widen(c & 31), widen((c >> 5) & 31), widen((c >> 10) & 31), 255};
}

}  // namespace korvs_test
