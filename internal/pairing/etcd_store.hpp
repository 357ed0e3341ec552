// Pairing codes in etcd, shared by the nodes of a cluster. Under the caller's prefix, a code is
// two keys: "device/" + its device key, holding its state and details, and "user/" + its user
// code, holding the device key. Both live under one lease of the code's lifetime, so etcd drops
// an expired code itself; every change is a transaction on the revision that was read.
#pragma once

#include <memory>
#include <string>

#include "internal/etcd/client.hpp"
#include "internal/pairing/store.hpp"

namespace tunnel::pairing {

std::shared_ptr<CodeStore> MakeEtcdStore(std::shared_ptr<etcd::Client> client, std::string prefix);

}  // namespace tunnel::pairing
