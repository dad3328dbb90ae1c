/*
 * Accepts command-channel connections and runs each one as a task in a wait group, reading frames
 * and answering handshake, completion and command frames against a command tree. Registration
 * (HandleWith, Use) takes the router lock exclusively, while completion and lookup take it shared,
 * so commands can be added while serving. Each connection borrows a pooled Context that carries
 * its id, connection, request sequence, parameters and arguments; the context is registered in
 * ctxMap so Shutdown can close its connection, and it goes back to the pool when the connection
 * ends. Shutdown sets closing_ first, so later connections are refused.
 */
#include "framework/entry/cli/server.h"

#include <utility>

#include "framework/entry/cli/frame.h"
#include "framework/entry/cli/text.h"
#include "framework/util/env/env.h"

namespace morra::cli {

namespace {

// "/-/run/state" -> "- run state".
std::string describePath(std::string_view path) {
  // Only one leading slash is dropped, and every other slash becomes a space, so "/a/b" gives "a
  // b".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = ' ';
  }
  return out;
}

}  // namespace

std::shared_ptr<Server> Server::New(const sync::Context& ctx) {
  return std::make_shared<Server>(ctx);
}

Server::Server(const sync::Context& ctx) : ctx_(ctx), router(newRouter()) {}

// Calls Shutdown only when none has begun, so a server already shut down is not shut down twice.
Server::~Server() {
  bool serving;
  {
    std::lock_guard<std::mutex> lock(connections_mu_);
    serving = !closing_;
  }
  if (serving) Shutdown();
}

// Server middleware wraps the handler first and the command's own middleware wraps that, each list
// in reverse, so with server {s1,s2} and own {o1,o2} a call runs o1, o2, s1, s2, then the handler.
HandleFunc Server::wrapHandle(HandleFunc handler, const std::vector<Middleware>& own) const {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  for (auto it = own.rbegin(); it != own.rend(); ++it) handler = (*it)(handler);
  return handler;
}

void Server::HandleWith(std::string path, std::string description, HandleFunc handler,
                        std::vector<Middleware> middlewares) {
  if (description.empty()) description = describePath(path);
  // Taken before wrapHandle because wrapHandle reads the middleware list that Use changes under
  // the same lock.
  std::unique_lock<std::shared_mutex> lock(router_mu_);
  Command command{path, wrapHandle(std::move(handler), middlewares), std::move(description)};
  router->Handle(path, command);
}

// Wrapping happens at registration, so commands already registered keep their old chain.
void Server::Use(Middleware m) {
  std::unique_lock<std::shared_mutex> lock(router_mu_);
  middleware.push_back(std::move(m));
}

std::string Server::Help() const {
  std::shared_lock<std::shared_mutex> lock(router_mu_);
  return router->String();
}

// Pre-increment from zero, so the first connection gets id 1.
int64_t Server::nextSequence() {
  std::lock_guard<std::mutex> lock(sequenceLocker);
  return ++sequence;
}

// The pool lock is released before a fresh Context is allocated on an empty pool.
std::unique_ptr<Context> Server::applyContext() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!context_pool_.empty()) {
      auto ctx = std::move(context_pool_.back());
      context_pool_.pop_back();
      return ctx;
    }
  }
  return std::make_unique<Context>();
}

void Server::releaseContext(std::unique_ptr<Context> ctx) {
  // Reset before pooling so the next connection starts with none of this one's state.
  ctx->reset();
  std::lock_guard<std::mutex> lock(pool_mu_);
  context_pool_.push_back(std::move(ctx));
}

errors::Error Server::Serve(entry::ListenerPtr listener) {
  {
    std::lock_guard<std::mutex> lock(connections_mu_);
    // The listener is stored before the closing check: a Shutdown that runs later can close it to
    // end Accept, and a Shutdown that ran earlier is caught here.
    l = listener;
    if (closing_) {
      listener->Close();
      return errors::Error();
    }
  }
  Handle("/help", "Display help information",
         [this](Context& c) { return c.Success(value::Value(Help())); });
  for (;;) {
    auto conn = listener->Accept();
    // A closed listener makes Accept fail; Serve then returns an empty error, not the accept
    // error.
    if (!conn.ok()) return errors::Error();
    waitGroup.Go([this, c = std::move(conn).value()] { return process(c); });
  }
}

