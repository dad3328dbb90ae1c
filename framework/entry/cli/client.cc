/*
 * Gives the command channel an interactive shell client. Shell dials the address, sends a
 * handshake frame and starts a reader thread (ioLoop) that sorts incoming frames: completion
 * replies go into completerQueue, command replies into commandQueue, and the handshake reply into
 * the banner and readySignal. The prompt loop reads lines, through libedit when stdin is a
 * terminal and through plain getline otherwise. It sends each line as a command frame with a fresh
 * sequence number and prints reply frames carrying that number until the end flag or the timeout.
 * The connection, sequence counter and displayed name are shared across threads under mutex, and
 * exitFlag guards Close.
 */
#include "framework/entry/cli/client.h"

// libedit's native API: the line editor with in-memory history and Tab
// completion (the editor is a platform facility; no history file is used).
#include <histedit.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstring>
#include <fstream>

#include "framework/entry/cli/dial.h"
#include "framework/util/env/env.h"
#include "framework/util/value/json.h"

namespace morra::cli {

namespace {

void out(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// The last element of the executable's path as started (argv[0]).
std::string executableName() {
  // The file holds the arguments separated by NUL bytes, so reading to the first NUL gives
  // argv[0], and /usr/bin/morra becomes morra; an unreadable file gives an empty name.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  size_t slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// UTF-8 of the editor's wide characters (UCS-4 on Linux).
std::string wideToUtf8(const wchar_t* begin, const wchar_t* end) {
  // UTF-8 by code-point range: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9, the two bytes C3 A9.
  std::string s;
  for (const wchar_t* p = begin; p < end; ++p) {
    auto c = static_cast<uint32_t>(*p);
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

Client* clientOf(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return static_cast<Client*>(data);
}

}  // namespace

// Shifts the instant by the stored offset and splits it into day and time of day. The zone is UTC
// only for offset 0 named UTC, and this machine's abbreviation when its offset at that instant
// matches. Otherwise it is numeric: offset -19800 gives 19800/3600 = 5 and 19800/60%60 = 30, so
// -0530.
std::string formatRfc822(const value::Time& t) {
  using namespace std::chrono;
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto local = floor<seconds>(t.instant) + seconds(t.utc_offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  std::string zone;
  if (t.utc_offset_seconds == 0 && t.zone_name == "UTC") {
    zone = "UTC";
  } else {
    time_t secs = system_clock::to_time_t(t.instant);
    struct tm tm {};
    if (localtime_r(&secs, &tm) != nullptr && tm.tm_gmtoff == t.utc_offset_seconds && tm.tm_zone) {
      zone = tm.tm_zone;
    } else {
      int off = t.utc_offset_seconds;
      char sign = off < 0 ? '-' : '+';
      off = off < 0 ? -off : off;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, off / 3600, off / 60 % 60);
      zone = buf;
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u %s %02d %02d:%02d %s", static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()) % 100,
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                zone.c_str());
  return buf;
}

Client::Client(const sync::Context& context, std::string addr)
    : name(executableName()), ctx(context), address(std::move(addr)) {
  interactive_ = isatty(STDIN_FILENO) == 1;
  if (interactive_) setupEditor();
}

// Close comes first so the connection closes and the reader's loop can end before the join.
Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
  endEditor();
}

errors::Result<std::shared_ptr<Client>> NewClient(const sync::Context& ctx, std::string address) {
  return std::make_shared<Client>(ctx, std::move(address));
}

// If el_init fails, editor stays null and the client falls back to plain lines; history keeps at
// most 1000 entries in memory.
void Client::setupEditor() {
  std::setlocale(LC_CTYPE, "");  // the editor decodes typed characters by the locale
  editor = el_init(name.empty() ? "morra" : name.c_str(), stdin, stdout, stderr);
  if (editor == nullptr) return;
  el_set(editor, EL_CLIENTDATA, this);
  el_set(editor, EL_EDITOR, "emacs");
  el_set(editor, EL_PROMPT, &Client::promptText);
  el_set(editor, EL_SIGNAL, 1);
  history_ = history_init();
  HistEvent ev;
  ::history(history_, &ev, H_SETSIZE, 1000);
  el_set(editor, EL_HIST, ::history, history_);
  // Ctrl+C makes the prompt fail instead of raising SIGINT. The wide forms
  // keep the static names (the narrow EL_ADDFN copies them and never frees).
  el_set(editor, EL_SETTY, "-d", "-isig", nullptr);
  el_wset(editor, EL_ADDFN, L"morra-interrupt", L"abort the prompt", &Client::onInterrupt);
  el_wset(editor, EL_BIND, L"^C", L"morra-interrupt", nullptr);
  el_wset(editor, EL_ADDFN, L"morra-complete", L"complete a command", &Client::onTab);
  el_wset(editor, EL_BIND, L"^I", L"morra-complete", nullptr);
}

// Both pointers are cleared, so later calls from Close, Shell's exit or the destructor do nothing
// more.
void Client::endEditor() {
  if (editor != nullptr) el_end(editor);
  if (history_ != nullptr) history_end(history_);
  editor = nullptr;
  history_ = nullptr;
}

// The editor reads this buffer, which prompt rebuilds from the current name under the mutex before
// each el_gets.
char* Client::promptText(EditLine* el) {
  Client* c = clientOf(el);
  return c->prompt_.data();
}

// CC_EOF makes el_gets return as at end of input; the flag lets prompt tell Ctrl+C apart and
// report kCanceled.
unsigned char Client::onInterrupt(EditLine* el, int) {
  clientOf(el)->interrupted_ = true;
  return CC_EOF;
}

// Sends the text before the cursor and replaces all of it with the one candidate, or with the
// candidates' common beginning: run state and run stop give run st.
unsigned char Client::onTab(EditLine* el, int) {
  Client* c = clientOf(el);
  const LineInfoW* li = el_wline(el);
  int before = static_cast<int>(li->cursor - li->buffer);
  std::vector<std::string> candidates = c->completer(wideToUtf8(li->buffer, li->cursor));
  if (candidates.empty()) return CC_REFRESH_BEEP;
  if (candidates.size() == 1) {
    el_deletestr(el, before);
    el_insertstr(el, candidates.front().c_str());
    return CC_REFRESH;
  }
  // Several: put their common beginning in place and list them.
  std::string common = candidates.front();
  for (const auto& cand : candidates) {
    size_t n = 0;
    while (n < common.size() && n < cand.size() && common[n] == cand[n]) ++n;
    common.resize(n);
  }
  // Continuation bytes are removed and then the lead byte before them, so the beginning never ends
  // inside a multi-byte character; a whole trailing one is dropped too, so C3 A9 loses both bytes.
  while (!common.empty() && (static_cast<unsigned char>(common.back()) & 0xC0) == 0x80)
    common.pop_back();
  if (!common.empty() && (static_cast<unsigned char>(common.back()) & 0x80) != 0) common.pop_back();
  if (!common.empty()) {
    el_deletestr(el, before);
    el_insertstr(el, common.c_str());
  }
  std::string list = "\n";
  for (const auto& cand : candidates) list += cand + "\n";
  out(list);
  return CC_REDISPLAY;
}

entry::ConnPtr Client::connection() {
  std::lock_guard<std::mutex> lock(mutex);
  return conn;
}

errors::Error Client::write(const Frame& frame) {
  entry::ConnPtr c = connection();
  if (!c) return errors::Error("not connected", errors::Kind::kClosed);
  return writeFrame(*c, frame);
}

// Numbers run 1 to 65535 and never 0: after 65535 the counter resets to 0 and returns 1.
uint16_t Client::getSequence() {
  std::lock_guard<std::mutex> lock(mutex);
  if (sequence == 65535) sequence = 0;
  return ++sequence;
}

// A call that cannot set exitFlag returns at once; otherwise the connection is closed, which ends
// the reader's reads.
errors::Error Client::Close() {
  if (!exitFlag.TrySet()) return errors::Error();
  exitSignal.Fire();
  exit_.second();
  errors::Error result;
  if (entry::ConnPtr c = connection()) result = c->Close();
  // The editor may only be ended by the task that prompts: Shell ends it on
  // its way out (or the destructor does).
  if (shell_thread_ == std::thread::id() || shell_thread_ == std::this_thread::get_id()) {
    endEditor();
  }
  return result;
}

// Runs on reader_; an error from Put ends the loop, and frames of other types are ignored. Leaving
// calls Close, which also ends Shell's handshake wait.
void Client::ioLoop(entry::ConnPtr c) {
  FrameReader reader(*c);
  for (;;) {
    auto frame = readFrame(reader);
    if (!frame.ok()) break;
    if (frame->Type == TypeCompleter) {
      if (completerQueue.Put(exitCtx, std::move(frame).value())) break;
    } else if (frame->Type == TypeCommand) {
      if (commandQueue.Put(exitCtx, std::move(frame).value())) break;
    } else if (frame->Type == TypeHandshake) {
      auto info = parseInfo(frame->Data);
      if (info.ok()) renderBanner(*info);
      // Fired even when the reply does not parse, so Shell stops waiting.
      readySignal.Fire();
    }
  }
  Close();
}

// The name is written under the mutex because prompt reads it for the prompt text, which then
// shows the server's name.
void Client::renderBanner(const Info& info) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    name = info.Name;
  }
  out("Welcome to the " + info.Name + "(" + info.Version + ") monitor\n" +
      "Your connection id is " + std::to_string(info.ID) + "\n" +
      "Last login: " + formatRfc822(info.ServerTime) + " from " + info.RemoteAddr + "\n" +
      "Type 'help' for help. Type 'exit' for quit. Type 'cls' to clear input statement.\n");
}

// Prints the frames carrying seq, preferring their error text to their data, until the end flag.
// The timeout message appears only when the deadline passed and the client was not closed.
void Client::waitResponse(uint16_t seq, std::chrono::steady_clock::duration timeout) {
  // One timer for the whole reply, however many frames it has.
  auto [wait_ctx, cancel] = sync::WithTimeout(exitCtx, timeout);
  for (;;) {
    auto frame = commandQueue.Take(wait_ctx);
    if (!frame.ok()) {
      if (!exitFlag.IsSet() && wait_ctx.Err().Is(errors::Kind::kDeadlineExceeded)) {
        out("timeout waiting for response\n");
      }
      break;
    }
    if (frame->Seq != seq) continue;  // a late piece of an earlier reply
    out(frame->Error.empty() ? frame->Data : frame->Error);
    if (frame->Flag == FlagEnd) {
      out("\n");
      break;
    }
  }
  cancel();
}

// A failed write, no reply within 5 s, unparsable JSON or a non-list gives no candidates, and a
// single non-text item empties the whole list.
std::vector<std::string> Client::completer(std::string_view before_cursor) {
  std::vector<std::string> candidates;
  if (write(newFrame(TypeCompleter, FlagEnd, getSequence(), before_cursor))) return candidates;
  auto [wait_ctx, cancel] = sync::WithTimeout(exitCtx, std::chrono::seconds(5));
  auto frame = completerQueue.Take(wait_ctx);
  cancel();
  if (!frame.ok()) return candidates;
  auto parsed = value::ParseJson(frame->Data);
  if (!parsed.ok() || parsed->category() != value::Category::kList) return candidates;
  for (const auto& item : parsed->AsList()) {
    if (item.category() != value::Category::kText) return {};
    candidates.push_back(item.AsText());
  }
  return candidates;
}

errors::Result<std::string> Client::prompt() {
  if (editor == nullptr) {
    // Not a terminal: plain lines, no prompt.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, stdin);
    std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    free(line);
    if (n <= 0) return errors::Error("EOF", errors::Kind::kEof);
    return text;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    prompt_ = name + "> ";
  }
  interrupted_ = false;
  // Raw mode before the prompt shows, so keys typed as soon as it appears
  // (Ctrl+C included) already reach the editor.
  el_set(editor, EL_PREP_TERM, 1);
  int count = 0;
  const char* line = el_gets(editor, &count);
  // Checked first because Ctrl+C also makes el_gets return as at end of input.
  if (interrupted_) return errors::Error("prompt aborted", errors::Kind::kCanceled);
  if (line == nullptr || count <= 0) return errors::Error("EOF", errors::Kind::kEof);
  return std::string(line, static_cast<size_t>(count));
}

// Needs the connection and reader that Shell sets up; a timed-out reply is printed as a message,
// not returned.
errors::Error Client::Execute(std::string_view line) {
  if (exitFlag.IsSet()) return errors::Error("client closed", errors::Kind::kClosed);
  uint16_t seq = getSequence();
  if (auto err = write(newFrame(TypeCommand, FlagEnd, seq, line))) return err;
  waitResponse(seq, Timeout);
  return errors::Error();
}

errors::Error Client::Shell() {
  shell_thread_ = std::this_thread::get_id();
  auto dialed = dialContext(ctx, address);
  if (!dialed.ok()) return dialed.error();
  {
    std::lock_guard<std::mutex> lock(mutex);
    conn = *dialed;
  }
  // Every way out from here closes the client and gives the terminal back.
  struct Leave {
    Client* c;
    // Close lets the reader's read fail so the join ends; the editor is then ended on the
    // prompting thread.
    ~Leave() {
      c->Close();
      if (c->reader_.joinable()) c->reader_.join();
      c->endEditor();
    }
  } leave{this};

  if (auto err = write(newFrame(TypeHandshake, FlagEnd, getSequence(), ""))) return err;
  reader_ = std::thread([this, c = *dialed] { ioLoop(c); });

  // Wait for the handshake reply; also end when the reader closes the client
  // (the server went away before replying) or ctx ends.
  auto [wait_ctx, cancel] = sync::WithCancel(ctx);
  {
    // While this registration lives, which is only during the wait, closing the client cancels
    // wait_ctx.
    auto on_exit = exitCtx.AfterFunc(cancel);
    readySignal.Wait(wait_ctx);
  }
  cancel();
  if (!readySignal.Fired()) {
    if (ctx.Done()) return errors::Error();
    return errors::Error("connection closed before the handshake reply", errors::Kind::kEof);
  }

  for (;;) {
    auto line = prompt();
    if (!line.ok()) {
      // In plain mode running out of input is a normal end; in editor mode end of input and an
      // aborted prompt are returned as errors.
      if (editor == nullptr && line.error().Is(errors::Kind::kEof)) return errors::Error();
      return line.error();
    }
    if (exitFlag.IsSet()) {
      out("Bye Bye\n");
      return errors::Error();
    }
    std::string trimmed(env::Trim(*line));
    if (trimmed.empty()) continue;
    std::string word = lower(trimmed);
    if (word == "exit" || word == "quit") {
      out("Bye Bye\n");
      return errors::Error();
    }
    if (word == "clear" || word == "cls") {
      out("\x1b[2J");
      continue;
    }
    uint16_t seq = getSequence();
    if (auto err = write(newFrame(TypeCommand, FlagEnd, seq, trimmed))) return err;
    // Only lines sent to the server enter history, and only after a successful write.
    if (history_ != nullptr) {
      HistEvent ev;
      ::history(history_, &ev, H_ENTER, trimmed.c_str());
    }
    waitResponse(seq, Timeout);
  }
}

}  // namespace morra::cli
