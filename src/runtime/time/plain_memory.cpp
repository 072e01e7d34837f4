// Plain-memory predicate over the instruction at the current guest pc.
#include "runtime/time/plain_memory.h"

#include <memory>
#include <unordered_map>

#include "armv4t/decoder.h"

namespace ostrel {

namespace {

using armv4t::DecodedInsn;

constexpr size_t kArmCacheLimit = 16384;

const DecodedInsn& decode_thumb_cached(uint16_t halfword)
{
    struct Slot {
        bool filled = false;
        DecodedInsn insn;
    };
    static std::unique_ptr<Slot[]> table(new Slot[0x10000]);
    Slot& slot = table[halfword];
    if (!slot.filled) {
        slot.insn = armv4t::decode_thumb(halfword, 0);
        slot.filled = true;
    }
    return slot.insn;
}

const DecodedInsn& decode_arm_cached(uint32_t word)
{
    static std::unordered_map<uint32_t, DecodedInsn> cache;
    auto it = cache.find(word);
    if (it != cache.end()) return it->second;
    if (cache.size() > kArmCacheLimit) cache.clear();
    return cache.emplace(word, armv4t::decode_arm(word, 0)).first->second;
}

uint32_t load_le(const uint8_t* p, uint32_t size)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// The opcode at pc from the bus's own storage; false where there is none.
bool fetch_opcode(const gba::GbaBus& bus, uint32_t pc, uint32_t size, uint32_t* opcode)
{
    if (pc & (size - 1)) return false;
    if (pc + size <= 0x4000) {
        if (bus.bios == nullptr || !bus.bios->loaded) return false;
        *opcode = size == 2 ? bus.bios->read16(pc) : bus.bios->read32(pc);
        return true;
    }
    switch (pc >> 24) {
    case 0x02: *opcode = load_le(bus.ewram() + (pc & 0x3FFFF), size); return true;
    case 0x03: *opcode = load_le(bus.iwram() + (pc & 0x7FFF), size); return true;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: {
        const uint64_t offset = pc & 0x1FFFFFF;
        if (bus.rom_data == nullptr || offset + size > bus.rom_size) return false;
        *opcode = load_le(bus.rom_data + offset, size);
        return true;
    }
    default: return false;
    }
}

bool in_range(uint64_t lo, uint64_t hi, uint64_t first, uint64_t last)
{
    return first >= lo && last <= hi;
}

bool plain_data(uint64_t first, uint64_t last, bool load)
{
    if (in_range(0x02000000, 0x03FFFFFF, first, last)) return true;  // EWRAM, IWRAM
    if (in_range(0x05000000, 0x07FFFFFF, first, last)) return true;  // palette, VRAM, OAM
    return load && in_range(0x08000100, 0x09FFFFFF, first, last);    // ROM past the header
}

struct OperandContext {
    const GuestCpuState& cpu;
    uint32_t pc;
    bool thumb;

    uint32_t reg(uint32_t n) const
    {
        if (n != 15) return cpu.R[n];
        return thumb ? (pc + 4) & ~3u : pc + 8;
    }
};

bool single_transfer_plain(const DecodedInsn& insn, const OperandContext& ctx, bool load)
{
    const uint32_t base = ctx.reg(insn.xfer_rn);
    uint32_t offset = insn.offset_imm;
    if (insn.offset_is_reg) {
        const armv4t::ShiftedRegister& r = insn.offset_reg;
        if (r.shift_type != armv4t::kShiftLsl || r.by_reg || r.amount > 4) return false;
        offset = ctx.reg(r.reg) << r.amount;
    }
    uint32_t addr = base;
    if (insn.xfer_pre) addr = insn.xfer_up ? base + offset : base - offset;
    return plain_data(addr, addr, load);
}

bool block_transfer_plain(const DecodedInsn& insn, const OperandContext& ctx, bool load)
{
    const uint64_t base = ctx.reg(insn.block_rn);
    if (base < 64) return false;
    return plain_data(base - 64, base + 64, load);
}

}  // namespace

bool insn_touches_plain_memory(const gba::GbaBus& bus, const GuestCpuState& cpu)
{
    const uint32_t pc = cpu.R[15];
    const bool thumb = (cpu.cpsr & CPSR_T_BIT) != 0;
    uint32_t opcode = 0;
    if (!fetch_opcode(bus, pc, thumb ? 2 : 4, &opcode)) return false;

    // Shifts, add/subtract, immediate and ALU operations, hi-register ops, BX.
    if (thumb && opcode < 0x4800) return true;

    const DecodedInsn& insn = thumb ? decode_thumb_cached(static_cast<uint16_t>(opcode)) : decode_arm_cached(opcode);
    if (insn.undefined || insn.op == armv4t::kOpUnd || insn.op >= armv4t::kOpCount) return false;

    const OperandContext ctx{cpu, pc, thumb};
    switch (insn.op) {
    case armv4t::kOpBlx:
    case armv4t::kOpSwp:
    case armv4t::kOpSwpb:
    case armv4t::kOpSwi: return false;
    case armv4t::kOpLdr:
    case armv4t::kOpLdrb:
    case armv4t::kOpLdrh:
    case armv4t::kOpLdrsb:
    case armv4t::kOpLdrsh: return single_transfer_plain(insn, ctx, true);
    case armv4t::kOpStr:
    case armv4t::kOpStrb:
    case armv4t::kOpStrh: return single_transfer_plain(insn, ctx, false);
    case armv4t::kOpLdm: return block_transfer_plain(insn, ctx, true);
    case armv4t::kOpStm: return block_transfer_plain(insn, ctx, false);
    default: return true;
    }
}

}  // namespace ostrel
