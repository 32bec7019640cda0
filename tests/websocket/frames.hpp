#pragma once
// Client frames built by hand for the tests, independent of the code under test.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::websocket::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// A frame as a client sends it: masked with `key` unless `masked` is false. `b0` is the first
/// byte as is (FIN, RSV bits, opcode).
inline Bytes RawFrame(std::uint8_t b0, std::string_view payload, bool masked = true,
                      std::uint32_t key = 0x37fa213d) {
  Bytes f{b0};
  std::uint8_t maskBit = masked ? 0x80 : 0;
  std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(maskBit | n));
  } else if (n <= 0xffff) {
    f.push_back(maskBit | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(maskBit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  if (masked) f.insert(f.end(), k, k + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    auto c = static_cast<std::uint8_t>(payload[i]);
    f.push_back(masked ? static_cast<std::uint8_t>(c ^ k[i % 4]) : c);
  }
  return f;
}

/// A final frame with `opcode`.
inline Bytes Frame(int opcode, std::string_view payload, bool masked = true) {
  return RawFrame(static_cast<std::uint8_t>(0x80 | opcode), payload, masked);
}

/// A close payload: the code big-endian, then the reason.
inline std::string ClosePayload(int code, std::string_view reason = "") {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  p += reason;
  return p;
}

/// A masked frame header announcing `length` bytes with a 64-bit length field.
inline Bytes Header64(std::uint8_t b0, std::uint64_t length) {
  Bytes f{b0, 0x80 | 127};
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  f.insert(f.end(), {1, 2, 3, 4});
  return f;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace nubo::websocket::testing
