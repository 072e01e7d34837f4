/*
 * Checks the three kinds of cartridge save memory, SRAM, EEPROM and flash, at several chip sizes.
 * Bus tests reach them as a game would: byte accesses for SRAM, command sequences for flash, and
 * DMA of one bit per halfword for EEPROM. The remaining tests call the memory object directly to
 * load save files and to write and read snapshots, including cut and altered ones. In each case an
 * init call chooses the chip first; command state, the dirty flag and the stored bytes are then
 * checked together, since loads and snapshots must keep them consistent.
 */
#include "hardware/cart/save_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"

namespace {

using gba::GbaBus;
using gba::GbaSaveMemory;

constexpr uint32_t kSave = 0x0E000000;
constexpr uint32_t kEepromWindow = 0x0D000000;
constexpr uint32_t kBitBuffer = 0x02000000;  // EWRAM staging for DMA
// Lies 0x1000 bytes above the staging buffer. The longest request is 81 halfwords, or 162 bytes,
// so the two do not overlap.
constexpr uint32_t kReadBuffer = 0x02001000;

// A bus, whose I/O block runs DMA on it as on the console.
class SaveBus : public ::testing::Test {
protected:
    // One test also calls this by hand to replace the bus between cases.
    void SetUp() override { bus = std::make_unique<GbaBus>(); }

    GbaSaveMemory& save() { return bus->save_memory; }

    // Immediate 16-bit DMA3 with incrementing addresses.
    void dma3(uint32_t source, uint32_t dest, uint16_t count)
    {
        bus->write32(0x040000D4, source);
        bus->write32(0x040000D8, dest);
        // The low half is the transfer count and the high half the control word, where 0x8000 is
        // the enable bit. Enabling starts the copy, so this write must follow the source and
        // destination.
        bus->write32(0x040000DC, count | (0x8000u << 16));
    }

    // One halfword per bit, as the save library stages a request.
    void eeprom_send(const std::vector<uint8_t>& bits)
    {
        // Bit i goes to byte offset 2 * i, because DMA moves one halfword per serial bit.
        for (size_t i = 0; i < bits.size(); ++i) bus->write16(kBitBuffer + 2 * static_cast<uint32_t>(i), bits[i]);
        dma3(kBitBuffer, kEepromWindow, static_cast<uint16_t>(bits.size()));
    }

    // 68 halfwords out of the chip: 4 dummy bits, then the block.
    std::vector<uint8_t> eeprom_receive()
    {
        dma3(kEepromWindow, kReadBuffer, 68);
        std::vector<uint8_t> bits;
        // Only bit 0 of each halfword carries data from the chip.
        for (uint32_t i = 0; i < 68; ++i) bits.push_back(static_cast<uint8_t>(bus->read16(kReadBuffer + 2 * i) & 1));
        return bits;
    }

    // Appends the lowest count bits of value, highest first: value 3 with count 6 gives 0, 0, 0,
    // 0, 1, 1. Higher bits are dropped silently, which the address wrap test relies on for the
    // small chip.
    static void push_bits(std::vector<uint8_t>& bits, uint64_t value, uint32_t count)
    {
        for (uint32_t i = count; i-- > 0;) bits.push_back(static_cast<uint8_t>((value >> i) & 1));
    }

    // Two 1 bits, the block address and a closing 0, which makes 9 bits for a 6-bit address and 17
    // for a 14-bit one.
    static std::vector<uint8_t> read_request(uint32_t block, uint32_t address_bits)
    {
        std::vector<uint8_t> bits{1, 1};
        push_bits(bits, block, address_bits);
        bits.push_back(0);
        return bits;
    }

    // Starts with 1, 0 where a read has 1, 1, then carries the address, 64 data bits and a closing
    // 0. Taking the data as a reference to an array of 8 rejects other lengths at compile time.
    static std::vector<uint8_t> write_request(uint32_t block, uint32_t address_bits, const uint8_t (&data)[8])
    {
        std::vector<uint8_t> bits{1, 0};
        push_bits(bits, block, address_bits);
        for (uint8_t byte : data) push_bits(bits, byte, 8);
        bits.push_back(0);
        return bits;
    }

    // The answer eeprom_receive() should return for a block: the four dummy bits as zeros, then
    // each byte with its highest bit first.
    static std::vector<uint8_t> block_bits(const uint8_t (&data)[8])
    {
        std::vector<uint8_t> bits{0, 0, 0, 0};
        for (uint8_t byte : data) push_bits(bits, byte, 8);
        return bits;
    }

    // Flash command prefix: 0xAA to 0x5555, 0x55 to 0x2AAA, then the command.
    void flash_command(uint8_t command)
    {
        bus->write8(kSave + 0x5555, 0xAA);
        bus->write8(kSave + 0x2AAA, 0x55);
        bus->write8(kSave + 0x5555, command);
    }
    // The command covers a single byte, so the whole prefix is sent again for each one.
    void flash_program(uint16_t offset, uint8_t value)
    {
        flash_command(0xA0);
        bus->write8(kSave + offset, value);
    }
    // Sends the first five writes of an erase. The caller adds the sixth: 0x30 at an offset inside
    // a sector, or 0x10 at 0x5555 for the whole chip.
    void flash_erase_prefix()
    {
        flash_command(0x80);
        bus->write8(kSave + 0x5555, 0xAA);
        bus->write8(kSave + 0x2AAA, 0x55);
    }
    // The bank number is the value of the write that follows the command, sent to offset 0.
    void flash_select_bank(uint8_t bank)
    {
        flash_command(0xB0);
        bus->write8(kSave, bank);
    }

