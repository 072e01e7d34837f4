// Query commands: memory regions, I/O, mapper, sound driver, symbols,
// PPU registers, the picture and the memory fingerprint.
#include <cstring>
#include <string>
#include <vector>

#include "hardware/apu/mp2k_shadow.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "platform/json.h"
#include "runtime/core/symbols.h"
#include "tools/debug/debug_commands.h"

namespace ostrel {

namespace {

constexpr uint32_t kIoBase = 0x04000000;
// Both constants shape every fingerprint. Changing either one makes new hashes incomparable with
// hashes recorded earlier.
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull;

uint64_t fnv_step(uint64_t h, uint8_t byte)
{
    // The byte is mixed in before the multiplication, the FNV-1a order. The product wraps modulo
    // 2^64, which unsigned arithmetic defines.
    return (h ^ byte) * kFnvPrime;
}

uint64_t fnv_bytes(const uint8_t* data, size_t n)
{
    // An empty range gives the start value itself.
    uint64_t h = kFnvBasis;
    for (size_t i = 0; i < n; ++i) h = fnv_step(h, data[i]);
    return h;
}

// Offset and length of a memory request inside a region of `size` bytes;
// false (with the error reply set) when missing or out of range.
bool memory_request(std::string_view line, uint32_t base, uint64_t size, std::string& reply, uint64_t* offset,
                    uint64_t* length)
{
    uint64_t addr = 0;
    uint64_t len = 0;
    if (!debug_find_number(line, "\"addr\"", &addr) || !debug_find_number(line, "\"len\"", &len)) {
        debug_reply_error(reply, "missing addr/len");
        return false;
    }
    // The address may be a guest address or an offset into the region. With base 0x03000000, both
    // 0x03000010 and 0x10 give offset 16.
    const uint64_t off = addr >= base ? addr - base : addr;
    // Offset and length are each held to the size before they are added, so the sum can't wrap
    // past the test. A length of 0 passes, even at the very end of the region, and gives empty
    // data.
    if (off > size || len > size || off + len > size) {
        debug_reply_error(reply, "out of range");
        return false;
    }
    *offset = off;
    *length = len;
    return true;
}

// Leaves the object open right after the "data" key, so the caller must append the hex string and
// the closing brace.
void memory_reply_head(std::string& reply, uint32_t base, uint64_t offset, uint64_t length)
{
    reply = "{\"ok\":true,\"base\":";
    // The reply names the full guest address, even when the request gave an offset.
    reply += std::to_string(static_cast<uint32_t>(base + offset));
    reply += ",\"len\":";
    reply += std::to_string(length);
    reply += ",\"data\":";
}

}  // namespace

void debug_reply_memory(const uint8_t* region, size_t region_size, std::string_view line, std::string& reply,
                        uint32_t base)
{
    uint64_t offset = 0;
    uint64_t length = 0;
    // On failure the error reply is already in place.
    if (!memory_request(line, base, region_size, reply, &offset, &length)) return;
    memory_reply_head(reply, base, offset, length);
    // Copies straight from the region's storage, which the range test above keeps within bounds.
    debug_append_hex(reply, region + offset, static_cast<size_t>(length));
    reply += '}';
}

void debug_reply_read_io(gba::GbaBus* bus, std::string_view line, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!memory_request(line, kIoBase, gba::GbaIo::kSize, reply, &offset, &length)) return;
    // Large enough for the whole register space, and the accepted length can't exceed that. Bytes
    // past the length stay unset and are not sent.
    uint8_t bytes[gba::GbaIo::kSize];
    // Goes through the I/O read path byte by byte, so the reply holds what a register read returns
    // and not the raw backing array.
    for (uint64_t i = 0; i < length; ++i) bytes[i] = bus->io.read8(static_cast<uint32_t>(offset + i));
    memory_reply_head(reply, kIoBase, offset, length);
    debug_append_hex(reply, bytes, static_cast<size_t>(length));
    reply += '}';
}

uint32_t debug_io_read32(gba::GbaIo& io, uint32_t offset)
{
    // The low half comes from the lower address: 0x1234 at the offset and 0x5678 two bytes on give
    // 0x56781234. The upper half is widened before the shift so that it can't overflow a signed
    // int.
    return static_cast<uint32_t>(io.read16(offset)) | static_cast<uint32_t>(io.read16(offset + 2)) << 16;
}

