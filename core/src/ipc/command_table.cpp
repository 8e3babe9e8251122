// The command table. Each entry binds a command's name to its request record: every field
// names the record's member it fills, so the decoder is written once for all commands, and
// the static checks below refuse a table that does not follow the request variant one to
// one, in order. Inserting a command therefore means one variant alternative, one entry
// here at the same position and one answer; anything else does not compile.
#include "ipc/command_table.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/command_answers.hpp"

namespace tarnwick::ipc {
namespace {

// One field of record R: its JSON name, how its value is read, and the member it fills; Request
// lets command() reject a field built from another record's member.
template <class R, class M>
struct Field {
    using Request = R;
    std::string_view name;
    FieldType type;
    M R::*member;
};

// The reading a member's type calls for, where the type alone decides it.
template <class M>
consteval FieldType type_of() {
    // Maps a member type to its reading at compile time; a type missing from the chain reaches the
    // dependent static_assert and stops compilation. Root, Paths and Tool never come from here,
    // since their members are plain std::string or TextList and would map to Text or Texts.
    if constexpr (std::is_same_v<M, std::string>)
        return FieldType::Text;
    else if constexpr (std::is_same_v<M, OptText>)
        return FieldType::OptionalText;
    else if constexpr (std::is_same_v<M, std::uint64_t>)
        return FieldType::U64;
    else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>)
        return FieldType::OptionalU64;
    else if constexpr (std::is_same_v<M, bool>)
        return FieldType::Bool;
    else if constexpr (std::is_same_v<M, TextList>)
        return FieldType::Texts;
    else if constexpr (std::is_same_v<M, std::optional<TextList>>)
        return FieldType::OptionalTexts;
    else
        static_assert(!sizeof(M), "no JSON reading for this member type");
}

// The general field maker: the reading follows the member type, so a bool member gives Bool and a
// std::optional<std::uint64_t> member gives OptionalU64.
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
    return {name, type_of<M>(), member};
}
// The project root always has the JSON name "root" and is read as Root rather than Text, although
// its member is a plain std::string.
template <class R>
constexpr Field<R, std::string> root(std::string R::*member) {
    return {"root", FieldType::Root, member};
}
// A list of paths is read as Paths, not Texts, under whatever name the command gives it, such as
// "relative_paths".
template <class R>
constexpr Field<R, TextList> paths(std::string_view name, TextList R::*member) {
    return {name, FieldType::Paths, member};
}
// The "tool" field, read as Tool: neither required nor nullable, so leaving it out keeps the
// member's own default.
template <class R>
constexpr Field<R, std::string> tool(std::string R::*member) {
    return {"tool", FieldType::Tool, member};
}

// Word lists are written as one text with single blanks between words.
template <class R, class... F>
struct Entry {
    using Request = R;
    // name is the command's wire name and alternative its request record's name; results, filled
    // and error_codes are blank-separated word lists, split apart by words() when the table is
    // built.
    std::string_view name, alternative, summary;
    AnswerShape shape;
    std::string_view results, filled, error_codes;
    bool daemon;
    // The fields in the order given to command(); that order fixes both the listed FieldSpecs and
    // the order in which decode_entry consumes values.
    std::tuple<F...> fields;
};

// Builds one entry; R is given explicitly and the field types are deduced from the arguments.
template <class R, class... F>
constexpr Entry<R, F...> command(std::string_view name, std::string_view alternative, std::string_view summary,
                                 AnswerShape shape, std::string_view results, std::string_view filled,
                                 std::string_view error_codes, bool daemon, F... fields) {
    // Fires when, say, command<CheckpointCreate> is handed root(&CheckpointList::root), because
    // that field's Request is CheckpointList.
    static_assert((std::is_same_v<typename F::Request, R> && ...), "a field of another command's record");
    return {name, alternative, summary, shape, results, filled, error_codes, daemon, std::tuple<F...>{fields...}};
}

// Readable names for an entry's daemon flag: true also serves the command inside the daemon's
// envelope, false leaves it out of the daemon.
constexpr bool kDaemon = true;
constexpr bool kOneShotOnly = false;
using S = AnswerShape;

