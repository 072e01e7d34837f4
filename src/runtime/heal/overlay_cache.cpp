/*
 * Opens the folders of the overlay cache, checks a stored library against its digest before
 * handing it out, and writes or removes the two together. A folder is opened first, and its
 * descriptor then serves the take, record and remove steps, which find files by name relative to
 * it; the path strings passed along go into messages. Recording hashes a freshly built library
 * while it still has its temporary name, and taking hashes the stored one again and compares.
 */
#include "runtime/heal/overlay_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/printable_text.h"
#include "platform/sha256.h"

namespace ostrel {

namespace {

// overlay_cache_dir adds four folders to the root: the ROM's, the
// backend's, the platform's and the ABI's.
constexpr size_t kFoldersBelowRoot = 4;
// A cached library larger than this is not read.
constexpr uint64_t kLibraryMaxSize = uint64_t{64} << 20;
constexpr const char* kDigestSuffix = ".sha256";

std::string join(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Splits the path so that its last four folders go to *below and the rest to *root.
// "/var/cache/rom/be/plat/abi" has six parts, so the first two make "/var/cache" and the others
// "rom/be/plat/abi".
void split_cache_dir(const std::string& dir, std::string* root, std::string* below)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t stop = dir.find('/', pos);
        if (stop == std::string::npos) stop = dir.size();
        // Empty parts are dropped, so a doubled or trailing slash does not shift the count of
        // four.
        if (stop > pos) parts.push_back(dir.substr(pos, stop - pos));
        pos = stop + 1;
    }
    const bool absolute = !dir.empty() && dir[0] == '/';
    const size_t top = parts.size() > kFoldersBelowRoot ? parts.size() - kFoldersBelowRoot : 0;
    *root = absolute ? "/" : "";
    below->clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string& into = i < top ? *root : *below;
        if (!into.empty() && into.back() != '/') into += '/';
        into += parts[i];
    }
    // A relative path of four parts or fewer leaves nothing for the root, which then is the
    // current folder.
    if (root->empty()) *root = ".";
}

std::string pid_suffix()
{
    return "." + std::to_string(::getpid()) + ".tmp";
}