void debug_cmd_state_hash(gba::GbaBus* bus, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    // The order here must match the names in the format string below and is part of the combined
    // hash.
    const uint64_t hashes[5] = {
        fnv_bytes(bus->iwram(), gba::GbaBus::kIwramSize), fnv_bytes(bus->ewram(), gba::GbaBus::kEwramSize),
        fnv_bytes(bus->vram(), gba::GbaBus::kVramSize),   fnv_bytes(bus->palette(), gba::GbaBus::kPaletteSize),
        fnv_bytes(bus->oam(), gba::GbaBus::kOamSize),
    };
    // The guest clock enters the combined hash, so two runs with equal memory but different clocks
    // agree in the five region hashes and differ in "hash".
    const uint64_t cycles = runtime_guest_clock();
    uint64_t combined = kFnvBasis;
    // Values are fed lowest byte first by shifting, so the result doesn't depend on the host's
    // byte order. 0x0102 goes in as 02, 01 and six zeros.
    for (uint64_t value : {hashes[0], hashes[1], hashes[2], hashes[3], hashes[4], cycles})
        for (int i = 0; i < 8; ++i) combined = fnv_step(combined, static_cast<uint8_t>(value >> (8 * i)));
    // Hashes go out as strings padded to 16 digits, since many JSON readers lose precision on
    // integers above 2^53.
    debug_appendf(reply,
                  "{\"ok\":true,\"cycles\":%llu,\"iwram\":\"%016llx\",\"ewram\":\"%016llx\",\"vram\":\"%016llx\","
                  "\"pal\":\"%016llx\",\"oam\":\"%016llx\",\"hash\":\"%016llx\"}",
                  static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(hashes[0]),
                  static_cast<unsigned long long>(hashes[1]), static_cast<unsigned long long>(hashes[2]),
                  static_cast<unsigned long long>(hashes[3]), static_cast<unsigned long long>(hashes[4]),
                  static_cast<unsigned long long>(combined));
}

void debug_cmd_matrix_state(gba::GbaBus* bus, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    const gba::GbaMatrixMapper& m = bus->matrix_mapper;
    debug_appendf(reply,
                  "{\"ok\":true,\"active\":%s,\"command\":%u,\"physical\":%u,\"virtual\":%u,\"size\":%u,"
                  "\"commands\":%u,\"mappings\":[",
                  m.active ? "true" : "false", m.command, m.physical, m.virtual_offset, m.size, m.apply_count);
    // The comma goes before every entry but the first, which keeps the array valid JSON.
    for (int i = 0; i < 16; ++i) debug_appendf(reply, i == 0 ? "%u" : ",%u", m.pages[i]);
    reply += "]}";
}

void debug_cmd_m4a_dump(gba::GbaBus* bus, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    // The bus writes the reply itself, and nothing is added around it.
    bus->sound_info_json(reply);
}

void debug_cmd_m4a_detect(gba::GbaBus* bus, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    // With no ROM loaded the list is empty, so the reply is still ok, with an empty "sigs" array.
    const std::vector<gba::SoundInfoCandidate> hits =
        bus->rom_data != nullptr ? gba::find_sound_info(bus->rom_data, static_cast<size_t>(bus->rom_size))
                                 : std::vector<gba::SoundInfoCandidate>{};
    reply = "{\"ok\":true,\"sigs\":[";
    for (size_t i = 0; i < hits.size(); ++i)
        debug_appendf(reply, "%s{\"sound_main_off\":%llu,\"sound_main_ram\":%u}", i == 0 ? "" : ",",
                      static_cast<unsigned long long>(hits[i].rom_offset), hits[i].address);
    reply += "]}";
}

void debug_cmd_symbol(std::string_view line, std::string& reply)
{
    uint64_t addr = 0;
    if (!debug_find_number(line, "\"addr\"", &addr)) return debug_reply_error(reply, "missing addr");
    // The lookups work on 32 bits, while the reply echoes the address as it was parsed.
    const auto pc = static_cast<uint32_t>(addr);
    int32_t distance = 0;
    uint32_t data_offset = 0;
    // Code symbols and data regions are looked up independently, so either, both or neither may
    // have a name.
    const char* name = guest_symbol_lookup(pc, &distance);
    const char* data_name = guest_region_lookup(pc, &data_offset);
    debug_appendf(reply, "{\"ok\":true,\"addr\":%llu,\"name\":", static_cast<unsigned long long>(addr));
    if (name != nullptr) {
        json_escape(reply, name, std::strlen(name));
        debug_appendf(reply, ",\"offset\":%u", static_cast<uint32_t>(distance));
    } else {
        // An unknown address still gets both members, so the reply has the same shape in either
        // case.
        reply += "null,\"offset\":0";
    }
    reply += ",\"data_name\":";
    if (data_name != nullptr) {
        json_escape(reply, data_name, std::strlen(data_name));
        debug_appendf(reply, ",\"data_offset\":%u", data_offset);
    } else {
        reply += "null,\"data_offset\":0";
    }
    reply += '}';
}

