/*
 * Simulates the Windows Filtering Platform engine calls for tests, keeping providers, sublayers,
 * filters, dynamic sessions and injected failures in the "wfp" section of the shared state file so
 * every process of a test sees them. Each call in the table WfpSimApi hands out loads that section
 * under the cross-process lock through WithState, drops the objects of sessions whose process is
 * gone, applies its change and writes the section back. Engine and enumeration handles, and each
 * transaction's pending objects, exist only inside one process, in maps guarded by g_mutex; a
 * commit moves the pending objects into the shared state. WfpPermits classifies a flow against the
 * stored ALE connect filters, and WfpFailCall queues failures that later calls consume.
 */
#include "tests/fakes/netsim/wfp_sim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <sstream>

#include "engine/leak/wfp_defs.h"
#include "tests/fakes/netsim/sim_state.h"

namespace netsim {

namespace {

const char kSection[] = "wfp";

// ---- text encoding of the state ------------------------------------------

std::string Hex(const std::string& bytes) {
  // Two lowercase hex digits per byte, high nibble first: bytes 0x0a 0x1b give "0a1b".
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  // An empty value is written as "-" so every field stays a non-empty token; the space-separated
  // reads in ParseState would otherwise skip it and misalign the remaining fields.
  return out.empty() ? "-" : out;
}

std::string Unhex(const std::string& text) {
  std::string out;
  if (text == "-") return out;
  // Reads whole pairs only; an odd trailing digit is ignored.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

std::string WideBytes(const std::wstring& w) {
  // Raw wchar_t storage, two bytes per character on Windows, so names round-trip without any text
  // conversion.
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

std::wstring BytesWide(const std::string& b) {
  // Integer division drops an odd trailing byte.
  std::wstring w(b.size() / sizeof(wchar_t), L'\0');
  if (!w.empty()) std::memcpy(&w[0], b.data(), w.size() * sizeof(wchar_t));
  return w;
}

std::string GuidText(const GUID& g) {
  char buf[40];
  // Prints the GUID without braces, the same shape ParseGuid reads back.
  snprintf(buf, sizeof(buf), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
           g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

GUID ParseGuid(const std::string& s) {
  // Zero-initialised so that fields sscanf cannot read stay zero on malformed text.
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  sscanf(s.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
         &b[4], &b[5], &b[6], &b[7]);
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

struct Session {
  // "pid.counter" for a dynamic session, for example "4120.1" for the first one that process 4120
  // opens.
  std::string id;
  DWORD pid = 0;
  // Creation time of the owning process, compared by SessionAlive so that a later process reusing
  // the same pid does not keep the session alive.
  unsigned long long created = 0;
};

struct FailRule {
  std::string function;
  // Number of matching calls that still succeed before this rule fires.
  int skip = 0;
  uint32_t code = 0;
};

struct State {
  // Filter ids come from this counter in the shared state, so ids stay unique across every process
  // of the test.
  uint64_t nextId = 1;
  std::vector<Session> sessions;
  WfpObjects objects;
  std::vector<FailRule> fails;
};

std::string FormatCondition(const WfpConditionRecord& c) {
  // Six comma-separated fields; none of them can contain a comma or a space, so a condition is one
  // token on a filter line.
  return GuidText(c.field) + "," + std::to_string(c.match) + "," + std::to_string(c.type) + "," +
         std::to_string(c.number) + "," + std::to_string(c.mask) + "," + Hex(c.bytes);
}

WfpConditionRecord ParseCondition(const std::string& text) {
  WfpConditionRecord c;
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string p;
  while (std::getline(ss, p, ',')) parts.push_back(p);
  // A token with any other field count yields a default record rather than partial values.
  if (parts.size() != 6) return c;
  c.field = ParseGuid(parts[0]);
  c.match = std::atoi(parts[1].c_str());
  c.type = std::atoi(parts[2].c_str());
  c.number = std::strtoull(parts[3].c_str(), nullptr, 10);
  c.mask = static_cast<uint32_t>(std::strtoul(parts[4].c_str(), nullptr, 10));
  c.bytes = Unhex(parts[5]);
  return c;
}

State ParseState(const std::string& body) {
  State st;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    // The first word of each line selects the record kind; lines of any other kind are ignored.
    ls >> kind;
    if (kind == "next-id") {
      ls >> st.nextId;
    } else if (kind == "session") {
      Session s;
      ls >> s.id >> s.pid >> s.created;
      st.sessions.push_back(s);
    } else if (kind == "provider") {
      WfpProviderRecord p;
      std::string key, name;
      ls >> p.session >> key >> name;
      p.key = ParseGuid(key);
      p.name = BytesWide(Unhex(name));
      st.objects.providers.push_back(p);
    } else if (kind == "sublayer") {
      WfpSublayerRecord s;
      std::string key, name;
      ls >> s.session >> key >> s.weight >> name;
      s.key = ParseGuid(key);
      s.name = BytesWide(Unhex(name));
      st.objects.sublayers.push_back(s);
    } else if (kind == "filter") {
      WfpFilterRecord f;
      std::string layer, sublayer, action, name;
      size_t n = 0;
      // n is the count of condition tokens that follow the fixed fields of the line.
      ls >> f.session >> f.id >> layer >> sublayer >> f.weight >> action >> f.flags >> name >> n;
      f.layer = ParseGuid(layer);
      f.sublayer = ParseGuid(sublayer);
      f.permit = action == "permit";
      f.name = BytesWide(Unhex(name));
      for (size_t i = 0; i < n; ++i) {
        std::string c;
        ls >> c;
        f.conditions.push_back(ParseCondition(c));
      }
      st.objects.filters.push_back(f);
    } else if (kind == "fail") {
      FailRule r;
      ls >> r.function >> r.skip >> r.code;
      st.fails.push_back(r);
    }
  }
  return st;
}

std::string FormatState(const State& st) {
  std::ostringstream out;
  // Kinds are written in a fixed order and each vector keeps its own order, so parsing and
  // formatting again gives the same text.
  out << "next-id " << st.nextId << "\n";
  for (const Session& s : st.sessions) out << "session " << s.id << " " << s.pid << " " << s.created << "\n";
  for (const auto& p : st.objects.providers) {
    out << "provider " << p.session << " " << GuidText(p.key) << " " << Hex(WideBytes(p.name)) << "\n";
  }
  for (const auto& s : st.objects.sublayers) {
    out << "sublayer " << s.session << " " << GuidText(s.key) << " " << s.weight << " "
        << Hex(WideBytes(s.name)) << "\n";
  }
  for (const auto& f : st.objects.filters) {
    out << "filter " << f.session << " " << f.id << " " << GuidText(f.layer) << " " << GuidText(f.sublayer)
        << " " << f.weight << " " << (f.permit ? "permit" : "block") << " " << f.flags << " "
        << Hex(WideBytes(f.name)) << " " << f.conditions.size();
    for (const auto& c : f.conditions) out << " " << FormatCondition(c);
    out << "\n";
  }
  for (const FailRule& r : st.fails) out << "fail " << r.function << " " << r.skip << " " << r.code << "\n";
  return out.str();
}

unsigned long long ProcessCreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  // Joins the two halves of the FILETIME into one 64-bit value; 0 when the times cannot be read.
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool SessionAlive(const Session& s) {
  // The calling process is alive by definition, so no handle needs to be opened for it.
  if (s.pid == GetCurrentProcessId()) return true;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.pid);
  if (!h) return false;
  DWORD code = 0;
  // Alive only while the process has not exited and is the same process that opened the session.
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE && ProcessCreationTime(h) == s.created;
  CloseHandle(h);
  return alive;
}

// Removes every filter, sublayer and provider tagged with the session. Objects added from engines
// without a dynamic session carry "-", which never appears in sessions, so pruning never removes
// them.
void DropSessionObjects(State& st, const std::string& sid) {
  auto& o = st.objects;
  o.filters.erase(std::remove_if(o.filters.begin(), o.filters.end(),
                                 [&](const WfpFilterRecord& f) { return f.session == sid; }),
                  o.filters.end());
  o.sublayers.erase(std::remove_if(o.sublayers.begin(), o.sublayers.end(),
                                   [&](const WfpSublayerRecord& s) { return s.session == sid; }),
                    o.sublayers.end());
  o.providers.erase(std::remove_if(o.providers.begin(), o.providers.end(),
                                   [&](const WfpProviderRecord& p) { return p.session == sid; }),
                    o.providers.end());
}

void PruneDeadSessions(State& st) {
  std::vector<Session> alive;
  for (const Session& s : st.sessions) {
    if (SessionAlive(s)) {
      alive.push_back(s);
    } else {
      DropSessionObjects(st, s.id);
    }
  }
  // Sessions whose process is gone are dropped together with their objects, which is how a crashed
  // test process stops leaving filters behind.
  st.sessions = alive;
}

// Runs fn on the state under the cross-process lock and writes it back.
template <typename Fn>
void WithState(Fn fn) {
  // With no state file configured Update does not run the lambda, so fn never runs either:
  // InjectedFailure then returns 0 and WfpSnapshot returns no objects.
  Update([&](Sections& sections) {
    State st = ParseState(sections[kSection]);
    // Pruning runs on every access, before fn, so no call ever sees objects of a dead session.
    PruneDeadSessions(st);
    fn(st);
    sections[kSection] = FormatState(st);
  });
}

// Consumes a failure rule for the function; the code to fail with, or 0.
DWORD InjectedFailure(const char* function) {
  DWORD code = 0;
  WithState([&](State& st) {
    // Only the first rule naming the function is consulted per call. With skip 2, the first two
    // calls decrement it and succeed, and the third returns the code and removes the rule.
    for (size_t i = 0; i < st.fails.size(); ++i) {
      if (st.fails[i].function != function) continue;
      if (st.fails[i].skip > 0) {
        --st.fails[i].skip;
      } else {
        code = st.fails[i].code;
        st.fails.erase(st.fails.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  });
  return code;
}

// ---- engine handles of this process ---------------------------------------

struct Pending {
  std::vector<WfpProviderRecord> providers;
  std::vector<WfpSublayerRecord> sublayers;
  std::vector<WfpFilterRecord> filters;
};

struct Engine {
  // Session id that new objects are tagged with.
  std::string session;  // "-" without a dynamic session
  bool inTransaction = false;
  // Objects added while inTransaction; they reach the shared state only on commit.
  Pending pending;
};

struct EnumState {
  // Copy of the matching filters taken when the handle was created; later changes to the state are
  // not seen through this handle.
  std::vector<WfpFilterRecord> filters;
  // Index of the first filter not yet returned by SimFilterEnum.
  size_t next = 0;
};

std::mutex g_mutex;
std::map<uintptr_t, Engine> g_engines;
std::map<uintptr_t, EnumState> g_enums;
// Engine and enumeration handles are drawn from this one counter, so the two kinds of handle never
// share a value.
uintptr_t g_nextHandle = 0x5f570000;
// Per-process counter for the second part of dynamic session ids.
int g_nextSession = 1;

Engine* FindEngine(HANDLE h) {
  auto it = g_engines.find(reinterpret_cast<uintptr_t>(h));
  return it == g_engines.end() ? nullptr : &it->second;
}

constexpr DWORD kInvalidHandle = ERROR_INVALID_HANDLE;
constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;
constexpr DWORD kAlreadyExists = static_cast<DWORD>(FWP_E_ALREADY_EXISTS);
constexpr DWORD kNotFound = static_cast<DWORD>(FWP_E_NOT_FOUND);
constexpr DWORD kFilterNotFound = static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
constexpr DWORD kSublayerNotFound = static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND);
constexpr DWORD kInUse = static_cast<DWORD>(FWP_E_IN_USE);
constexpr DWORD kNoTransaction = static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS);
constexpr DWORD kTransactionInProgress = static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS);

std::wstring Name(const FWPM_DISPLAY_DATA0& d) { return d.name ? d.name : L""; }

// Effective weight of a filter within its sublayer.
bool FilterWeight(const FWP_VALUE0& w, uint64_t* out) {
  // A one-byte weight w becomes w << 60, for example 3 gives 0x3000000000000000, so it ranks above
  // any explicit 64-bit weight below that; values above 15 and a null 64-bit pointer are rejected.
  switch (w.type) {
    case FWP_EMPTY:
      *out = 0;
      return true;
    case FWP_UINT8:
      if (w.uint8 > 15) return false;
      *out = static_cast<uint64_t>(w.uint8) << 60;
      return true;
    case FWP_UINT64:
      if (!w.uint64) return false;
      *out = *w.uint64;
      return true;
    default:
      return false;
  }
}

bool RecordCondition(const FWPM_FILTER_CONDITION0& c, WfpConditionRecord* out) {
  out->field = c.fieldKey;
  out->match = c.matchType;
  out->type = c.conditionValue.type;
  // Only equality and inequality are stored; any other match type makes the whole filter invalid.
  if (c.matchType != FWP_MATCH_EQUAL && c.matchType != FWP_MATCH_NOT_EQUAL) return false;
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  switch (v.type) {
    case FWP_UINT8:
      out->number = v.uint8;
      return true;
    case FWP_UINT16:
      out->number = v.uint16;
      return true;
    case FWP_UINT32:
      out->number = v.uint32;
      return true;
    case FWP_UINT64:
      if (!v.uint64) return false;
      out->number = *v.uint64;
      return true;
    case FWP_BYTE_BLOB_TYPE:
      // A null blob, or a null data pointer with a non-zero size, is rejected; an empty blob is
      // accepted.
      if (!v.byteBlob || (v.byteBlob->size && !v.byteBlob->data)) return false;
      out->bytes.assign(reinterpret_cast<const char*>(v.byteBlob->data), v.byteBlob->size);
      return true;
    case FWP_BYTE_ARRAY16_TYPE:
      if (!v.byteArray16) return false;
      out->bytes.assign(reinterpret_cast<const char*>(v.byteArray16->byteArray16), 16);
      return true;
    case FWP_V4_ADDR_MASK:
      if (!v.v4AddrMask) return false;
      out->number = v.v4AddrMask->addr;
      out->mask = v.v4AddrMask->mask;
      return true;
    default:
      return false;
  }
}

template <typename T, typename Pred>
bool AnyOf(const std::vector<T>& v, Pred p) {
  return std::any_of(v.begin(), v.end(), p);
}

// ---- the call table ------------------------------------------------------

DWORD WINAPI SimEngineOpen(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0* session,
                           HANDLE* engine) {
  if (!engine) return kInvalidParameter;
  *engine = nullptr;
  // Injected failures are checked before any validation of the engine handle, so a queued failure
  // fires even on a bad handle.
  if (DWORD f = InjectedFailure("FwpmEngineOpen0")) return f;
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine e;
  e.session = "-";
  // Only a dynamic session is recorded in the shared state; its objects are removed when the
  // engine closes or when its process is found dead.
  if (session && (session->flags & wfp::kSessionFlagDynamic)) {
    Session s;
    s.pid = GetCurrentProcessId();
    s.created = ProcessCreationTime(GetCurrentProcess());
    s.id = std::to_string(s.pid) + "." + std::to_string(g_nextSession++);
    e.session = s.id;
    // Recording the session takes the file lock while g_mutex is held.
    WithState([&](State& st) { st.sessions.push_back(s); });
  }
  uintptr_t h = g_nextHandle++;
  g_engines[h] = e;
  *engine = reinterpret_cast<HANDLE>(h);
  return 0;
}

DWORD WINAPI SimEngineClose(HANDLE engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = FindEngine(engine);
  if (!e) return kInvalidHandle;
  std::string sid = e->session;
  g_engines.erase(reinterpret_cast<uintptr_t>(engine));
  // Closing a dynamic engine removes its committed objects as well; pending objects go away with
  // the engine entry.
  if (sid != "-") {
    WithState([&](State& st) {
      DropSessionObjects(st, sid);
      st.sessions.erase(std::remove_if(st.sessions.begin(), st.sessions.end(),
                                       [&](const Session& s) { return s.id == sid; }),
                        st.sessions.end());
    });
  }
  return 0;
}

DWORD WINAPI SimTransactionBegin(HANDLE engine, UINT32) {
  if (DWORD f = InjectedFailure("FwpmTransactionBegin0")) return f;
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = FindEngine(engine);
  if (!e) return kInvalidHandle;
  if (e->inTransaction) return kTransactionInProgress;
  e->inTransaction = true;
  // Starts with an empty pending set, even if a previous transaction left one.
  e->pending = Pending{};
  return 0;
}

DWORD WINAPI SimTransactionCommit(HANDLE engine) {
  if (DWORD f = InjectedFailure("FwpmTransactionCommit0")) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A failed commit ends the transaction and discards its pending objects; the shared state is
    // left untouched.
    if (Engine* e = FindEngine(engine)) {  // a failed commit rolls the transaction back
      e->inTransaction = false;
      e->pending = Pending{};
    }
    return f;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = FindEngine(engine);
  if (!e) return kInvalidHandle;
  if (!e->inTransaction) return kNoTransaction;
  // Pending objects are appended without another duplicate check; the add calls already checked
  // against both the stored objects and this engine's own pending ones.
  Pending p = std::move(e->pending);
  e->inTransaction = false;
  e->pending = Pending{};
  WithState([&](State& st) {
    // Providers, sublayers, then filters, the order in which they depend on one another.
    for (auto& x : p.providers) st.objects.providers.push_back(x);
    for (auto& x : p.sublayers) st.objects.sublayers.push_back(x);
    for (auto& x : p.filters) st.objects.filters.push_back(x);
  });
  return 0;
}

DWORD WINAPI SimTransactionAbort(HANDLE engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = FindEngine(engine);
  if (!e) return kInvalidHandle;
  if (!e->inTransaction) return kNoTransaction;
  e->inTransaction = false;
  e->pending = Pending{};
  return 0;
}

DWORD WINAPI SimProviderAdd(HANDLE engine, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  if (!provider) return kInvalidParameter;
  if (DWORD f = InjectedFailure("FwpmProviderAdd0")) return f;
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = FindEngine(engine);
  if (!e) return kInvalidHandle;
  WfpProviderRecord rec{e->session, provider->providerKey, Name(provider->displayData)};
  DWORD rc = 0;
  WithState([&](State& st) {
    auto same = [&](const WfpProviderRecord& p) { return SameGuid(p.key, rec.key); };
    // A key is a duplicate if it is already stored or already pending in this engine; pending
    // objects of other processes are not visible here.
    if (AnyOf(st.objects.providers, same) || AnyOf(e->pending.providers, same)) {
      rc = kAlreadyExists;
    } else if (!e->inTransaction) {
      st.objects.providers.push_back(rec);
    }
  });
  // Inside a transaction the record is queued here, after WithState, rather than written to the
  // shared state.
  if (rc == 0 && e->inTransaction) e->pending.providers.push_back(rec);
  return rc;
}

DWORD WINAPI SimSubLayerAdd(HANDLE engine, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR) {
  if (!sublayer) return kInvalidParameter;
  if (DWORD f = InjectedFailure("FwpmSubLayerAdd0")) return f;
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = FindEngine(engine);
  if (!e) return kInvalidHandle;
  WfpSublayerRecord rec{e->session, sublayer->subLayerKey, sublayer->weight, Name(sublayer->displayData)};
  DWORD rc = 0;
  WithState([&](State& st) {
    auto same = [&](const WfpSublayerRecord& s) { return SameGuid(s.key, rec.key); };
    if (AnyOf(st.objects.sublayers, same) || AnyOf(e->pending.sublayers, same)) {
      rc = kAlreadyExists;
    } else if (!e->inTransaction) {
      st.objects.sublayers.push_back(rec);
    }
  });
  if (rc == 0 && e->inTransaction) e->pending.sublayers.push_back(rec);
  return rc;
}

DWORD WINAPI SimFilterAdd(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR, UINT64* id) {
  if (!filter) return kInvalidParameter;
  if (DWORD f = InjectedFailure("FwpmFilterAdd0")) return f;
  WfpFilterRecord rec;
  rec.layer = filter->layerKey;
  rec.sublayer = filter->subLayerKey;
  rec.flags = filter->flags;
  rec.name = Name(filter->displayData);
  if (!FilterWeight(filter->weight, &rec.weight)) return kInvalidParameter;
  if (filter->action.type == FWP_ACTION_PERMIT) {
    rec.permit = true;
  } else if (filter->action.type != FWP_ACTION_BLOCK) {
    return kInvalidParameter;
  }
  if (!SameGuid(rec.layer, wfp::kLayerAleAuthConnectV4) && !SameGuid(rec.layer, wfp::kLayerAleAuthConnectV6)) {
    // Filters on any other layer are rejected.
    return kInvalidParameter;  // the simulation knows the ALE connect layers only
  }
  // Every condition is converted before any lock is taken; a single unsupported one rejects the
  // whole filter.
  if (filter->numFilterConditions && !filter->filterCondition) return kInvalidParameter;
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    WfpConditionRecord c;
    if (!RecordCondition(filter->filterCondition[i], &c)) return kInvalidParameter;
    rec.conditions.push_back(c);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = FindEngine(engine);
  if (!e) return kInvalidHandle;
  rec.session = e->session;
  DWORD rc = 0;
  WithState([&](State& st) {
    auto same = [&](const WfpSublayerRecord& s) { return SameGuid(s.key, rec.sublayer); };
    // The sublayer may be stored already or still pending in this engine's transaction.
    if (!AnyOf(st.objects.sublayers, same) && !AnyOf(e->pending.sublayers, same)) {
      rc = kSublayerNotFound;
      return;
    }
    // The id is taken from the shared counter even inside a transaction, so an aborted transaction
    // still uses up its ids.
    rec.id = st.nextId++;
    if (!e->inTransaction) st.objects.filters.push_back(rec);
  });
  if (rc != 0) return rc;
  if (e->inTransaction) e->pending.filters.push_back(rec);
  if (id) *id = rec.id;
  return 0;
}

DWORD WINAPI SimFilterDeleteById(HANDLE engine, UINT64 id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!FindEngine(engine)) return kInvalidHandle;
  DWORD rc = kFilterNotFound;
  // Deletes act only on stored objects, whatever session created them, and ignore any pending
  // transaction.
  WithState([&](State& st) {
    auto& f = st.objects.filters;
    auto it = std::find_if(f.begin(), f.end(), [&](const WfpFilterRecord& r) { return r.id == id; });
    if (it != f.end()) {
      f.erase(it);
      rc = 0;
    }
  });
  return rc;
}

DWORD WINAPI SimSubLayerDeleteByKey(HANDLE engine, const GUID* key) {
  if (!key) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!FindEngine(engine)) return kInvalidHandle;
  DWORD rc = kSublayerNotFound;
  WithState([&](State& st) {
    auto& s = st.objects.sublayers;
    auto it = std::find_if(s.begin(), s.end(), [&](const WfpSublayerRecord& r) { return SameGuid(r.key, *key); });
    if (it == s.end()) return;
    // A sublayer still named by any stored filter is refused with kInUse and stays in place.
    if (AnyOf(st.objects.filters, [&](const WfpFilterRecord& f) { return SameGuid(f.sublayer, *key); })) {
      rc = kInUse;
      return;
    }
    s.erase(it);
    rc = 0;
  });
  return rc;
}

DWORD WINAPI SimProviderDeleteByKey(HANDLE engine, const GUID* key) {
  if (!key) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!FindEngine(engine)) return kInvalidHandle;
  DWORD rc = kNotFound;
  WithState([&](State& st) {
    auto& p = st.objects.providers;
    auto it = std::find_if(p.begin(), p.end(), [&](const WfpProviderRecord& r) { return SameGuid(r.key, *key); });
    if (it != p.end()) {
      p.erase(it);
      rc = 0;
    }
  });
  return rc;
}

DWORD WINAPI SimFilterCreateEnumHandle(HANDLE engine, const FWPM_FILTER_ENUM_TEMPLATE0* tmpl, HANDLE* enumHandle) {
  if (!enumHandle) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!FindEngine(engine)) return kInvalidHandle;
  EnumState es;
  WithState([&](State& st) {
    for (const auto& f : st.objects.filters) {
      // An all-zero layer key in the template selects filters on every layer.
      if (tmpl && !SameGuid(tmpl->layerKey, GUID{}) && !SameGuid(tmpl->layerKey, f.layer)) continue;
      // A template naming a provider selects no filters at all.
      if (tmpl && tmpl->providerKey) continue;  // our filters carry no provider key
      es.filters.push_back(f);
    }
  });
  uintptr_t h = g_nextHandle++;
  g_enums[h] = std::move(es);
  *enumHandle = reinterpret_cast<HANDLE>(h);
  return 0;
}

// One block of memory per answer, freed by FwpmFreeMemory0.
class Arena {
 public:
  // The block is zero-filled, so every field the copy does not set reads as zero or null; the
  // block is never freed here, and ownership passes to the caller.
  explicit Arena(size_t size) : base_(static_cast<char*>(std::calloc(1, size ? size : 1))), size_(size) {}
  char* base() const { return base_; }
  template <typename T>
  T* Take(size_t count = 1) {
    // Each piece starts on a 16-byte boundary: with 20 bytes used, the next piece starts at offset
    // 32.
    used_ = (used_ + 15) & ~static_cast<size_t>(15);
    T* p = reinterpret_cast<T*>(base_ + used_);
    used_ += sizeof(T) * count;
    // A piece that would run past the block yields nullptr.
    return used_ <= size_ ? p : nullptr;
  }

