/*
 * Returns a key recording to its idle state and closes its output stream.
 */
#include "session/record/input_state.h"

namespace ostrel {

void InputRecord::close()
{
    active = false;
    path.clear();
    text.clear();
    written = 0;
    to_stream = false;
    stream.close();
    stream_error = 0;
}

}  // namespace ostrel
