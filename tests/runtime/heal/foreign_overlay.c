/* Libraries that stand in the overlay cache where an overlay of
 * sum_plus_seven (0x08000100) belongs but break one rule of the overlay
 * interface, chosen by the FOREIGN_* definition. */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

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
