// The observe server's one-slot mailbox (ObserveMailbox): the server's
// thread posts a request and waits, the host pump serves it on the emulation
// thread.
#pragma once

#include <string>

#include "session/record/loop_state.h"

namespace ostrel {

struct Session;

// Publishes the request and waits until the emulation thread served it;
// false with "shutting down" or "another request pending" when it could not.
bool observe_mailbox_post(ObserveMailbox& box, ObserveRequest& request, std::string& error);
// On the emulation thread (host pump): serves a pending request, if any.
void observe_mailbox_serve(Session& s);

}  // namespace ostrel
