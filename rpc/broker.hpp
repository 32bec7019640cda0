#pragma once
/// What carries publishes between nodes (processes) that serve the same topics. A node's own
/// subscribers are always served by `Topics` directly; a broker only adds the other nodes.

#include "rpc/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nubo {

/// A publication the broker cannot hold now (its buffer for a slow or absent peer is full):
/// refused to its publisher, delivered nowhere. "topic: broker buffer full"
extern const Error ErrBrokerFull;

class Broker {
 public:
  /// Delivers a publish made on another node to this node's subscribers.
  using Sink = std::function<void(std::string_view topic, std::string_view method,
                                  std::span<const std::uint8_t> body)>;

  virtual ~Broker() = default;
  /// Connects the broker to its node's delivery; called once, before any other call.
  virtual void Attach(Sink sink) = 0;
  /// The node has its first subscriber of `topic` (`Watch`) or lost its last (`Unwatch`).
  /// Calls come in the order the node's subscribers changed, from any thread.
  virtual void Watch(const std::string& topic) = 0;
  virtual void Unwatch(const std::string& topic) = 0;
  /// Sends a publish to the other nodes; any thread, never waits. At most once: what the
  /// broker cannot carry is dropped, except where it refuses the publish with an error
  /// (`ErrBrokerFull`), which the publisher gets and which then reaches no subscriber.
  /// `Watch`, `Unwatch` and `Publish` are called under the node's topic lock: they must not
  /// call the sink.
  virtual Error Publish(std::string_view topic, std::string_view method,
                        std::span<const std::uint8_t> body) = 0;
};

/// The default: a single node, nothing leaves the process.
class InProcessBroker final : public Broker {
 public:
  void Attach(Sink) override {}
  void Watch(const std::string&) override {}
  void Unwatch(const std::string&) override {}
  Error Publish(std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    return Error();
  }
};

}  // namespace nubo
