// I/O register block: register image, computed registers, interrupts, keypad,
// halt and the IO_0 section.
#include "hardware/io/io.h"

#include <algorithm>

#include "hardware/apu/apu.h"
#include "hardware/io/io_internal.h"
#include "hardware/io/serial_device.h"
#include "hardware/ppu/ppu.h"
#include "hardware/ppu/video_marks.h"

namespace gba {

namespace {

bool is_affine_bg2(uint32_t offset)
{
    return offset >= 0x028 && offset <= 0x02F;
}
bool is_affine_bg3(uint32_t offset)
{
    return offset >= 0x038 && offset <= 0x03F;
}

}  // namespace

// ---- Construction -----------------------------------------------------------

GbaIo::GbaIo(GbaPpu* ppu, armv4t::Bus* bus, GbaApu* apu) : ppu_(ppu), bus_(bus), apu_(apu)
{
    // Key bits are 0 while pressed, so all ten set means no key is down.
    set_reg16(kKeyinput, 0x3FF);
    set_reg16(kSoundbias, 0x0200);
    // The affine backgrounds start at the identity scale (1.0 in 8.8 fixed
    // point), so a bitmap mode shows its frame buffer unscaled.
    set_reg16(kBg2pa, 0x0100);
    set_reg16(kBg2pd, 0x0100);
    set_reg16(kBg3pa, 0x0100);
    set_reg16(kBg3pd, 0x0100);
}

GbaIo::~GbaIo()
{
    try {
        attach_serial_device(nullptr);
    } catch (...) {
        // A device's notification must not escape a destructor.
    }
}

// ---- Image helpers ----------------------------------------------------------

uint32_t GbaIo::reg32(uint32_t offset) const
{
    // Takes the stored image, low half first, without the computed values that read32 gives.
    return static_cast<uint32_t>(reg16(offset)) | (static_cast<uint32_t>(reg16(offset + 2)) << 16);
}

// ---- Reads ------------------------------------------------------------------

uint16_t GbaIo::read_dispstat() const
{
    const uint8_t compare = regs[kDispstat + 1];
    uint16_t v = regs[kDispstat] & 0xF8;
    if (ppu_->line >= 160) v |= 1;
    if (ppu_->dot >= 252) v |= 2;
    if (ppu_->vcount == compare) v |= 4;
    return v;
}

uint8_t GbaIo::read8(uint32_t offset)
{
    // An attached device answers for its offsets before the image is looked at. It is asked for
    // whole halfwords, and an odd offset takes the high byte.
    if (serial_device != nullptr && is_sio_offset(offset)) {
        const uint16_t v = serial_device->read16(offset & ~1u);
        return static_cast<uint8_t>((offset & 1) ? v >> 8 : v);
    }
    if (offset >= kSize) {
        report_unhandled(offset, 0, false, 1);
        return 0;
    }
    if (ppu_ != nullptr && offset == kDispstat) return static_cast<uint8_t>(read_dispstat());
    if (ppu_ != nullptr && offset == kVcount) return static_cast<uint8_t>(ppu_->vcount);
    if (offset == kPostflg) return regs[offset] & 1;
    if (is_timer_image(offset)) return static_cast<uint8_t>(timer_image(timer_of(offset)) >> (8 * (offset & 1)));
    return regs[offset];
}

uint16_t GbaIo::read16(uint32_t offset)
{
    if (serial_device != nullptr && is_sio_offset(offset)) return serial_device->read16(offset & ~1u);
    // The last byte of the block cannot start a halfword, hence one less than the size.
    if (offset >= kSize - 1) {
        report_unhandled(offset, 0, false, 2);
        return 0;
    }
    switch (offset) {
    case kDispstat:
        if (ppu_ != nullptr) return static_cast<uint16_t>(read_dispstat() | (regs[kDispstat + 1] << 8));
        break;
    case kVcount: return ppu_ != nullptr ? static_cast<uint16_t>(ppu_->vcount) : 0;
    case 0x100:
    case 0x104:
    case 0x108:
    // Gives the timer's current count, as the bytes in `regs` may lag behind it.
    case 0x10C: return timer_count(timer_of(offset));
    default: break;
    }
    return reg16(offset);
}

uint32_t GbaIo::read32(uint32_t offset)
{
    if (offset >= kSize - 3) {
        report_unhandled(offset, 0, false, 4);
        return 0;
    }
    // Two halfword reads, low first, so computed registers and the serial device work for each
    // half.
    return static_cast<uint32_t>(read16(offset)) | (static_cast<uint32_t>(read16(offset + 2)) << 16);
}

// ---- Writes -----------------------------------------------------------------

void GbaIo::mark_ppu_registers(uint32_t offset, uint32_t value, uint32_t width)
{
    if (video_marks == nullptr || offset >= kPpuLineRegisterBytes) return;
    // Compares with the image, so it must run before the new value is stored. Writing the same
    // value again leaves no mark.
    const uint32_t old = width == 1 ? regs[offset] : reg16(offset);
    if (old != value) video_marks->mark_registers();
}

void GbaIo::store16(uint32_t offset, uint16_t value)
{
    mark_ppu_registers(offset, value, 2);
    set_reg16(offset, value);
    if (ppu_ == nullptr) return;
    // Each background has two reference values of four bytes, and the flag selects the second. A
    // reload is requested even when the value is unchanged, since the write itself restarts the
    // position.
    if (offset >= 0x028 && offset <= 0x02E)
        ppu_->request_affine_reload(2, offset >= 0x02C);
    else if (offset >= 0x038 && offset <= 0x03E)
        ppu_->request_affine_reload(3, offset >= 0x03C);
}

void GbaIo::store8(uint32_t offset, uint8_t value)
{
    mark_ppu_registers(offset, value, 1);
    regs[offset] = value;
    if (ppu_ == nullptr) return;
    if (is_affine_bg2(offset))
        ppu_->request_affine_reload(2, offset >= 0x02C);
    else if (is_affine_bg3(offset))
        ppu_->request_affine_reload(3, offset >= 0x03C);
}

void GbaIo::write16(uint32_t offset, uint16_t value)
{
    write16_impl(offset, value, true);
}

// `capture` is false for the halves of a 32-bit write, which write32 has already recorded as one
// access.
void GbaIo::write16_impl(uint32_t offset, uint16_t value, bool capture)
{
    if (serial_device != nullptr && is_sio_offset(offset)) {
        serial_device->write16(offset & ~1u, value, 0xFFFF);
        return;
    }
    if (offset >= kSize - 1) {
        report_unhandled(offset, value, true, 2);
        return;
    }
    if (capture) capture_write(clock, offset, value, 2);
    if (apu_ != nullptr && offset >= 0x060 && offset <= 0x0AF) apu_->write16(offset, value);

    switch (offset) {
    case kDispstat:
        // The three status bits are not writable, so they are kept from the image. Merging before
        // the mark check stops a write that differs only in those bits from marking the registers.
        value = static_cast<uint16_t>((value & 0xFFF8) | (regs[kDispstat] & 0x07));
        mark_ppu_registers(offset, value, 2);
        set_reg16(kDispstat, value);
        return;
    case kVcount:
    // Read-only registers: the write is dropped after being captured.
    case kKeyinput: return;
    case kSoundcntH:
        regs[kSoundcntH] = static_cast<uint8_t>(value);
        // Drops bits 3 and 7 of the high byte, the FIFO reset bits, which are commands and do not
        // read back. The APU has already received the full value above.
        regs[kSoundcntH + 1] = static_cast<uint8_t>((value >> 8) & 0x77);
        return;
    case kSiocnt: write_siocnt(value); return;
    // Writing 1 acknowledges an interrupt: pending 0x0009 with 0x0001 written leaves 0x0008.
    case kIf: set_reg16(kIf, static_cast<uint16_t>(reg16(kIf) & ~value)); return;
    case 0x100:
    case 0x104:
    case 0x108:
    // Timers lie four bytes apart, so 0x108 gives timer 2.
    case 0x10C: write_timer_reload(static_cast<int>((offset - 0x100) >> 2), value); return;
    case 0x102:
    case 0x106:
    case 0x10A:
    case 0x10E: write_timer_control(static_cast<int>((offset - 0x102) >> 2), value); return;
    case 0x0BA:
    case 0x0C6:
    case 0x0D2:
    // DMA control registers lie 12 bytes apart, so 0x0D2 gives channel 2.
    case 0x0DE: write_dma_control(static_cast<int>((offset - 0x0BA) / 12), value); return;
    default: store16(offset, value); return;
    }
}

void GbaIo::write8(uint32_t offset, uint8_t value)
{
    if (serial_device != nullptr && is_sio_offset(offset)) {
        const unsigned shift = (offset & 1) ? 8 : 0;
        // The mask tells the device which half is valid: 0xAB at an odd offset arrives as 0xAB00
        // with mask 0xFF00.
        serial_device->write16(offset & ~1u, static_cast<uint16_t>(value << shift),
                               static_cast<uint16_t>(0xFF << shift));
        return;
    }
    if (offset == 0x410) {
        // Written by the BIOS on real hardware; recorded but otherwise ignored.
        capture_write(clock, offset, value, 1);
        return;
    }
    if (offset >= kSize) {
        report_unhandled(offset, value, true, 1);
        return;
    }
    capture_write(clock, offset, value, 1);
    if (apu_ != nullptr && offset >= 0x060 && offset <= 0x0AF) apu_->write_reg8(offset, value);

    switch (offset) {
    case kKeyinput:
    case kKeyinput + 1: return;
    case kIf:
    // Acknowledges only the interrupts in this byte; the other half stays pending.
    case kIf + 1: regs[offset] = static_cast<uint8_t>(regs[offset] & ~value); return;
    case kPostflg: regs[offset] = value & 1; return;
    case kHaltcnt:
        halted = 1;
        regs[offset] = value;
        return;
    default: break;
    }
    if (is_timer_image(offset)) {
        // Only the image takes the byte; its other byte stays as reads see it.
        const int t = timer_of(offset);
        // Both bytes are refreshed first because the stored ones may be out of date, then the
        // written byte goes over its half. The timer is told last, once the image is complete.
        set_reg16(offset & ~1u, timer_image(t));
        regs[offset] = value;
        timer_image_written(t);
        return;
    }
    store8(offset, value);
}

void GbaIo::write32(uint32_t offset, uint32_t value)
{
    if (offset >= kSize - 3) {
        report_unhandled(offset, value, true, 4);
        return;
    }
    capture_write(clock, offset, value, 4);
    // The sound range goes to the APU as one word and returns here, because passing the halves to
    // write16_impl would deliver the data twice.
    if (apu_ != nullptr && offset >= 0x060 && offset <= 0x0AF) {
        apu_->write32(offset, value);
        set_reg16(offset, static_cast<uint16_t>(value));
        set_reg16(offset + 2, static_cast<uint16_t>(value >> 16));
        // The upper half of this word is the register at 0x082, so its high byte gets the same
        // mask as in write16_impl: 0x8B becomes 0x03.
        if (offset == 0x080) regs[0x083] = static_cast<uint8_t>((value >> 24) & 0x77);
        return;
    }
    // The low half must go first. It holds a timer's reload or a DMA count, and the high half
    // holds the control that may start the timer or transfer using it.
    write16_impl(offset, static_cast<uint16_t>(value), false);
    write16_impl(offset + 2, static_cast<uint16_t>(value >> 16), false);
}

// ---- Interrupts and keypad --------------------------------------------------

void GbaIo::update_keyinput()
{
    // A pressed key is 0, so AND reports a key held in either source: 0x3FE and 0x3FD give 0x3FC.
    set_reg16(kKeyinput, static_cast<uint16_t>(host_keys & aux_keys));
}

void GbaIo::set_host_keys(uint16_t keys)
{
    host_keys = keys & 0x3FF;
    update_keyinput();
}

void GbaIo::set_aux_keys(uint16_t keys)
{
    aux_keys = keys & 0x3FF;
    update_keyinput();
}

// ---- IO_0 snapshot section ----------------------------------------------------

namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v)
{
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(v));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace

