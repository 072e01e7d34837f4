// ostrel-gen's configuration reader: the bytes as TOML text; a configuration
// that parses is then applied to a finder over a small ROM image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"
#include "armv4t/arm_codegen/gen_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes(0x1000);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        return bytes;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    ostrel::GenConfig config;
    std::string error;
    if (!ostrel::parse_gen_config(text, "game.toml", config, error)) return 0;
    ostrel::FunctionFinder finder(image.data(), image.size(), 0x08000000);
    ostrel::apply_gen_config(config, finder, error);
    return 0;
}
