// The answer to `checkpoint_list` written while the catalogue is read: the response's
// bytes are exactly those of the answer built whole, but what is held at any time is one
// checkpoint row, one file row and about one piece of output, however long the history
// is. The answer is pulled a piece at a time (`ListingPieces`), so a writer may leave it
// between pieces, for as long as its reader takes, and serve others meanwhile; the
// listing's catalogue snapshot stays open until the last piece.
//
// A failure is answered as it always was (the "CHECKPOINT_LIST_FAILED" error response)
// as long as nothing has left yet; the first piece leaves only once it is full, so a
// short listing is answered whole either way. Every checkpoint row is checked before the
// first piece leaves, and the listing reads from one snapshot of the catalogue, so what
// can still fail later is a file row of the wrong kind or a fault of the database itself.
// That failure cannot be answered any more: the answer stops where it is, never closed
// into valid JSON that a reader could take for a shorter listing, and the failure comes
// back to the caller, who ends the line or the connection so the reader sees the break.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "ipc/response_sink.hpp"

namespace tarnwick::ipc {

// Output is handed on in pieces of about this many bytes.
inline constexpr std::size_t kListingPieceBytes = 256 * 1024;

// The listing's answer for one root, a piece at a time. The catalogue is opened by the
// first `next`, not before. Belongs to one thread.
class ListingPieces final : public AnswerSource {
public:
    explicit ListingPieces(std::string root, std::size_t piece_bytes = kListingPieceBytes);
    ~ListingPieces() override;

    bool done() const override { return done_; }
    // The next piece: at least `piece_bytes` but for the last one. Failure: the listing
    // failed after part of the answer had left ("checkpoint listing cut off after part of
    // it was written: <text>"); nothing more comes after it.
    Result<std::string> next() override;

private:
    class Writer;
    std::string error_piece(const std::string& failure);

    std::string root_;
    std::size_t piece_bytes_;
    std::unique_ptr<Writer> writer_;
    bool opened_ = false;
    bool started_ = false;
    bool done_ = false;
};

// The whole answer written into `sink`, piece after piece. Success: the whole answer was
// written. Failure: the sink's own failure, or the listing's failure after part of the
// answer had left.
Status stream_listing(const std::string& root, ResponseSink& sink, std::size_t piece_bytes = kListingPieceBytes);

}  // namespace tarnwick::ipc