void debug_cmd_ppu_state(gba::GbaBus* bus, gba::GbaPpu* ppu, std::string& reply)
{
    if (bus == nullptr || ppu == nullptr) return debug_reply_error(reply, "ppu unavailable");
    gba::GbaIo& io = bus->io;
    reply = "{\"ok\":true";
    // This is the PPU's own counter, which can differ from the frame other commands report when a
    // sync counter is wired.
    debug_append_field(reply, "frame", ppu->frame_counter);
    // Both helpers read through the I/O layer and append under the given name, so the calls below
    // are a plain table of names and offsets.
    auto r16 = [&](const char* key, uint32_t offset) { debug_append_field(reply, key, io.read16(offset)); };
    auto r32 = [&](const char* key, uint32_t offset) { debug_append_field(reply, key, debug_io_read32(io, offset)); };
    r16("dispcnt", 0x00);
    r16("dispstat", 0x04);
    r16("vcount", 0x06);
    // Control registers lie 2 bytes apart and the scroll pairs 4 bytes apart. Background 3
    // therefore reads 0x0E, 0x1C and 0x1E.
    for (uint32_t n = 0; n < 4; ++n) {
        const std::string bg = "bg" + std::to_string(n);
        r16((bg + "cnt").c_str(), 0x08 + 2 * n);
        r16((bg + "hofs").c_str(), 0x10 + 4 * n);
        r16((bg + "vofs").c_str(), 0x12 + 4 * n);
    }
    r16("bg2pa", 0x20);
    r16("bg2pb", 0x22);
    r16("bg2pc", 0x24);
    r16("bg2pd", 0x26);
    // The affine reference points are 32 bits wide and are read as two halves.
    r32("bg2x", 0x28);
    r32("bg2y", 0x2C);
    r16("bg3pa", 0x30);
    r16("bg3pb", 0x32);
    r16("bg3pc", 0x34);
    r16("bg3pd", 0x36);
    r32("bg3x", 0x38);
    r32("bg3y", 0x3C);
    r16("win0h", 0x40);
    r16("win1h", 0x42);
    r16("win0v", 0x44);
    r16("win1v", 0x46);
    r16("winin", 0x48);
    r16("winout", 0x4A);
    r16("mosaic", 0x4C);
    r16("bldcnt", 0x50);
    r16("bldalpha", 0x52);
    r16("bldy", 0x54);
    reply += '}';
}

void debug_cmd_screenshot(gba::GbaBus* bus, gba::GbaPpu* ppu, std::string& reply)
{
    if (bus == nullptr || ppu == nullptr) return debug_reply_error(reply, "ppu unavailable");
    const uint32_t w = ppu->frame_width();
    const uint32_t h = ppu->frame_height();
    const size_t bytes = ppu->frame_bytes();
    // Declared outside the branch because the picture pointer may refer to it until the hex text
    // has been written.
    std::vector<uint8_t> scratch;
    const uint8_t* picture = ppu->front_buffer.data();
    // With double buffering the front buffer is sent as it is. Otherwise the frame is drawn now
    // into scratch memory, from the current registers, video memory, sprites and palette.
    if (!ppu->double_buffered) {
        scratch.resize(bytes);
        const uint8_t* regs = bus->io.regs;
        // Put together from two raw bytes, low one first: 0x40 and 0x01 give 0x0140.
        const auto dispcnt = static_cast<uint16_t>(regs[0] | regs[1] << 8);
        ppu->render_frame(scratch.data(), dispcnt, regs, bus->vram(), bus->oam(), bus->palette());
        picture = scratch.data();
    }
    // Two digits for each byte plus room for the header, so the large string is not regrown while
    // it is built.
    reply.reserve(64 + 2 * bytes);
    debug_appendf(reply, "{\"ok\":true,\"w\":%u,\"h\":%u,\"data\":", w, h);
    debug_append_hex(reply, picture, bytes);
    reply += '}';
}

}  // namespace ostrel
