// The game port's entry: help and version, the working folder, the launcher, the shell's
// own options, default arguments, the run options, then the session.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/program_info.h"
#include "platform/standard_output.h"
#include "session/guest_thread.h"
#include "session/record/run_options.h"
#include "shell/present_overlay.h"
#include "shell/program_entry.h"
#include "shell/run_options_fill.h"
#include "shell/widescreen.h"

int main(int argc, char** argv)
{
    // Output goes wherever the process was started with it (a terminal, a
    // pipe or nowhere); there is no console to attach to. A pipe whose reader
    // went away is a failed write, never the end of the process.
    ostrel::ignore_pipe_signal();
    if (ostrel::answer_program_info(argc, argv, korvs::kProgramName, korvs::shell_program_help)) return 0;
    korvs::shell_pick_working_folder();
    korvs::ArgList args = korvs::shell_session_args(argc, argv);

    std::vector<char*> session_argv;
    session_argv.reserve(args.size() + 1);
    for (std::string& a : args) session_argv.push_back(a.data());
    session_argv.push_back(nullptr);

    ostrel::RunOptions options{};
    korvs::fill_run_options(options);
    korvs::widescreen_install_hooks(options);
    korvs::overlay_install_hooks(options);

    const int result =
        ostrel::run_game_on_guest_thread(static_cast<int>(args.size()), session_argv.data(), options, "[korvs]");
    options.netplay_host.reset();
    return ostrel::flush_stdout() ? result : 1;
}
