#pragma once
/// The engine's fixed error values, made once at start-up. The `Error` type is in the lower
/// layer, which the HTTP server shares.

#include "base/error.hpp"

namespace nubo {

extern const Error ErrClientTimeout;
extern const Error ErrClientInvalidTimeoutZero;
extern const Error ErrClientInvalidTimeoutLessThanZero;
extern const Error ErrClientInvalidTimeoutZeroWithNonNilCallback;
extern const Error ErrClientOverstock;
extern const Error ErrClientReconnecting;
extern const Error ErrClientStopped;
extern const Error ErrClientInvalidPoolDialers;
extern const Error ErrInvalidRspMessage;
extern const Error ErrMethodNotFound;
extern const Error ErrInvalidFlagBitIndex;
extern const Error ErrContextResponseToNotify;
extern const Error ErrTimeout;

/// The end of a stream, and its end in the middle of something that had to be read whole.
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

}  // namespace nubo
