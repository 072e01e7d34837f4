/*
 * Ends the process in a fixed order: the stop line is printed and flushed before the hook runs, so
 * it is out whatever the hook does, and abort() comes last.
 */
#include "runtime/core/fatal_stop.h"

#include <cstdio>
#include <cstdlib>

#include "platform/printable_text.h"

namespace {

RuntimeFatalHook g_fatal_hook = nullptr;
void* g_fatal_context = nullptr;
bool g_fatal_stopping = false;
std::string g_fatal_note;

}  // namespace

void runtime_set_fatal_hook(RuntimeFatalHook hook, void* context)
{
    g_fatal_hook = hook;
    g_fatal_context = context;
    g_fatal_stopping = false;
}

void runtime_set_fatal_note(const std::string& note)
{
    // The note quotes paths; none of their bytes reach the terminal as
    // control codes.
    g_fatal_note = ostrel::printable_text(note);
}

void runtime_fatal_stop(uint32_t pc)
{
    if (g_fatal_note.empty()) {
        std::fprintf(stderr, "[ostrel:runtime] fatal stop at pc=0x%08X\n", pc);
    } else {
        std::fprintf(stderr, "[ostrel:runtime] fatal stop at pc=0x%08X (%s)\n", pc, g_fatal_note.c_str());
    }
    std::fflush(stderr);
    // The flag is set before the call, so a hook that itself stops fatally comes back here, skips
    // this block and reaches abort() instead of recursing.
    if (!g_fatal_stopping && g_fatal_hook != nullptr) {
        g_fatal_stopping = true;
        g_fatal_hook(g_fatal_context);
    }
    std::fflush(stdout);
    std::abort();
}
