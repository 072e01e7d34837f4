/*
 * Resolves the kernel's /proc/self/exe link on each call and takes the folder from that path; a
 * failed lookup gives an empty string, not an exception.
 */
#include "platform/exe_path.h"

#include <filesystem>
#include <system_error>

namespace ostrel {

std::string executable_path()
{
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string executable_folder()
{
    const std::string exe = executable_path();
    if (exe.empty()) return std::string();
    return std::filesystem::path(exe).parent_path().string();
}

}  // namespace ostrel
