/*
 * Tests the command server end to end over real loopback and unix sockets, writing frames directly
 * and decoding the replies. The fixture registers four commands, serves from a thread, and shuts
 * the server down in TearDown. Peer wraps one client connection and collects each reply up to its
 * FlagEnd frame. The cases cover handshake contents, completion, command replies and their error
 * codes, splitting long replies into pieces, ignored frame types, invalid frames, shutdown,
 * middleware order, context helpers, registration while serving, and dialing.
 */
#include "framework/entry/cli/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "framework/entry/cli/dial.h"
#include "framework/entry/cli/frame.h"
#include "framework/entry/cli/test_support.h"
#include "framework/util/value/json.h"

namespace morra::cli {
namespace {

using value::Value;

// A server on a loopback listener, serving in its own thread.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = New(sync::Context::Background());
    listener = testing::listenLoopback();
    server->Handle("/-/healthy", "", [](Context& c) { return c.Success(Value("Healthy")); });
    server->Handle("/size", "reply of N bytes", [](Context& c) {
      // The first argument is the reply size in bytes, which drives the piece-splitting test.
      return c.Success(Value(std::string(std::stoul(c.Argument(0)), 'x')));
    });
    server->Handle("/ok", "", [](Context& c) { return c.Success(); });
    // Counts its calls so a test can show the handler is skipped when parameters are missing.
    server->Handle("/user/:id/:name", "", [this](Context& c) {
      ++user_calls;
      return c.Success(Value(c.Param("id") + "|" + c.Param("name") + "|" + c.Argument(2) + "|" +
                             std::to_string(c.Id)));
    });
    // Serve blocks until the listener closes, so it runs on its own thread and stores its result
    // for the shutdown test.
    serving = std::thread([this] { serve_result = server->Serve(listener); });
  }
  void TearDown() override {
    server->Shutdown();
    serving.join();
  }

  struct Peer {
    entry::ConnPtr conn;
    std::unique_ptr<FrameReader> reader;

    void send(uint8_t type, uint16_t seq, std::string_view data) {
      // Every request is a single frame marked FlagEnd.
      ASSERT_FALSE(writeFrame(*conn, newFrame(type, FlagEnd, seq, data)));
    }
    Frame next() {
      auto f = readFrame(*reader);
      EXPECT_TRUE(f.ok()) << f.error().message();
      // On a failed read this yields an empty Frame, so callers get a test failure rather than a
      // hang.
      return f.ok() ? *f : Frame{};
    }
    // The frames of one reply, up to the one with FlagEnd.
    std::vector<Frame> reply() {
      std::vector<Frame> frames;
      do {
        frames.push_back(next());
      } while (frames.back().Flag != FlagEnd && frames.back().Type != 0);
      return frames;
    }
    std::string command(uint16_t seq, std::string_view line) {
      send(TypeCommand, seq, line);
      std::string text;
      for (const auto& f : reply()) {
        EXPECT_EQ(f.Seq, seq);
        // Error replies put their text in Error with empty Data, so this picks whichever is set.
        text += f.Error.empty() ? f.Data : f.Error;
      }
      return text;
    }
  };

  Peer connect() {
    auto c = dialContext(sync::Context::Background(), listener->Addr());
    EXPECT_TRUE(c.ok()) << c.error().message();
    Peer p{*c, nullptr};
    // The reader is created after the Peer, so it refers to the connection the Peer holds.
    p.reader = std::make_unique<FrameReader>(*p.conn);
    return p;
  }

  std::shared_ptr<Server> server;
  std::shared_ptr<entry::TcpListener> listener;
  std::thread serving;
  // Starts non-empty so the shutdown test can see that Serve really returned an empty error.
  errors::Error serve_result = errors::Error("not returned");
  std::atomic<int> user_calls{0};
};

