/*
 * Opens folders and files relative to a folder descriptor and accepts them only after checking
 * what was opened. A successful openat goes to checked, a failed one to open_failure, and both
 * answer with a PrivateEntry, which owns its descriptor and closes it when destroyed or
 * overwritten. open_private_folder_chain uses each checked folder as the base for opening the next
 * name, so a step never walks the whole path again. Removal also descends by descriptor, and
 * read_descriptor only borrows the one it is given.
 */
#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// Why openat failed, in the words of PrivateEntry::problem.
PrivateEntry open_failure(int at_fd, const std::string& name, int error, bool folder)
{
    // The caller passes errno as an argument because the fstatat below may overwrite it. That
    // second look only picks a clearer message; the entry has already been refused.
    if (error == ENOENT) return PrivateEntry::failed("missing", true);
    struct stat st;
    if (::fstatat(at_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return PrivateEntry::failed("a symbolic link");
        if (folder && !S_ISDIR(st.st_mode)) return PrivateEntry::failed("not a folder");
    }
    return PrivateEntry::failed(std::strerror(error));
}

// The descriptor when its entry is private and of the wanted kind.
PrivateEntry checked(int fd, bool folder)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        return PrivateEntry::failed(std::strerror(error));
    }
    std::string problem;
    if (folder && !S_ISDIR(st.st_mode)) problem = "not a folder";
    if (!folder && !S_ISREG(st.st_mode)) problem = "not a regular file";
    // Kind comes before ownership and mode, so a folder opened as a file is reported as "not a
    // regular file" whoever owns it.
    if (problem.empty()) problem = private_status_problem(st);
    if (!problem.empty()) {
        ::close(fd);
        return PrivateEntry::failed(problem);
    }
    return PrivateEntry::opened(fd);
}

// Makes path and its missing parents with mode 0700.
void make_folders(const std::string& path)
{
    size_t pos = 0;
    for (;;) {
        // Searching from pos + 1 steps over a leading '/': "/a/b" makes "/a", then "/a/b".
        pos = path.find('/', pos + 1);
        const std::string part = pos == std::string::npos ? path : path.substr(0, pos);
        // The result is ignored because an existing folder also makes mkdir fail. The caller opens
        // the path afterwards, and that decides whether it is usable.
        if (!part.empty()) ::mkdir(part.c_str(), 0700);
        if (pos == std::string::npos) return;
    }
}

// Folders nested deeper than this are not removed (nor recursed into).
constexpr int kRemoveDepthMax = 64;

bool remove_entry_below(int dir_fd, const std::string& name, int depth)
{
    // Unlinking first handles files and links without opening them. On a folder it fails with
    // EISDIR on Linux or EPERM under POSIX, and only those two errors lead on to the recursion.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    if ((errno != EISDIR && errno != EPERM) || depth >= kRemoveDepthMax) return false;
    // A folder: opened without following a link, its entries listed first
    // and then removed, then the folder itself.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return false;
    }
    // Names are collected before anything is removed, since changing a folder during readdir can
    // leave it unspecified which entries are returned.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    // Failures of single children are not collected: one left behind keeps the folder non-empty,
    // so the final AT_REMOVEDIR fails and reports it. The descriptor now belongs to the DIR
    // stream, and closedir closes it.
    for (const std::string& child : names) remove_entry_below(::dirfd(folder), child, depth + 1);
    ::closedir(folder);
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool remove_entry_at(int dir_fd, const std::string& name)
{
    return remove_entry_below(dir_fd, name, 0);
}

PrivateEntry::PrivateEntry(PrivateEntry&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), missing_(other.missing_), problem_(std::move(other.problem_))
{
}

PrivateEntry& PrivateEntry::operator=(PrivateEntry&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far is closed before the new one is taken over; the exchange
        // leaves the source at -1, so just one object closes it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        missing_ = other.missing_;
        problem_ = std::move(other.problem_);
    }
    return *this;
}

PrivateEntry::~PrivateEntry()
{
    if (fd_ >= 0) ::close(fd_);
}

PrivateEntry PrivateEntry::opened(int fd)
{
    PrivateEntry e;
    e.fd_ = fd;
    return e;
}

PrivateEntry PrivateEntry::failed(std::string problem, bool missing)
{
    PrivateEntry e;
    e.problem_ = std::move(problem);
    e.missing_ = missing;
    return e;
}

std::string private_status_problem(const struct stat& st)
{
    // The first problem found is the one reported: owner, then others, then group. Mode 0777 owned
    // by this user gives "writable by others".
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid);
    if (st.st_mode & S_IWOTH) return "writable by others";
    if (st.st_mode & S_IWGRP) return "writable by its group";
    return {};
}

PrivateEntry open_private_folder(int at_fd, const std::string& name)
{
    const int fd = ::openat(at_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return open_failure(at_fd, name, errno, true);
    return checked(fd, true);
}

PrivateEntry open_private_file(int dir_fd, const std::string& name)
{
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. Such entries are then refused by the regular-file check.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return open_failure(dir_fd, name, errno, false);
    return checked(fd, false);
}

PrivateEntry open_private_folder_chain(const std::string& root, const std::string& below, bool create,
                                       std::string* failed_path)
{
    // "cache/" would follow a link named cache.
    std::string path = root.empty() ? std::string(".") : root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (create) make_folders(path);
    PrivateEntry folder = open_private_folder(AT_FDCWD, path);
    size_t pos = 0;
    while (folder.ok() && pos < below.size()) {
        size_t stop = below.find('/', pos);
        if (stop == std::string::npos) stop = below.size();
        const std::string name = below.substr(pos, stop - pos);
        pos = stop + 1;
        // Doubled, leading or trailing slashes give empty names, which are skipped: "a//b/" opens
        // a, then b.
        if (name.empty()) continue;
        path += path == "/" ? name : "/" + name;
        PrivateEntry next = open_private_folder(folder.fd(), name);
        if (next.missing() && create) {
            ::mkdirat(folder.fd(), name.c_str(), 0700);
            // The mkdirat result is not needed: if another process made the folder first, this
            // second open finds and checks it just the same.
            next = open_private_folder(folder.fd(), name);
        }
        // The parent's descriptor is closed here, so it must come after the last openat or mkdirat
        // that uses it. A failed entry ends the loop with path naming that folder.
        folder = std::move(next);
    }
    if (!folder.ok() && failed_path) *failed_path = path;
    return folder;
}

bool read_descriptor(int fd, uint64_t max_size, std::vector<uint8_t>* out)
{
    out->clear();
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_size) return false;
    try {
        out->resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter than fstat reported; the partial data is dropped.
        // Bytes added after the fstat are not read.
        if (n <= 0) {
            out->clear();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace ostrel
