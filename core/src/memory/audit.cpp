#include "memory/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/metadata_dir.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace tarnwick::memory::audit {
namespace {

using base::JsonWriter;

// Finds the `sequence_number` member of a line without building the line's tree: the log
// is read whole on every append while the lock is held, so this runs for every line ever
// written. The line must still be one valid JSON object to count; a repeated member counts
// with its last value, as a parsed object would hold it.
class SequenceProbe final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::uint64_t> number() const { return is_object_ ? number_ : std::nullopt; }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t value) override {
        if (depth_ == 0) return false;
        if (depth_ == 1 && at_member_) number_ = value;
        return true;
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) is_object_ = true;
        open();
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) at_member_ = name == "sequence_number";
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;  // not an object: nothing to find
        open();
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Any other value: a bare scalar line is no object, and a member of that name holding
    // it no longer counts.
    bool scalar() {
        if (depth_ == 0) return false;
        if (depth_ == 1 && at_member_) number_.reset();
        return true;
    }
    void open() {
        if (depth_ == 1 && at_member_) number_.reset();
        ++depth_;
    }

    std::size_t depth_ = 0;
    bool is_object_ = false;
    bool at_member_ = false;
    std::optional<std::uint64_t> number_;
};

// Highest non-negative integer `sequence_number` of the lines that are JSON objects.
std::uint64_t highest_sequence(std::string_view log) {
    std::uint64_t highest = 0;
    while (!log.empty()) {
        const auto nl = log.find('\n');
        std::string_view line = log.substr(0, nl);
        log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        SequenceProbe probe;
        if (!nlohmann::json::sax_parse(line, &probe, nlohmann::json::input_format_t::json, /*strict=*/true)) continue;
        if (const auto n = probe.number()) highest = std::max(highest, *n);
    }
    return highest;
}

Result<std::uint64_t> next_sequence(const std::filesystem::path& log_file) {
    auto text = base::read_text_if_exists(log_file);
    if (!text) return fail(text.error());
    if (!*text) return 1;
    const std::uint64_t highest = highest_sequence(**text);
    if (highest == std::numeric_limits<std::uint64_t>::max()) {
        return fail("memory audit sequence numbers exhausted");
    }
    return highest + 1;
}

// Appends one line. A write that fails part-way is cut back off, so the next line does
// not run on from a fragment of this one.
Status append_line(const std::filesystem::path& log_file, std::string_view line) {
    // A link planted at the log's place is refused rather than written through.
    const int raw = ::open(log_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (raw < 0) return fail(base::last_os_error());
    base::UniqueFd fd(raw);
    struct stat st {};
    const bool sized = ::fstat(fd.get(), &st) == 0;
    // A fragment left by a writer that died mid-line keeps a line of its own; otherwise
    // this event would run on from it and be lost to every later reader.
    std::string text;
    char last = '\n';
    if (sized && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        text.push_back('\n');
    text.append(line);
    auto written = base::write_full(fd.get(), text);
    if (!written) {
        if (sized) (void)!::ftruncate(fd.get(), st.st_size);
        return written;
    }
    return fd.close();
}

void write_opt(JsonWriter& out, std::string_view key, const OptText& value) { out.key(key).opt_string(value); }

}  // namespace

void MemoryAuditEvent::write_json(JsonWriter& out) const {
    out.begin_object();
    write_opt(out, "candidate_id", candidate_id);
    write_opt(out, "capability_grant_id", capability_grant_id);
    out.key("circuit_breaker_state").string(circuit_breaker_state);
    out.key("event").string(event);
    write_opt(out, "handoff_draft_id", handoff_draft_id);
    write_opt(out, "memory_proposal_id", memory_proposal_id);
    write_opt(out, "option_id", option_id);
    out.key("paths_count").begin_object();
    out.key("drift").u64(paths_count.drift);
    out.key("in_zone").u64(paths_count.in_zone);
    out.key("total").u64(paths_count.total);
    out.end_object();
    write_opt(out, "plan_id", plan_id);
    out.key("project_root_hash").string(project_root_hash);
    write_opt(out, "recommendation_provider", recommendation_provider);
    out.key("redaction").begin_object();
    out.key("privacy_hits").u64(redaction.privacy_hits);
    out.key("secret_hits").u64(redaction.secret_hits);
    out.key("summarized_fields").u64(redaction.summarized_fields);
    out.end_object();
    out.key("result").string(result);
    write_opt(out, "sandwich_checkpoint_id", sandwich_checkpoint_id);
    out.key("sequence_number").u64(sequence_number);
    out.key("timestamp").string(timestamp);
    out.key("tool").string(tool);
    out.key("trigger").begin_object();
    write_opt(out, "action", trigger.action);
    write_opt(out, "id", trigger.id);
    write_opt(out, "source", trigger.source);
    out.end_object();
    out.end_object();
}

std::filesystem::path log_path(const std::filesystem::path& root) { return root / ".tarnwick" / kLogFileName; }

std::string safe_label(std::string_view text, std::string_view fallback) {
    const std::string_view trimmed = base::trim_whitespace(text);
    if (trimmed.empty() || base::contains_space(trimmed)) return std::string(fallback);
    return std::string(trimmed);
}

MemoryAuditEvent build_event(const std::filesystem::path& root, std::string_view event, std::string_view tool,
                             std::string_view result) {
    auto canonical = base::canonicalize(root);
    const std::string root_text = base::path_text(canonical ? *canonical : root);
    MemoryAuditEvent out;
    out.event = safe_label(event, "memory_audit");
    out.project_root_hash = base::sha256_hex(root_text).substr(0, 16);
    out.tool = safe_label(tool, "unknown-tool");
    out.timestamp = base::rfc3339_micros(base::utc_now());
    out.circuit_breaker_state = "active";
    out.result = std::string(result);
    return out;
}

Status append_event(const std::filesystem::path& log_file, MemoryAuditEvent event) {
    // Never through a metadata folder that is a link into another folder.
    if (log_file.parent_path().filename() == ".tarnwick") {
        if (auto checked = base::check_metadata_dir(log_file.parent_path().parent_path()); !checked) return checked;
    }
    if (log_file.has_parent_path()) {
        if (auto made = base::create_dir_all(log_file.parent_path()); !made) return made;
    }
    auto lock = base::acquire_lock(base::lock_path_for(log_file), kLockTimeoutMessage);
    if (!lock) return fail(lock.error());
    if (event.sequence_number == 0) {
        auto next = next_sequence(log_file);
        if (!next) return fail(next.error());
        event.sequence_number = *next;
    }
    JsonWriter out;
    event.write_json(out);
    std::string line = out.take();
    line.push_back('\n');
    return append_line(log_file, line);
}

}  // namespace tarnwick::memory::audit
