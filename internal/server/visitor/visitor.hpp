// The visitors' port after admission: read the request head, route it by Host to an agent,
// open a stream on that agent's session, join the two, and leave one access record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/server/admission/admission.hpp"
#include "internal/server/cluster/cluster.hpp"
#include "internal/server/config/options.hpp"
#include "internal/server/http/tls.hpp"
#include "internal/server/inspect/store.hpp"
#include "internal/server/registry/registry.hpp"
#include "internal/server/stats/stats.hpp"
#include "internal/server/visitor/access_log.hpp"
#include "internal/server/visitor/idle.hpp"

namespace tunnel::server {

class VisitorPath : public std::enable_shared_from_this<VisitorPath> {
 public:
  VisitorPath(std::shared_ptr<const Options> opts, std::shared_ptr<Stats> stats,
              std::shared_ptr<Registry> registry, std::shared_ptr<Admission> admission);

  // A visitor's record, begun at accept so that a failed TLS handshake is logged too.
  std::unique_ptr<VisitorRecord> NewRecord(std::string peer);

  // In a cluster: a visitor whose subdomain another node serves is passed on to that node.
  // Set before the first visitor.
  void UseCluster(std::shared_ptr<Cluster> cluster) { cluster_ = std::move(cluster); }
  // Every request and its response kept for the inspector. Set before the first visitor.
  void UseInspector(std::shared_ptr<InspectStore> store) { inspect_ = std::move(store); }

  // Serves one visitor connection to its end, on the loop it runs on. relayed_from: the client
  // another node of the cluster passed this connection on for (its PROXY header read already);
  // such a visitor is served here or refused, never passed on again.
  template <class Stream>
  boost::asio::awaitable<void> Serve(
      Stream stream, Ticket ticket, std::unique_ptr<VisitorRecord> record = nullptr,
      std::optional<boost::asio::ip::tcp::endpoint> relayed_from = std::nullopt);

  // Cuts every joined connection, each on its own loop, as a failure (a drain out of time).
  void CutAll();

 private:
  // Where a visitor goes: the agent serving it here, or the peer address of the node that
  // serves it (relay_to), or neither after answering why there is none.
  template <class Stream>
  boost::asio::awaitable<std::shared_ptr<Agent>> Route(Stream& stream, Ticket& ticket,
                                                       std::string& head, VisitorRecord& record,
                                                       bool relayed, std::string& relay_to,
                                                       boost::asio::ip::tcp::endpoint& visitor);
  // Passes the visitor on to the node at peer: a PROXY header naming client, the bytes read so
  // far, then both ways until either ends.
  template <class Stream>
  boost::asio::awaitable<void> Relay(Stream& stream, const std::string& peer, std::string head,
                                     VisitorRecord& record,
                                     const boost::asio::ip::tcp::endpoint& client);
  // A routed visitor's stream to its agent, joined to the visitor's connection.
  template <class Stream>
  boost::asio::awaitable<void> Join(Stream& stream, const Agent& agent, std::string head,
                                    VisitorRecord& record);
  // Join for a plain visitor's socket moved to the loop this runs on.
  boost::asio::awaitable<void> JoinMoved(boost::asio::ip::tcp::socket::native_handle_type fd,
                                         boost::asio::ip::tcp protocol, const Agent& agent,
                                         std::string head, VisitorRecord& record);

  std::shared_ptr<const Options> opts_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<InspectStore> inspect_;
  // The joined connections, to cut those a drain leaves.
  std::mutex mu_;
  std::set<std::shared_ptr<IdleWatch>> watches_;
  // The access lines of refused visitors and of those that never sent a request: a flood of
  // them is summed up, not written out.
  LimitLog access_refusals_{"Access lines of refused visitors: ", 20, 5};
};

extern template boost::asio::awaitable<void> VisitorPath::Serve(
    boost::asio::ip::tcp::socket, Ticket, std::unique_ptr<VisitorRecord>,
    std::optional<boost::asio::ip::tcp::endpoint>);
extern template boost::asio::awaitable<void> VisitorPath::Serve(
    TlsSocket, Ticket, std::unique_ptr<VisitorRecord>,
    std::optional<boost::asio::ip::tcp::endpoint>);

}  // namespace tunnel::server
