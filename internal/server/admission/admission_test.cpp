// Admission decides from a connection's source alone: these cases need no socket (the last
// one, of what a listener hands its connections, does).
#include "internal/server/admission/admission.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <vector>

namespace tunnel::server {
namespace {

struct Fixture {
  explicit Fixture(AdmissionLimits o) : opts(std::make_shared<const AdmissionLimits>(o)) {
    admission->Start();
  }
  Ticket Control(const std::string& source, bool proxy = false) {
    return admission->AdmitControl({source, proxy}, io.get_executor(), [this] { ++cuts; });
  }
  Ticket Visitor(const std::string& source, bool proxy = false) {
    return admission->AdmitVisitor({source, proxy}, io.get_executor(), [this] { ++cuts; });
  }

  boost::asio::io_context io;
  std::shared_ptr<const AdmissionLimits> opts;
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::shared_ptr<Admission> admission =
      std::make_shared<Admission>(opts, /*route_by_host=*/true, stats, io.get_executor());
  int cuts = 0;
};

AdmissionLimits Limits() {
  AdmissionLimits o;
  o.max_visitors = 4;
  o.max_heads_per_address = 2;
  o.max_control_per_address = 2;
  o.max_visitors_per_agent = 3;
  o.max_visitors_per_address_per_agent = 2;
  return o;
}

// Each case fills a limit from one source, then asks once more: from that source, from another,
// and through a trusted proxy (which counts against totals only).
TEST(Admission, EachLimitRefusesTheOneTooManyWithItsOwnAnswer) {
  struct Case {
    const char* name;
    bool control;
    std::size_t fill;
    int status;
    const char* refusal;
  };
  for (const Case& c : {Case{"control per address", true, 2, 429, "control_per_address"},
                        Case{"heads per address", false, 2, 429, "heads_per_address"}}) {
    SCOPED_TRACE(c.name);
    Fixture f(Limits());
    std::vector<Ticket> held;
    for (std::size_t i = 0; i < c.fill; ++i) {
      held.push_back(c.control ? f.Control("192.0.2.1") : f.Visitor("192.0.2.1"));
      EXPECT_FALSE(held.back().Refused());
    }
    Ticket again = c.control ? f.Control("192.0.2.1") : f.Visitor("192.0.2.1");
    EXPECT_EQ(again.refused.status, c.status);
    EXPECT_EQ(again.refused.reason, c.refusal);
    EXPECT_EQ(f.stats->Refusals()[c.refusal], 1u);
    EXPECT_FALSE((c.control ? f.Control("192.0.2.2") : f.Visitor("192.0.2.2")).Refused());
    EXPECT_FALSE(
        (c.control ? f.Control("192.0.2.1", true) : f.Visitor("192.0.2.1", true)).Refused());
    // A place given back is a place for the next one.
    held.pop_back();
    EXPECT_FALSE((c.control ? f.Control("192.0.2.1") : f.Visitor("192.0.2.1")).Refused());
  }
}

TEST(Admission, VisitorsBeyondTheTotalGet503AndTheDrainSeesThemGo) {
  Fixture f(Limits());
  std::vector<Ticket> held;
  for (int i = 0; i < 4; ++i) held.push_back(f.Visitor("198.51.100." + std::to_string(i)));
  EXPECT_EQ(f.admission->Visitors(), 4u);
  Ticket fifth = f.Visitor("198.51.100.9");
  EXPECT_EQ(fifth.refused.status, 503);
  EXPECT_EQ(fifth.refused.reason, "visitors_total");
  held.clear();
  EXPECT_EQ(f.admission->Visitors(), 0u);
}

TEST(Admission, AgentPlacesCapTheAgentAndEachAddressShare) {
  Fixture f(Limits());
  std::vector<AgentPlaces> held;
  held.push_back(f.admission->AdmitToAgent("app", "192.0.2.1"));
  held.push_back(f.admission->AdmitToAgent("app", "192.0.2.1"));
  AgentPlaces third = f.admission->AdmitToAgent("app", "192.0.2.1");
  EXPECT_EQ(third.refused.status, 429);
  EXPECT_EQ(third.refused.reason, "visitors_per_address_per_agent");
  // Another agent's places are its own.
  EXPECT_TRUE(f.admission->AdmitToAgent("other", "192.0.2.1").Admitted());
  held.push_back(f.admission->AdmitToAgent("app", "192.0.2.2"));
  EXPECT_TRUE(held.back().Admitted());
  AgentPlaces full = f.admission->AdmitToAgent("app", "192.0.2.3");
  EXPECT_EQ(full.refused.status, 503);
  EXPECT_EQ(full.refused.reason, "visitors_per_agent");
}

TEST(Admission, AFullOpeningTableCutsTheOldestOfTheHeaviestSource) {
  AdmissionLimits o = Limits();
  o.max_visitors = 0;
  o.max_heads = 3;
  o.max_heads_per_address = 0;
  Fixture f(o);
  Ticket a1 = f.Visitor("192.0.2.1");
  Ticket a2 = f.Visitor("192.0.2.1");
  Ticket b1 = f.Visitor("192.0.2.2");
  Ticket c1 = f.Visitor("192.0.2.3");  // the table is full: 192.0.2.1 pays with its oldest
  EXPECT_FALSE(c1.Refused());
  f.io.poll();
  EXPECT_EQ(f.cuts, 1);
  EXPECT_TRUE(a1.opening.Shed());
  EXPECT_FALSE(a2.opening.Shed());
  EXPECT_FALSE(b1.opening.Shed());
}

// The server sets a connection's TCP options once, on its listener; this holds only as long as
// the kernel hands them to each accepted connection.
TEST(Admission, AcceptedConnectionsStartWithTheListenersOptions) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  for (bool limit_unsent : {false, true}) {
    SCOPED_TRACE(limit_unsent);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    PrepareListener(acceptor, limit_unsent);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    auto get = [fd = accepted.native_handle()](int level, int name) {
      int value = -1;
      socklen_t len = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
      return value;
    };
    EXPECT_NE(get(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 4);
    if (limit_unsent) EXPECT_EQ(get(IPPROTO_TCP, TCP_NOTSENT_LOWAT), kVisitorUnsentBytes);
  }
}

}  // namespace
}  // namespace tunnel::server
