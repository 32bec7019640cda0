/*
 * Counts engine traffic and handler times, and writes the sums out as metrics text. Each thread
 * adds to a shard of its own, taken from a shared registry on its first count and given back when
 * the thread ends, so counting needs no lock after that first call. A collection adds up the
 * shards, those given back included, into one snapshot, which the writer then turns into text.
 * Method names get slots from the registry, and the same slot indexes the histograms in every
 * shard.
 */
#include "rpc/metrics.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace nubo::metrics {

namespace detail {
std::atomic<bool> enabled{false};
}

namespace {

using Cell = std::atomic<std::uint64_t>;

// Only the owning thread writes a shard, so a relaxed load and store is enough: no locked
// instruction, and a scrape still reads whole values.
inline void bump(Cell& c, std::uint64_t n) noexcept {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline std::uint64_t read(const Cell& c) noexcept { return c.load(std::memory_order_relaxed); }

// Each observation lands in exactly one bucket; the running totals are made only when the text is
// written. The one bucket beyond the bounds takes durations longer than the last bound.
struct HistogramCells {
  std::array<Cell, HandlerBuckets.size() + 1> buckets{};
  Cell count{0};
  Cell sumNanos{0};
};

struct Shard {
  std::array<Cell, static_cast<std::size_t>(Counter::Count)> counters{};
  std::array<Cell, CommandSlots> received{};
  std::array<Cell, CommandSlots> sent{};
  Cell bytesReceived{0};
  Cell bytesSent{0};
  std::array<HistogramCells, MethodSlots> handlers{};
};

// Bucket bounds in nanoseconds, compared without floating point on the hot path.
constexpr std::array<std::int64_t, HandlerBuckets.size()> bucketNanos = [] {
  std::array<std::int64_t, HandlerBuckets.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cast truncates, so the added half rounds to the nearest nanosecond: a product that came
    // out as 4999999.9999 would otherwise become 4999999 instead of 5000000.
    out[i] = static_cast<std::int64_t>(HandlerBuckets[i] * 1e9 + 0.5);
  }
  return out;
}();

// Shards live as long as the process: a thread that ends gives its shard back for the next
// thread, which goes on adding to the same sums.
class Registry {
 public:
  // Prefers a returned shard, so there are no more shards than threads that held one at the same
  // time. The lock here and in `give` also makes the former owner's last relaxed writes visible to
  // the new owner, which adds to them.
  Shard* take() {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Shard* s = free_.back();
      free_.pop_back();
      return s;
    }
    // Held by pointer, so a shard keeps its address when the vector grows while threads are
    // writing to theirs.
    shards_.push_back(std::make_unique<Shard>());
    return shards_.back().get();
  }
  // The shard stays in `shards_` with its counts as they are; clearing it would make the exported
  // totals go down.
  void give(Shard* s) {
    std::lock_guard lock(mu_);
    free_.push_back(s);
  }

  // Finds or adds the label, so registering a method again gives the same slot. The first new
  // method gets 1, since the list starts with one entry. Once `MethodSlots` labels exist, further
  // methods share `OtherMethod`; this also keeps every label's index inside a shard's `handlers`.
  std::uint16_t slot(std::string_view method) {
    std::string label = LabelValue(method);
    std::lock_guard lock(mu_);
    const auto it = std::find(labels_.begin(), labels_.end(), label);
    if (it != labels_.end()) return static_cast<std::uint16_t>(it - labels_.begin());
    if (labels_.size() >= MethodSlots) return OtherMethod;
    labels_.push_back(std::move(label));
    return static_cast<std::uint16_t>(labels_.size() - 1);
  }

