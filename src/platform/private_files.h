// Folders and files that only this user can change: owned by the effective
// user or by root, writable by neither their group nor others, and not
// symbolic links. Each entry is opened without following a link and checked
// with fstat on the descriptor that is then used, so nothing can be swapped
// between the check and the use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace ostrel {

// One opened folder or file, or why it could not be had.
class PrivateEntry {
public:
    PrivateEntry() = default;
    PrivateEntry(PrivateEntry&& other) noexcept;
    PrivateEntry& operator=(PrivateEntry&& other) noexcept;
    PrivateEntry(const PrivateEntry&) = delete;
    PrivateEntry& operator=(const PrivateEntry&) = delete;
    ~PrivateEntry();

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // No entry of that name (problem() is then "missing").
    bool missing() const { return missing_; }
    // Empty when ok(): "missing", "a symbolic link", "not a folder", "not a
    // regular file", "owned by uid N", "writable by its group", "writable by
    // others", or the system's text of an open error.
    const std::string& problem() const { return problem_; }

    static PrivateEntry opened(int fd);
    static PrivateEntry failed(std::string problem, bool missing = false);

private:
    int fd_ = -1;
    bool missing_ = false;
    std::string problem_;
};

// What keeps an entry of this status from being private; empty when nothing.
std::string private_status_problem(const struct stat& st);

// The folder `name` (a path; its last part is not followed) relative to the
// folder at_fd (AT_FDCWD: the working folder).
PrivateEntry open_private_folder(int at_fd, const std::string& name);
// The regular file `name` in the folder dir_fd, opened for reading without
// blocking on a FIFO or a device.
PrivateEntry open_private_file(int dir_fd, const std::string& name);

// The folder root, then each folder of `below` ('/'-separated names) in
// turn, each checked; the last one on success. With `create`, a missing
// folder is made (mode 0700) in its checked parent. *failed_path (when
// given) gets the path of the folder that failed.
PrivateEntry open_private_folder_chain(const std::string& root, const std::string& below, bool create,
                                       std::string* failed_path);

// Removes whatever stands at `name` in the folder dir_fd: a file or a link
// (never what it points to), or a folder with everything in it, links inside
// removed as links. True when nothing is left at that name.
bool remove_entry_at(int dir_fd, const std::string& name);

// The whole file behind fd, from offset 0, when it holds at most max_size
// bytes; false on an error, a short read or a larger file.
bool read_descriptor(int fd, uint64_t max_size, std::vector<uint8_t>* out);

}  // namespace ostrel
