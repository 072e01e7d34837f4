/*
 * Defines the shared speed factor, at real time until something writes it.
 */
#include "session/record/emulation_speed.h"

double g_emulation_speed = 1.0;