// clang-format off
constexpr auto kEntries = std::make_tuple(
    command<EngineInfo>("engine_info", "EngineInfo",
        "Says the engine is there; touches nothing.",
        S::Ok, "engine_info", "", "", kDaemon),
    command<CheckpointCreate>("checkpoint_create", "CheckpointCreate",
        "Takes a checkpoint of the project, storing only content not stored before. When the project equals "
        "the newest checkpoint it stores nothing and answers \"no_changes\": `checkpoint_id` and `created_at` "
        "null, `file_count` and `total_size_bytes` 0, `files` empty.",
        S::Ok, "created no_changes", "checkpoint_id created_at message file_count total_size_bytes files",
        "CHECKPOINT_CREATE_FAILED", kDaemon,
        root(&CheckpointCreate::root), field("message", &CheckpointCreate::message),
        field("trigger", &CheckpointCreate::trigger), field("git_commit_sha", &CheckpointCreate::git_commit_sha),
        field("git_commit_message", &CheckpointCreate::git_commit_message)),
    command<CheckpointList>("checkpoint_list", "CheckpointList",
        "Lists every checkpoint, newest first, with its files.",
        S::Ok, "listed", "checkpoints", "CHECKPOINT_LIST_FAILED", kDaemon,
        root(&CheckpointList::root)),
    command<CheckpointRestore>("checkpoint_restore", "CheckpointRestore",
        "Makes the project equal to a checkpoint: files are replaced, brought back and deleted.",
        S::Ok, "restored", "checkpoint_id", "CHECKPOINT_RESTORE_FAILED", kDaemon,
        root(&CheckpointRestore::root), field("checkpoint_id", &CheckpointRestore::checkpoint_id)),
    command<CheckpointDiff>("checkpoint_diff", "CheckpointDiff",
        "Compares two checkpoints file by file.",
        S::Ok, "diffed", "diff", "CHECKPOINT_DIFF_FAILED", kDaemon,
        root(&CheckpointDiff::root), field("from_checkpoint_id", &CheckpointDiff::from_checkpoint_id),
        field("to_checkpoint_id", &CheckpointDiff::to_checkpoint_id)),
    command<CheckpointRestorePreview>("checkpoint_restore_preview", "CheckpointRestorePreview",
        "Says what a full restore of a checkpoint would change now, changing nothing.",
        S::Ok, "previewed", "checkpoint_id preview", "CHECKPOINT_PREVIEW_FAILED", kDaemon,
        root(&CheckpointRestorePreview::root), field("checkpoint_id", &CheckpointRestorePreview::checkpoint_id)),
    command<CheckpointRestoreFilesPreview>("checkpoint_restore_files_preview", "CheckpointRestoreFilesPreview",
        "Says what restoring the selected files of a checkpoint would change now, changing nothing.",
        S::Ok, "previewed", "checkpoint_id preview", "CHECKPOINT_PREVIEW_FAILED", kDaemon,
        root(&CheckpointRestoreFilesPreview::root),
        field("checkpoint_id", &CheckpointRestoreFilesPreview::checkpoint_id),
        paths("relative_paths", &CheckpointRestoreFilesPreview::relative_paths)),
    command<CheckpointRestoreFilesSafe>("checkpoint_restore_files_safe", "CheckpointRestoreFilesSafe",
        "Brings back the selected files of a checkpoint; other files are left alone.",
        S::Ok, "restored_files", "checkpoint_id restored_count", "CHECKPOINT_RESTORE_FILES_FAILED", kDaemon,
        root(&CheckpointRestoreFilesSafe::root), field("checkpoint_id", &CheckpointRestoreFilesSafe::checkpoint_id),
        paths("relative_paths", &CheckpointRestoreFilesSafe::relative_paths)),
    command<CheckpointRestoreSuggestions>("checkpoint_restore_suggestions", "CheckpointRestoreSuggestions",
        "Suggests the files of a checkpoint most worth restoring (at most `cap`, 5 when left out).",
        S::Ok, "suggested", "checkpoint_id suggestions legacy_notice", "CHECKPOINT_SUGGESTIONS_FAILED", kDaemon,
        root(&CheckpointRestoreSuggestions::root),
        field("checkpoint_id", &CheckpointRestoreSuggestions::checkpoint_id),
        field("cap", &CheckpointRestoreSuggestions::cap)),
    command<CheckpointPrune>("checkpoint_prune", "CheckpointPrune",
        "Removes all but the newest `keep_latest` checkpoints and the content only they used.",
        S::Ok, "pruned", "pruned_count pruned_bytes", "CHECKPOINT_PRUNE_FAILED", kDaemon,
        root(&CheckpointPrune::root), field("keep_latest", &CheckpointPrune::keep_latest)),
    command<RetentionApply>("retention_apply", "RetentionApply",
        "Removes the checkpoints the stored retention policy no longer keeps.",
        S::Retention, "retention_applied", "", "RETENTION_APPLY_FAILED", kDaemon,
        root(&RetentionApply::root)),
    command<BackupDbViewerInspect>("backup_db_viewer_inspect", "BackupDbViewerInspect",
        "Describes the catalogue read-only: figures, policy, object store and every checkpoint.",
        S::DbViewer, "backup_db_viewer_inspect", "", "BACKUP_DB_VIEWER_INSPECT_FAILED", kDaemon,
        root(&BackupDbViewerInspect::root)),
    command<BackupDbMaintenance>("backup_db_maintenance", "BackupDbMaintenance",
        "Checks the catalogue and, with `apply`, backs it up raw, then checkpoints its log and vacuums it.",
        S::DbMaintenance, "backup_db_maintenance", "", "BACKUP_DB_MAINTENANCE_FAILED", kDaemon,
        root(&BackupDbMaintenance::root), field("apply", &BackupDbMaintenance::apply)),
    command<BackupGraphSummary>("backup_graph_summary", "BackupGraphSummary",
        "The backed-up files as a tree of folders with their sizes.",
        S::GraphSummary, "backup_graph_summary", "", "BACKUP_GRAPH_SUMMARY_FAILED", kDaemon,
        root(&BackupGraphSummary::root)),
    command<ProjectScan>("project_scan", "ProjectScan",
        "Classifies the project's source files and lists their imports.",
        S::ProjectScan, "project_scan", "", "PROJECT_SCAN_FAILED", kDaemon,
        root(&ProjectScan::root)),
    command<SecretScanDiff>("secret_scan_diff", "SecretScanDiff",
        "Finds credentials in the added lines of a unified diff; snippets are redacted.",
        S::SecretScan, "secret_scan_diff", "", "", kOneShotOnly,
        field("diff_text", &SecretScanDiff::diff_text), field("path_hint", &SecretScanDiff::path_hint)),
    command<AiEnhancementStatus>("ai_enhancement_status", "AiEnhancementStatus",
        "Reads the AI enhancement setting.",
        S::Setting, "ai_enhancement_status", "", "AI_ENHANCEMENT_STATUS_FAILED", kOneShotOnly,
        root(&AiEnhancementStatus::root)),
    command<AutoBackupStatus>("auto_backup_status", "AutoBackupStatus",
        "Reads the auto-backup-on-commit setting.",
        S::Setting, "auto_backup_status", "", "AUTO_BACKUP_STATUS_FAILED", kOneShotOnly,
        root(&AutoBackupStatus::root)),
    command<AnchorListMeta>("anchor_list_meta", "AnchorListMeta",
        "Reads the anchor metadata file (an empty object when there is none).",
        S::AnchorMeta, "anchor_list_meta", "", "", kOneShotOnly,
        root(&AnchorListMeta::root)),
    command<AiEnhancementSet>("ai_enhancement_set", "AiEnhancementSet",
        "Turns the AI enhancement setting on or off.",
        S::Setting, "ai_enhancement_set", "", "AI_ENHANCEMENT_SET_FAILED", kOneShotOnly,
        root(&AiEnhancementSet::root), field("enabled", &AiEnhancementSet::enabled)),
    command<AutoBackupSet>("auto_backup_set", "AutoBackupSet",
        "Turns the auto-backup-on-commit setting on or off.",
        S::Setting, "auto_backup_set", "", "AUTO_BACKUP_SET_FAILED", kOneShotOnly,
        root(&AutoBackupSet::root), field("enabled", &AutoBackupSet::enabled)),
    command<AnchorSetIntent>("anchor_set_intent", "AnchorSetIntent",
        "Records an anchor's intent (and optionally its links, warning, aliases and description).",
        S::AnchorIntent, "anchor_set_intent", "", "ANCHOR_SET_INTENT_FAILED", kOneShotOnly,
        root(&AnchorSetIntent::root), field("anchor_name", &AnchorSetIntent::anchor_name),
        field("intent", &AnchorSetIntent::intent), field("connects", &AnchorSetIntent::connects),
        field("warning", &AnchorSetIntent::warning), field("aliases", &AnchorSetIntent::aliases),
        field("description", &AnchorSetIntent::description)),
    command<MemorySummaryRead>("memory_summary_read", "MemorySummaryRead",
        "Reads the agent's working-memory summary and records the read in the memory audit log.",
        S::MemorySummary, "memory_summary_read", "", "MEMORY_SUMMARY_READ_FAILED MEMORY_AUDIT_APPEND_FAILED",
        kOneShotOnly,
        root(&MemorySummaryRead::root), tool(&MemorySummaryRead::tool)),
    command<MeaningfulOverlap>("meaningful_overlap", "MeaningfulOverlap",
        "The meaningful tokens two token lists share.",
        S::Overlap, "meaningful_overlap", "", "", kOneShotOnly,
        field("request_tokens", &MeaningfulOverlap::request_tokens),
        field("candidate_tokens", &MeaningfulOverlap::candidate_tokens)));