    std::unique_ptr<GbaBus> bus;
};

// ---- SRAM ------------------------------------------------------------------

TEST_F(SaveBus, SramBytesMirrorAndReachTheExport)
{
    // Exactly 65536 gives a 64 KiB chip; each other size here, zero and 131072 included, falls
    // back to 32 KiB.
    struct Case {
        uint64_t asked;
        uint64_t size;
    } cases[] = {{32768, 32768}, {0, 32768}, {65536, 65536}, {65535, 32768}, {131072, 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        // A new bus per case, so every size starts from an erased chip with none of the previous
        // case's bytes.
        SetUp();
        save().init_sram(c.asked);
        ASSERT_EQ(save().sram_size, c.size);
        EXPECT_EQ(bus->read8(kSave + 0x10), 0xFFu) << "erased chip";
        bus->write8(kSave + 0x0010, 0x5A);
        // The highest byte of the chip; a chip sized too small would wrap this write to another
        // offset.
        bus->write8(kSave + static_cast<uint32_t>(c.size) - 1, 0xC3);
        EXPECT_EQ(bus->read8(kSave + static_cast<uint32_t>(c.size) + 0x10), 0x5Au)
            << "the SAVE region mirrors the chip";
        // The save bus is 8 bits wide, so a wider read repeats the one byte in each lane and does
        // not fetch its neighbours.
        EXPECT_EQ(bus->read16(kSave + 0x10), 0x5A5Au);
        EXPECT_EQ(bus->read32(kSave + 0x10), 0x5A5A5A5Au);
        bus->write16(kSave + 0x20, 0x1234);  // the 8-bit bus keeps the low byte
        const std::vector<uint8_t> bytes = save().sram_bytes();
        ASSERT_EQ(bytes.size(), c.size);
        EXPECT_EQ(bytes[0x10], 0x5A);
        EXPECT_EQ(bytes[0x20], 0x34);
        EXPECT_EQ(bytes[c.size - 1], 0xC3);
        EXPECT_EQ(bytes[0x11], 0xFF);
    }
}

TEST_F(SaveBus, SramAnswersTheSameByteAtOffsetsZeroAnd8000)
{
    save().init_sram(32768);
    // A 32 KiB chip sees 0x8000 as offset 0, because the address wraps at the chip size.
    bus->write8(kSave + 0x8000, 0x77);
    EXPECT_EQ(bus->read8(kSave), 0x77u);
    EXPECT_EQ(bus->read8(kSave + 0x01FF8000), 0x77u) << "last mirror of the region";
}

TEST_F(SaveBus, DirtyFlagOnlyOnARealChange)
{
    save().init_sram(32768);
    bus->write8(kSave + 5, 0xFF);
    EXPECT_EQ(save().dirty, 0) << "writing the value the byte holds";
    bus->write8(kSave + 5, 0x01);
    EXPECT_EQ(save().dirty, 1);
    // Cleared by hand so that the repeated write below would have to set it again to be noticed.
    save().dirty = 0;
    bus->write8(kSave + 5, 0x01);
    EXPECT_EQ(save().dirty, 0);
}

// ---- EEPROM ----------------------------------------------------------------

struct EepromCase {
    // asked is the size passed to init_eeprom and size the one the chip ends up with. block_mask
    // is the number of 8-byte blocks minus one: 512 / 8 - 1 = 63 and 8192 / 8 - 1 = 1023.
    const char* name;
    uint64_t asked;
    uint64_t size;
    uint32_t address_bits;
    uint32_t block_mask;
};

// Adds the size parameter to the bus fixture. SetUp does not choose a chip, so each test calls
// init_eeprom itself.
class EepromProtocol : public SaveBus, public ::testing::WithParamInterface<EepromCase> {};

TEST_P(EepromProtocol, RequestLengthsFollowTheAddressWidth)
{
    const EepromCase& c = GetParam();
    save().init_eeprom(c.asked);
    EXPECT_EQ(save().eeprom_size, c.size);
    EXPECT_EQ(save().eeprom_address_bits, c.address_bits);
    EXPECT_EQ(save().eeprom_block_mask, c.block_mask);
    const uint8_t data[8] = {};
    EXPECT_EQ(read_request(0, c.address_bits).size(), c.address_bits + 3u);          // 9 or 17
    EXPECT_EQ(write_request(0, c.address_bits, data).size(), c.address_bits + 67u);  // 73 or 81

    // One bit short of a read request arms nothing.
    std::vector<uint8_t> bits = read_request(0, c.address_bits);
    // The request is recognised by its length, so one bit less has to leave the collected bits
    // waiting.
    bits.pop_back();
    eeprom_send(bits);
    EXPECT_EQ(save().eeprom_read_armed, 0);
    EXPECT_EQ(save().eeprom_request_bits.size(), bits.size());
    // The missing bit arrives in a second DMA, which shows that a request is gathered across
    // transfers and is not tied to one.
    eeprom_send({0});
    EXPECT_EQ(save().eeprom_read_armed, 1);
    EXPECT_TRUE(save().eeprom_request_bits.empty());
}

TEST_P(EepromProtocol, DmaWriteThenReadBackTheBlock)
{
    const EepromCase& c = GetParam();
    save().init_eeprom(c.asked);
    const uint32_t last_block = c.block_mask;
    const uint8_t first[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // Only the outermost bits of the block are set, so a shift by one position would be visible at
    // either end.
    const uint8_t last[8] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

    // Block 3 covers bytes 24 to 31. The bytes on both sides, 23 and 32, are checked below for
    // stray writes.
    eeprom_send(write_request(3, c.address_bits, first));
    EXPECT_EQ(bus->read16(kEepromWindow), 1u) << "writes complete at once: ready";
    eeprom_send(write_request(last_block, c.address_bits, last));
    EXPECT_EQ(save().dirty, 1);

    const std::vector<uint8_t> bytes = save().eeprom_bytes();
    ASSERT_EQ(bytes.size(), c.size);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(bytes[24 + i], first[i]) << i;
        EXPECT_EQ(bytes[8 * last_block + i], last[i]) << i;
    }
    EXPECT_EQ(bytes[23], 0xFF);
    EXPECT_EQ(bytes[32], 0xFF);

    eeprom_send(read_request(3, c.address_bits));
    EXPECT_EQ(eeprom_receive(), block_bits(first)) << "4 zero bits, then the block MSB first";
    EXPECT_EQ(bus->read16(kEepromWindow), 1u) << "after 68 bits the chip reads ready again";
    eeprom_send(read_request(last_block, c.address_bits));
    EXPECT_EQ(eeprom_receive(), block_bits(last));
}

TEST_P(EepromProtocol, BlockAddressWrapsAtTheChipSize)
{
    // Asks for two blocks past the end. On the 8 KiB chip 1026 still fits in 14 bits and the chip
    // masks it to 2; on the 512-byte chip 66 loses its top bit in push_bits and arrives as 2.
    // Block 2 starts at byte 16.
    const EepromCase& c = GetParam();
    save().init_eeprom(c.asked);
    const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // The first address bit above the mask is dropped.
    eeprom_send(write_request(c.block_mask + 1 + 2, c.address_bits, data));
    const std::vector<uint8_t> bytes = save().eeprom_bytes();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[16 + i], data[i]);
}

TEST_P(EepromProtocol, RewritingTheSameBlockLeavesDirtyClear)
{
    const EepromCase& c = GetParam();
    save().init_eeprom(c.asked);
    const uint8_t erased[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    eeprom_send(write_request(1, c.address_bits, erased));
    EXPECT_EQ(save().dirty, 0);
    // One bit differs from the erased block, the smallest change that must mark the memory dirty.
    const uint8_t one_bit[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    eeprom_send(write_request(1, c.address_bits, one_bit));
    EXPECT_EQ(save().dirty, 1);
}

// Sizes of 0 and 9000 both end up as the 8 KiB chip. The last argument names each case, and
// googletest requires those names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Sizes, EepromProtocol,
                         ::testing::Values(EepromCase{"Eeprom512", 512, 512, 6, 63},
                                           EepromCase{"Eeprom8K", 8192, 8192, 14, 1023},
                                           EepromCase{"DefaultSize", 0, 8192, 14, 1023},
                                           EepromCase{"Oversize", 9000, 8192, 14, 1023}),
                         [](const ::testing::TestParamInfo<EepromCase>& info) { return std::string(info.param.name); });

TEST_F(SaveBus, EepromZeroFirstBitDiscardsAndCancelsAnArmedRead)
{
    save().init_eeprom(8192);
    // Arms a read whose answer is then interrupted after the first of its 68 bits.
    eeprom_send(read_request(0, 14));
    ASSERT_EQ(save().eeprom_read_armed, 1);
    EXPECT_EQ(bus->read16(kEepromWindow), 0u) << "first dummy bit";
    eeprom_send({0});
    EXPECT_EQ(save().eeprom_request_bits.size(), 1u) << "one bit waits for its partner";
    // The first two bits decide the kind of request. With a leading 0 there is none, so both bits
    // are discarded, the armed read is cancelled, and the chip answers ready again.
    eeprom_send({1});
    EXPECT_TRUE(save().eeprom_request_bits.empty());
    EXPECT_EQ(save().eeprom_read_armed, 0);
    EXPECT_EQ(bus->read16(kEepromWindow), 1u);
}

TEST_F(SaveBus, EepromReadPastTheChipEndReadsZeroBits)
{
    // A 4-byte chip: block 0 spans bytes 0-7, of which 0-3 exist.
    save().init_eeprom(4);
    const std::vector<uint8_t> image{0xA1, 0xB2, 0xC3, 0xD4};
    ASSERT_TRUE(save().load_eeprom(image.data(), image.size()));
    // Six address bits, because a chip this small uses the same short requests as the 512-byte
    // one.
    eeprom_send(read_request(0, 6));
    const uint8_t expected[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0};
    EXPECT_EQ(eeprom_receive(), block_bits(expected));
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The write carries eight bytes, of which the first four are stored. The backing buffer is
    // larger than the chip, so the rest must be held back by the chip size and not by the buffer's
    // end.
    eeprom_send(write_request(0, 6, data));
    EXPECT_EQ(save().eeprom_bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(save().eeprom_data[4], 0xFF) << "bytes past the size are not written";
}

// ---- Flash -----------------------------------------------------------------

struct FlashCase {
    // device is the second ID byte and banks the number of 64 KiB windows; size is what the chip
    // becomes for the asked value.
    const char* name;
    uint64_t asked;
    uint64_t size;
    uint8_t device;
    uint32_t banks;
};

class FlashCommands : public SaveBus, public ::testing::WithParamInterface<FlashCase> {
protected:
    void SetUp() override
    {
        // The base version creates the bus that save() dereferences, so it has to run first.
        SaveBus::SetUp();
        save().init_flash(GetParam().asked);
    }
};

TEST_P(FlashCommands, IdModeShowsMakerAndDevice)
{
    const FlashCase& c = GetParam();
    ASSERT_EQ(save().flash_size, c.size);
    EXPECT_EQ(save().flash_bank_count, c.banks);
    // In ID mode offsets 0 and 1 return maker and device in place of stored data, and the next
    // offset reads 0xFF.
    flash_command(0x90);
    EXPECT_EQ(bus->read8(kSave + 0), 0xC2u);
    EXPECT_EQ(bus->read8(kSave + 1), c.device);
    EXPECT_EQ(bus->read8(kSave + 2), 0xFFu);
    // Leaving ID mode needs no prefix: a lone 0xF0 at an arbitrary offset is enough.
    bus->write8(kSave + 0x1234, 0xF0);  // anywhere
    EXPECT_EQ(save().flash_id_mode, 0);
    flash_program(0, 0x42);
    EXPECT_EQ(bus->read8(kSave + 0), 0x42u) << "data again";
    EXPECT_EQ(bus->read8(kSave + 1), 0xFFu);
}

TEST_P(FlashCommands, ProgramReplacesOneByteAndPlainWritesDoNothing)
{
    const FlashCase& c = GetParam();
    bus->write8(kSave + 0x0100, 0x11);
    EXPECT_EQ(bus->read8(kSave + 0x0100), 0xFFu) << "no command, no data";
    EXPECT_EQ(save().dirty, 0);
    // A valid program command whose value matches the erased byte, so a completed command alone
    // does not mark the memory dirty.
    flash_program(0x0101, 0xFF);  // the byte already holds it
    EXPECT_EQ(save().dirty, 0);
    flash_program(0x0100, 0x3C);
    EXPECT_EQ(save().dirty, 1);
    // Once a program command waits for its byte, 0xF0 is stored and not taken as a reset. The
    // state returns to idle after that one byte.
    flash_program(0xFFFF, 0xF0);  // 0xF0 is data inside a program command
    EXPECT_EQ(save().flash_state, 0);
    const std::vector<uint8_t> bytes = save().flash_bytes();
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes[0x0100], 0x3C);
    EXPECT_EQ(bytes[0xFFFF], 0xF0);
    EXPECT_EQ(bytes[0x0101], 0xFF);
    EXPECT_EQ(bus->read32(kSave + 0x0100), 0x3C3C3C3Cu);
    // 0x3C and 0xC3 share no set bits, so a chip that could only clear bits would be left with 0
    // here. This model stores the new value whole.
    flash_program(0x0100, 0xC3);
    EXPECT_EQ(bus->read8(kSave + 0x0100), 0xC3u) << "a program replaces the old byte";
}

TEST_P(FlashCommands, BrokenSequenceFallsBackToIdle)
{
    bus->write8(kSave + 0x5555, 0xAA);
    bus->write8(kSave + 0x2AAB, 0x55);  // wrong offset
    EXPECT_EQ(save().flash_state, 0);
    // A command byte without the two writes before it has no effect, so the next write must not be
    // programmed.
    bus->write8(kSave + 0x5555, 0xA0);
    bus->write8(kSave + 0x0010, 0x00);
    EXPECT_EQ(bus->read8(kSave + 0x0010), 0xFFu);
    flash_command(0x77);  // unknown command
    EXPECT_EQ(save().flash_state, 0);
    bus->write8(kSave + 0x5555, 0xAA);
    // A reset is accepted between the steps of a prefix, at an offset that belongs to no step.
    bus->write8(kSave + 0x4000, 0xF0);  // reset in the middle
    EXPECT_EQ(save().flash_state, 0);
    EXPECT_EQ(save().dirty, 0);
}

TEST_P(FlashCommands, SectorEraseClearsOnlyItsFourKilobytes)
{
    const FlashCase& c = GetParam();
    // Programs the first and last byte of the sector, one in the middle, and the nearest byte on
    // each side. Offset 0x1234 lies in the sector from 0x1000 to 0x1FFF.
    for (uint16_t offset : {0x0FFF, 0x1000, 0x1ABC, 0x1FFF, 0x2000}) flash_program(offset, 0x00);
    // The programs above set the flag, so it is cleared to let the erase prove that it sets it
    // again.
    save().dirty = 0;
    flash_erase_prefix();
    bus->write8(kSave + 0x1234, 0x30);
    EXPECT_EQ(save().dirty, 1);
    const std::vector<uint8_t> bytes = save().flash_bytes();
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes[0x0FFF], 0x00);
    EXPECT_EQ(bytes[0x1000], 0xFF);
    EXPECT_EQ(bytes[0x1ABC], 0xFF);
    EXPECT_EQ(bytes[0x1FFF], 0xFF);
    EXPECT_EQ(bytes[0x2000], 0x00);
}

TEST_P(FlashCommands, ChipEraseClearsEverythingAndMarksDirty)
{
    const FlashCase& c = GetParam();
    flash_erase_prefix();
    bus->write8(kSave + 0x5555, 0x10);
    EXPECT_EQ(save().dirty, 1) << "an erase marks dirty even on an erased chip";
    flash_program(0x0000, 0x12);
    // Puts data in the second bank too, since a chip erase must clear both and not just the
    // selected window.
    if (c.banks > 1) {
        flash_select_bank(1);
        flash_program(0xFFFF, 0x34);
    }
    save().dirty = 0;
    flash_erase_prefix();
    bus->write8(kSave + 0x5555, 0x10);
    EXPECT_EQ(save().dirty, 1);
    EXPECT_EQ(save().flash_bytes(), std::vector<uint8_t>(c.size, 0xFF));
}

TEST_P(FlashCommands, BankSelectMovesTheWindow)
{
    const FlashCase& c = GetParam();
    struct Select {
        uint8_t value;
        uint8_t bank;
    };
    // The bank number wraps at the number of banks: with two, 2 becomes 0 and 3 becomes 1; with
    // one, every value tried gives 0.
    const std::vector<Select> selects =
        c.banks > 1 ? std::vector<Select>{{1, 1}, {2, 0}, {3, 1}, {0, 0}} : std::vector<Select>{{1, 0}, {3, 0}};
    for (const Select& s : selects) {
        flash_select_bank(s.value);
        EXPECT_EQ(save().flash_bank, s.bank) << int(s.value);
    }
    flash_select_bank(1);
    flash_program(0x0010, 0x99);
    const std::vector<uint8_t> bytes = save().flash_bytes();
    // On the 128 KiB chip the same bus offset lands 0x10000 bytes further into the exported image
    // once bank 1 is selected.
    const size_t at = (c.banks > 1 ? 0x10000 : 0) + 0x10;
    EXPECT_EQ(bytes[at], 0x99);
    EXPECT_EQ(bus->read8(kSave + 0x0010), 0x99u);
    if (c.banks > 1) {
        // A sector erase works within the selected bank, so sector 0 here means image bytes
        // 0x10000 to 0x10FFF.
        flash_erase_prefix();
        bus->write8(kSave + 0x0000, 0x30);  // sector 0 of bank 1
        EXPECT_EQ(save().flash_bytes()[0x10010], 0xFF);
        flash_select_bank(0);
        EXPECT_EQ(bus->read8(kSave + 0x0010), 0xFFu);
        EXPECT_EQ(bus->read8(kSave + 0x10010), 0xFFu) << "the window is 64 KiB; higher offsets wrap";
    }
}

// Only an asked size of 65536 gives the single-bank chip; 4096 shows that another size becomes the
// 128 KiB one. The device byte differs between the two.
INSTANTIATE_TEST_SUITE_P(Sizes, FlashCommands,
                         ::testing::Values(FlashCase{"Flash64K", 65536, 65536, 0x1C, 1},
                                           FlashCase{"Flash128K", 131072, 131072, 0x09, 2},
                                           FlashCase{"AnyOtherSize", 4096, 131072, 0x09, 2}),
                         [](const ::testing::TestParamInfo<FlashCase>& info) { return std::string(info.param.name); });

// ---- Absent backends and save files -----------------------------------------

TEST(SaveMemory, AbsentBackendsReadErasedOrReadyAndExportNothing)
{
    // No init call is made, so none of the three chips exists. Reads give the idle value, 0xFF for
    // bytes and 1 for the EEPROM's ready bit, and writes leave no state behind.
    GbaSaveMemory m;
    EXPECT_EQ(m.sram_read8(0), 0xFF);
    EXPECT_EQ(m.flash_read8(0), 0xFF);
    EXPECT_EQ(m.eeprom_read_bit(), 1);
    m.sram_write8(0, 1);
    m.flash_write8(0x5555, 0xAA);
    m.eeprom_write_bit(1);
    EXPECT_EQ(m.dirty, 0);
    EXPECT_EQ(m.flash_state, 0);
    EXPECT_TRUE(m.eeprom_request_bits.empty());
    EXPECT_TRUE(m.sram_bytes().empty());
    EXPECT_TRUE(m.eeprom_bytes().empty());
    EXPECT_TRUE(m.flash_bytes().empty());
    // The buffer is valid and not empty, so the refusals below come from the missing chip and not
    // from the argument.
    const uint8_t byte = 0;
    EXPECT_FALSE(m.load_sram(&byte, 1));
    EXPECT_FALSE(m.load_eeprom(&byte, 1));
    EXPECT_FALSE(m.load_flash(&byte, 1));
}

// Holds the init call and member pointers for one backend, so a single test body covers all three.
// init is a plain function pointer, which a lambda without captures converts to.
struct LoaderCase {
    const char* name;
    void (*init)(GbaSaveMemory&);
    bool (GbaSaveMemory::*load)(const uint8_t*, size_t);
    std::vector<uint8_t> (GbaSaveMemory::*bytes)() const;
    size_t size;
};

class SaveFileLoad : public ::testing::TestWithParam<LoaderCase> {
protected:
    // Neighbouring bytes differ by 5, so data copied to the wrong offset is noticed.
    static std::vector<uint8_t> pattern(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 5 + 1);
        return v;
    }
};