  // The lock holds back new shards and labels, but not the owners' counting. Values in one
  // snapshot can therefore be from slightly different moments, such as a bucket that already has a
  // call its `count` lacks.
  Snapshot collect() {
    Snapshot out;
    std::lock_guard lock(mu_);
    out.handlers.resize(labels_.size());
    for (std::size_t m = 0; m < labels_.size(); ++m) out.handlers[m].label = labels_[m];
    for (const auto& s : shards_) {
      for (std::size_t i = 0; i < out.counters.size(); ++i) out.counters[i] += read(s->counters[i]);
      for (std::size_t i = 0; i < CommandSlots; ++i) {
        out.messagesReceived[i] += read(s->received[i]);
        out.messagesSent[i] += read(s->sent[i]);
      }
      out.bytesReceived += read(s->bytesReceived);
      out.bytesSent += read(s->bytesSent);
      for (std::size_t m = 0; m < labels_.size(); ++m) {
        const HistogramCells& h = s->handlers[m];
        auto& o = out.handlers[m];
        for (std::size_t b = 0; b < o.buckets.size(); ++b) o.buckets[b] += read(h.buckets[b]);
        o.count += read(h.count);
        o.sumNanos += read(h.sumNanos);
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<Shard*> free_;
  // The entry for unregistered methods must come first, at the index `OtherMethod` stands for, and
  // labels are only ever appended: a slot handed out earlier has to keep its meaning.
  std::vector<std::string> labels_{std::string(OtherMethodLabel)};
};

// Never destroyed: threads may still give their shards back while the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Its destructor runs at thread exit and returns the shard; a thread that never counted has none
// to return.
struct ShardHolder {
  Shard* shard = nullptr;
  ~ShardHolder() {
    if (shard) registry().give(shard);
  }
};

thread_local ShardHolder holder;

inline Shard& shard() {
  if (!holder.shard) [[unlikely]] holder.shard = registry().take();
  return *holder.shard;
}

}  // namespace

// Nothing here turns the flag off again, and the counting functions below count whether or not it
// is set. Relaxed order is enough because no other data is published through it.
void Enable() noexcept { detail::enabled.store(true, std::memory_order_relaxed); }

namespace {
std::atomic<bool> topicsUsed{false};
}

void UseTopics() noexcept { topicsUsed.store(true, std::memory_order_relaxed); }

// The names are in the order of the slot numbers, and a slot past the end reads as "other". A
// larger `CommandSlots` needs names added here, or the new slots get empty ones.
std::string_view CommandName(std::size_t slot) noexcept {
  static constexpr std::array<std::string_view, CommandSlots> names{"none", "request", "response",
                                                                    "notify", "other"};
  return slot < names.size() ? names[slot] : names.back();
}

std::uint16_t MethodSlot(std::string_view method) { return registry().slot(method); }

void Add(Counter c, std::uint64_t n) noexcept {
  bump(shard().counters[static_cast<std::size_t>(c)], n);
}

void CountReceived(std::uint8_t cmd, std::size_t bytes) noexcept {
  Shard& s = shard();
  bump(s.received[CommandSlot(cmd)], 1);
  bump(s.bytesReceived, bytes);
}

void CountSent(std::uint8_t cmd, std::size_t bytes) noexcept {
  Shard& s = shard();
  bump(s.sent[CommandSlot(cmd)], 1);
  bump(s.bytesSent, bytes);
}

// A slot out of range is counted under `OtherMethod`. A negative duration counts as 0, since the
// unsigned cast would turn it into a huge addition to the sum.
void ObserveHandler(std::uint16_t slot, std::chrono::nanoseconds d) noexcept {
  HistogramCells& h = shard().handlers[slot < MethodSlots ? slot : OtherMethod];
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // A duration equal to a bound belongs to that bound's bucket, as "le" requires. With bounds of 5
  // ms and 10 ms, 7 ms stops at index 1, and 12 ms runs off the end to index 2, the extra bucket.
  std::size_t b = 0;
  while (b < bucketNanos.size() && ns > bucketNanos[b]) ++b;
  bump(h.buckets[b], 1);
  bump(h.count, 1);
  bump(h.sumNanos, static_cast<std::uint64_t>(ns));
}

Snapshot Collect() { return registry().collect(); }

// The second pass doubles the backslashes the first one left and guards quotes, as both are
// special inside a quoted label value. Registry labels have been through this already and must not
// be escaped again when written.
std::string LabelValue(std::string_view text) {
  std::string escaped;
  util::AppendEscaped(std::back_inserter(escaped), text);
  std::string out;
  out.reserve(escaped.size());
  for (const char c : escaped) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void TextWriter::head(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                 type);
}

// The tripled braces print one literal pair around the labels: name `x`, labels `a="b"` and value
// 3 give `x{a="b"} 3`.
template <class V>
void TextWriter::sample(std::string_view name, std::string_view labels, V value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  } else {
    fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
  }
}

void TextWriter::Counter(std::string_view name, std::string_view help, std::uint64_t value) {
  head(name, "counter", help);
  sample(name, {}, value);
}

void TextWriter::Gauge(std::string_view name, std::string_view help, std::int64_t value) {
  head(name, "gauge", help);
  sample(name, {}, value);
}

// Writes the heading once, then one sample per value. The values go out unescaped, so they must
// already be fit for a quoted label.
void TextWriter::CounterBy(std::string_view name, std::string_view help, std::string_view label,
                           const std::vector<Labeled>& values) {
  head(name, "counter", help);
  for (const auto& [value, n] : values) {
    sample(name, fmt::format("{}=\"{}\"", label, value), n);
  }
}

// Each "le" line counts all durations up to its bound, so the buckets are summed on the way: 2, 1
// and 1 are written as 2, 3 and, for "+Inf", 4.
void TextWriter::Histograms(std::string_view name, std::string_view help, std::string_view label,
                            const std::vector<Snapshot::Histogram>& histograms) {
  head(name, "histogram", help);
  const std::string bucket = fmt::format("{}_bucket", name);
  const std::string sum = fmt::format("{}_sum", name);
  const std::string count = fmt::format("{}_count", name);
  for (const auto& h : histograms) {
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < HandlerBuckets.size(); ++b) {
      cumulative += h.buckets[b];
      sample(bucket, fmt::format("{}=\"{}\",le=\"{}\"", label, h.label, HandlerBuckets[b]),
             cumulative);
    }
    cumulative += h.buckets.back();
    sample(bucket, fmt::format("{}=\"{}\",le=\"+Inf\"", label, h.label), cumulative);
    const std::string labels = fmt::format("{}=\"{}\"", label, h.label);
    sample(sum, labels, static_cast<double>(h.sumNanos) / 1e9);
    sample(count, labels, h.count);
  }
}

