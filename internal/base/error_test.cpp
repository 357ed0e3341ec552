/*
 * Tests the error value and the category template: success is empty, wrapped texts join from the
 * outside in, and a kind is found at any depth of the chain. The template is tried with a small
 * enum of its own, apart from the kinds in Errc.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include "internal/base/error_category.hpp"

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
  // EOF now lies two levels down, beneath two wrappers without a kind, so Is has to walk the whole
  // chain to find it.
  Error top = Error::Wrap("failed to get reader", mid);
  EXPECT_EQ(top.Message(), "failed to get reader: failed to read frame header: EOF");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "failed to read frame header: EOF");
  EXPECT_TRUE(Is(top, Errc::kEof));
  EXPECT_FALSE(Is(top, Errc::kClosed));
  EXPECT_FALSE(Is(Error("EOF"), Errc::kEof)) << "kinds are not guessed from text";
}

TEST(Error, KindsFromOtherCategories) {
  // This kind belongs to the generic category. Codes are equal only when number and category both
  // match, so it cannot pass for an Errc with the same number.
  Error e = Error::Wrap("dial", Error::FromCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_TRUE(Is(e, std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(e.Message(), "dial: " + std::make_error_code(std::errc::connection_refused).message());
}

enum class TestErrc { kFirst = 1, kSecond };

struct TestKinds {
  using Enum = TestErrc;
  static constexpr TestErrc kLast = TestErrc::kSecond;
  static constexpr const char* kName = "tunnel.test";
  static constexpr const char* kUnknown = "unknown test error";
  static const char* Text(TestErrc e) {
    switch (e) {
      case TestErrc::kFirst: return "first";
      case TestErrc::kSecond: return "second";
    }
    return nullptr;
  }
};
using TestCategory = ErrorCategory<TestKinds>;

TEST(Error, CategoryFromKinds) {
  const std::error_category& category = TestCategory::Get();
  // Categories compare by address, so codes match only if Get() hands out one instance.
  EXPECT_EQ(&category, &TestCategory::Get());
  EXPECT_STREQ(category.name(), "tunnel.test");
  // 0 and 3 lie just outside the enumerators 1 and 2.
  const std::pair<int, const char*> texts[] = {
      {1, "first"}, {2, "second"}, {0, "unknown test error"}, {3, "unknown test error"}};
  for (const auto& [value, text] : texts) EXPECT_EQ(category.message(value), text) << value;

  // Make returns a copy that shares its payload with the table's entry, so the text's address
  // below stays valid though it is taken from a temporary.
  Error second = TestCategory::Make(TestErrc::kSecond);
  EXPECT_EQ(second.Message(), "second");
  EXPECT_EQ(second.Kind(), TestCategory::Code(TestErrc::kSecond));
  EXPECT_EQ(second.Kind().category(), category);
  // One shared error per kind: the same text object every time.
  EXPECT_EQ(&TestCategory::Make(TestErrc::kSecond).Message(), &second.Message());
  EXPECT_FALSE(Is(second, TestCategory::Code(TestErrc::kFirst)));
}

}  // namespace
}  // namespace tunnel::base
