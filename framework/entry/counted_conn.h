// The connection a virtual listener hands out: the accepted socket with the
// bytes the gateway already read from it put back in front, and its traffic
// counted in the gateway's State.
#pragma once

#include <memory>
#include <string>

#include "framework/entry/conn.h"
#include "framework/entry/state.h"
#include "framework/entry/tcp.h"
#include "framework/util/sync/sync.h"

namespace morra::entry {

class CountedConn final : public Conn {
 public:
  // sniffed: the bytes already read from conn, returned first by Read.
  // The caller has added 1 to state->Concurrency for this connection.
  CountedConn(std::shared_ptr<TcpConn> conn, std::string sniffed, std::shared_ptr<State> state);
  // A connection never closed by its consumer is closed (and counted) here.
  ~CountedConn() override;
  CountedConn(const CountedConn&) = delete;
  CountedConn& operator=(const CountedConn&) = delete;

  // Returns the pending sniffed bytes first, then reads once from the
  // socket into whatever room is left (waiting as a socket read does).
  // Counts the bytes delivered in Traffic.In. When the socket fails after
  // sniffed bytes were copied, those bytes are returned and the failure
  // shows on the next call. Not to be called from two threads at once.
  errors::Result<size_t> Read(void* buf, size_t n) override;
  // Counts in Traffic.Out what the socket took, also on a failure.
  errors::Result<size_t> Write(const void* buf, size_t n) override;
  // The first call counts one processed request, takes the connection off
  // Concurrency and closes the socket; later calls return none.
  errors::Error Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  errors::Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  errors::Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  errors::Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }

  // Closes the socket without counting: for the gateway, when nobody took
  // the connection and the gateway counts it as discarded itself.
  void Abandon();

 private:
  std::string buf_;  // the sniffed bytes; buf_[pos_..] not yet read back
  size_t pos_ = 0;
  const std::shared_ptr<TcpConn> conn_;
  sync::OnceFlag exit_flag_;
  const std::shared_ptr<State> state_;
};

}  // namespace morra::entry
