// Interactive open-file picker.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// Picker options: the file must exist, its folder must exist, and the
// process's current folder is left alone.
inline constexpr uint32_t kOpenFileMustExist = 0x1000;
inline constexpr uint32_t kOpenPathMustExist = 0x0800;
inline constexpr uint32_t kOpenNoChangeDir = 0x0008;
inline constexpr uint32_t kOpenFileDefaultFlags = kOpenFileMustExist | kOpenPathMustExist | kOpenNoChangeDir;

struct OpenFileRequest {
    // Pairs of display text and pattern list, each NUL-terminated, the list
    // ended by an empty string; null means "All Files" / "*.*".
    const char* filter = nullptr;
    const char* title = "";
    uint32_t flags = kOpenFileDefaultFlags;
};

// Whether this platform has a picker to show; without one every request is
// cancelled at once and callers say so without mentioning a dialog.
bool file_dialog_available();

// True with the chosen path in *path; false when the user cancels or no
// picker exists on this platform (on Linux it cancels at once).
bool open_file_dialog(const OpenFileRequest& request, std::string* path);

}  // namespace ostrel
