/*
 * Closes the trace and sound files with their owners; a repeated trace close does nothing.
 */
#include "session/record/file_state.h"

namespace ostrel {

WramTrace::~WramTrace()
{
    close();
}

void WramTrace::close()
{
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    regions.clear();
}

SoundDump::~SoundDump()
{
    if (file != nullptr) std::fclose(file);
}

}  // namespace ostrel
