#include "settings/settings.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/lock_file.hpp"
#include "base/metadata_dir.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "db/schema.hpp"

namespace tarnwick::settings {
namespace {

using base::sqlite::Connection;

constexpr std::string_view kCreateMeta =
    "CREATE TABLE IF NOT EXISTS db_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr std::string_view kAiKey = "ai_enhancement:";

// The settings use the catalogue without the schema initialization of the backup
// operations: only db_meta is made sure of.
Result<Connection> open_settings_db(const std::filesystem::path& root) {
    auto db = Connection::open(db::catalogue_path(root), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    if (!db) return db;
    if (auto made = db->exec(kCreateMeta); !made) return fail(made.error());
    return db;
}

// Lines without their ends; "\r\n" reads like "\n", and a final line end opens no line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

bool is_ai_line(std::string_view line) { return base::trim_start_space(line).starts_with(kAiKey); }

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& root) { return root / ".tarnwick" / kConfigFileName; }

Result<bool> auto_backup_status(const std::filesystem::path& root) {
    if (!base::exists_follow(db::catalogue_path(root))) return true;
    auto db = open_settings_db(root);
    if (!db) return fail(db.error());
    auto select = db->prepare("SELECT value FROM db_meta WHERE key = 'auto_backup_on_commit'");
    if (!select) return fail(select.error());
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) return true;
    auto value = select->opt_text(0);
    if (!value) return fail(value.error());
    if (!*value) return true;
    return base::trim_whitespace(**value) != "0";
}

Result<bool> set_auto_backup(const std::filesystem::path& root, bool enabled) {
    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    auto db = open_settings_db(root);
    if (!db) return fail(db.error());
    auto upsert = db->prepare(
        "INSERT INTO db_meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!upsert) return fail(upsert.error());
    if (auto b = upsert->bind_text(1, kAutoBackupKey); !b) return fail(b.error());
    if (auto b = upsert->bind_text(2, enabled ? "1" : "0"); !b) return fail(b.error());
    if (auto ran = upsert->run(); !ran) return fail(ran.error());
    return enabled;
}

Result<bool> ai_enhancement_status(const std::filesystem::path& root) {
    auto text = base::read_text_if_exists(config_path(root));
    if (!text) return fail(text.error());
    if (!*text) return false;
    for (std::string_view line : split_lines(**text)) {
        line = base::trim_start_space(line);
        if (!line.starts_with(kAiKey)) continue;
        return base::ascii_iequals(base::trim_whitespace(line.substr(kAiKey.size())), "true");
    }
    return false;
}

Result<bool> set_ai_enhancement(const std::filesystem::path& root, bool enabled) {
    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    const auto path = config_path(root);
    // Read, edit and rewrite under the lock, so a concurrent setter's change is not lost.
    auto lock = base::acquire_lock(base::lock_path_for(path), kLockTimeoutMessage);
    if (!lock) return fail(lock.error());
    auto text = base::read_text_if_exists(path);
    if (!text) return fail(text.error());

    std::vector<std::string_view> lines;
    if (!*text || (*text)->empty()) {
        lines.push_back("schema_version: 1");
    } else {
        lines = split_lines(**text);
    }
    const std::string new_line = std::string("ai_enhancement: ") + (enabled ? "true" : "false");
    bool replaced = false;
    for (auto& line : lines) {
        if (is_ai_line(line)) {
            line = new_line;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        // Trailing blank lines are dropped in any case; the new line goes after the last
        // line that holds something, not after the blanks.
        while (!lines.empty() && base::trim_whitespace(lines.back()).empty()) lines.pop_back();
        lines.push_back(new_line);
    }

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined.append(lines[i]);
    }
    std::string content(base::trim_end_space(joined));
    content.push_back('\n');

    // Keep the permission bits the file had.
    mode_t mode = 0666;
    if (auto st = base::stat_follow(path); st && S_ISREG(st->st_mode)) mode = st->st_mode & 07777;
    if (auto written = base::write_file_replace(path, content, mode); !written) return fail(written.error());
    return enabled;
}

}  // namespace tarnwick::settings
