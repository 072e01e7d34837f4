// Standard output, where the programs print their result lines: SIGPIPE is
// ignored, so a reader that went away is a failed write (EPIPE) instead of
// the end of the process, and that is noticed where the lines are flushed.
#pragma once

namespace ostrel {

// Ignores SIGPIPE process-wide; for a program's main, before any thread starts.
void ignore_pipe_signal();

// Flushes standard output; true while it has a reader. When the flush finds
// the reader gone: says so once on standard error, sends what is printed
// later to /dev/null, and asks for a stop as a stop signal does
// (platform/stop_request.h), so the session ends with its save flushed.
bool flush_stdout();

// Whether standard output has lost its reader.
bool stdout_gone();

// A write to `fd` failed with EPIPE. When `fd` is the pipe standard output
// writes to, standard output is gone as at flush_stdout, without a line of
// its own: the writer says why.
void stdout_gone_with(int fd);

}  // namespace ostrel
