// Snapshot section readers. The first byte picks the section (byte % 7) and
// how the rest is read ((byte / 7) % 2): as the payload itself, or as edits
// of the payload a freshly set-up part saves (4 bytes each: a 24-bit offset
// and a value; a byte left over cuts the payload to that many 256ths). After
// the load the part runs a little; then what it saves must load back whole
// and, where nothing follows the host clock, save the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/cart/matrix_mapper.h"
#include "hardware/cart/rtc.h"
#include "hardware/cart/save_memory.h"
#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "hardware/snapshot_section.h"

namespace {

template <typename Part>
std::vector<uint8_t> saved(const Part& part)
{
    std::vector<uint8_t> out;
    part.save_state(out);
    return out;
}

std::vector<uint8_t> edited(const std::vector<uint8_t>& base, const uint8_t* edits, size_t size)
{
    std::vector<uint8_t> out = base;
    size_t i = 0;
    for (; i + 4 <= size && !out.empty(); i += 4) {
        const uint32_t offset = edits[i] | (edits[i + 1] << 8) | (edits[i + 2] << 16);
        out[offset % out.size()] = edits[i + 3];
    }
    if (i < size) out.resize(out.size() * edits[i] / 256);
    return out;
}

// Loads the payload, runs the part, then checks its own payload reads back.
template <typename Part, typename Run>
void check_section(Part& part, Part& again, const std::vector<uint8_t>& payload, bool stable, Run run)
{
    ostrel::SectionReader in(payload.data(), payload.size());
    part.load_state(in);
    if (in.cur < payload.data() || in.cur > in.end) std::abort();
    run(part);
    const std::vector<uint8_t> first = saved(part);
    ostrel::SectionReader back(first.data(), first.size());
    again.load_state(back);
    if (!back.ok || back.remaining() != 0) std::abort();
    if (stable && saved(again) != first) std::abort();
}

void run_save_memory(gba::GbaSaveMemory& m)
{
    for (uint32_t offset : {0u, 1u, 0x7FFFu, 0x8000u, 0xFFFFu}) {
        m.sram_write8(offset, static_cast<uint8_t>(m.sram_read8(offset) + 1));
    }
    // Flash: ID mode, one program, a sector erase and a bank switch.
    const auto command = [&m](uint8_t value) {
        m.flash_write8(0x5555, 0xAA);
        m.flash_write8(0x2AAA, 0x55);
        m.flash_write8(0x5555, value);
    };
    for (uint16_t offset : {0, 1, 0x1234, 0xFFFF}) m.flash_read8(offset);
    command(0x90);
    m.flash_read8(0);
    m.flash_read8(1);
    m.flash_write8(0, 0xF0);
    command(0xA0);
    m.flash_write8(0x0042, 0x5A);
    command(0x80);
    m.flash_write8(0x5555, 0xAA);
    m.flash_write8(0x2AAA, 0x55);
    m.flash_write8(0x3000, 0x30);
    command(0xB0);
    m.flash_write8(0, 1);
    m.flash_read8(0x0042);
    // EEPROM: whatever request is pending runs on, then a read of block 0.
    for (int i = 0; i < 100; ++i) m.eeprom_write_bit(static_cast<uint16_t>(i & 1));
    for (int i = 0; i < 3 + 14; ++i) m.eeprom_write_bit(i < 2 ? 1 : 0);
    for (int i = 0; i < 68; ++i) m.eeprom_read_bit();
}

void run_apu(gba::GbaApu& apu)
{
    apu.on_timer_overflow(0);
    apu.on_timer_overflow(1);
    apu.tick(3 * gba::GbaApu::kSliceCycles);
    int16_t samples[256];
    apu.pop_samples(samples, sizeof samples / sizeof samples[0]);
}

void run_io(gba::GbaIo& io)
{
    io.tick_timers(70000);
    io.tick_timers(1);
}

void run_ppu(gba::GbaPpu& ppu)
{
    gba::PpuEvents ev;
    for (int i = 0; i < 8; ++i) ppu.step(&ev, ppu.cycles_until_event(), 100);
    ppu.step(&ev, 280896, 100);
}

template <typename Part>
void run_nothing(Part&)
{
}

// Parts too large to set up for every input are kept; each load replaces
// what the last one left.
template <typename Part>
struct Pair {
    Part part, again;
    std::vector<uint8_t> base = saved(part);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const unsigned section = data[0] % 7;
    const bool templated = (data[0] / 7) % 2 != 0;
    const auto payload = [&](const std::vector<uint8_t>& base) {
        return templated ? edited(base, data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
    };
    switch (section) {
    case 0: {
        static const std::vector<uint8_t> base = [] {
            gba::GbaSaveMemory m;
            m.init_eeprom(8192);
            m.init_flash(131072);
            m.init_sram(32768);
            return saved(m);
        }();
        gba::GbaSaveMemory m, again;
        check_section(m, again, payload(base), true, run_save_memory);
        break;
    }
    case 1: {
        static const std::vector<uint8_t> base = saved(gba::GbaRtc());
        gba::GbaRtc rtc, again;
        // The clock's seconds follow the host clock, so the bytes may move on.
        check_section(rtc, again, payload(base), false, run_nothing<gba::GbaRtc>);
        break;
    }
    case 2: {
        static const std::vector<uint8_t> base = saved(gba::GbaMatrixMapper());
        gba::GbaMatrixMapper mapper, again;
        check_section(mapper, again, payload(base), true, run_nothing<gba::GbaMatrixMapper>);
        break;
    }
    case 3: {
        static Pair<gba::GbaIo> io;
        check_section(io.part, io.again, payload(io.base), true, run_io);
        break;
    }
    case 4: {
        static Pair<gba::GbaApu> apu;
        check_section(apu.part, apu.again, payload(apu.base), true, run_apu);
        break;
    }
    case 5: {
        static Pair<gba::GbaPpu> ppu;
        check_section(ppu.part, ppu.again, payload(ppu.base), true, run_ppu);
        break;
    }
    case 6: {
        // Holds the clock as well.
        static Pair<gba::GbaBus> bus;
        check_section(bus.part, bus.again, payload(bus.base), false, run_nothing<gba::GbaBus>);
        break;
    }
    }
    return 0;
}
