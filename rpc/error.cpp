/*
 * Builds the error values that the rest of the engine hands out by name. Their order is fixed only
 * within this translation unit, so a static initialiser elsewhere must not read them.
 */
#include "rpc/error.hpp"

namespace nubo {

// Defined in one translation unit so they are made in this order.
const Error ErrClientTimeout = Error::New("timeout");
const Error ErrClientInvalidTimeoutZero = Error::New("invalid timeout, should not be 0");
const Error ErrClientInvalidTimeoutLessThanZero = Error::New("invalid timeout, should not be < 0");
const Error ErrClientInvalidTimeoutZeroWithNonNilCallback =
    Error::New("invalid timeout 0 with non-nil callback");
// The text starts with "timeout" too, so matching on text would mix it up with ErrClientTimeout.
const Error ErrClientOverstock = Error::New("timeout: rpc Client's send queue is full");
const Error ErrClientReconnecting = Error::New("client reconnecting");
const Error ErrClientStopped = Error::New("client stopped");
const Error ErrCallCancelled = Error::New("call cancelled");
const Error ErrClientInvalidPoolDialers = Error::New("invalid dialers: empty array");
const Error ErrInvalidRspMessage = Error::New("invalid response message cmd");
const Error ErrMethodNotFound = Error::New("method not found");
const Error ErrInvalidFlagBitIndex = Error::New("invalid index, should be 0-7");
const Error ErrContextResponseToNotify =
    Error::New("should not response to a context with notify message");
// Same text as ErrClientTimeout: a logged "timeout" alone does not tell which of the two was
// returned.
const Error ErrTimeout = Error::New("timeout");

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

}  // namespace nubo
