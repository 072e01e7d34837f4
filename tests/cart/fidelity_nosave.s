@ The memory fidelity cartridge without a save chip: no save library string,
@ so the save area has nothing on it (check 4 expects reads of 0xFF).
        .equ NO_SAVE_CHIP, 1
        .include "fidelity_mem.s"
