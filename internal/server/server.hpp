// The tunnel server side, small enough to run in tests and on a laptop: agents connect to
// "/_control" with a WebSocket upgrade, and every visitor connection on the public address
// becomes one multiplexed stream to the agent of its subdomain. Both listeners speak plain TCP
// or, given a certificate and key, TLS.
//
// The server accepts and hands each connection to its part: admission decides what it may
// hold, the control port serves the agents' port and the visitor path the visitors' port;
// both find agents in the registry. Each part owns its state and its lock, and the server
// owns the parts.
//
// Threads: the server runs on several event loops, one thread each (Loops). Every connection
// lives on one loop: an agent's session and everything of it, or a visitor's socket, its TLS
// and its request head. A joined visitor reaches its agent's stream on the session's loop
// (SessionSide), so one agent's visitors spread over the threads while its session stays on
// one. What the connections share (the agents by subdomain, claims, pairing, counters) is
// behind the locks of the parts that own it, which no one holds across a suspension.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/error.hpp"
#include "internal/pairing/pairing.hpp"
#include "internal/server/admission/admission.hpp"
#include "internal/server/config/options.hpp"
#include "internal/server/control/control.hpp"
#include "internal/server/loops.hpp"
#include "internal/server/registry/local_registry.hpp"
#include "internal/server/state/keeper.hpp"
#include "internal/server/stats/stats.hpp"
#include "internal/server/visitor/visitor.hpp"

namespace tunnel::server {

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The threads that run loops serve the connections; loops outlive the server.
  Server(Loops& loops, Options opts);
  ~Server();

  // Loads the state (with a state directory) and the TLS files (when given), and binds both
  // listeners; the ports are known afterwards. An error here must stop the start.
  base::Error Listen();
  // Reads the tokens file and the TLS certificate and key again (SIGHUP). Everyone connected
  // stays, except agents whose token the new file no longer accepts; new handshakes use the new
  // certificate. Nothing changes unless everything could be read. Any thread.
  base::Error Reload();
  // Starts accepting agents and visitors.
  void Run();
  // Stops listening and drops every agent connection. Safe from any thread.
  void Stop();
  // Stops accepting, sends every agent a Go Away, lets visitor connections finish for up to
  // opts.drain, cuts those still open, then stops and returns once the agents' sessions have
  // ended. Runs on executor().
  boost::asio::awaitable<void> Drain();
  // Writes the state down now if a change is still waiting (a delayed write). Any thread.
  void FlushState();
  // Until no agent is connected (true) or the deadline (false); from any loop.
  boost::asio::awaitable<bool> WaitForNoAgents(std::chrono::steady_clock::time_point deadline) {
    return registry_->WaitForNoAgents(deadline);
  }
  // The loop of the server's own tasks (accepting, draining).
  boost::asio::any_io_executor executor() const { return hub_; }

  std::uint16_t control_port() const { return control_port_; }
  std::uint16_t public_port() const { return public_port_; }
  // The port other nodes pass visitors on to; 0 outside a cluster.
  std::uint16_t peer_port() const { return peer_port_; }
  bool tls() const { return tls_on_; }
  bool public_tls() const { return tls_on_ && opts_->public_tls; }
  // Agents connected right now; safe from any thread.
  int AgentCount() const { return static_cast<int>(registry_->AgentCount()); }
  // Ends every agent's control connection: gracefully with a close frame (normal closure), or
  // by dropping the TCP connection. Safe from any thread.
  void DisconnectAgents(bool graceful) { control_->DisconnectAgents(graceful); }
  // Visitor connections open right now (accepted and not yet ended). Safe from any thread.
  std::size_t VisitorCount() const { return admission_->Visitors(); }
  // Connections on the agents' port that have not upgraded yet. Safe from any thread.
  std::size_t PendingControlCount() const { return admission_->PendingControl(); }

 private:
  boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, bool control);
  // The loop for a connection just accepted.
  boost::asio::any_io_executor LoopFor(bool control);
  boost::asio::awaitable<void> ServeTls(boost::asio::ip::tcp::socket socket, bool control,
                                        Ticket ticket);
  // The peer port: connections other nodes pass on, each after its PROXY header.
  boost::asio::awaitable<void> PeerAcceptLoop();
  boost::asio::awaitable<void> ServePeer(boost::asio::ip::tcp::socket socket);
  // The cluster part, when the settings name a store.
  base::Error JoinCluster();
  // Pairing whose codes live in store (nullptr: in memory).
  std::shared_ptr<pairing::Pairing> MakePairing(std::shared_ptr<pairing::CodeStore> store);
  // Closes the agents' and the visitors' listeners (the peer port stays until Stop); on the hub.
  void CloseListeners();
  // The TLS context for a new handshake (the latest one loaded).
  std::shared_ptr<boost::asio::ssl::context> Tls() const;

  Loops& loops_;                      // connections are dealt to them
  boost::asio::any_io_executor hub_;  // the first loop: accepting, draining
  std::shared_ptr<const Options> opts_;
  bool tls_on_ = false;  // set by Listen
  mutable std::mutex tls_mu_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // replaced by Reload
  std::shared_ptr<StateKeeper> keeper_;             // with a state directory
  boost::asio::ip::tcp::acceptor control_acceptor_;
  boost::asio::ip::tcp::acceptor public_acceptor_;
  boost::asio::ip::tcp::acceptor peer_acceptor_;
  std::uint16_t control_port_ = 0, public_port_ = 0, peer_port_ = 0;
  // The parts; each owns its state and its lock.
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<LocalRegistry> registry_;
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<pairing::Pairing> pairing_;
  std::shared_ptr<VisitorPath> visitors_;
  std::shared_ptr<Inspector> inspector_;  // when the inspector is on
  std::shared_ptr<ControlPort> control_;
  std::shared_ptr<Cluster> cluster_;  // one node of several; nullptr otherwise
  // Where pairing's callback finds the cluster, which is made after pairing.
  struct ClusterSlot {
    std::shared_ptr<Cluster> cluster;
  };
  std::shared_ptr<ClusterSlot> cluster_slot_ = std::make_shared<ClusterSlot>();
  // Refusals at accept (out of descriptors) are logged at a bounded rate.
  LimitLog accept_log_;
  bool draining_ = false;  // hub_ only
};

// A Server on threads of its own (two loops by default, so that tests meet the server as it
// runs in production), for tests that run the agent as a separate process.
class ThreadedServer {
 public:
  explicit ThreadedServer(Options opts, int threads = 2);
  ~ThreadedServer();
  Server& server() { return *server_; }
  std::uint16_t control_port() const { return server_->control_port(); }
  std::uint16_t public_port() const { return server_->public_port(); }
  // Runs fn on the server's own loop and waits for it.
  void RunOnServer(std::function<void(Server&)> fn);

 private:
  Loops loops_;
  std::shared_ptr<Server> server_;
};

}  // namespace tunnel::server
