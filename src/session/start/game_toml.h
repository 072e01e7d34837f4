// The per-game configuration file (game.toml by default) and its region
// overlays: a line-oriented subset of TOML with tables, key = value pairs,
// comments and double-quoted strings; and the value readers the file and
// the command line share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/record/session_config.h"

namespace ostrel {

// Reads one file and applies it to `config`. A leading UTF-8 byte-order
// mark is skipped. False when the file cannot be opened or a [save] type or
// size is invalid; *error, when given, names the file. Settings from lines
// before the failure stay applied. A line of the tables it reads that sets
// nothing, a value that is ignored or read as false or 0, a value that keeps
// a '"' never closed, and a key given again (saying what the later line did:
// its value is used, an empty or TBD one empties a text or digest key or reads
// as false or 0, or it changes nothing) get one warning naming the file and
// the line: into *warnings when given, otherwise printed at once as a
// "[ostrel:runtime] warning: " line. The last line of a key wins.
// The main file's [game] default_region goes to *region when asked for.
bool config_load_toml(const std::string& path, SessionConfig* config, std::string* region, std::string* error,
                      std::vector<std::string>* warnings = nullptr);

// The text without leading and trailing white space.
std::string config_trim(const char* text, size_t length);

// `value` as a path: joined to `folder` unless absolute, then lexically
// normalised.
std::string config_resolve_path(const std::string& folder, const std::string& value);

// The configuration stage: config.config_path (a missing file is no error)
// and then config/<region>.toml, config/<short_name>_<region>.toml and
// config/<short name without underscores>_<region>.toml beside it; the
// warnings of every file as config_load_toml gives them.
bool load_session_config(SessionConfig* config, std::string* error, std::vector<std::string>* warnings = nullptr);

// Automatic base (0x hex, leading 0 octal, else decimal), optional leading
// white space and sign; the whole text must be used and the value must fit
// in 32 bits (anything beyond fails). `out` is written only on success.
bool parse_int_value(const char* text, size_t length, int32_t* out);

// A finite decimal or hexadecimal floating-point number using the whole text.
bool parse_float_value(const char* text, size_t length, float* out);

// Hexadecimal CRC text with an optional 0x/0X prefix; anything empty,
// malformed or wider than 32 bits gives 0 (no CRC check).
uint32_t parse_crc32_text(const std::string& text);

}  // namespace ostrel
