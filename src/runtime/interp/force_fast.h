// The force-interpret step on the live CPU state: instructions decoded once
// into a handler of their kind and the fields it reads, executed on g_cpu's
// record (one CPSR word) with the reference interpreter's results and cycle
// counts. What no handler covers (status-register transfers, swaps,
// exception returns, user-bank transfers, writes of R15 by data processing,
// undefined and unimplemented instructions) runs through the reference
// interpreter itself.
//
// The handlers are templates on the data bus B, which besides the
// interpreter's bus operations gives the wait-state table the fetch waits
// are read from (wait_table()).
#ifndef OSTREL_RUNTIME_INTERP_FORCE_FAST_H
#define OSTREL_RUNTIME_INTERP_FORCE_FAST_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"
#include "runtime/runtime_arm.h"

namespace ostrel {

template <class B>
struct FastOp;

// Executes one instruction whose condition passed and returns its cycles
// less the fetch wait, with kFastSwi set for an SWI (which changes nothing:
// the caller enters the handler). B is passed by value: a pointer's worth.
template <class B>
using FastFn = uint32_t (*)(GuestCpuState& c, B bus, const FastOp<B>& op);

inline constexpr uint32_t kFastSwi = 0x80000000u;

// One decoded instruction as its handler reads it.
template <class B>
struct FastOp {
    FastFn<B> fn = nullptr;  // null: the reference interpreter runs it
    uint32_t address = 0;
    uint32_t next = 0;   // address + 2 or + 4
    uint32_t imm = 0;    // operand 2 immediate, transfer offset, branch target, reglist, base value
    uint32_t value = 0;  // the base of a PC-relative transfer
    uint8_t cond = armv4t::kCondAl;
    uint8_t rd = 0, rn = 0, rm = 0, rs = 0;
    uint8_t shift = 0;   // shift type
    uint8_t amount = 0;  // immediate shift amount
    uint8_t carry = 0;   // operand 2 immediate: carry out 0/1, 2 unchanged
    uint8_t thumb = 0;
    uint8_t rom_code = 0;    // the instruction lies in the GamePak ROM (prefetch corrections apply)
    uint8_t base_cost = 0;   // the op's base cycles, plus one for a register-shifted operand
    uint8_t fetch_wait = 0;  // offset of the fetch wait in the wait-state table, kNoWait for none
    uint8_t seq_wait = 0;    // the same for a sequential fetch (a failed condition)
    uint8_t target_n = 0;    // a fixed branch target's refill: non-sequential and sequential waits
    uint8_t target_s = 0;
    uint8_t writes_pc = 0;  // R15 is written when the condition passes (a branch to the reference)
};

inline constexpr uint8_t kNoWait = 0xFF;

namespace force_fast_detail {

using armv4t::InterpResult;

inline constexpr uint32_t kN = CPSR_N_BIT, kZ = CPSR_Z_BIT, kC = CPSR_C_BIT, kV = CPSR_V_BIT;

// Bit f of entry `cond`: the condition passes with NZCV = f (N highest, as
// in CPSR bits 31-28); the interpreter's table is indexed with N lowest.
constexpr uint16_t cond_mask(uint8_t cond)
{
    uint16_t mask = 0;
    for (uint32_t f = 0; f < 16; ++f) {
        const uint32_t flags = ((f >> 3) & 1u) | (((f >> 2) & 1u) << 1) | (((f >> 1) & 1u) << 2) | ((f & 1u) << 3);
        if ((armv4t::interp_detail::kCondPass[cond] >> flags) & 1u) mask = static_cast<uint16_t>(mask | (1u << f));
    }
    return mask;
}

inline constexpr uint16_t kCondPass[16] = {
    cond_mask(0),  cond_mask(1),  cond_mask(2),  cond_mask(3),  cond_mask(4),  cond_mask(5),
    cond_mask(6),  cond_mask(7),  cond_mask(8),  cond_mask(9),  cond_mask(10), cond_mask(11),
    cond_mask(12), cond_mask(13), cond_mask(14), cond_mask(15),
};

// The offset of a fetch wait in GbaWaitStates (n16, s16, n32, s32 by 16).
inline uint8_t wait_offset(uint32_t addr, bool halfword, bool sequential)
{
    if (addr > 0x0FFFFFFFu) return kNoWait;
    return static_cast<uint8_t>((halfword ? 0u : 32u) + (sequential ? 16u : 0u) + (addr >> 24));
}

inline uint32_t wait_at(const GbaWaitStates& table, uint8_t offset)
{
    return offset < 64u ? reinterpret_cast<const uint8_t*>(&table)[offset] : 0u;
}

// The fetch wait of an instruction inside the map (below 0x10000000).
inline uint32_t fetch_wait_at(const GbaWaitStates& table, uint8_t offset)
{
    return reinterpret_cast<const uint8_t*>(&table)[offset];
}

inline uint32_t carry_in(const GuestCpuState& c)
{
    return (c.cpsr >> 29) & 1u;
}

inline uint32_t nz_bits(uint32_t r)
{
    return (r & kN) | (static_cast<uint32_t>(r == 0u) << 30);
}

inline void set_nz(GuestCpuState& c, uint32_t r)
{
    c.cpsr = (c.cpsr & ~(kN | kZ)) | nz_bits(r);
}

inline void set_nzc(GuestCpuState& c, uint32_t r, bool carry)
{
    c.cpsr = (c.cpsr & ~(kN | kZ | kC)) | nz_bits(r) | (static_cast<uint32_t>(carry) << 29);
}

inline void set_nzcv(GuestCpuState& c, uint32_t r, bool carry, bool overflow)
{
    c.cpsr = (c.cpsr & ~(kN | kZ | kC | kV)) | nz_bits(r) | (static_cast<uint32_t>(carry) << 29) |
             (static_cast<uint32_t>(overflow) << 28);
}

struct AddOut {
    uint32_t value;
    bool carry;
    bool overflow;
};

// a + b + carry_in with the carry out and signed overflow; a subtraction
// passes ~b and a carry of 1 (or C).
inline AddOut add_with_carry(uint32_t a, uint32_t b, uint32_t carry)
{
    const uint64_t wide = static_cast<uint64_t>(a) + b + carry;
    const uint32_t r = static_cast<uint32_t>(wide);
    return {r, (wide >> 32) != 0, (((a ^ r) & (b ^ r)) >> 31) != 0};
}

// The same for a + b and for a - b (the carry NOT borrow), from the host's
// own flags.
inline AddOut add_flags(uint32_t a, uint32_t b)
{
    uint32_t r;
    int32_t sr;
    const bool carry = __builtin_add_overflow(a, b, &r);
    const bool overflow = __builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &sr);
    return {r, carry, overflow};
}

inline AddOut sub_flags(uint32_t a, uint32_t b)
{
    uint32_t r;
    int32_t sr;
    const bool borrow = __builtin_sub_overflow(a, b, &r);
    const bool overflow = __builtin_sub_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &sr);
    return {r, !borrow, overflow};
}

