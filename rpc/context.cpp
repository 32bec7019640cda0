#include "rpc/context.hpp"

#include "base/pool.hpp"

namespace nubo {

bool Context::HasNext() const noexcept {
  return handlers && index >= 0 && static_cast<std::size_t>(index) < handlers->size();
}

asio::awaitable<void> Context::Next() {
  // Not a coroutine: the next function's own task is what the caller awaits, with no frame
  // around it.
  if (!HasNext()) return done();
  // The position moves before the call, so a function that runs the rest of the chain itself
  // leaves nothing for the advance that follows it.
  const HandlerFunc& f = (*handlers)[static_cast<std::size_t>(index++)];
  return f(*this);
}

asio::awaitable<void> Context::done() { co_return; }

std::pair<std::any, bool> Context::Get(const std::string& key) const {
  if (!values || values->empty()) return {std::any(), false};
  auto it = values->find(key);
  if (it == values->end()) return {std::any(), false};
  return {it->second, true};
}

std::any Context::Value(const std::string& key) const { return Get(key).first; }

asio::awaitable<nubo::Error> Context::ready(nubo::Error err) { co_return err; }

asio::awaitable<nubo::Error> Context::pushAnswer(MessagePtr answer, Duration timeout) {
  // The push's own task, awaited by the handler without a frame between.
  return Client->PushMsg(std::move(answer), timeout);
}

asio::awaitable<nubo::Error> Context::writeAnswer(MessagePtr answer) {
  auto [n, err] = co_await Client->Conn->Write(answer->Buffer);
  co_return err;
}

ContextPtr newContext(ClientPtr client, MessagePtr msg, std::shared_ptr<Values> values,
                      std::shared_ptr<const HandlerChain> chain) {
  return std::allocate_shared<Context>(util::PoolAllocator<Context>(), std::move(client),
                                       std::move(msg), std::move(values), 0, std::move(chain));
}

}  // namespace nubo
