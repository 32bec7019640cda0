#include "app/subscribers.hpp"

#include "rpc/log/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace nubo::app {

ServerPtr RPCServer;
std::vector<ClientPtr> BroadcastClients;
std::mutex broadcastMux;

const std::string& AccessKey() {
  static const std::string key = [] {
    const char* env = std::getenv("NUBO_ACCESS_KEY");
    return std::string(env != nullptr ? env : "qzj");
  }();
  return key;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
  // Every byte position of the longer text is visited, whatever the content.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

asio::awaitable<void> AccessHandler(Context& ctx) {
  std::string accessKey;
  if (ctx.Bind(accessKey)) {
    co_await ctx.Write(1);
    co_return;
  }
  if (!accessKey.empty() && ConstantTimeEquals(accessKey, AccessKey())) {
    {
      std::lock_guard lock(broadcastMux);
      BroadcastClients.push_back(ctx.Client);
    }
    co_await ctx.Write(0);
    co_return;
  }
  co_await ctx.Write(1);
}

int indexOfClient(const ClientPtr& element, const std::vector<ClientPtr>& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == element) return static_cast<int>(i);
  }
  return -1;
}

void RemoveBroadcastClient(const ClientPtr& clientWhichDisconnected) {
  std::lock_guard lock(broadcastMux);
  for (int i; (i = indexOfClient(clientWhichDisconnected, BroadcastClients)) >= 0;) {
    if (BroadcastClients.size() == 1) {
      BroadcastClients.clear();
    } else {
      BroadcastClients[static_cast<std::size_t>(i)] = BroadcastClients.back();
      BroadcastClients.pop_back();
    }
  }
}

const std::string& NotifyText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 7; ++i) s += "NewMessage";
    for (int i = 0; i < 5; ++i) s += "RPCServer";
    for (int g = 0; g < 7; ++g) {
      for (int i = 0; i < 6; ++i) s += "NewMessage";
      s += "NewMes";
    }
    s += ",this is end of Data";
    return s;
  }();
  return text;
}

void StdLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  log::WriteAll(STDERR_FILENO,
                fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text));
}

asio::awaitable<void> broadcastServerInfo() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      // Scoped so that no client is held through the pause.
      std::vector<ClientPtr> snapshot;
      {
        std::lock_guard lock(broadcastMux);
        snapshot = BroadcastClients;
      }
      if (!snapshot.empty()) {
        StdLog(fmt::format("{}  clients listen Broad casting...", snapshot.size()));
        const MessagePtr msg = RPCServer->NewMessage(CmdNotify, "/notify", NotifyText());
        for (const auto& c : snapshot) {
          // A full queue or a stopped client misses this cycle; the others still get it.
          co_await c->PushMsg(msg, TimeZero);
        }
      }
    }
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace nubo::app