template <class B>
inline void prefetch_fix(B bus, const FastOp<B>& op, uint32_t x, uint32_t& extra)
{
    // prefetch_adjust returns x itself unless the prefetcher runs and the
    // code lies in the ROM.
    if (op.rom_code && bus.wait_table().prefetch_enabled) extra += bus.prefetch_adjust(x, op.address, op.thumb) - x;
}

// A data access of `access` cycles at addr (internal: 1 for loads).
template <class B>
inline void charge_data(B bus, const FastOp<B>& op, uint32_t addr, uint32_t access, uint32_t internal, uint32_t& extra)
{
    extra += access;
    if (addr < 0x08000000u) prefetch_fix(bus, op, access + internal, extra);
}

// The cost of a step without a write of R15, less the fetch wait (fast_run
// adds it: it is read before the instruction runs, as a store of WAITCNT
// does not reach the fetch already under way).
template <class B>
inline uint32_t plain_cost(const FastOp<B>& op, uint32_t extra)
{
    return op.base_cost + extra;
}

// The refill after a jump to pc in the given state.
template <class B>
inline uint32_t refill(B bus, uint32_t pc, bool thumb)
{
    return bus.wait_states(pc, thumb, false) + bus.wait_states(pc, thumb, true);
}

// ---- Data processing ----

// Operand 2 forms: an immediate, a register as it is (LSL #0), a register
// shifted by a nonzero immediate of one type, RRX, any other immediate
// shift (LSR/ASR #32, ROR #0), a register-specified shift.
enum Operand2 : int { kImm, kReg, kLsl, kLsr, kAsr, kRor, kRrx, kRegImm, kRegReg };

struct Shifted {
    uint32_t value;
    bool carry;
};

