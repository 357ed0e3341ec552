#include "internal/agent/forward.hpp"

#include "internal/agent/local_conn.hpp"
#include "internal/base/log.hpp"
#include "internal/multiplex/session.hpp"
#include "internal/net/join.hpp"

namespace tunnel::agent {
namespace asio = boost::asio;

asio::awaitable<void> handleStream(std::shared_ptr<base::ByteStream> remote, std::string local_addr,
                                   base::TaskGroup::StopToken stop) {
  auto [local, err] = co_await DialLocal(local_addr);
  if (err) {
    base::Log("Failed to dial local service: " + err.Message());
    co_await remote->Close();
    co_return;
  }
  net::JoinOptions options;
  // The local service ended its reply: its end goes on to the server at once (FIN) rather than
  // after the server's side is done too, or a visitor that reads until the connection closes
  // (an HTTP/1.0 answer, "Connection: close" without a length) would wait for ever. After a
  // failure on this side the stream is left open until the server's side is done.
  options.b_error_closes_a_at_once = false;
  options.stop = std::move(stop);
  // When the session dies, its streams end without the server's FIN: the local service must
  // see that as the failure it is (a reset), never as the end of a complete request.
  std::function<bool()> cut;
  if (auto mux = std::dynamic_pointer_cast<multiplex::Stream>(remote)) {
    cut = [s = std::weak_ptr(mux)] {
      auto locked = s.lock();
      return locked && locked->EndedWithSession();
    };
  }
  co_await net::Join(std::make_shared<net::HalfCloseView>(std::move(remote), std::move(cut)),
                     std::move(local), std::move(options));
}

}  // namespace tunnel::agent
