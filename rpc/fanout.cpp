#include "rpc/fanout.hpp"

#include "base/strand.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace nubo {

namespace {

using IoStrand = asio::strand<asio::io_context::executor_type>;

const void* loopKey(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// An executor on the loop itself rather than on the first member's strand, so a delivery
// does not queue behind that one connection's work.
asio::any_io_executor loopExecutor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<IoStrand>()) return asio::make_strand(s->get_inner_executor());
  return util::StrandOn(ex);
}

void push(const ClientPtr& c, std::size_t copies, const MessagePtr& msg,
          const std::shared_ptr<FanoutStats>& stats) {
  std::uint64_t delivered = 0;
  for (std::size_t i = 0; i < copies; ++i) {
    const Error err = c->TryPushMsg(msg);
    if (!err) {
      ++delivered;
      continue;
    }
    // The first refused push ends this member's share of the message.
    if (err == ErrClientOverstock) {
      if (stats) stats->missed.fetch_add(1, std::memory_order_relaxed);
      if (stats && stats->onMiss) stats->onMiss(c, msg);
    }
    break;
  }
  if (stats && delivered) {
    stats->delivered.fetch_add(delivered, std::memory_order_relaxed);
    if (stats->deliveredCounter && metrics::Enabled()) {
      metrics::Add(*stats->deliveredCounter, delivered);
    }
  }
}

}  // namespace

bool FanoutSet::Add(const ClientPtr& c) {
  if (index_.contains(c.get())) return false;
  insert(c);
  return true;
}

std::size_t FanoutSet::AddCopy(const ClientPtr& c) {
  const auto it = index_.find(c.get());
  if (it == index_.end()) return insert(c), 1;
  const Place p = it->second;
  return ++own(p.loop)[p.pos].copies;
}

FanoutSet::Place FanoutSet::insert(const ClientPtr& c) {
  const asio::any_io_executor ex = c->Conn->Executor();
  const void* key = loopKey(ex);
  std::size_t i = 0;
  while (i < loops_.size() && loops_[i].key != key) ++i;
  if (i == loops_.size()) {
    loops_.push_back(Loop{key, loopExecutor(ex), std::make_shared<Members>()});
  } else if (loops_[i].members->empty()) {
    // A loop that had no members may be a new one at a freed one's address.
    loops_[i].ex = loopExecutor(ex);
  }
  Members& m = own(i);
  m.push_back(Member{c, 1});
  const Place p{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(m.size() - 1)};
  index_.emplace(c.get(), p);
  return p;
}

bool FanoutSet::Remove(const Client* c) {
  const auto it = index_.find(c);
  if (it == index_.end()) return false;
  const Place p = it->second;
  index_.erase(it);
  Members& m = own(p.loop);
  if (p.pos + 1 != m.size()) {
    m[p.pos] = std::move(m.back());
    index_[m[p.pos].client.get()].pos = p.pos;
  }
  m.pop_back();
  return true;
}

std::size_t FanoutSet::Loops() const noexcept {
  std::size_t n = 0;
  for (const auto& l : loops_) n += l.members->empty() ? 0 : 1;
  return n;
}

FanoutSet::Members& FanoutSet::own(std::size_t i) {
  auto& members = loops_[i].members;
  // Callers serialise changes, and delivery tasks only ever drop their references: a count of
  // one cannot grow behind this check.
  if (members.use_count() != 1) members = std::make_shared<Members>(*members);
  return *members;
}

void FanoutSet::Deliver(const MessagePtr& msg, const std::shared_ptr<FanoutStats>& stats) const {
  for (const auto& loop : loops_) {
    if (loop.members->empty()) continue;
    asio::post(loop.ex, [members = loop.members, msg, stats] {
      for (const auto& m : *members) {
        // On the member's own executor: from this task on its loop that runs at once unless
        // the connection has work queued, and a push to an idle connection writes right away.
        asio::dispatch(m.client->Conn->Executor(), [c = m.client, copies = m.copies, msg, stats] {
          push(c, copies, msg, stats);
        });
      }
    });
  }
}

void FanoutSet::SendTo(const Client* c, std::vector<MessagePtr> msgs,
                       const std::shared_ptr<FanoutStats>& stats) const {
  const auto it = index_.find(c);
  if (it == index_.end() || msgs.empty()) return;
  const Loop& loop = loops_[it->second.loop];
  ClientPtr client = (*loop.members)[it->second.pos].client;
  // Through the loop's strand, as deliveries go: ordered with them.
  asio::post(loop.ex, [client = std::move(client), msgs = std::move(msgs), stats]() mutable {
    asio::dispatch(client->Conn->Executor(), [client, msgs = std::move(msgs), stats] {
      for (const auto& m : msgs) {
        const Error err = client->TryPushMsg(m);
        if (!err) {
          if (stats) stats->delivered.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (err == ErrClientOverstock && stats) {
          stats->missed.fetch_add(1, std::memory_order_relaxed);
          if (stats->onMiss) stats->onMiss(client, m);
        }
        break;
      }
    });
  });
}

}  // namespace nubo
