/*
 * Checks WebSocket frame parsing and encoding, and the validators for close codes, close reasons
 * and UTF-8, against bytes built by hand. Tests that look at whole streams go through `Parse`,
 * which turns the parser's events into strings such as "msg:Hello", so one run compares as one
 * vector. Tests about a single call, its `used` count or the parser's state drive a `FrameParser`
 * directly. Streams are often parsed again in other piece sizes, because the events must not
 * depend on where the input is split. Encoder output is compared with the hand-built frames, and
 * masked frames are also fed back to the parser.
 */
#include "rpc/extension/protocol/websocket/frame.hpp"
#include "tests/websocket/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace nubo::websocket {
namespace {

using namespace testing;

// Feeds `input` to a parser in pieces of `piece` bytes (all at once when 0) and describes every
// event, stopping after the first final one.
std::vector<std::string> Parse(Bytes input, std::size_t piece = 0,
                               std::uint64_t maxMessage = MaxMessageSize,
                               Role role = Role::Server) {
  FrameParser p(maxMessage, role);
  // Holds one string per finished event. Data events only add to `data`, so a message split into
  // many pieces or fragments still gives a single entry, pushed at MessageEnd.
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::string data;
  // A piece as long as the input makes the first slice cover everything. Empty input leaves the
  // piece at 0, which still ends: the parser gets an empty slice, asks for more, and `pos` already
  // equals the size.
  if (piece == 0) piece = input.size();
  while (true) {
    std::size_t end = std::min(input.size(), pos + piece);
    // The parser gets a writable span, and `input` is this function's own copy, so a caller can
    // parse the same bytes again with another piece size. The slice starts at the first byte not
    // yet used, not at a fixed multiple of `piece`.
    std::span<std::uint8_t> in(input.data() + pos, end - pos);
    std::size_t used = 0;
    Event e = p.Next(in, used);
    EXPECT_LE(used, in.size());
    pos += used;
    // The payload is copied out at once, before the next call to `Next`, so nothing here depends
    // on how long the event's view stays valid.
    std::string payload(e.payload.begin(), e.payload.end());
    switch (e.kind) {
      case Event::Kind::NeedMore:
        // Asking for more means the whole slice was taken: the parser itself keeps a half-read
        // header. With pieces of one byte, a six-byte masked header is spread over six calls and
        // no byte is offered twice.
        EXPECT_EQ(used, in.size());
        // Input that ends inside a frame or an unfinished message simply ends the run. Data
        // gathered so far is not reported, so a lone header gives an empty list.
        if (pos == input.size()) return out;
        continue;
      case Event::Kind::Data:
        data += payload;
        continue;
      case Event::Kind::MessageEnd:
        out.push_back("msg:" + data);
        data.clear();
        continue;
      case Event::Kind::Ping:
        out.push_back("ping:" + payload);
        continue;
      case Event::Kind::Pong:
        out.push_back("pong:" + payload);
        continue;
      // Close, ProtocolError and TooBig are final and return at once, which is why bytes after a
      // close frame add no events.
      case Event::Kind::Close:
        out.push_back("close:" + std::to_string(e.code) + ":" + std::string(e.text));
        return out;
      case Event::Kind::ProtocolError:
        EXPECT_EQ(e.code, 1002);
        out.push_back("error:" + std::string(e.text));
        return out;
      // The code is part of the string here because this kind comes with two of them: 1002 for a
      // length no frame may have, 1009 for a message over the bound.
      case Event::Kind::TooBig:
        out.push_back("toobig:" + std::to_string(e.code) + ":" + std::string(e.text));
        return out;
    }
  }
}

using Events = std::vector<std::string>;

// Each input must end in a protocol error with exactly the given text. Where several rules are
// broken at once, the text also fixes which check comes first.
TEST(FrameParser, ProtocolErrors) {
  struct Case {
    const char* name;
    Bytes input;
    std::string want;
  };
  // One byte over the 125 that a control frame may carry, so its length already needs the 16-bit
  // form.
  std::string bigPing(126, 'p');
  const Case cases[] = {
      {"rsv1", RawFrame(0xc2, "x"), "unexpected reserved bits 0x40"},
      {"rsv2+rsv3", RawFrame(0xb2, "x"), "unexpected reserved bits 0x30"},
      {"all rsv", RawFrame(0xf1, "x"), "unexpected reserved bits 0x70"},
      {"lone continuation", RawFrame(0x80, "x"), "continuation after final message frame"},
      {"continuation after final", Concat({Frame(2, "a"), RawFrame(0x80, "b")}),
       "continuation after final message frame"},
      {"start inside fragmented", Concat({RawFrame(0x01, "a"), Frame(2, "b")}),
       "message start before final message frame"},
      {"opcode 3", Frame(3, ""), "unknown opcode 3"},
      {"opcode 7", Frame(7, ""), "unknown opcode 7"},
      {"opcode 11", Frame(11, ""), "unknown opcode 11"},
      {"opcode 15", Frame(15, ""), "unknown opcode 15"},
      {"ping 126 bytes", Frame(9, bigPing), "control frame length > 125"},
      {"close 126 bytes", Frame(8, bigPing), "control frame length > 125"},
      {"ping not final", RawFrame(0x09, "x"), "control frame not final"},
      {"pong not final", RawFrame(0x0a, "x"), "control frame not final"},
      {"unmasked data", Frame(2, "abc", false), "incorrect mask flag"},
      {"unmasked ping", Frame(9, "", false), "incorrect mask flag"},
      {"unmasked after good", Concat({Frame(2, "ok"), Frame(1, "x", false)}),
       "incorrect mask flag"},
      {"close code 999", Frame(8, ClosePayload(999)), "invalid close code"},
      {"close code 1004", Frame(8, ClosePayload(1004)), "invalid close code"},
      {"close code 1005", Frame(8, ClosePayload(1005)), "invalid close code"},
      {"close code 1006", Frame(8, ClosePayload(1006)), "invalid close code"},
      {"close code 1015", Frame(8, ClosePayload(1015)), "invalid close code"},
      {"close code 1016", Frame(8, ClosePayload(1016)), "invalid close code"},
      {"close code 2999", Frame(8, ClosePayload(2999)), "invalid close code"},
      {"close code 5000", Frame(8, ClosePayload(5000)), "invalid close code"},
      {"close bad utf8", Frame(8, ClosePayload(1000, "ok\xff")),
       "invalid utf8 payload in close frame"},
      {"close truncated utf8", Frame(8, ClosePayload(1000, "\xe2\x82")),
       "invalid utf8 payload in close frame"},
      {"close one byte", Frame(8, "\x03"), "invalid close frame payload length"},
      // The reserved bits are looked at before the opcode, the opcode before the mask.
      {"rsv before opcode", RawFrame(0x43, "x", false), "unexpected reserved bits 0x40"},
      {"opcode before mask", Frame(3, "x", false), "unknown opcode 3"},
  };
  for (const auto& c : cases) {
    // Only the last event is compared, as some inputs hold a good message first: "unmasked after
    // good" gives "msg:ok" and then the error. `back()` needs at least one event, so a case that
    // produced none would not fail cleanly but be undefined.
    EXPECT_EQ(Parse(c.input).back(), "error:" + c.want) << c.name;
    // One byte at a time, the parser must reach the same verdict from its stored state as it does
    // when it sees the whole frame.
    EXPECT_EQ(Parse(c.input, 1).back(), "error:" + c.want) << c.name << " (byte by byte)";
  }
}

// An empty payload is reported as 1005, a code that a peer may not send itself. Otherwise the
// first two bytes are the code and the rest is the reason. The longest reason is 123 bytes, since
// 2 + 123 reaches the control frame limit of 125.
TEST(FrameParser, CloseFrames) {
  struct Case {
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"", "close:1005:"},
      {ClosePayload(1000), "close:1000:"},
      {ClosePayload(1000, "bye"), "close:1000:bye"},
      {ClosePayload(1001), "close:1001:"},
      {ClosePayload(1003), "close:1003:"},
      {ClosePayload(1007), "close:1007:"},
      {ClosePayload(1012), "close:1012:"},
      {ClosePayload(1014), "close:1014:"},
      {ClosePayload(3000), "close:3000:"},
      {ClosePayload(4999, "\xc3\xa9t\xc3\xa9"), "close:4999:\xc3\xa9t\xc3\xa9"},
      {ClosePayload(1000, std::string(123, 'r')), "close:1000:" + std::string(123, 'r')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(Frame(8, c.payload)), Events{c.want}) << c.want;
  }
}

