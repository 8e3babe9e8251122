// A file that cannot be deleted while the guard lives: immutable when running as root
// (where permissions do not stop a removal), else inside a directory without write
// permission. Everything is put back when the guard goes away.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace tarnwick::test {

namespace fs = std::filesystem;

class Undeletable {
public:
    explicit Undeletable(const fs::path& file) : file_(file) {
        if (::geteuid() != 0) {
            fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
            mode_ = true;
            return;
        }
        const int fd = ::open(file.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            flag_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~Undeletable() {
        if (mode_) fs::permissions(file_.parent_path(), fs::perms::owner_all);
        if (!flag_) return;
        const int fd = ::open(file_.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    bool active() const { return mode_ || flag_; }

private:
    fs::path file_;
    bool mode_ = false;
    bool flag_ = false;
};

}  // namespace tarnwick::test
