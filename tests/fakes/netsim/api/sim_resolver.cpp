// Name resolution from the machine's resolver entries. "localhost" goes to
// the real resolver; any other name not listed does not resolve.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "tests/fakes/netsim/api/sim_internal.h"
#include "tests/fakes/netsim/net_model.h"

namespace netsim::detail {

namespace {

// Guards g_ours, since lookups and frees may come from different threads.
std::mutex g_mutex;
// Holds the head of each list returned here, so freeing can send every other list to Winsock's
// freeaddrinfo.
std::set<addrinfo*> g_ours;  // lists this table allocated (the others came from Winsock)

// ASCII-only lowercasing makes the resolver lookup case-insensitive.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Returns IPv4 results only. A hint asking for another family, or entries that are all non-IPv4,
// give WSAHOST_NOT_FOUND. Canonical names and flags stay zero.
INT WSAAPI SimGetaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
  if (!result) return WSA_INVALID_PARAMETER;
  *result = nullptr;
  if (!node) return ::getaddrinfo(node, service, hints, result);
  std::string name = Lower(node);
  if (name == "localhost") return ::getaddrinfo(node, service, hints, result);
  Machine m = LoadMachine();
  auto it = m.resolver.find(name);
  if (it == m.resolver.end() || it->second.empty()) return WSAHOST_NOT_FOUND;
  if (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return WSAHOST_NOT_FOUND;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const std::string& a : it->second) {
    uint32_t v = 0;
    if (!ParseIPv4(a, v)) continue;
    auto* ai = new addrinfo{};
    auto* sin = new sockaddr_in{};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(v);
    ai->ai_family = AF_INET;
    ai->ai_socktype = hints ? hints->ai_socktype : 0;
    ai->ai_protocol = hints ? hints->ai_protocol : 0;
    ai->ai_addrlen = sizeof(sockaddr_in);
    ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
    *tail = ai;
    tail = &ai->ai_next;
  }
  if (!head) return WSAHOST_NOT_FOUND;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ours.insert(head);
  *result = head;
  return 0;
}

// The list must be passed by its head, because only heads are recorded.
VOID WSAAPI SimFreeaddrinfo(PADDRINFOA list) {
  if (!list) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ours.erase(list) == 0) {
      ::freeaddrinfo(list);
      return;
    }
  }
  while (list) {
    addrinfo* next = list->ai_next;
    // Every node owns one sockaddr_in allocated with new, so the node and its sockaddr are deleted
    // together.
    delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
    delete list;
    list = next;
  }
}

}  // namespace

// Both slots are set together, so a list returned by one is always freed by the other.
void FillResolver(NetApi& api) {
  api.getaddrinfo = SimGetaddrinfo;
  api.freeaddrinfo = SimFreeaddrinfo;
}

}  // namespace netsim::detail
