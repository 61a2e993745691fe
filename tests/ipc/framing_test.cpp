// The framing loops over scripted byte streams, and over real local pipes.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/win_handle.h"
#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"
#include "tests/support/test_support.h"

namespace {

namespace ipc = morvane::ipc;
using ipc::detail::ChunkStarter;
using morvane::UniqueHandle;
using morvane::test::LogWatch;

std::string Frame(const std::string& body) {
  unsigned char word[4];
  ipc::EncodeU32(static_cast<std::uint32_t>(body.size()), word);
  return std::string(reinterpret_cast<char*>(word), 4) + body;
}

// Both ends of a private overlapped pipe (never the service's name).
struct LocalPipe {
  LocalPipe() {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\morvane_framing_" + std::to_wstring(GetCurrentProcessId()) +
                              L"_" + std::to_wstring(counter++);
    server.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 4096,
                                  4096, 0, nullptr));
    client.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr));
  }
  UniqueHandle server;
  UniqueHandle client;
};

// A byte stream told step by step what each chunk does.
struct Step {
  enum Kind {
    Give,         // completes at once with (up to) these bytes, or accepts this many
    GivePending,  // the same, reported as pending and completed by the time it is waited for
    Zero,         // completes with zero bytes
    Broken,       // fails as a pipe closed by the peer
    Never,        // a real read on an idle pipe: completes only when cancelled
  };
  Kind kind;
  std::string bytes;
};

class ScriptedStream {
 public:
  explicit ScriptedStream(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  ChunkStarter Starter(bool reading) {
    return [this, reading](HANDLE pipe, void* buffer, DWORD size, DWORD* moved, OVERLAPPED* ov) -> BOOL {
      ++calls;
      if (steps_.empty()) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
      }
      Step& step = steps_.front();
      switch (step.kind) {
        case Step::Zero:
          steps_.pop_front();
          *moved = 0;
          return TRUE;
        case Step::Broken:
          steps_.pop_front();
          SetLastError(ERROR_BROKEN_PIPE);
          return FALSE;
        case Step::Never:
          return ReadFile(pipe, buffer, size, moved, ov);
        case Step::Give:
        case Step::GivePending:
          break;
      }
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, step.bytes.size()));
      if (reading) {
        std::memcpy(buffer, step.bytes.data(), n);
        consumed.append(step.bytes, 0, n);
      } else {
        written.append(static_cast<const char*>(buffer), n);
      }
      const bool pending = step.kind == Step::GivePending;
      step.bytes.erase(0, n);
      if (step.bytes.empty()) steps_.pop_front();
      if (!pending) {
        *moved = n;
        return TRUE;
      }
      ov->InternalHigh = n;
      ov->Internal = 0;
      SetEvent(ov->hEvent);
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    };
  }

  int calls = 0;
  std::string consumed;
  std::string written;

 private:
  std::deque<Step> steps_;
};

std::vector<Step> OneByteSteps(const std::string& bytes, Step::Kind kind = Step::Give) {
  std::vector<Step> steps;
  for (char c : bytes) steps.push_back({kind, std::string(1, c)});
  return steps;
}