TEST_P(SaveFileLoad, ExactShortAndOversizeFiles)
{
    const LoaderCase& c = GetParam();
    GbaSaveMemory m;
    c.init(m);

    const std::vector<uint8_t> exact = pattern(c.size);
    // Set beforehand so that the load has to clear it.
    m.dirty = 1;
    ASSERT_TRUE((m.*c.load)(exact.data(), exact.size()));
    EXPECT_EQ(m.dirty, 0) << "a load starts clean";
    EXPECT_EQ((m.*c.bytes)(), exact);

    const std::vector<uint8_t> longer = pattern(c.size + 1);
    // Filled with zeros, unlike the pattern already loaded, so even a partial copy before the
    // refusal would show. The longer pattern supplies only its length.
    std::vector<uint8_t> other(longer.size(), 0x00);
    EXPECT_FALSE((m.*c.load)(other.data(), other.size())) << "one byte more than the chip";
    EXPECT_EQ((m.*c.bytes)(), exact) << "a refused file leaves the memory alone";

    // An uneven length, 259 bytes for the 512-byte chip. The older contents beyond it must be
    // replaced by 0xFF and not left in place.
    const std::vector<uint8_t> short_file = pattern(c.size / 2 + 3);
    ASSERT_TRUE((m.*c.load)(short_file.data(), short_file.size()));
    std::vector<uint8_t> expected(c.size, 0xFF);
    std::copy(short_file.begin(), short_file.end(), expected.begin());
    EXPECT_EQ((m.*c.bytes)(), expected) << "the rest of the chip reads erased";

    // A null pointer is refused when a length comes with it and accepted when the length is 0,
    // where there is nothing to read.
    EXPECT_FALSE((m.*c.load)(nullptr, 4));
    EXPECT_EQ((m.*c.bytes)(), expected);
    ASSERT_TRUE((m.*c.load)(nullptr, 0)) << "an empty file is an erased chip";
    EXPECT_EQ((m.*c.bytes)(), std::vector<uint8_t>(c.size, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Backends, SaveFileLoad,
                         ::testing::Values(LoaderCase{"Sram", [](GbaSaveMemory& m) { m.init_sram(32768); },
                                                      &GbaSaveMemory::load_sram, &GbaSaveMemory::sram_bytes, 32768},
                                           LoaderCase{"Sram64K", [](GbaSaveMemory& m) { m.init_sram(65536); },
                                                      &GbaSaveMemory::load_sram, &GbaSaveMemory::sram_bytes, 65536},
                                           LoaderCase{"Eeprom512", [](GbaSaveMemory& m) { m.init_eeprom(512); },
                                                      &GbaSaveMemory::load_eeprom, &GbaSaveMemory::eeprom_bytes, 512},
                                           LoaderCase{"Eeprom8K", [](GbaSaveMemory& m) { m.init_eeprom(8192); },
                                                      &GbaSaveMemory::load_eeprom, &GbaSaveMemory::eeprom_bytes, 8192},
                                           LoaderCase{"Flash64K", [](GbaSaveMemory& m) { m.init_flash(65536); },
                                                      &GbaSaveMemory::load_flash, &GbaSaveMemory::flash_bytes, 65536},
                                           LoaderCase{"Flash128K", [](GbaSaveMemory& m) { m.init_flash(131072); },
                                                      &GbaSaveMemory::load_flash, &GbaSaveMemory::flash_bytes, 131072}),
                         [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

TEST(SaveMemory, LoadersEndPendingProtocols)
{
    GbaSaveMemory m;
    m.init_flash(131072);
    // Leaves the flash chip with three things to clear: bank 1 selected, ID mode on, and the first
    // write of another sequence pending.
    m.flash_write8(0x5555, 0xAA);
    m.flash_write8(0x2AAA, 0x55);
    m.flash_write8(0x5555, 0xB0);
    m.flash_write8(0, 1);  // bank 1
    m.flash_write8(0x5555, 0xAA);
    m.flash_write8(0x2AAA, 0x55);
    m.flash_write8(0x5555, 0x90);  // ID mode
    m.flash_write8(0x5555, 0xAA);  // a sequence under way
    ASSERT_TRUE(m.load_flash(nullptr, 0));
    EXPECT_EQ(m.flash_state, 0);
    EXPECT_EQ(m.flash_id_mode, 0);
    EXPECT_EQ(m.flash_bank, 0);

    m.init_eeprom(512);
    // Nine bits form a complete read of block 0 on the 512-byte chip. Reading one bit and writing
    // one more leaves the read armed, its index at 1 and a new request begun.
    for (uint16_t bit : {1, 1, 0, 0, 0, 0, 0, 0, 0}) m.eeprom_write_bit(bit);
    m.eeprom_read_bit();
    m.eeprom_write_bit(1);
    ASSERT_TRUE(m.load_eeprom(nullptr, 0));
    EXPECT_TRUE(m.eeprom_request_bits.empty());
    EXPECT_EQ(m.eeprom_read_armed, 0);
    EXPECT_EQ(m.eeprom_read_bit_index, 0u);
    // With the armed read gone, the chip gives its ready bit and not a dummy 0.
    EXPECT_EQ(m.eeprom_read_bit(), 1);
}

// ---- SAV0 snapshot section -------------------------------------------------

class Sav0 : public ::testing::Test {
protected:
    // Fills all three chips with different patterns and leaves EEPROM and flash in the middle of
    // an operation, so a lost or swapped field changes a result.
    void SetUp() override
    {
        m.init_eeprom(512);
        m.init_flash(131072);
        m.init_sram(32768);
        for (size_t i = 0; i < 512; ++i) m.eeprom_data[i] = static_cast<uint8_t>(i ^ 0x5A);
        for (size_t i = 0; i < m.flash_data.size(); ++i) m.flash_data[i] = static_cast<uint8_t>(i >> 8);
        for (size_t i = 0; i < m.sram_data.size(); ++i) m.sram_data[i] = static_cast<uint8_t>(i * 3);
        for (uint16_t bit : {1, 0, 1}) m.eeprom_write_bit(bit);  // a write request under way
        // Assigned after the request bits have been written, so those writes cannot change the
        // armed read. Index 9 means 9 of the 68 answer bits are already out.
        m.eeprom_read_armed = 1;
        m.eeprom_read_address = 0x28;
        m.eeprom_read_bit_index = 9;
        m.flash_bank = 1;
        // State 6 is a program command waiting for its byte, as the round trip test shows by
        // writing one.
        m.flash_state = 6;
        m.dirty = 1;
    }

    static std::vector<uint8_t> save(const GbaSaveMemory& mem)
    {
        std::vector<uint8_t> out;
        mem.save_state(out);
        return out;
    }

    // Reads four bytes with the lowest first. The top byte is widened before the shift, because
    // shifting it as an int could reach the sign bit.
    static uint32_t u32_at(const std::vector<uint8_t>& p, size_t at)
    {
        return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
    }

    GbaSaveMemory m;
};

TEST_F(Sav0, LayoutFollowsTheSectionTable)
{
    const std::vector<uint8_t> p = save(m);
    // The fixed part adds up as 18 header bytes, 8192 of EEPROM and a 4-byte bit count, then 31 of
    // flash fields and 13 of SRAM fields: 8258. The three variable lengths come on top.
    const size_t n1 = 3, n2 = 131072, n3 = 32768;
    ASSERT_EQ(p.size(), 8258 + n1 + n2 + n3);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(u32_at(p, 2), 512u);
    EXPECT_EQ(u32_at(p, 6), 0u);
    EXPECT_EQ(u32_at(p, 10), 6u);
    EXPECT_EQ(u32_at(p, 14), 63u);
    // The EEPROM image starts at offset 18 and takes 8192 bytes even for this 512-byte chip, which
    // puts the request bit count at 8210.
    EXPECT_EQ(p[18 + 1], 1 ^ 0x5A);
    EXPECT_EQ(u32_at(p, 8210), n1);
    EXPECT_EQ(p[8214], 1);
    EXPECT_EQ(p[8215], 0);
    // Flash fields begin after the request bits, so their position moves with the number of bits
    // pending.
    const size_t f = 8214 + n1;
    EXPECT_EQ(p[f], 1);
    EXPECT_EQ(u32_at(p, f + 1), 0x28u);
    EXPECT_EQ(u32_at(p, f + 5), 9u);
    EXPECT_EQ(p[f + 9], 1);
    EXPECT_EQ(u32_at(p, f + 10), 131072u);
    EXPECT_EQ(u32_at(p, f + 18), 2u);
    EXPECT_EQ(p[f + 22], 0xC2);
    EXPECT_EQ(p[f + 23], 0x09);
    EXPECT_EQ(p[f + 24], 6);
    EXPECT_EQ(p[f + 25], 0);
    EXPECT_EQ(p[f + 26], 1);
    EXPECT_EQ(u32_at(p, f + 27), n2);
    EXPECT_EQ(p[f + 31 + 0x1234], 0x12);
    const size_t s = f + 31 + n2;
    EXPECT_EQ(p[s], 1);
    EXPECT_EQ(u32_at(p, s + 1), 32768u);
    EXPECT_EQ(u32_at(p, s + 9), n3);
    EXPECT_EQ(p[s + 13 + 7], 21);
}

TEST_F(Sav0, RoundTripRestoresEveryBackendAndItsProtocolState)
{
    const std::vector<uint8_t> first = save(m);
    GbaSaveMemory fresh;
    ostrel::SectionReader reader(first.data(), first.size());
    fresh.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    // Saving the loaded object again compares every stored field at once, including those not
    // checked by name.
    EXPECT_EQ(save(fresh), first);
    EXPECT_EQ(fresh.eeprom_bytes(), m.eeprom_bytes());
    EXPECT_EQ(fresh.flash_bytes(), m.flash_bytes());
    EXPECT_EQ(fresh.sram_bytes(), m.sram_bytes());

    // The restored request and program command carry on where they were.
    fresh.flash_write8(0x0002, 0x77);
    EXPECT_EQ(fresh.flash_bytes()[0x10002], 0x77);
    // 9 bits were read before the save, and 59 more bring the answer to its full 68.
    for (int i = 0; i < 59; ++i) fresh.eeprom_read_bit();
    EXPECT_EQ(fresh.eeprom_read_armed, 0) << "68 reads in all";
}

TEST_F(Sav0, FlagBytesReadAsBooleans)
{
    std::vector<uint8_t> p = save(m);
    // Values other than 0 and 1 are stored as 1, so later saves and comparisons see one form of
    // "set". The same holds for each request bit.
    p[0] = 0x80;
    p[1] = 0x02;
    p[8214] = 0x10;  // a request bit
    GbaSaveMemory fresh;
    ostrel::SectionReader reader(p.data(), p.size());
    fresh.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(fresh.eeprom_present, 1);
    EXPECT_EQ(fresh.dirty, 1);
    EXPECT_EQ(fresh.eeprom_request_bits[0], 1);
}

struct Sav0Cut {
    const char* name;
    // length is how many bytes of a full payload the reader is given; sram_fields_lost marks the
    // cuts that fall before the SRAM fields.
    size_t length;
    bool sram_fields_lost;
};

class Sav0Short : public Sav0, public ::testing::WithParamInterface<Sav0Cut> {};

TEST_P(Sav0Short, MissingFieldsReadZeroAndFailTheReader)
{
    const std::vector<uint8_t> full = save(m);
    // Guards the case table: a length equal to or above the full size would be no cut at all.
    ASSERT_LT(GetParam().length, full.size());
    GbaSaveMemory fresh;
    ostrel::SectionReader reader(full.data(), GetParam().length);
    fresh.load_state(reader);
    EXPECT_FALSE(reader.ok);
    // Below 8210 the EEPROM image itself is incomplete. The part that did arrive is not kept, so
    // all 8192 bytes are 0.
    if (GetParam().length < 8210) {
        EXPECT_EQ(std::count(fresh.eeprom_data.begin(), fresh.eeprom_data.end(), 0), 8192)
            << "a cut EEPROM image reads as zeros";
        EXPECT_TRUE(fresh.eeprom_request_bits.empty()) << "nothing is taken from the image for later fields";
    }
    if (GetParam().sram_fields_lost) {
        EXPECT_EQ(fresh.sram_present, 0) << "the SRAM fields lie past the cut";
        EXPECT_TRUE(fresh.sram_data.empty());
    } else {
        // SRAM's present flag and size were read in this case, so the chip exists at full size;
        // only its contents are replaced by erased bytes.
        EXPECT_EQ(fresh.sram_data, std::vector<uint8_t>(32768, 0xFF)) << "a cut SRAM image reads erased";
    }
    // Whatever arrived, the chips stay usable and in bounds.
    for (uint32_t off : {0u, 0x1FFFFu, 0xFFFFFFu}) {
        fresh.sram_write8(off, 1);
        fresh.sram_read8(off);
    }
    // The accesses have no expectations of their own. They step through offsets and command states
    // so that a wrong buffer size or index shows as a crash or a sanitizer report.
    for (int i = 0; i < 100; ++i) {
        fresh.eeprom_write_bit(static_cast<uint16_t>(i & 1));
        fresh.eeprom_read_bit();
        fresh.flash_write8(static_cast<uint16_t>(i * 0x2AB), static_cast<uint8_t>(i));
        fresh.flash_read8(static_cast<uint16_t>(i * 0x2AB));
    }
}

// The request bits start at 8214, so 8215 keeps one of three. With three bits the flash fields
// start at 8217 and the flash bytes at 8248, which places 8230 and 9000. The last cut is 100 bytes
// into the SRAM contents.
INSTANTIATE_TEST_SUITE_P(Cuts, Sav0Short,
                         ::testing::Values(Sav0Cut{"Empty", 0, true}, Sav0Cut{"InEepromSize", 5, true},
                                           Sav0Cut{"InEepromData", 4000, true}, Sav0Cut{"InRequestBits", 8215, true},
                                           Sav0Cut{"InFlashFields", 8230, true}, Sav0Cut{"InFlashData", 9000, true},
                                           Sav0Cut{"InSramData", 8258 + 3 + 131072 + 100, false}),
                         [](const ::testing::TestParamInfo<Sav0Cut>& info) { return std::string(info.param.name); });

TEST_F(Sav0, CutInsideAValueKeepsTheBytesPresent)
{
    const std::vector<uint8_t> full = save(m);
    GbaSaveMemory fresh;
    // The one size byte left is the low byte of 512, which is 0. A size of 0 then becomes the 8
    // KiB chip, as it does in init_eeprom.
    ostrel::SectionReader reader(full.data(), 3);  // present, dirty and one byte of the size
    fresh.load_state(reader);
    EXPECT_FALSE(reader.ok);
    EXPECT_EQ(fresh.eeprom_present, 1);
    EXPECT_EQ(fresh.dirty, 1);
    EXPECT_EQ(fresh.eeprom_size, 8192u) << "a cut size is brought to a chip the bus can run";
}

// Payloads this program never writes: each is brought back to a chip shape
// that guest accesses cannot break, and marked failed when save bytes or
// chip sizes did not agree.
struct Sav0Fault {
    const char* name;
    // Receives the offsets of the flash and SRAM fields, because both depend on variable lengths
    // earlier in the payload.
    void (*corrupt)(std::vector<uint8_t>& payload, size_t flash_at, size_t sram_at);
    bool ok;
    void (*check)(const GbaSaveMemory& m);
};

// Writes the lowest byte first, the same order u32_at reads. It overwrites in place, so the four
// bytes must already exist.
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class Sav0Mended : public Sav0, public ::testing::WithParamInterface<Sav0Fault> {};

TEST_P(Sav0Mended, ClampedOrRefused)
{
    const Sav0Fault& c = GetParam();
    std::vector<uint8_t> p = save(m);
    // The same arithmetic as in the layout test: three request bits put the flash fields at 8217,
    // and 31 field bytes plus 131072 data bytes lead to the SRAM fields.
    const size_t f = 8214 + 3;
    c.corrupt(p, f, f + 31 + 131072);
    GbaSaveMemory fresh;
    ostrel::SectionReader reader(p.data(), p.size());
    fresh.load_state(reader);
    EXPECT_EQ(reader.ok, c.ok);
    c.check(fresh);
    // Works at the top of each address range, where a bank, mask or size left unrepaired would
    // reach outside its buffer.
    for (int i = 0; i < 200; ++i) {
        fresh.eeprom_write_bit(1);
        fresh.eeprom_read_bit();
        fresh.flash_write8(static_cast<uint16_t>(0xFFFF - i), 0x00);
        fresh.flash_read8(static_cast<uint16_t>(0xFFFF - i));
        fresh.sram_write8(0xFFFFFFu - static_cast<uint32_t>(i), 0);
    }
}

// Two of the faults leave the reader ok: a read index past the block and an impossible flash state
// or bank concern only an operation in progress. The others touch chip sizes or save bytes and
// mark the load as failed, though the chips remain usable.
INSTANTIATE_TEST_SUITE_P(
    Faults, Sav0Mended,
    ::testing::Values(
        Sav0Fault{"EepromSizeTooLarge", [](std::vector<uint8_t>& p, size_t, size_t) { put32(p, 2, 9000); }, false,
                  [](const GbaSaveMemory& m) {
                      EXPECT_EQ(m.eeprom_size, 8192u);
                      // The payload still says 6 address bits and mask 63 from the 512-byte chip.
                      // Once the size becomes 8192, both have to be derived again to match it.
                      EXPECT_EQ(m.eeprom_address_bits, 14u);
                      EXPECT_EQ(m.eeprom_block_mask, 1023u);
                  }},
        Sav0Fault{"EepromAddressBitsWide", [](std::vector<uint8_t>& p, size_t, size_t) { put32(p, 10, 40); }, false,
                  [](const GbaSaveMemory& m) { EXPECT_EQ(m.eeprom_address_bits, 6u); }},
        Sav0Fault{"EepromMaskWrong", [](std::vector<uint8_t>& p, size_t, size_t) { put32(p, 14, 0xFFFFFFFF); }, false,
                  [](const GbaSaveMemory& m) { EXPECT_EQ(m.eeprom_block_mask, 63u); }},
        Sav0Fault{"ReadIndexPastTheBlock", [](std::vector<uint8_t>& p, size_t f, size_t) { put32(p, f + 5, 500); },
                  true,
                  [](const GbaSaveMemory& m) {
                      // An answer has 68 bits, so index 500 cannot be continued and the read is
                      // dropped as a whole.
                      EXPECT_EQ(m.eeprom_read_armed, 0);
                      EXPECT_EQ(m.eeprom_read_bit_index, 0u);
                  }},
        Sav0Fault{"FlashSizeOdd", [](std::vector<uint8_t>& p, size_t f, size_t) { put32(p, f + 10, 100000); }, false,
                  [](const GbaSaveMemory& m) {
                      EXPECT_EQ(m.flash_size, 131072u);
                      EXPECT_EQ(m.flash_data.size(), 131072u);
                  }},
        Sav0Fault{"FlashBankCountZero", [](std::vector<uint8_t>& p, size_t f, size_t) { put32(p, f + 18, 0); }, false,
                  [](const GbaSaveMemory& m) { EXPECT_EQ(m.flash_bank_count, 2u); }},
        Sav0Fault{"FlashStateAndBankOutOfRange",
                  [](std::vector<uint8_t>& p, size_t f, size_t) {
                      p[f + 24] = 9;
                      p[f + 26] = 7;
                  },
                  true,
                  [](const GbaSaveMemory& m) {
                      EXPECT_EQ(m.flash_state, 0);
                      // Bank 7 does not exist on a chip with two banks and ends up as 1, which
                      // keeps the window inside the 128 KiB image.
                      EXPECT_EQ(m.flash_bank, 1);
                  }},
        Sav0Fault{"SramSizeOdd", [](std::vector<uint8_t>& p, size_t, size_t s) { put32(p, s + 1, 12345); }, false,
                  [](const GbaSaveMemory& m) {
                      EXPECT_EQ(m.sram_size, 32768u);
                      EXPECT_EQ(m.sram_data.size(), 32768u);
                  }},
        Sav0Fault{"HugeVectorLength", [](std::vector<uint8_t>& p, size_t f, size_t) { put32(p, f + 27, 0xFFFFFFFF); },
                  false,
                  [](const GbaSaveMemory& m) {
                      EXPECT_EQ(m.flash_data.size(), 131072u) << "no 4 GiB vector; the chip reads erased";
                      EXPECT_EQ(m.sram_present, 0) << "fields after the broken vector read 0";
                  }}),
    [](const ::testing::TestParamInfo<Sav0Fault>& info) { return std::string(info.param.name); });

TEST(Sav0Vectors, ShortAndLongSaveBytesAreFittedToTheChip)
{
    struct Case {
        // No bytes, far too few, and one too many for a 32 KiB chip.
        size_t stored;
    } cases[] = {{0}, {100}, {32769}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        GbaSaveMemory m;
        m.init_sram(32768);
        // Replaces the data without touching sram_size, so the saved payload declares one chip
        // size and carries another number of bytes.
        m.sram_data.assign(c.stored, 0x11);
        std::vector<uint8_t> p;
        m.save_state(p);
        GbaSaveMemory fresh;
        ostrel::SectionReader reader(p.data(), p.size());
        fresh.load_state(reader);
        EXPECT_FALSE(reader.ok) << "save bytes that do not match their chip";
        ASSERT_EQ(fresh.sram_data.size(), 32768u);
        // Bytes that fit are kept from the start, the rest reads 0xFF and any surplus is cut: 100
        // stored bytes give 100 times 0x11, then erased bytes.
        const size_t kept = std::min<size_t>(c.stored, 32768);
        for (size_t i = 0; i < 32768; ++i) {
            if (fresh.sram_data[i] != (i < kept ? 0x11 : 0xFF)) {
                ADD_FAILURE() << "byte " << i;
                // Stops at the first wrong byte; otherwise one error could print thousands of
                // failures.
                break;
            }
        }
    }
}

TEST(Sav0Vectors, OverlongRequestIsDropped)
{
    GbaSaveMemory m;
    m.init_eeprom(8192);
    // The longest valid request is 81 bits, on the 14-bit chip, so 200 pending bits cannot belong
    // to one. They are thrown away together and not shortened, and the reader stays ok.
    m.eeprom_request_bits.assign(200, 1);
    std::vector<uint8_t> p;
    m.save_state(p);
    GbaSaveMemory fresh;
    ostrel::SectionReader reader(p.data(), p.size());
    fresh.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_TRUE(fresh.eeprom_request_bits.empty());
}

}  // namespace