// The order and width of these fields form the section format; load_state and state_in_range must
// follow any change here.
void GbaIo::save_state(std::vector<uint8_t>& out) const
{
    out.reserve(out.size() + kStateSize);
    // `out` may already hold other data, so the image is addressed from this position. An index
    // stays valid when the vector grows.
    const size_t image = out.size();
    out.insert(out.end(), regs, regs + kSize);
    for (int t = 0; t < 4; ++t) {
        const uint16_t v = timer_image(t);
        // The counters are patched in the copy, not in `regs`, since this method is const and the
        // stored bytes may be out of date.
        out[image + 0x100 + 4 * t] = static_cast<uint8_t>(v);
        out[image + 0x101 + 4 * t] = static_cast<uint8_t>(v >> 8);
    }
    out.push_back(halted);
    put_u64(out, io_unhandled);
    for (uint64_t v : dma_runs) put_u64(out, v);
    for (uint64_t v : dma_words) put_u64(out, v);
    for (uint16_t v : timer_reload) put_u16(out, v);
    for (int t = 0; t < 4; ++t) put_u16(out, timer_count(t));
    for (uint16_t v : timer_control) put_u16(out, v);
    for (int t = 0; t < 4; ++t) ostrel::snapshot_put_u32(out, timer_accumulated(t));
    for (uint32_t v : dma_next_source) ostrel::snapshot_put_u32(out, v);
    for (uint32_t v : dma_next_dest) ostrel::snapshot_put_u32(out, v);
}