// The forms kReg to kRrx; n is the nonzero immediate amount.
template <int Form>
[[gnu::always_inline]] inline Shifted shift_operand(uint32_t v, uint32_t n, bool carry_in)
{
    if constexpr (Form == kReg) {
        return {v, carry_in};
    } else if constexpr (Form == kLsl) {
        return {v << n, ((v >> (32u - n)) & 1u) != 0};
    } else if constexpr (Form == kLsr) {
        return {v >> n, ((v >> (n - 1u)) & 1u) != 0};
    } else if constexpr (Form == kAsr) {
        return {static_cast<uint32_t>(static_cast<int32_t>(v) >> n), ((v >> (n - 1u)) & 1u) != 0};
    } else if constexpr (Form == kRor) {
        const uint32_t r = std::rotr(v, static_cast<int>(n));
        return {r, (r >> 31) != 0};
    } else {
        static_assert(Form == kRrx);
        return {(static_cast<uint32_t>(carry_in) << 31) | (v >> 1), (v & 1u) != 0};
    }
}

template <uint16_t Op>
inline constexpr bool kLogical =
    Op == armv4t::kOpAnd || Op == armv4t::kOpEor || Op == armv4t::kOpTst || Op == armv4t::kOpTeq ||
    Op == armv4t::kOpOrr || Op == armv4t::kOpMov || Op == armv4t::kOpBic || Op == armv4t::kOpMvn;

template <uint16_t Op>
inline constexpr bool kCompare = Op >= armv4t::kOpTst&& Op <= armv4t::kOpCmn;

template <class B, uint16_t Op, bool S, int Form>
uint32_t alu(GuestCpuState& c, B, const FastOp<B>& op)
{
    using namespace armv4t;
    // No operand reads R15: it moves on first.
    c.R[15] = op.next;
    uint32_t b;
    bool shifter_carry;
    if constexpr (Form == kImm) {
        b = op.imm;
        shifter_carry = op.carry == kImmCarryUnchanged ? carry_in(c) != 0 : (op.carry & 1u) != 0;
    } else if constexpr (Form == kRegImm) {
        const ShiftResult sh = interp_shift(c.R[op.rm], op.shift, op.amount, op.amount == 0, carry_in(c) != 0);
        b = sh.value;
        shifter_carry = sh.carry;
    } else if constexpr (Form == kRegReg) {
        const ShiftResult sh = interp_shift(c.R[op.rm], op.shift, c.R[op.rs] & 0xFFu, false, carry_in(c) != 0);
        b = sh.value;
        shifter_carry = sh.carry;
    } else {
        const Shifted sh = shift_operand<Form>(c.R[op.rm], op.amount, carry_in(c) != 0);
        b = sh.value;
        shifter_carry = sh.carry;
    }
    const uint32_t a = (Op == kOpMov || Op == kOpMvn) ? 0u : c.R[op.rn];
    uint32_t r = 0;
    AddOut out{0, false, false};
    switch (Op) {
    case kOpAnd:
    case kOpTst: r = a & b; break;
    case kOpEor:
    case kOpTeq: r = a ^ b; break;
    case kOpOrr: r = a | b; break;
    case kOpMov: r = b; break;
    case kOpBic: r = a & ~b; break;
    case kOpMvn: r = ~b; break;
    case kOpSub:
    case kOpCmp: out = sub_flags(a, b); break;
    case kOpRsb: out = sub_flags(b, a); break;
    case kOpAdd:
    case kOpCmn: out = add_flags(a, b); break;
    case kOpAdc: out = add_with_carry(a, b, carry_in(c)); break;
    case kOpSbc: out = add_with_carry(a, ~b, carry_in(c)); break;
    case kOpRsc: out = add_with_carry(b, ~a, carry_in(c)); break;
    default: break;
    }
    if constexpr (!kLogical<Op>) r = out.value;
    if constexpr (S) {
        if constexpr (kLogical<Op>) {
            set_nzc(c, r, shifter_carry);
        } else {
            set_nzcv(c, r, out.carry, out.overflow);
        }
    }
    if constexpr (!kCompare<Op>) c.R[op.rd] = r;
    return plain_cost(op, 0);
}

// ---- Branches ----

// b, and ARM bl (link set): a fixed target in the same state.
template <class B, bool Link>
uint32_t branch(GuestCpuState& c, B bus, const FastOp<B>& op)
{
    if constexpr (Link) c.R[14] = op.next;
    c.R[15] = op.imm;
    const GbaWaitStates& table = bus.wait_table();
    return plain_cost(op, 0) + wait_at(table, op.target_n) + wait_at(table, op.target_s);
}

template <class B>
uint32_t bx(GuestCpuState& c, B bus, const FastOp<B>& op)
{
    const uint32_t v = c.R[op.rm];
    const bool thumb = (v & 1u) != 0;
    c.cpsr = thumb ? (c.cpsr | CPSR_T_BIT) : (c.cpsr & ~CPSR_T_BIT);
    c.R[15] = v & ~1u;
    return plain_cost(op, 0) + refill(bus, c.R[15], thumb);
}