errors::Error Server::Shutdown() {
  errors::Error result;
  {
    std::lock_guard<std::mutex> lock(connections_mu_);
    // Set under the same lock that process checks, so each connection is either refused there or
    // already in ctxMap for the loop below to close.
    closing_ = true;
    if (l) result = l->Close();
    // Close only wakes the connection tasks; they clean up themselves.
    for (auto& [id, ctx] : ctxMap) result = ctx->wc->Close();
  }
  // A wait-group error takes precedence over the close result.
  if (auto err = waitGroup.Wait()) return err;
  return result;
}

errors::Error Server::process(entry::ConnPtr conn) {
  std::unique_ptr<Context> ctx = applyContext();
  ctx->Id = nextSequence();
  ctx->wc = conn;
  {
    std::lock_guard<std::mutex> lock(connections_mu_);
    if (closing_) {
      conn->Close();
      releaseContext(std::move(ctx));
      return errors::Error();
    }
    // A raw pointer; ctx keeps ownership until Cleanup returns it to the pool.
    ctxMap[ctx->Id] = ctx.get();
  }
  // Cleans up also when a handler throws; the wait group reports the throw.
  struct Cleanup {
    Server* server;
    std::unique_ptr<Context>& ctx;
    // Runs before ctx itself is destroyed, because cleanup is declared after ctx; it closes,
    // unregisters, and only then pools the context.
    ~Cleanup() {
      ctx->wc->Close();
      {
        std::lock_guard<std::mutex> lock(server->connections_mu_);
        server->ctxMap.erase(ctx->Id);
      }
      server->releaseContext(std::move(ctx));
    }
  } cleanup{this, ctx};

  FrameReader reader(*conn);
  for (;;) {
    auto frame = readFrame(reader);
    // End of stream and an invalid frame both end the loop, and Cleanup closes the connection.
    if (!frame.ok()) break;
    // Replies sent through ctx carry the request's sequence number.
    ctx->seq = frame->Seq;
    switch (frame->Type) {
      case TypeCompleter: {
        std::vector<std::string> candidates;
        {
          std::shared_lock<std::shared_mutex> lock(router_mu_);
          candidates = router->Completer(splitWords(frame->Data));
        }
        value::Value::List items(candidates.begin(), candidates.end());
        auto list = value::Value::MakeList(std::move(items));
        ctx->send(TypeCompleter, 0, "", &list);
        break;
      }
      case TypeCommand:
        handle(*ctx, frame->Data);
        break;
      case TypeHandshake: {
        Info info;
        info.ID = ctx->Id;
        info.OS = "linux";
        info.Name = env::Get("QIR_NAME", "");
        info.Version = env::Get("QIR_VERSION", "");
        info.ServerTime = value::Time::Now();
        info.RemoteAddr = conn->RemoteAddr();
        auto record = ToValue(info);
        ctx->send(TypeHandshake, 0, "", &record);
        break;
      }
      default:
        break;  // other frame types get no reply
    }
  }
  return errors::Error();
}

void Server::handle(Context& ctx, const std::string& line) {
  std::vector<std::string> words = splitWords(line);
  HandleFunc handler;
  std::vector<std::string> params;
  std::string usage;
  LookupResult found;
  {
    // The handler, parameter names and usage are copied while the lock is held, so the node is not
    // touched after a concurrent registration may change the tree.
    std::shared_lock<std::shared_mutex> lock(router_mu_);
    found = router->Lookup(words);
    if (found.err.ok()) {
      handler = found.node->command().Handle;
      params = found.node->params();
      if (found.args.size() < params.size()) usage = found.node->Usage();
    }
  }
  if (found.err) {
    // The raw line is echoed with its spaces, so "  foo   bar " stays unchanged in the message.
    if (found.err == ErrNotFound()) {
      ctx.send(TypeCommand, 4004, "Command " + line + " not found", nullptr);
    } else {
      ctx.send(TypeCommand, 4005, found.err.message(), nullptr);
    }
    return;
  }
  // Missing parameters give a usage reply without calling the handler; extra words are allowed.
  if (found.args.size() < params.size()) {
    ctx.send(TypeCommand, 4005, usage, nullptr);
    return;
  }
  // Contexts are reused across commands and connections, so names from an earlier command must not
  // linger.
  ctx.params.clear();
  // Parameters map positionally to the leading words, while args keeps every word; for
  // "/user/:id/:name" and "user 1 bob extra", id is "1", name is "bob" and Argument(2) is "extra".
  for (size_t i = 0; i < params.size(); ++i) ctx.params[params[i]] = found.args[i];
  ctx.args = std::move(found.args);
  handler(ctx);  // its failure is not sent: a handler answers through ctx
}

}  // namespace morra::cli
