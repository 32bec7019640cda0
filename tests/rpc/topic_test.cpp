/*
 * Drives topics end to end inside one process: subscribing, publishing, history with replay,
 * presence, and the fan-out to event loops. Loops runs real io_contexts on threads and gives
 * clients in-memory connections, so a test publishes from its own thread and then reads back the
 * bytes written to a member. Delivery is asynchronous, so checks on received data first wait
 * through eventually() or a promise. Fake brokers play the other nodes: they record what this node
 * asks and let the test inject publications, stream reads and presence events by hand.
 */
#include "rpc/fanout.hpp"
#include "rpc/server.hpp"
#include "rpc/topic.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nubo {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::ByteVec;
using testing::MemConn;
using testing::SplitMessages;

// Polls done() about every millisecond for up to 10 seconds. The condition is tested before the
// clock, so one that holds on entry returns at once, and false means it still failed when the time
// ran out.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Event loops on threads of their own, and clients of one server spread over them, each on an
// in-memory connection that records what the server wrote.
class Loops {
 public:
  // The contexts exist from here on but run nothing until Start(). The queue size is set on the
  // shared handler before a client is made from it.
  explicit Loops(std::size_t n, std::int64_t queueSize = 1024) {
    server->Handler->SetSendQueueSize(queueSize);
    for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<asio::io_context>());
  }
  void Start() {
    for (auto& l : loops_) {
      // Without a work guard run() would return as soon as a loop had nothing to do, and clients
      // added later would not be served.
      guards_.emplace_back(asio::make_work_guard(*l));
      threads_.emplace_back([&ctx = *l] { ctx.run(); });
    }
  }
  // Teardown order matters: clients are stopped while the loops can still run, then the guards go
  // and the loops are stopped, and the threads are joined before anything they use is destroyed.
  ~Loops() {
    for (auto& c : clients) c->Stop();
    guards_.clear();
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) t.join();
    // Before the loops: a connection's channels belong to its loop's services.
    clients.clear();
    conns.clear();
    loops_.clear();
  }
  // A running client on loop `i % loops`.
  ClientPtr Add(std::size_t i) {
    auto conn = std::make_shared<MemConn>(asio::make_strand(*loops_[i % loops_.size()]),
                                          static_cast<std::uint16_t>(10000 + clients.size()));
    conns.push_back(conn);
    // conns and clients are filled in step, so index i names the same client in both, whichever
    // loop it runs on.
    clients.push_back(newClientWithConn(conn, DefaultCodec, server->Handler, nullptr));
    return clients.back();
  }
  // The bodies of the notifies `method` written to client `i`, in order.
  std::vector<std::string> Received(std::size_t i, std::string_view method = "/m") const {
    std::vector<std::string> out;
    for (const auto& m : SplitMessages(conns[i]->Written())) {
      const std::string_view got(reinterpret_cast<const char*>(m.data()) + HeadLen,
                                 m[HeaderIndexMethodLen]);
      if (m[HeaderIndexCmd] == CmdNotify && got == method) out.push_back(BodyOf(m));
    }
    return out;
  }

  ServerPtr server = NewServer();
  std::vector<std::shared_ptr<MemConn>> conns;
  std::vector<ClientPtr> clients;

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// What a node asks of its broker.
class RecordingBroker : public Broker {
 public:
  // Calls are written down as short strings: +t for Watch, -t for Unwatch, and pub with topic,
  // method and body. Order is kept, so tests can compare the whole list.
  void Attach(Sink s) override { sink = std::move(s); }
  void Watch(const std::string& t) override { record("+" + t); }
  void Unwatch(const std::string& t) override { record("-" + t); }
  Error Publish(std::string_view t, std::string_view method,
                std::span<const std::uint8_t> body) override {
    if (full) return ErrBrokerFull;
    record(fmt::format("pub {} {} {}", t, method,
                       std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    return Error();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Set by Attach; calling it plays a publication coming in from another node.
  Sink sink;
  // Refuses every publish, as a broker whose buffer is full does.
  std::atomic<bool> full{false};

 private:
  void record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// The body three serves as an end marker. It is published after two, so once it has arrived, a
// wrongly delivered two would already be there and the comparison would show it.
TEST(Topics, SubscribeTwiceIsOneSubscriptionAndUnsubscribeEndsDelivery) {
  Loops loops(1);
  auto topics = Topics::New(loops.server);
  loops.Start();
  ClientPtr a = loops.Add(0);
  EXPECT_FALSE(topics->Subscribe(a, "room"));
  EXPECT_FALSE(topics->Subscribe(a, "room"));
  EXPECT_EQ(topics->Subscribers("room"), 1u);
  EXPECT_TRUE(topics->Subscribed(a.get(), "room"));

  EXPECT_FALSE(topics->Publish("room", "/m", "one"));
  // Waits until one has been queued, so that the unsubscribe cannot overtake it.
  ASSERT_TRUE(eventually([&] { return topics->Delivered() == 1; }));
  EXPECT_FALSE(topics->Unsubscribe(a, "room"));
  EXPECT_FALSE(topics->Unsubscribe(a, "room"));  // not subscribed: nothing to do
  EXPECT_EQ(topics->Subscribers("room"), 0u);
  EXPECT_FALSE(topics->Publish("room", "/m", "two"));
  EXPECT_FALSE(topics->Subscribe(a, "other"));
  EXPECT_FALSE(topics->Publish("other", "/m", "three"));
  ASSERT_TRUE(eventually([&] { return loops.Received(0).size() == 2; }));
  EXPECT_EQ(loops.Received(0), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(topics->Missed(), 0u);
}

// Checks both sides of the bound: MaxTopicLen bytes pass and one more is refused, and a name may
// hold a zero byte. Subscribe, Unsubscribe and Publish must agree on each name.
TEST(Topics, BadNamesAndMethodsAreRefused) {
  Loops loops(1);
  auto topics = Topics::New(loops.server);
  loops.Start();
  ClientPtr a = loops.Add(0);
  const std::string longest(MaxTopicLen, 't');
  struct Case {
    std::string topic;
    Error want;
  };
  for (const Case& c : {Case{"", ErrTopicEmpty}, Case{longest + "t", ErrTopicTooLong},
                        Case{longest, Error()}, Case{std::string("a\0b", 3), Error()}}) {
    SCOPED_TRACE(c.topic.size());
    EXPECT_EQ(topics->Subscribe(a, c.topic), c.want);
    EXPECT_EQ(topics->Unsubscribe(a, c.topic), c.want);
    EXPECT_EQ(topics->Publish(c.topic, "/m", "x"), c.want);
  }
  EXPECT_EQ(topics->Publish("t", "", "x"), ErrTopicMethod);
  EXPECT_EQ(topics->Publish("t", std::string(MaxMethodLen + 1, 'm'), "x"), ErrTopicMethod);
  EXPECT_EQ(ErrTopicTooLong.text(), "topic: name longer than 255 bytes");
}

// Both clients are in y, but only a is in x and z. Stopping a gives up x and z and keeps y, which
// goes when b stops too.
TEST(Topics, StoppedClientLeavesEveryTopicAndCannotJoinAgain) {
  Loops loops(2);
  auto broker = std::make_shared<RecordingBroker>();
  auto topics = Topics::New(loops.server, broker);
  loops.Start();
  ClientPtr a = loops.Add(0);
  ClientPtr b = loops.Add(1);
  for (const char* t : {"x", "y", "z"}) EXPECT_FALSE(topics->Subscribe(a, t));
  EXPECT_FALSE(topics->Subscribe(b, "y"));
  a->Stop();
  EXPECT_EQ(topics->Subscribers("x"), 0u);
  EXPECT_EQ(topics->Subscribers("y"), 1u);
  EXPECT_EQ(topics->Subscribers("z"), 0u);
  EXPECT_EQ(topics->Subscribe(a, "x"), ErrClientStopped);
  EXPECT_EQ(topics->Subscribers("x"), 0u);
  // The broker is asked to carry a topic only while the node has a subscriber of it.
  EXPECT_EQ(broker->Calls(), (std::vector<std::string>{"+x", "+y", "+z", "-x", "-z"}));
  b->Stop();
  EXPECT_EQ(broker->Calls().back(), "-y");
}

// One client's writes are blocked so that its queue of 2 fills, while another on the same loop
// reads on. Each message the blocked one misses must show up in three places: Missed(), the
// HandleMissed hook and the handler's overstock hook.
TEST(Topics, FullQueueMissesThatMessageAndCountsIt) {
  Loops loops(1, /*queueSize=*/2);
  std::atomic<int> overstocked{0};
  loops.server->Handler->HandleOverstock([&](const ClientPtr&, const MessagePtr&) {
    ++overstocked;
  });
  auto topics = Topics::New(loops.server);
  std::atomic<int> hooked{0};
  topics->HandleMissed([&](const ClientPtr& c, const MessagePtr& m) {
    EXPECT_EQ(m->method(), "/m");
    EXPECT_NE(c, nullptr);
    ++hooked;
  });
  loops.Start();
  ClientPtr slow = loops.Add(0);
  ClientPtr fast = loops.Add(0);
  loops.conns[0]->BlockWrites();
  EXPECT_FALSE(topics->Subscribe(slow, "t"));
  EXPECT_FALSE(topics->Subscribe(fast, "t"));
  constexpr int n = 10;
  // Paced by the fast subscriber, whose queue is as small.
  for (int i = 0; i < n; ++i) {
    EXPECT_FALSE(topics->Publish("t", "/m", std::to_string(i)));
    // Waiting here keeps fast from holding more than this one message, so the misses counted below
    // belong to slow.
    ASSERT_TRUE(eventually([&] { return loops.Received(1).size() == i + 1u; }));
  }
  // Each publication ends as delivered or missed for each of the 2 clients, 20 in all. Messages in
  // the blocked queue already count as delivered.
  ASSERT_TRUE(eventually([&] { return topics->Delivered() + topics->Missed() == 2 * n; }));
  // The blocked client holds a queue of 2 and at most one message in its stuck write.
  EXPECT_GE(topics->Missed(), n - 3u);
  // With n = 10 that makes 7 or 8 missed, depending on whether the send loop had taken one out
  // before the queue filled.
  EXPECT_LE(topics->Missed(), n - 2u);
  EXPECT_EQ(hooked.load(), static_cast<int>(topics->Missed()));
  EXPECT_EQ(overstocked.load(), static_cast<int>(topics->Missed()));
  // The other subscriber of the same loop missed nothing.
  ASSERT_EQ(loops.Received(1).size(), std::size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(loops.Received(1)[i], std::to_string(i));
}

// 300 clients on 3 loops, half of them also on a second topic, with two threads publishing at
// once. The queue holds 160 messages, more than the 120 the busiest client can get (80 on all, 40
// on even), so nothing may be missed.
TEST(Topics, ManySubscribersOnSeveralLoopsGetEachPublishOnceInOrder) {
  constexpr std::size_t clients = 300;
  constexpr int publishes = 40;
  Loops loops(3, /*queueSize=*/publishes * 4);
  auto topics = Topics::New(loops.server);
  loops.Start();
  for (std::size_t i = 0; i < clients; ++i) {
    EXPECT_FALSE(topics->Subscribe(loops.Add(i), "all"));
    if (i % 2 == 0) {
      EXPECT_FALSE(topics->Subscribe(loops.clients[i], "even"));
    }
  }
  EXPECT_EQ(topics->Subscribers("all"), clients);
  // Two publishers at once: each subscriber sees every publish once, and each publisher's
  // messages in the order it made them.
  std::thread other([&] {
    // Bodies start with b here and with a in the main thread, so the two publishers can be told
    // apart when read back.
    for (int i = 0; i < publishes; ++i) {
      EXPECT_FALSE(topics->Publish("all", "/m", "b" + std::to_string(i)));
    }
  });
  for (int i = 0; i < publishes; ++i) {
    EXPECT_FALSE(topics->Publish("all", "/m", "a" + std::to_string(i)));
    EXPECT_FALSE(topics->Publish("even", "/e", std::to_string(i)));
  }
  other.join();
  // 300 * 40 * 2 = 24000 for all, plus 150 * 40 = 6000 for even: 30000 deliveries.
  const std::uint64_t want = clients * publishes * 2 + clients / 2 * publishes;
  ASSERT_TRUE(eventually([&] { return topics->Delivered() == want; })) << topics->Missed();
  EXPECT_EQ(topics->Missed(), 0u);
  for (std::size_t c = 0; c < clients; ++c) {
    std::vector<std::string> got, even;
    const std::size_t wantEven = c % 2 == 0 ? publishes : 0;
    // Queued is not yet written: wait for the send loop.
    ASSERT_TRUE(eventually([&] {
      got = loops.Received(c);
      even = loops.Received(c, "/e");
      return got.size() >= 2 * publishes && even.size() >= wantEven;
    }));
    ASSERT_EQ(got.size(), 2u * publishes) << "client " << c;
    int nextA = 0;
    int nextB = 0;
    for (const auto& body : got) {
      // Each publisher has its own counter. The order between a and b messages is free, but the
      // numbers within each must run 0, 1, 2 without gap or repeat.
      int& next = body[0] == 'a' ? nextA : nextB;
      EXPECT_EQ(body.substr(1), std::to_string(next)) << "client " << c;
      ++next;
    }
    EXPECT_EQ(even.size(), wantEven) << "client " << c;
    for (std::size_t i = 0; i < even.size(); ++i) EXPECT_EQ(even[i], std::to_string(i));
  }
}

// The sink is called directly to play another node. Its two publications must not appear among the
// broker's calls, or nodes would pass a message round between them.
TEST(Topics, PublishesFromOtherNodesReachLocalSubscribersOnly) {
  Loops loops(1);
  auto broker = std::make_shared<RecordingBroker>();
  auto topics = Topics::New(loops.server, broker);
  loops.Start();
  ClientPtr a = loops.Add(0);
  EXPECT_FALSE(topics->Subscribe(a, "t"));
  const std::string remote = "from afar";
  broker->sink("t", "/m", std::span(reinterpret_cast<const std::uint8_t*>(remote.data()),
                                    remote.size()));
  broker->sink("nobody", "/m", {});
  EXPECT_FALSE(topics->Publish("t", "/m", "here"));
  EXPECT_FALSE(topics->Publish("nobody", "/m", "x"));
  ASSERT_TRUE(eventually([&] { return loops.Received(0).size() == 2; }));
  EXPECT_EQ(loops.Received(0), (std::vector<std::string>{"from afar", "here"}));
  // Every publish goes to the other nodes, also of a topic without subscribers here; what
  // came from the broker does not go back to it.
  const auto calls = broker->Calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"+t", "pub t /m here", "pub nobody /m x"}));
}

// Walks one client through the cap of 2: x and y fill it, z is refused, and leaving x makes room
// for z. Joined() then says 2, for y and z, and the refusal counter stays at 1.
TEST(Topics, TopicsPerClientAreCappedAndTheRefusalCounted) {
  Loops loops(1);
  auto topics = Topics::New(loops.server);
  topics->SetLimits({.maxTopics = 2});
  loops.Start();
  ClientPtr a = loops.Add(0);
  ClientPtr b = loops.Add(0);
  EXPECT_FALSE(topics->Subscribe(a, "x"));
  EXPECT_FALSE(topics->Subscribe(a, "y"));
  EXPECT_EQ(topics->Subscribe(a, "z"), ErrTopicLimit);
  EXPECT_EQ(ErrTopicLimit.text(), "topic: too many topics for this client");
  EXPECT_FALSE(topics->Subscribed(a.get(), "z"));
  EXPECT_EQ(topics->Subscribers("z"), 0u);
  // A topic it is in already is no new one; a topic it left makes room; others are not held.
  EXPECT_FALSE(topics->Subscribe(a, "y"));
  EXPECT_FALSE(topics->Subscribe(b, "z"));
  EXPECT_FALSE(topics->Unsubscribe(a, "x"));
  EXPECT_FALSE(topics->Subscribe(a, "z"));
  EXPECT_EQ(topics->Joined(a.get()), 2u);
  EXPECT_EQ(topics->Refused().topics, 1u);
}

// Limits of 8 bytes and 20 client publications a second are met one at a time, then a full broker.
// want lists just what was accepted, so a refused publication that still reached the member would
// show in the final comparison.
TEST(Topics, PublicationsOverTheLimitsAreRefusedToTheirPublisherAndReachNobody) {
  Loops loops(1);
  auto broker = std::make_shared<RecordingBroker>();
  auto topics = Topics::New(loops.server, broker);
  topics->SetLimits({.maxPublish = 8, .publishRate = 20});
  loops.Start();
  ClientPtr member = loops.Add(0);
  ClientPtr other = loops.Add(0);
  EXPECT_FALSE(topics->Subscribe(member, "t"));

  EXPECT_FALSE(topics->Publish("t", "/m", "12345678"));
  EXPECT_EQ(topics->Publish("t", "/m", "123456789"), ErrPublishTooLarge);
  // The two oversized attempts, one from the application and one from a client, both count under
  // size. The client's takes nothing from its rate allowance: 20 more still pass.
  EXPECT_EQ(topics->PublishFrom(member, "t", "/m", "123456789"), ErrPublishTooLarge);

  // The rate is per publishing client, with a burst of as many; the application's own
  // publications are not limited.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(topics->PublishFrom(member, "t", "/m", "r")) << i;
  // The 21st in a row. One place comes back every 50 ms at this rate, so the burst has to be over
  // quickly for this one to be refused.
  EXPECT_EQ(topics->PublishFrom(member, "t", "/m", "over"), ErrPublishRate);
  EXPECT_FALSE(topics->PublishFrom(other, "t", "/m", "o"));
  EXPECT_FALSE(topics->Publish("t", "/m", "app"));
  std::this_thread::sleep_for(200ms);  // at 20 a second: 4 more
  EXPECT_FALSE(topics->PublishFrom(member, "t", "/m", "later"));

  broker->full = true;
  // A refusal by the broker stops local delivery too: held does not reach member, though it is on
  // this node.
  EXPECT_EQ(topics->Publish("t", "/m", "held"), ErrBrokerFull);
  broker->full = false;
  EXPECT_FALSE(topics->Publish("t", "/m", "last"));

  std::vector<std::string> want{"12345678"};
  want.insert(want.end(), 20, "r");
  want.insert(want.end(), {"o", "app", "later", "last"});
  ASSERT_TRUE(eventually([&] { return loops.Received(0).size() >= want.size(); }));
  // Gives a surplus message time to arrive before the exact comparison.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loops.Received(0), want);
  // Nothing refused went to the other nodes.
  for (const auto& call : broker->Calls()) {
    EXPECT_EQ(call.find("123456789"), std::string::npos) << call;
    EXPECT_EQ(call.find("over"), std::string::npos) << call;
  }
  const TopicRefusals r = topics->Refused();
  EXPECT_EQ(r.size, 2u);
  EXPECT_EQ(r.rate, 1u);
  EXPECT_EQ(r.broker, 1u);
  other->Stop();
  EXPECT_EQ(topics->PublishFrom(other, "t", "/m", "gone"), ErrClientStopped);
}

// The sink is fed six bad publications, each wrong in one way, and then two that sit exactly on
// the limits. The good ones come last, so waiting for exactly two deliveries also shows that the
// bad ones were dropped.
TEST(Topics, GarbageFromTheBrokerReachesNoMemberAndIsCounted) {
  Loops loops(1);
  auto broker = std::make_shared<RecordingBroker>();
  auto topics = Topics::New(loops.server, broker);
  topics->SetLimits({.maxPublish = 16});
  loops.Start();
  ClientPtr a = loops.Add(0);
  const std::string longTopic(MaxTopicLen + 1, 't');
  EXPECT_FALSE(topics->Subscribe(a, "t"));
  const auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Case {
    std::string topic, method, body;
  };
  const std::vector<Case> bad{{"t", std::string(200, 'm'), "x"},
                              {"t", std::string(MaxMethodLen + 1, 'm'), "x"},
                              {"t", "", "x"},
                              {"t", "/m", std::string(17, 'b')},
                              {longTopic, "/m", "x"},
                              {"", "/m", "x"}};
  for (const auto& c : bad) broker->sink(c.topic, c.method, bytes(c.body));
  const std::string good(16, 'g');
  broker->sink("t", std::string(MaxMethodLen, 'm'), bytes(good));
  broker->sink("t", "/m", bytes(good));
  ASSERT_TRUE(eventually([&] { return topics->Delivered() == 2; }));
  ASSERT_TRUE(eventually([&] { return loops.Received(0).size() == 1; }));
  EXPECT_EQ(loops.Received(0), std::vector<std::string>{good});
  EXPECT_EQ(loops.Received(0, std::string(MaxMethodLen, 'm')), std::vector<std::string>{good});
  EXPECT_EQ(topics->Refused().remote, bad.size());
}

// Stopping a client in 5000 topics must not hold up its loop. The loop has one thread, so a task
// posted after the Stop can run only when the leave gives the loop back; by then some topics have
// been left and others not.
TEST(Topics, ClientInManyTopicsLeavesThemInTurnsOfItsLoop) {
  constexpr std::size_t n = 5000;
  Loops loops(1);
  auto broker = std::make_shared<RecordingBroker>();
  auto topics = Topics::New(loops.server, broker);
  loops.Start();
  ClientPtr many = loops.Add(0);
  ClientPtr other = loops.Add(0);
  for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(topics->Subscribe(many, std::to_string(i)));
  EXPECT_FALSE(topics->Subscribe(other, "0"));
  EXPECT_EQ(topics->Joined(many.get()), n);
  // A task queued on the same loop right after the stop runs before all of them are left:
  // the loop's other connections, and the topic lock, are not held for the whole list.
  std::promise<std::size_t> seen;
  // Stop runs on the client's own loop, and the second task goes through the other connection's
  // executor on that loop, as another connection's work would.
  asio::post(many->Conn->Executor(), [&] {
    many->Stop();
    asio::post(loops.conns[1]->Executor(), [&] { seen.set_value(topics->Joined(many.get())); });
  });
  const std::size_t midway = seen.get_future().get();
  EXPECT_GT(midway, 0u);
  EXPECT_LT(midway, n);
  ASSERT_TRUE(eventually([&] { return topics->Joined(many.get()) == 0; }));
  // The client other is still in topic 0, so the broker keeps that one: 4999 of the 5000 are given
  // up.
  EXPECT_EQ(topics->Subscribers("0"), 1u);
  EXPECT_EQ(topics->Subscribers(std::to_string(n - 1)), 0u);
  // Each topic it was alone in is given up to the broker once.
  const auto calls = broker->Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
              return c.starts_with("-");
            }),
            static_cast<std::ptrdiff_t>(n - 1));
  EXPECT_EQ(topics->Subscribe(many, "0"), ErrClientStopped);
}

