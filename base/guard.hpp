#pragma once
/// The failure guard: a failure (exception) inside guarded work is logged at Error level with
/// the stack trace of the point where it was thrown, and goes no further.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>
#include <utility>

namespace nubo::util {

/// Closing step of a guarded scope: call it inside `catch (...)`. Logs the failure in flight
/// as "runtime error: ...\ntraceback:\n...\n"; does nothing when no failure is in flight.
void Recover() noexcept;

/// Runs `call`; whatever happens inside, returns normally. Kept as the guard's documented form
/// for plain calls; the engine's loops are coroutines and use `SafeAwait`.
template <class F>
void Safe(F&& call) noexcept {
  try {
    std::forward<F>(call)();
  } catch (...) {
    Recover();
  }
}

/// Completion form of `Safe`, for a task started with `co_spawn`: logs the failure that ended
/// it, if any, as `Recover` does, without a coroutine frame around the task.
void RecoverFrom(const std::exception_ptr& e) noexcept;

/// Coroutine form of `Safe`: awaits `work` and stops any failure it raises.
boost::asio::awaitable<void> SafeAwait(boost::asio::awaitable<void> work);

/// The text of a failure: what() for standard exceptions, the type's name otherwise.
std::string FailureText(const std::exception_ptr& e);

/// The stack trace captured where `e` was thrown, if this thread captured it; otherwise the
/// current stack.
std::string FailureTrace(const std::exception_ptr& e);

}  // namespace nubo::util
