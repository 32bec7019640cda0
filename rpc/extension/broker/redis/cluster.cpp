/*
 * Maps keys to Redis Cluster hash slots and turns the server's slot map reply into ranges, each
 * with its master and replicas. The two halves meet in the slot number: a key's slot, looked up in
 * the ranges, tells which master holds it. Nothing here keeps state or does I/O; the caller sends
 * the query and passes in the hiredis reply.
 */
#include "rpc/extension/broker/redis/cluster.hpp"

#include <hiredis/hiredis.h>

#include <array>

namespace nubo::redis {

namespace {

// CRC16-CCITT (XMODEM), as Redis Cluster hashes keys.
constexpr std::array<std::uint16_t, 256> crcTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
    }
    t[i] = c;
  }
  return t;
}();

// Takes one byte per step: the register's high byte XOR the input picks the table entry, and the
// cast drops the bits shifted out.
std::uint16_t crc16(std::string_view s) noexcept {
  std::uint16_t crc = 0;
  for (const char ch : s) {
    crc = static_cast<std::uint16_t>(crc << 8) ^
          crcTable[((crc >> 8) ^ static_cast<std::uint8_t>(ch)) & 0xff];
  }
  return crc;
}

// The view points into the reply, so it must be copied before the reply is freed. Null or another
// reply type gives an empty view.
std::string_view text(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

}  // namespace

std::uint16_t SlotOf(std::string_view key) noexcept {
  const auto open = key.find('{');
  if (open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    // An empty tag does not count: "{}a" is hashed whole, while "nubo:{chat}" hashes only "chat".
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals a modulo only because the slot count, 16384, is a power of two.
  return crc16(key) & (ClusterSlots - 1);
}

// One malformed entry rejects the whole reply, so no partial map gets out; an empty array gives an
// empty list, not nullopt.
std::optional<std::vector<SlotRange>> ParseSlots(const redisReply* reply, std::string_view asked) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) return std::nullopt;
  std::vector<SlotRange> ranges;
  // Each range: first slot, last slot, then the master and its replicas as [host, port, id, ...].
  for (std::size_t i = 0; i < reply->elements; ++i) {
    const redisReply* r = reply->element[i];
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 ||
        r->element[0]->type != REDIS_REPLY_INTEGER || r->element[1]->type != REDIS_REPLY_INTEGER) {
      return std::nullopt;
    }
    const long long first = r->element[0]->integer, last = r->element[1]->integer;
    // Checked before the casts below, which would otherwise wrap a bad number into a plausible
    // slot.
    if (first < 0 || last < first || last >= static_cast<long long>(ClusterSlots)) {
      return std::nullopt;
    }
    SlotRange range;
    range.first = static_cast<std::uint16_t>(first);
    range.last = static_cast<std::uint16_t>(last);
    for (std::size_t n = 2; n < r->elements; ++n) {
      const redisReply* node = r->element[n];
      if (node->type != REDIS_REPLY_ARRAY || node->elements < 2 ||
          node->element[1]->type != REDIS_REPLY_INTEGER || node->element[1]->integer <= 0 ||
          node->element[1]->integer > 65535) {
        return std::nullopt;
      }
      std::string host(text(node->element[0]));
      const auto port = static_cast<std::uint16_t>(node->element[1]->integer);
      if (n == 2) {
        if (host.empty() || host == "?") {
          // The master's host is unknown to the server, so the one asked stands in: "node1:7000"
          // gives "node1". Searching from the right keeps the colons of an IPv6 host.
          const auto colon = asked.rfind(':');
          host = std::string(asked.substr(0, colon));
        }
        range.host = std::move(host);
        range.port = port;
        if (node->elements > 2) range.id = std::string(text(node->element[2]));
      } else if (!host.empty() && host != "?") {
        // A replica with no usable host is left out, and the range stays valid.
        range.replicas.push_back(host + ":" + std::to_string(port));
      }
    }
    ranges.push_back(std::move(range));
  }
  return ranges;
}

}  // namespace nubo::redis