// Even clients land on the first loop and odd ones on the second. Removing 1, 3 and 5 empties the
// second, so Loops() falls from 2 to 1. Adding a member twice or removing one that has left
// returns false.
TEST(FanoutSet, RemovalKeepsTheOthersAndDeliveryUsesLoopsWithMembers) {
  Loops loops(2);
  loops.Start();
  FanoutSet set;
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(set.Add(loops.Add(i)));
  EXPECT_FALSE(set.Add(loops.clients[0]));
  EXPECT_EQ(set.Loops(), 2u);
  // A delivery in flight keeps the members it was given; later changes do not touch it.
  auto stats = std::make_shared<FanoutStats>();
  set.Deliver(newMessage(CmdNotify, "/m", "first", false, false, 1, nullptr, nullptr), stats);
  for (std::size_t i : {1u, 3u, 5u}) EXPECT_TRUE(set.Remove(loops.clients[i].get()));
  EXPECT_FALSE(set.Remove(loops.clients[1].get()));
  EXPECT_EQ(set.Size(), 3u);
  EXPECT_EQ(set.Loops(), 1u);
  set.Deliver(newMessage(CmdNotify, "/m", "second", false, false, 2, nullptr, nullptr), stats);
  // 6 for the first delivery and 3 for the second. The removed clients still get first, since they
  // were members when it was handed over.
  ASSERT_TRUE(eventually([&] { return stats->delivered == 9; }));
  for (std::size_t i = 0; i < 6; ++i) {
    std::vector<std::string> want{"first"};
    if (i % 2 == 0) want.push_back("second");
    ASSERT_TRUE(eventually([&] { return loops.Received(i).size() == want.size(); }));
    EXPECT_EQ(loops.Received(i), want) << i;
  }
}

