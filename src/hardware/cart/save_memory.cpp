// Cartridge save chips: battery SRAM, serial EEPROM and command-driven Flash.
// Every guest access is bounds-checked against the backend's bytes, whatever
// the address or protocol state, so a confused game can never reach past them.
#include "hardware/cart/save_memory.h"

#include <algorithm>
#include <cstring>

namespace gba {

namespace {

// Longest EEPROM request: 2 command bits, 14 address bits, 64 data bits and
// a stop bit.
constexpr size_t kEepromMaxRequestBits = 2 + 14 + 64 + 1;
// Reads answer 4 dummy bits, then one 8-byte block.
constexpr uint32_t kEepromReadBits = 4 + 64;

// Unlock offsets: 0xAA goes to the first and 0x55 to the second before a command byte is accepted.
// flash_write8 compares them with the raw 16-bit offset, before the bank is applied, so the
// sequence is the same in either bank.
constexpr uint16_t kFlashCmd1 = 0x5555;
constexpr uint16_t kFlashCmd2 = 0x2AAA;
// Must agree with the 0xF000 mask that flash_write8 uses to find the start of a sector.
constexpr uint64_t kFlashSectorSize = 0x1000;

// The three size helpers turn any request into a size the backend can run with. load_state and
// state_in_range also use them as a test: a stored size is valid when the helper returns it
// unchanged. Here only 65536 is kept; everything else, 0 included, becomes 32768.
uint64_t sram_size_for(uint64_t asked)
{
    return asked == GbaSaveMemory::kSramLargeSize ? asked : GbaSaveMemory::kSramSize;
}
// Sizes from 1 to 8192 pass through, while 0 and anything larger become 8192. The upper bound
// keeps eeprom_size within the fixed eeprom_data array.
uint64_t eeprom_size_for(uint64_t asked)
{
    return asked == 0 || asked > GbaSaveMemory::kEepromMaxSize ? GbaSaveMemory::kEepromMaxSize : asked;
}
// Only two results are possible, so the bank count is 1 or 2, a power of two, as the bank masking
// in flash_write8 and load_state needs.
uint64_t flash_size_for(uint64_t asked)
{
    return asked == 65536 ? 65536 : 131072;
}
// Six bits number the 64 eight-byte blocks of a 512-byte chip. Larger chips take 14 bits, of which
// 8192 bytes need only 10; eeprom_block_mask drops the rest.
uint32_t eeprom_address_bits_for(uint64_t size)
{
    return size <= 512 ? 6 : 14;
}
// 512 bytes give 64 blocks and mask 63; 8192 bytes give mask 1023, so block 1025 wraps round to
// block 1.
uint32_t eeprom_block_mask_for(uint64_t size)
{
    return static_cast<uint32_t>(size / 8) - 1u;
}

// Shared guard of the load methods, which call it before touching memory; that is why a refused
// file changes nothing. A zero length is accepted even with a null pointer and leaves the chip
// fully erased.
bool check_load(uint8_t present, const uint8_t* bytes, size_t length, uint64_t capacity)
{
    if (!present) return false;
    if (bytes == nullptr && length != 0) return false;
    return length <= capacity;
}

// The first `count` entries of `bits`, most significant first.
uint32_t bits_value(const uint8_t* bits, uint32_t count)
{
    // Entries 1, 0, 1 give 5. Each entry must be 0 or 1, because a larger one would spill into the
    // bits already shifted up.
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; ++i) v = (v << 1) | bits[i];
    return v;
}

// The low half goes first; load_state takes the value back with a single u64 read.
void put_u64(std::vector<uint8_t>& out, uint64_t v)
{
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(v));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(v >> 32));
}

