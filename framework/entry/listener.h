// The virtual listener: what a channel serves instead of a listening socket.
// The gateway hands it the connections recognised for its features; its
// consumer takes them with Accept.
#pragma once

#include <memory>
#include <string>

#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/sync/sync.h"

namespace morra::entry {

// The failure of Accept on a closed virtual listener, also the cause with
// which the gateway's Stop cancels its context.
errors::Error ClosedPipe();

class VirtualListener final : public Listener {
 public:
  // Capacity of the queue of connections waiting for Accept.
  static constexpr size_t kQueueCapacity = 10;

  // Made by Gateway::Apply; addr is the gateway socket's address.
  explicit VirtualListener(std::string addr);
  VirtualListener(const VirtualListener&) = delete;
  VirtualListener& operator=(const VirtualListener&) = delete;

  // The next connection handed to the listener, unchanged. Once the
  // listener is closed it fails with ClosedPipe(); a connection still
  // queued at that moment may be returned instead, at random.
  errors::Result<ConnPtr> Accept() override;
  // Raises the closed signal; later calls do nothing. Always none.
  // Connections left in the queue are closed when the listener is destroyed.
  errors::Error Close() override;
  std::string Addr() const override { return addr_; }

  // Offers a connection and waits until the queue takes it (true) or the
  // listener is closed (false; the listener keeps no reference to it, so a
  // caller that passed its only reference has lost it).
  bool Receive(ConnPtr conn);

 private:
  const std::string addr_;
  // Closing the queue is the closed signal: it wakes every waiter, and what
  // was queued before can still be taken.
  sync::Queue<ConnPtr> ch_{kQueueCapacity};
  sync::OnceFlag exit_flag_;
};

}  // namespace morra::entry
