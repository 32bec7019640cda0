#include "base/error.hpp"

namespace nubo {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), false, 0}));
}

Error Error::Temporary(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), true, 0}));
}

Error Error::WithCode(std::string text, int code) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), false, code}));
}

const std::string& Error::text() const noexcept {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

}  // namespace nubo
