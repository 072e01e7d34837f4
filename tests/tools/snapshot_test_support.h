// A machine and its session counters for snapshot tests, plus byte helpers
// for building containers by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hardware/machine.h"
#include "runtime/flow/call_stack.h"
#include "runtime/runtime_arm.h"
#include "tools/snapshot/snapshot.h"

namespace ostrel_test {

inline void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t get32(const std::vector<uint8_t>& in, size_t at)
{
    return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
           static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

inline uint32_t tag(const char* name)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(name[i])) << (8 * i);
    return v;
}

// One section of a container.
struct Section {
    std::string tag;
    std::vector<uint8_t> payload;
};

// The sections of a container, read the plain way (no checks).
inline std::vector<Section> split(const std::vector<uint8_t>& c)
{
    std::vector<Section> out;
    size_t pos = 52;
    const uint32_t count = get32(c, 48);
    for (uint32_t i = 0; i < count; ++i) {
        Section s;
        s.tag.assign(reinterpret_cast<const char*>(&c[pos]), 4);
        const uint32_t n = get32(c, pos + 4);
        s.payload.assign(c.begin() + static_cast<long>(pos + 8), c.begin() + static_cast<long>(pos + 8 + n));
        out.push_back(std::move(s));
        pos += 8 + n;
    }
    return out;
}

// A container of the given version, ROM field and sections.
inline std::vector<uint8_t> join(uint32_t version, const std::string& sha1, const std::vector<Section>& sections)
{
    std::vector<uint8_t> c = {'G', 'B', 'A', 'S'};
    put32(c, version);
    std::string field = sha1.substr(0, 40);
    field.resize(40, '\0');
    c.insert(c.end(), field.begin(), field.end());
    put32(c, static_cast<uint32_t>(sections.size()));
    for (const Section& s : sections) {
        put32(c, tag(s.tag.c_str()));
        put32(c, static_cast<uint32_t>(s.payload.size()));
        c.insert(c.end(), s.payload.begin(), s.payload.end());
    }
    return c;
}

inline Section* section(std::vector<Section>& sections, const std::string& name)
{
    for (Section& s : sections) {
        if (s.tag == name) return &s;
    }
    return nullptr;
}

// Size of the blank ROM a SnapshotMachine has attached.
inline constexpr uint32_t kSnapshotRomSize = 0x10000;

// A machine with a blank ROM, session counters and a context over them.
// Constructing one empties the call-return stack and the CPU state, but for
// system mode at the start of the ROM (a state the loader takes). Its clock
// is fixed, so two saves a second apart compare byte for byte.
struct SnapshotMachine {
    std::unique_ptr<gba::GbaMachine> machine = std::make_unique<gba::GbaMachine>();
    std::vector<uint8_t> rom = std::vector<uint8_t>(kSnapshotRomSize);
    uint64_t steps = 0, cycles = 0, frames = 0;
    std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
    ostrel::ModStateRegistry registry;
    ostrel::SnapshotContext ctx;

    SnapshotMachine()
    {
        std::memset(&g_cpu, 0, sizeof g_cpu);
        g_cpu.cpsr = 0x1F;
        g_cpu.R[15] = 0x08000000;
        runtime_call_stack_restore(nullptr, 0);
        machine->bus.attach_rom(rom.data(), rom.size());
        machine->bus.rtc.epoch_fixed = true;
        machine->bus.rtc.epoch = 1700000000;
        ctx.bus = &machine->bus;
        ctx.ppu = &machine->ppu;
        ctx.rom_sha1 = sha1.c_str();
        ctx.steps = &steps;
        ctx.cycles = &cycles;
        ctx.frames = &frames;
        ctx.mod_state_registry = &registry;
    }

    std::vector<uint8_t> save()
    {
        std::vector<uint8_t> out;
        std::string err;
        EXPECT_TRUE(ostrel::snapshot_serialize(&out, ctx, &err)) << err;
        return out;
    }
};

}  // namespace ostrel_test