// Empty when the library open at fd matches the digest recorded beside it.
std::string digest_problem(int dir_fd, const std::string& name, int fd)
{
    std::vector<uint8_t> bytes;
    // The bytes come from the descriptor that the caller goes on to use, so a file put under the
    // same name in the meantime does not change what was checked.
    if (!read_descriptor(fd, kLibraryMaxSize, &bytes)) return "it cannot be read (or is larger than 64 MiB)";
    const PrivateEntry record = open_private_file(dir_fd, name + kDigestSuffix);
    if (record.missing()) return "no SHA-256 was recorded for it";
    if (!record.ok()) return "its SHA-256 record is " + record.problem();
    std::vector<uint8_t> text;
    if (!read_descriptor(record.fd(), 128, &text)) return "its SHA-256 record cannot be read";
    // The comparison is exact, newline included: 64 digits and a newline make 65 bytes, well
    // within the 128 read above.
    const std::string want = sha256_to_hex(sha256_digest(bytes.data(), bytes.size())) + "\n";
    if (std::string(text.begin(), text.end()) != want) {
        return "its bytes do not match the SHA-256 recorded when it was built";
    }
    return {};
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A write may take just part of the text, so the loop goes on from done; an interrupted
        // call is repeated, while a result of zero counts as failure.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void overlay_cache_report(const std::string& text)
{
    std::fprintf(stderr, "[ostrel:heal] %s\n", printable_text(text).c_str());
}

PrivateEntry overlay_cache_open(const std::string& cache_dir, bool create, std::string* refusal)
{
    std::string root;
    std::string below;
    split_cache_dir(cache_dir, &root, &below);
    std::string failed;
    PrivateEntry folder = open_private_folder_chain(root, below, create, &failed);
    // A missing folder is not a refusal: *refusal stays untouched and the caller tells the case by
    // missing().
    if (!folder.ok() && !folder.missing() && refusal) {
        *refusal = std::string(failed == root ? "cache root" : "cache folder") + " \"" + failed +
                   "\" refused: " + folder.problem();
    }
    return folder;
}

bool overlay_cache_usable(const std::string& cache_dir, bool create, std::string* refusal)
{
    // A local string receives the reason, so a refusal is reported even when the caller passes no
    // refusal pointer. A folder that is just missing gives false with an empty reason.
    std::string why;
    const PrivateEntry folder = overlay_cache_open(cache_dir, create, &why);
    if (!why.empty()) overlay_cache_report(why);
    if (refusal) *refusal = why;
    return folder.ok();
}

PrivateEntry overlay_cache_take(int dir_fd, const std::string& dir, const std::string& name)
{
    PrivateEntry file = open_private_file(dir_fd, name);
    if (file.missing()) {
        // A digest left without its library is replaced by the build, unless
        // it is something a rename cannot replace.
        const std::string digest = name + kDigestSuffix;
        struct stat st;
        // The link itself is examined, not its target: a rename can replace a link to a folder,
        // but not a folder.
        if (::fstatat(dir_fd, digest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            const bool removed = remove_entry_at(dir_fd, digest);
            overlay_cache_report("\"" + join(dir, digest) + "\" refused: not a regular file" +
                                 (removed ? "; removed from the cache" : "; left in place"));
        }
        return file;
    }
    const std::string problem = file.ok() ? digest_problem(dir_fd, name, file.fd()) : file.problem();
    if (problem.empty()) return file;
    const bool removed = overlay_cache_remove(dir_fd, name);
    overlay_cache_report("\"" + join(dir, name) + "\" refused: " + problem +
                         (removed ? "; removed from the cache" : "; left in place"));
    // The result is a failure even after a successful removal, so the caller can tell a refused
    // library from one that was never there.
    return PrivateEntry::failed(problem);
}

bool overlay_cache_record_digest(int dir_fd, const std::string& dir, const std::string& temp_name,
                                 const std::string& name, std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    const PrivateEntry built = open_private_file(dir_fd, temp_name);
    std::vector<uint8_t> bytes;
    if (!built.ok() || !read_descriptor(built.fd(), kLibraryMaxSize, &bytes)) {
        return fail("cannot read the built library " + join(dir, temp_name));
    }
    const std::string text = sha256_to_hex(sha256_digest(bytes.data(), bytes.size())) + "\n";
    const std::string record = name + kDigestSuffix;
    const std::string temp = record + pid_suffix();
    ::unlinkat(dir_fd, temp.c_str(), 0);  // left by an earlier process of this number
    // O_EXCL makes the open fail if anything already stands at the name, which is why a leftover
    // is unlinked first.
    const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot write " + join(dir, temp) + ": " + std::strerror(errno));
    const bool written = write_all(fd, text);
    // close comes first in the test so that the descriptor is released even after a failed write;
    // it can also report a write error that surfaced late.
    if (::close(fd) != 0 || !written) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail("cannot write " + join(dir, temp));
    }
    // The rename swaps the record in whole, so a reader finds the old digest or the new one, never
    // a part.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, record.c_str()) != 0) {
        // errno is kept before the cleanup, since unlinkat may overwrite it.
        const int why = errno;
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail("rename " + join(dir, temp) + " -> " + join(dir, record) + " failed: " + std::strerror(why));
    }
    return true;
}

bool overlay_cache_remove(int dir_fd, const std::string& name)
{
    // A folder at either name would block the key's build for good.
    const bool digest_gone = remove_entry_at(dir_fd, name + kDigestSuffix);
    // The library's removal stands left of the && so that it is tried even when the digest could
    // not be removed. With the digest gone first, a library left behind is refused by
    // overlay_cache_take for want of a record.
    return remove_entry_at(dir_fd, name) && digest_gone;
}

}  // namespace ostrel
