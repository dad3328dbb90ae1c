// The connection gateway: one listening socket shared by several protocols.
// It accepts every connection, reads its first three bytes, and hands it to
// the virtual listener registered for those bytes, wrapped so that the bytes
// are read again and its traffic is counted.
//
// Tasks: one accept task and two recognition workers, started by Start and
// ended by Stop. A connection belongs to whoever holds it at the moment (the
// accept task, the gateway queue, a worker, a listener's queue, the
// listener's consumer); one dropped on the way is closed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/entry/conn.h"
#include "framework/entry/listener.h"
#include "framework/entry/state.h"
#include "framework/entry/tcp.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/sync/sync.h"

namespace morra::entry {

struct GatewayOptions {
  // How long a new connection has to deliver its first three bytes.
  std::chrono::nanoseconds recognition_timeout = std::chrono::seconds(30);
};

class Gateway {
 public:
  // Connections waiting in the gateway queue for a worker.
  static constexpr size_t kQueueCapacity = 10;
  // How many bytes recognition reads and compares.
  static constexpr size_t kFeatureSize = 3;

  // A gateway for the listening address ("host:port", "[v6]:port", ":port";
  // see Listen). Nothing is opened yet.
  static std::shared_ptr<Gateway> New(std::string address, GatewayOptions options = {});

  explicit Gateway(std::string address, GatewayOptions options = {});
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  // Stops the gateway if it still runs.
  ~Gateway();

  // Listens and starts the tasks under a context derived from ctx. A listen
  // failure is returned and nothing runs. Start and Stop are called from one
  // thread (the start and stop sequences), never at the same time.
  errors::Error Start(const sync::Context& ctx);
  // Ends the tasks, closes the socket and every connection still waiting in
  // the gateway queue; returns the outcome of closing the socket. Once only:
  // later calls return none. Virtual listeners stay open for their consumers.
  errors::Error Stop();

  // Makes a virtual listener and registers it for each feature of at least
  // three bytes (shorter ones are skipped). Call after Start, so that the
  // listener knows the socket's address.
  ListenerPtr Apply(std::vector<std::string> features);
  // Registers one feature for one listener made by Apply: "short feature"
  // below three bytes, "invalid listener" for any other listener. A feature
  // registered before is pointed at the new listener.
  errors::Error Bind(std::string feature, ListenerPtr listener);
  // From now on every new connection goes, unrecognised and uncounted, to
  // this listener, if it is one made by Apply; otherwise nothing changes.
  void Direct(ListenerPtr listener);

  // The counters, read together.
  StateSnapshot State() const;
  // The bound address with its real port after Start; before, the address
  // given to New.
  std::string Addr() const;
  // The registered features, in registration order.
  std::vector<std::string> Features() const;

 private:
  struct ListenerEntity {
    std::string feature;
    std::shared_ptr<VirtualListener> listener;
  };

  errors::Error AcceptLoop();
  errors::Error Work();
  void Recognize(std::shared_ptr<TcpConn> conn);
  void Discard(TcpConn& conn);
  std::shared_ptr<VirtualListener> Match(const char* bytes) const;
  std::shared_ptr<VirtualListener> DirectListener() const;

  const std::string address_;
  const GatewayOptions options_;
  const std::shared_ptr<entry::State> state_ = std::make_shared<entry::State>();
  sync::Queue<std::shared_ptr<TcpConn>> ch_{kQueueCapacity};

  // Written by Start before the tasks exist; read-only while they run.
  sync::Context ctx_ = sync::Context::Background();
  sync::CancelCauseFunc cancel_;
  std::shared_ptr<TcpListener> l_;
  bool started_ = false;
  sync::Registration stop_watch_;

  sync::WaitGroup wait_group_;
  sync::OnceFlag exit_flag_;

  // Guards the registrations and the direct listener, which the start
  // sequence writes while the tasks read them. Never held with another lock.
  mutable std::mutex registry_mu_;
  std::vector<ListenerEntity> listeners_;
  std::shared_ptr<VirtualListener> direct_;
};

}  // namespace morra::entry
