#pragma once
/// The engine's fixed error values, made once at start-up. The `Error` type is in the lower
/// layer, which the HTTP server shares.

#include "base/error.hpp"

namespace nubo {

extern const Error ErrClientTimeout;
extern const Error ErrClientOverstock;
extern const Error ErrClientReconnecting;
extern const Error ErrClientStopped;
extern const Error ErrMethodNotFound;
extern const Error ErrContextResponseToNotify;
/// "call cancelled": the caller cancelled `Client::Call` before its answer came.
extern const Error ErrCallCancelled;

// Kept although nothing in this server returns them: they complete the engine's documented
// set of error values, which callers compare against.
extern const Error ErrClientInvalidTimeoutZero;
extern const Error ErrClientInvalidTimeoutLessThanZero;
extern const Error ErrClientInvalidTimeoutZeroWithNonNilCallback;
extern const Error ErrClientInvalidPoolDialers;
extern const Error ErrInvalidRspMessage;
extern const Error ErrInvalidFlagBitIndex;
extern const Error ErrTimeout;

/// What a stream connection's `Read` gives at the end of its stream, and what reading a whole
/// header or body gives when the stream ends part-way (`util::ReadFull`).
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

}  // namespace nubo