// clang-format on

using Entries = std::remove_const_t<decltype(kEntries)>;
// The number of entries, compared below with the number of request alternatives.
constexpr std::size_t kCount = std::tuple_size_v<Entries>;

static_assert(kCount == std::variant_size_v<EngineRequest>, "one table entry per request alternative");

// Folds over every index, asking whether entry I's record is alternative I; decode_entry<I> and
// handle_entry<I> rely on that match, so a misplaced entry would pair a name with another
// command's record.
template <std::size_t... I>
consteval bool follows_variant(std::index_sequence<I...>) {
    return (std::is_same_v<typename std::tuple_element_t<I, Entries>::Request,
                           std::variant_alternative_t<I, EngineRequest>> &&
            ...);
}
static_assert(follows_variant(std::make_index_sequence<kCount>{}),
              "table entries must stand in the order of the request variant");

// Compares every pair of names once, with a before b; the quadratic cost is paid only while
// compiling. With three names the pairs are (0,1), (0,2) and (1,2).
template <std::size_t... I>
consteval bool names_unique(std::index_sequence<I...>) {
    const std::array<std::string_view, kCount> names{std::get<I>(kEntries).name...};
    for (std::size_t a = 0; a < kCount; ++a) {
        for (std::size_t b = a + 1; b < kCount; ++b) {
            if (names[a] == names[b]) return false;
        }
    }
    return true;
}
static_assert(names_unique(std::make_index_sequence<kCount>{}), "command names must be unique");

