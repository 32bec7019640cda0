#pragma once
/// The engine's counters and handler-time histograms for a metrics endpoint, and a writer of
/// the Prometheus text format.
///
/// Each thread (one per event loop) counts into a shard of its own with plain relaxed stores:
/// no lock, no shared cache line, no allocation per message. A scrape sums the shards. Until
/// `Enable` is called the hot paths test one flag and count nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubo::metrics {

namespace detail {
extern std::atomic<bool> enabled;
}

/// Starts counting; call once at start-up, before serving.
void Enable() noexcept;
/// Whether counting is on.
inline bool Enabled() noexcept { return detail::enabled.load(std::memory_order_relaxed); }

enum class Counter : std::size_t {
  ConnectionsAccepted,    // engine connections taken into service
  PushesDroppedFull,      // pushes refused because the client's send queue was full
  BroadcastCycles,        // broadcast cycles that had subscribers
  BroadcastDeliveries,    // notifies a broadcast queued on a subscriber
  TopicRefusedTopics,     // subscriptions refused: the client is in its most topics
  TopicRefusedSize,       // publications refused: larger than the largest allowed
  TopicRefusedRate,       // publications refused: over the publisher's rate
  TopicRefusedBroker,     // publications refused: the broker's buffer is full
  TopicRejectedRemote,    // publications from the broker that failed the node's checks
  Count,
};

/// Message counters are kept by command: none, request, response, notify, and every other
/// byte value as "other", so a peer cannot make new labels.
inline constexpr std::size_t CommandSlots = 5;
/// The label of command slot `i`.
std::string_view CommandName(std::size_t slot) noexcept;
constexpr std::size_t CommandSlot(std::uint8_t cmd) noexcept {
  return cmd < CommandSlots - 1 ? cmd : CommandSlots - 1;
}

/// Upper bounds of the handler-time buckets, in seconds (the last bucket is +Inf).
inline constexpr std::array<double, 16> HandlerBuckets{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,     2.5,   5,     10};
/// Methods with a histogram of their own; slot 0 is "other" (unregistered methods, and
/// registered ones beyond this many).
inline constexpr std::size_t MethodSlots = 128;
inline constexpr std::uint16_t OtherMethod = 0;
inline constexpr std::string_view OtherMethodLabel = "other";

/// The histogram slot of a registered method, given out at registration (not on the hot
/// path); the same label text always gets the same slot. A method named like the shared
/// label, and methods past the capacity, get `OtherMethod`.
std::uint16_t MethodSlot(std::string_view method);

/// Adds `n` to counter `c` of the calling thread's shard.
void Add(Counter c, std::uint64_t n = 1) noexcept;
/// One engine message of `bytes` bytes received / sent, by its command byte.
void CountReceived(std::uint8_t cmd, std::size_t bytes) noexcept;
void CountSent(std::uint8_t cmd, std::size_t bytes) noexcept;
/// One handler run of method slot `slot` that took `d`.
void ObserveHandler(std::uint16_t slot, std::chrono::nanoseconds d) noexcept;

/// The sum of every shard at one moment (each value read once; not a single atomic cut).
struct Snapshot {
  struct Histogram {
    std::string label;  // the method's label text, escaped for the exposition
    std::array<std::uint64_t, HandlerBuckets.size() + 1> buckets{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    std::uint64_t sumNanos = 0;
  };
  std::array<std::uint64_t, static_cast<std::size_t>(Counter::Count)> counters{};
  std::array<std::uint64_t, CommandSlots> messagesReceived{};
  std::array<std::uint64_t, CommandSlots> messagesSent{};
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesSent = 0;
  /// "other" first, then every registered method in slot order.
  std::vector<Histogram> handlers;

  std::uint64_t operator[](Counter c) const { return counters[static_cast<std::size_t>(c)]; }
};
Snapshot Collect();

/// Writes metric families in the Prometheus text exposition format (version 0.0.4).
class TextWriter {
 public:
  /// A label value (written as given: escape peer or method text with `LabelValue`) and its
  /// sample.
  using Labeled = std::pair<std::string_view, std::uint64_t>;

  void Counter(std::string_view name, std::string_view help, std::uint64_t value);
  void Gauge(std::string_view name, std::string_view help, std::int64_t value);
  /// One counter family, one sample per value of `label`.
  void CounterBy(std::string_view name, std::string_view help, std::string_view label,
                 const std::vector<Labeled>& values);
  /// One histogram family of handler times by `label` (bucket bounds `HandlerBuckets`).
  void Histograms(std::string_view name, std::string_view help, std::string_view label,
                  const std::vector<Snapshot::Histogram>& histograms);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::string_view type, std::string_view help);
  template <class V>
  void sample(std::string_view name, std::string_view labels, V value);
  std::string out_;
};

/// `text` as a label value: bytes outside printable ASCII as `\xNN`, then the format's escapes
/// for backslash and double quote.
std::string LabelValue(std::string_view text);

/// The process serves topics: their refusals are among the engine's series from now on.
void UseTopics() noexcept;

/// Writes the engine's series (messages, bytes, handler times, dropped pushes, broadcasts,
/// accepted connections, and the topics' refusals once `UseTopics` was called) from `s`.
void WriteEngine(TextWriter& w, const Snapshot& s);

}  // namespace nubo::metrics
