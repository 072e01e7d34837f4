/* Libraries that stand in the overlay cache where an overlay of
 * sum_plus_seven (0x08000100) belongs but break one rule of the overlay
 * interface, chosen by the FOREIGN_* definition. Each one, once loaded,
 * writes "ran" to the file OSTREL_TEST_PLANTED_MARKER names: that is how
 * the tests see whether a planted library's code ever ran. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

__attribute__((constructor)) static void planted_code_runs(void)
{
    const char* marker = getenv("OSTREL_TEST_PLANTED_MARKER");
    FILE* f = marker ? fopen(marker, "w") : NULL;
    if (f) {
        fputs("ran", f);
        fclose(f);
    }
}

#ifndef FOREIGN_NO_ABI
EXPORT uint32_t overlay_abi(void)
{
#ifdef FOREIGN_ABI
    return FOREIGN_ABI;
#else
    return 6u;
#endif
}
#endif

#ifndef FOREIGN_NO_INIT
EXPORT void overlay_init(const void* table)
{
    (void)table;
}
#endif

#ifndef FOREIGN_NO_FUNC
EXPORT void func_08000100(void) {}
#endif
