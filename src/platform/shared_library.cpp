#include "platform/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace ostrel {

namespace {

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
constexpr unsigned char kHostClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
constexpr unsigned char kHostClass = ELFCLASS32;
#endif

bool read_at(int fd, uint64_t offset, void* out, size_t size)
{
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The loader maps segments as their headers say and touches the pages
// behind the end of a cut-short file, which ends the process with SIGBUS:
// refuse a library whose program headers or segments lie past its end.
// Empty when the file may be handed to the loader (which checks the rest).
std::string truncation_problem(int fd)
{
    struct stat st;
    Ehdr eh;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!read_at(fd, 0, &eh, sizeof eh)) return "file too short for an ELF header";
    // Not ours to judge: the loader refuses it without mapping.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != kHostClass) return {};
    if (eh.e_phentsize != sizeof(Phdr) || eh.e_phoff + static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr) > size) {
        return "program headers lie past the end of the file (truncated?)";
    }
    std::vector<Phdr> ph(eh.e_phnum);
    if (!ph.empty() && !read_at(fd, eh.e_phoff, ph.data(), ph.size() * sizeof(Phdr))) {
        return "cannot read the program headers";
    }
    for (const Phdr& p : ph) {
        if ((p.p_type == PT_LOAD || p.p_type == PT_DYNAMIC) && (p.p_offset > size || p.p_filesz > size - p.p_offset)) {
            return "a segment lies past the end of the file (truncated?)";
        }
    }
    return {};
}

struct FileId {
    dev_t dev;
    ino_t ino;

    bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

FileId file_id(const struct stat& st)
{
    return FileId{st.st_dev, st.st_ino};
}

// Every name handed to the loader, with the file it named then. The loader
// answers a name it knows with the object loaded by it, without opening the
// file, so a name is never used again for another file: a descriptor number
// gets reused, a library path gets rebuilt.
std::mutex g_names_mutex;
std::map<std::string, FileId> g_loader_names;
int g_highest_alias = -1;  // of the /proc names handed out

bool name_free_for(const std::string& name, const FileId& id)
{
    const auto it = g_loader_names.find(name);
    return it == g_loader_names.end() || it->second == id;
}

std::string proc_alias(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether /proc/self/fd/N names the file behind N.
bool proc_alias_works(int fd, const FileId& id)
{
    struct stat st;
    return ::stat(proc_alias(fd).c_str(), &st) == 0 && file_id(st) == id;
}

// The name the loader opens for the file behind a descriptor, and the
// duplicate descriptor that name needs until the load is done.
struct LoaderName {
    std::string name;
    int held = -1;

    LoaderName() = default;
    LoaderName(const LoaderName&) = delete;
    LoaderName& operator=(const LoaderName&) = delete;
    ~LoaderName()
    {
        if (held >= 0) ::close(held);
    }
};

// "/proc/self/fd/N" for fd, or, when that name already stands for another
// file, for a duplicate numbered above every name handed out so far. Where
// /proc is missing (or no number is left), path itself, when it still names
// the file. Empty when it found a name, else the reason.
std::string pick_loader_name(int fd, const std::string& path, const FileId& id, LoaderName& out)
{
    if (proc_alias_works(fd, id)) {
        int alias_fd = fd;
        if (!name_free_for(proc_alias(fd), id)) {
            alias_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, std::max(fd, g_highest_alias) + 1);
            out.held = alias_fd;
        }
        if (alias_fd >= 0) {
            out.name = proc_alias(alias_fd);
            g_highest_alias = std::max(g_highest_alias, alias_fd);
            return {};
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !(file_id(st) == id)) return "the file changed since it was checked";
    if (!name_free_for(path, id)) return "another library was loaded from this path earlier in this process";
    out.name = path;
    return {};
}

}  // namespace

void* shared_library_open_fd(int fd, const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& text) -> void* {
        if (error) *error = text;
        return nullptr;
    };
    std::string problem = truncation_problem(fd);
    if (!problem.empty()) return fail(path + ": " + problem);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(path + ": " + std::strerror(errno));
    const FileId id = file_id(st);

    const std::lock_guard<std::mutex> lock(g_names_mutex);
    LoaderName name;
    problem = pick_loader_name(fd, path, id, name);
    if (!problem.empty()) return fail(path + ": " + problem);
    void* library = ::dlopen(name.name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* text = ::dlerror();
        return fail(text ? text : "unknown error");
    }
    g_loader_names[name.name] = id;
    return library;
}

void* shared_library_symbol(void* library, const char* name)
{
    if (!library) return nullptr;
    ::dlerror();
    return ::dlsym(library, name);
}

void shared_library_close(void* library)
{
    if (library) ::dlclose(library);
}

}  // namespace ostrel
