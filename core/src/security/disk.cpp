#include "security/disk.hpp"

#include <sys/statvfs.h>

#include "base/os_error.hpp"

namespace tarnwick::security::disk {

Result<std::uint64_t> available_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return fail(base::last_os_error());
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Status check_free_space(std::uint64_t available) {
    if (available < kMinFreeBytes) return fail("not enough free disk space for safe backup operation");
    return {};
}

Status ensure_min_free_space(const std::filesystem::path& path) {
    auto available = available_bytes(path);
    if (!available) return fail(available.error());
    return check_free_space(*available);
}

}  // namespace tarnwick::security::disk