// A 32-bit length and then the raw bytes, the layout that read_vector and the vector_length helper
// in state_in_range expect.
void put_vector(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes)
{
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A stored length the payload cannot hold reads as nothing; every field
// after it is missing too, so they all read 0 instead of the vector's bytes.
void read_vector(ostrel::SectionReader& reader, std::vector<uint8_t>& out)
{
    const uint32_t n = reader.u32();
    out.clear();
    // Tested before assign, so a damaged length can neither cause a huge allocation nor read past
    // the payload.
    if (n > reader.remaining()) {
        reader.ok = false;
        reader.cur = reader.end;
        return;
    }
    out.assign(reader.cur, reader.cur + n);
    reader.cur += n;
}

// A block the payload cannot hold reads as zeros; the fields after it are
// missing as well (reading on would take the block's bytes for them).
void read_block(ostrel::SectionReader& reader, uint8_t* dst, size_t n)
{
    // Taken before the call below, so it measures the room at the start of the block and not what
    // is left after it.
    const bool fits = reader.remaining() >= n;
    reader.block(dst, n);
    if (!fits) reader.cur = reader.end;
}

// Any nonzero byte counts as set, so restored flags hold just 0 or 1.
bool read_flag(ostrel::SectionReader& reader)
{
    return reader.u8() != 0;
}

// Brings a restored data vector to its chip size: missing bytes read erased.
// False when the lengths did not match.
bool fit_data(std::vector<uint8_t>& data, uint64_t size)
{
    if (data.size() == size) return true;
    // Cuts a long vector and pads a short one: 100 stored bytes for a 32768-byte chip keep those
    // 100 and gain 32668 bytes of 0xFF.
    data.resize(static_cast<size_t>(size), 0xFF);
    return false;
}

}  // namespace

GbaSaveMemory::GbaSaveMemory()
{
    // The array has no initializer in the class, and save_state writes all of it even when no
    // EEPROM is present, so it needs defined contents from the start.
    eeprom_data.fill(0xFF);
}

// ---- Set-up and save files -------------------------------------------------

void GbaSaveMemory::init_sram(uint64_t size)
{
    sram_present = 1;
    sram_size = sram_size_for(size);
    sram_data.assign(static_cast<size_t>(sram_size), 0xFF);
    // One dirty flag serves all three backends, so setting up or loading any of them clears it for
    // the others too.
    dirty = 0;
}

void GbaSaveMemory::init_eeprom(uint64_t size)
{
    eeprom_present = 1;
    // The adjusted size comes first because the width and mask derive from it: a request of 0
    // becomes 8192 bytes, 14 address bits and mask 1023.
    eeprom_size = eeprom_size_for(size);
    eeprom_address_bits = eeprom_address_bits_for(eeprom_size);
    eeprom_block_mask = eeprom_block_mask_for(eeprom_size);
    eeprom_data.fill(0xFF);
    eeprom_request_bits.clear();
    // Clearing keeps the capacity, so collecting a request bit by bit does not reallocate.
    eeprom_request_bits.reserve(kEepromMaxRequestBits + 1);
    eeprom_read_armed = 0;
    eeprom_read_address = 0;
    eeprom_read_bit_index = 0;
    dirty = 0;
}

void GbaSaveMemory::init_flash(uint64_t size)
{
    flash_present = 1;
    flash_size = flash_size_for(size);
    // flash_read8 reports this in ID mode, so it has to follow the adjusted size for the game to
    // see the capacity that is really there.
    flash_device_id = flash_size == 65536 ? kFlashDevice64 : kFlashDevice128;
    flash_bank_count = static_cast<uint32_t>(flash_size / kFlashBankSize);
    flash_maker_id = kFlashMakerId;
    flash_state = 0;
    flash_id_mode = 0;
    flash_bank = 0;
    flash_data.assign(static_cast<size_t>(flash_size), 0xFF);
    dirty = 0;
}

bool GbaSaveMemory::load_sram(const uint8_t* bytes, size_t length)
{
    // The size field and the vector are separate public members; taking the smaller as capacity
    // keeps the copy inside the vector whatever they hold. load_flash does the same.
    if (!check_load(sram_present, bytes, length, std::min<uint64_t>(sram_size, sram_data.size()))) return false;
    std::fill(sram_data.begin(), sram_data.end(), 0xFF);
    // The zero-length test keeps a null pointer, which check_load allows here, away from memcpy.
    if (length != 0) std::memcpy(sram_data.data(), bytes, length);
    dirty = 0;
    return true;
}

bool GbaSaveMemory::load_eeprom(const uint8_t* bytes, size_t length)
{
    if (!check_load(eeprom_present, bytes, length, std::min<uint64_t>(eeprom_size, kEepromMaxSize))) return false;
    eeprom_data.fill(0xFF);
    if (length != 0) std::memcpy(eeprom_data.data(), bytes, length);
    // Drops a half-received request and an armed read, so the next guest bit starts a new command
    // on the loaded contents.
    eeprom_reset_request();
    dirty = 0;
    return true;
}