// Control frames may come between the fragments of a message without disturbing it. "Hel", an
// empty fragment and "lo" make "Hello", but the ping and pong sent in between are reported first,
// because the message counts only when its final fragment ends. Text that is not valid UTF-8
// passes unchanged; only close reasons are checked.
TEST(FrameParser, MessagesAndControlFrames) {
  Bytes input = Concat({
      Frame(2, "binary"),
      Frame(1, "text \xff is not checked"),
      Frame(2, ""),
      RawFrame(0x01, "Hel"),
      Frame(9, "ping!"),
      RawFrame(0x00, ""),
      Frame(10, "pong"),
      RawFrame(0x80, "lo"),
      RawFrame(0x02, ""),
      RawFrame(0x80, ""),
      Frame(9, ""),
      Frame(8, ClosePayload(1000)),
      Frame(2, "after close is never parsed"),
  });
  Events want{"msg:binary", "msg:text \xff is not checked",
              "msg:",       "ping:ping!",
              "pong:pong",  "msg:Hello",
              "msg:",       "ping:",
              "close:1000:"};
  // Small pieces cut through headers, mask keys and control payloads. A ping must still come out
  // as one event with its whole payload, so the parser has to gather it across calls.
  for (std::size_t piece : {0, 1, 2, 3, 7, 64}) {
    EXPECT_EQ(Parse(input, piece), want) << "piece " << piece;
  }
}

