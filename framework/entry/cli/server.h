// The command server: accepts command-channel connections from a listener,
// runs one task per connection, answers handshake, completion and command
// frames and runs the handlers registered in its command tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/entry/cli/context.h"
#include "framework/entry/cli/router.h"
#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/sync/sync.h"

namespace morra::cli {

// Wraps a handler; used for cross-cutting work around commands.
using Middleware = std::function<HandleFunc(HandleFunc)>;

class Server {
 public:
  // A server with an empty command tree and no middleware. ctx is kept but
  // not consulted by the server's own operations.
  static std::shared_ptr<Server> New(const sync::Context& ctx);

  explicit Server(const sync::Context& ctx);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Registers a command. An empty description becomes the path's segments
  // joined with spaces ("/-/run/state": "- run state"). A call passes through
  // the command's middlewares in order, then the server's, then the handler.
  // Throws std::logic_error on a conflicting path. Safe while serving.
  template <class... M>
  void Handle(std::string path, std::string description, HandleFunc handler, M... middlewares) {
    HandleWith(std::move(path), std::move(description), std::move(handler),
               std::vector<Middleware>{Middleware(std::move(middlewares))...});
  }
  void HandleWith(std::string path, std::string description, HandleFunc handler,
                  std::vector<Middleware> middlewares);

  // Adds a server-wide middleware; it applies to commands registered later.
  void Use(Middleware middleware);

  // Registers "/help" and serves connections until accepting fails (the
  // listener closed); then returns none. Called once.
  errors::Error Serve(entry::ListenerPtr listener);

  // Closes the listener and every open connection and waits for the
  // connection tasks. Returns the last close's result.
  errors::Error Shutdown();

  // The help listing of the whole tree.
  std::string Help() const;

 private:
  int64_t nextSequence();
  errors::Error process(entry::ConnPtr conn);
  void handle(Context& ctx, const std::string& line);
  std::unique_ptr<Context> applyContext();
  void releaseContext(std::unique_ptr<Context> ctx);
  HandleFunc wrapHandle(HandleFunc handler, const std::vector<Middleware>& own) const;

  sync::Context ctx_;

  std::mutex sequenceLocker;  // guards sequence
  int64_t sequence = 0;

  // Open connections by id; `closing` refuses new ones once Shutdown began.
  std::mutex connections_mu_;
  std::map<int64_t, Context*> ctxMap;
  bool closing_ = false;
  entry::ListenerPtr l;

  // Idle contexts for reuse across connections.
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Context>> context_pool_;

  sync::WaitGroup waitGroup;

  // Registrations take it exclusively, lookups shared, so no lookup sees a
  // half-updated tree.
  mutable std::shared_mutex router_mu_;
  std::vector<Middleware> middleware;
  std::unique_ptr<Router> router;
};

inline std::shared_ptr<Server> New(const sync::Context& ctx) { return Server::New(ctx); }

}  // namespace morra::cli
