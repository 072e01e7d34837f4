/*
 * Builds a session's starting settings by laying the shell's RunOptions over the built-in
 * defaults, and turns the raw gyro calibration into a usable factor for the log line.
 */
#include "session/record/session_config.h"

#include <cmath>

#ifndef OSTREL_BIOS_SHA1
#define OSTREL_BIOS_SHA1 ""
#endif

namespace ostrel {

const char* const kBuiltinBiosSha1 = OSTREL_BIOS_SHA1;

std::string lowercase_string(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

SessionConfig session_config_defaults(const RunOptions& options)
{
    SessionConfig config;
    // A null, empty or zero option leaves the SessionConfig default standing.
    if (options.title != nullptr && options.title[0] != '\0') config.short_name = options.title;
    if (options.rom_sha1 != nullptr && options.rom_sha1[0] != '\0')
        config.rom_sha1 = lowercase_string(options.rom_sha1);
    if (options.rom_crc32 != 0) config.rom_crc32 = options.rom_crc32;
    if (options.bios_sha1 != nullptr && options.bios_sha1[0] != '\0')
        config.bios_sha1 = lowercase_string(options.bios_sha1);
    return config;
}

float effective_gyro_calibration(const RunOptions& options)
{
    const float c = options.gyro_calibration;
    // NaN, infinity, zero and negative values give 1.0, so a zeroed RunOptions leaves the
    // sensitivity unscaled.
    return (std::isfinite(c) && c > 0.0f) ? c : 1.0f;
}

void log_gyro_calibration(const RunOptions& options, float gyro_sensitivity, std::FILE* out)
{
    const float calibration = effective_gyro_calibration(options);
    if (calibration == 1.0f || options.log_gyro == 0) return;
    // A sensitivity of 0.25 with calibration 2.0 prints user=0.25x calibration=2.00
    // effective=0.50x.
    std::fprintf(out, "gyro_sensitivity: user=%.2fx calibration=%.2f effective=%.2fx\n",
                 static_cast<double>(gyro_sensitivity), static_cast<double>(calibration),
                 static_cast<double>(gyro_sensitivity * calibration));
}

}  // namespace ostrel
