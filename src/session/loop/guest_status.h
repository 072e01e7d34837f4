// The copies of the guest's status (GuestStatusCopy) that the thread running
// the guest publishes after each step and other threads read without a lock.
#pragma once

#include <cstdint>

#include "session/record/loop_state.h"

namespace ostrel {

struct Session;

// On the thread that runs the guest, after it ran.
void guest_status_publish(GuestStatusCopy& copy, const Session& s);
uint64_t guest_status_load(const uint64_t& field);
uint32_t guest_status_load(const uint32_t& field);

}  // namespace ostrel
