#include "rpc/context.hpp"

namespace nubo {

asio::awaitable<void> Context::Next() {
  if (!handlers || index < 0 || static_cast<std::size_t>(index) >= handlers->size()) co_return;
  // The position moves before the call, so a function that runs the rest of the chain itself
  // leaves nothing for the advance that follows it.
  const HandlerFunc& f = (*handlers)[static_cast<std::size_t>(index++)];
  co_await f(*this);
}

std::pair<std::any, bool> Context::Get(const std::string& key) const {
  if (!values || values->empty()) return {std::any(), false};
  auto it = values->find(key);
  if (it == values->end()) return {std::any(), false};
  return {it->second, true};
}

std::any Context::Value(const std::string& key) const { return Get(key).first; }

asio::awaitable<nubo::Error> Context::ready(nubo::Error err) { co_return err; }

asio::awaitable<nubo::Error> Context::pushAnswer(MessagePtr answer, Duration timeout) {
  co_return co_await Client->PushMsg(std::move(answer), timeout);
}

asio::awaitable<nubo::Error> Context::writeAnswer(MessagePtr answer) {
  auto [n, err] = co_await Client->Conn->Write(answer->Buffer);
  co_return err;
}

ContextPtr newContext(ClientPtr client, MessagePtr msg, std::shared_ptr<Values> values,
                      std::shared_ptr<const HandlerChain> chain) {
  return std::make_shared<Context>(std::move(client), std::move(msg), std::move(values), 0,
                                   std::move(chain));
}

}  // namespace nubo
