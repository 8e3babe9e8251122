/*
 * Produces the checkpoint_list answer in pieces. A Writer, acting as the listing visitor, encodes
 * rows with the same head, row, end and tail helpers as the whole-answer encoder, while a cursor
 * opened on the first next call feeds it rows. Each next pulls rows until the pending text reaches
 * piece_bytes or the cursor runs out, then hands that text over and clears it. A failure before
 * any piece has left becomes a complete error response; a later one ends the answer unclosed.
 * stream_listing drives next into a sink until done.
 */
#include "ipc/streamed_listing.hpp"

#include <utility>

#include "base/json_writer.hpp"
#include "checkpoint/checkpoint.hpp"
#include "ipc/command_table.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

// Encodes the rows it is handed into the text of the piece being made; the cursor that
// feeds it keeps the catalogue's read open between pieces.
class ListingPieces::Writer final : public checkpoint::ListingVisitor {
public:
    // The head is written at construction, so the first piece starts with status and result.
    Writer() { encode_listed_head(w_); }

    Status begin_checkpoint(const checkpoint::ListedCheckpoint& c) override {
        encode_checkpoint_head(w_, ResponseCheckpoint{c.checkpoint_id,
                                                      c.created_at,
                                                      c.message,
                                                      c.file_count,
                                                      c.total_size_bytes,
                                                      c.pinned,
                                                      c.trigger,
                                                      c.git_commit_message,
                                                      {}});
        return {};
    }

    Status file(std::string_view relative_path, std::uint64_t size) override {
        encode_listed_file(w_, relative_path, size);
        return {};
    }

    Status end_checkpoint() override {
        encode_checkpoint_end(w_);
        return {};
    }

    void finish() { encode_listed_tail(w_); }
    // Counts only text made since the last take_piece.
    std::size_t pending() const { return w_.str().size(); }
    // The text made since the last piece; the writer's place in the document is kept.
    std::string take_piece() {
        // Clearing the text keeps the writer's nesting, so the next piece continues the same
        // document.
        std::string piece = w_.str();
        w_.clear_text();
        return piece;
    }

    std::unique_ptr<checkpoint::ListingCursor> cursor;

private:
    base::JsonWriter w_;
};

ListingPieces::ListingPieces(std::string root, std::size_t piece_bytes)
    : root_(std::move(root)), piece_bytes_(piece_bytes), writer_(std::make_unique<Writer>()) {}

ListingPieces::~ListingPieces() = default;

std::string ListingPieces::error_piece(const std::string& failure) {
    done_ = true;
    // Dropping the writer also drops its cursor, releasing the catalogue.
    writer_.reset();
    auto answer = encode_response(error_response(failure_code<CheckpointList>(), failure));
    // Falls back to the fixed error line if even this response cannot be encoded.
    return answer ? std::move(*answer) : serialize_failed_line(answer.error());
}

Result<std::string> ListingPieces::next() {
    // After the end, further calls yield empty pieces.
    if (done_) return std::string();
    if (!opened_) {
        opened_ = true;
        auto cursor = checkpoint::ListingCursor::open(root_);
        if (!cursor) return error_piece(cursor.error());
        writer_->cursor = std::move(*cursor);
    }
    // A piece may pass piece_bytes by whatever the last cursor step wrote.
    while (writer_->pending() < piece_bytes_) {
        auto more = writer_->cursor->next(*writer_);
        if (!more) {
            // While no piece has left, the failure can still be answered as a whole error
            // response.
            if (!started_) return error_piece(more.error());
            done_ = true;
            writer_.reset();
            return fail("checkpoint listing cut off after part of it was written: " + more.error());
        }
        // A false value means no rows remain, so the tail closes the document.
        if (!*more) {
            writer_->finish();
            done_ = true;
            break;
        }
    }
    started_ = true;
    std::string piece = writer_->take_piece();
    // The catalogue is let go as soon as the last row is in.
    if (done_) writer_.reset();
    return piece;
}

Status stream_listing(const std::string& root, ResponseSink& sink, std::size_t piece_bytes) {
    ListingPieces pieces(root, piece_bytes);
    while (!pieces.done()) {
        auto piece = pieces.next();
        if (!piece) return fail(piece.error());
        // A sink failure stops writing; the rest of the answer is dropped.
        if (auto written = sink.write(*piece); !written) return written;
    }
    return {};
}

}  // namespace tarnwick::ipc