// The first half of a Thumb BL: R14 gets the upper part of the target.
template <class B>
uint32_t bl_high(GuestCpuState& c, B, const FastOp<B>& op)
{
    c.R[14] = op.imm;
    c.R[15] = op.next;
    return plain_cost(op, 0);
}

template <class B>
uint32_t bl_low(GuestCpuState& c, B bus, const FastOp<B>& op)
{
    const uint32_t target = (c.R[14] + op.imm) & ~1u;
    c.R[14] = op.next | 1u;
    c.R[15] = target;
    return plain_cost(op, 0) + refill(bus, target, true);
}

// ---- Single transfers ----

enum Offset : int { kOffsetImm, kOffsetReg };

// ldr..ldrsh and str..strh. Base R15 is a constant (op.value); no write of
// R15 comes here.
template <class B, uint16_t Op, int Off, bool Pre, bool Up, bool Writeback>
uint32_t transfer(GuestCpuState& c, B bus, const FastOp<B>& op)
{
    using namespace armv4t;
    constexpr bool kLoad = Op == kOpLdr || Op == kOpLdrb || Op == kOpLdrh || Op == kOpLdrsb || Op == kOpLdrsh;
    constexpr uint32_t kWidth = (Op == kOpLdr || Op == kOpStr)                       ? 4u
                                : (Op == kOpLdrh || Op == kOpStrh || Op == kOpLdrsh) ? 2u
                                                                                     : 1u;
    const uint32_t base = op.rn == 15 ? op.value : c.R[op.rn];
    uint32_t offset = op.imm;
    if constexpr (Off == kOffsetReg) {
        offset = interp_shift(c.R[op.rm], op.shift, op.amount, op.amount == 0, carry_in(c) != 0).value;
    }
    const uint32_t moved = Up ? base + offset : base - offset;
    const uint32_t addr = Pre ? moved : base;
    uint32_t extra = 0;
    charge_data(bus, op, addr, bus.access_cycles(addr, kWidth, false), kLoad ? 1u : 0u, extra);
    if constexpr (kLoad) {
        uint32_t v;
        if constexpr (Op == kOpLdr) {
            v = std::rotr(bus.read32(addr & ~3u), static_cast<int>(8 * (addr & 3u)));
        } else if constexpr (Op == kOpLdrb) {
            v = bus.read8(addr);
        } else if constexpr (Op == kOpLdrsb) {
            v = static_cast<uint32_t>(static_cast<int8_t>(bus.read8(addr)));
        } else if constexpr (Op == kOpLdrh) {
            v = (addr & 1u) ? std::rotr(static_cast<uint32_t>(bus.read16(addr & ~1u)), 8) : bus.read16(addr);
        } else {
            v = (addr & 1u) ? static_cast<uint32_t>(static_cast<int8_t>(bus.read8(addr)))
                            : static_cast<uint32_t>(static_cast<int16_t>(bus.read16(addr)));
        }
        c.R[op.rd] = v;
    } else {
        const uint32_t v = c.R[op.rd];
        if constexpr (Op == kOpStr) bus.write32(addr, v);
        if constexpr (Op == kOpStrb) bus.write8(addr, static_cast<uint8_t>(v));
        if constexpr (Op == kOpStrh) bus.write16(addr, static_cast<uint16_t>(v));
    }
    // A load into its own base keeps the loaded value.
    if constexpr (Writeback) {
        if (!(kLoad && op.rd == op.rn)) c.R[op.rn] = moved;
    }
    c.R[15] = op.next;
    return plain_cost(op, extra);
}

// ---- Block transfers ----

// After the words of a block transfer: its costs, the writeback, a loaded R15.
template <class B, bool Load, bool Writeback>
inline uint32_t block_end(GuestCpuState& c, B bus, const FastOp<B>& op, uint32_t lowest, uint32_t access_total,
                          uint32_t pc_word, uint32_t final_base)
{
    const uint32_t list = op.imm;
    uint32_t extra = 0;
    charge_data(bus, op, lowest, access_total, Load ? 1u : 0u, extra);
    if constexpr (Writeback) {
        if (!(Load && (list & (1u << op.rn)))) c.R[op.rn] = final_base;
    }
    if (Load && (list & 0x8000u)) {
        c.R[15] = pc_word & ~1u;
        const bool thumb = (c.cpsr & CPSR_T_BIT) != 0;
        return plain_cost(op, extra) + 2u + refill(bus, c.R[15], thumb);
    }
    c.R[15] = op.next;
    return plain_cost(op, extra);
}

