#include "ipc/streamed_listing.hpp"

#include <optional>

#include "base/json_writer.hpp"
#include "checkpoint/checkpoint.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {
namespace {

class ListingWriter final : public checkpoint::ListingVisitor {
public:
    ListingWriter(ResponseSink& sink, std::size_t piece_bytes) : sink_(sink), piece_bytes_(piece_bytes) {
        encode_listed_head(w_);
    }

    Status begin_checkpoint(const checkpoint::ListedCheckpoint& c) override {
        encode_checkpoint_head(w_, ResponseCheckpoint{c.checkpoint_id, c.created_at, c.message, c.file_count,
                                                      c.total_size_bytes, c.pinned, c.trigger,
                                                      c.git_commit_message, {}});
        return pass_on_full_piece();
    }

    Status file(std::string_view relative_path, std::uint64_t size) override {
        encode_listed_file(w_, relative_path, size);
        return pass_on_full_piece();
    }

    Status end_checkpoint() override {
        encode_checkpoint_end(w_);
        return pass_on_full_piece();
    }

    Status finish() {
        encode_listed_tail(w_);
        return pass_on();
    }

    bool started() const { return started_; }
    // The sink's own failure, once it has failed.
    const std::optional<std::string>& sink_failure() const { return sink_failure_; }

private:
    Status pass_on_full_piece() { return w_.str().size() < piece_bytes_ ? Status{} : pass_on(); }

    Status pass_on() {
        started_ = true;
        auto written = sink_.write(w_.str());
        w_.clear_text();
        if (!written) sink_failure_ = written.error();
        return written;
    }

    ResponseSink& sink_;
    const std::size_t piece_bytes_;
    base::JsonWriter w_;
    bool started_ = false;
    std::optional<std::string> sink_failure_;
};

}  // namespace

Status stream_listing(const std::string& root, ResponseSink& sink, std::size_t piece_bytes) {
    ListingWriter writer(sink, piece_bytes);
    auto listed = checkpoint::visit(root, writer);
    if (listed) return writer.finish();
    if (writer.sink_failure()) return fail(*writer.sink_failure());
    if (!writer.started()) {
        auto answer = encode_response(error_response("CHECKPOINT_LIST_FAILED", listed.error()));
        return sink.write(answer ? *answer : serialize_failed_line(answer.error()));
    }
    return fail("checkpoint listing cut off after part of it was written: " + listed.error());
}

}  // namespace tarnwick::ipc
