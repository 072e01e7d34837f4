#include "session/loop/host_pump.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "session/session.h"
#include "session/start/session_config.h"

namespace ostrel {

std::string replace_path_extension(const std::string& path, const std::string& extension)
{
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string component = path.substr(start);
    const size_t dot = component.find_last_of('.');
    const bool none = component == "." || component == ".." || dot == std::string::npos || dot == 0;
    if (none) return path + extension;
    return path.substr(0, start + dot) + extension;
}

std::string savestate_slot_path(const SessionConfig& config, int slot)
{
    return replace_path_extension(config.rom_path, ".state" + std::to_string(slot));
}

std::string suspend_state_path(const SessionConfig& config)
{
    return replace_path_extension(config.rom_path, ".suspend.state");
}

std::string suspend_pending_path(const SessionConfig& config)
{
    return replace_path_extension(config.rom_path, ".suspend.pending");
}

void suspend_clear_pending(const SessionConfig& config)
{
    std::error_code ec;
    std::filesystem::remove(suspend_pending_path(config), ec);
}

void host_pump(Session& s)
{
    if (!s.config().window) return;
    // Window sessions are refused at set-up until a host window exists, so
    // a pass here only counts itself.
    s.pump_count += 1;
}

}  // namespace ostrel