TEST(FrameParser, LengthEncodingsAndUnmasking) {
  // The lengths sit on both sides of each change of header form: 125 fits the 7-bit field, 126 to
  // 65535 take 16 bits, and 65536 and up take 64 bits.
  for (std::size_t n : {125, 126, 127, 65535, 65536, 70001}) {
    std::string payload(n, '\0');
    // The repeating alphabet makes lost, doubled or reordered bytes visible, which a constant fill
    // would hide.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    // Five is not a multiple of the four-byte key, so successive payload pieces start at different
    // key positions and unmasking must carry its position from one call to the next.
    for (std::size_t piece : {0, 5, 4096}) {
      EXPECT_EQ(Parse(Frame(2, payload), piece), Events{"msg:" + payload})
          << n << " bytes, piece " << piece;
    }
  }
}

TEST(FrameParser, HugeLengths) {
  // Top bit set: no frame may have that length, a protocol error.
  const Events overflow{"toobig:1002:invalid payload length"};
  // This is 2 to the power 63, the smallest length with the top bit set. The case after it sets
  // all bits, and the third feeds that same header byte by byte.
  EXPECT_EQ(Parse(Header64(0x82, 0x8000000000000000ull)), overflow);
  EXPECT_EQ(Parse(Header64(0x82, ~0ull)), overflow);
  EXPECT_EQ(Parse(Header64(0x82, ~0ull), 1), overflow);
  // The length is checked before the mask flag.
  Bytes unmasked{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Parse(unmasked), overflow);
  // Beyond the bound: refused on the header, before any payload arrives.
  const Events tooBig{"toobig:1009:"};
  EXPECT_EQ(Parse(Header64(0x82, MaxMessageSize + 1)), tooBig);
  // The largest length a frame may announce. It is well formed but over the bound, so it gets 1009
  // where one more would get 1002.
  EXPECT_EQ(Parse(Header64(0x82, 0x7fffffffffffffffull)), tooBig);
  // Exactly the bound is accepted; the parser waits for the payload.
  EXPECT_EQ(Parse(Header64(0x82, MaxMessageSize)), Events{});
  // Fragments count together.
  Bytes twoFragments = Concat({RawFrame(0x02, std::string(6, 'a')), RawFrame(0x80, "bcde")});
  // With a bound of 10, fragments of 6 and 4 bytes fit exactly. The next case sends 6 and 5, which
  // makes 11, and is refused although neither fragment is too long alone.
  EXPECT_EQ(Parse(twoFragments, 0, 10), Events{"msg:aaaaaabcde"});
  Bytes tooMuch = Concat({RawFrame(0x02, std::string(6, 'a')), RawFrame(0x80, "bcdef")});
  EXPECT_EQ(Parse(tooMuch, 0, 10), tooBig);
  // A new message starts counting from zero.
  Bytes twoMessages = Concat({Frame(2, std::string(10, 'a')), Frame(2, std::string(10, 'b'))});
  // Both messages fill the bound of 10. If the count were carried over, the second would stand at
  // 20 and be refused.
  EXPECT_EQ(Parse(twoMessages, 0, 10),
            (Events{"msg:" + std::string(10, 'a'), "msg:" + std::string(10, 'b')}));
}

