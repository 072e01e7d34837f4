// Names in a folder held by something other than a regular file, for the
// writers that must refuse them: a link to the file "victim" (which holds
// kVictimText), a link to nothing ("nowhere" stays missing), a folder, a
// FIFO, and the device /dev/null. Each comes with the words
// replace_refusal gives for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel_test {

inline constexpr const char* kVictimText = "not the writer's";

struct NonRegularName {
    std::string path;
    const char* what;
};

inline std::vector<NonRegularName> plant_non_regular_names(const std::string& folder)
{
    namespace fs = std::filesystem;
    const auto at = [&](const char* name) { return folder + "/" + name; };
    std::ofstream(at("victim")) << kVictimText;
    fs::create_symlink(at("victim"), at("link.state"));
    fs::create_symlink(at("nowhere"), at("dangling.state"));
    fs::create_directory(at("folder.state"));
    EXPECT_EQ(::mkfifo(at("fifo.state").c_str(), 0644), 0);
    return {
        {at("link.state"), "a symbolic link"},
        {at("dangling.state"), "a symbolic link"},
        {at("folder.state"), "a folder"},
        {at("fifo.state"), "a FIFO"},
        {"/dev/null", "a device"},
    };
}

}  // namespace ostrel_test