bool GbaSaveMemory::load_flash(const uint8_t* bytes, size_t length)
{
    if (!check_load(flash_present, bytes, length, std::min<uint64_t>(flash_size, flash_data.size()))) return false;
    std::fill(flash_data.begin(), flash_data.end(), 0xFF);
    if (length != 0) std::memcpy(flash_data.data(), bytes, length);
    // Puts the chip back to plain reads of bank 0 with no command sequence under way.
    flash_state = 0;
    flash_id_mode = 0;
    flash_bank = 0;
    dirty = 0;
    return true;
}

std::vector<uint8_t> GbaSaveMemory::sram_bytes() const
{
    return sram_present ? sram_data : std::vector<uint8_t>{};
}

std::vector<uint8_t> GbaSaveMemory::eeprom_bytes() const
{
    if (!eeprom_present) return {};
    // The array is always 8192 bytes, but the save file holds just the chip's part, so a 512-byte
    // chip yields 512 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(eeprom_size, kEepromMaxSize));
    return std::vector<uint8_t>(eeprom_data.begin(), eeprom_data.begin() + n);
}

std::vector<uint8_t> GbaSaveMemory::flash_bytes() const
{
    return flash_present ? flash_data : std::vector<uint8_t>{};
}

// ---- SRAM ------------------------------------------------------------------

uint8_t GbaSaveMemory::sram_read8(uint32_t offset) const
{
    // The empty test also keeps the modulo below from dividing by zero.
    if (!sram_present || sram_data.empty()) return 0xFF;
    // The SAVE region mirrors the chip.
    return sram_data[offset % sram_data.size()];
}

void GbaSaveMemory::sram_write8(uint32_t offset, uint8_t value)
{
    if (!sram_present || sram_data.empty()) return;
    uint8_t& cell = sram_data[offset % sram_data.size()];
    // Rewriting an equal value does not set dirty, so a game that stores the same data again
    // leaves the save counted as unchanged.
    if (cell == value) return;
    cell = value;
    dirty = 1;
}

// ---- EEPROM ----------------------------------------------------------------

void GbaSaveMemory::eeprom_reset_request()
{
    eeprom_request_bits.clear();
    eeprom_read_armed = 0;
    eeprom_read_address = 0;
    eeprom_read_bit_index = 0;
}

// Runs only once eeprom_write_bit has counted a full write request, so every index here is in
// bounds. With 14 address bits, entries 2-15 are the block number, 16-79 the data and 80 the stop
// bit, whose value is not looked at. Block 5 fills bytes 40 to 47.
void GbaSaveMemory::eeprom_finish_write()
{
    const uint8_t* bits = eeprom_request_bits.data();
    const uint64_t block = bits_value(bits + 2, eeprom_address_bits) & eeprom_block_mask;
    uint64_t address = block * 8;
    const uint8_t* data_bits = bits + 2 + eeprom_address_bits;
    const uint64_t limit = std::min<uint64_t>(eeprom_size, kEepromMaxSize);
    for (uint32_t i = 0; i < 8; ++i, ++address) {
        const uint8_t value = static_cast<uint8_t>(bits_value(data_bits + 8 * i, 8));
        if (address >= limit) continue;
        uint8_t& cell = eeprom_data[static_cast<size_t>(address)];
        if (cell != value) {
            cell = value;
            dirty = 1;
        }
    }
}

void GbaSaveMemory::eeprom_write_bit(uint16_t value)
{
    if (!eeprom_present) return;
    // Only the lowest bit of the bus value carries data.
    eeprom_request_bits.push_back(static_cast<uint8_t>(value & 1));
    const size_t pending = eeprom_request_bits.size();
    if (pending < 2) return;

    // The first bit received is the high one: 1,1 is a read (3) and 1,0 a write (2). A pair
    // starting with 0 leaves expected at 0 and is thrown away below.
    const uint32_t command = (static_cast<uint32_t>(eeprom_request_bits[0]) << 1) | eeprom_request_bits[1];
    // Address widths come from the chip size, never above 14 bits; a wider
    // stored value could not be a request this chip answers.
    const bool known_width = eeprom_address_bits <= 14;
    // A read is command, address and stop bit: 9 or 17 bits for widths 6 and 14. A write adds 64
    // data bits, giving 73 or 81.
    size_t expected = 0;
    if (command == 3)
        expected = static_cast<size_t>(eeprom_address_bits) + 3;
    else if (command == 2)
        expected = static_cast<size_t>(eeprom_address_bits) + 67;
    // Requests are cleared as soon as they are complete, so more bits than expected can only be
    // left over from state set elsewhere, such as a restored snapshot.
    if (expected == 0 || !known_width || pending > expected) {
        eeprom_reset_request();
        return;
    }
    if (pending < expected) return;

    if (command == 3) {
        const uint32_t block = bits_value(eeprom_request_bits.data() + 2, eeprom_address_bits) & eeprom_block_mask;
        // Clears just the bits; eeprom_reset_request would also wipe the read being armed here.
        eeprom_request_bits.clear();
        eeprom_read_address = block * 8;
        eeprom_read_bit_index = 0;
        eeprom_read_armed = 1;
        return;
    }
    eeprom_finish_write();
    // Must follow eeprom_finish_write, which still reads the collected bits.
    eeprom_reset_request();
}

