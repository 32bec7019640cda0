/*
 * Checks that errors compare by identity, not by text.
 */
#include "rpc/error.hpp"

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(Errors, IdentityNotText) {
  EXPECT_EQ(ErrClientTimeout.text(), ErrTimeout.text());
  EXPECT_NE(ErrClientTimeout, ErrTimeout);
  // Copying keeps the identity.
  const Error copy = ErrClientStopped;
  EXPECT_EQ(copy, ErrClientStopped);
  EXPECT_NE(Error::New("client stopped"), ErrClientStopped);
  // A default Error means success and tests false.
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("{}", ErrContextResponseToNotify),
            "should not response to a context with notify message");
}

}  // namespace
}  // namespace nubo
