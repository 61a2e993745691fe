// The pipe's client is the process the server holds: before a request is
// served, that process still runs and its user is the user the pipe's client
// connected as. The rule as a table, then whole connections served by the
// pipe server's own handler on a pipe of this test's name, with one of the
// two identities fed through the reading seam where Wine's one user cannot
// show it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "engine/common/win_handle.h"
#include "engine/process/child_token.h"
#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"
#include "service/caller_check.h"
#include "service/pipe_server.h"

namespace {

using morvane::UniqueHandle;

const char kUser[] = "S-1-5-21-1000-2000-3000-1001";
const char kOtherUser[] = "S-1-5-21-1000-2000-3000-1002";
const char kLocalSystem[] = "S-1-5-18";

TEST(CallerIdentity, TheHeldProcessMustRunAndBeThePipeClientsUser) {
  const struct Row {
    const char* name;
    bool alive;
    const char* processSid;
    const char* clientSid;
    CallerVerdict verdict;
  } rows[] = {
      {"the caller itself", true, kUser, kUser, CallerVerdict::kConfirmed},
      {"ended, its pipe handed on", false, kUser, kUser, CallerVerdict::kGone},
      {"ended, nothing read", false, "", "", CallerVerdict::kGone},
      {"a reused id: the service's own child", true, kLocalSystem, kUser, CallerVerdict::kMismatch},
      {"a reused id: another user's program", true, kOtherUser, kUser, CallerVerdict::kMismatch},
      {"the process's token unreadable", true, "", kUser, CallerVerdict::kUnreadable},
      {"the pipe client's identity unreadable", true, kUser, "", CallerVerdict::kUnreadable},
  };
  for (const Row& r : rows) EXPECT_EQ(JudgeCaller(r.alive, r.processSid, r.clientSid), r.verdict) << r.name;
}

// ---- a connection served by HandlePipeClient ----

// What a row feeds in place of the system's reads (null: the real one).
bool (*g_alive)(HANDLE) = nullptr;
std::string (*g_process_sid)(HANDLE, DWORD*) = nullptr;
std::string (*g_client_sid)(HANDLE, DWORD*) = nullptr;
int g_client_reads = 0;  // of the real pipe client's identity

bool Alive(HANDLE process) {
  return g_alive ? g_alive(process) : RealCallerIdentityCalls().process_alive(process);
}
std::string ProcessSid(HANDLE process, DWORD* error) {
  return g_process_sid ? g_process_sid(process, error)
                       : RealCallerIdentityCalls().process_user_sid(process, error);
}
std::string ClientSid(HANDLE pipe, DWORD* error) {
  if (g_client_sid) return g_client_sid(pipe, error);
  ++g_client_reads;
  return RealCallerIdentityCalls().pipe_client_sid(pipe, error);
}
const CallerIdentityCalls kRowCalls = {Alive, ProcessSid, ClientSid};

// Counts the takes of a caller's token, and refuses them: a start that got
// that far ends there, before any engine work.
int g_token_opens = 0;
BOOL WINAPI CountOpen(HANDLE, DWORD, PHANDLE) {
  ++g_token_opens;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

struct Served {
  std::string reply;
  bool replied = false;
  bool impersonating_after = true;  // the pipe thread still had a thread token
};

// One request from this process on a pipe of its own name, served by the
// pipe server's handler on a thread as the pipe thread would.
Served Serve(uint32_t command, const std::string& payload) {
  const std::wstring name =
      L"\\\\.\\pipe\\morvane_caller_identity_" + std::to_wstring(GetCurrentProcessId());
  UniqueHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                       65536, 0, nullptr));
  Served served;
  if (!server) return served;
  UniqueHandle client(CreateFileW(name.c_str(), morvane::ipc::kPipeClientAccess, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!client) return served;
  OVERLAPPED connect{};
  if (ConnectNamedPipe(server.get(), &connect) || GetLastError() != ERROR_PIPE_CONNECTED) return served;
  unsigned char header[8];
  morvane::ipc::EncodeU32(command, header);
  morvane::ipc::EncodeU32(static_cast<uint32_t>(payload.size()), header + 4);
  std::string request(reinterpret_cast<char*>(header), sizeof(header));
  request += payload;
  if (!morvane::ipc::PipeWriteExact(client.get(), request.data(),
                                    static_cast<unsigned long>(request.size()), 5000))
    return served;
  std::thread pipeThread([&] {
    HandlePipeClient(server.get());
    HANDLE token = nullptr;
    served.impersonating_after = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != FALSE;
    if (token) CloseHandle(token);
  });
  served.replied = morvane::ipc::PipeReadReply(client.get(), &served.reply, 20000);
  client.reset();  // the handler waits for the client's close after its reply
  pipeThread.join();
  return served;
}

bool NotAlive(HANDLE) { return false; }
std::string LocalSystemSid(HANDLE, DWORD*) { return kLocalSystem; }
std::string Unreadable(HANDLE, DWORD* error) {
  *error = ERROR_CANNOT_IMPERSONATE;
  return {};
}

const char kStart[] = "0\n{\"outbounds\":[{\"protocol\":\"freedom\"}]}";

TEST(CallerIdentity, ARequestIsServedOnlyForThePipesOwnClient) {
  const struct Row {
    const char* name;
    bool (*alive)(HANDLE);
    std::string (*processSid)(HANDLE, DWORD*);
    std::string (*clientSid)(HANDLE, DWORD*);
    uint32_t command;
    const char* payload;
    const char* reply;
  } rows[] = {
      // Read for real: under Wine the client's identity is this process's user.
      {"the caller itself", nullptr, nullptr, nullptr, 7, "", "ERR:Unknown command."},
      {"a reused id: the held process runs as LocalSystem", nullptr, LocalSystemSid, nullptr, 2, kStart,
       "ERR:The pipe's client is not the calling process; the request was not served."},
      {"the held process has ended", NotAlive, nullptr, nullptr, 2, kStart,
       "ERR:The calling process has ended; the request was not served."},
      {"the client's identity cannot be read", nullptr, nullptr, Unreadable, 2, kStart,
       "ERR:The caller's identity could not be read; the request was not served."},
  };
  morvane::TokenCalls counting = morvane::RealTokenCalls();
  counting.open_process_token = CountOpen;
  morvane::SetTokenCallsForTesting(&counting);
  SetCallerIdentityCallsForTesting(&kRowCalls);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_alive = r.alive;
    g_process_sid = r.processSid;
    g_client_sid = r.clientSid;
    g_client_reads = 0;
    g_token_opens = 0;
    const Served served = Serve(r.command, r.payload);
    EXPECT_TRUE(served.replied);
    EXPECT_EQ(served.reply, r.reply);
    EXPECT_EQ(g_token_opens, 0) << "the caller's token was taken";
    EXPECT_FALSE(served.impersonating_after) << "the pipe thread still acts as the client";
    const bool readForReal = !r.alive && !r.clientSid;
    if (readForReal) {
      EXPECT_EQ(g_client_reads, 1) << "the pipe client's identity was not read";
    }
  }
  SetCallerIdentityCallsForTesting(nullptr);
  morvane::SetTokenCallsForTesting(nullptr);
}

}  // namespace
