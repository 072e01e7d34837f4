// ostrel-run: the framework's own program for cartridges other than the
// game; ostrel-run-native is the same program linked with one cartridge's
// translation. It takes the framework's whole command line and runs the
// session on a thread with a large stack (the machine lives in run_game's
// frame and guest calls nest as host calls).
#include <cstdio>
#include <cstdlib>

#include "platform/program_info.h"
#include "platform/standard_output.h"
#include "session/guest_thread.h"
#include "session/start/command_line.h"
#include "session/start/machine_setup.h"

namespace {

#if defined(OSTREL_NATIVE_CART)
constexpr const char* kProgram = "ostrel-run-native";
constexpr const char* kUsage = "ostrel-run-native --rom FILE --rom-sha1 HEX [--bios FILE] [options] [game.toml]";
constexpr const char* kAbout =
    "Runs the one cartridge this program was built with, its code translated ahead of time (pass that image's\n"
    "--rom-sha1); code without a translated function runs in the interpreter. A FILE argument names the\n"
    "configuration file, as --config FILE. Without --frames or --steps it plays in a window where a display\n"
    "can be opened, else runs one frame.";
#else
constexpr const char* kProgram = "ostrel-run";
constexpr const char* kUsage = "ostrel-run --rom FILE --rom-sha1 HEX [--bios FILE] [options] [game.toml]";
constexpr const char* kAbout =
    "Runs a cartridge in the interpreter. A FILE argument names the configuration file, as --config FILE.\n"
    "Without --frames or --steps it plays in a window where a display can be opened, else runs one frame.";
#endif

ostrel::ProgramHelp help()
{
    return ostrel::session_program_help(kUsage, kAbout);
}

}  // namespace

int main(int argc, char** argv)
{
    // A pipe whose reader went away is a failed write, never the end of the process.
    ostrel::ignore_pipe_signal();
    if (ostrel::answer_program_info(argc, argv, kProgram, help)) return 0;
#if !defined(OSTREL_NATIVE_CART)
    // No translated code is linked into this program: every guest
    // instruction goes through the interpreter unless the user says otherwise.
    // A native runner (OSTREL_NATIVE_CART) links its cartridge's translation
    // and runs it unless OSTREL_FORCE_INTERP is set.
    if (std::getenv("OSTREL_FORCE_INTERP") == nullptr) {
        setenv("OSTREL_FORCE_INTERP", "1", 1);
        ostrel::machine_note_default_force_interp("ostrel-run");
    }
#endif

    const ostrel::RunOptions options{};
    const int result = ostrel::run_game_on_guest_thread(argc, argv, options, "ostrel-run:");
    return ostrel::flush_stdout() ? result : 1;
}
