#include "base/guard.hpp"

#include "base/log.hpp"

#include <cxxabi.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <cstring>
#include <typeinfo>

namespace nubo::util::detail {

// The last exception thrown on this thread and the stack where it was thrown.
thread_local void* lastThrownObject = nullptr;
thread_local boost::stacktrace::stacktrace lastThrowTrace{0, 0};
thread_local bool capturing = false;

// Called by the throw hook (throw_hook.cpp) for every throw.
void captureThrow(void* object) noexcept {
  if (capturing) return;  // the capture must not recurse into itself
  capturing = true;
  try {
    lastThrowTrace = boost::stacktrace::stacktrace(2, 64);
    lastThrownObject = object;
  } catch (...) {
    lastThrownObject = nullptr;
  }
  capturing = false;
}

}  // namespace nubo::util::detail

namespace {

void* thrownObject(const std::exception_ptr& e) {
  // libstdc++'s exception_ptr holds exactly the pointer to the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* p;
  std::memcpy(&p, &e, sizeof p);
  return p;
}

}  // namespace

namespace nubo::util {

std::string FailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? "exception of type " + boost::core::demangle(t->name()) : "unknown failure";
  }
}

std::string FailureTrace(const std::exception_ptr& e) {
  if (e && detail::lastThrownObject == thrownObject(e)) {
    return boost::stacktrace::to_string(detail::lastThrowTrace);
  }
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

void Recover() noexcept {
  const std::exception_ptr e = std::current_exception();
  if (!e) return;
  try {
    if (log::DefaultLogger) {
      log::Error("runtime error: {}\ntraceback:\n{}\n", FailureText(e), FailureTrace(e));
    }
  } catch (...) {
    // Reporting must never turn into a failure of its own.
  }
}

void RecoverFrom(const std::exception_ptr& e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    Recover();
  }
}

boost::asio::awaitable<void> SafeAwait(boost::asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
    Recover();
  }
}

}  // namespace nubo::util
