// The end of the process on a fatal guest condition (an instruction the
// runtime cannot execute, a broken call-return stack, a trip wire): one
// tagged line with the pc, the session's save flush, then abort().
#ifndef OSTREL_RUNTIME_FATAL_STOP_H
#define OSTREL_RUNTIME_FATAL_STOP_H

#include <cstdint>
#include <string>

// The session's last words before a fatal stop (its save flush). The session
// fills the slot once the save can be flushed and empties it at its end.
using RuntimeFatalHook = void (*)(void* context);
void runtime_set_fatal_hook(RuntimeFatalHook hook, void* context);

// What the fatal-stop line adds in parentheses (the session names an input
// that is the likely cause there), its control bytes escaped; empty: nothing.
void runtime_set_fatal_note(const std::string& note);

// Prints "[ostrel:runtime] fatal stop at pc=0x%08X" (and the note) on
// standard error, runs the fatal hook (once, even when the hook itself stops
// fatally) and aborts. Setting the hook arms it afresh.
[[noreturn]] void runtime_fatal_stop(uint32_t pc);

#endif  // OSTREL_RUNTIME_FATAL_STOP_H
