/*
 * Rebuilds a patched ROM from a source image and a BPS patch. bps_apply first checks the patch and
 * source checksums, then reads the sizes and replays copy commands that fill the target from front
 * to back, and finally checks the result's CRC-32 and SHA-1. The number readers advance one shared
 * position and return false on reaching the footer. After a failure the target may hold partial
 * output.
 */
#include "shell/bps.h"

#include <algorithm>

#include "shell/digests.h"

namespace korvs {

namespace {

uint32_t read_u32_le(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads one variable-length number at `*pos`, not reading at or past `end`.
// False when the end comes first or the value no longer fits 64 bits.
bool read_number(const uint8_t* patch, size_t end, size_t* pos, uint64_t* value)
{
    uint64_t result = 0;
    uint64_t shift = 1;
    for (;;) {
        if (*pos >= end) return false;
        const uint8_t byte = patch[(*pos)++];
        const uint64_t part = uint64_t{byte & 0x7Fu};
        // The shift test comes first so that the product cannot wrap. It also limits a number to
        // nine bytes, as the tenth would need a shift of 2^63.
        if (shift > (UINT64_MAX >> 7) || part * shift > UINT64_MAX - result) return false;
        result += part * shift;
        if (byte & 0x80) break;
        shift <<= 7;
        if (result > UINT64_MAX - shift) return false;
        // Each continuation adds the new shift, so longer encodings start where shorter ones end:
        // 0x7F 0x80 gives 127 + 128 + 0 = 255.
        result += shift;
    }
    *value = result;
    return true;
}

bool read_delta(const uint8_t* patch, size_t end, size_t* pos, int64_t* delta)
{
    uint64_t d = 0;
    if (!read_number(patch, end, pos, &d)) return false;
    // The lowest bit is the sign and the rest the magnitude, so 5 means -2 and 4 means +2. Halving
    // leaves at most 2^63 - 1, which fits int64_t and can be negated.
    const int64_t magnitude = static_cast<int64_t>(d >> 1);
    *delta = (d & 1) ? -magnitude : magnitude;
    return true;
}

bool fail(std::string* reason, const char* text)
{
    *reason = text;
    return false;
}

}  // namespace

bool bps_apply(const uint8_t* patch, size_t patch_size, const std::vector<uint8_t>& source,
               const std::string& expected_target_sha1, std::vector<uint8_t>* target, std::string* reason)
{
    // 19 bytes is the smallest possible patch: four of magic, three one-byte numbers and the
    // 12-byte footer. The footer arithmetic below relies on this minimum.
    if (patch_size < 19 || patch[0] != 'B' || patch[1] != 'P' || patch[2] != 'S' || patch[3] != '1') {
        return fail(reason, "not a BPS patch");
    }
    // The footer holds three little-endian CRC-32 values: source, target, then the patch itself,
    // whose checksum covers everything before its own four bytes.
    const uint8_t* footer = patch + patch_size - 12;
    if (crc32_ieee(patch, patch_size - 4) != read_u32_le(footer + 8)) {
        return fail(reason, "the built-in patch is corrupt");
    }
    if (crc32_ieee(source.data(), source.size()) != read_u32_le(footer)) {
        return fail(reason, "the ROM is not the expected Korvs Tolvane (USA) dump");
    }

    // Every read below stops at the footer, so pos never passes actions_end.
    const size_t actions_end = patch_size - 12;
    size_t pos = 4;
    uint64_t source_size = 0;
    uint64_t target_size = 0;
    uint64_t metadata_size = 0;
    if (!read_number(patch, actions_end, &pos, &source_size) || !read_number(patch, actions_end, &pos, &target_size) ||
        !read_number(patch, actions_end, &pos, &metadata_size)) {
        return fail(reason, "bad patch header");
    }
    // The target size is capped here, before it decides an allocation.
    if (source_size != source.size() || target_size > kBpsTargetMax) return fail(reason, "patch size mismatch");

    std::vector<uint8_t>& out = *target;
    // This overwrites the target's old contents, so target must not be the same vector as source.
    out.assign(static_cast<size_t>(target_size), 0);
    // Metadata that runs past the actions leaves no actions to read.
    pos = metadata_size > actions_end - pos ? actions_end : pos + static_cast<size_t>(metadata_size);

    const uint64_t src_size = source.size();
    uint64_t output = 0;
    int64_t source_rel = 0;
    int64_t target_rel = 0;
    while (pos < actions_end) {
        uint64_t n = 0;
        if (!read_number(patch, actions_end, &pos, &n)) return fail(reason, "truncated patch");
        // The low two bits select the command and the rest store length minus one: n = 9 is
        // command 1 with length 3.
        const uint64_t length = (n >> 2) + 1;
        const unsigned command = static_cast<unsigned>(n & 3);
        // output never exceeds target_size, so the subtraction cannot wrap, and passing this test
        // keeps output + length within the target for all four commands.
        if (length > target_size - output) return fail(reason, "patch writes past the end");
        switch (command) {
        case 0:  // SourceRead
            if (output + length > src_size) return fail(reason, "bad SourceRead");
            std::copy_n(source.data() + output, length, out.data() + output);
            break;
        case 1:  // TargetRead
            if (length > actions_end - pos) return fail(reason, "truncated patch");
            std::copy_n(patch + pos, length, out.data() + output);
            pos += static_cast<size_t>(length);
            break;
        case 2: {  // SourceCopy
            int64_t delta = 0;
            if (!read_delta(patch, actions_end, &pos, &delta)) return fail(reason, "truncated patch");
            // The offset persists between SourceCopy commands and each delta is relative to the
            // end of the last copy: after copying 3 bytes from 4, a delta of -2 starts at 5.
            if (__builtin_add_overflow(source_rel, delta, &source_rel) || source_rel < 0 ||
                static_cast<uint64_t>(source_rel) > src_size || length > src_size - static_cast<uint64_t>(source_rel)) {
                return fail(reason, "bad SourceCopy");
            }
            std::copy_n(source.data() + source_rel, length, out.data() + output);
            source_rel += static_cast<int64_t>(length);
            break;
        }
        default: {  // TargetCopy
            int64_t delta = 0;
            if (!read_delta(patch, actions_end, &pos, &delta)) return fail(reason, "truncated patch");
            if (__builtin_add_overflow(target_rel, delta, &target_rel) || target_rel < 0 ||
                static_cast<uint64_t>(target_rel) > target_size ||
                length > target_size - static_cast<uint64_t>(target_rel)) {
                return fail(reason, "bad TargetCopy");
            }
            // Byte by byte: a range that overlaps the output repeats it.
            uint64_t from = static_cast<uint64_t>(target_rel);
            // With output 1, from 0 and length 3, the first byte is repeated three times, because
            // each step reads what an earlier one wrote.
            for (uint64_t i = 0; i < length; ++i) out[output + i] = out[from++];
            target_rel = static_cast<int64_t>(from);
            break;
        }
        }
        output += length;
    }

    // The commands may run out before the target is full, so the length is checked as well as the
    // checksum.
    if (output != target_size || crc32_ieee(out.data(), out.size()) != read_u32_le(footer + 4)) {
        return fail(reason, "the patched ROM failed its checksum");
    }
    if (sha1_hex(out) != expected_target_sha1) return fail(reason, "");
    return true;
}

}  // namespace korvs