 private:
  char* base_;
  size_t size_;
  size_t used_ = 0;
};

DWORD WINAPI SimFilterEnum(HANDLE engine, HANDLE enumHandle, UINT32 requested, FWPM_FILTER0*** entries,
                           UINT32* returned) {
  if (!entries || !returned) return kInvalidParameter;
  *entries = nullptr;
  *returned = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!FindEngine(engine)) return kInvalidHandle;
  auto it = g_enums.find(reinterpret_cast<uintptr_t>(enumHandle));
  if (it == g_enums.end()) return kInvalidHandle;
  EnumState& es = it->second;
  // Never more than remain after the cursor: with 5 filters, next at 3 and 10 requested, n is 2.
  size_t n = std::min<size_t>(requested, es.filters.size() - es.next);
  // An exhausted enumeration returns success with no entries and a null list.
  if (n == 0) return 0;
  // The extra bytes added per piece leave room for the 16-byte rounding that each Take applies.
  size_t size = 16 + n * sizeof(FWPM_FILTER0*);
  for (size_t i = 0; i < n; ++i) {
    const auto& f = es.filters[es.next + i];
    size += 32 + sizeof(FWPM_FILTER0) + (f.name.size() + 1) * sizeof(wchar_t);
    for (const auto& c : f.conditions) size += 64 + sizeof(FWPM_FILTER_CONDITION0) + c.bytes.size();
  }
  Arena arena(size);
  // The first Take starts at offset 0, so list is the start of the block and freeing *entries with
  // SimFreeMemory releases the whole answer.
  FWPM_FILTER0** list = arena.Take<FWPM_FILTER0*>(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& f = es.filters[es.next + i];
    FWPM_FILTER0* out = arena.Take<FWPM_FILTER0>();
    wchar_t* name = arena.Take<wchar_t>(f.name.size() + 1);
    std::copy(f.name.begin(), f.name.end(), name);
    out->displayData.name = name;
    out->flags = f.flags;
    out->layerKey = f.layer;
    out->subLayerKey = f.sublayer;
    out->filterId = f.id;
    // Weights are always returned as 64-bit values, so a filter added with a one-byte weight comes
    // back as its shifted value.
    out->weight.type = FWP_UINT64;
    out->weight.uint64 = arena.Take<UINT64>();
    *out->weight.uint64 = f.weight;
    out->action.type = f.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    out->numFilterConditions = static_cast<UINT32>(f.conditions.size());
    out->filterCondition = arena.Take<FWPM_FILTER_CONDITION0>(f.conditions.size());
    for (size_t k = 0; k < f.conditions.size(); ++k) {
      const auto& c = f.conditions[k];
      FWPM_FILTER_CONDITION0& oc = out->filterCondition[k];
      oc.fieldKey = c.field;
      oc.matchType = static_cast<FWP_MATCH_TYPE>(c.match);
      oc.conditionValue.type = static_cast<FWP_DATA_TYPE>(c.type);
      switch (c.type) {
        case FWP_UINT8: oc.conditionValue.uint8 = static_cast<UINT8>(c.number); break;
        case FWP_UINT16: oc.conditionValue.uint16 = static_cast<UINT16>(c.number); break;
        case FWP_UINT32: oc.conditionValue.uint32 = static_cast<UINT32>(c.number); break;
        case FWP_UINT64:
          oc.conditionValue.uint64 = arena.Take<UINT64>();
          *oc.conditionValue.uint64 = c.number;
          break;
        case FWP_BYTE_BLOB_TYPE: {
          FWP_BYTE_BLOB* b = arena.Take<FWP_BYTE_BLOB>();
          b->size = static_cast<UINT32>(c.bytes.size());
          b->data = reinterpret_cast<UINT8*>(arena.Take<char>(c.bytes.size()));
          std::memcpy(b->data, c.bytes.data(), c.bytes.size());
          oc.conditionValue.byteBlob = b;
          break;
        }
        case FWP_BYTE_ARRAY16_TYPE: {
          FWP_BYTE_ARRAY16* a = arena.Take<FWP_BYTE_ARRAY16>();
          // Copies at most 16 bytes; a shorter stored value leaves the rest zero.
          std::memcpy(a->byteArray16, c.bytes.data(), std::min<size_t>(16, c.bytes.size()));
          oc.conditionValue.byteArray16 = a;
          break;
        }
        case FWP_V4_ADDR_MASK: {
          FWP_V4_ADDR_AND_MASK* m = arena.Take<FWP_V4_ADDR_AND_MASK>();
          m->addr = static_cast<UINT32>(c.number);
          m->mask = c.mask;
          oc.conditionValue.v4AddrMask = m;
          break;
        }
        default: break;
      }
    }
    list[i] = out;
  }
  // The cursor advances only after a successful copy, so the next call continues where this one
  // ended.
  es.next += n;
  *entries = list;
  *returned = static_cast<UINT32>(n);
  return 0;
}

