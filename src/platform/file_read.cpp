/*
 * Loads a whole regular file into a byte vector or a string, both served by the same templates.
 * InputFile opens the path and records the size from fstat; that one number then drives the range
 * check, the allocation and the exact read. The read_input_file overloads chain these steps and
 * stop at the first status that is not kOk, leaving the buffer empty. Those taking a FileKind also
 * turn that status into a message. Code using InputFile directly needs a successful open before
 * check_size or read_all.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/printable_text.h"

namespace ostrel {

namespace {

// Reads exactly `size` bytes into `data`; false on an error or an early end.
bool read_exact(int fd, char* data, uint64_t size)
{
    // A read may deliver fewer bytes than asked, so each pass continues at data + done: if 100
    // bytes arrive as 60 and 40, the second call asks for 40 at offset 60. A size of 0 succeeds
    // without a call.
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

template <typename Buffer>
FileReadStatus read_into(int fd, uint64_t size, Buffer* out)
{
    out->clear();
    if (fd < 0) return FileReadStatus::kReadFailed;
    try {
        out->resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return FileReadStatus::kReadFailed;
    }
    // The rewind lets read_all run again on the same open file. Bytes appended since the open are
    // ignored; a file that shrank ends early and fails.
    if (::lseek(fd, 0, SEEK_SET) != 0 || !read_exact(fd, reinterpret_cast<char*>(out->data()), size)) {
        out->clear();
        return FileReadStatus::kReadFailed;
    }
    return FileReadStatus::kOk;
}

template <typename Buffer>
FileReadStatus read_whole(const std::string& path, const FileSizeRange& range, Buffer* out, uint64_t* size)
{
    out->clear();
    InputFile file;
    FileReadStatus status = file.open(path);
    if (status != FileReadStatus::kOk) return status;
    // Stored before the range check, so the caller still learns the size of a file refused for it;
    // a failed open leaves *size unwritten.
    if (size != nullptr) *size = file.size();
    status = file.check_size(range);
    if (status != FileReadStatus::kOk) return status;
    return file.read_all(out);
}

template <typename Buffer>
FileReadStatus read_kind(const std::string& path, const FileKind& kind, Buffer* out, std::string* refusal)
{
    // Stays 0 when the open fails; only the kTooLarge and kTooSmall messages use it, and both
    // follow a measured open.
    uint64_t size = 0;
    const FileReadStatus status = read_whole(path, kind.range, out, &size);
    if (status != FileReadStatus::kOk && refusal != nullptr) *refusal = file_read_refusal(path, status, size, kind);
    return status;
}

}  // namespace

const char* file_read_reason(FileReadStatus status)
{
    switch (status) {
    case FileReadStatus::kOk: return "";
    case FileReadStatus::kMissing: return "missing";
    case FileReadStatus::kUnreadable: return "unreadable";
    case FileReadStatus::kDirectory: return "a directory";
    case FileReadStatus::kNotRegular: return "not a regular file";
    case FileReadStatus::kEmpty: return "empty";
    case FileReadStatus::kTooSmall: return "too small";
    case FileReadStatus::kTooLarge: return "too large";
    case FileReadStatus::kReadFailed: break;
    }
    return "read failed";
}

std::string file_read_refusal(const std::string& file, FileReadStatus status, uint64_t size, const FileKind& kind)
{
    const std::string path = printable_text(file);
    switch (status) {
    case FileReadStatus::kOk: return {};
    case FileReadStatus::kTooLarge:
        return path + ": too large: " + std::to_string(size) + " bytes, " + kind.name + " is at most " +
               std::to_string(kind.range.max_size) + " bytes";
    case FileReadStatus::kTooSmall:
        return path + ": too small: " + std::to_string(size) + " bytes, " + kind.name + " is at least " +
               std::to_string(kind.range.min_size) + " bytes";
    default: return path + ": " + file_read_reason(status);
    }
}

bool file_read_refused(FileReadStatus status)
{
    switch (status) {
    case FileReadStatus::kDirectory:
    case FileReadStatus::kNotRegular:
    case FileReadStatus::kEmpty:
    case FileReadStatus::kTooSmall:
    case FileReadStatus::kTooLarge: return true;
    default: return false;
    }
}

InputFile::~InputFile()
{
    if (fd_ >= 0) ::close(fd_);
}

FileReadStatus InputFile::open(const std::string& path)
{
    // Reusing the object drops the earlier file first; if this open then fails, fd_ stays -1 and
    // read_all reports kReadFailed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
    // waiting; the fstat below then refuses it.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? FileReadStatus::kMissing : FileReadStatus::kUnreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return FileReadStatus::kUnreadable;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return FileReadStatus::kDirectory;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return FileReadStatus::kNotRegular;
    }
    // The object takes the descriptor only after the checks pass; the failure returns above close
    // fd themselves because the destructor knows only fd_.
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    return FileReadStatus::kOk;
}

FileReadStatus InputFile::check_size(const FileSizeRange& range) const
{
    // Tested before the minimum so an empty file gets its own reason: with min_size 512, size 0 is
    // kEmpty and size 100 is kTooSmall. With min_size 0 an empty file passes.
    if (size_ == 0 && range.min_size > 0) return FileReadStatus::kEmpty;
    if (size_ < range.min_size) return FileReadStatus::kTooSmall;
    if (size_ > range.max_size) return FileReadStatus::kTooLarge;
    return FileReadStatus::kOk;
}

FileReadStatus InputFile::read_all(std::vector<uint8_t>* out)
{
    return read_into(fd_, size_, out);
}

FileReadStatus InputFile::read_all(std::string* out)
{
    return read_into(fd_, size_, out);
}

FileReadStatus read_input_file(const std::string& path, const FileSizeRange& range, std::vector<uint8_t>* out,
                               uint64_t* size)
{
    return read_whole(path, range, out, size);
}

FileReadStatus read_input_file(const std::string& path, const FileSizeRange& range, std::string* out, uint64_t* size)
{
    return read_whole(path, range, out, size);
}

FileReadStatus read_input_file(const std::string& path, const FileKind& kind, std::vector<uint8_t>* out,
                               std::string* refusal)
{
    return read_kind(path, kind, out, refusal);
}

FileReadStatus read_input_file(const std::string& path, const FileKind& kind, std::string* out, std::string* refusal)
{
    return read_kind(path, kind, out, refusal);
}

}  // namespace ostrel
