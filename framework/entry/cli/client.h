// The interactive shell client: connects to a command channel, prints the
// server's banner, then reads command lines with a line editor (in-memory
// history, Tab completion asked of the server) and prints each reply.
//
// Two tasks share a client: the shell's own task (prompt, completion, every
// write) and the reader task (every read). They meet only through two
// bounded queues and two signals.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/entry/cli/frame.h"
#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/sync/sync.h"

struct editline;
struct history;

namespace morra::cli {

class Client {
 public:
  Client(const sync::Context& ctx, std::string address);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Runs the interactive loop until the user leaves ("exit", "quit"), the
  // prompt fails (Ctrl+C, end of input on a terminal) or the connection
  // ends. When standard input is not a terminal, lines are read from it one
  // after another and its end finishes the shell without a failure. Call
  // once, from one task.
  errors::Error Shell();

  // Closes the client: wakes every wait and closes the connection. The line
  // editor is given back by the task running Shell. A second call does
  // nothing. Safe from any task.
  errors::Error Close();

  // Sends one command line on an open shell connection and prints its reply.
  // Only from the task that writes (the one running Shell, or any one task
  // when Shell is not running).
  errors::Error Execute(std::string_view line);

  // How long the shell waits for a whole reply.
  std::chrono::steady_clock::duration Timeout = std::chrono::seconds(30);

 private:
  uint16_t getSequence();
  void ioLoop(entry::ConnPtr conn);
  void renderBanner(const Info& info);
  void waitResponse(uint16_t seq, std::chrono::steady_clock::duration timeout);
  std::vector<std::string> completer(std::string_view before_cursor);
  errors::Result<std::string> prompt();
  void setupEditor();
  void endEditor();
  entry::ConnPtr connection();
  errors::Error write(const Frame& frame);

  static char* promptText(editline* el);
  static unsigned char onTab(editline* el, int ch);
  static unsigned char onInterrupt(editline* el, int ch);

  std::string name;
  sync::Context ctx;
  std::string address;

  std::mutex mutex;  // guards sequence, name and conn
  uint16_t sequence = 0;
  entry::ConnPtr conn;

  editline* editor = nullptr;
  history* history_ = nullptr;
  bool interactive_ = false;  // standard input is a terminal
  bool interrupted_ = false;  // Ctrl+C ended the current prompt
  std::string prompt_;        // the prompt text while el_gets runs
  std::thread::id shell_thread_;

  sync::Signal exitSignal;
  sync::Signal readySignal;
  // Cancelled on close, so queue waits end with the client.
  std::pair<sync::Context, sync::CancelFunc> exit_ = sync::WithCancel(sync::Context::Background());
  sync::Context& exitCtx = exit_.first;
  sync::Queue<Frame> commandQueue{5};
  sync::Queue<Frame> completerQueue{5};
  sync::OnceFlag exitFlag;
  std::thread reader_;
};

// A client for the address ("network://address", or a TCP "host:port");
// nothing is connected yet.
errors::Result<std::shared_ptr<Client>> NewClient(const sync::Context& ctx, std::string address);

// "19 Mar 25 14:05 CST": the time in its own offset, the zone as an
// abbreviation when one is known for it, else "+0800".
std::string formatRfc822(const value::Time& t);

}  // namespace morra::cli
