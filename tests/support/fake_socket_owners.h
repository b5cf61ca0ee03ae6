// A socket table of the test's choosing: the owner of each connection's other end, the
// connections whose socket is gone, and the listeners of each port.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket_owners.h"

namespace vesk_test {

class FakeSocketOwners final : public vesk_core::platform::SocketOwners {
 public:
  using Address = vesk_core::platform::SocketAddress;

  // The peer at `peer` is owned by `uid`.
  void own(const Address& peer, std::uint32_t uid) { owners_[peer.to_string()] = uid; }
  void listen(const Address& at, std::uint32_t uid) { listeners_.push_back({at, {}, 10, uid}); }

  vesk_core::util::Expected<std::uint32_t, std::string> connection_owner(const Address& local,
                                                                        const Address& peer) const override {
    asked_.emplace_back(local, peer);
    if (auto found = owners_.find(peer.to_string()); found != owners_.end()) return found->second;
    return vesk_core::util::unexpected(std::string("its socket is gone"));
  }
  std::vector<vesk_core::platform::TcpSocketEntry> listeners_on(std::uint16_t port) const override {
    std::vector<vesk_core::platform::TcpSocketEntry> found;
    for (const auto& entry : listeners_) {
      if (entry.local.port() == port) found.push_back(entry);
    }
    return found;
  }
  // Each (local, peer) asked about, in order.
  const std::vector<std::pair<Address, Address>>& asked() const { return asked_; }

 private:
  std::map<std::string, std::uint32_t> owners_;
  std::vector<vesk_core::platform::TcpSocketEntry> listeners_;
  mutable std::vector<std::pair<Address, Address>> asked_;
};

}  // namespace vesk_test