// An error is permanent: a later call repeats the same kind and text and takes no bytes, even
// though a well-formed frame follows in the buffer.
TEST(FrameParser, StaysDoneAfterAnError) {
  FrameParser p;
  Bytes bad = Concat({Frame(2, "x", false), Frame(2, "ok")});
  std::size_t used = 0;
  Event e = p.Next(bad, used);
  ASSERT_EQ(e.kind, Event::Kind::ProtocolError);
  // `used` is read for the subspan before the call and then overwritten by it, so the final check
  // sees the count of this second call alone.
  Event again = p.Next(std::span(bad).subspan(used), used);
  EXPECT_EQ(again.kind, Event::Kind::ProtocolError);
  EXPECT_EQ(again.text, "incorrect mask flag");
  EXPECT_EQ(used, 0u);
}

TEST(FrameParser, DataRemainingCountsTheCurrentPayload) {
  FrameParser p;
  Bytes f = Frame(2, std::string(5000, 'z'));
  std::size_t used = 0;
  // A length of 5000 needs the 16-bit form, so the header is 2 + 2 + 4 key bytes = 8. The count is
  // known as soon as the header is complete, before any payload arrives.
  EXPECT_EQ(p.Next(std::span(f).first(8), used).kind, Event::Kind::NeedMore);  // header only
  EXPECT_EQ(p.DataRemaining(), 5000u);
  // Taking 1000 payload bytes lowers the count from 5000 to 4000; the header is not part of it.
  Event e = p.Next(std::span(f).subspan(8, 1000), used);
  EXPECT_EQ(e.kind, Event::Kind::Data);
  EXPECT_EQ(p.DataRemaining(), 4000u);
}