DWORD WINAPI SimFilterDestroyEnumHandle(HANDLE engine, HANDLE enumHandle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!FindEngine(engine)) return kInvalidHandle;
  return g_enums.erase(reinterpret_cast<uintptr_t>(enumHandle)) ? 0 : kInvalidHandle;
}

void WINAPI SimFreeMemory(void** p) {
  if (p && *p) {
    std::free(*p);
    *p = nullptr;
  }
}

DWORD WINAPI SimGetAppIdFromFileName(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  if (!fileName || !appId) return kInvalidParameter;
  *appId = nullptr;
  // A missing file fails with the system error from GetFileAttributesW.
  if (GetFileAttributesW(fileName) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // The id is the lowercased path with a terminating null, as raw wide bytes, the same form
  // WfpPermits builds from a flow.
  std::string bytes = WfpAppIdBytes(fileName);
  Arena arena(sizeof(FWP_BYTE_BLOB) + bytes.size() + 32);
  FWP_BYTE_BLOB* blob = arena.Take<FWP_BYTE_BLOB>();
  blob->size = static_cast<UINT32>(bytes.size());
  blob->data = reinterpret_cast<UINT8*>(arena.Take<char>(bytes.size()));
  std::memcpy(blob->data, bytes.data(), bytes.size());
  *appId = blob;
  return 0;
}

// The initialisers follow the order of WfpApi's members, so each function lands in the member that
// order assigns to it.
const WfpApi kSimApi = {
    &SimEngineOpen,          &SimEngineClose,        &SimTransactionBegin,
    &SimTransactionCommit,   &SimTransactionAbort,   &SimProviderAdd,
    &SimProviderDeleteByKey, &SimSubLayerAdd,        &SimSubLayerDeleteByKey,
    &SimFilterAdd,           &SimFilterDeleteById,   &SimFilterCreateEnumHandle,
    &SimFilterEnum,          &SimFilterDestroyEnumHandle, &SimFreeMemory,
    &SimGetAppIdFromFileName,
};

// ---- classification ------------------------------------------------------

bool ConditionMatches(const WfpConditionRecord& c, const WfpFlow& flow, const std::string& appId) {
  bool equal = false;
  if (SameGuid(c.field, wfp::kConditionIpProtocol) && c.type == FWP_UINT8) {
    equal = c.number == flow.protocol;
  } else if (SameGuid(c.field, wfp::kConditionIpRemotePort) && c.type == FWP_UINT16) {
    equal = c.number == flow.remotePort;
  } else if (SameGuid(c.field, wfp::kConditionIpRemoteAddress) && !flow.ipv6 && c.type == FWP_UINT32) {
    equal = c.number == flow.remoteV4;
  } else if (SameGuid(c.field, wfp::kConditionIpRemoteAddress) && !flow.ipv6 && c.type == FWP_V4_ADDR_MASK) {
    // Compares under the mask: flow 0x0A010203 against address 0x0A000000 with mask 0xFF000000
    // gives 0x0A000000 on both sides, a match.
    equal = (flow.remoteV4 & c.mask) == (static_cast<uint32_t>(c.number) & c.mask);
  } else if (SameGuid(c.field, wfp::kConditionIpRemoteAddress) && flow.ipv6 && c.type == FWP_BYTE_ARRAY16_TYPE) {
    equal = c.bytes == std::string(reinterpret_cast<const char*>(flow.remoteV6.data()), 16);
  } else if (SameGuid(c.field, wfp::kConditionIpLocalInterface) && c.type == FWP_UINT64) {
    equal = c.number == flow.localInterfaceLuid;
  } else if (SameGuid(c.field, wfp::kConditionAleAppId) && c.type == FWP_BYTE_BLOB_TYPE) {
    equal = c.bytes == appId;
  } else {
    // This holds for NOT_EQUAL as well: an unsupported field or type fails the filter instead of
    // being inverted.
    return false;  // a field this layer does not offer never matches
  }
  // NOT_EQUAL inverts the comparison.
  return c.match == FWP_MATCH_EQUAL ? equal : !equal;
}

// Conditions on one field are alternatives; different fields must all hold.
bool FilterMatches(const WfpFilterRecord& f, const WfpFlow& flow, const std::string& appId) {
  std::vector<GUID> fields;
  for (const auto& c : f.conditions) {
    // Lists the distinct fields in order of first appearance.
    if (!AnyOf(fields, [&](const GUID& g) { return SameGuid(g, c.field); })) fields.push_back(c.field);
  }
  for (const GUID& field : fields) {
    bool any = false;
    for (const auto& c : f.conditions) {
      if (SameGuid(c.field, field) && ConditionMatches(c, flow, appId)) any = true;
    }
    // A filter with no conditions has no fields and matches every flow. With protocol 6, protocol
    // 17 and remote port 53, a flow needs either protocol and port 53.
    if (!any) return false;
  }
  return true;
}

}  // namespace