TEST(Framing, ReadMessageOverScriptedStreams) {
  const std::string big(ipc::kMaxMessageLength, 'x');
  const std::string overLimit("\x01\x00\x00\x01", 4);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ok;
    std::string out;       // expected text on success; on failure the text stays "sentinel"
    std::size_t consumed;  // bytes taken from the stream
  };
  std::vector<Case> cases = {
      {"one-byte chunks", OneByteSteps(Frame("hello")), true, "hello", 9},
      {"pending chunks", OneByteSteps(Frame("hi"), Step::GivePending), true, "hi", 6},
      {"split across length and body", {{Step::Give, Frame("abcdef").substr(0, 6)}, {Step::Give, "cdef"}},
       true, "abcdef", 10},
      {"empty message", {{Step::Give, Frame("")}}, true, "", 4},
      // Written out byte by byte: 0x0103, least significant byte first.
      {"little-endian length", {{Step::Give, std::string("\x03\x01\x00\x00", 4) + std::string(259, 'b')}},
       true, std::string(259, 'b'), 263},
      {"embedded NUL bytes", {{Step::Give, Frame(std::string("a\0b\0", 4))}}, true, std::string("a\0b\0", 4), 8},
      {"length of exactly the limit", {{Step::Give, Frame(big)}}, true, big, big.size() + 4},
      {"length one over the limit", {{Step::Give, overLimit + "body"}}, false, "sentinel", 4},
      {"zero-byte transfer in the length", {{Step::Give, std::string("\x05\x00", 2)}, {Step::Zero, ""}}, false, "sentinel", 2},
      {"zero-byte transfer in the body", {{Step::Give, Frame("hello").substr(0, 6)}, {Step::Zero, ""}}, false,
       "sentinel", 6},
      {"close mid-message", {{Step::Give, Frame("hello").substr(0, 7)}, {Step::Broken, ""}}, false,
       "sentinel", 7},
      {"close before anything", {{Step::Broken, ""}}, false, "sentinel", 0},
      {"transfer that never completes", {{Step::Give, Frame("hello").substr(0, 5)}, {Step::Never, ""}}, false,
       "sentinel", 5},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPipe idle;  // the pipe a never-completing read waits on
    ScriptedStream stream(c.steps);
    std::string out = "sentinel";
    EXPECT_EQ(ipc::detail::ReadMessageWith(stream.Starter(true), idle.server.get(), &out, 100), c.ok);
    EXPECT_EQ(out.size(), c.out.size());
    EXPECT_TRUE(out == (c.ok ? c.out : std::string("sentinel")));
    EXPECT_EQ(stream.consumed.size(), c.consumed);
  }
  EXPECT_EQ(ipc::detail::AbandonedTransferCount(), 0u);
}

// A reply is asked for in one read of kReplyReadBytes; only what that read
// did not bring is read after it.
TEST(Framing, ReadReplyOverScriptedStreams) {
  const std::size_t firstRead = ipc::kReplyReadBytes;
  const std::string longText(firstRead + 100, 'L');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ok;
    std::string out;  // on failure the text stays "sentinel"
    int calls;        // chunks asked of the stream
  };
  std::vector<Case> cases = {
      {"whole reply in the one read", {{Step::GivePending, Frame("OK running=1")}}, true, "OK running=1", 1},
      {"empty reply", {{Step::Give, Frame("")}}, true, "", 1},
      {"nothing read past an empty reply", {{Step::Give, Frame("")}, {Step::Give, "more"}}, true, "", 1},
      {"length alone first", {{Step::Give, Frame("hello").substr(0, 4)}, {Step::Give, "hello"}}, true, "hello", 2},
      {"part of the length first",
       {{Step::Give, Frame("hello").substr(0, 2)}, {Step::Give, Frame("hello").substr(2)}},
       true, "hello", 3},
      {"text in pieces", OneByteSteps(Frame("abc")), true, "abc", 7},
      {"longer than the one read", {{Step::Give, Frame(longText)}}, true, longText, 2},
      {"bytes after the message are not taken", {{Step::Give, Frame("OK") + "more"}}, true, "OK", 1},
      {"embedded NUL bytes", {{Step::Give, Frame(std::string("E\0R", 3))}}, true, std::string("E\0R", 3), 1},
      {"length over the limit", {{Step::Give, std::string("\x01\x00\x00\x01", 4) + "body"}}, false, "sentinel", 1},
      {"peer gone after the length", {{Step::Give, Frame("hello").substr(0, 4)}, {Step::Broken, ""}}, false,
       "sentinel", 2},
      {"zero-byte transfer", {{Step::Zero, ""}}, false, "sentinel", 1},
      {"peer gone at once", {{Step::Broken, ""}}, false, "sentinel", 1},
      {"transfer that never completes", {{Step::Give, Frame("hello").substr(0, 6)}, {Step::Never, ""}}, false,
       "sentinel", 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPipe idle;
    ScriptedStream stream(c.steps);
    std::string out = "sentinel";
    EXPECT_EQ(ipc::detail::ReadReplyWith(stream.Starter(true), idle.server.get(), &out, 100), c.ok);
    EXPECT_EQ(out.size(), c.out.size());
    EXPECT_TRUE(out == (c.ok ? c.out : std::string("sentinel")));
    EXPECT_EQ(stream.calls, c.calls);
  }
  EXPECT_EQ(ipc::detail::AbandonedTransferCount(), 0u);
}

