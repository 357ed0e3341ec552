// Forwarding one stream the server opened: a fresh connection to the local service, joined to
// the stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "internal/base/async/task_group.hpp"
#include "internal/base/byte_stream.hpp"

namespace tunnel::agent {

// Connects to local_addr and joins it to remote until both directions are done, then closes the
// local connection and the stream, in that order. remote's Close() must end only its sending
// side (a multiplexed stream's FIN). A failed dial is logged and closes the stream. Owns
// remote from the call on; never fails upwards. A stop aborts both sides.
boost::asio::awaitable<void> handleStream(std::shared_ptr<base::ByteStream> remote,
                                          std::string local_addr,
                                          base::TaskGroup::StopToken stop = {});

}  // namespace tunnel::agent
