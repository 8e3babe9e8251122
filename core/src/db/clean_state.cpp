#include "db/clean_state.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "db/wal_probe.hpp"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using base::UniqueFd;

constexpr const char* kRecordDir = "rust_objects";
constexpr const char* kRecordName = "catalogue.clean";
// The version names the catalogue layout the record vouches for: a record an engine wrote
// before a column was added must not let this one skip adding it.
constexpr std::string_view kRecordTitle = "tarnwick clean catalogue 2\n";
constexpr std::size_t kRecordMax = 512;
constexpr std::int64_t kSettledNs = 2'000'000'000;

std::optional<fs::path> catalogue_file(Connection& db) {
    const char* name = sqlite3_db_filename(db.get(), "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return fs::path(name);
}

std::int64_t nanos(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The record's directory beside the catalogue file, opened with a link there refused;
// made when `make` is set and it is missing.
std::optional<UniqueFd> open_record_dir(Connection& db, bool make) {
    auto file = catalogue_file(db);
    if (!file) return std::nullopt;
    UniqueFd parent(::open(file->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return std::nullopt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd dir(::openat(parent.get(), kRecordDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.valid()) return dir;
        if (errno != ENOENT || !make) return std::nullopt;
        if (::mkdirat(parent.get(), kRecordDir, 0777) != 0 && errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::string state_line(const CatalogueState& state) {
    std::string line = std::to_string(state.device) + ' ' + std::to_string(state.inode);
    if (state.in_log) {
        line += " log " + base::to_hex(state.generation.data(), state.generation.size()) + ' ' +
                std::to_string(state.frames);
    } else {
        line += " file " + std::to_string(state.size) + ' ' + std::to_string(state.modified_ns) + ' ' +
                std::to_string(state.changed_ns);
    }
    return line + '\n';
}

std::string record_text(const CatalogueState& state) {
    std::string body = std::string(kRecordTitle) + state_line(state);
    return body + base::blake3_hex(body) + '\n';
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto space = line.find(' ');
        out.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return out;
}

template <class T>
bool number(std::string_view text, T& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

bool hex_bytes(std::string_view text, std::array<unsigned char, 8>& out) {
    if (text.size() != 16) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
        if (error != std::errc() || end != text.data() + 2 * i + 2) return false;
    }
    return base::to_hex(out.data(), out.size()) == text;  // lower case only
}

// The state a record names; nothing for anything that is not exactly a record.
std::optional<CatalogueState> parse_record(std::string_view text) {
    if (!text.starts_with(kRecordTitle)) return std::nullopt;
    const auto line_end = text.find('\n', kRecordTitle.size());
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view body = text.substr(0, line_end + 1);
    if (text.substr(line_end + 1) != base::blake3_hex(body) + '\n') return std::nullopt;
    const auto fields = words(body.substr(kRecordTitle.size(), line_end - kRecordTitle.size()));
    CatalogueState state;
    if (fields.size() < 3 || !number(fields[0], state.device) || !number(fields[1], state.inode)) return std::nullopt;
    if (fields[2] == "log" && fields.size() == 5) {
        state.in_log = true;
        if (!hex_bytes(fields[3], state.generation) || !number(fields[4], state.frames) || state.frames == 0) {
            return std::nullopt;
        }
        return state;
    }
    if (fields[2] == "file" && fields.size() == 6 && number(fields[3], state.size) &&
        number(fields[4], state.modified_ns) && number(fields[5], state.changed_ns)) {
        return state;
    }
    return std::nullopt;
}

std::optional<CatalogueState> read_record(Connection& db) {
    auto dir = open_record_dir(db, false);
    if (!dir) return std::nullopt;
    // Only a regular file is read: no link is followed, and nothing that could block or
    // answer differently (a pipe, a device) is opened.
    struct stat st {};
    if (::fstatat(dir->get(), kRecordName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    UniqueFd fd(::openat(dir->get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kRecordMax) {
        return std::nullopt;
    }
    char buffer[kRecordMax + 1];
    const auto got = base::read_full(fd.get(), buffer, sizeof buffer);
    if (!got || *got > kRecordMax) return std::nullopt;
    return parse_record(std::string_view(buffer, *got));
}

}  // namespace

std::optional<ObservedState> observe_state(Connection& db) {
    if (!wal_probe::in_wal_mode(db)) return std::nullopt;
    // Any read maps the log index (and rebuilds it from the log when this is the first
    // connection).
    if (!db.exec("SELECT 1 FROM sqlite_master LIMIT 1")) return std::nullopt;
    const auto position = wal_probe::read_log_position(db);
    if (!position) return std::nullopt;
    auto file = catalogue_file(db);
    if (!file) return std::nullopt;
    struct timespec before {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &before) != 0) return std::nullopt;
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ObservedState observed;
    CatalogueState& state = observed.state;
    state.device = static_cast<std::uint64_t>(st.st_dev);
    state.inode = static_cast<std::uint64_t>(st.st_ino);
    if (position->max_frame > 0) {
        state.in_log = true;
        state.generation = position->generation;
        state.frames = position->max_frame;
        observed.recordable = true;
        return observed;
    }
    state.size = static_cast<std::int64_t>(st.st_size);
    state.modified_ns = nanos(st.st_mtim);
    state.changed_ns = nanos(st.st_ctim);
    const std::int64_t now = nanos(before);
    observed.recordable = state.modified_ns + kSettledNs <= now && state.changed_ns + kSettledNs <= now;
    return observed;
}

bool recorded_clean(Connection& db, const CatalogueState& state) {
    const auto recorded = read_record(db);
    return recorded && *recorded == state;
}

namespace {

// Writes the record through a temporary file and one rename. With `settle`, only once the
// temporary file's own change time, stamped by the file system that holds the catalogue,
// is later than the main file's times, and the main file still has them: a write to the
// main file after that cannot leave its times as they are. Gives up after a short wait
// (a file system that keeps only whole seconds, or a clock set back).
void write_record(Connection& db, const CatalogueState& state, bool settle) {
    auto dir = open_record_dir(db, true);
    if (!dir) return;
    const std::string temp = "." + std::string(kRecordName) + "." + std::to_string(::getpid()) + "." +
                             std::to_string(base::unix_nanos()) + ".tmp";
    UniqueFd fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return;
    bool ready = base::write_full(fd.get(), record_text(state)).has_value();
    if (ready && settle) {
        ready = false;
        const std::int64_t newest = std::max(state.modified_ns, state.changed_ns);
        for (int attempt = 0; attempt < 50; ++attempt) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) break;
            if (nanos(st.st_ctim) > newest) {
                ready = true;
                break;
            }
            ::usleep(1000);
            if (::futimens(fd.get(), nullptr) != 0) break;
        }
        auto file = catalogue_file(db);
        struct stat main {};
        ready = ready && file && ::stat(file->c_str(), &main) == 0 && nanos(main.st_mtim) == state.modified_ns &&
                nanos(main.st_ctim) == state.changed_ns && main.st_size == state.size;
    }
    ready = fd.close().has_value() && ready;
    // A rename replaces a link at the record's place rather than following it, and fails
    // on a directory there.
    if (!ready || ::renameat(dir->get(), temp.c_str(), dir->get(), kRecordName) != 0) {
        ::unlinkat(dir->get(), temp.c_str(), 0);
    }
}

}  // namespace

void record_clean(Connection& db, const CatalogueState& state) { write_record(db, state, false); }

namespace {

// The main file's name as it is now.
std::optional<CatalogueState> main_file_state(Connection& db) {
    auto file = catalogue_file(db);
    struct stat st {};
    if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    CatalogueState state;
    state.device = static_cast<std::uint64_t>(st.st_dev);
    state.inode = static_cast<std::uint64_t>(st.st_ino);
    state.size = static_cast<std::int64_t>(st.st_size);
    state.modified_ns = nanos(st.st_mtim);
    state.changed_ns = nanos(st.st_ctim);
    return state;
}

// Empties the log into the main file; true when every frame was copied and the log reset.
bool checkpoint_whole_log(Connection& db) {
    auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    auto busy = stmt->integer(0);
    auto frames = stmt->integer(1);
    auto copied = stmt->integer(2);
    return busy && frames && copied && *busy == 0 && *frames == *copied;
}

}  // namespace

void fold_log_before_close(Connection& db) {
    if (db.in_transaction()) return;
    const auto observed = observe_state(db);
    if (!observed || !observed->state.in_log || !recorded_clean(db, observed->state)) return;
    // In exclusive locking mode the write transaction takes an exclusive lock on the main
    // file, which every open connection's shared lock refuses: it succeeds only when this
    // is the sole connection, and then no other can open until this one closes.
    sqlite3_busy_timeout(db.get(), 0);
    if (!db.exec("PRAGMA locking_mode = EXCLUSIVE")) return;
    if (!db.exec("BEGIN IMMEDIATE")) {
        (void)db.exec("PRAGMA locking_mode = NORMAL");
        return;
    }
    const auto held = observe_state(db);
    const bool unchanged = held && held->state == observed->state;
    if (!db.exec("COMMIT") || !unchanged || !checkpoint_whole_log(db)) return;
    const auto folded = main_file_state(db);
    if (!folded || folded->device != observed->state.device || folded->inode != observed->state.inode) return;
    write_record(db, *folded, true);
}

CleanCommit::CleanCommit(Connection& db) : db_(&db), hook_(std::make_unique<Hook>()) {
    // Only inside the write transaction can no other commit come between.
    assert(db.in_transaction());
    auto observed = observe_state(db);
    if (observed && recorded_clean(db, observed->state)) base_ = observed->state;
}

CleanCommit::~CleanCommit() { unhook(); }

int CleanCommit::on_wal_commit(void* hook, sqlite3* db, const char* name, int frames) {
    auto* h = static_cast<Hook*>(hook);
    h->frames = frames;
    // What SQLite's own hook would have done after this commit.
    if (h->threshold > 0 && frames >= h->threshold) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
}

void CleanCommit::before_commit() {
    if (!base_) return;
    // Written out now, the transaction's first frames settle which log generation it
    // commits into (the log starts over here when it was fully copied back), so the
    // header read next names it.
    if (sqlite3_db_cacheflush(db_->get()) != SQLITE_OK) return;
    generation_ = wal_probe::read_log_generation(*db_);
    if (!generation_) return;
    auto threshold = db_->prepare("PRAGMA wal_autocheckpoint");
    if (!threshold) return;
    auto row = threshold->step();
    if (!row || !*row) return;
    auto value = threshold->integer(0);
    if (!value) return;
    hook_->threshold = static_cast<int>(*value);
    hook_->frames = 0;
    sqlite3_wal_hook(db_->get(), &CleanCommit::on_wal_commit, hook_.get());
    hooked_ = true;
}

void CleanCommit::committed() {
    const int frames = hook_->frames;
    const bool hooked = hooked_;
    unhook();
    if (!base_ || !generation_ || !hooked || frames <= 0) return;
    // The frames after the checked state up to `frames` are this commit's alone: had the
    // log started over after it, its generation would differ; had anything been appended,
    // the frame count would.
    CatalogueState after;
    after.device = base_->device;
    after.inode = base_->inode;
    after.in_log = true;
    after.generation = *generation_;
    after.frames = static_cast<std::uint32_t>(frames);
    record_clean(*db_, after);
}

void CleanCommit::unhook() {
    if (!hooked_) return;
    hooked_ = false;
    sqlite3_wal_autocheckpoint(db_->get(), hook_->threshold);
}

base::sqlite::CommitWatchFactory clean_commits() {
    return
        [](Connection& db) -> std::unique_ptr<base::sqlite::CommitWatch> { return std::make_unique<CleanCommit>(db); };
}

}  // namespace tarnwick::db
