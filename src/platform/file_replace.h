// Replacing a whole file so that it is always either the old bytes or the
// new ones: the bytes go to "<file>.tmp" in the file's real folder, are
// synced, and the temporary is renamed over the file in one step. Outputs
// that may also be a pipe or a terminal write those straight to them.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel {

// The step of a replace that failed.
enum class ReplaceStep {
    kNone,        // the file was replaced
    kOpen,        // the temporary could not be created (nothing was left behind)
    kWrite,       // writing, syncing or closing the temporary (it was removed)
    kRename,      // the temporary could not take the file's name (it is kept)
    kNotRegular,  // ReplaceTarget::kRegularOnly and something else stands at the name
};

struct ReplaceResult {
    ReplaceStep failed = ReplaceStep::kNone;
    int error = 0;           // errno of the failed step
    std::string temp_path;   // the temporary that was used (none for a stream)
    bool no_reader = false;  // kOpen: a FIFO nobody opened for reading within kStreamReaderWaitSeconds
    bool stalled = false;    // kWrite: a stream that took nothing for kStreamStallSeconds
    bool stopped = false;    // a stop request (platform/stop_request.h) ended the wait for a stream's reader

    bool ok() const { return failed == ReplaceStep::kNone; }
};

// What a replace does with the name it is given.
enum class ReplaceTarget {
    kFollowLinks,  // a symbolic link is followed to the file at its end
    kRegularOnly,  // the name itself is replaced, and only when it is missing or a regular file
    // As kRegularOnly, except that a FIFO or a character device, at the name
    // or at the end of its links (/dev/stdout), is written straight to.
    kRegularOrStream,
};

// One piece of the bytes a replace writes.
struct ReplacePart {
    const void* data;
    size_t size;
};

// The file a replace of `path` writes: `path` itself, or, when it is a
// symbolic link, the file at the end of its chain of links (which need not
// exist yet), so the link stays and its target is updated.
std::string replace_target_path(const std::string& path);

// What stands at `path` that ReplaceTarget::kRegularOnly refuses, in a few
// words ("a symbolic link", "a folder", "a device", "a FIFO", "a socket",
// "an unknown kind of file"); null when nothing or a regular file does.
const char* replace_refusal(const std::string& path);

// Why a replace of `path` failed, for messages: "<path>: not a regular file
// (a device)" for kNotRegular, "<path>: nobody opened the FIFO for reading
// within 10 seconds" for no_reader, "<path>: no progress for 10 seconds
// (nothing reads it)" when stalled, "<path>: a stop request ended the wait
// for its reader" when stopped, else "<path>: " and create_error_text for
// kOpen, the system's text for the step's error otherwise; "" when it did not
// fail.
std::string replace_failure(const std::string& path, const ReplaceResult& result);

// Why a file could not be made in `folder`, from the errno of the create:
// the system's text, except for ENOENT while `folder` is there as a folder
// (/proc takes no new file), which is "no file can be made in the folder
// <folder>".
std::string create_error_text(const std::string& folder, int error);

// Why a replace failed at kOpen: create_error_text for the folder of its
// temporary; the system's text for a stream, which has none.
std::string replace_open_error(const ReplaceResult& result);

// The temporary beside that file: replace_target_path(path) + ".tmp".
std::string replace_temp_path(const std::string& path);

// Writes `size` bytes to the temporary and renames it over the target. A
// stale temporary is removed first unless it is a folder; the temporary is
// created afresh, never through a link, with the mode of the file it
// replaces (0666 less the umask for a new file). The folder is not created.
// With kRegularOnly the target is `path` itself and the temporary is
// "<path>.tmp": the rename replaces the name, never what a link names.
ReplaceResult replace_file(const std::string& path, const void* data, size_t size,
                           ReplaceTarget target = ReplaceTarget::kFollowLinks);
// The same with the parts written one after the other.
ReplaceResult replace_file_parts(const std::string& path, const ReplacePart* parts, size_t count,
                                 ReplaceTarget target = ReplaceTarget::kFollowLinks);

// ---- Pipes and character devices --------------------------------------------

// How long a write straight to a FIFO waits for a reader to open it.
inline constexpr int kStreamReaderWaitSeconds = 10;
// How long a write straight to a stream waits while its reader takes nothing.
inline constexpr int kStreamStallSeconds = 10;

// Whether `path`, or the end of its links, is a FIFO or a character device:
// what kRegularOrStream writes straight to.
bool is_stream_target(const std::string& path);
bool is_fifo(const std::string& path);

// The result of a write straight to the stream at `path` that failed at
// `step` with `error`, StreamOutput's errno: ENXIO from a FIFO is no_reader,
// ETIMEDOUT is stalled, ECANCELED is stopped.
ReplaceResult stream_failure(const std::string& path, ReplaceStep step, int error);

// A FIFO or a character device written straight to, never created and never
// truncated. Its descriptor does not block: a write takes what fits unless it
// is told to wait for room, and a reader that went away is EPIPE, not SIGPIPE.
// No wait is without bound: a stop request that arrives during one ends it at
// once (ECANCELED); one that was there before it began does not, so the end
// of a stopped session still writes to a reader that reads.
class StreamOutput {
public:
    StreamOutput() = default;
    StreamOutput(const StreamOutput&) = delete;
    StreamOutput& operator=(const StreamOutput&) = delete;
    ~StreamOutput();

    // 0, or the errno of the open: ENXIO while a FIFO has no reader (tried
    // again for up to `reader_wait_ms`), ECANCELED when a stop request ended
    // that wait, EINVAL when the name turned out not to be a FIFO or a
    // character device.
    int open(const std::string& path, int reader_wait_ms);
    bool is_open() const { return fd_ >= 0; }
    // Writes from `data`: everything when `wait`, waiting for room as long
    // as the reader keeps the stream open and takes something at least every
    // kStreamStallSeconds (else ETIMEDOUT); else what fits now. Returns the
    // bytes written; *error is the errno of a failure, else 0. An EPIPE on
    // the pipe standard output writes to leaves standard output gone
    // (platform/standard_output.h) without another line.
    size_t write(const void* data, size_t size, bool wait, int* error);
    // 0, or the errno of the close.
    int close();

private:
    int fd_ = -1;
};

}  // namespace ostrel