// The word an stm stores for register r: R15 as the instruction's address +
// 12, a written-back base after a lower register as its final value.
template <class B, bool Writeback>
inline uint32_t block_stored(const GuestCpuState& c, const FastOp<B>& op, uint32_t r, uint32_t final_base)
{
    if (r == 15) return op.address + 12u;
    if (Writeback && r == op.rn && r != op.rm) return final_base;
    return c.R[r];
}

// A word an ldm loaded for register r; R15's waits in pc_word.
inline void block_loaded(GuestCpuState& c, uint32_t r, uint32_t word, uint32_t& pc_word)
{
    if (r == 15) {
        pc_word = word;
    } else {
        c.R[r] = word;
    }
}

// ldm and stm with a non-empty list, no S bit and a base other than R15;
// op.rs holds the number of registers listed, op.rm the lowest of them.
template <class B, bool Load, bool Pre, bool Up, bool Writeback>
uint32_t block(GuestCpuState& c, B bus, const FastOp<B>& op)
{
    const uint32_t list = op.imm;
    const uint32_t n = op.rs;  // registers listed
    const uint32_t base = c.R[op.rn];
    uint32_t addr = Up ? (Pre ? base + 4u : base) : (Pre ? base - 4u * n : base - 4u * n + 4u);
    const uint32_t lowest = addr;
    const uint32_t final_base = Up ? base + 4u * n : base - 4u * n;
    uint32_t access_total = 0;
    uint32_t pc_word = 0;
    // A bus that can hand out the host bytes of a block of plain memory
    // moves it in one piece: the same words, costs, counts and latches.
    if constexpr (requires { bus.block_host(addr, n, Load); }) {
        if (uint8_t* at = bus.block_host(addr & ~3u, n, Load)) {
            access_total = bus.block_cycles(addr & ~3u, n);
            for (uint32_t left = list; left != 0; left &= left - 1, at += 4) {
                const uint32_t r = static_cast<uint32_t>(std::countr_zero(left));
                if constexpr (Load) {
                    block_loaded(c, r, guest_block_word(at), pc_word);
                } else {
                    guest_block_put(at, block_stored<B, Writeback>(c, op, r, final_base));
                }
            }
            bus.block_done(addr & ~3u, n, Load);
            return block_end<B, Load, Writeback>(c, bus, op, lowest, access_total, pc_word, final_base);
        }
    }
    bool first = true;
    for (uint32_t left = list; left != 0; left &= left - 1, addr += 4u) {
        const uint32_t r = static_cast<uint32_t>(std::countr_zero(left));
        access_total += bus.access_cycles(addr, 4, !first);
        first = false;
        if constexpr (Load) {
            block_loaded(c, r, bus.read32(addr & ~3u), pc_word);
        } else {
            bus.write32(addr & ~3u, block_stored<B, Writeback>(c, op, r, final_base));
        }
    }
    return block_end<B, Load, Writeback>(c, bus, op, lowest, access_total, pc_word, final_base);
}

// ---- Multiplies ----

template <class B, uint16_t Op, bool S>
uint32_t multiply(GuestCpuState& c, B bus, const FastOp<B>& op)
{
    using namespace armv4t;
    const uint32_t rm = c.R[op.rm];
    const uint32_t rs = c.R[op.rs];
    // Thumb MUL times on its destination's old value (the record's rm).
    const uint32_t timing = (Op == kOpMul && op.thumb) ? rm : rs;
    constexpr bool kSigned = !(Op == kOpUmull || Op == kOpUmlal);
    constexpr uint32_t kExtra = Op == kOpMul ? 0u : (Op == kOpUmlal || Op == kOpSmlal) ? 2u : 1u;
    const uint32_t m = arm_mul_cycles(timing, kSigned, kExtra);
    uint32_t extra = m;
    prefetch_fix(bus, op, m, extra);
    if constexpr (Op == kOpMul || Op == kOpMla) {
        uint32_t r = rm * rs;
        if constexpr (Op == kOpMla) r += c.R[op.rn];
        if constexpr (S) set_nz(c, r);
        c.R[op.rd] = r;
    } else {
        uint64_t r;
        if constexpr (Op == kOpUmull || Op == kOpUmlal) {
            r = static_cast<uint64_t>(rm) * rs;
        } else {
            r = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rm)) * static_cast<int32_t>(rs));
        }
        if constexpr (Op == kOpUmlal || Op == kOpSmlal) r += (static_cast<uint64_t>(c.R[op.rd]) << 32) | c.R[op.rn];
        if constexpr (S) {
            c.cpsr = (c.cpsr & ~(kN | kZ)) | ((r >> 63) != 0 ? kN : 0u) | (r == 0 ? kZ : 0u);
        }
        c.R[op.rn] = static_cast<uint32_t>(r);
        c.R[op.rd] = static_cast<uint32_t>(r >> 32);
    }
    c.R[15] = op.next;
    return plain_cost(op, extra);
}

