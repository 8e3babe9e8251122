// A mirror in a folder: another disk, a mounted share, a folder under the user's data
// directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "mirror/target.hpp"

namespace tarnwick::mirror {
namespace {

// Target over a local directory: each name given to a method is joined under base_ by at(), and
// files are written and read with plain POSIX calls.
class FolderTarget final : public Target {
public:
    explicit FolderTarget(fs::path base) : base_(std::move(base)) {}

    std::string describe() const override { return base::path_text(base_); }

    // stat_follow follows symbolic links, so a base that is a link to a directory counts as a
    // folder.
    Status connect() override {
        auto st = base::stat_follow(base_);
        if (!st) return fail("mirror folder " + describe() + " is not reachable: " + st.error());
        if (!S_ISDIR(st->st_mode)) return fail("mirror " + describe() + " is not a folder");
        return {};
    }

    Status make_dir(std::string_view name) override { return base::create_dir_all(at(name)); }

    // Copies source into name in 64 KiB chunks, truncating any existing file, and returns the
    // close result so that a failing close is reported too.
    Status put(std::string_view name, const fs::path& source) override {
        auto in = base::open_read(source);
        if (!in) return fail(in.error());
        auto out = create(name);
        if (!out) return fail(out.error());
        // One buffer per thread, so puts running on different threads never share it and the 64
        // KiB never sits on the stack.
        static thread_local char buffer[1 << 16];
        for (;;) {
            auto n = base::read_some(in->get(), buffer, sizeof buffer);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            if (auto w = base::write_full(out->get(), std::string_view(buffer, *n)); !w) return w;
        }
        return out->close();
    }

    Status put_bytes(std::string_view name, std::string_view data) override {
        auto out = create(name);
        if (!out) return fail(out.error());
        if (auto w = base::write_full(out->get(), data); !w) return w;
        return out->close();
    }

    Status rename(std::string_view from, std::string_view to) override {
        // POSIX rename replaces an existing destination, so moving a finished temporary name over
        // the final name needs no prior remove.
        if (::rename(at(from).c_str(), at(to).c_str()) != 0) return fail(base::os_failure("cannot rename", at(from)));
        return {};
    }

    Status remove(std::string_view name) override {
        // A file that is already gone counts as removed, so repeating a remove succeeds.
        if (::unlink(at(name).c_str()) != 0 && errno != ENOENT)
            return fail(base::os_failure("cannot remove", at(name)));
        return {};
    }

    // A missing directory lists as empty rather than failing; names come in readdir order,
    // unsorted, without "." and "..".
    Result<std::vector<std::string>> list(std::string_view name) override {
        std::vector<std::string> names;
        DIR* dir = ::opendir(at(name).c_str());
        if (dir == nullptr) {
            if (errno == ENOENT) return names;
            return fail(base::os_failure("cannot list", at(name)));
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entry_name(entry->d_name);
            if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
        }
        ::closedir(dir);
        return names;
    }

    // ENOTDIR, raised when a path component is a regular file, also counts as not existing; any
    // other stat error is a failure.
    Result<bool> exists(std::string_view name) override {
        struct stat st {};
        if (::stat(at(name).c_str(), &st) == 0) return true;
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(base::os_failure("cannot look at", at(name)));
    }

    Status sync() override { return base::sync_file_system(base_); }

    // The reverse of put: dest is created with mode 0644 or truncated, then filled chunk by chunk
    // from the mirror file.
    Status read(std::string_view name, const fs::path& dest) override {
        auto in = base::open_read(at(name));
        if (!in) return fail(in.error());
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(base::os_failure("cannot create", dest));
        base::UniqueFd out(fd);
        static thread_local char buffer[1 << 16];
        for (;;) {
            auto n = base::read_some(in->get(), buffer, sizeof buffer);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            if (auto w = base::write_full(out.get(), std::string_view(buffer, *n)); !w) return w;
        }
        return out.close();
    }

    // The size is checked from stat before any read; a file exactly limit bytes long is still
    // accepted.
    Result<std::string> read_bytes(std::string_view name, std::uint64_t limit) override {
        auto st = base::stat_follow(at(name));
        if (!st) return fail(st.error());
        if (static_cast<std::uint64_t>(st->st_size) > limit)
            return fail("mirror file " + std::string(name) + " is too large");
        return base::read_file(at(name));
    }

private:
    fs::path at(std::string_view name) const { return base_ / fs::path(std::string(name)); }

    // O_TRUNC overwrites an existing file from its start, and O_CLOEXEC keeps the descriptor out
    // of child processes.
    Result<base::UniqueFd> create(std::string_view name) {
        const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(base::os_failure("cannot create", at(name)));
        return base::UniqueFd(fd);
    }

    fs::path base_;
};

}  // namespace

bool is_sftp(std::string_view target) { return target.starts_with("sftp://"); }

std::unique_ptr<Target> folder_target(const fs::path& base) { return std::make_unique<FolderTarget>(base); }

// The sftp prefix is checked first; anything else must be a non-empty absolute path, so
// "/mnt/backup" yields a FolderTarget and "backups/x" fails. The folder is not checked here;
// connect does that.
Result<std::unique_ptr<Target>> open_target(const TargetSpec& given) {
    if (is_sftp(given.target)) return sftp_target(given);
    if (given.target.empty()) return fail("the mirror target is empty");
    const fs::path base(given.target);
    if (!base.is_absolute()) return fail("a mirror folder must be an absolute path: " + given.target);
    return folder_target(base);
}

}  // namespace tarnwick::mirror
