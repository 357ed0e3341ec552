#include "internal/server/inspect/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::server {
namespace {

std::unique_ptr<HttpExchange> Exchange(std::size_t body) {
  auto x = std::make_unique<HttpExchange>();
  x->method = "GET";
  x->response.body.assign(body, 'x');
  return x;
}

std::vector<std::uint64_t> Ids(const InspectStore& store, const std::string& sub) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : store.List(sub, "d")) ids.push_back(r->id);
  return ids;
}

// Each record below costs a little over 1,500 bytes: five fit in 8,000, six do not.
InspectLimits SmallLimits() {
  InspectLimits limits;
  limits.requests = 3;
  limits.subdomain_bytes = 1 << 20;
  limits.total_bytes = 8000;
  return limits;
}

TEST(InspectStore, DropsASubdomainsOldestAndThenTheOldestOfAll) {
  InspectStore store(SmallLimits());
  const auto add = [&](const char* sub) { return store.Add(sub, "d", "p", Exchange(1000)); };
  const auto b1 = add("b");
  const auto a1 = add("a");
  const auto a2 = add("a");
  const auto a3 = add("a");
  const auto a4 = add("a");  // a keeps three: a1 goes
  EXPECT_EQ(Ids(store, "a"), (std::vector{a2, a3, a4}));
  EXPECT_EQ(Ids(store, "b"), (std::vector{b1}));
  (void)a1;

  // a churns far past its count while b's one record, the oldest of all, stays: the entries a
  // left behind must not pile up or disturb the order.
  std::uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) last = add("a");
  EXPECT_EQ(Ids(store, "a"), (std::vector{last - 2, last - 1, last}));
  EXPECT_EQ(Ids(store, "b"), (std::vector{b1}));
  EXPECT_EQ(store.Count(), 4u);

  // The total full: the oldest of all (b's) goes first, then a's oldest.
  const auto c1 = add("c");
  EXPECT_EQ(store.Count(), 5u);
  const auto c2 = add("c");
  EXPECT_TRUE(Ids(store, "b").empty());
  EXPECT_EQ(Ids(store, "a"), (std::vector{last - 2, last - 1, last}));
  const auto c3 = add("c");
  EXPECT_EQ(Ids(store, "a"), (std::vector{last - 1, last}));
  EXPECT_EQ(Ids(store, "c"), (std::vector{c1, c2, c3}));
  EXPECT_LE(store.BytesHeld(), 8000u);
  EXPECT_EQ(store.Count(), 5u);
}

TEST(InspectStore, BodiesInFlightMakeRoomByDroppingTheOldest) {
  InspectStore store(SmallLimits());
  const auto a1 = store.Add("a", "d", "p", Exchange(1000));
  const auto a2 = store.Add("a", "d", "p", Exchange(1000));
  // A reservation larger than what is free drops kept requests, oldest first, until it fits.
  ASSERT_TRUE(store.Take(8000 - 1600));
  EXPECT_EQ(Ids(store, "a"), (std::vector{a2}));
  // More than the whole total never fits.
  EXPECT_FALSE(store.Take(8001));
  store.Give(8000 - 1600);
  (void)a1;
}

}  // namespace
}  // namespace tunnel::server
