// The recompilation cache on disk. A backend's folder,
// <root>/<ROM SHA-1>/<backend>/<platform>/abi6-ram3 (overlay_cache_dir),
// holds for each key:
//   <key>.so         the overlay library
//   <key>.so.sha256  its SHA-256, 64 lower-case hexadecimal digits and a
//                    newline, recorded when the library was built
//   <key>.c          the generated source
//   <key>.log        the compiler's output
// Nothing is loaded from it unless every folder from the root down and the
// library itself belong to this user (or root), are writable by no one else
// and are not symbolic links, and the library's bytes match the digest
// recorded for it. Whatever is refused gets one "[ostrel:heal]" line on
// standard error.
#ifndef OSTREL_RUNTIME_OVERLAY_CACHE_H
#define OSTREL_RUNTIME_OVERLAY_CACHE_H

#include <string>

#include "platform/private_files.h"

namespace ostrel {

// Prints "[ostrel:heal] " + text and a newline on standard error.
void overlay_cache_report(const std::string& text);

// The backend folder cache_dir (made by overlay_cache_dir from
// <root>/<ROM SHA-1>), opened with every folder from the root down checked;
// with create, missing folders are made with mode 0700. A refused folder
// leaves "cache root \"<root>\" refused: <reason>" or "cache folder
// \"<folder>\" refused: <reason>" in *refusal (when given).
PrivateEntry overlay_cache_open(const std::string& cache_dir, bool create, std::string* refusal);

// overlay_cache_open, with a refusal reported; true when the folder is open.
bool overlay_cache_usable(const std::string& cache_dir, bool create, std::string* refusal);

// The library `name` (in the folder dir_fd, whose path is dir) opened for
// loading when it is private and matches its recorded digest. Anything else
// there is reported and removed with its digest, so the key can be built
// again; the result is then not ok() (missing() when nothing was there).
PrivateEntry overlay_cache_take(int dir_fd, const std::string& dir, const std::string& name);

// Records the SHA-256 of the built library temp_name as name + ".sha256",
// through a temporary of this process and a rename. *error gets the reason
// of a failure.
bool overlay_cache_record_digest(int dir_fd, const std::string& dir, const std::string& temp_name,
                                 const std::string& name, std::string* error);

// Removes the library `name` and its digest, whatever stands at their
// names (a folder with all in it, a link but not its target); false when
// either is still there.
bool overlay_cache_remove(int dir_fd, const std::string& name);

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_OVERLAY_CACHE_H