TEST_F(ServerFixture, HandshakeReportsTheConnectionId) {
  // The padded name is expected back trimmed.
  setenv("QIR_NAME", "  morra  ", 1);
  setenv("QIR_VERSION", "0.0.2", 1);
  // Each fixture uses a fresh server, so its first two connections get ids 1 and 2.
  for (int64_t id = 1; id <= 2; ++id) {
    Peer p = connect();
    p.send(TypeHandshake, 40, "");
    Frame f = p.next();
    EXPECT_EQ(f.Type, TypeHandshake);
    EXPECT_EQ(f.Flag, FlagEnd);
    EXPECT_EQ(f.Seq, 40);
    // Checks the raw JSON layout, with tab indentation and the id before os, as well as the parsed
    // values.
    EXPECT_NE(f.Data.find("\n\t\"id\": " + std::to_string(id) + ",\n\t\"os\": \"linux\",\n"),
              std::string::npos)
        << f.Data;
    auto info = parseInfo(f.Data);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->ID, id);
    EXPECT_EQ(info->Name, "morra");
    EXPECT_EQ(info->Version, "0.0.2");
    // The server's view of the peer address is the client's local address.
    EXPECT_EQ(info->RemoteAddr, p.conn->LocalAddr());
    auto age = std::chrono::system_clock::now() - info->ServerTime.instant;
    EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(5));
  }
  unsetenv("QIR_NAME");
  unsetenv("QIR_VERSION");
}

TEST_F(ServerFixture, Completion) {
  Peer p = connect();
  struct Case {
    std::string line;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "[\n\t\"-\",\n\t\"size\",\n\t\"ok\",\n\t\"user\",\n\t\"help\"\n]"},
      {"  -  ", "[\n\t\"- healthy\"\n]"},
      {"s", "[\n\t\"size\"\n]"},
      {"zzz", "[]"},
  };
  uint16_t seq = 1;
  for (const auto& c : cases) {
    p.send(TypeCompleter, seq, c.line);
    Frame f = p.next();
    EXPECT_EQ(f.Type, TypeCompleter);
    EXPECT_EQ(f.Seq, seq);
    EXPECT_EQ(f.Data, c.want) << "line: '" << c.line << "'";
    ++seq;
  }
}

TEST_F(ServerFixture, CommandReplies) {
  Peer p = connect();
  struct Case {
    std::string line;
    std::string want;
  };
  std::vector<Case> cases = {
      {"- healthy", "Healthy"},
      {"\t-   healthy \n", "Healthy"},
      {"", "ERROR(4004): Command  not found"},
      {"  foo   bar ", "ERROR(4004): Command   foo   bar  not found"},
      {"- HEALTHY", "ERROR(4004): Command - HEALTHY not found"},
      {"user 1", "ERROR(4005): Usage: user {id} {name}"},
      {"user 1 bob extra", "1|bob|extra|1"},
      {"ok", "OK"},
      {"help",
       "- healthy     - healthy\n"
       "size          reply of N bytes\n"
       "ok            ok\n"
       "user          user :id :name\n"
       "help          Display help information\n"},
  };
  uint16_t seq = 100;
  for (const auto& c : cases) EXPECT_EQ(p.command(seq++, c.line), c.want) << c.line;
  EXPECT_EQ(user_calls.load(), 1);  // not called for the usage error
}

TEST_F(ServerFixture, ErrorRepliesAreSingleFramesWithoutTimestamp) {
  Peer p = connect();
  p.send(TypeCommand, 0xBEEF, "nothing here");
  Frame f = p.next();
  EXPECT_EQ(f.Type, TypeCommand);
  EXPECT_EQ(f.Flag, FlagEnd);
  EXPECT_EQ(f.Seq, 0xBEEF);
  // Error frames carry no timestamp, while data frames carry a positive one, as the next test
  // checks.
  EXPECT_EQ(f.Timestamp, 0);
  EXPECT_EQ(f.Data, "");
  EXPECT_EQ(f.Error, "ERROR(4004): Command nothing here not found");
}

