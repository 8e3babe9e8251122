// Compact encoding of every response shape, members in their wire order.
#include "base/json_writer.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {
namespace {

using base::JsonWriter;

// Uses the same encode_listed_file as the streamed listing, so both paths write identical file
// rows.
void write_files(JsonWriter& w, const std::vector<ResponseFile>& files) {
    w.begin_array();
    for (const auto& f : files) encode_listed_file(w, f.relative_path, f.size);
    w.end_array();
}

// Built from the same three public pieces the streamed listing calls, keeping the whole answer and
// the streamed answer byte-identical.
void write_checkpoint(JsonWriter& w, const ResponseCheckpoint& c) {
    encode_checkpoint_head(w, c);
    for (const auto& f : c.files) encode_listed_file(w, f.relative_path, f.size);
    encode_checkpoint_end(w);
}

// The text is inserted verbatim, so it must already be JSON; an absent value becomes null.
void opt_raw(JsonWriter& w, const std::optional<EncodedJson>& v) {
    if (v) {
        w.raw(v->text);
    } else {
        w.null();
    }
}

// Visitor for std::visit: each alternative writes one complete object into the referenced writer.
struct Encoder {
    JsonWriter& w;

    // Opens the object and writes status and result as its first two members; the caller writes
    // the rest and closes it.
    void start(std::string_view result) {
        w.begin_object();
        w.key("status").string("ok");
        w.key("result").string(result);
    }

    // Up to the value of `checkpoints`, which the listing writes piece by piece.
    void ok_head(const OkResponse& r) {
        // Absent optionals are written as null, not left out, so every member appears in every ok
        // answer.
        start(r.result);
        w.key("checkpoint_id").opt_string(r.checkpoint_id);
        w.key("created_at").opt_string(r.created_at);
        w.key("message").opt_string(r.message);
        w.key("file_count").opt_u64(r.file_count);
        w.key("total_size_bytes").opt_u64(r.total_size_bytes);
        w.key("files");
        if (r.files)
            write_files(w, *r.files);
        else
            w.null();
        // The key is left without a value; the caller must write the checkpoints value next and
        // then call ok_tail.
        w.key("checkpoints");
    }

    void operator()(const OkResponse& r) {
        ok_head(r);
        if (r.checkpoints) {
            w.begin_array();
            for (const auto& c : *r.checkpoints) write_checkpoint(w, c);
            w.end_array();
        } else {
            w.null();
        }
        // Closes the object opened by start.
        ok_tail(r);
    }

    void ok_tail(const OkResponse& r) {
        w.key("pruned_count").opt_u64(r.pruned_count);
        w.key("pruned_bytes").opt_u64(r.pruned_bytes);
        w.key("diff");
        opt_raw(w, r.diff);
        w.key("preview");
        opt_raw(w, r.preview);
        w.key("restored_count").opt_u64(r.restored_count);
        w.key("suggestions");
        opt_raw(w, r.suggestions);
        w.key("legacy_notice").opt_string(r.legacy_notice);
        w.end_object();
    }

    // The error shape carries code and message but no result member.
    void operator()(const ErrorResponse& r) {
        w.begin_object();
        w.key("status").string("error");
        w.key("code").string(r.code);
        w.key("message").string(r.message);
        w.end_object();
    }

    // Every count is written as a plain number here; none of them may be null.
    void operator()(const RetentionResponse& r) {
        start(r.result);
        w.key("pruned_count").u64(r.pruned_count);
        w.key("planned_count").u64(r.planned_count);
        w.key("planned_bytes").u64(r.planned_bytes);
        w.key("reclaimed_bytes").u64(r.reclaimed_bytes);
        w.key("partial_failure").boolean(r.partial_failure);
        w.end_object();
    }

    // The report's members are spliced into the same object after status and result, not nested
    // under a key.
    void flattened(std::string_view result, const EncodedMembers& report) {
        start(result);
        w.raw_members(report.text);
        w.end_object();
    }

    void operator()(const DbViewerResponse& r) { flattened(r.result, r.report); }
    void operator()(const DbMaintenanceResponse& r) { flattened(r.result, r.report); }
    void operator()(const GraphSummaryResponse& r) { flattened(r.result, r.report); }

    void operator()(const ProjectScanResponse& r) {
        start(r.result);
        w.key("files").raw(r.files.text);
        w.end_object();
    }

    void operator()(const SecretScanResponse& r) {
        start(r.result);
        w.key("path_hint").string(r.path_hint);
        w.key("findings").raw(r.findings.text);
        w.end_object();
    }

    void operator()(const SettingResponse& r) {
        start(r.result);
        w.key("enabled").boolean(r.enabled);
        w.end_object();
    }

    void operator()(const AnchorMetaResponse& r) {
        start(r.result);
        w.key("meta").value(r.meta);
        w.end_object();
    }

    void operator()(const AnchorIntentResponse& r) {
        start(r.result);
        w.key("anchor_name").string(r.anchor_name);
        w.key("entry").value(r.entry);
        w.end_object();
    }

    void operator()(const MemorySummaryResponse& r) {
        start(r.result);
        w.key("payload").value(r.payload);
        w.end_object();
    }

    void operator()(const OverlapResponse& r) {
        start(r.result);
        w.key("matches").string_array(r.matches);
        w.end_object();
    }
};

}  // namespace

void encode_listed_head(JsonWriter& w) {
    // A default OkResponse has only result set, so this writes the same head as operator() would
    // for a listing, with every other member null, then opens the checkpoints array for rows
    // streamed into it.
    Encoder{w}.ok_head(OkResponse{.result = "listed"});
    w.begin_array();
}

void encode_checkpoint_head(JsonWriter& w, const ResponseCheckpoint& c) {
    w.begin_object();
    w.key("checkpoint_id").string(c.checkpoint_id);
    w.key("created_at").string(c.created_at);
    w.key("message").string(c.message);
    w.key("file_count").u64(c.file_count);
    w.key("total_size_bytes").u64(c.total_size_bytes);
    w.key("pinned").boolean(c.pinned);
    w.key("trigger").opt_string(c.trigger);
    w.key("git_commit_message").opt_string(c.git_commit_message);
    // The files array is left open for file rows; encode_checkpoint_end closes it along with the
    // row.
    w.key("files").begin_array();
}

void encode_listed_file(JsonWriter& w, std::string_view relative_path, std::uint64_t size) {
    w.begin_object();
    w.key("relative_path").string(relative_path);
    w.key("size").u64(size);
    w.end_object();
}

void encode_checkpoint_end(JsonWriter& w) {
    w.end_array();
    w.end_object();
}

void encode_listed_tail(JsonWriter& w) {
    w.end_array();
    // Closes the checkpoints array, then writes the remaining nulls and closes the object,
    // matching the whole answer's tail.
    Encoder{w}.ok_tail(OkResponse{.result = "listed"});
}

Result<std::string> encode_response(const EngineResponse& response) {
    JsonWriter w;
    std::visit(Encoder{w}, response);
    // Nothing on this path produces a failure.
    return w.take();
}

std::string serialize_failed_line(std::string_view error_text) {
    // Written without the encoder; append_json_string quotes and escapes the text, so "x" gives
    // {"status":"error","code":"SERIALIZE_FAILED","message":"x"}.
    std::string line = R"({"status":"error","code":"SERIALIZE_FAILED","message":)";
    base::append_json_string(line, error_text);
    line += '}';
    return line;
}

}  // namespace tarnwick::ipc