uint16_t GbaSaveMemory::eeprom_read_bit()
{
    // Writes complete at once, so an idle chip always reports ready.
    if (!eeprom_present || !eeprom_read_armed) return 1;
    const uint32_t index = eeprom_read_bit_index;
    uint16_t bit = 0;
    // Indices 0-3 are the dummy bits and answer 0; data follows with the top bit of each byte
    // first. Index 13 gives i = 9, which is bit 6 of the block's second byte.
    if (index >= 4 && index < kEepromReadBits) {
        const uint32_t i = index - 4;
        const uint64_t address = static_cast<uint64_t>(eeprom_read_address) + i / 8;
        if (address < std::min<uint64_t>(eeprom_size, kEepromMaxSize))
            bit = (eeprom_data[static_cast<size_t>(address)] >> (7 - i % 8)) & 1;
    }
    // Every read moves the stream on by one bit. After the 68th the chip is idle again and answers
    // 1.
    if (++eeprom_read_bit_index >= kEepromReadBits) {
        eeprom_read_armed = 0;
        eeprom_read_bit_index = 0;
    }
    return bit;
}

// ---- Flash -----------------------------------------------------------------

void GbaSaveMemory::flash_erase(uint64_t begin, uint64_t count)
{
    // The range is clipped to the bytes that exist, and a start beyond them erases nothing.
    const uint64_t limit = std::min<uint64_t>(flash_size, flash_data.size());
    if (begin < limit) {
        const uint64_t end = std::min(limit, begin + count);
        std::fill(flash_data.begin() + static_cast<ptrdiff_t>(begin), flash_data.begin() + static_cast<ptrdiff_t>(end),
                  0xFF);
    }
    dirty = 1;
}

void GbaSaveMemory::flash_write8(uint16_t offset, uint8_t value)
{
    if (!flash_present) return;
    // 0xF0 aborts any sequence and leaves ID mode, except as program data.
    if (value == 0xF0 && flash_state != 6) {
        // State 6 is waiting for the byte to program, where 0xF0 is ordinary data and must be
        // stored.
        flash_state = 0;
        flash_id_mode = 0;
        return;
    }
    // Any write that does not fit the current step falls back to 0. A repeated 0xAA in state 1
    // therefore drops the sequence and does not count as a new first step.
    uint8_t next = 0;
    // States 1 and 2 follow the first unlock, 3 the erase command, 4 and 5 the second unlock; 6
    // expects a data byte and 7 a bank number. Programming one byte takes 0xAA, 0x55, 0xA0, data;
    // erasing the chip takes 0xAA, 0x55, 0x80, 0xAA, 0x55, 0x10.
    switch (flash_state) {
    case 0:
        if (value == 0xAA && offset == kFlashCmd1) next = 1;
        break;
    case 1:
        if (value == 0x55 && offset == kFlashCmd2) next = 2;
        break;
    case 2:
        if (offset != kFlashCmd1) break;
        // ID mode is a separate flag, not a state: it stays on after the sequence returns to 0,
        // until 0xF0 is written.
        if (value == 0x90)
            flash_id_mode = 1;
        else if (value == 0x80)
            next = 3;
        else if (value == 0xA0)
            next = 6;
        else if (value == 0xB0)
            next = 7;
        break;
    case 3:
        if (value == 0xAA && offset == kFlashCmd1) next = 4;
        break;
    case 4:
        if (value == 0x55 && offset == kFlashCmd2) next = 5;
        break;
    case 5:
        // The chip erase needs the command offset, while for 0x30 the offset itself picks the
        // sector: 0x3ABC in bank 1 erases 0x13000 to 0x13FFF.
        if (value == 0x10 && offset == kFlashCmd1)
            flash_erase(0, flash_size);
        else if (value == 0x30)
            flash_erase(flash_address(offset & 0xF000), kFlashSectorSize);
        break;
    case 6: {
        // Takes exactly one byte, since next is still 0; each further byte needs its own unlock
        // sequence.
        const uint64_t address = flash_address(offset);
        if (address < flash_size && address < flash_data.size()) {
            uint8_t& cell = flash_data[static_cast<size_t>(address)];
            if (cell != value) {
                cell = value;
                dirty = 1;
            }
        }
        break;
    }
    // With two banks the mask is 1, so a value of 3 selects bank 1. A one-bank chip stays on bank
    // 0.
    case 7: flash_bank = flash_bank_count > 1 ? static_cast<uint8_t>(value & (flash_bank_count - 1)) : 0; break;
    default: break;
    }
    flash_state = next;
}

