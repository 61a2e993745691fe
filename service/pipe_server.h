// The server end of "\\.\pipe\MorvaneTunnel": one instance, held from the
// server's start to its return, one verified caller and one request per
// connection, served on the pipe thread.
#pragma once

#include <windows.h>

#include <atomic>

// The pipe's security: LocalSystem owns it; SYSTEM has all access, the
// Users and Authenticated Users read and write but may not create an
// instance of the name; network logons are denied.
extern const wchar_t kPipeSecurityDescriptor[];

// Serves connections until `*stop` is set (null: for ever). Starts the owner
// watch on its first call in the process.
void RunPipeServer(const std::atomic<bool>* stop);

// Serves one connection and always disconnects `pipe`, which stays open for
// the next one. After a rejected caller it pauses (the reject throttle). A
// whole request whose held caller is not confirmed as the pipe's own client
// (ConfirmPipeCaller) is answered "ERR:" and not served.
void HandlePipeClient(HANDLE pipe);

// Releases a pending connect so that the loop sees the stop flag.
void WakePipeServer();
