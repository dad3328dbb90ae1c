/*
 * Wraps an accepted socket so that Read first hands back the bytes recognition already took, and
 * so that bytes read and written and the end of the connection are counted in the shared State.
 * The once flag lets only the first Close or Abandon act.
 */
#include "framework/entry/counted_conn.h"

#include <algorithm>
#include <cstring>

namespace morra::entry {

using errors::Error;
using errors::Result;

CountedConn::CountedConn(std::shared_ptr<TcpConn> conn, std::string sniffed,
                         std::shared_ptr<State> state)
    : buf_(std::move(sniffed)), conn_(std::move(conn)), state_(std::move(state)) {}

CountedConn::~CountedConn() { Close(); }

Result<size_t> CountedConn::Read(void* buf, size_t n) {
  size_t copied = std::min(n, buf_.size() - pos_);
  if (copied > 0) {
    std::memcpy(buf, buf_.data() + pos_, copied);
    pos_ += copied;
  }
  size_t count = copied;
  Error failure;
  // The socket is read only when the sniffed bytes did not fill the request; n of zero returns 0
  // without touching it.
  if (copied < n) {
    auto r = conn_->Read(static_cast<char*>(buf) + copied, n - copied);
    if (r.ok()) {
      count += *r;
    } else {
      failure = r.error();
    }
  }
  if (count > 0) state_->IncTrafficIn(static_cast<int64_t>(count));
  // Sniffed bytes delivered in this call win over a socket failure.
  if (count == 0 && failure) return failure;
  return count;
}

Result<size_t> CountedConn::Write(const void* buf, size_t n) {
  size_t written = 0;
  Error err = conn_->WriteCounted(buf, n, &written);
  if (written > 0) state_->IncTrafficOut(static_cast<int64_t>(written));
  if (err) return err;
  return written;
}

Error CountedConn::Close() {
  // Abandon sets the same flag, so an abandoned connection is not counted here or in the
  // destructor.
  if (!exit_flag_.TrySet()) return Error();
  state_->Concurrency.fetch_sub(1);
  state_->IncRequestProcessed(1);
  return conn_->Close();
}

void CountedConn::Abandon() {
  if (exit_flag_.TrySet()) conn_->Close();
}

}  // namespace morra::entry
