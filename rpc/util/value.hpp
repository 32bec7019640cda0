#pragma once
/// Turning a value into body bytes: byte buffers and texts as they are, errors as their text,
/// anything else through a codec.

#include "rpc/codec/codec.hpp"
#include "rpc/error.hpp"
#include "rpc/log/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace nubo::util {

/// The bytes of a body: a view of the caller's bytes, or bytes a codec produced.
class Body {
 public:
  Body() = default;
  explicit Body(std::span<const std::uint8_t> view) : view_(view) {}
  explicit Body(std::string_view text)
      : view_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  explicit Body(std::string encoded) : encoded_(std::move(encoded)), ownsBytes_(true) {}

  std::span<const std::uint8_t> bytes() const noexcept {
    if (ownsBytes_) {
      return {reinterpret_cast<const std::uint8_t*>(encoded_.data()), encoded_.size()};
    }
    return view_;
  }

 private:
  std::span<const std::uint8_t> view_;
  std::string encoded_;
  bool ownsBytes_ = false;
};

template <class T>
inline constexpr bool isBytes =
    std::is_same_v<T, std::vector<std::uint8_t>> ||
    std::is_same_v<T, std::span<const std::uint8_t>> || std::is_same_v<T, std::span<std::uint8_t>>;

template <class T>
inline constexpr bool isText = std::is_same_v<T, std::string> ||
                               std::is_same_v<T, std::string_view> ||
                               std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                               (std::is_array_v<T> &&
                                std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
inline constexpr bool isNone =
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>;

/// The body for `v`, tested in this order: none, bytes, pointer to bytes, text, pointer to
/// text, error, pointer to error, else `codec` (or `DefaultCodec`). A null pointer gives an
/// empty body. An encoding failure is logged and gives what the codec returned (nothing, for
/// JSON).
template <class T>
Body valueBody(const Codec* codec, const T& v) {
  using V = std::remove_cv_t<T>;
  if constexpr (isNone<V>) {
    return Body();
  } else if constexpr (isBytes<V>) {
    return Body(std::span<const std::uint8_t>(v.data(), v.size()));
  } else if constexpr (std::is_pointer_v<V> &&
                       isBytes<std::remove_cv_t<std::remove_pointer_t<V>>>) {
    return v ? Body(std::span<const std::uint8_t>(v->data(), v->size())) : Body();
  } else if constexpr (isText<V>) {
    if constexpr (std::is_pointer_v<V>) {
      return v ? Body(std::string_view(v)) : Body();
    } else {
      return Body(std::string_view(v));
    }
  } else if constexpr (std::is_pointer_v<V> &&
                       (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<V>>, std::string> ||
                        std::is_same_v<std::remove_cv_t<std::remove_pointer_t<V>>,
                                       std::string_view>)) {
    return v ? Body(std::string_view(*v)) : Body();
  } else if constexpr (std::is_same_v<V, Error>) {
    return Body(std::string_view(v.text()));
  } else if constexpr (std::is_pointer_v<V> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<V>>, Error>) {
    return v ? Body(std::string_view(v->text())) : Body();
  } else {
    auto [bytes, err] = Marshal(codec ? *codec : *DefaultCodec, v);
    if (err) log::Error("ValueToBytes: {}", err);
    return Body(std::move(bytes));
  }
}

/// `v` as body bytes (a copy); see `valueBody` for the rules. Kept as the engine's documented
/// helper; messages are built with `valueBody`, which copies nothing.
template <class T>
std::vector<std::uint8_t> ValueToBytes(const Codec* codec, const T& v) {
  const Body body = valueBody(codec, v);
  const auto b = body.bytes();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

}  // namespace nubo::util
