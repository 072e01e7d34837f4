// Save file load: the first byte picks the chip, the rest is the save file,
// loaded by the session's own save step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_temp_file.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/cart/rom_header.h"
#include "session/start/machine_setup.h"

namespace {

struct ChipChoice {
    gba::GbaSaveType type;
    uint64_t size;
};

// The chips and sizes a session can bring up.
constexpr ChipChoice kChoices[] = {
    {gba::kSaveTypeSram, 32768},    {gba::kSaveTypeEeprom, 512},      {gba::kSaveTypeEeprom, 8192},
    {gba::kSaveTypeFlash64, 65536}, {gba::kSaveTypeFlash128, 131072},
};

std::vector<uint8_t> held_bytes(const gba::GbaSaveMemory& m, gba::GbaSaveType type)
{
    switch (type) {
    case gba::kSaveTypeSram: return m.sram_bytes();
    case gba::kSaveTypeEeprom: return m.eeprom_bytes();
    default: return m.flash_bytes();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static ostrel_fuzz::TempFile file("ostrel-fuzz-save", ".sav");
    static gba::GbaBus bus;
    static const std::vector<uint8_t> erased(131072, 0xFF);

    const ChipChoice choice = kChoices[data[0] % (sizeof kChoices / sizeof kChoices[0])];
    const uint8_t* save = data + 1;
    const size_t save_size = size - 1;

    ostrel::SessionConfig config;
    config.quiet = true;
    config.save_path = file.write(save, save_size);
    config.save_size = choice.size;  // the ROM's signature names the type
    gba::GbaRomHeader header;
    header.save_type = choice.type;
    bus.save_memory = gba::GbaSaveMemory();

    const bool loaded = ostrel::machine_load_save(bus.save_memory, config, header);
    // Only a file larger than the chip is refused.
    if (loaded != (save_size <= choice.size)) std::abort();
    if (!loaded) return 0;

    // Nothing lost: the chip holds the file, then erased bytes.
    const std::vector<uint8_t> held = held_bytes(bus.save_memory, choice.type);
    if (held.size() != choice.size || bus.save_memory.dirty != 0) std::abort();
    if (save_size > 0 && std::memcmp(held.data(), save, save_size) != 0) std::abort();
    if (std::memcmp(held.data() + save_size, erased.data(), held.size() - save_size) != 0) std::abort();
    return 0;
}