void GbaIo::load_state(ostrel::SectionReader& reader)
{
    const bool image_fits = reader.remaining() >= kSize;
    reader.block(regs, kSize);
    // The whole image was replaced without going through the store methods, so the mark has to be
    // set by hand.
    if (video_marks != nullptr) video_marks->mark_registers();
    // Every later field lies past the end of a payload too short for the
    // image: read them all as 0 rather than from the image's bytes.
    if (!image_fits) reader.cur = reader.end;
    halted = reader.u8() != 0 ? 1 : 0;
    io_unhandled = reader.u64();
    for (uint64_t& v : dma_runs) v = reader.u64();
    for (uint64_t& v : dma_words) v = reader.u64();
    // Held aside because a timer can only be rebuilt once its control value, stored later, is
    // known.
    uint16_t counter[4];
    uint32_t acc[4];
    for (uint16_t& v : timer_reload) v = reader.u16();
    for (uint16_t& v : counter) v = reader.u16();
    for (uint16_t& v : timer_control) v = reader.u16();
    for (uint32_t& v : acc) v = reader.u32();
    for (uint32_t& v : dma_next_source) v = reader.u32();
    for (uint32_t& v : dma_next_dest) v = reader.u32();
    // Bus holds are not part of the section, so no channel is busy after a load.
    for (uint64_t& v : dma_busy_until_) v = 0;
    for (int t = 0; t < 4; ++t) {
        Timer& x = timers_[t];
        x.free = 0;
        overflow_at_[t] = kNoTimerEvent;
        x.count = counter[t];
        // An accumulator of a whole step or more would make the next tick run
        // that many steps at once.
        x.acc = std::min(acc[t], kTimerPrescale[timer_control[t] & 3] - 1);
        // Needs the count, accumulator and control value in place, so it follows all three.
        timer_start_clock(t);
        // The image keeps its stored counter bytes until the timer steps.
        timer_image_written(t);
    }
    // The overflow times were reset in the loop, so the next event is looked for after all four
    // timers are restored.
    find_timer_event();
}

// The reader is passed by value, so checking does not move the caller's position. A payload that
// ends early passes, since the only ground for refusal is an accumulator that is present and too
// large.
bool GbaIo::state_in_range(ostrel::SectionReader in)
{
    // The register image, halt flag, unhandled count and DMA counters.
    if (in.remaining() < kSize + 1 + 8 + 4 * 8 + 4 * 8) return true;
    in.cur += kSize + 1 + 8 + 4 * 8 + 4 * 8;
    uint16_t control[4];
    for (int t = 0; t < 4; ++t) in.u16();  // reload
    for (int t = 0; t < 4; ++t) in.u16();  // counter
    for (uint16_t& c : control) c = in.u16();
    for (int t = 0; t < 4; ++t) {
        const uint32_t acc = in.u32();
        // `in.ok` keeps a value read past the end from being judged.
        if (in.ok && acc >= kTimerPrescale[control[t] & 3]) return false;
    }
    return true;
}

}  // namespace gba
