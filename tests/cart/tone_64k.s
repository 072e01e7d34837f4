@ The tone cartridge at 65,536 Hz (SOUNDBIAS resolution 1).
        .equ RESOLUTION, 1
        .include "tone.inc"