// A positioned notify as a member reads it: the state notifies by their status, the
// publications by their body.
struct Seen {
  std::string what;  // "fresh", "recovered", "not recovered", or the publication's body
  std::uint64_t offset = 0;
  std::string epoch;
  std::string topic;
  // Filled from state notifies only; it stays 0 for a publication. It takes part in ==, so an
  // expected value that omits it asks for 0.
  std::uint64_t missed = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << s.what << "@" << s.offset;
}

// Decodes what was written to a connection into Seen records, in order. Notifies without the
// positioned flag are skipped. One whose envelope cannot be read becomes a bad envelope entry, so
// that comparisons fail on it instead of passing over it.
std::vector<Seen> positioned(const MemConn& conn) {
  std::vector<Seen> out;
  for (const auto& m : SplitMessages(conn.Written())) {
    if (m[HeaderIndexCmd] != CmdNotify || !(m[HeaderIndexFlag] & HeaderFlagMaskPositioned)) {
      continue;
    }
    Message msg(std::span<std::uint8_t>(const_cast<std::uint8_t*>(m.data()), m.size()), nullptr);
    const auto env = Topics::ReadEnvelope(msg);
    if (!env) {
      out.push_back({"bad envelope"});
      continue;
    }
    Seen s{std::string(reinterpret_cast<const char*>(env->body.data()), env->body.size()),
           env->offset, std::string(env->epoch), std::string(env->topic)};
    if (msg.method() == TopicStateMethod) {
      static const char* names[] = {"fresh", "recovered", "not recovered"};
      // A state notify has a 9-byte body: the status, 0 to 2, used as index into names, then eight
      // bytes for the number missed. Another size or status reads as bad state.
      s.what = env->body.size() == 9 && env->body[0] < 3 ? names[env->body[0]] : "bad state";
      // Builds the number from its highest byte down, the lowest being stored first: bytes 4, 0,
      // 0, 0, 0, 0, 0, 0 give 4, and 0, 1, 0, 0, 0, 0, 0, 0 give 256.
      for (int i = 7; i >= 0 && env->body.size() == 9; --i) s.missed = s.missed << 8 | env->body[1 + i];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The offsets of publications `seen` holds, leaving out state notifies.
std::vector<std::uint64_t> offsets(const std::vector<Seen>& seen) {
  std::vector<std::uint64_t> out;
  for (const auto& s : seen) {
    // Entries marked bad envelope or bad state are not filtered out, so they upset a comparison of
    // offsets.
    if (s.what != "fresh" && s.what != "recovered" && s.what != "not recovered") {
      out.push_back(s.offset);
    }
  }
  return out;
}

// Both ends are included: range(3, 6) is 3, 4, 5, 6. With from above to it is empty.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Three clients, in order: one on a Topics without history, then a plain and a positioned member
// of one with it. Both members get the same publication, but only the positioned one reads it
// wrapped with offset and epoch.
TEST(TopicHistory, PositionsNeedAHistoryAndPlainMembersSeeNoEnvelope) {
  Loops loops(1);
  auto topics = Topics::New(loops.server);
  loops.Start();
  ClientPtr a = loops.Add(0);
  EXPECT_EQ(topics->SubscribeAt(a, "t", std::nullopt), ErrNoHistory);

  auto withHistory = Topics::New(loops.server);
  withHistory->SetHistory({.size = 10});
  ClientPtr plain = loops.Add(0), member = loops.Add(0);
  EXPECT_FALSE(withHistory->Subscribe(plain, "t"));
  EXPECT_FALSE(withHistory->SubscribeAt(member, "t", std::nullopt));
  EXPECT_EQ(withHistory->Subscribers("t"), 2u);
  EXPECT_FALSE(withHistory->Publish("t", "/m", "one"));
  const StreamPosition at = withHistory->Position("t");
  EXPECT_EQ(at.offset, 1u);
  EXPECT_EQ(at.epoch.size(), 16u);
  ASSERT_TRUE(eventually([&] { return positioned(*loops.conns[2]).size() == 2; }));
  EXPECT_EQ(positioned(*loops.conns[2]),
            (std::vector<Seen>{{"fresh", 0, at.epoch, "t"}, {"one", 1, at.epoch, "t"}}));
  ASSERT_TRUE(eventually([&] { return loops.Received(1).size() == 1; }));
  EXPECT_EQ(loops.Received(1), std::vector<std::string>{"one"});
  EXPECT_TRUE(positioned(*loops.conns[1]).empty());
}

// A member that comes back with the last position it saw: what it missed, if the history
// still has it, then live; otherwise "not recovered" once and live.
TEST(TopicHistory, JoinWithAPositionReplaysTheGapOrSaysNotRecovered) {
  struct Case {
    const char* name;
    HistoryOptions history;
    std::optional<std::uint64_t> since;  // with the stream's epoch
    std::string epoch;                   // another epoch when set
    std::chrono::milliseconds wait{0};   // after publishing, before joining
    std::string want;
    std::vector<std::uint64_t> replay;
  };
  // Six publications make offsets 1 to 6 in each case. A history of 3 keeps 4 to 6, so a member
  // last at 2 has lost 3 and is not recovered; a history of 4 keeps 3 to 6 and recovers it. With
  // maxRecovery at 3, the same gap of 4 is too long. Offset 7 does not exist yet, so it cannot be
  // a position the member saw.
  const std::vector<Case> cases{
      {"no position", {.size = 8}, std::nullopt, "", {}, "fresh", {}},
      {"at the top", {.size = 8}, 6, "", {}, "recovered", {}},
      {"a gap within the history", {.size = 8}, 2, "", {}, "recovered", range(3, 6)},
      {"from the very start", {.size = 8}, 0, "", {}, "recovered", range(1, 6)},
      {"trimmed by size", {.size = 3}, 2, "", {}, "not recovered", {}},
      {"just within size", {.size = 4}, 2, "", {}, "recovered", range(3, 6)},
      {"over the replay bound", {.size = 8, .maxRecovery = 3}, 2, "", {}, "not recovered", {}},
      {"expired", {.size = 8, .ttl = 50ms}, 2, "", 150ms, "not recovered", {}},
      {"another epoch", {.size = 8}, 6, "0123456789abcdef", {}, "not recovered", {}},
      {"ahead of the stream", {.size = 8}, 7, "", {}, "not recovered", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loops loops(1);
    auto topics = Topics::New(loops.server);
    topics->SetHistory(c.history);
    loops.Start();
    ClientPtr live = loops.Add(0);
    EXPECT_FALSE(topics->SubscribeAt(live, "t", std::nullopt));
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(topics->Publish("t", "/m", fmt::format("m{}", i)));
    std::this_thread::sleep_for(c.wait);
    const StreamPosition top = topics->Position("t");
    ClientPtr back = loops.Add(0);
    std::optional<StreamPosition> since;
    // An empty epoch in the case means the stream's real one, which is known only at run time.
    if (c.since) since = StreamPosition{*c.since, c.epoch.empty() ? top.epoch : c.epoch};
    std::promise<Recovery> outcome;
    EXPECT_FALSE(topics->SubscribeAt(back, "t", since, [&](const Recovery& r, Error e) {
      EXPECT_FALSE(e);
      outcome.set_value(r);
    }));
    // The join has to be settled before live is published; otherwise live could become part of the
    // replay and the counts would be off.
    const Recovery r = outcome.get_future().get();
    EXPECT_EQ(topics->Publish("t", "/m", "live"), Error());
    ASSERT_TRUE(eventually([&] {
      const auto seen = positioned(*loops.conns[1]);
      return !seen.empty() && seen.back().what == "live";
    }));
    const auto seen = positioned(*loops.conns[1]);
    EXPECT_EQ(seen.front().what, c.want);
    EXPECT_EQ(seen.front().missed, c.replay.size());
    EXPECT_EQ(r.missed, c.replay.size());
    EXPECT_EQ(static_cast<int>(r.status),
              c.want == "fresh" ? 0 : c.want == "recovered" ? 1 : 2);
    std::vector<std::uint64_t> want = c.replay;
    want.push_back(7);
    EXPECT_EQ(offsets(seen), want);
    // The state says where the member is: right before the first publication that follows.
    EXPECT_EQ(seen.front().offset, (c.replay.empty() ? 7 : c.replay.front()) - 1);
    EXPECT_EQ(r.position, (StreamPosition{seen.front().offset, top.epoch}));
    for (const auto& s : seen) EXPECT_EQ(s.epoch, top.epoch);
  }
}

// First the history is kept while nobody is subscribed, then it is lost to the ttl, and the topic
// must come back as a new stream.
TEST(TopicHistory, HistoryOutlivesItsMembersUntilItExpires) {
  Loops loops(1);
  auto topics = Topics::New(loops.server);
  topics->SetHistory({.size = 100, .ttl = 100ms});
  loops.Start();
  ClientPtr a = loops.Add(0);
  EXPECT_FALSE(topics->SubscribeAt(a, "t", std::nullopt));
  EXPECT_FALSE(topics->Publish("t", "/m", "one"));
  a->Stop();  // the last member leaves; a publication meanwhile is kept all the same
  EXPECT_FALSE(topics->Publish("t", "/m", "two"));
  const StreamPosition first = topics->Position("t");
  ClientPtr b = loops.Add(0);
  // Position 0 asks for the whole stream: one, and also two, which was published with no member
  // present.
  EXPECT_FALSE(topics->SubscribeAt(b, "t", StreamPosition{0, first.epoch}));
  ASSERT_TRUE(eventually([&] { return offsets(positioned(*loops.conns[1])).size() == 2; }));
  EXPECT_EQ(positioned(*loops.conns[1]).front().what, "recovered");
  b->Stop();
  // Expired and swept by a later publication elsewhere, the stream starts again in another
  // epoch, so an old position cannot be taken for a new one.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(topics->Publish("other", "/m", "x"));
  EXPECT_EQ(topics->Position("t"), StreamPosition{});
  EXPECT_FALSE(topics->Publish("t", "/m", "three"));
  EXPECT_EQ(topics->Position("t").offset, 1u);
  EXPECT_NE(topics->Position("t").epoch, first.epoch);
}

// A broker with streams whose answers the test gives by hand.
class StreamBroker : public Broker {
 public:
  void Attach(Sink) override {}
  void Watch(const std::string& t) override { record("+" + t); }
  void Unwatch(const std::string& t) override { record("-" + t); }
  Error Publish(std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    // With Streams() true, publications are to go through PublishStream; one that comes this way
    // fails with an error the tests do not expect.
    return Error::New("plain publish with streams");
  }
  bool Streams() const noexcept override { return true; }
  void AttachStreams(StreamSink s, SyncHook h) override {
    sink = std::move(s);
    synced = std::move(h);
  }
  // done is moved out only when the publication is accepted. On a refusal it stays with the
  // caller, who can then report the error through it.
  Error PublishStream(std::string_view t, std::string_view, std::span<const std::uint8_t>,
                      PublishDone& done) override {
    if (down) return ErrBrokerDown;
    std::lock_guard lock(mu);
    published.emplace_back(std::string(t), std::move(done));
    return Error();
  }
  void Fetch(const std::string& t, std::uint64_t after, std::size_t limit, bool tail,
             FetchDone done) override {
    // record() locks mu itself, so it has to come before the lock below; a std::mutex must not be
    // locked twice by one thread. A tail read is written with its limit twice, as in fetch t tail
    // 100 100; one after an offset reads fetch t after 7 100.
    record(fmt::format("fetch {} {} {} {}", t, tail ? "tail" : "after", tail ? limit : after,
                       limit));
    std::lock_guard lock(mu);
    fetches.push_back(std::move(done));
  }
  // Answers the oldest fetch asked for.
  void Answer(StreamRange r) {
    FetchDone done;
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(fetches.empty());
      // Taken out of the list under the lock but called after it is released: the answer may make
      // the node fetch or unwatch, which lock mu again.
      done = std::move(fetches.front());
      fetches.erase(fetches.begin());
    }
    done(std::move(r));
  }
  std::size_t Fetches() {
    std::lock_guard lock(mu);
    return fetches.size();
  }
  // Plays a live publication. The body is m and the offset, as in entries(), so a member's copy
  // reads the same whether it came live or from a read of the stream.
  void Arrive(std::string_view topic, std::uint64_t offset, std::string_view epoch) {
    const std::string body = fmt::format("m{}", offset);
    sink(topic, offset, epoch, 0, "/m",
         std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  StreamSink sink;
  SyncHook synced;
  std::atomic<bool> down{false};
  std::mutex mu;
  std::vector<std::pair<std::string, PublishDone>> published;
  std::vector<FetchDone> fetches;

 private:
  void record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> calls;
};

// Both ends are included, so entries(8, 9) holds m8 and m9.
std::vector<StreamEntry> entries(std::uint64_t from, std::uint64_t to) {
  std::vector<StreamEntry> out;
  for (auto i = from; i <= to; ++i) out.push_back({i, 0, "/m", fmt::format("m{}", i)});
  return out;
}

// With the broker's stream: publications that arrive while the history is read are held and
// merged with it by offset, so the member gets each once and in order; a gap in what arrives
// live is read from the broker; another epoch is "not recovered", once.
TEST(TopicHistory, LiveArrivalsMergeWithTheReplayByOffset) {
  Loops loops(1);
  auto broker = std::make_shared<StreamBroker>();
  auto topics = Topics::New(loops.server, broker);
  topics->SetHistory({.size = 100});
  loops.Start();
  ClientPtr a = loops.Add(0);
  std::promise<Recovery> outcome;
  EXPECT_FALSE(topics->SubscribeAt(a, "t", StreamPosition{3, "E"},
                                   [&](const Recovery& r, Error e) {
                                     EXPECT_FALSE(e);
                                     outcome.set_value(r);
                                   }));
  // Only the watch has gone out. The stream is read once the broker reports the subscription in
  // place, so nothing published between the two can be lost.
  EXPECT_EQ(broker->Calls(), std::vector<std::string>{"+t"});
  // Subscribed: the stream is read; meanwhile 5 (also in what is read), 6 and 7 arrive live.
  broker->synced("t");
  EXPECT_EQ(broker->Calls().back(), "fetch t tail 100 100");
  for (std::uint64_t o : {5, 6, 7}) broker->Arrive("t", o, "E");
  // The read covers 1 to 5. The member needs 4 and 5 from it, the second 5 is dropped, and 6 and 7
  // are added from what was held: 4, 5, 6, 7.
  broker->Answer({Error(), "E", 5, entries(1, 5)});
  const Recovery r = outcome.get_future().get();
  EXPECT_EQ(r.status, JoinStatus::Recovered);
  EXPECT_EQ(r.missed, 4u);  // 4 to 7: what arrived while the stream was read is history too
  // A publication lost on the way (8) is read from the stream when 9 shows the gap.
  broker->Arrive("t", 9, "E");
  ASSERT_TRUE(eventually([&] { return broker->Fetches() == 1; }));
  EXPECT_EQ(broker->Calls().back(), "fetch t after 7 100");
  broker->Arrive("t", 10, "E");
  // The read ends at 9, and the 10 that arrived meanwhile follows it.
  broker->Answer({Error(), "E", 9, entries(8, 9)});
  broker->Arrive("t", 10, "E");  // twice: once
  ASSERT_TRUE(eventually([&] { return offsets(positioned(*loops.conns[0])).size() == 7; }));
  EXPECT_EQ(offsets(positioned(*loops.conns[0])), range(4, 10));

  // The broker lost its data: a publication of another epoch makes the node read the stream
  // again, and the member hears "not recovered" once, then goes on live.
  broker->Arrive("t", 1, "F");
  ASSERT_TRUE(eventually([&] { return broker->Fetches() == 1; }));
  broker->Arrive("t", 2, "F");
  // The new stream's top is 1, so the member is put at 1 and hears m2, held during the read, as
  // its first publication. m1 itself is not sent.
  broker->Answer({Error(), "F", 1, entries(1, 1)});
  broker->Arrive("t", 3, "F");
  ASSERT_TRUE(eventually([&] { return positioned(*loops.conns[0]).back().offset == 3; }));
  const auto seen = positioned(*loops.conns[0]);
  EXPECT_EQ(seen.front(), (Seen{"recovered", 3, "E", "t", 4}));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const Seen& s) { return s.what == "not recovered"; }),
            1);
  const std::vector<Seen> after(seen.end() - 3, seen.end());
  EXPECT_EQ(after, (std::vector<Seen>{
                       {"not recovered", 1, "F", "t"}, {"m2", 2, "F", "t"}, {"m3", 3, "F", "t"}}));
}

// A broker that is down shows in two places: a publication is refused through its callback, and a
// join already accepted is answered with the error and undone. Then the broker returns and a
// publication is confirmed.
TEST(TopicHistory, ABrokerAwayRefusesPublishesAndAnswersWaitingJoins) {
  Loops loops(1);
  auto broker = std::make_shared<StreamBroker>();
  auto topics = Topics::New(loops.server, broker);
  topics->SetHistory({.size = 100});
  loops.Start();
  ClientPtr a = loops.Add(0);
  broker->down = true;
  std::promise<Error> told;
  topics->PublishBytes("t", "/m", {}, nullptr,
                       [&](const StreamPosition&, Error e) { told.set_value(e); });
  EXPECT_EQ(told.get_future().get(), ErrBrokerDown);
  std::promise<Error> joined;
  EXPECT_FALSE(topics->SubscribeAt(a, "t", StreamPosition{3, "E"},
                                   [&](const Recovery&, Error e) { joined.set_value(e); }));
  broker->synced("t");
  // The failed read ends the join: the subscriber count and the client's topic count go back to 0,
  // and the broker is told to stop watching t.
  broker->Answer({ErrBrokerDown, "", 0, {}});
  EXPECT_EQ(joined.get_future().get(), ErrBrokerDown);
  EXPECT_EQ(topics->Subscribers("t"), 0u);
  EXPECT_EQ(topics->Joined(a.get()), 0u);
  EXPECT_EQ(broker->Calls().back(), "-t");

  // Back: the publication is confirmed with the position the broker gave it.
  broker->down = false;
  std::promise<StreamPosition> at;
  topics->PublishBytes("t", "/m", {}, nullptr,
                       [&](const StreamPosition& p, Error e) {
                         EXPECT_FALSE(e);
                         at.set_value(p);
                       });
  {
    // The confirmation is called with mu held, so nothing it sets off may call back into a broker
    // method that locks.
    std::lock_guard lock(broker->mu);
    ASSERT_EQ(broker->published.size(), 1u);
    broker->published[0].second(StreamPosition{7, "E"}, Error());
  }
  EXPECT_EQ(at.get_future().get(), (StreamPosition{7, "E"}));
}

// The presence events written to client `i`, as "+info" (joined) or "-info" (left), and the
// ids they named in order.
struct Events {
  std::vector<std::string> seen;
  std::vector<std::string> ids;
};
// Turns the presence notifies on a connection into short strings: +info@topic for a join,
// -info@topic for a leave, and ?@topic when the member should ask again. An unreadable event adds
// to seen but not to ids, so the two lists line up only when there is none.
Events presenceEvents(const MemConn& conn) {
  Events out;
  for (const auto& m : SplitMessages(conn.Written())) {
    const std::string_view method(reinterpret_cast<const char*>(m.data()) + HeadLen,
                                  m[HeaderIndexMethodLen]);
    if (m[HeaderIndexCmd] != CmdNotify || method != PresenceMethod) continue;
    const std::string body = BodyOf(m);
    const auto e = ReadPresenceEvent(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!e) {
      out.seen.push_back("bad event");
      continue;
    }
    out.seen.push_back((e->stale ? "?" : e->joined ? "+" : "-") + std::string(e->info) + "@" +
                       std::string(e->topic));
    out.ids.push_back(std::string(e->id));
  }
  return out;
}

// Makes the callback form of PresenceOf into a plain call that blocks until the answer comes. The
// lambda refers to the local promise, which still exists then because get() waits for the callback
// to set it.
std::pair<PresenceList, Error> presenceOf(Topics& topics, std::string_view topic,
                                          std::size_t limit) {
  std::promise<std::pair<PresenceList, Error>> got;
  topics.PresenceOf(topic, limit, [&](PresenceList l, Error e) { got.set_value({std::move(l), e}); });
  return got.get_future().get();
}

// Sorted, so that a test need not know the order in which members are listed.
std::vector<std::string> infos(const PresenceList& l) {
  std::vector<std::string> out;
  for (const auto& m : l.members) out.push_back(m.info);
  std::sort(out.begin(), out.end());
  return out;
}

// Here w watches while a and b come and go. Its list at the end is the full account: its own join,
// two entries by a with different info, then b, but nothing from topic u or from the repeated
// entry.
TEST(TopicPresence, MembersComeAndGoAndWatchersHearOfEach) {
  Loops loops(2);
  auto off = Topics::New(loops.server);
  auto topics = Topics::New(loops.server);
  topics->SetPresence({.ttl = 1s, .maxList = 2});
  loops.Start();
  ClientPtr w = loops.Add(0), a = loops.Add(1), b = loops.Add(0);
  EXPECT_FALSE(off->Subscribe(a, "t"));
  EXPECT_EQ(off->Enter(a, "t", "ann"), ErrPresenceOff);
  EXPECT_EQ(presenceOf(*off, "t", 10).second, ErrPresenceOff);

  // The errors, each of which leaves nobody present.
  EXPECT_EQ(topics->Enter(a, "t", "ann"), ErrPresenceNotMember);
  EXPECT_EQ(topics->Enter(a, std::string(MaxTopicLen + 1, 'x'), "ann"), ErrTopicTooLong);
  EXPECT_EQ(presenceOf(*topics, std::string(MaxTopicLen + 1, 'x'), 10).second, ErrTopicTooLong);
  EXPECT_FALSE(topics->Subscribe(a, "t"));
  EXPECT_EQ(topics->Enter(a, "t", std::string(MaxPresenceInfo + 1, 'i')), ErrPresenceInfo);
  EXPECT_EQ(presenceOf(*topics, "t", 10).first.count, 0u);

  EXPECT_FALSE(topics->Subscribe(w, "t"));
  EXPECT_FALSE(topics->Enter(w, "t", "wes", true));
  EXPECT_FALSE(topics->Enter(a, "t", std::string(MaxPresenceInfo, 'i')));
  EXPECT_FALSE(topics->Enter(a, "t", "ann"));  // other info: told again
  EXPECT_FALSE(topics->Enter(a, "t", "ann"));  // the same: nothing to tell
  EXPECT_FALSE(topics->Subscribe(b, "t"));
  EXPECT_FALSE(topics->Subscribe(b, "u"));
  EXPECT_FALSE(topics->Enter(b, "t", "bob"));
  EXPECT_FALSE(topics->Enter(b, "u", "bob"));

  auto [all, err] = presenceOf(*topics, "t", 10);
  EXPECT_FALSE(err);
  EXPECT_FALSE(all.local);  // one node: this is everyone
  EXPECT_EQ(all.count, 3u);
  EXPECT_EQ(all.members.size(), 2u);  // the cap, whatever was asked
  EXPECT_EQ(presenceOf(*topics, "t", 1).first.members.size(), 1u);
  EXPECT_EQ(presenceOf(*topics, "t", 1).first.count, 3u);
  EXPECT_EQ(infos(presenceOf(*topics, "u", 10).first), std::vector<std::string>{"bob"});

  // Leaving t ends b's presence there only; it stays present in u.
  EXPECT_FALSE(topics->Unsubscribe(b, "t"));
  a->Stop();  // leaves by itself
  ASSERT_TRUE(eventually([&] { return presenceOf(*topics, "t", 10).first.count == 1; }));
  EXPECT_EQ(infos(presenceOf(*topics, "t", 10).first), std::vector<std::string>{"wes"});
  EXPECT_EQ(presenceOf(*topics, "u", 10).first.count, 1u);

  const std::vector<std::string> want{"+wes@t", "+" + std::string(MaxPresenceInfo, 'i') + "@t",
                                      "+ann@t", "+bob@t", "-bob@t", "-ann@t"};
  ASSERT_TRUE(eventually([&] { return presenceEvents(*loops.conns[0]).seen.size() == want.size(); }));
  const Events got = presenceEvents(*loops.conns[0]);
  EXPECT_EQ(got.seen, want);
  // One id per connection: the same for its join, its new info and its leave, and another
  // connection's is another.
  EXPECT_EQ(got.ids[1], got.ids[2]);
  EXPECT_EQ(got.ids[2], got.ids[5]);
  EXPECT_EQ(got.ids[3], got.ids[4]);
  EXPECT_NE(got.ids[0], got.ids[1]);
  EXPECT_NE(got.ids[1], got.ids[3]);
  // Members that did not ask to watch hear nothing.
  EXPECT_TRUE(presenceEvents(*loops.conns[2]).seen.empty());
}

// A broker that shares presence: records what the node tells it, and answers queries as set.
class PresenceBroker : public Broker {
 public:
  void Attach(Sink) override {}
  void Watch(const std::string&) override {}
  void Unwatch(const std::string&) override {}
  Error Publish(std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    return Error();
  }
  bool SharesPresence() const noexcept override { return true; }
  void AttachPresence(std::string n, PresenceSink s, PresenceStale st,
                      PresenceSnapshot snap) override {
    node = std::move(n);
    sink = std::move(s);
    stale = std::move(st);
    snapshot = std::move(snap);
  }
  void PresenceChanged(std::string_view topic, bool joined, std::string_view id,
                       std::string_view info, std::size_t here) override {
    std::lock_guard lock(mu);
    // An id is recorded only as ours or other, judged by the node prefix. The tests expect here to
    // be this node's member count after the change: 1, 2, then 1 again.
    changes.push_back(fmt::format("{}{}@{} {} here {}", joined ? "+" : "-", info, topic,
                                  id.starts_with(node) ? "ours" : "other", here));
  }
  void PresenceQuery(const std::string&, std::size_t, PresenceDone done) override {
    // Answers at once, on the caller's thread, with whatever the test has put in answer and
    // answerErr.
    done(answer, answerErr);
  }
  std::vector<std::string> Changes() {
    std::lock_guard lock(mu);
    return changes;
  }

  std::string node;
  PresenceSink sink;
  PresenceStale stale;
  PresenceSnapshot snapshot;
  PresenceList answer;
  Error answerErr;

 private:
  std::mutex mu;
  std::vector<std::string> changes;
};

TEST(TopicPresence, OtherNodesAreHeardAndABrokerAwayLeavesTheLocalAnswer) {
  Loops loops(1);
  auto broker = std::make_shared<PresenceBroker>();
  auto topics = Topics::New(loops.server, broker);
  topics->SetPresence({.ttl = 1s});
  loops.Start();
  ASSERT_FALSE(broker->node.empty());
  ClientPtr w = loops.Add(0), a = loops.Add(0);
  for (const auto& c : {w, a}) EXPECT_FALSE(topics->Subscribe(c, "t"));
  EXPECT_FALSE(topics->Enter(w, "t", "wes", true));
  EXPECT_FALSE(topics->Enter(a, "t", "ann"));
  EXPECT_FALSE(topics->Unsubscribe(a, "t"));
  EXPECT_EQ(broker->Changes(), (std::vector<std::string>{"+wes@t ours here 1",
                                                          "+ann@t ours here 2",
                                                          "-ann@t ours here 1"}));

  // What the broker hears from other nodes reaches the watchers; an echo of this node's own
  // event (its id) does not, since it was told when it happened.
  broker->sink("t", true, "othernode.1", "oli");
  broker->sink("t", true, broker->node + ".99", "echo");
  broker->sink("t", false, "othernode.1", "oli");
  broker->sink("elsewhere", true, "othernode.2", "nobody watches");
  // The broker (re)subscribed the topic: what came before may be missing, so ask again.
  broker->stale("t");
  broker->stale("elsewhere");
  // Six events: three of this node's own, two of oli, and one request to ask again. Those for
  // elsewhere reach nobody, as it has no watcher here.
  ASSERT_TRUE(eventually([&] { return presenceEvents(*loops.conns[0]).seen.size() == 6; }));
  EXPECT_EQ(presenceEvents(*loops.conns[0]).seen,
            (std::vector<std::string>{"+wes@t", "+ann@t", "-ann@t", "+oli@t", "-oli@t", "?@t"}));

  // The broker's answer is every node's; away, this node's own members, marked local.
  broker->answer = PresenceList{5, {{"othernode.1", "oli"}}, false};
  auto [every, e1] = presenceOf(*topics, "t", 10);
  EXPECT_FALSE(e1);
  EXPECT_EQ(every.count, 5u);
  EXPECT_EQ(infos(every), std::vector<std::string>{"oli"});
  broker->answerErr = ErrBrokerDown;
  auto [here, e2] = presenceOf(*topics, "t", 10);
  EXPECT_FALSE(e2);
  EXPECT_TRUE(here.local);
  // The broker's earlier answer of 5 must not show through: only wes, still present on this node,
  // is counted.
  EXPECT_EQ(here.count, 1u);
  EXPECT_EQ(infos(here), std::vector<std::string>{"wes"});
  // Any other failure is the caller's to see.
  broker->answerErr = Error::New("presence: broker's entries unreadable: x");
  EXPECT_EQ(presenceOf(*topics, "t", 10).second.text(), "presence: broker's entries unreadable: x");

  // What the broker registers again when Redis returns: every topic's present members.
  const auto snap = broker->snapshot();
  // One topic with one member: ann has left, and oli belongs to another node, so neither is
  // registered from here.
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].first, "t");
  ASSERT_EQ(snap[0].second.size(), 1u);
  EXPECT_EQ(snap[0].second[0].info, "wes");
  EXPECT_TRUE(snap[0].second[0].id.starts_with(broker->node));
}

