// Reading a whole input file safely: the open never blocks (a FIFO or a
// device named as an input is refused, not waited on), anything but a
// regular file is refused, and the size is checked before a byte is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

enum class FileReadStatus {
    kOk,
    kMissing,     // no entry at the path (or a path part is not a folder)
    kUnreadable,  // the entry exists but cannot be opened (permissions, ...)
    kDirectory,
    kNotRegular,  // a FIFO, a device, a socket
    kEmpty,
    kTooSmall,
    kTooLarge,
    kReadFailed,  // error, short read or no memory while reading
};

// Short reason for messages: "missing", "unreadable", "a directory",
// "not a regular file", "empty", "too small", "too large", "read failed";
// "" for kOk.
const char* file_read_reason(FileReadStatus status);

// Configuration files, traces and scripts are refused above this size.
inline constexpr uint64_t kTextFileMaxSize = uint64_t{16} << 20;

// Accepted sizes, both inclusive. A size of 0 is kEmpty whenever min_size
// is at least 1; otherwise a size below min_size is kTooSmall.
struct FileSizeRange {
    uint64_t min_size = 1;
    uint64_t max_size = kTextFileMaxSize;
};

// A regular file opened without blocking, measured with fstat.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // kOk, kMissing, kUnreadable, kDirectory or kNotRegular.
    FileReadStatus open(const std::string& path);
    // The size fstat reported at open.
    uint64_t size() const { return size_; }
    // size() checked against `range`: kOk, kEmpty, kTooSmall or kTooLarge.
    FileReadStatus check_size(const FileSizeRange& range) const;
    // Exactly size() bytes from the start; kReadFailed (and `out` empty)
    // when fewer arrive or the memory cannot be had.
    FileReadStatus read_all(std::vector<uint8_t>* out);
    FileReadStatus read_all(std::string* out);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// What a file holds and the sizes it may have, for reads that explain a
// refusal.
struct FileKind {
    const char* name;  // with its article: "a state", "a BIOS"
    FileSizeRange range;
};

// What a refused read says after the caller's own prefix: "<path>: not a
// regular file", "<path>: too large: N bytes, <kind> is at most M bytes",
// "<path>: too small: N bytes, <kind> is at least M bytes", "<path>: empty",
// and "<path>: " + file_read_reason for the rest; "" for kOk. `size` is the
// measured size (used by the two size cases).
std::string file_read_refusal(const std::string& path, FileReadStatus status, uint64_t size, const FileKind& kind);

// The entry could be opened but is not what may be read: a directory,
// not a regular file, or a size outside the range.
bool file_read_refused(FileReadStatus status);

// open, check_size and read_all in one; `size`, when given, receives the
// measured size whenever the open succeeded.
FileReadStatus read_input_file(const std::string& path, const FileSizeRange& range, std::vector<uint8_t>* out,
                               uint64_t* size = nullptr);
FileReadStatus read_input_file(const std::string& path, const FileSizeRange& range, std::string* out,
                               uint64_t* size = nullptr);

// The same within `kind`'s range; on failure `refusal`, when given, holds
// file_read_refusal's words.
FileReadStatus read_input_file(const std::string& path, const FileKind& kind, std::vector<uint8_t>* out,
                               std::string* refusal);
FileReadStatus read_input_file(const std::string& path, const FileKind& kind, std::string* out, std::string* refusal);

}  // namespace ostrel
