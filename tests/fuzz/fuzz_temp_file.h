// A per-process scratch file for harnesses whose reader only takes a path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrel_fuzz {

class TempFile {
public:
    // Created under $TMPDIR (or /tmp) as <prefix>-XXXXXX<suffix>; removed at exit.
    TempFile(const char* prefix, const char* suffix)
    {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
        const int suffix_length = static_cast<int>(std::string(suffix).size());
        name += suffix;
        const int fd = ::mkstemps(name.data(), suffix_length);
        if (fd < 0) {
            std::perror("mkstemps");
            std::abort();
        }
        ::close(fd);
        path_ = name;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Replaces the file's contents with the bytes. Written over in place and
    // then cut, which keeps the file system from flushing it on every call.
    const std::string& write(const uint8_t* data, size_t size)
    {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < size;) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
        if (!ok) {
            std::perror(path_.c_str());
            std::abort();
        }
        return path_;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace ostrel_fuzz
