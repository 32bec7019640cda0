#include "base/lean_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nubo::util {
namespace {

// Pushes and pops in a pattern that wraps the ring and grows it while wrapped, checking the
// order against a plain model; owned elements show that nothing is leaked or destroyed twice.
TEST(RingQueue, KeepsOrderThroughWrapAndGrowth) {
  RingQueue<std::unique_ptr<std::string>> q;
  std::vector<std::string> model;
  std::size_t popped = 0;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      q.push_back(std::make_unique<std::string>(std::to_string(next)));
      model.push_back(std::to_string(next));
    }
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i, ++popped) {
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(*q.front(), model[popped]);
      q.pop_front();
    }
  };
  push(2);
  pop(1);
  push(3);  // wraps, then grows from 2 to 4 with the head in the middle
  EXPECT_EQ(*q.back(), "4");
  pop(2);
  push(7);  // grows again while wrapped
  EXPECT_EQ(q.size(), model.size() - popped);
  pop(static_cast<int>(model.size() - popped));
  EXPECT_TRUE(q.empty());

  push(3);
  RingQueue<std::unique_ptr<std::string>> moved(std::move(q));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(*moved.front(), model[popped]);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

TEST(LeanChannel, BuffersInOrderUpToItsCapacity) {
  boost::asio::io_context ioc;
  LeanChannel<void(boost::system::error_code, int)> ch(ioc, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.try_send(boost::system::error_code(), i));
  EXPECT_FALSE(ch.try_send(boost::system::error_code(), 3));
  std::vector<int> got;
  while (ch.try_receive([&](boost::system::error_code, int v) { got.push_back(v); })) {
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace nubo::util
