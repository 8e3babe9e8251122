#include "insight/project_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "insight/project_scan_rules.hpp"

namespace tarnwick::insight::project_scan {
namespace {

std::string walk_error(const std::string& path, int err) { return base::os_failure("cannot read", path, err); }

enum class Kind { directory, regular, other };

struct PendingDir {
    std::string full;      // file-system path
    std::string relative;  // raw bytes, `/` separators
};

class Walker {
public:
    explicit Walker(std::string root) : root_(std::move(root)) {}

    Result<ProjectScanReport> run() {
        struct stat st {};
        // Every path below is the root's text plus names: one cut short at a NUL would have
        // the walk list the same directory under ever longer names, without end.
        if (root_.find('\0') != std::string::npos) return fail(walk_error(root_, EINVAL));
        // The root itself is followed when it is a link.
        if (::stat(root_.c_str(), &st) != 0) return fail(walk_error(root_, errno));
        for (const auto& component : std::filesystem::path(root_)) {
            if (is_ignored_component(component.native())) return ProjectScanReport{};
        }
        if (S_ISREG(st.st_mode)) {
            visit_file(root_, "", std::filesystem::path(root_).filename().native());
        } else if (S_ISDIR(st.st_mode)) {
            pending_.push_back(PendingDir{root_, ""});
            while (!pending_.empty()) {
                PendingDir dir = std::move(pending_.back());
                pending_.pop_back();
                if (auto listed = visit_dir(dir); !listed) return fail(listed.error());
            }
        }
        std::stable_sort(report_.files.begin(), report_.files.end(),
                         [](const ProjectScanFile& a, const ProjectScanFile& b) { return a.path < b.path; });
        return std::move(report_);
    }

private:
    Status visit_dir(const PendingDir& dir) {
        DIR* handle = ::opendir(dir.full.c_str());
        if (handle == nullptr) return fail(walk_error(dir.full, errno));
        // The listing is taken whole and the handle closed before descending, so the
        // depth of the tree never costs open descriptors.
        std::vector<std::pair<std::string, unsigned char>> entries;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(handle);
            if (e == nullptr) {
                const int err = errno;
                ::closedir(handle);
                if (err != 0) return fail(walk_error(dir.full, err));
                break;
            }
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            entries.emplace_back(std::string(name), e->d_type);
        }
        for (auto& [name, type] : entries) {
            if (is_ignored_component(name)) continue;
            std::string full = dir.full;
            if (full.empty() || full.back() != '/') full.push_back('/');
            full += name;
            auto kind = kind_of(full, type);
            if (!kind) return fail(kind.error());
            if (*kind == Kind::other) continue;
            std::string relative = dir.relative.empty() ? name : dir.relative + "/" + name;
            if (*kind == Kind::directory) {
                pending_.push_back(PendingDir{std::move(full), std::move(relative)});
            } else {
                visit_file(full, relative, name);
            }
        }
        return {};
    }

    // Links are never followed below the root, so a link is neither a directory nor a file.
    static Result<Kind> kind_of(const std::string& full, unsigned char type) {
        switch (type) {
            case DT_DIR: return Kind::directory;
            case DT_REG: return Kind::regular;
            case DT_UNKNOWN: break;
            default: return Kind::other;
        }
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) return fail(walk_error(full, errno));
        if (S_ISDIR(st.st_mode)) return Kind::directory;
        if (S_ISREG(st.st_mode)) return Kind::regular;
        return Kind::other;
    }

    void visit_file(const std::string& full, const std::string& relative, std::string_view name) {
        const std::string extension = scanned_extension(name);
        if (extension.empty()) return;
        ProjectScanFile file;
        file.path = base::utf8_lossy(relative);
        std::replace(file.path.begin(), file.path.end(), '\\', '/');
        file.category = classify(file.path, name);
        if (extracts_imports(extension)) {
            // The text lives only for this file.
            if (auto text = read_text(full)) file.imports = imports_for(extension, *text);
        }
        report_.files.push_back(std::move(file));
    }

    // The file's content as UTF-8 text; nothing when it cannot be read or is not UTF-8
    // (which only means the file has no imports).
    static std::optional<std::string> read_text(const std::string& full) {
        // Non-blocking, so a file swapped for a FIFO meanwhile cannot stall the scan.
        const int raw = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (raw < 0) return std::nullopt;
        base::UniqueFd fd(raw);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        auto content = base::read_fd(fd.get());
        if (!content || !base::is_valid_utf8(*content)) return std::nullopt;
        return std::move(*content);
    }

    std::string root_;
    std::vector<PendingDir> pending_;
    ProjectScanReport report_;
};

}  // namespace

void ProjectScanFile::write_json(base::JsonWriter& out) const {
    out.begin_object();
    out.key("path").string(path);
    out.key("category").string(category);
    out.key("imports").string_array(imports);
    out.end_object();
}

std::string ProjectScanReport::files_json() const {
    base::JsonWriter out;
    out.begin_array();
    for (const auto& file : files) file.write_json(out);
    out.end_array();
    return out.take();
}

Result<ProjectScanReport> scan(const std::filesystem::path& project_root) {
    return Walker(project_root.native()).run();
}

}  // namespace tarnwick::insight::project_scan