// Moves a checked field value into its member. A value the reader left absent leaves the
// member's default (`tool`'s "twk-gui").
void assign(std::string& m, FieldValue& v) {
    // Each overload takes the value only when it holds the alternative matching the member; a
    // monostate, meaning absent or null, leaves the member as decode_entry's value-initialization
    // set it.
    if (auto* s = std::get_if<std::string>(&v)) m = std::move(*s);
}
void assign(OptText& m, FieldValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) m = std::move(*s);
}
void assign(std::uint64_t& m, FieldValue& v) {
    // The number is copied as it is into the uint64_t member; no range is checked here.
    if (auto* n = std::get_if<std::uint64_t>(&v)) m = *n;
}
void assign(std::optional<std::uint64_t>& m, FieldValue& v) {
    if (auto* n = std::get_if<std::uint64_t>(&v)) m = *n;
}
void assign(bool& m, FieldValue& v) {
    if (auto* b = std::get_if<bool>(&v)) m = *b;
}
void assign(TextList& m, FieldValue& v) {
    // Texts and lists are moved, not copied, so the values are spent once decoding is done.
    if (auto* l = std::get_if<TextList>(&v)) m = std::move(*l);
}
void assign(std::optional<TextList>& m, FieldValue& v) {
    if (auto* l = std::get_if<TextList>(&v)) m = std::move(*l);
}