uint8_t GbaSaveMemory::flash_read8(uint16_t offset) const
{
    if (!flash_present) return 0xFF;
    // ID mode hides the stored data: offsets other than 0 and 1 read 0xFF.
    if (flash_id_mode) {
        if (offset == 0) return flash_maker_id;
        if (offset == 1) return flash_device_id;
        return 0xFF;
    }
    const uint64_t address = flash_address(offset);
    if (address >= flash_size || address >= flash_data.size()) return 0xFF;
    return flash_data[static_cast<size_t>(address)];
}

// ---- SAV0 snapshot section -------------------------------------------------

void GbaSaveMemory::save_state(std::vector<uint8_t>& out) const
{
    // The order and widths written here are the format. load_state and state_in_range walk the
    // same sequence, so a change must be made in all three. Absent backends are written too.
    out.push_back(eeprom_present);
    out.push_back(dirty);
    put_u64(out, eeprom_size);
    ostrel::snapshot_put_u32(out, eeprom_address_bits);
    ostrel::snapshot_put_u32(out, eeprom_block_mask);
    // Always the full 8192 bytes with no length in front, whatever the chip size.
    out.insert(out.end(), eeprom_data.begin(), eeprom_data.end());
    put_vector(out, eeprom_request_bits);
    out.push_back(eeprom_read_armed);
    ostrel::snapshot_put_u32(out, eeprom_read_address);
    ostrel::snapshot_put_u32(out, eeprom_read_bit_index);

    out.push_back(flash_present);
    put_u64(out, flash_size);
    ostrel::snapshot_put_u32(out, flash_bank_count);
    out.push_back(flash_maker_id);
    out.push_back(flash_device_id);
    out.push_back(flash_state);
    out.push_back(flash_id_mode);
    out.push_back(flash_bank);
    put_vector(out, flash_data);

    out.push_back(sram_present);
    put_u64(out, sram_size);
    put_vector(out, sram_data);
}