const WfpApi* WfpSimApi() { return &kSimApi; }

std::string WfpAppIdBytes(const std::wstring& path) {
  std::wstring lower;
  // The same lowercase form for every caller, so two spellings of one path differing only in case
  // give the same id.
  for (wchar_t c : path) lower += static_cast<wchar_t>(std::towlower(c));
  lower.push_back(L'\0');
  return WideBytes(lower);
}

WfpObjects WfpSnapshot() {
  WfpObjects out;
  // Reading goes through WithState, so it also prunes dead sessions and writes the section back.
  WithState([&](State& st) { out = st.objects; });
  return out;
}

bool WfpPermits(const WfpFlow& flow) {
  WfpObjects o = WfpSnapshot();
  const GUID& layer = flow.ipv6 ? wfp::kLayerAleAuthConnectV6 : wfp::kLayerAleAuthConnectV4;
  std::string appId = WfpAppIdBytes(flow.appPath);

  std::vector<WfpSublayerRecord> sublayers = o.sublayers;
  // Heavier sublayers are evaluated first, and stable_sort keeps the stored order among equal
  // weights. Filters whose sublayer is not stored are never evaluated.
  std::stable_sort(sublayers.begin(), sublayers.end(),
                   [](const WfpSublayerRecord& a, const WfpSublayerRecord& b) { return a.weight > b.weight; });
  bool hardPermit = false;
  for (const auto& s : sublayers) {
    std::vector<const WfpFilterRecord*> filters;
    for (const auto& f : o.filters) {
      if (SameGuid(f.layer, layer) && SameGuid(f.sublayer, s.key)) filters.push_back(&f);
    }
    std::stable_sort(filters.begin(), filters.end(), [](const WfpFilterRecord* a, const WfpFilterRecord* b) {
      // Within a sublayer, heavier filters come first, and the lower id wins among equal weights.
      return a->weight != b->weight ? a->weight > b->weight : a->id < b->id;
    });
    for (const WfpFilterRecord* f : filters) {
      if (!FilterMatches(*f, flow, appId)) continue;
      if (f->permit) {
        // A permit without kFilterFlagClearActionRight lets later sublayers still block; with the
        // flag set, a block in any later sublayer is ignored.
        if (f->flags & wfp::kFilterFlagClearActionRight) hardPermit = true;
      } else if (!hardPermit) {
        // The first block that no earlier flagged permit overrides decides the flow.
        return false;
      }
      break;  // the first match decides for this sublayer
    }
  }
  // A flow that no filter blocks is permitted.
  return true;
}

void WfpFailCall(const std::string& function, uint32_t code, int skip) {
  // The rule is added after any existing rules for the same function, so it fires only once the
  // earlier ones have been used up.
  WithState([&](State& st) { st.fails.push_back({function, skip, code}); });
}

void WfpReset() {
  // Removes the whole section: objects, sessions, the id counter and pending failure rules.
  Update([](Sections& sections) { sections.erase(kSection); });
}

}  // namespace netsim
