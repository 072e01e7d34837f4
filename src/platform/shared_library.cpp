#include "platform/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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
std::string truncation_problem(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};  // the loader reports it
    std::string problem;
    struct stat st;
    Ehdr eh;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!read_at(fd, 0, &eh, sizeof eh)) {
        problem = "file too short for an ELF header";
    } else if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != kHostClass) {
        problem.clear();  // not ours to judge: the loader refuses it without mapping
    } else if (eh.e_phentsize != sizeof(Phdr) || eh.e_phoff + static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr) > size) {
        problem = "program headers lie past the end of the file (truncated?)";
    } else {
        std::vector<Phdr> ph(eh.e_phnum);
        if (!ph.empty() && !read_at(fd, eh.e_phoff, ph.data(), ph.size() * sizeof(Phdr))) {
            problem = "cannot read the program headers";
        }
        for (const Phdr& p : ph) {
            if (!problem.empty()) break;
            if ((p.p_type == PT_LOAD || p.p_type == PT_DYNAMIC) &&
                (p.p_offset > size || p.p_filesz > size - p.p_offset)) {
                problem = "a segment lies past the end of the file (truncated?)";
            }
        }
    }
    ::close(fd);
    return problem;
}

}  // namespace

void* shared_library_open(const std::string& path, std::string* error)
{
    const std::string problem = truncation_problem(path);
    if (!problem.empty()) {
        if (error) *error = path + ": " + problem;
        return nullptr;
    }
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library && error) {
        const char* text = ::dlerror();
        *error = text ? text : "unknown error";
    }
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