// The server writes a reply in one piece and disconnects before the client's
// thread looks at the read that was waiting for it (a loaded machine): the
// reply is already in the client's hands. A disconnect discards what the
// client had not received.
TEST(Framing, ReplyWrittenInOnePieceOutlivesTheDisconnect) {
  LocalPipe p;
  UniqueHandle readWaiting(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle disconnected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const std::string reply = "OK running=1 tunnel=1 up=12 down=34";
  std::thread server([&] {
    WaitForSingleObject(readWaiting.get(), 10000);
    const std::string frame = Frame(reply);
    ipc::PipeWriteExact(p.server.get(), frame.data(), static_cast<DWORD>(frame.size()), 2000);
    DisconnectNamedPipe(p.server.get());
    SetEvent(disconnected.get());
  });
  bool first = true;
  const ChunkStarter stalled = [&](HANDLE h, void* buffer, DWORD size, DWORD* moved, OVERLAPPED* ov) -> BOOL {
    const BOOL done = ReadFile(h, buffer, size, moved, ov);
    const DWORD err = GetLastError();
    if (first) {
      first = false;
      SetEvent(readWaiting.get());
      WaitForSingleObject(disconnected.get(), 10000);
    }
    SetLastError(err);
    return done;
  };
  std::string out;
  EXPECT_TRUE(ipc::detail::ReadReplyWith(stalled, p.client.get(), &out, 2000));
  server.join();
  EXPECT_EQ(out, reply);
}

TEST(Framing, CloseWaitThatRunsOutNamesItsLimit) {
  struct Case {
    const char* name;
    bool clientCloses;
    bool ok;
  } cases[] = {{"client closes", true, true}, {"client keeps its end", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    LocalPipe p;
    if (c.clientCloses) p.client.reset();
    EXPECT_EQ(ipc::PipeAwaitClose(p.server.get(), 150), c.ok);
    EXPECT_EQ(log.Contains("IPC: CloseWait timed out after 150ms"), !c.ok);
    EXPECT_FALSE(log.Contains("IPC: ReadExact timed out"));
  }
}

TEST(Framing, WordsGoOnTheWireLeastSignificantByteFirst) {
  unsigned char out[4];
  ipc::EncodeU32(0x0102u, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\x02\x01\x00\x00", 4));
  ipc::EncodeU32(0x04030201u, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "\x01\x02\x03\x04");
  const unsigned char in[4] = {0x2e, 0x01, 0x00, 0x00};
  EXPECT_EQ(ipc::DecodeU32(in), 302u);
}

TEST(Framing, TimedOutChunkIsLoggedWithItsTimeout) {
  LogWatch log;
  LocalPipe idle;
  ScriptedStream stream({{Step::Never, ""}});
  char buffer[4];
  const bool ok = ipc::detail::ReadExactWith(stream.Starter(true), idle.server.get(), buffer, 4, 150);
  const DWORD err = GetLastError();
  EXPECT_FALSE(ok);
  // What the client tells a time-out from a broken connection by.
  EXPECT_EQ(err, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(log.Contains("IPC: ReadExact timed out after 150ms"));
  // The cancelled read completed, so nothing had to be kept alive.
  EXPECT_EQ(ipc::detail::AbandonedTransferCount(), 0u);
}

TEST(Framing, WriteExactOverScriptedStreams) {
  const std::string data = "0123456789";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ok;
    std::string written;
  };
  const Case cases[] = {
      {"all at once", {{Step::Give, data}}, true, data},
      {"one byte per chunk", OneByteSteps(data), true, data},
      {"pending chunks", {{Step::GivePending, "0123"}, {Step::GivePending, "456789"}}, true, data},
      {"zero-byte transfer", {{Step::Give, "012"}, {Step::Zero, ""}}, false, "012"},
      {"peer gone", {{Step::Give, "01234"}, {Step::Broken, ""}}, false, "01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.steps);
    LocalPipe idle;
    EXPECT_EQ(ipc::detail::WriteExactWith(stream.Starter(false), idle.server.get(), data.data(),
                                          static_cast<DWORD>(data.size()), 100),
              c.ok);
    EXPECT_EQ(stream.written, c.written);
  }
  ScriptedStream none({});
  EXPECT_TRUE(ipc::detail::WriteExactWith(none.Starter(false), nullptr, data.data(), 0, 100));
  EXPECT_TRUE(ipc::detail::ReadExactWith(none.Starter(true), nullptr, nullptr, 0, 100));
  EXPECT_EQ(none.calls, 0);
}

// A transfer whose cancellation never completes must not be able to write
// into memory the framing has given back or into the caller's buffer.
TEST(Framing, TransferThatOutlivesItsCancellationKeepsItsOwnMemory) {
  LocalPipe unrelated;  // CancelIoEx finds nothing to cancel here
  void* systemBuffer = nullptr;
  OVERLAPPED* systemOverlapped = nullptr;
  ChunkStarter stuck = [&](HANDLE, void* buffer, DWORD, DWORD*, OVERLAPPED* ov) -> BOOL {
    systemBuffer = buffer;
    systemOverlapped = ov;
    ResetEvent(ov->hEvent);  // as ReadFile does when it starts
    ov->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  };
  char caller[8];
  std::memset(caller, '.', sizeof(caller));
  EXPECT_FALSE(ipc::detail::ReadExactWith(stuck, unrelated.server.get(), caller, sizeof(caller), 50));
  ASSERT_NE(systemOverlapped, nullptr);
  ASSERT_NE(static_cast<void*>(systemBuffer), static_cast<void*>(caller));
  EXPECT_EQ(ipc::detail::AbandonedTransferCount(), 1u);

  // Later transfers get memory of their own, never the stuck transfer's.
  void* laterBuffer = nullptr;
  OVERLAPPED* laterOverlapped = nullptr;
  ChunkStarter quick = [&](HANDLE, void* buffer, DWORD size, DWORD* moved, OVERLAPPED* ov) -> BOOL {
    laterBuffer = buffer;
    laterOverlapped = ov;
    std::memset(buffer, 'q', size);
    *moved = size;
    return TRUE;
  };
  char later[4];
  EXPECT_TRUE(ipc::detail::ReadExactWith(quick, unrelated.server.get(), later, sizeof(later), 50));
  EXPECT_EQ(std::string(later, sizeof(later)), "qqqq");
  EXPECT_NE(laterBuffer, systemBuffer);
  EXPECT_NE(laterOverlapped, systemOverlapped);

  // The system finishes the transfer late, as it is allowed to.
  std::memcpy(systemBuffer, "LATEDATA", 8);
  systemOverlapped->InternalHigh = 8;
  systemOverlapped->Internal = 0;
  SetEvent(systemOverlapped->hEvent);

  EXPECT_EQ(std::string(caller, sizeof(caller)), "........");
  EXPECT_EQ(ipc::detail::AbandonedTransferCount(), 0u);
}

TEST(Framing, RealPipeCarriesMessagesAndNoticesPeers) {
  {
    SCOPED_TRACE("one byte per write, NULs included");
    LocalPipe p;
    const std::string frame = Frame(std::string("r\0e\0p", 5));
    std::thread writer([&] {
      for (char c : frame) {
        ipc::PipeWriteExact(p.server.get(), &c, 1, 2000);
        Sleep(2);
      }
    });
    std::string out;
    EXPECT_TRUE(ipc::PipeReadMessage(p.client.get(), &out, 2000));
    writer.join();
    EXPECT_EQ(out, std::string("r\0e\0p", 5));
  }
  {
    SCOPED_TRACE("peer closes mid-message");
    LocalPipe p;
    const std::string part = Frame("hello").substr(0, 6);
    ASSERT_TRUE(ipc::PipeWriteExact(p.server.get(), part.data(), static_cast<DWORD>(part.size()), 2000));
    std::thread closer([&] {
      Sleep(50);
      DisconnectNamedPipe(p.server.get());
    });
    std::string out = "sentinel";
    EXPECT_FALSE(ipc::PipeReadMessage(p.client.get(), &out, 2000));
    closer.join();
    EXPECT_EQ(out, "sentinel");
  }
  {
    SCOPED_TRACE("peer that never writes");
    LogWatch log;
    LocalPipe p;
    std::string out;
    EXPECT_FALSE(ipc::PipeReadMessage(p.client.get(), &out, 200));
    EXPECT_TRUE(log.Contains("IPC: ReadExact timed out after 200ms"));
    EXPECT_EQ(ipc::detail::AbandonedTransferCount(), 0u);
  }
}

// A peer that trickles a message keeps every single byte inside a per-chunk
// limit; the server's read gives the whole message one limit instead.
TEST(Framing, TrickledMessageGetsOneLimitInAllOnTheServer) {
  struct Case {
    const char* name;
    bool wholeMessageLimit;
    bool ok;
  } cases[] = {{"limit per chunk", false, true}, {"limit for the whole message", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    LocalPipe p;
    // 30 bytes 40 ms apart: about 1.2 s, each byte well inside 600 ms.
    const std::string frame = Frame(std::string(30, 'x'));
    std::atomic<bool> quit{false};
    std::thread writer([&] {
      ipc::PipeWriteExact(p.client.get(), frame.data(), 4, 2000);
      for (std::size_t i = 4; i < frame.size() && !quit; ++i) {
        Sleep(40);
        if (!ipc::PipeWriteExact(p.client.get(), &frame[i], 1, 2000)) break;
      }
    });
    std::string out;
    const bool ok = c.wholeMessageLimit
                        ? ipc::detail::ReadMessageWithin(ipc::detail::ReadFileStarter(), p.server.get(), &out, 600)
                        : ipc::detail::ReadMessageWith(ipc::detail::ReadFileStarter(), p.server.get(), &out, 600);
    quit = true;
    writer.join();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.ok ? std::string(30, 'x') : std::string());
    EXPECT_EQ(log.Contains("IPC: ReadExact timed out after 600ms"), !c.ok);
  }
}

// The server's limits count from the connect, not from each read: a read
// against a deadline made earlier gets only what is left of it.
TEST(Framing, DeadlineCountsFromWhenItWasMade) {
  struct Case {
    const char* name;
    unsigned long limitMs;
    DWORD spentMs;  // gone before the read begins
    bool ok;
  } cases[] = {
      {"time left", 10000, 0, true},
      {"spent before the read", 100, 250, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    LocalPipe idle;
    const ipc::PipeDeadline deadline = ipc::PipeDeadlineFromNow(c.limitMs);
    Sleep(c.spentMs);
    ScriptedStream word(OneByteSteps(std::string("\x01\x00\x00\x00", 4)));
    unsigned char bytes[4] = {};
    EXPECT_EQ(ipc::detail::ReadExactBy(word.Starter(true), idle.server.get(), bytes, 4, deadline), c.ok);
    EXPECT_EQ(word.consumed.size(), c.ok ? 4u : 0u);
    ScriptedStream message(OneByteSteps(Frame("hi")));
    std::string out = "sentinel";
    EXPECT_EQ(ipc::detail::ReadMessageBy(message.Starter(true), idle.server.get(), &out, deadline), c.ok);
    EXPECT_EQ(out, c.ok ? "hi" : "sentinel");
    EXPECT_EQ(log.Contains("IPC: ReadExact timed out after " + std::to_string(c.limitMs) + "ms"), !c.ok);
  }
}

}  // namespace
