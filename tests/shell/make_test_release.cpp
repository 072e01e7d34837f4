// Builds our own test release from one of our test cartridges:
//   korvs_test_unpatched.gba  a synthetic 8 MiB "dump as sold"
//   korvs_test_patched.gba    the cartridge padded to 16 MiB with 0xFF
//   korvs_test.bps            the patch from the first to the second
//   release.txt               their digests, the BIOS's and the patch's name
// The patch uses every action: the cartridge's first half is a SourceRead
// (the synthetic image starts with it), the second half a SourceCopy from
// the middle of the synthetic image, one TargetRead byte 0xFF, and a
// TargetCopy from one byte behind the output that repeats it to the end.
//
// make_test_release <cartridge.gba> <bios.bin> <output folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hardware/digest.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSourceSize = size_t{8} << 20;
constexpr size_t kTargetSize = size_t{16} << 20;
constexpr size_t kSecondHalfAt = size_t{4} << 20;

bool read_file(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::filesystem::path& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

void put_number(Bytes& out, uint64_t value)
{
    for (;;) {
        const uint8_t low = value & 0x7F;
        value >>= 7;
        if (value == 0) {
            out.push_back(0x80 | low);
            return;
        }
        out.push_back(low);
        --value;
    }
}

void put_action(Bytes& out, unsigned command, uint64_t length)
{
    put_number(out, ((length - 1) << 2) | command);
}

void put_delta(Bytes& out, int64_t delta)
{
    put_number(out, delta < 0 ? (static_cast<uint64_t>(-delta) << 1) | 1 : static_cast<uint64_t>(delta) << 1);
}

void put_u32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string sha1(const Bytes& b)
{
    return gba::sha1_to_hex(gba::sha1_digest(b.data(), b.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_test_release <cartridge.gba> <bios.bin> <output folder>\n");
        return 2;
    }
    Bytes cart;
    Bytes bios;
    if (!read_file(argv[1], &cart) || cart.size() < 2 || cart.size() > kSourceSize - kSecondHalfAt) {
        std::fprintf(stderr, "make_test_release: cannot use the cartridge %s\n", argv[1]);
        return 1;
    }
    if (!read_file(argv[2], &bios)) {
        std::fprintf(stderr, "make_test_release: cannot read %s\n", argv[2]);
        return 1;
    }
    const size_t half = cart.size() / 2;

    Bytes source(kSourceSize);
    uint32_t x = 0x2545F491u;
    for (uint8_t& b : source) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    std::copy(cart.begin(), cart.begin() + half, source.begin());
    std::copy(cart.begin() + half, cart.end(), source.begin() + kSecondHalfAt);

    Bytes target(kTargetSize, 0xFF);
    std::copy(cart.begin(), cart.end(), target.begin());

    Bytes patch = {'B', 'P', 'S', '1'};
    put_number(patch, kSourceSize);
    put_number(patch, kTargetSize);
    put_number(patch, 0);
    put_action(patch, 0, half);
    put_action(patch, 2, cart.size() - half);
    put_delta(patch, static_cast<int64_t>(kSecondHalfAt));
    put_action(patch, 1, 1);
    patch.push_back(0xFF);
    put_action(patch, 3, kTargetSize - cart.size() - 1);
    put_delta(patch, static_cast<int64_t>(cart.size()));
    put_u32(patch, gba::crc32(source.data(), source.size()));
    put_u32(patch, gba::crc32(target.data(), target.size()));
    put_u32(patch, gba::crc32(patch.data(), patch.size()));

    const std::filesystem::path dir = argv[3];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string release = "# Our own test release.\nunpatched_rom_sha1 = " + sha1(source) +
                                "\npatched_rom_sha1 = " + sha1(target) + "\nbios_sha1 = " + sha1(bios) +
                                "\npatch = korvs_test.bps\n";
    if (!write_file(dir / "korvs_test_unpatched.gba", source.data(), source.size()) ||
        !write_file(dir / "korvs_test_patched.gba", target.data(), target.size()) ||
        !write_file(dir / "korvs_test.bps", patch.data(), patch.size()) ||
        !write_file(dir / "release.txt", release.data(), release.size())) {
        std::fprintf(stderr, "make_test_release: cannot write into %s\n", argv[3]);
        return 1;
    }
    return 0;
}
