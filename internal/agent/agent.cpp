#include "internal/agent/agent.hpp"

namespace tunnel::agent {

boost::asio::awaitable<base::Error> Start(Config cfg) {
  co_return base::Error("tunnel not implemented yet");
}

}  // namespace tunnel::agent
