/* Guest memory access from translated code, and its data access costs.
 * Belongs to the translated-code interface: runtime_arm.h includes it at this
 * point of its declarations; include runtime_arm.h, not this file. */
#ifndef OSTREL_RUNTIME_GUEST_MEMORY_H
#define OSTREL_RUNTIME_GUEST_MEMORY_H

uint32_t bus_read_u32(uint32_t addr);
uint16_t bus_read_u16(uint32_t addr);
uint8_t bus_read_u8(uint32_t addr);
void bus_write_u32(uint32_t addr, uint32_t value);
void bus_write_u16(uint32_t addr, uint16_t value);
void bus_write_u8(uint32_t addr, uint8_t value);
uint32_t runtime_mem_cycles(uint32_t addr, uint32_t width, uint32_t sequential);

#endif /* OSTREL_RUNTIME_GUEST_MEMORY_H */
