/*
 * Makes error values as handles to shared, immutable records. Each factory call allocates a record
 * of its own and equality compares the pointers, so copies of one error are equal while two made
 * from the same text are not.
 */
#include "base/error.hpp"

namespace nubo {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), false, {}}));
}

Error Error::Temporary(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), true, {}}));
}

Error Error::WithCode(std::string text, boost::system::error_code code) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), false, code}));
}

Error Error::From(const boost::system::error_code& ec, std::string_view context) {
  std::string text(context);
  text += ec.message();
  return WithCode(std::move(text), ec);
}

const std::string& Error::text() const noexcept {
  // Returned by reference, so the empty text must outlive the call.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

const boost::system::error_code& Error::errorCode() const noexcept {
  static const boost::system::error_code none;
  return rep_ ? rep_->code : none;
}

}  // namespace nubo
