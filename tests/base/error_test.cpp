/*
 * An error built from a system code keeps that code beside its prefixed text, two conversions of
 * one code compare unequal, and errors made without a code report none.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(Error, FromKeepsTheCodeBesideTheText) {
  const auto ec = make_error_code(boost::system::errc::connection_reset);
  const Error err = Error::From(ec, "read tcp: ");
  EXPECT_EQ(err.text(), "read tcp: " + ec.message());
  EXPECT_EQ(err.errorCode(), ec);
  EXPECT_EQ(err.code(), ec.value());
  EXPECT_NE(Error::From(ec), Error::From(ec)) << "each conversion is a value of its own";
  EXPECT_FALSE(Error::New("no code").errorCode());
  EXPECT_EQ(Error().code(), 0);
}

}  // namespace
}  // namespace nubo