TEST_F(ServerFixture, RepliesAreCutInto32766BytePieces) {
  Peer p = connect();
  struct Case {
    size_t size;
    std::vector<std::pair<size_t, uint8_t>> frames;  // data size and flag
  };
  std::vector<Case> cases = {
      {0, {{0, FlagEnd}}},
      {5, {{5, FlagEnd}}},
      {32765, {{32765, FlagEnd}}},
      {32766, {{32766, FlagMore}, {0, FlagEnd}}},
      {40000, {{32766, FlagMore}, {7234, FlagEnd}}},
      {65532, {{32766, FlagMore}, {32766, FlagMore}, {0, FlagEnd}}},
      {100000, {{32766, FlagMore}, {32766, FlagMore}, {32766, FlagMore}, {1702, FlagEnd}}},
  };
  uint16_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    p.send(TypeCommand, seq, "size " + std::to_string(c.size));
    auto frames = p.reply();
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Data.size(), c.frames[i].first);
      EXPECT_EQ(frames[i].Flag, c.frames[i].second);
      EXPECT_EQ(frames[i].Seq, seq);
      EXPECT_GT(frames[i].Timestamp, 0);
    }
    ++seq;
  }
}

TEST_F(ServerFixture, UnknownFrameTypesAreIgnored) {
  Peer p = connect();
  // Types 9 and 0 get no reply, so the next frame read is the command's, with sequence number 3.
  p.send(9, 1, "whatever");
  p.send(0, 2, "");
  EXPECT_EQ(p.command(3, "- healthy"), "Healthy");
}

TEST_F(ServerFixture, InvalidFrameEndsTheConnection) {
  Peer p = connect();
  // Nineteen bytes without the "CLI" start that the dial test reads, so the server stops reading
  // and closes the connection.
  ASSERT_TRUE(p.conn->Write("XYZ0123456789012345", 19).ok());
  char b;
  auto r = p.conn->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Kind::kEof)) << r.error().message();
}

TEST_F(ServerFixture, ShutdownClosesOpenConnectionsAndServeReturns) {
  Peer a = connect();
  Peer b = connect();
  EXPECT_EQ(a.command(1, "ok"), "OK");
  EXPECT_EQ(b.command(1, "ok"), "OK");
  EXPECT_FALSE(server->Shutdown());
  serving.join();
  EXPECT_FALSE(serve_result);
  for (Peer* p : {&a, &b}) {
    auto f = readFrame(*p->reader);
    EXPECT_FALSE(f.ok());
  }
  // TearDown's Shutdown is a second call; restart a dummy serve thread.
  serving = std::thread([] {});
}

TEST(ServerTest, MiddlewareOrderAndDescriptions) {
  auto server = New(sync::Context::Background());
  std::vector<std::string> calls;
  auto mark = [&calls](std::string name) {
    return Middleware([&calls, name](HandleFunc next) {
      return HandleFunc([&calls, name, next](Context& c) {
        calls.push_back(name);
        return next(c);
      });
    });
  };
  server->Use(mark("server1"));
  server->Use(mark("server2"));
  server->Handle(
      "/a/b", "",
      [&calls](Context&) {
        calls.push_back("handler");
        return errors::Error();
      },
      mark("own1"), mark("own2"));
  // The empty description of "/a/b" becomes "a b".
  EXPECT_EQ(server->Help(), "a b     a b\n");
  EXPECT_THROW(server->Handle("/a/b", "", [](Context&) { return errors::Error(); }),
               std::logic_error);

  auto listener = testing::listenLoopback();
  std::thread serving([&] { server->Serve(listener); });
  auto c = dialContext(sync::Context::Background(), listener->Addr());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(writeFrame(**c, newFrame(TypeCommand, FlagEnd, 1, "a b")));
  ASSERT_FALSE(writeFrame(**c, newFrame(TypeCommand, FlagEnd, 2, "ok?")));
  FrameReader reader(**c);
  // The "a b" handler returns no error and sends nothing, so the first frame read is the not-found
  // reply to "ok?".
  auto f = readFrame(reader);  // the reply to the second: the first sent none
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Seq, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"own1", "own2", "server1", "server2", "handler"}));
  server->Shutdown();
  serving.join();
}

