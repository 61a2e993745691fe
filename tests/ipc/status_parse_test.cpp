// Status replies, start payloads and the dead-pipe decision: plain functions.
#include <gtest/gtest.h>

#include <windows.h>

#include <limits>
#include <string>

#include "ipc/pipe_protocol.h"
#include "ipc/vpn_ipc_client.h"

namespace {

namespace ipc = morvane::ipc;

TEST(StatusReply, ParsesAsTheClientReadsIt) {
  struct Case {
    std::string reply;
    bool running, tunnel;
    std::int64_t up, down;
  };
  const Case cases[] = {
      {"OK", false, false, 0, 0},
      {"OK running=1 tunnel=1 up=10 down=20", true, true, 10, 20},
      {"OK down=20 up=10 tunnel=0 running=1", true, false, 10, 20},
      {"OK running=1 running=0", false, false, 0, 0},
      {"OK running=true tunnel=01", false, false, 0, 0},
      {"OK up=abc down=7", false, false, 0, 7},
      {"OK up=12abc", false, false, 12, 0},
      {"OK noequals =5 tunnel=1", false, true, 0, 0},
      {"OK up=-42 down=+9", false, false, -42, 9},
      {"OK up=99999999999999999999 down=3", false, false, 0, 3},
      {"OK up=9223372036854775807 down=-9223372036854775808", false, false,
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
      {"OK up=5 up=x up=", false, false, 5, 0},
      {"OK\trunning=1\r\n tunnel=1  ", true, true, 0, 0},
      {"OK colour=blue running=1", true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ipc::StatusPayload out;
    out.up = 77;
    std::string error = "unchanged";
    ASSERT_TRUE(ipc::detail::ParseStatusResponse(c.reply, &out, &error));
    EXPECT_EQ(out.running, c.running);
    EXPECT_EQ(out.tunnel, c.tunnel);
    EXPECT_EQ(out.up, c.up);
    EXPECT_EQ(out.down, c.down);
    EXPECT_EQ(error, "unchanged");
  }
}

TEST(StatusReply, ANonOkReplyIsTheErrorAndLeavesTheRecord) {
  for (const std::string reply : {"ERR:Engine down", "O", "", "ok running=1"}) {
    SCOPED_TRACE(reply);
    ipc::StatusPayload out;
    out.running = true;
    out.up = 5;
    std::string error = "unchanged";
    EXPECT_FALSE(ipc::detail::ParseStatusResponse(reply, &out, &error));
    EXPECT_EQ(error, reply);
    EXPECT_TRUE(out.running);
    EXPECT_EQ(out.up, 5);
    EXPECT_FALSE(ipc::detail::ParseStatusResponse(reply, nullptr, nullptr));
  }
  EXPECT_TRUE(ipc::detail::ParseStatusResponse("OK running=1", nullptr, nullptr));
}

TEST(StatusReply, ServerFormatRoundTrips) {
  ipc::StatusPayload s;
  EXPECT_EQ(ipc::FormatStatusReply(s), "OK running=0 tunnel=0 up=0 down=0");
  s.running = true;
  s.up = -5;
  s.down = 1234567890123;
  EXPECT_EQ(ipc::FormatStatusReply(s), "OK running=1 tunnel=0 up=-5 down=1234567890123");
  ipc::StatusPayload back;
  ASSERT_TRUE(ipc::detail::ParseStatusResponse(ipc::FormatStatusReply(s), &back, nullptr));
  EXPECT_EQ(back.running, s.running);
  EXPECT_EQ(back.tunnel, s.tunnel);
  EXPECT_EQ(back.up, s.up);
  EXPECT_EQ(back.down, s.down);
}

TEST(StartPayload, ServerReadsFlagAndConfiguration) {
  EXPECT_EQ(ipc::BuildStartPayload("{}", true), "1\n{}");
  EXPECT_EQ(ipc::BuildStartPayload("", false), "0\n");
  struct Case {
    std::string payload;
    bool proxyOnly;
    std::string config;
  };
  const Case cases[] = {
      {"1\n{\"a\":1}", true, "{\"a\":1}"},
      {"0\n{}", false, "{}"},
      {"1", true, ""},
      {"1\n", true, ""},
      {"x\n{}", false, "{}"},
      {"1X{}", true, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    bool proxyOnly = !c.proxyOnly;
    std::string config = "unchanged";
    ASSERT_TRUE(ipc::ParseStartPayload(c.payload, &proxyOnly, &config));
    EXPECT_EQ(proxyOnly, c.proxyOnly);
    EXPECT_EQ(config, c.config);
  }
  EXPECT_FALSE(ipc::ParseStartPayload("", nullptr, nullptr));
}

TEST(StartWithEnsureDecision, OnlyAPipeThatNeverOfferedAnInstanceOrTimedOutIsDead) {
  using F = ipc::RequestFailure;
  const struct {
    F failure;
    bool dead;
  } cases[] = {
      {F::NotResponding, true}, {F::TimedOut, true},   {F::InstanceBusy, false},
      {F::ConnectFailed, false}, {F::Transport, false}, {F::Busy, false},
      {F::Untrusted, false},     {F::Refused, false},   {F::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    EXPECT_EQ(ipc::detail::PingFailureMeansDeadPipe(c.failure), c.dead);
  }
  // The framing leaves WAIT_TIMEOUT after a time-out; a broken pipe is no time-out.
  EXPECT_EQ(ipc::detail::TransferFailureKind(WAIT_TIMEOUT), F::TimedOut);
  EXPECT_EQ(ipc::detail::TransferFailureKind(ERROR_BROKEN_PIPE), F::Transport);
  EXPECT_EQ(ipc::detail::TransferFailureKind(ERROR_HANDLE_EOF), F::Transport);
}

}  // namespace