// Metrics placed after the early return appear only once `UseTopics` has been called; one that
// every server should list belongs before it.
void WriteEngine(TextWriter& w, const Snapshot& s) {
  std::vector<TextWriter::Labeled> received;
  std::vector<TextWriter::Labeled> sent;
  for (std::size_t i = 0; i < CommandSlots; ++i) {
    received.emplace_back(CommandName(i), s.messagesReceived[i]);
    sent.emplace_back(CommandName(i), s.messagesSent[i]);
  }
  w.Counter("nubo_connections_accepted_total", "Engine connections taken into service.",
            s[Counter::ConnectionsAccepted]);
  w.CounterBy("nubo_messages_received_total", "Engine messages received, by command.", "command",
              received);
  w.CounterBy("nubo_messages_sent_total", "Engine messages written to connections, by command.",
              "command", sent);
  w.Counter("nubo_received_bytes_total", "Bytes of engine messages received (header included).",
            s.bytesReceived);
  w.Counter("nubo_sent_bytes_total",
            "Bytes of engine messages written to connections (header included).", s.bytesSent);
  w.Histograms("nubo_handler_duration_seconds",
               "Time the handler chain of a request or notify took, by registered method "
               "(\"other\" for every unregistered one).",
               "method", s.handlers);
  w.CounterBy("nubo_pushes_dropped_total", "Pushes not queued, by reason.", "reason",
              {{"queue_full", s[Counter::PushesDroppedFull]}});
  w.Counter("nubo_broadcast_cycles_total", "Broadcast cycles that had subscribers.",
            s[Counter::BroadcastCycles]);
  w.Counter("nubo_broadcast_deliveries_total", "Notifies a broadcast queued on a subscriber.",
            s[Counter::BroadcastDeliveries]);
  // Only where topics are served, so that a server without them lists what it always did.
  if (!topicsUsed.load(std::memory_order_relaxed)) return;
  w.CounterBy("nubo_topic_refusals_total", "Subscriptions and publications refused, by limit.",
              "reason",
              {{"max_topics", s[Counter::TopicRefusedTopics]},
               {"max_publish", s[Counter::TopicRefusedSize]},
               {"publish_rate", s[Counter::TopicRefusedRate]},
               {"broker_buffer", s[Counter::TopicRefusedBroker]}});
  w.Counter("nubo_broker_rejected_total",
            "Publications from the broker dropped because they failed the node's checks.",
            s[Counter::TopicRejectedRemote]);
}

}  // namespace nubo::metrics
