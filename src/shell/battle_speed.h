// Battle speed: the framework's speed factor follows the user's battle speed
// in battles and is 1.0 elsewhere.
#pragma once

#include <cstdint>

namespace korvs {

inline constexpr int kBattleSpeedStepCount = 6;
inline constexpr double kBattleSpeedSteps[kBattleSpeedStepCount] = {1.0, 1.25, 1.5, 1.75, 2.0, 3.0};
inline constexpr const char* kBattleSpeedLabels[kBattleSpeedStepCount] = {"1.0x",  "1.25x", "1.5x",
                                                                          "1.75x", "2.0x",  "3.0x"};

// Once per frame with the game's mode word: g_emulation_speed becomes the
// effective battle speed in modes 9 and 10 (or always, when
// KORVS_BATTLE_SPEED_ALWAYS is set; looked up once), else 1.0.
void battle_speed_apply(uint32_t mode);

// The step nearest to `speed`; on equal distance the lower one.
int battle_speed_nearest_step(double speed);

// The step nearest to battle_speed_effective().
int battle_speed_step_index();

}  // namespace korvs
