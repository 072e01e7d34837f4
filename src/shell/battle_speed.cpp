/*
 * Turns the effective battle speed into the emulation speed factor for the current mode, and maps
 * speeds to indexes in the step table.
 */
#include "shell/battle_speed.h"

#include <cmath>

#include "platform/env_switch.h"
#include "session/loop/audio_resampler.h"
#include "shell/settings.h"

namespace korvs {

void battle_speed_apply(uint32_t mode)
{
    static const bool always = ostrel::env_is_set("KORVS_BATTLE_SPEED_ALWAYS");
    g_emulation_speed = (mode == 9 || mode == 10 || always) ? battle_speed_effective() : 1.0;
}

int battle_speed_nearest_step(double speed)
{
    int best = 0;
    for (int i = 1; i < kBattleSpeedStepCount; ++i) {
        // The strict comparison keeps the earlier step on a tie: 1.125 lies 0.125 from both 1.0
        // and 1.25, giving index 0.
        if (std::fabs(kBattleSpeedSteps[i] - speed) < std::fabs(kBattleSpeedSteps[best] - speed)) best = i;
    }
    return best;
}

int battle_speed_step_index()
{
    return battle_speed_nearest_step(battle_speed_effective());
}

}  // namespace korvs
