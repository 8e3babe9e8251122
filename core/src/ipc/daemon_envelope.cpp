/*
 * Turns one request line from a daemon client into its answer line. engine_version and shutdown
 * are answered at once; any other request has its root checked against the daemon's root and is
 * then dispatched, and serialize_response writes the result as one JSON object. A streamed request
 * with a matching root is not answered whole: prepare_answer_line returns the envelope's head plus
 * a StreamedLine that yields the listing's payload and the closing brace, and write_answer_line
 * pushes both into a ResponseSink piece by piece.
 */
#include "ipc/daemon_envelope.hpp"

#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json_writer.hpp"
#include "ipc/handler.hpp"
#include "ipc/streamed_listing.hpp"

namespace tarnwick::ipc {
namespace {

namespace fs = std::filesystem;

// A path that cannot be resolved (it does not exist, say) is compared as written, so a
// mismatch message still shows what the client sent.
fs::path comparable(const fs::path& path) {
    auto canonical = base::canonicalize(path);
    return canonical ? std::move(*canonical) : path;
}

// Components with the spellings that name the same place folded away: empty components
// (repeated or trailing separators) and `.`. `..` stays: only resolution may remove it.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    // Example: `/a/./b/` and `/a/b` both give `/`, `a`, `b` and so match, while `/a/../b` keeps
    // its `..` and differs from `/b`.
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        out.push_back(text);
    }
    return out;
}

DaemonResponseEnvelope error_envelope(std::string request_id, std::string code, std::string message) {
    return {std::move(request_id), DaemonError{std::move(code), std::move(message)}};
}

// The root a dispatchable request names, or none for engine_info.
const std::string* request_root(const EngineRequest& request) {
    return std::visit(
        [](const auto& alternative) -> const std::string* {
            // Any request alternative with a `root` member counts, decided at compile time.
            if constexpr (requires { alternative.root; }) {
                return &alternative.root;
            } else {
                return nullptr;
            }
        },
        request);
}

// A success envelope up to its payload value.
void success_head(base::JsonWriter& w, const std::string& request_id, std::string_view result) {
    w.begin_object();
    w.key("request_id").string(request_id);
    w.key("status").string("ok");
    w.key("result").string(result);
    w.key("payload");
}

// The listing's payload and then the end of its envelope line.
class StreamedLine final : public AnswerSource {
public:
    explicit StreamedLine(std::string root) : listing_(std::move(root)) {}

    bool done() const override { return done_; }

    // Calls after the last piece return an empty string, so asking once too often writes nothing
    // more.
    Result<std::string> next() override {
        if (done_) return std::string();
        auto piece = listing_.next();
        // A failed piece ends the source too, so nothing pulls from a listing that already failed.
        if (!piece) {
            done_ = true;
            return piece;
        }
        // The last piece closes the object opened by success_head and ends the line: a final piece
        // `X` goes out as `X}\n`.
        if (listing_.done()) {
            *piece += "}\n";
            done_ = true;
        }
        return piece;
    }

private:
    ListingPieces listing_;
    bool done_ = false;
};

}  // namespace

Status validate_request_root(const fs::path& daemon_root, const std::string& request_root) {
    const fs::path ours = comparable(daemon_root);
    const fs::path theirs = comparable(fs::path(request_root));
    // Comparison is per component, so a trailing separator or a `.` on either side is not a
    // mismatch.
    if (components(ours) == components(theirs)) return {};
    return fail("daemon root mismatch: daemon_root=" + base::path_text(ours) +
                ", request_root=" + base::path_text(theirs));
}

DaemonResponseEnvelope handle_envelope(const fs::path& daemon_root, DaemonEnvelope envelope, const Dispatch& dispatch) {
    std::string id = std::move(envelope.request_id);
    if (std::holds_alternative<EngineVersion>(envelope.payload)) {
        OkResponse version{.result = "engine_version", .message = std::string(engine_version_text)};
        return {std::move(id), DaemonSuccess{"engine_version", EngineResponse{std::move(version)}}};
    }
    if (std::holds_alternative<Shutdown>(envelope.payload)) {
        return {std::move(id), DaemonSuccess{"shutdown", std::nullopt}};
    }
    auto& request = std::get<EngineRequest>(envelope.payload);
    // A mismatching root is answered with DAEMON_ROOT_MISMATCH and the request is never
    // dispatched.
    if (const std::string* root = request_root(request)) {
        if (auto same = validate_request_root(daemon_root, *root); !same) {
            return error_envelope(std::move(id), "DAEMON_ROOT_MISMATCH", std::move(same.error()));
        }
    }
    // An empty dispatch falls back to handle().
    return {std::move(id),
            DaemonSuccess{"handled", dispatch ? dispatch(std::move(request)) : handle(std::move(request))}};
}

