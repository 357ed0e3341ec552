// Admission: what an accepted connection may hold, decided from its source alone (no socket is
// needed, so every limit can be tried in a unit test), the answers of those turned away, and the
// descriptor reserve that keeps the agents' port usable under a visitor flood. Every count and
// budget of the server lives here, behind the counters' own locks: connections on every loop
// take and give back places at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/server/admission/limits.hpp"
#include "internal/server/admission/settings.hpp"
#include "internal/server/stats/stats.hpp"

namespace tunnel::server {

// Why a connection is turned away, and its answer.
struct Refusal {
  std::string reason;  // the counted reason, a short snake_case word ("" : not refused)
  int status = 0;
  std::string reason_phrase;
  std::string body;
};

// What an accepted connection holds while it lives, or why it is turned away (the answer it
// gets once it can be answered, after a TLS handshake where there is one).
struct Ticket {
  DescriptorGauge::Hold socket;   // every accepted socket: the descriptors held
  KeyedCounter::Slot connection;  // agents' port: per source address; visitors: the total
  // Visitors until their request head is read (TLS handshake included); the agents' port until
  // the upgrade.
  OpeningTable::Place opening;
  // The end of that phase however slowly its bytes come.
  std::chrono::steady_clock::time_point deadline;
  Refusal refused;

  bool Refused() const { return refused.status != 0; }
  void ReleaseHead() { opening.Release(); }
};

// A visitor's places among its agent's visitors, in all and from its address, or why it got
// none.
struct AgentPlaces {
  KeyedCounter::Slot agent;
  KeyedCounter::Slot address;
  Refusal refused;
  bool Admitted() const { return refused.status == 0; }
};

// Who is asking: the source key of the peer (SourceKey) and whether the peer is one of the
// operator's proxies, whose connections count against the totals only.
struct Arrival {
  std::string source;
  bool via_proxy = false;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // route_by_host: whether visitors send a request head (else they have no opening phase).
  // hub: the loop of the accepting task, where WaitForDescriptors runs.
  Admission(std::shared_ptr<const AdmissionLimits> limits, bool route_by_host,
            std::shared_ptr<Stats> stats, boost::asio::any_io_executor hub);

  // Reads the open-files limit and what the process holds besides the connections it will
  // accept, and sizes the tables; before the first connection.
  void Start();

  // A connection on the agents' port, or on the visitors' port. ex is the connection's loop;
  // cut ends it (its pending read or handshake fails at once) when its opening place is shed.
  Ticket AdmitControl(const Arrival& from, boost::asio::any_io_executor ex,
                      std::function<void()> cut);
  Ticket AdmitVisitor(const Arrival& from, boost::asio::any_io_executor ex,
                      std::function<void()> cut);
  // A routed visitor's places among the visitors of the agent serving subdomain.
  AgentPlaces AdmitToAgent(const std::string& subdomain, const std::string& source);

  // Whether the descriptors left are within the reserve kept for agents (any thread).
  bool NearDescriptorLimit() const;
  // Returns once the descriptors are not near the limit, or Close() was called: the visitors'
  // port waits here instead of accepting connections it would have to drop. Runs on the hub.
  boost::asio::awaitable<void> WaitForDescriptors();
  // Ends WaitForDescriptors for good (the visitors' port has closed).
  void Close();

  // Visitor connections open (accepted and not yet ended), connections on the agents' port
  // that have not upgraded yet. Any thread.
  std::size_t Visitors() const { return visitors_.Count(""); }
  std::size_t PendingControl() const { return control_pending_.Count(); }
  // Until no visitor connection is open (true) or the deadline (false); from any loop.
  boost::asio::awaitable<bool> WaitForNoVisitors(std::chrono::steady_clock::time_point deadline) {
    return visitors_.WaitUntilEmpty("", deadline);
  }

 private:
  long FdReserve() const;
  // Counts and logs the refusal (the log line rate-limited per reason).
  Refusal Refuse(const char* reason, int status, const char* phrase, std::string body,
                 const std::string& log);
  void NoteShed(std::size_t shed, const char* reason, const char* where, const std::string& addr);

  std::shared_ptr<const AdmissionLimits> limits_;
  const bool route_by_host_;
  std::shared_ptr<Stats> stats_;
  // Keys: "" for totals, source addresses, agents' subdomains.
  DescriptorGauge sockets_;  // every accepted socket, for the descriptor reserve
  KeyedCounter visitors_, visitors_per_agent_, visitors_per_address_per_agent_,
      control_per_address_;
  OpeningTable heads_, control_pending_;
  LimitLog log_;
  // The open-files limit, and the descriptors the process held at start besides the sockets it
  // accepts (listeners, the loops' own).
  long fd_limit_ = -1, fd_baseline_ = 0;
  // WaitForDescriptors sleeps on it; hub only.
  boost::asio::steady_timer fd_wake_;
  bool closed_ = false;  // hub only
};

}  // namespace tunnel::server
