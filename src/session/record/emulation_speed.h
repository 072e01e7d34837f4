// The session's speed factor.
#pragma once

// Speed factor of the session (1.0 = real time); the game shell writes it
// every frame, the frame pacer and the audio resampler read it.
extern double g_emulation_speed;
