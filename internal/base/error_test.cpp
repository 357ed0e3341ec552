#include "internal/base/error.hpp"

#include <gtest/gtest.h>

namespace tunnel::base {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(e.Cause(), nullptr);
}

TEST(Error, WrapPrintsChainAndKeepsCause) {
  Error root = Eof();
  Error mid = Error::Wrap("failed to read frame header", root);
  Error top = Error::Wrap("failed to get reader", mid);
  EXPECT_EQ(top.Message(), "failed to get reader: failed to read frame header: EOF");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "failed to read frame header: EOF");
  EXPECT_TRUE(Is(top, Errc::kEof));
  EXPECT_FALSE(Is(top, Errc::kClosed));
  EXPECT_FALSE(Is(Error("EOF"), Errc::kEof)) << "kinds are not guessed from text";
}

TEST(Error, KindsFromOtherCategories) {
  Error e = Error::Wrap("dial", Error::FromCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_TRUE(Is(e, std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(e.Message(), "dial: " + std::make_error_code(std::errc::connection_refused).message());
}

}  // namespace
}  // namespace tunnel::base
