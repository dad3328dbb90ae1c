/*
 * Implements VirtualListener as a bounded queue of connections plus a once-only closed flag.
 * Receive puts into the queue and Accept takes from it; Close sets the flag and closes the queue,
 * which wakes both sides.
 */
#include "framework/entry/listener.h"

#include <random>

namespace morra::entry {

using errors::Error;
using errors::Result;

Error ClosedPipe() { return Error("io: read/write on closed pipe", errors::Kind::kClosed); }

namespace {

bool CoinFlip() {
  // One generator per thread, seeded once, so CoinFlip needs no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace

VirtualListener::VirtualListener(std::string addr) : addr_(std::move(addr)) {}

Result<ConnPtr> VirtualListener::Accept() {
  if (exit_flag_.IsSet()) {
    // Closed, and maybe a connection waiting too: either outcome may win.
    ConnPtr conn;
    if (CoinFlip() && ch_.TryTake(&conn)) return conn;
    return ClosedPipe();
  }
  auto taken = ch_.Take(sync::Context::Background());
  if (!taken.ok()) return ClosedPipe();
  return taken;
}

Error VirtualListener::Close() {
  if (exit_flag_.TrySet()) ch_.Close();
  return Error();
}

bool VirtualListener::Receive(ConnPtr conn) {
  if (exit_flag_.IsSet()) return false;
  return ch_.Put(sync::Context::Background(), std::move(conn)).ok();
}

}  // namespace morra::entry
