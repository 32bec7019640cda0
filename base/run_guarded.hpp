#pragma once
/// Running an event loop behind the last guard of the process.

#include "base/guard.hpp"

#include <boost/asio/io_context.hpp>

namespace nubo::util {

/// Runs `loop` until it has no more work or is stopped. An exception that escaped a
/// connection's own handling is logged, and the loop goes on serving every other connection.
inline void RunGuarded(boost::asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      Recover();
    }
  }
}

}  // namespace nubo::util