// SWI: nothing changes; the caller enters the handler.
template <class B>
uint32_t swi(GuestCpuState&, B, const FastOp<B>& op)
{
    return op.base_cost | kFastSwi;
}

// ---- Handler tables ----

template <class B, bool S, int Form>
FastFn<B> alu_handler(uint16_t op)
{
    using namespace armv4t;
    static constexpr FastFn<B> kTable[] = {
        nullptr,
        &alu<B, kOpAnd, S, Form>,
        &alu<B, kOpEor, S, Form>,
        &alu<B, kOpSub, S, Form>,
        &alu<B, kOpRsb, S, Form>,
        &alu<B, kOpAdd, S, Form>,
        &alu<B, kOpAdc, S, Form>,
        &alu<B, kOpSbc, S, Form>,
        &alu<B, kOpRsc, S, Form>,
        &alu<B, kOpTst, S, Form>,
        &alu<B, kOpTeq, S, Form>,
        &alu<B, kOpCmp, S, Form>,
        &alu<B, kOpCmn, S, Form>,
        &alu<B, kOpOrr, S, Form>,
        &alu<B, kOpMov, S, Form>,
        &alu<B, kOpBic, S, Form>,
        &alu<B, kOpMvn, S, Form>,
    };
    return op <= kOpMvn ? kTable[op] : nullptr;
}

template <class B, int Form>
FastFn<B> alu_handler(uint16_t op, bool set_flags)
{
    return set_flags ? alu_handler<B, true, Form>(op) : alu_handler<B, false, Form>(op);
}

template <class B>
FastFn<B> alu_handler(uint16_t op, bool set_flags, int form)
{
    switch (form) {
    case kReg: return alu_handler<B, kReg>(op, set_flags);
    case kLsl: return alu_handler<B, kLsl>(op, set_flags);
    case kLsr: return alu_handler<B, kLsr>(op, set_flags);
    case kAsr: return alu_handler<B, kAsr>(op, set_flags);
    case kRor: return alu_handler<B, kRor>(op, set_flags);
    case kRrx: return alu_handler<B, kRrx>(op, set_flags);
    default: return alu_handler<B, kRegImm>(op, set_flags);
    }
}

template <class B, uint16_t Op, int Off>
FastFn<B> transfer_handler(bool pre, bool up, bool writeback)
{
    static constexpr FastFn<B> kTable[8] = {
        &transfer<B, Op, Off, false, false, false>, &transfer<B, Op, Off, false, false, true>,
        &transfer<B, Op, Off, false, true, false>,  &transfer<B, Op, Off, false, true, true>,
        &transfer<B, Op, Off, true, false, false>,  &transfer<B, Op, Off, true, false, true>,
        &transfer<B, Op, Off, true, true, false>,   &transfer<B, Op, Off, true, true, true>,
    };
    return kTable[(pre ? 4 : 0) | (up ? 2 : 0) | (writeback ? 1 : 0)];
}

template <class B, int Off>
FastFn<B> transfer_handler(uint16_t op, bool pre, bool up, bool writeback)
{
    using namespace armv4t;
    switch (op) {
    case kOpLdr: return transfer_handler<B, kOpLdr, Off>(pre, up, writeback);
    case kOpStr: return transfer_handler<B, kOpStr, Off>(pre, up, writeback);
    case kOpLdrb: return transfer_handler<B, kOpLdrb, Off>(pre, up, writeback);
    case kOpStrb: return transfer_handler<B, kOpStrb, Off>(pre, up, writeback);
    case kOpLdrh: return transfer_handler<B, kOpLdrh, Off>(pre, up, writeback);
    case kOpStrh: return transfer_handler<B, kOpStrh, Off>(pre, up, writeback);
    case kOpLdrsb: return transfer_handler<B, kOpLdrsb, Off>(pre, up, writeback);
    case kOpLdrsh: return transfer_handler<B, kOpLdrsh, Off>(pre, up, writeback);
    default: return nullptr;
    }
}

