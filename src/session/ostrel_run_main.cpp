// ostrel-run: the framework's own program for cartridges other than the
// game; ostrel-run-native is the same program linked with one cartridge's
// translation. It takes the framework's whole command line and runs the
// session on a thread with a large stack (the machine lives in run_game's
// frame and guest calls nest as host calls).
#include <cstdio>
#include <cstdlib>

#include "session/guest_thread.h"
#include "session/start/machine_setup.h"

int main(int argc, char** argv)
{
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
    std::fflush(stdout);
    return result;
}
