// Replacing a whole file so that it is always either the old bytes or the
// new ones: the bytes go to "<file>.tmp" in the file's real folder, are
// synced, and the temporary is renamed over the file in one step.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel {

// The step of a replace that failed.
enum class ReplaceStep {
    kNone,    // the file was replaced
    kOpen,    // the temporary could not be created (nothing was left behind)
    kWrite,   // writing, syncing or closing the temporary (it was removed)
    kRename,  // the temporary could not take the file's name (it is kept)
};

struct ReplaceResult {
    ReplaceStep failed = ReplaceStep::kNone;
    int error = 0;          // errno of the failed step
    std::string temp_path;  // the temporary that was used

    bool ok() const { return failed == ReplaceStep::kNone; }
};

// The file a replace of `path` writes: `path` itself, or, when it is a
// symbolic link, the file at the end of its chain of links (which need not
// exist yet), so the link stays and its target is updated.
std::string replace_target_path(const std::string& path);

// The temporary beside that file: replace_target_path(path) + ".tmp".
std::string replace_temp_path(const std::string& path);

// Writes `size` bytes to the temporary and renames it over the target. A
// stale temporary is removed first unless it is a folder; the temporary is
// created afresh, never through a link, with the mode of the file it
// replaces (0666 less the umask for a new file). The folder is not created.
ReplaceResult replace_file(const std::string& path, const void* data, size_t size);

}  // namespace ostrel