// Value-initializes record I, then assigns its fields in table order from values[0], values[1] and
// so on; the comma fold evaluates left to right, so for checkpoint_restore values[0] fills root
// and values[1] fills checkpoint_id. values must hold at least one element per field.
template <std::size_t I>
EngineRequest decode_entry(std::vector<FieldValue>& values) {
    std::variant_alternative_t<I, EngineRequest> request{};
    std::apply(
        [&](const auto&... fields) {
            std::size_t i = 0;
            (assign(request.*(fields.member), values[i++]), ...);
        },
        std::get<I>(kEntries).fields);
    return request;
}

template <std::size_t I>
EngineResponse handle_entry(EngineRequest&& request) {
    return answers::answer(std::get<I>(std::move(request)));
}

// Splits on single blanks: "" gives no words, "created no_changes" gives two, a trailing blank
// adds nothing and two blanks in a row give an empty word. The views point into the entry's texts,
// which here are literals in the table, so they stay valid.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto blank = text.find(' ');
        out.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return out;
}

// Owns what the public view's spans point into.
struct Built {
    std::array<std::vector<FieldSpec>, kCount> fields;
    std::array<std::vector<std::string_view>, kCount> results, filled, codes;
    std::array<CommandSpec, kCount> specs;
};

template <std::size_t I>
void build_entry(Built& b) {
    const auto& e = std::get<I>(kEntries);
    // One FieldSpec per field, in the tuple's order, so the published fields line up with the
    // values decode_entry<I> expects.
    std::apply([&](const auto&... f) { (b.fields[I].push_back(FieldSpec{f.name, f.type}), ...); }, e.fields);
    b.results[I] = words(e.results);
    b.filled[I] = words(e.filled);
    b.codes[I] = words(e.error_codes);
    // The spans are taken only after the vectors above are complete; growing a vector later could
    // move its elements and leave the span dangling.
    b.specs[I] = CommandSpec{e.name,      e.alternative, b.fields[I], e.summary,        e.shape,         b.results[I],
                             b.filled[I], b.codes[I],    e.daemon,    &decode_entry<I>, &handle_entry<I>};
}

// Builds every entry in index order, so specs[I] describes alternative I.
template <std::size_t... I>
void build_all(Built& b, std::index_sequence<I...>) {
    (build_entry<I>(b), ...);
}

}  // namespace

// Every reading is required except the three optional ones and Tool; Text, Root, U64, Bool, Texts
// and Paths must all be present.
bool is_required(FieldType type) {
    return type != FieldType::OptionalText && type != FieldType::OptionalU64 && type != FieldType::OptionalTexts &&
           type != FieldType::Tool;
}

// Null is accepted exactly for the three optional readings, which is the set is_required lets be
// absent, minus Tool.
bool is_nullable(FieldType type) {
    return type == FieldType::OptionalText || type == FieldType::OptionalU64 || type == FieldType::OptionalTexts;
}

// The returned span stays valid for the rest of the program; C++ runs each function-local static's
// initializer once, with concurrent first callers waiting, so every caller sees the full table.
std::span<const CommandSpec> command_table() {
    // Built in place: the spans point into it.
    static Built built;
    // done exists only to run build_all once, after built is constructed; the comma expression
    // yields true.
    static const bool done = (build_all(built, std::make_index_sequence<kCount>{}), true);
    (void)done;
    return built.specs;
}

}  // namespace tarnwick::ipc