void GbaSaveMemory::load_state(ostrel::SectionReader& reader)
{
    eeprom_present = read_flag(reader);
    dirty = read_flag(reader);
    eeprom_size = reader.u64();
    eeprom_address_bits = reader.u32();
    eeprom_block_mask = reader.u32();
    read_block(reader, eeprom_data.data(), eeprom_data.size());
    read_vector(reader, eeprom_request_bits);
    // Brings each entry to 0 or 1, as bits_value requires.
    for (uint8_t& bit : eeprom_request_bits) bit = bit != 0;
    eeprom_read_armed = read_flag(reader);
    eeprom_read_address = reader.u32();
    eeprom_read_bit_index = reader.u32();

    flash_present = read_flag(reader);
    flash_size = reader.u64();
    flash_bank_count = reader.u32();
    flash_maker_id = reader.u8();
    flash_device_id = reader.u8();
    flash_state = reader.u8();
    flash_id_mode = read_flag(reader);
    flash_bank = reader.u8();
    read_vector(reader, flash_data);

    sram_present = read_flag(reader);
    sram_size = reader.u64();
    read_vector(reader, sram_data);

    // A payload this program wrote always keeps the chips consistent. Any
    // other one is brought to a shape the chips can run with, and one whose
    // save bytes do not match their chip is marked failed for the loader.
    bool consistent = true;
    if (eeprom_present) {
        const uint64_t size = eeprom_size_for(eeprom_size);
        // Stored values are compared with the derived ones before the lines below overwrite them.
        consistent &= size == eeprom_size && eeprom_address_bits == eeprom_address_bits_for(size) &&
                      eeprom_block_mask == eeprom_block_mask_for(size);
        eeprom_size = size;
        eeprom_address_bits = eeprom_address_bits_for(size);
        eeprom_block_mask = eeprom_block_mask_for(size);
    }
    // This and the next repair leave consistent alone: they drop a transfer in progress, not save
    // bytes.
    if (eeprom_request_bits.size() > kEepromMaxRequestBits) eeprom_request_bits.clear();
    if (eeprom_read_bit_index >= kEepromReadBits) {
        eeprom_read_armed = 0;
        eeprom_read_bit_index = 0;
    }
    if (flash_present) {
        const uint64_t size = flash_size_for(flash_size);
        consistent &= size == flash_size && flash_bank_count == size / kFlashBankSize;
        flash_size = size;
        flash_bank_count = static_cast<uint32_t>(size / kFlashBankSize);
        // The &= operator does not short-circuit, so fit_data resizes the vector even when
        // consistent is already false.
        consistent &= fit_data(flash_data, flash_size);
    }
    if (flash_state > 7) flash_state = 0;
    // An absent chip may have stored 0 banks. Raising that to 1 first keeps the subtraction in the
    // next line from wrapping.
    if (flash_bank_count == 0) flash_bank_count = 1;
    if (flash_bank >= flash_bank_count) flash_bank = static_cast<uint8_t>(flash_bank & (flash_bank_count - 1));
    if (sram_present) {
        const uint64_t size = sram_size_for(sram_size);
        consistent &= size == sram_size;
        sram_size = size;
        consistent &= fit_data(sram_data, sram_size);
    }
    // Only ever lowers the flag, so a failure met while reading is kept.
    if (!consistent) reader.ok = false;
}

// Works on its own copy of the reader, leaving the caller's position untouched for a later
// load_state. It repeats the field order of save_state and returns true as soon as the payload
// runs out.
bool GbaSaveMemory::state_in_range(ostrel::SectionReader in)
{
    // The stored length of a data vector, or nothing when the payload ends
    // first (the load then takes every later field as missing).
    const auto vector_length = [&in](uint64_t* length) {
        const uint32_t n = in.u32();
        if (!in.ok || n > in.remaining()) return false;
        in.cur += n;
        *length = n;
        return true;
    };
    const bool eeprom = in.u8() != 0;
    in.u8();
    const uint64_t eeprom_bytes = in.u64();
    const uint32_t address_bits = in.u32();
    const uint32_t block_mask = in.u32();
    if (!in.ok) return true;
    if (eeprom) {
        const uint64_t size = eeprom_size_for(eeprom_bytes);
        if (size != eeprom_bytes || address_bits != eeprom_address_bits_for(size) ||
            block_mask != eeprom_block_mask_for(size)) {
            return false;
        }
    }
    if (in.remaining() < kEepromMaxSize) return true;
    in.cur += kEepromMaxSize;
    uint64_t request_bits = 0;
    if (!vector_length(&request_bits)) return true;
    // 81 entries pass and 82 are refused, whereas load_state would quietly clear them.
    if (request_bits > kEepromMaxRequestBits) return false;
    in.u8();
    in.u32();
    const uint32_t read_bit = in.u32();
    // The ok test lets a missing index pass; one that is present must be 0 to 67.
    if (in.ok && read_bit >= kEepromReadBits) return false;

    const bool flash = in.u8() != 0;
    const uint64_t flash_bytes = in.u64();
    const uint32_t banks = in.u32();
    in.u8();
    in.u8();
    const uint8_t state = in.u8();
    in.u8();
    const uint8_t bank = in.u8();
    uint64_t flash_stored = 0;
    if (!vector_length(&flash_stored)) return true;
    // Counting at least one bank lets a chip stored with 0 banks pass when its bank is 0.
    if (state > 7 || bank >= std::max<uint32_t>(banks, 1)) return false;
    if (flash) {
        const uint64_t size = flash_size_for(flash_bytes);
        if (size != flash_bytes || banks != size / kFlashBankSize || flash_stored != size) return false;
    }

    const bool sram = in.u8() != 0;
    const uint64_t sram_bytes = in.u64();
    uint64_t sram_stored = 0;
    if (!vector_length(&sram_stored)) return true;
    // An absent SRAM passes whatever its size fields say.
    return !sram || (sram_size_for(sram_bytes) == sram_bytes && sram_stored == sram_bytes);
}

}  // namespace gba
