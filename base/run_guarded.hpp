#pragma once
/// Running an event loop behind the last guard of the process.

#include "base/guard.hpp"
#include "base/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace nubo::util {

/// Runs `loop` on its one thread until it has no more work or is stopped. An exception that
/// escaped a connection's own handling is logged, and the loop goes on serving every other
/// connection. The records the loop's work logs are written together once per turn.
inline void RunGuarded(boost::asio::io_context& loop) {
  log::HoldRecordsPerTurn(
      [](void* l) {
        // Queued behind the work that is ready now: it runs when this turn's work is done.
        boost::asio::post(*static_cast<boost::asio::io_context*>(l), [] { log::EndOfTurn(); });
      },
      &loop);
  for (;;) {
    try {
      loop.run();
      log::StopHoldingRecords();
      return;
    } catch (...) {
      Recover();
    }
  }
}

}  // namespace nubo::util
