#pragma once
/// What the broker needs to know of Redis Cluster: which hash slot a key or shard channel is in,
/// and the slot map as `CLUSTER SLOTS` gives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace nubo::redis {

constexpr std::size_t ClusterSlots = 16384;

/// The slot of `key`: CRC16 of its hash tag (the text between the first "{" and the next "}",
/// when not empty), else of the whole key.
std::uint16_t SlotOf(std::string_view key) noexcept;

struct SlotRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  // The master: its address and node id.
  std::string host;
  std::uint16_t port = 0;
  std::string id;
  // Its replicas' addresses, "host:port".
  std::vector<std::string> replicas;
};

/// The ranges of a `CLUSTER SLOTS` reply; nothing when it is not one. A master given without
/// an address (an empty host) is at `asked`, the node that answered.
std::optional<std::vector<SlotRange>> ParseSlots(const redisReply* reply, std::string_view asked);

}  // namespace nubo::redis