// Reads hand-made bodies laid out as a topic length, the topic, a kind, an id length, the id, and
// the info in what remains. Length bytes that point past the end must be refused.
TEST(TopicPresence, EventBodiesReadBackOrAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The bytes mean topic t, kind 1 for joined, and a 2-byte id. The escapes end where they should
  // because neither t nor i is a hex digit.
  const std::string good = std::string("\x01t\x01\x02id", 6) + "info";
  const Case cases[] = {
      {"an event", good, true},
      {"empty", "", false},
      {"a topic longer than the body", std::string("\x09t\x01\x02id", 6), false},
      {"a kind other than 0, 1 or 2", std::string("\x01t\x03\x02id", 6), false},
      {"kind 2 (ask again) with an id", std::string("\x01t\x02\x02id", 6), false},
      {"an id longer than the body", std::string("\x01t\x01\x09id", 6), false},
  };
  // The length 4 is given because the last byte is zero: built from the literal alone, the string
  // would stop before it. Kind 2 carries no id, so its length byte is 0.
  const std::string stale("\x01t\x02\x00", 4);
  const auto s = ReadPresenceEvent(
      std::span(reinterpret_cast<const std::uint8_t*>(stale.data()), stale.size()));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->stale);
  EXPECT_EQ(s->topic, "t");
  for (const auto& c : cases) {
    const auto e = ReadPresenceEvent(
        std::span(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()));
    EXPECT_EQ(e.has_value(), c.ok) << c.name;
    if (e && c.ok) {
      EXPECT_FALSE(e->stale);
      EXPECT_EQ(e->topic, "t");
      EXPECT_TRUE(e->joined);
      EXPECT_EQ(e->id, "id");
      EXPECT_EQ(e->info, "info");
    }
  }
}

}  // namespace
}  // namespace nubo
