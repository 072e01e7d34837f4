// The program entry's steps up to the session on the test release: prints
// "cwd <folder>" and then "arg <text>" for each entry the session would get.
#include <cstdio>
#include <filesystem>

#include "shell/program_entry.h"

int main(int argc, char** argv)
{
    korvs::shell_pick_working_folder();
    const korvs::ArgList args = korvs::shell_session_args(argc, argv);
    std::printf("cwd %s\n", std::filesystem::current_path().string().c_str());
    for (const std::string& a : args) std::printf("arg %s\n", a.c_str());
    return 0;
}