// Only a whole ping or pong at the head is taken; anything else stays for `Next`, untouched.
TEST(FrameParser, NextKeepAliveTakesOnlyWholeKeepAlives) {
  struct Case {
    const char* name;
    Bytes input;
    Event::Kind kind;
    std::size_t used;
    std::string payload;
  };
  const Bytes ping = Frame(9, "hi");
  const Bytes bigPing = Frame(9, std::string(125, 'p'));
  std::vector<Case> cases = {
      {"ping", ping, Event::Kind::Ping, ping.size(), "hi"},
      {"pong", Frame(10, ""), Event::Kind::Pong, 6, ""},
      {"largest ping", bigPing, Event::Kind::Ping, bigPing.size(), std::string(125, 'p')},
      {"ping then data", Concat({ping, Frame(2, "x")}), Event::Kind::Ping, ping.size(), "hi"},
      {"ping cut short", Bytes(ping.begin(), ping.end() - 1), Event::Kind::NeedMore, 0, ""},
      {"one byte", Bytes{0x89}, Event::Kind::NeedMore, 0, ""},
      {"data frame", Frame(2, "x"), Event::Kind::NeedMore, 0, ""},
      {"close frame", Frame(8, ""), Event::Kind::NeedMore, 0, ""},
      {"ping with a 16-bit length", RawFrame(0x89, std::string(126, 'p')), Event::Kind::NeedMore,
       0, ""},
      {"unmasked ping is the parser's error", Frame(9, "", false), Event::Kind::ProtocolError,
       0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParser p;
    // A starting value that no case expects, so the check on `used` fails if the call leaves it
    // unset.
    std::size_t used = 99;
    Event e = p.NextKeepAlive(c.input, used);
    EXPECT_EQ(e.kind, c.kind);
    // For an error only the kind is compared; how many bytes it took is left open.
    if (c.kind != Event::Kind::ProtocolError) {
      EXPECT_EQ(used, c.used);
    }
    if (c.kind == Event::Kind::Ping || c.kind == Event::Kind::Pong) {
      EXPECT_EQ(std::string(e.payload.begin(), e.payload.end()), c.payload);
    }
    if (c.kind == Event::Kind::NeedMore) {
      // Nothing was taken: the input parses from its start as in a fresh parser.
      FrameParser fresh;
      // `Next` may write to the bytes it is given, so the fresh parser works on a copy and `p`
      // then sees the original input.
      Bytes copy = c.input;
      std::size_t freshUsed = 0;
      const Event::Kind want = fresh.Next(copy, freshUsed).kind;
      // The two parsers must agree whatever the outcome. The ping with a 16-bit length, for
      // example, is passed over by `NextKeepAlive` and then refused by `Next` in both.
      EXPECT_EQ(p.Next(c.input, used).kind, want);
      EXPECT_EQ(used, freshUsed);
    }
  }
  // Inside a data frame's payload a ping-like byte pair is data, not a keep-alive.
  FrameParser inside;
  Bytes data = Frame(2, std::string(10, '\x89'));
  std::size_t used = 0;
  // The first six bytes are the whole header, 2 plus 4 key bytes, so the parser is now inside a
  // frame with 10 payload bytes still due.
  EXPECT_EQ(inside.Next(std::span(data).first(6), used).kind, Event::Kind::NeedMore);
  EXPECT_EQ(inside.NextKeepAlive(std::span(data).subspan(6), used).kind, Event::Kind::NeedMore);
  EXPECT_EQ(used, 0u);
}

// Headers without a mask, in the shortest form that holds the length, with the length big-endian.
// 65536 is 0x10000, so its eight length bytes end in 1, 0, 0; 67108864 is 0x4000000, which puts a
// 4 before three zero bytes.
TEST(FrameEncoding, Headers) {
  struct Case {
    std::uint64_t length;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {67108864, {0x82, 127, 0, 0, 0, 0, 4, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, MaxHeaderSize> h;
    std::size_t n = EncodeHeader(h, true, Opcode::Binary, c.length);
    // The array is not initialised, so only the `n` bytes that the encoder reports as written may
    // be compared.
    EXPECT_EQ(Bytes(h.begin(), h.begin() + n), c.want) << c.length;
  }
  std::array<std::uint8_t, MaxHeaderSize> h;
  EXPECT_EQ(EncodeHeader(h, true, Opcode::Close, 2), 2u);
  // The final bit 0x80 joined with opcode 8. The text header below is not final, so its first byte
  // is the bare opcode 1.
  EXPECT_EQ(h[0], 0x88);
  EncodeHeader(h, false, Opcode::Text, 1);
  EXPECT_EQ(h[0], 0x01);
}

// The client role turns the mask rule around and leaves the rest as it is: fragments "par" and
// "ts" still join to "parts", the 300-byte message uses the 16-bit length, and close codes are
// read the same way.
TEST(FrameParser, ClientRoleReadsUnmaskedFramesOnly) {
  const auto client = [](Bytes in, std::size_t piece = 0) {
    return Parse(std::move(in), piece, MaxMessageSize, Role::Client);
  };
  Bytes stream = Frame(2, "hello", false);
  for (const auto& f : {Frame(9, "hb", false), RawFrame(0x01, "par", false),
                        RawFrame(0x80, "ts", false), Frame(2, std::string(300, 'x'), false),
                        Frame(8, ClosePayload(1001, "bye"), false)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const Events want{"msg:hello", "ping:hb", "msg:parts", "msg:" + std::string(300, 'x'),
                    "close:1001:bye"};
  for (std::size_t piece : {0, 1, 3, 64}) EXPECT_EQ(client(stream, piece), want) << piece;

  // A server must not mask; a client must. Each role refuses the other's frames.
  const Events refused{"error:incorrect mask flag"};
  // A data frame, a ping and a close, since the mask rule holds for control frames as much as for
  // data.
  for (int op : {2, 9, 8}) {
    EXPECT_EQ(client(Frame(op, "x")), refused) << op;
    EXPECT_EQ(Parse(Frame(op, "x", false)), refused) << op;
  }
  // After the refusal nothing further is parsed, masked or not.
  Bytes after = Frame(2, "x");
  const Bytes more = Frame(2, "y", false);
  after.insert(after.end(), more.begin(), more.end());
  EXPECT_EQ(client(after), refused);
}

TEST(FrameEncoding, MaskedFramesParseBackOnTheServer) {
  // Lengths around each header form, and keys whose bytes differ, are zero, or repeat.
  const std::array<std::array<std::uint8_t, 4>, 3> keys{
      {{0x37, 0xfa, 0x21, 0x3d}, {0, 0, 0, 0}, {0xff, 0x01, 0xff, 0x01}}};
  for (std::size_t n : {0, 1, 7, 8, 15, 16, 17, 125, 126, 65535, 65536, 70001}) {
    std::string payload(n, '\0');
    // Stepping by 7 runs through all 256 byte values before repeating, so long payloads cover each
    // of them, including those with the top bit set.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    const auto in = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), n);
    for (const auto& key : keys) {
      // Room for the longest header. A shorter one leaves spare bytes, but the payload is written
      // right behind the real header at `hn`, so the spare room ends up at the tail.
      Bytes frame(MaxMaskedHeaderSize + n);
      const std::size_t hn = EncodeMaskedHeader(
          std::span<std::uint8_t, MaxMaskedHeaderSize>(frame.data(), MaxMaskedHeaderSize), true,
          Opcode::Binary, n, key);
      // The 2, 4 or 10 bytes of the plain header plus the key: 126 payload bytes give 4 + 4 = 8,
      // and 65536 give 10 + 4 = 14.
      EXPECT_EQ(hn, (n < 126 ? 2 : n <= 0xffff ? 4 : 10) + 4u) << n;
      // `MaskCopy` returns the key position for the next byte: after 17 bytes that is 1, after
      // 65535 it is 3.
      EXPECT_EQ(MaskCopy({frame.data() + hn, n}, in, key), n % 4) << n;
      // Cuts off the spare tail; otherwise the comparison would see extra bytes and the parser
      // would read them as another frame.
      frame.resize(hn + n);
      // The same bytes a hand-built masked frame has.
      const std::uint32_t k = std::uint32_t{key[0]} << 24 | std::uint32_t{key[1]} << 16 |
                              std::uint32_t{key[2]} << 8 | key[3];
      EXPECT_EQ(frame, RawFrame(0x82, payload, true, k)) << n;
      EXPECT_EQ(Parse(frame, 5), Events{"msg:" + payload}) << n;
    }
  }
}

TEST(FrameEncoding, MaskCopyGoesOnFromItsPosition) {
  // A payload masked in two parts equals one masked at once, wherever the split falls.
  const std::array<std::uint8_t, 4> key{1, 2, 4, 8};
  std::vector<std::uint8_t> in(40);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> whole(in.size());
  MaskCopy(whole, in, key);
  for (std::size_t split = 0; split <= in.size(); ++split) {
    std::vector<std::uint8_t> parts(in.size());
    // After a split at 5 the returned position is 1, so the second part must go on with `key[1]`.
    // The key's bytes all differ, so starting anywhere else changes the result. Splits at 0 and 40
    // leave one part empty.
    const std::size_t pos = MaskCopy(std::span(parts).first(split), std::span(in).first(split), key);
    MaskCopy(std::span(parts).subspan(split), std::span(in).subspan(split), key, pos);
    EXPECT_EQ(parts, whole) << split;
  }
}

TEST(FrameEncoding, MaskKeysAreFresh) {
  std::set<std::array<std::uint8_t, 4>> seen;
  for (int i = 0; i < 200; ++i) seen.insert(NewMaskKey());
  // 200 draws of 32 random bits: a repeat is a one in 200,000 event, a fixed key 1 distinct.
  EXPECT_GE(seen.size(), 199u);
}

// A code with a known name shows it in brackets, others such as 1004 and 4000 show the number
// alone, and the reason follows after a colon only when there is one. Printable ASCII stays as it
// is, quotes and backslashes included; each other byte becomes \x and two hex digits, so the two
// bytes of an accented letter are escaped one by one.
TEST(CloseErrorText, NamesAndReasons) {
  struct Case {
    int code;
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {1004, "", "websocket: close 1004"},
      {1012, "", "websocket: close 1012"},
      {4000, "custom", "websocket: close 4000: custom"},
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      // The reason is the peer's: it must not break the log line or reach a terminal raw.
      {1000, " !\"%\\{}~", "websocket: close 1000 (normal):  !\"%\\{}~"},
      {1000, "\n2026/12/16 00:00:00.000 [INF] forged",
       "websocket: close 1000 (normal): \\x0a2026/12/16 00:00:00.000 [INF] forged"},
      {4000, "\x1b[31m", "websocket: close 4000: \\x1b[31m"},
      {1001, "\xc3\xa9", "websocket: close 1001 (going away): \\xc3\\xa9"},
      {1000, std::string("a\0\r\t\x7f", 5),
       "websocket: close 1000 (normal): a\\x00\\x0d\\x09\\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloseErrorText(c.code, c.reason), c.want) << ::testing::PrintToString(c.reason);
  }
}

// Codes 1004, 1005, 1006 and 1015 are refused inside a range that is otherwise accepted, and so
// are the samples from 1016 to 2999. 3000 and 4999 are the accepted ends of the upper range, and
// 65535 is the largest value two bytes can carry.
TEST(ValidCloseCode, WhatAPeerMaySend) {
  struct Case {
    int code;
    bool valid;
  };
  const Case cases[] = {
      {0, false},    {999, false},  {1000, true},  {1001, true},  {1002, true},  {1003, true},
      {1004, false}, {1005, false}, {1006, false}, {1007, true},  {1010, true},  {1011, true},
      {1012, true},  {1013, true},  {1014, true},  {1015, false}, {1016, false}, {2000, false},
      {2999, false}, {3000, true},  {4000, true},  {4999, true},  {5000, false}, {65535, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidCloseCode(c.code), c.valid) << c.code;
}

// Valid samples cover sequences of one to four bytes up to the last code point. The invalid ones
// each break one rule, and several have a correct bit pattern and fail only on the value they
// encode, such as the overlong slash and the surrogate.
TEST(ValidUtf8, Forms) {
  struct Case {
    std::string s;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\x80", false},                  // lone continuation byte
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\xe2\x28\xa1", false},          // bad continuation
  };
  for (const auto& c : cases) {
    auto b = ToBytes(c.s);
    EXPECT_EQ(ValidUtf8(b), c.valid) << ::testing::PrintToString(c.s);
  }
}

}  // namespace
}  // namespace nubo::websocket