std::string serialize_response(const DaemonResponseEnvelope& envelope) {
    base::JsonWriter w;
    if (const auto* ok = std::get_if<DaemonSuccess>(&envelope.response)) {
        success_head(w, envelope.request_id, ok->result);
        if (ok->payload) {
            auto payload = encode_response(*ok->payload);
            // An unencodable payload replaces the whole envelope with a hand-built error object
            // carrying an empty request_id, since the writer already holds the success head.
            if (!payload) {
                std::string line = R"({"request_id":"","status":"error","code":"SERIALIZE_FAILED","message":)";
                base::append_json_string(line, payload.error());
                line += '}';
                return line;
            }
            w.raw(*payload);
        } else {
            w.null();
        }
    } else {
        const auto& error = std::get<DaemonError>(envelope.response);
        w.begin_object();
        w.key("request_id").string(envelope.request_id);
        w.key("status").string("error");
        w.key("code").string(error.code);
        w.key("message").string(error.message);
    }
    w.end_object();
    return w.take();
}

PreparedLine prepare_answer_line(const fs::path& daemon_root, std::string_view line, const Dispatch& dispatch) {
    auto envelope = decode_daemon_envelope(line);
    if (!envelope) {
        // A line that does not decode has no request_id to echo, so the error answer carries an
        // empty one.
        const auto error = error_envelope("", "INVALID_DAEMON_JSON", std::move(envelope.error()));
        return {serialize_response(error) + "\n"};
    }
    if (auto* request = std::get_if<EngineRequest>(&envelope->payload); request && is_streamed(*request)) {
        const std::string* root = request_root(*request);
        // Only a matching root streams; a mismatching one falls through to handle_envelope, which
        // answers DAEMON_ROOT_MISMATCH as one whole line.
        if (root != nullptr && validate_request_root(daemon_root, *root)) {
            // The envelope's head goes first; the listing, answered or failed, is its payload.
            base::JsonWriter head;
            success_head(head, envelope->request_id, "handled");
            // The head ends after the `payload` key, so the first piece StreamedLine yields is the
            // start of the payload value.
            return {head.take(), std::make_unique<StreamedLine>(*root)};
        }
    }
    const bool shutdown = std::holds_alternative<Shutdown>(envelope->payload);
    // Every answer that is not streamed becomes one complete line, line feed included, with the
    // shutdown flag set for a Shutdown envelope.
    return {serialize_response(handle_envelope(daemon_root, std::move(*envelope), dispatch)) + "\n", nullptr, shutdown};
}

WrittenLine write_answer_line(const fs::path& daemon_root, std::string_view line, ResponseSink& sink) {
    PreparedLine prepared = prepare_answer_line(daemon_root, line);
    const bool streamed = prepared.rest != nullptr;
    // The head or whole line goes first; if the sink refuses it, no piece of the listing is
    // produced.
    if (auto s = sink.write(prepared.text); !s) return {s, prepared.shutdown, streamed};
    // Pieces are pulled one at a time, so only one is held here, and a sink that waits inside
    // write() paces how fast the listing is read.
    while (prepared.rest && !prepared.rest->done()) {
        auto piece = prepared.rest->next();
        if (!piece) return {fail(piece.error()), prepared.shutdown, streamed};
        if (auto s = sink.write(*piece); !s) return {s, prepared.shutdown, streamed};
    }
    return {{}, prepared.shutdown, streamed};
}

LineAnswer answer_line(const fs::path& daemon_root, std::string_view line) {
    StringSink sink;
    const WrittenLine written = write_answer_line(daemon_root, line, sink);
    // Only the final line feed is removed: `{...}\n` comes back as `{...}`.
    if (!sink.text.empty() && sink.text.back() == '\n') sink.text.pop_back();
    return {std::move(sink.text), written.shutdown};
}

}  // namespace tarnwick::ipc
