// game.toml reader: the bytes as a configuration file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_temp_file.h"
#include "session/start/game_toml.h"

// Writes each input to one temporary file kept for the whole process, then loads it into fresh
// output objects; the result is ignored because rejected text is an ordinary outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ostrel_fuzz::TempFile file("ostrel-fuzz-game", ".toml");
    ostrel::SessionConfig config;
    std::string region;
    std::string error;
    std::vector<std::string> warnings;
    ostrel::config_load_toml(file.write(data, size), &config, &region, &error, &warnings);
    return 0;
}
