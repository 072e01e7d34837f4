// The per-game configuration file (game.toml by default) and its region
// overlays: a line-oriented subset of TOML with tables, key = value pairs,
// comments and double-quoted strings.
#pragma once

#include <cstddef>
#include <string>

#include "session/start/session_config.h"

namespace ostrel {

// Reads one file and applies it to `config`. False when the file cannot be
// opened, a line of the tables it reads is no key = value (or a header is
// never closed), or a value is not of its key's kind; *error, when given,
// names the file, the line and what was expected. Settings from lines
// before the failure stay applied. The main file's
// [game] default_region goes to *region when asked for.
bool config_load_toml(const std::string& path, SessionConfig* config, std::string* region, std::string* error);

// The text without leading and trailing white space.
std::string config_trim(const char* text, size_t length);

// `value` as a path: joined to `folder` unless absolute, then lexically
// normalised.
std::string config_resolve_path(const std::string& folder, const std::string& value);

// The configuration stage: config.config_path (a missing file is no error)
// and then config/<region>.toml, config/<short_name>_<region>.toml and
// config/<short name without underscores>_<region>.toml beside it.
bool load_session_config(SessionConfig* config, std::string* error);

}  // namespace ostrel
