// The answer to `checkpoint_list` written while the catalogue is read: the response's
// bytes are exactly those of the answer built whole, but what is held at any time is one
// checkpoint row, one file row and less than two pieces of output, however long the
// history is.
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
#include <string>

#include "base/result.hpp"
#include "ipc/response_sink.hpp"

namespace tarnwick::ipc {

// Output is handed to the sink in pieces of about this many bytes.
inline constexpr std::size_t kListingPieceBytes = 256 * 1024;

// Success: the whole answer was written. Failure: the sink's own failure, or the
// listing's failure after part of the answer had left ("checkpoint listing cut off after
// part of it was written: <text>").
Status stream_listing(const std::string& root, ResponseSink& sink, std::size_t piece_bytes = kListingPieceBytes);

}  // namespace tarnwick::ipc
