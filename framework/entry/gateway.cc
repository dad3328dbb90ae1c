/*
 * Shares one listening TCP socket between protocols. The accept task puts each new socket into the
 * bounded queue ch_, or hands it straight to the direct listener when one is set. Two workers take
 * sockets from the queue, read their first kFeatureSize bytes under the recognition deadline,
 * match them against the registered features and pass the socket, wrapped in a CountedConn, to the
 * matching virtual listener. The end of the gateway context closes the queue and any socket still
 * in recognition; Stop then joins the tasks and discards whatever is still queued.
 */
#include "framework/entry/gateway.h"

#include <cstring>

#include "framework/entry/counted_conn.h"

namespace morra::entry {

using errors::Error;

std::shared_ptr<Gateway> Gateway::New(std::string address, GatewayOptions options) {
  return std::make_shared<Gateway>(std::move(address), options);
}

Gateway::Gateway(std::string address, GatewayOptions options)
    : address_(std::move(address)), options_(options) {}

Gateway::~Gateway() { Stop(); }

Error Gateway::Start(const sync::Context& ctx) {
  // Stop sets this flag even when nothing started, so a stopped gateway cannot be started.
  if (exit_flag_.IsSet()) return Error("gateway stopped");
  if (started_) return Error("gateway already started");
  auto [gateway_ctx, cancel] = sync::WithCancelCause(ctx);
  auto listening = Listen(address_);
  if (!listening.ok()) {
    cancel(Error());  // detaches the unused context from its parent
    return listening.error();
  }
  ctx_ = gateway_ctx;
  cancel_ = cancel;
  l_ = std::move(listening).value();
  started_ = true;
  // The end of the gateway context closes the queue: waiting workers and a
  // waiting accept task wake up and end.
  stop_watch_ = ctx_.AfterFunc([this] { ch_.Close(); });
  for (int i = 0; i < 2; i++) wait_group_.Go([this] { return Work(); });
  wait_group_.Go([this] { return AcceptLoop(); });
  return Error();
}

Error Gateway::Stop() {
  if (!exit_flag_.TrySet()) return Error();
  if (!started_) return Error();
  // Cancelling first fires the AfterFunc callbacks: the queue closes and sockets in recognition
  // are closed, so a slow client cannot hold up the Wait below.
  cancel_(ClosedPipe());
  // Only closing the socket ends a blocked AcceptTcp.
  Error result = l_->Close();
  wait_group_.Wait();
  // The watch's callback uses this gateway, so it is dropped only after every task has ended.
  stop_watch_ = sync::Registration();
  ch_.Close();
  // Closed by the gateway without being handed on: discarded.
  for (auto& conn : ch_.Drain()) {
    // These were never added to Concurrency, which happens only in Recognize, so Discard is not
    // used.
    state_->IncRequestDiscarded(1);
    conn->Close();
  }
  return result;
}

Error Gateway::AcceptLoop() {
  state_->Accepting.store(1);
  for (;;) {
    auto accepted = l_->AcceptTcp();
    if (!accepted.ok()) break;  // closed by Stop, or a failure: no retry either way
    std::shared_ptr<TcpConn> conn = std::move(accepted).value();
    // Direct connections skip the queue and are neither wrapped nor counted in Request.Total.
    if (auto direct = DirectListener()) {
      if (!direct->Receive(conn)) conn->Close();
      continue;
    }
    // Put waits for room while the queue is full, holding off further accepts; it fails only once
    // the queue is closed.
    if (ch_.Put(sync::Context::Background(), conn)) {
      conn->Close();  // the gateway context ended while waiting for room
      break;
    }
    // Counted after queueing, so a consumer may hold the connection before Total shows it.
    state_->IncRequest(1);
  }
  state_->Accepting.store(0);
  return Error();
}

Error Gateway::Work() {
  state_->Processing.store(1);
  // Checked before each take so that, once the context ends, queued sockets are left for Stop to
  // discard.
  while (!ctx_.Done()) {
    auto taken = ch_.Take(sync::Context::Background());
    if (!taken.ok()) break;
    Recognize(std::move(taken).value());
  }
  state_->Processing.store(0);
  return Error();
}

void Gateway::Discard(TcpConn& conn) {
  state_->Concurrency.fetch_sub(1);
  state_->IncRequestDiscarded(1);
  conn.Close();
}

void Gateway::Recognize(std::shared_ptr<TcpConn> conn) {
  // From here each path takes exactly one off Concurrency: a Discard, or the CountedConn's Close
  // or destructor once a listener takes it.
  state_->Concurrency.fetch_add(1);
  // Stop must not wait for a slow client: the end of the gateway context
  // closes the socket, which ends the read below at once.
  auto on_stop = ctx_.AfterFunc([conn] { conn->Close(); });

  auto deadline = std::chrono::steady_clock::now() + options_.recognition_timeout;
  if (conn->SetReadDeadline(deadline)) return Discard(*conn);
  char bytes[kFeatureSize];
  size_t got = 0;
  // Each Read gives at least one byte or fails, so "P", "O", "ST" arriving apart take three reads;
  // EOF or the deadline ends in Discard.
  while (got < kFeatureSize) {
    auto r = conn->Read(bytes + got, kFeatureSize - got);
    if (!r.ok()) return Discard(*conn);
    got += *r;
  }
  // Clears the deadline so the consumer does not inherit it.
  if (conn->SetReadDeadline(std::nullopt)) return Discard(*conn);
  if (!on_stop.Stop()) return Discard(*conn);  // Stop closed it meanwhile

  auto listener = Match(bytes);
  if (!listener) return Discard(*conn);
  auto counted = std::make_shared<CountedConn>(conn, std::string(bytes, kFeatureSize), state_);
  if (listener->Receive(counted)) return;  // the listener's consumer owns it now
  // Abandon closes without counting; Discard then counts the connection once.
  counted->Abandon();
  Discard(*conn);
}

std::shared_ptr<VirtualListener> Gateway::Match(const char* bytes) const {
  std::lock_guard<std::mutex> lock(registry_mu_);
  for (const auto& entity : listeners_) {
    // Only the first kFeatureSize bytes of a feature are compared, so "POST" and "POSTX" both
    // match "POS" and the earlier registration wins.
    if (std::memcmp(entity.feature.data(), bytes, kFeatureSize) == 0) return entity.listener;
  }
  return nullptr;
}

std::shared_ptr<VirtualListener> Gateway::DirectListener() const {
  std::lock_guard<std::mutex> lock(registry_mu_);
  return direct_;
}

ListenerPtr Gateway::Apply(std::vector<std::string> features) {
  auto listener = std::make_shared<VirtualListener>(Addr());
  for (auto& feature : features) {
    if (feature.size() >= kFeatureSize) Bind(std::move(feature), listener);
  }
  return listener;
}

Error Gateway::Bind(std::string feature, ListenerPtr listener) {
  if (feature.size() < kFeatureSize) return Error("short feature");
  auto virtual_listener = std::dynamic_pointer_cast<VirtualListener>(listener);
  if (!virtual_listener) return Error("invalid listener");
  std::lock_guard<std::mutex> lock(registry_mu_);
  for (auto& entity : listeners_) {
    // Whole-string equality: "POST" and "POSTX" are separate entries although Match sees them
    // alike.
    if (entity.feature == feature) {
      entity.listener = std::move(virtual_listener);
      return Error();
    }
  }
  listeners_.push_back({std::move(feature), std::move(virtual_listener)});
  return Error();
}

void Gateway::Direct(ListenerPtr listener) {
  auto virtual_listener = std::dynamic_pointer_cast<VirtualListener>(listener);
  if (!virtual_listener) return;
  std::lock_guard<std::mutex> lock(registry_mu_);
  direct_ = std::move(virtual_listener);
}

StateSnapshot Gateway::State() const { return state_->Snapshot(); }

std::string Gateway::Addr() const { return l_ ? l_->Addr() : address_; }

std::vector<std::string> Gateway::Features() const {
  std::lock_guard<std::mutex> lock(registry_mu_);
  std::vector<std::string> out;
  for (const auto& entity : listeners_) out.push_back(entity.feature);
  return out;
}

}  // namespace morra::entry