template <class B>
FastFn<B> block_handler(bool load, bool pre, bool up, bool writeback)
{
    static constexpr FastFn<B> kTable[16] = {
        &block<B, false, false, false, false>, &block<B, false, false, false, true>,
        &block<B, false, false, true, false>,  &block<B, false, false, true, true>,
        &block<B, false, true, false, false>,  &block<B, false, true, false, true>,
        &block<B, false, true, true, false>,   &block<B, false, true, true, true>,
        &block<B, true, false, false, false>,  &block<B, true, false, false, true>,
        &block<B, true, false, true, false>,   &block<B, true, false, true, true>,
        &block<B, true, true, false, false>,   &block<B, true, true, false, true>,
        &block<B, true, true, true, false>,    &block<B, true, true, true, true>,
    };
    return kTable[(load ? 8 : 0) | (pre ? 4 : 0) | (up ? 2 : 0) | (writeback ? 1 : 0)];
}

template <class B, bool S>
FastFn<B> multiply_handler(uint16_t op)
{
    using namespace armv4t;
    switch (op) {
    case kOpMul: return &multiply<B, kOpMul, S>;
    case kOpMla: return &multiply<B, kOpMla, S>;
    case kOpUmull: return &multiply<B, kOpUmull, S>;
    case kOpUmlal: return &multiply<B, kOpUmlal, S>;
    case kOpSmull: return &multiply<B, kOpSmull, S>;
    case kOpSmlal: return &multiply<B, kOpSmlal, S>;
    default: return nullptr;
    }
}

template <class B>
FastFn<B> data_processing_handler(const armv4t::DecodedInsn& in, FastOp<B>& op)
{
    const armv4t::ShiftedRegister& sr = in.op2.reg;
    // A write of R15 (a jump, or an exception return) and R15 as an operand
    // stay with the reference.
    const bool reads_rn = in.op != armv4t::kOpMov && in.op != armv4t::kOpMvn;
    if (in.rd == 15 || (reads_rn && in.rn == 15) ||
        (in.op2.is_reg && (sr.reg == 15 || (sr.by_reg && (sr.amount & 15u) == 15))))
        return nullptr;
    if (!in.op2.is_reg) {
        op.imm = in.op2.imm;
        op.carry = static_cast<uint8_t>(in.op2.imm_carry);
        return alu_handler<B, kImm>(in.op, in.set_flags);
    }
    op.rm = sr.reg;
    op.shift = sr.shift_type;
    if (sr.by_reg) {
        op.rs = static_cast<uint8_t>(sr.amount & 15u);
        return alu_handler<B, kRegReg>(in.op, in.set_flags);
    }
    op.amount = sr.amount;
    const bool zero = sr.amount == 0;
    switch (sr.shift_type) {
    case armv4t::kShiftLsl: return alu_handler<B>(in.op, in.set_flags, zero ? kReg : kLsl);
    case armv4t::kShiftLsr: return alu_handler<B>(in.op, in.set_flags, zero ? kRegImm : kLsr);
    case armv4t::kShiftAsr: return alu_handler<B>(in.op, in.set_flags, zero ? kRegImm : kAsr);
    case armv4t::kShiftRor: return alu_handler<B>(in.op, in.set_flags, zero ? kReg : kRor);
    case armv4t::kShiftRrx: return alu_handler<B>(in.op, in.set_flags, kRrx);
    default: return alu_handler<B>(in.op, in.set_flags, kRegImm);
    }
}

template <class B>
FastFn<B> transfer_handler(const armv4t::DecodedInsn& in, FastOp<B>& op)
{
    if (in.rd == 15) return nullptr;
    if (in.xfer_rn == 15) {
        if (in.xfer_writeback) return nullptr;
        // The Thumb PC-relative load reads the word-aligned PC.
        op.value = in.address + (in.thumb ? 4u : 8u);
        if (in.thumb) op.value &= ~3u;
    }
    op.rn = in.xfer_rn;
    if (!in.offset_is_reg) {
        op.imm = in.offset_imm;
        return transfer_handler<B, kOffsetImm>(in.op, in.xfer_pre, in.xfer_up, in.xfer_writeback);
    }
    op.rm = static_cast<uint8_t>(in.offset_reg.reg & 15u);
    op.shift = in.offset_reg.shift_type;
    op.amount = in.offset_reg.amount;
    return transfer_handler<B, kOffsetReg>(in.op, in.xfer_pre, in.xfer_up, in.xfer_writeback);
}

}  // namespace force_fast_detail

