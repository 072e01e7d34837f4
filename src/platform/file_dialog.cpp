#include "platform/file_dialog.h"

namespace ostrel {

// No desktop picker on this platform: every request is cancelled.
bool file_dialog_available()
{
    return false;
}

bool open_file_dialog(const OpenFileRequest&, std::string*)
{
    return false;
}

}  // namespace ostrel
