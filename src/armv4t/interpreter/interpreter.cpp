/*
 * Maintains the mode-dependent part of the CPU record: packs and unpacks the CPSR, swaps banked
 * registers, and enters and leaves exceptions. R holds the live registers, and a bank slot is
 * relied on only while another bank is active. A mode change therefore goes through write_cpsr or
 * enter_exception, which set the new mode and then pass the old one to switch_banks. set_cpsr_bits
 * alone changes the mode without moving any register.
 */
#include "armv4t/interpreter/interpreter.h"

namespace armv4t {

namespace {

constexpr uint32_t kModeUsr = 0x10;
constexpr uint32_t kModeIrq = 0x12;
constexpr uint32_t kModeSvc = 0x13;
constexpr uint32_t kModeSys = 0x1F;
constexpr uint32_t kFiqBank = 1;
constexpr uint32_t kIrqBank = 2;
constexpr uint32_t kSvcBank = 3;

bool user_or_system(uint8_t mode)
{
    const uint32_t m = mode & 0x1Fu;
    return m == kModeUsr || m == kModeSys;
}

}  // namespace

// ---------------------------------------------------------------------------
// CPU record

uint32_t interp_bank_index(uint32_t mode)
{
    switch (mode & 0x1Fu) {
    case 0x11: return 1;
    case 0x12: return 2;
    case 0x13: return 3;
    case 0x17: return 4;
    case 0x1B: return 5;
    // USR, SYS and unrecognised modes share slot 0, so the result always fits the six-entry bank
    // arrays.
    default: return 0;
    }
}

uint32_t InterpCpuState::cpsr() const
{
    uint32_t v = mode & 0x1Fu;
    if (flags & kFlagN) v |= 1u << 31;
    if (flags & kFlagZ) v |= 1u << 30;
    if (flags & kFlagC) v |= 1u << 29;
    if (flags & kFlagV) v |= 1u << 28;
    if (flags & kFlagI) v |= 1u << 7;
    if (flags & kFlagF) v |= 1u << 6;
    if (flags & kFlagT) v |= 1u << 5;
    return v;
}

void InterpCpuState::set_cpsr_bits(uint32_t value)
{
    uint8_t f = flags & 0x80u;
    if (value & (1u << 31)) f |= kFlagN;
    if (value & (1u << 30)) f |= kFlagZ;
    if (value & (1u << 29)) f |= kFlagC;
    if (value & (1u << 28)) f |= kFlagV;
    if (value & (1u << 7)) f |= kFlagI;
    if (value & (1u << 6)) f |= kFlagF;
    if (value & (1u << 5)) f |= kFlagT;
    flags = f;
    mode = static_cast<uint8_t>((mode & 0xE0u) | (value & 0x1Fu));
    thumb = (value >> 5) & 1u;
}

namespace {

// Saves the live banked registers of `old_mode` and loads those of the
// current mode. r8-r12 only move when FIQ is entered or left.
void switch_banks(InterpCpuState& s, uint32_t old_mode)
{
    const uint32_t ob = interp_bank_index(old_mode);
    const uint32_t nb = interp_bank_index(s.mode);
    // A switch between USR and SYS stops here: the live r13 and r14 stay valid, and slot 0 may be
    // stale.
    if (ob == nb) return;
    s.r13_bank[ob] = s.R[13];
    s.r14_bank[ob] = s.R[14];
    s.R[13] = s.r13_bank[nb];
    s.R[14] = s.r14_bank[nb];
    // When neither bank is FIQ, both pointers name r8_r12_usr, so r8-r12 are stored and read back
    // unchanged. That works only because the save runs before the load.
    uint32_t* save = ob == kFiqBank ? s.r8_r12_fiq : s.r8_r12_usr;
    const uint32_t* load = nb == kFiqBank ? s.r8_r12_fiq : s.r8_r12_usr;
    for (int i = 0; i < 5; ++i) save[i] = s.R[8 + i];
    for (int i = 0; i < 5; ++i) s.R[8 + i] = load[i];
}

void enter_exception(InterpCpuState& s, uint32_t new_mode, uint32_t bank, uint32_t r14, uint32_t vector)
{
    const uint32_t old_mode = s.mode;
    const uint32_t saved = s.cpsr();
    s.mode = static_cast<uint8_t>((s.mode & 0xE0u) | new_mode);
    // switch_banks skips the save when the bank does not change; the entry
    // always refreshes the slot of the old mode.
    s.r13_bank[interp_bank_index(old_mode)] = s.R[13];
    s.r14_bank[interp_bank_index(old_mode)] = s.R[14];
    switch_banks(s, old_mode);
    s.spsr_bank[bank] = saved;
    s.R[13] = s.r13_bank[bank];
    s.R[14] = r14;
    // The handler starts in ARM state with IRQs masked; F and the condition flags carry over.
    s.flags = static_cast<uint8_t>((s.flags | kFlagI) & ~kFlagT);
    s.thumb = 0;
    s.R[15] = vector;
}

}  // namespace

void InterpCpuState::write_cpsr(uint32_t value)
{
    // Must be read before set_cpsr_bits overwrites mode, or switch_banks would see no change.
    const uint32_t old_mode = mode;
    set_cpsr_bits(value);
    switch_banks(*this, old_mode);
}

void InterpCpuState::exception_return(uint32_t new_pc)
{
    // The SPSR is picked by the mode being left, as the argument is evaluated before write_cpsr
    // changes it.
    if (!user_or_system(mode)) write_cpsr(spsr_bank[interp_bank_index(mode)]);
    R[15] = new_pc;
}

// With bank 0 active the user registers are the live ones, so R is read even for r13 and r14;
// r8-r12 differ only under FIQ.
uint32_t InterpCpuState::read_user_reg(uint32_t n) const
{
    n &= 15;
    const uint32_t bank = interp_bank_index(mode);
    if (n >= 8 && n <= 12 && bank == kFiqBank) return r8_r12_usr[n - 8];
    if (n == 13 && bank != 0) return r13_bank[0];
    if (n == 14 && bank != 0) return r14_bank[0];
    return R[n];
}

void InterpCpuState::write_user_reg(uint32_t n, uint32_t value)
{
    n &= 15;
    const uint32_t bank = interp_bank_index(mode);
    if (n >= 8 && n <= 12 && bank == kFiqBank)
        r8_r12_usr[n - 8] = value;
    else if (n == 13 && bank != 0)
        r13_bank[0] = value;
    else if (n == 14 && bank != 0)
        r14_bank[0] = value;
    else
        R[n] = value;
}

void InterpCpuState::enter_irq(uint32_t return_address)
{
    // A return address of 0x08000100 puts 0x08000104 in r14, so the usual SUBS pc, lr, #4 lands
    // back on 0x08000100.
    enter_exception(*this, kModeIrq, kIrqBank, return_address + 4, 0x18);
}

void InterpCpuState::enter_svc(uint32_t return_address)
{
    enter_exception(*this, kModeSvc, kSvcBank, return_address, 0x08);
}

// ---------------------------------------------------------------------------
// Helpers

const char* interp_result_name(InterpResult result)
{
    switch (result) {
    case InterpResult::Continue: return "Continue";
    case InterpResult::Branch: return "Branch";
    case InterpResult::ModeChange: return "ModeChange";
    case InterpResult::Swi: return "Swi";
    case InterpResult::Undefined: return "Undefined";
    case InterpResult::NotImplemented: return "NotImplemented";
    }
    return "?";
}

}  // namespace armv4t
