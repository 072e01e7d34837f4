// The four DMA channels: control writes, immediate, vblank/hblank and sound
// FIFO transfers, and their bus cost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "armv4t/bus.h"
#include "hardware/io/io.h"
#include "hardware/io/io_internal.h"
#include "platform/env_switch.h"

namespace gba {

namespace {

constexpr uint16_t kDmaEnable = 0x8000;
constexpr uint16_t kDmaIrq = 0x4000;
constexpr uint16_t kDmaWord = 0x0400;
constexpr uint16_t kDmaRepeat = 0x0200;

uint32_t dma_base(int channel)
{
    // Each channel has 12 bytes: source at +0, destination at +4, count at +8 and control at +10.
    // Channel 3 starts at 0xD4.
    return 0x0B0u + 12u * static_cast<uint32_t>(channel);
}

bool valid_channel(int channel)
{
    return channel >= 0 && channel < 4;
}

uint32_t unit_count(uint16_t cnt_l, int channel)
{
    // A count of 0 means the largest transfer, so the result is never 0, which transfer_cost
    // relies on.
    if (cnt_l != 0) return cnt_l;
    return channel == 3 ? 0x10000u : 0x4000u;
}

// Address step for a control field (0 increment, 1 decrement, 2 fixed, 3 as given).
int32_t address_step(uint32_t control, uint32_t width, bool three_increments)
{
    switch (control & 3) {
    case 0: return static_cast<int32_t>(width);
    case 1: return -static_cast<int32_t>(width);
    case 2: return 0;
    default: return three_increments ? static_cast<int32_t>(width) : 0;
    }
}

// A debugging watch on one destination address; `on` is separate because 0 is a valid address to
// watch.
struct DmaWatch {
    bool on = false;
    unsigned long long addr = 0;
};

DmaWatch read_dma_watch()
{
    DmaWatch w;
    const std::optional<std::string> v = ostrel::env_string("OSTREL_DMA_WATCH_ADDR");
    if (!v) return w;
    w.on = true;
    // Text without digits gives address 0 with the watch still on.
    w.addr = std::strtoull(v->c_str(), nullptr, 0);
    return w;
}

// The immediate and the timed path each read the switch once.
const DmaWatch& immediate_watch()
{
    // Read at first use, so later changes to the environment have no effect.
    static const DmaWatch watch = read_dma_watch();
    return watch;
}

const DmaWatch& timed_watch()
{
    static const DmaWatch watch = read_dma_watch();
    return watch;
}

uint32_t read_unit(armv4t::Bus& bus, uint32_t addr, uint32_t width)
{
    return width == 4 ? bus.read32(addr) : bus.read16(addr);
}

void copy_unit(armv4t::Bus& bus, uint32_t src, uint32_t dst, uint32_t width)
{
    if (width == 4)
        bus.write32(dst, bus.read32(src));
    else
        bus.write16(dst, bus.read16(src));
}

// N(s) + N(d) + (n - 1) x (S(s) + S(d)) + 2, priced at the start addresses.
uint32_t transfer_cost(armv4t::Bus& bus, uint32_t src, uint32_t dst, uint32_t width, uint32_t count)
{
    // `count` must be at least 1, or `count - 1` wraps. With 6 cycles for the first pair, 2 for
    // each later pair and 4 units, the cost is 6 + 3 * 2 + 2 = 14.
    const uint32_t first = bus.access_cycles(src, width, false) + bus.access_cycles(dst, width, false);
    const uint32_t rest = bus.access_cycles(src, width, true) + bus.access_cycles(dst, width, true);
    return first + (count - 1) * rest + 2;
}

// One channel's view of its registers for a transfer.
struct DmaSetup {
    uint16_t cnt_h;
    uint32_t width;
    uint32_t mask;
    uint32_t count;
    uint32_t dst_control;
    uint32_t src_control;
};

// Takes a snapshot of the registers, so writes made by the transfer itself cannot change its
// width, count or steps midway.
DmaSetup dma_setup(const uint8_t* regs, int channel)
{
    const uint32_t base = dma_base(channel);
    DmaSetup s;
    s.cnt_h = static_cast<uint16_t>(regs[base + 10] | (regs[base + 11] << 8));
    s.width = (s.cnt_h & kDmaWord) != 0 ? 4u : 2u;
    // Clears the address bits below the unit size: the low two for words, the low one for
    // halfwords.
    s.mask = ~(s.width - 1);
    s.count = unit_count(static_cast<uint16_t>(regs[base + 8] | (regs[base + 9] << 8)), channel);
    s.dst_control = (s.cnt_h >> 5) & 3;
    s.src_control = (s.cnt_h >> 7) & 3;
    return s;
}

}  // namespace

uint32_t GbaIo::dma_cycles(uint32_t source, uint32_t dest, bool word, uint32_t count) const
{
    if (bus_ == nullptr || count == 0) return 0;
    return transfer_cost(*bus_, source, dest, word ? 4u : 2u, count);
}

void GbaIo::write_dma_control(int channel, uint16_t value)
{
    const uint32_t base = dma_base(channel);
    const uint16_t old = reg16(base + 10);
    set_reg16(base + 10, value);
    // Only a change of the enable bit from 0 to 1 starts a channel. Rewriting an enabled channel's
    // control stores the value but keeps its running addresses, and clearing the bit just stops
    // later triggers.
    if ((old & kDmaEnable) != 0 || (value & kDmaEnable) == 0) return;
    // A hold left by an earlier transfer must not block the newly enabled channel.
    dma_busy_until_[channel] = 0;
    // Timed and FIFO transfers run on from these copies, so address registers changed after the
    // enable do not move a transfer under way.
    dma_next_source[channel] = reg32(base) & 0x0FFFFFFF;
    dma_next_dest[channel] = reg32(base + 4);
    // 0xB000 covers the enable bit and the two timing bits. 0x8400 leaves 0x8000 and runs at once;
    // 0xB600 leaves 0xB000 and waits for its trigger.
    if ((value & 0xB000) == 0x8000) run_dma_now(channel);
}

void GbaIo::run_dma_now(int channel)
{
    if (bus_ == nullptr || !valid_channel(channel)) return;
    const uint32_t base = dma_base(channel);
    const DmaSetup setup = dma_setup(regs, channel);
    const uint32_t w = setup.width;
    // Starts from the registers, not from the latched addresses, and does not update those.
    uint32_t s = reg32(base) & 0x0FFFFFFF & setup.mask;
    uint32_t d = reg32(base + 4) & 0x0FFFFFFF & setup.mask;
    const uint32_t start_s = s;
    const uint32_t start_d = d;
    const uint32_t n = setup.count;
    ++dma_runs[channel];
    dma_words[channel] += n;

    // Source control 3 counts as increment here, unlike in run_timed_dma.
    const int32_t src_step = address_step(setup.src_control, w, true);
    const int32_t dst_step = address_step(setup.dst_control, w, true);
    const DmaWatch& watch = immediate_watch();
    for (uint32_t i = 0; i < n; ++i) {
        copy_unit(*bus_, s, d, w);
        // Matches the start address of a unit only, so a watch on the upper half of a word is not
        // hit. The value is read back through the bus after the write and shows what landed.
        if (watch.on && d == watch.addr) {
            std::fprintf(stderr,
                         "[dma-watch] ch=%d dad=0x%08X (hit 0x%08X) src=0x%08X val=0x%08X size=%u word=%u/%u "
                         "cnt_h=0x%04X\n",
                         channel, start_d, d, s, read_unit(*bus_, d, w), w, i, n, setup.cnt_h);
        }
        s += static_cast<uint32_t>(src_step);
        d += static_cast<uint32_t>(dst_step);
    }
    // The start addresses are kept for this, since `s` and `d` have moved by now.
    const uint32_t cost = transfer_cost(*bus_, start_s, start_d, w, n);
    clock.steal(cost);
    dma_hold_bus(channel, cost);

    if ((setup.cnt_h & kDmaRepeat) == 0) {
        // The control register is read again rather than taken from the snapshot, so other bits
        // written during the copy survive.
        set_reg16(base + 10, static_cast<uint16_t>(reg16(base + 10) & ~(kDmaEnable | kDmaRepeat)));
    }
    // Channels 0 to 3 raise interrupt bits 8 to 11. The choice comes from the snapshot taken
    // before the copy.
    if ((setup.cnt_h & kDmaIrq) != 0) raise_irq(static_cast<uint16_t>(1u << (8 + channel)));
}

void GbaIo::run_timed_dma(int mode)
{
    // Channels that share a trigger run in order 0 to 3, the lower number first.
    for (int x = 0; x < 4; ++x) {
        const uint32_t base = dma_base(x);
        const uint16_t cnt_h = reg16(base + 10);
        if ((cnt_h & kDmaEnable) == 0 || static_cast<int>((cnt_h >> 12) & 3) != mode) continue;
        // A channel still busy with its previous transfer is passed over for this trigger.
        if (dma_transferring(x)) continue;
        const DmaSetup setup = dma_setup(regs, x);

        const uint32_t w = setup.width;
        uint32_t s = dma_next_source[x] & setup.mask;
        uint32_t d = dma_next_dest[x] & setup.mask;
        const uint32_t n = setup.count;
        const uint32_t cost = transfer_cost(*bus_, s, d, w, n);
        clock.steal(cost);
        dma_hold_bus(x, cost);

        // Timed transfers keep a source with control 3 fixed.
        const int32_t src_step = address_step(setup.src_control, w, false);
        const int32_t dst_step = address_step(setup.dst_control, w, true);
        const DmaWatch& watch = timed_watch();
        for (uint32_t i = 0; i < n; ++i) {
            copy_unit(*bus_, s, d, w);
            if (watch.on && d == watch.addr) {
                std::fprintf(stderr,
                             "[dma-watch:timed] mode=%d ch=%d dad=0x%08X src=0x%08X val=0x%08X size=%u word=%u/%u "
                             "cnt_h=0x%04X\n",
                             mode, x, d, s, read_unit(*bus_, d, w), w, i, n, setup.cnt_h);
            }
            s += static_cast<uint32_t>(src_step);
            d += static_cast<uint32_t>(dst_step);
        }

        ++dma_runs[x];
        dma_words[x] += n;
        // The next trigger goes on where the source stopped, so a repeating transfer walks through
        // a table piece by piece.
        dma_next_source[x] = s;
        if ((setup.cnt_h & kDmaRepeat) != 0) {
            // Control 3 returns to the destination register for each repeat. Sixteen halfwords to
            // 0x05000000 end at 0x05000020, yet the next run starts at 0x05000000 again.
            dma_next_dest[x] = setup.dst_control == 3 ? reg32(base + 4) & 0x0FFFFFFF : d;
        } else {
            dma_next_dest[x] = d;
            set_reg16(base + 10, static_cast<uint16_t>(reg16(base + 10) & ~(kDmaEnable | kDmaRepeat)));
        }
        if ((setup.cnt_h & kDmaIrq) != 0) raise_irq(static_cast<uint16_t>(1u << (8 + x)));
    }
}

void GbaIo::run_fifo_dma(int channel)
{
    if (bus_ == nullptr || (channel != 1 && channel != 2)) return;
    const uint32_t base = dma_base(channel);
    const uint16_t cnt_h = reg16(base + 10);
    // Needs timing 3 and the word bit together: 0xB600 passes, 0xB200 does not.
    if ((cnt_h & kDmaEnable) == 0 || (cnt_h & 0x3400) != 0x3400) return;
    if (dma_transferring(channel)) return;

    // A latched address of 0 counts as not set and falls back to the register.
    uint32_t s = dma_next_source[channel] != 0 ? dma_next_source[channel] : reg32(base) & 0x0FFFFFFF;
    uint32_t d = dma_next_dest[channel] != 0 ? dma_next_dest[channel] : reg32(base + 4);
    s &= ~3u;
    d &= ~3u;
    ++dma_runs[channel];
    // Each request moves four words, whatever the count register says.
    dma_words[channel] += 4;
    const int32_t src_step = address_step((cnt_h >> 7) & 3, 4, true);
    const uint32_t cost = transfer_cost(*bus_, s, d, 4, 4);
    clock.steal(cost);
    dma_hold_bus(channel, cost);

    // The destination is the FIFO register and never moves. Four words of
    // plain memory into a FIFO go without the bus, as the bus would take them.
    const uint8_t* words = nullptr;
    // The shortcut needs 16 consecutive source bytes, so only an incrementing source qualifies. A
    // null result from the lookup sends the transfer over the bus instead.
    if (src_step == 4 && (d == 0x040000A0u || d == 0x040000A4u) && apu_ != nullptr) words = direct_words.at(s, 16);
    if (words != nullptr) {
        // As write32 at the FIFO's offset.
        const uint32_t offset = d - 0x04000000u;
        ApuFifo& fifo = offset == 0xA0 ? apu_->fifo_a : apu_->fifo_b;
        for (int i = 0; i < 4; ++i) {
            uint32_t v;
            std::memcpy(&v, words + 4 * i, 4);
            // Capture, then FIFO, then register image, the same order as GbaIo::write32. The two
            // paths must stay in step, or a capture or register read would depend on where the
            // source lies.
            capture_write(clock, offset, v, 4);
            apu_->fifo_push(fifo, v);
            set_reg16(offset, static_cast<uint16_t>(v));
            set_reg16(offset + 2, static_cast<uint16_t>(v >> 16));
        }
        s += 16;
    } else {
        for (int i = 0; i < 4; ++i) {
            bus_->write32(d, bus_->read32(s));
            s += static_cast<uint32_t>(src_step);
        }
    }
    // The enable bit stays set even without repeat, so the next request continues from this
    // source.
    dma_next_source[channel] = s;
    dma_next_dest[channel] = d;
    if ((cnt_h & kDmaIrq) != 0) raise_irq(static_cast<uint16_t>(1u << (8 + channel)));
}

}  // namespace gba
