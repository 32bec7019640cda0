#pragma once
/// Strands for connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace nubo::util {

/// A new strand on `ex`, straight on the io_context when `ex` is one: such a strand fits in an
/// `any_io_executor` without a heap wrapper, and its completions take a single queue hop.
inline boost::asio::any_io_executor StrandOn(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(ex);
}

}  // namespace nubo::util