TEST(ServerTest, ContextOperations) {
  auto server = New(sync::Context::Background());
  server->Handle("/bind", "", [](Context& c) {
    Value v;
    // Bind decodes the first argument as JSON; its error message becomes the 4000 reply.
    if (auto err = c.Bind(&v)) return c.Error(4000, err.message());
    return c.Success(v);
  });
  server->Handle("/fail", "", [](Context& c) { return c.Error(5001, "bad <thing>"); });
  server->Handle("/args", "", [](Context& c) {
    // An out-of-range argument and an unknown parameter both read as empty strings.
    return c.Success(Value("[" + c.Argument(0) + "][" + c.Argument(5) + "][" + c.Param("x") + "]"));
  });
  auto listener = testing::listenLoopback();
  std::thread serving([&] { server->Serve(listener); });
  auto c = dialContext(sync::Context::Background(), listener->Addr());
  ASSERT_TRUE(c.ok());
  FrameReader reader(**c);
  auto ask = [&](uint16_t seq, std::string line) {
    EXPECT_FALSE(writeFrame(**c, newFrame(TypeCommand, FlagEnd, seq, line)));
    auto f = readFrame(reader);
    EXPECT_TRUE(f.ok());
    return f->Error.empty() ? f->Data : f->Error;
  };
  EXPECT_EQ(ask(1, "bind {\"b\":[1,2]}"), "{\n\t\"b\": [\n\t\t1,\n\t\t2\n\t]\n}");
  EXPECT_EQ(ask(2, "bind"), "ERROR(4000): bind: no argument to decode");
  EXPECT_NE(ask(3, "bind {oops").find("ERROR(4000): "), std::string::npos);
  EXPECT_EQ(ask(4, "fail"), "ERROR(5001): bad <thing>");
  EXPECT_EQ(ask(5, "args one"), "[one][][]");
  server->Shutdown();
  serving.join();
}

TEST(ServerTest, RegistrationWhileServing) {
  auto server = New(sync::Context::Background());
  auto listener = testing::listenLoopback();
  std::thread serving([&] { server->Serve(listener); });
  std::thread registering([&] {
    for (int i = 0; i < 200; ++i) {
      server->Handle("/cmd" + std::to_string(i), "", [](Context& c) { return c.Success(); });
    }
  });
  auto c = dialContext(sync::Context::Background(), listener->Addr());
  ASSERT_TRUE(c.ok());
  FrameReader reader(**c);
  for (uint16_t seq = 1; seq <= 200; ++seq) {
    // Odd sequence numbers ask for completion and even ones run a command, so both shared-lock
    // paths race the exclusive registrations, and each request still gets exactly one reply.
    ASSERT_FALSE(writeFrame(**c, newFrame(seq % 2 ? TypeCompleter : TypeCommand, FlagEnd, seq,
                                          "cmd" + std::to_string(seq % 50))));
    auto f = readFrame(reader);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Seq, seq);
  }
  registering.join();
  server->Shutdown();
  serving.join();
}

TEST(DialTest, Networks) {
  auto bg = sync::Context::Background();
  EXPECT_EQ(dialContext(bg, "udp://127.0.0.1:1").error().message(),
            "dial udp: unknown network udp");

  // A unix socket by "unix://path".
  std::string path = ::testing::TempDir() + "cli-dial-" + std::to_string(getpid()) + ".sock";
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto conn = dialContext(bg, "unix://" + path);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  int peer = accept(fd, nullptr, nullptr);
  // A handshake frame with empty data is 19 bytes and starts with "CLI".
  ASSERT_FALSE(writeFrame(**conn, newFrame(TypeHandshake, FlagEnd, 9, "")));
  char buf[19];
  EXPECT_EQ(read(peer, buf, sizeof buf), 19);
  EXPECT_EQ(std::string(buf, 3), "CLI");
  close(peer);
  close(fd);
  unlink(path.c_str());
  // The socket file is gone, so dialing the same path fails.
  EXPECT_FALSE(dialContext(bg, "unix://" + path).ok());
}

}  // namespace
}  // namespace morra::cli
