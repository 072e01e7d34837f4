#include "session/record/input_state.h"

namespace ostrel {

InputRecord::~InputRecord()
{
    close();
}

void InputRecord::close()
{
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    active = false;
}

}  // namespace ostrel
