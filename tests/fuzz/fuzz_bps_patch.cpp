// The BPS patch reader. The input is the patch between its "BPS1" magic and
// its footer; the harness adds both, with the CRC-32 of its fixed source and
// of the whole patch, so every input reaches the actions. A patch that fails
// only its target checksum is applied again with that checksum put right and
// the SHA-1 of what it built: it must then give the same target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/bps.h"
#include "shell/digests.h"

namespace {

const std::vector<uint8_t>& source()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(64);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 5);
        return b;
    }();
    return bytes;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Exactly as large as the patch, so a read past it is a read past the buffer.
std::vector<uint8_t> patch_of(const uint8_t* body, size_t size, uint32_t target_crc)
{
    std::vector<uint8_t> patch = {'B', 'P', 'S', '1'};
    patch.insert(patch.end(), body, body + size);
    put_u32(patch, korvs::crc32_ieee(source().data(), source().size()));
    put_u32(patch, target_crc);
    put_u32(patch, korvs::crc32_ieee(patch.data(), patch.size()));
    patch.shrink_to_fit();
    return patch;
}

// The target size the body declares (its second number), as the reader
// decodes it; the most when it does not decode.
uint64_t declared_target_size(const uint8_t* body, size_t size)
{
    size_t pos = 0;
    uint64_t value = 0;
    for (int n = 0; n < 2; ++n) {
        value = 0;
        uint64_t shift = 1;
        for (;;) {
            if (pos >= size || shift > (UINT64_MAX >> 7)) return UINT64_MAX;
            const uint8_t byte = body[pos++];
            value += (byte & 0x7Fu) * shift;
            if (byte & 0x80) break;
            shift <<= 7;
            value += shift;
        }
    }
    return value;
}

// Targets up to the reader's 32 MiB take their size in zeroing and checksums
// on every run; past this the reader does nothing new.
constexpr uint64_t kTargetSizeFuzzed = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (declared_target_size(data, size) > kTargetSizeFuzzed) return 0;
    std::vector<uint8_t> patch = patch_of(data, size, 0);
    std::vector<uint8_t> target;
    std::string reason;
    if (korvs::bps_apply(patch.data(), patch.size(), source(), std::string(40, '0'), &target, &reason)) std::abort();
    if (reason != "the patched ROM failed its checksum") return 0;

    const std::vector<uint8_t> built = target;
    const uint32_t crc = korvs::crc32_ieee(built.data(), built.size());
    patch = patch_of(data, size, crc);
    std::vector<uint8_t> again;
    // A target whose size the actions did not reach fails again, with no other reason.
    if (!korvs::bps_apply(patch.data(), patch.size(), source(), korvs::sha1_hex(built), &again, &reason)) {
        if (reason != "the patched ROM failed its checksum") std::abort();
        return 0;
    }
    if (again != built) std::abort();
    return 0;
}
