// wintun.dll double: adapters live in the simulated machine of the process's
// state file. Create adds a Wintun adapter (down until a session starts), Open
// finds one by name. As with Wintun itself, an adapter belongs to the handle
// that created it: closing that handle removes the adapter, and so does the
// end of the process that created it (at its normal exit, and, for a process
// that was killed, at the next Create or Open of any process); closing a
// handle from Open leaves the adapter in place. StartSession / EndSession
// bring the adapter up and down, as a process that attaches to it (tun2socks)
// would. Each call is logged to the command
// log as "wintun <Function> <arguments>". The setting "wintun_create_error"
// makes Create fail with that error.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/netsim/command_log.h"
#include "tests/fakes/netsim/default_machine.h"
#include "tests/fakes/netsim/net_model.h"

namespace {

struct Handle {
  unsigned magic = 0x57544e48;
  std::string guid;
  bool created = false;  // made by WintunCreateAdapter: the adapter goes with it
};

// Adapters this process created and has not closed yet.
std::mutex g_mutex;
std::set<std::string>& Created() {
  static std::set<std::string>* created = new std::set<std::string>;  // still there at process detach
  return *created;
}

// Which process created an adapter, kept in the machine's settings.
std::string CreatorKey(const std::string& guid) { return "wintun_creator_" + guid; }

void RemoveAdapter(netsim::Machine& m, const std::string& guid) {
  for (size_t i = 0; i < m.adapters.size(); ++i) {
    if (m.adapters[i].guid != guid) continue;
    const std::string name = m.adapters[i].name;
    const uint32_t index = m.adapters[i].index;
    m.adapters.erase(m.adapters.begin() + static_cast<long>(i));
    std::vector<netsim::Route> routes;
    for (const auto& r : m.routes)
      if (r.if_index != index) routes.push_back(r);
    m.routes = routes;
    std::vector<netsim::Profile> profiles;
    for (const auto& p : m.profiles)
      if (p.adapter != name) profiles.push_back(p);
    m.profiles = profiles;
    break;
  }
  m.settings.erase(CreatorKey(guid));
}

bool ProcessRuns(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return false;
  DWORD code = 0;
  bool runs = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  CloseHandle(p);
  return runs;
}

// The adapters of creators that died without closing them.
void RemoveAdaptersOfEndedCreators(netsim::Machine& m) {
  std::vector<std::string> gone;
  for (const auto& [key, value] : m.settings) {
    if (key.rfind("wintun_creator_", 0) != 0) continue;
    DWORD pid = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    if (pid != GetCurrentProcessId() && !ProcessRuns(pid)) gone.push_back(key.substr(15));
  }
  for (const auto& guid : gone) RemoveAdapter(m, guid);
}

std::string Narrow(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n) - 1);
  return s;
}

std::string GuidText(const GUID* g) {
  if (!g) return {};
  char buf[40];
  std::snprintf(buf, sizeof(buf), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g->Data1), g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2],
                g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
  return buf;
}

Handle* Valid(void* h) {
  auto* p = static_cast<Handle*>(h);
  return p && p->magic == 0x57544e48 ? p : nullptr;
}

bool IsWintun(const netsim::Adapter& a) { return a.instance_id.rfind("SWD\\Wintun\\", 0) == 0; }

}  // namespace

extern "C" {

void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) {
  std::string n = Narrow(name), t = Narrow(tunnelType), g = GuidText(requestedGuid);
  netsim::AppendCommandLog("wintun WintunCreateAdapter " + n + " " + t + " " + g);
  if (n.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD error = 0;
  std::string guid;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    RemoveAdaptersOfEndedCreators(m);
    std::string fail = m.Setting("wintun_create_error");
    if (!fail.empty()) {
      error = static_cast<DWORD>(std::strtoul(fail.c_str(), nullptr, 10));
      return;
    }
    guid = g.empty() ? netsim::NewGuidText(m) : g;
    if (m.FindByGuid(guid)) {
      error = ERROR_ALREADY_EXISTS;
      return;
    }
    netsim::AddWintunAdapter(m, n, t, guid);
    m.settings[CreatorKey(guid)] = std::to_string(GetCurrentProcessId());
  });
  if (error) {
    SetLastError(error);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Created().insert(guid);
  }
  return new Handle{0x57544e48, guid, true};
}

void* WINAPI WintunOpenAdapter(LPCWSTR name) {
  std::string n = Narrow(name);
  netsim::AppendCommandLog("wintun WintunOpenAdapter " + n);
  std::string guid;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    RemoveAdaptersOfEndedCreators(m);
    const netsim::Adapter* a = m.FindByName(n);
    if (a && IsWintun(*a)) guid = a->guid;
  });
  if (guid.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new Handle{0x57544e48, guid, false};
}

void WINAPI WintunCloseAdapter(void* adapter) {
  Handle* h = Valid(adapter);
  netsim::AppendCommandLog("wintun WintunCloseAdapter " + (h ? h->guid : std::string("(invalid)")));
  if (!h) return;
  if (h->created) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      Created().erase(h->guid);
    }
    const std::string guid = h->guid;
    netsim::UpdateMachine([&](netsim::Machine& m) { RemoveAdapter(m, guid); });
  }
  h->magic = 0;
  delete h;
}

void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  Handle* h = Valid(adapter);
  if (!h || !luid) return;
  netsim::Machine m = netsim::LoadMachine();
  const netsim::Adapter* a = m.FindByGuid(h->guid);
  luid->Value = a ? a->luid : 0;
}

void* WINAPI WintunStartSession(void* adapter, DWORD) {
  Handle* h = Valid(adapter);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  netsim::AppendCommandLog("wintun WintunStartSession " + h->guid);
  bool found = false;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    if (netsim::Adapter* a = m.FindByGuid(h->guid)) {
      a->up = true;
      found = true;
    }
  });
  if (!found) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new Handle{0x57544e48, h->guid, false};
}

void WINAPI WintunEndSession(void* session) {
  Handle* h = Valid(session);
  if (!h) return;
  netsim::AppendCommandLog("wintun WintunEndSession " + h->guid);
  netsim::UpdateMachine([&](netsim::Machine& m) {
    if (netsim::Adapter* a = m.FindByGuid(h->guid)) a->up = false;
  });
  h->magic = 0;
  delete h;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // The process ends (or unloads us) with adapters it created still open:
  // they go with it.
  if (reason == DLL_PROCESS_DETACH) {
    std::set<std::string> left;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      left.swap(Created());
    }
    if (!left.empty()) {
      netsim::UpdateMachine([&](netsim::Machine& m) {
        for (const auto& guid : left) RemoveAdapter(m, guid);
      });
    }
  }
  return TRUE;
}

}  // extern "C"
