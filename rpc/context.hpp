#pragma once
/// The object a handler function receives for one dispatched message: binds the body, answers
/// the request, runs the rest of the chain.

#include "rpc/client.hpp"
#include "rpc/codec/codec.hpp"
#include "rpc/error.hpp"
#include "rpc/handler.hpp"
#include "rpc/proto.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nubo {

using HandlerChain = std::vector<HandlerFunc>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  /// The client the message came from; answers go back to it.
  ClientPtr Client;
  MessagePtr Message;
  std::shared_ptr<Values> values;
  /// Position in `handlers` of the next function to run.
  int index = 0;
  std::shared_ptr<const HandlerChain> handlers;

  Context(ClientPtr client, MessagePtr msg, std::shared_ptr<Values> vals, int idx,
          std::shared_ptr<const HandlerChain> chain) noexcept
      : Client(std::move(client)),
        Message(std::move(msg)),
        values(std::move(vals)),
        index(idx),
        handlers(std::move(chain)) {}

  /// Fills `v` from the body: an error-flagged message gives its text as an error; a
  /// `std::string` gets the raw bytes; a `std::span<const uint8_t>` refers into the message
  /// without copying (valid while `Message` lives); anything else is decoded with the
  /// client's codec.
  template <class T>
  nubo::Error Bind(T& v) const {
    if (Message->IsError()) return Message->Error();
    const auto body = Message->Data();
    if constexpr (std::is_same_v<T, std::string>) {
      v.assign(reinterpret_cast<const char*>(body.data()), body.size());
      return {};
    } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
      v = body;
      return {};
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      v.assign(body.begin(), body.end());
      return {};
    } else {
      return Unmarshal(Client->Codec ? *Client->Codec : *DefaultCodec, body, v);
    }
  }
  /// Bind without a target: only the error flag is looked at.
  nubo::Error Bind(std::nullptr_t = nullptr) const {
    if (Message->IsError()) return Message->Error();
    return {};
  }

  /// Answers the request with `v`, waiting for room in the send queue. An `Error` value sends
  /// an error response.
  template <class T>
  asio::awaitable<nubo::Error> Write(const T& v) {
    return write(v, false, TimeForever);
  }
  asio::awaitable<nubo::Error> Write() { return write(nullptr, false, TimeForever); }
  /// Answers the request with an error response whose body is `v`.
  template <class T>
  asio::awaitable<nubo::Error> Error(const T& v) {
    return write(v, true, TimeForever);
  }

  /// Runs the rest of the chain: the next function, which advances it further. The position
  /// moves when `Next` is called.
  asio::awaitable<void> Next();
  /// Whether the chain has a function left for `Next` to run.
  bool HasNext() const noexcept;

  /// The per-message value under `key`, and whether there is one.
  std::pair<std::any, bool> Get(const std::string& key) const;
  std::any Value(const std::string& key) const;

  /// A context never ends: no deadline, never done, no error. Kept for the usual
  /// cancellation-context interface, which the engine documents; nothing here asks.
  std::pair<TimePoint, bool> Deadline() const noexcept { return {TimePoint(), false}; }
  const CloseSignal* Done() const noexcept { return nullptr; }
  nubo::Error Err() const noexcept { return {}; }

  /// Builds the answer now and queues it with `timeout` (written straight to the connection
  /// when the client `IsAsync`). Refused with `ErrContextResponseToNotify` unless the message
  /// is a request.
  template <class T>
  asio::awaitable<nubo::Error> write(const T& v, bool isError, Duration timeout) {
    if (Client->IsAsync) return writeDirectly(v, isError);
    if (Message->Cmd() != CmdRequest) return ready(ErrContextResponseToNotify);
    return pushAnswer(answer(v, isError), timeout);
  }
  /// Builds the answer and writes it with one write on the connection, from the calling task.
  /// Reached only through `Client::IsAsync`, which nothing in this server sets.
  template <class T>
  asio::awaitable<nubo::Error> writeDirectly(const T& v, bool isError) {
    if (Message->Cmd() != CmdRequest) return ready(ErrContextResponseToNotify);
    return writeAnswer(answer(v, isError));
  }

 private:
  template <class T>
  MessagePtr answer(const T& v, bool isError) const {
    if constexpr (std::is_same_v<T, nubo::Error>) isError = true;
    return newMessage(CmdResponse, Message->method(), v, isError, Message->IsAsync(),
                      Message->Seq(), Client->Handler.get(), Client->Codec.get(), values);
  }
  static asio::awaitable<nubo::Error> ready(nubo::Error err);
  static asio::awaitable<void> done();
  asio::awaitable<nubo::Error> pushAnswer(MessagePtr answer, Duration timeout);
  asio::awaitable<nubo::Error> writeAnswer(MessagePtr answer);
};

using ContextPtr = std::shared_ptr<Context>;

/// A context for one dispatched message, at position 0 of `chain`.
ContextPtr newContext(ClientPtr client, MessagePtr msg, std::shared_ptr<Values> values,
                      std::shared_ptr<const HandlerChain> chain);

}  // namespace nubo