// True when a condition passes under the CPSR.
inline bool fast_cond_passes(uint8_t cond, uint32_t cpsr)
{
    return ((force_fast_detail::kCondPass[cond & 0xFu] >> (cpsr >> 28)) & 1u) != 0;
}

// Decodes `in` into its handler and fields (fn null: the reference runs it;
// its condition is then left to the reference too).
template <class B>
FastOp<B> fast_decode(const armv4t::DecodedInsn& in)
{
    using namespace armv4t;
    using namespace force_fast_detail;
    FastOp<B> op;
    op.address = in.address;
    op.thumb = in.thumb ? 1 : 0;
    op.next = in.address + (in.thumb ? 2u : 4u);
    op.rom_code = (in.address >> 24) - 0x08u <= 0x05u ? 1 : 0;
    op.rd = in.rd;
    op.rn = in.rn;
    op.rm = in.rm;
    op.rs = in.rs;
    const bool shift_by_reg = in.op >= kOpAnd && in.op <= kOpMvn && in.op2.is_reg && in.op2.reg.by_reg;
    op.base_cost = static_cast<uint8_t>(op_base_cycles(in.op) + (shift_by_reg ? 1 : 0));
    op.fetch_wait = wait_offset(in.address, in.thumb, !op_next_fetch_nonsequential(in.op));
    op.seq_wait = wait_offset(in.address, in.thumb, true);
    FastFn<B> fn = nullptr;
    const uint16_t k = in.op;
    if (in.undefined) {
        fn = nullptr;
    } else if (k >= kOpAnd && k <= kOpMvn) {
        fn = data_processing_handler(in, op);
    } else if (k == kOpB || k == kOpBl) {
        op.imm = in.branch_target;
        op.target_n = wait_offset(in.branch_target, in.thumb, false);
        op.target_s = wait_offset(in.branch_target, in.thumb, true);
        fn = k == kOpBl ? &branch<B, true> : &branch<B, false>;
        op.writes_pc = 1;
    } else if (k == kOpBx) {
        fn = in.rm == 15 ? nullptr : &bx<B>;
        op.writes_pc = 1;
    } else if (k == kOpBlHi) {
        op.imm = in.branch_target;
        fn = &bl_high<B>;
    } else if (k == kOpBlLo) {
        op.imm = in.swi_comment;
        fn = &bl_low<B>;
        op.writes_pc = 1;
    } else if (k >= kOpLdr && k <= kOpLdrsh) {
        fn = transfer_handler(in, op);
    } else if (k == kOpLdm || k == kOpStm) {
        op.rn = in.block_rn;
        op.imm = in.reglist;
        op.rs = static_cast<uint8_t>(std::popcount(in.reglist));
        op.rm = static_cast<uint8_t>(in.reglist ? std::countr_zero(in.reglist) : 0);
        op.writes_pc = k == kOpLdm && (in.reglist & 0x8000u) != 0 ? 1 : 0;
        if (in.reglist != 0 && !in.block_user && in.block_rn != 15)
            fn = block_handler<B>(k == kOpLdm, in.block_pre, in.block_up, in.block_writeback);
    } else if (k >= kOpMul && k <= kOpSmlal) {
        const bool writes_pc = in.rd == 15 || (k >= kOpUmull && in.rn == 15);
        if (!writes_pc) fn = in.set_flags ? multiply_handler<B, true>(k) : multiply_handler<B, false>(k);
    } else if (k == kOpSwi) {
        op.imm = in.swi_comment;
        fn = &swi<B>;
    }
    // Code above the map (nothing runs there) stays with the reference.
    if (in.address > 0x0FFFFFFFu) fn = nullptr;
    op.fn = fn;
    op.cond = fn ? in.cond : static_cast<uint8_t>(kCondAl);
    return op;
}

// Runs a decoded instruction whose handler exists and returns its cycles
// (kFastSwi set for an SWI): a failed condition costs one cycle and the
// sequential fetch wait and moves on.
template <class B>
[[gnu::always_inline]] inline uint32_t fast_run(GuestCpuState& c, B bus, const FastOp<B>& op)
{
    const GbaWaitStates& table = bus.wait_table();
    if (op.cond != armv4t::kCondAl && !fast_cond_passes(op.cond, c.cpsr)) {
        c.R[15] = op.next;
        return force_fast_detail::fetch_wait_at(table, op.seq_wait) + 1u;
    }
    // Read before the instruction runs: a store of WAITCNT does not reach
    // the fetch already under way.
    const uint32_t fetch = force_fast_detail::fetch_wait_at(table, op.fetch_wait);
    return op.fn(c, bus, op) + fetch;
}

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_INTERP_FORCE_FAST_H
