// The shell's own settings (korvs_settings.ini beside the program): the
// widescreen view, the frame-rate counter, the battle speed and the mod
// switches, read lazily on first use and rewritten whole on every change;
// and the one-run battle-speed override from the command line.
//
// File format, one setting per line, matched by its beginning (anything
// else is ignored):
//   widescreen=<c>     on only when c is '1'
//   fps_counter=<c>    on only when c is '1'
//   battle_speed=<x>   the number as strtod reads it (none: 0)
//   mod.<id>=<c>       mod switch <id> (text up to the first '='), on when c is '1'
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvs {

inline constexpr double kBattleSpeedMin = 1.0;
inline constexpr double kBattleSpeedMax = 3.0;

// x limited to 1.0..3.0; a value that is not a number counts as 1.0.
double battle_speed_clamp(double x);

// One settings file and its values. The process-wide functions below use a
// single instance on settings_path().
class ShellSettings {
public:
    explicit ShellSettings(std::string path) : path_(std::move(path)) {}

    // Reads the file on the first call only; a missing or unreadable file
    // leaves the defaults and is not retried.
    void load();
    // Writes the whole file through a temporary; a failure leaves the
    // values in memory only.
    bool save() const;

    bool widescreen();
    bool fps_counter();
    // The stored value limited to 1.0..3.0.
    double battle_speed();
    // The value as stored (not limited).
    double battle_speed_stored();
    bool mod_enabled(const std::string& id, bool fallback);

    void set_widescreen(bool on);
    void set_fps_counter(bool on);
    void set_battle_speed(double x);  // stored limited to 1.0..3.0
    void set_mod_enabled(const std::string& id, bool on);

    const std::string& path() const { return path_; }
    // The file's text as save() writes it.
    std::string text() const;

private:
    void apply_line(const char* line);

    std::string path_;
    bool loaded_ = false;
    bool widescreen_ = true;
    bool fps_counter_ = false;
    double battle_speed_ = 1.5;
    std::map<std::string, bool> mods_;  // byte-wise order of the ids
};

// SDL's base path of the program followed by "korvs_settings.ini"; the bare
// file name when SDL knows none.
std::string settings_path();

void settings_load();
void settings_save();
bool settings_widescreen();
bool settings_fps_counter();
double settings_battle_speed();
bool settings_mod_enabled(const std::string& id, bool fallback);
void settings_set_widescreen(bool on);
void settings_set_fps_counter(bool on);
void settings_set_battle_speed(double x);
void settings_set_mod_enabled(const std::string& id, bool on);

// The command-line override for this run (never saved): x limited to
// 1.0..3.0.
void battle_speed_set_override(double x);
// The override when one is set, else settings_battle_speed().
double battle_speed_effective();
inline constexpr const char* kBattleSpeedOption = "--battle-speed";

// Consumes the first "--battle-speed <x>" or "--battle-speed=<x>" from
// args[1...]; a later occurrence stays. A value that is not a number sets
// no override.
void battle_speed_parse_args(std::vector<std::string>& args);

}  // namespace korvs
