@ The tone cartridge at 32,768 Hz (SOUNDBIAS resolution 0).
        .equ RESOLUTION, 0
        .include "tone.inc"
