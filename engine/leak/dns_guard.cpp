#include "engine/leak/dns_guard.h"

#include "engine/common/exit_teardown.h"
#include "engine/leak/wfp_api.h"
#include "engine/leak/wfp_defs.h"
#include "engine/log/tunnel_log.h"

namespace {

constexpr uint8_t kUdp = 17;
constexpr uint8_t kTcp = 6;
constexpr uint32_t kGooglePublicDns = 0x08080808;      // 8.8.8.8
constexpr uint32_t kCloudflarePublicDns = 0x01010101;  // 1.1.1.1
constexpr uint8_t kPermitWeight = 15;
constexpr uint8_t kBlockWeight = 8;

const wchar_t kPermitName[] = L"Morvane allow Xray DNS bypass";
const wchar_t kDnsBlockName[] = L"Morvane DNS leak guard";
const wchar_t kIpv6BlockName[] = L"Morvane IPv6 leak guard";
const wchar_t kResolverBlockName[] = L"Morvane resolver guard";
const wchar_t kLoopbackPermitName[] = L"Morvane allow loopback";
constexpr uint32_t kLoopbackNet = 0x7F000000;   // 127.0.0.0
constexpr uint32_t kLoopbackMask = 0xFF000000;  // /8

std::string Code(DWORD code) { return std::to_string(static_cast<unsigned long>(code)); }

GuardFilterDesc Permit(uint32_t address, uint8_t protocol) {
  return {GuardFilterKind::kDnsPermit, kPermitName, false, protocol, 53, address, true, false, true,
          kPermitWeight};
}

GuardFilterDesc DnsBlock(bool ipv6, uint8_t protocol) {
  return {GuardFilterKind::kDnsBlock, kDnsBlockName, ipv6, protocol, 53, 0, false, true, false,
          kBlockWeight};
}

// Any protocol and port to a resolver, on every interface, from any program
// but Xray: DNS over HTTPS or TLS would leave past the tunnel on its host route.
GuardFilterDesc ResolverBlock(uint32_t address) {
  GuardFilterDesc d{GuardFilterKind::kResolverBlock, kResolverBlockName, false, 0, 0, address, false, false,
                    false, kBlockWeight};
  d.exceptXray = true;
  return d;
}

// Loopback never leaves the machine; the blocks above would otherwise catch
// it (::1 is not the tunnel's interface, nor is a local resolver on 127.0.0.1).
GuardFilterDesc LoopbackPermit(bool ipv6) {
  GuardFilterDesc d{GuardFilterKind::kLoopbackPermit, kLoopbackPermitName, ipv6, 0, 0, 0, false, false, true,
                    kPermitWeight};
  if (ipv6) {
    d.remoteV6Loopback = true;
  } else {
    d.remoteV4 = kLoopbackNet;
    d.remoteV4Mask = kLoopbackMask;
  }
  return d;
}

// Frees what FwpmGetAppIdFromFileName0 handed out.
class AppIdBlob {
 public:
  AppIdBlob() = default;
  ~AppIdBlob() {
    if (blob_) Wfp().FwpmFreeMemory0(reinterpret_cast<void**>(&blob_));
  }
  AppIdBlob(const AppIdBlob&) = delete;
  AppIdBlob& operator=(const AppIdBlob&) = delete;
  FWP_BYTE_BLOB** out() { return &blob_; }
  const FWP_BYTE_BLOB* get() const { return blob_; }

 private:
  FWP_BYTE_BLOB* blob_ = nullptr;
};

}  // namespace

std::vector<GuardFilterDesc> DnsGuardFilterList() {
  return {
      Permit(kGooglePublicDns, kUdp),
      Permit(kGooglePublicDns, kTcp),
      Permit(kCloudflarePublicDns, kUdp),
      Permit(kCloudflarePublicDns, kTcp),
      DnsBlock(false, kUdp),
      DnsBlock(false, kTcp),
      DnsBlock(true, kUdp),
      DnsBlock(true, kTcp),
      {GuardFilterKind::kIpv6Block, kIpv6BlockName, true, 0, 0, 0, false, true, false, kBlockWeight},
      ResolverBlock(kGooglePublicDns),
      ResolverBlock(kCloudflarePublicDns),
      LoopbackPermit(false),
      LoopbackPermit(true),
  };
}

DnsGuard& DnsGuard::Instance() {
  static DnsGuard guard;
  return guard;
}

DnsGuard::~DnsGuard() {
  // Under the loader lock of an unloading library nothing is removed: the
  // filters live in a dynamic session that ends with the process.
  if (morvane::ExitTeardownDisabled()) return;
  Remove();
}

bool DnsGuard::EnsureEngine() {
  if (engine_) return true;
  FWPM_SESSION0 session = {};
  session.flags = wfp::kSessionFlagDynamic;
  HANDLE engine = nullptr;
  DWORD rc = Wfp().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
  if (rc == 0 && engine) {
    engine_ = engine;
    return true;
  }
  TunnelLog::Write("dns-guard: FwpmEngineOpen failed " + Code(rc));
  return false;
}

bool DnsGuard::AddFromDesc(HANDLE engine, const GuardFilterDesc& desc, uint64_t tunnelLuid,
                           const FWP_BYTE_BLOB* xrayAppId, uint64_t* filterId) {
  FWPM_FILTER_CONDITION0 conds[6] = {};
  UINT32 n = 0;
  UINT64 luid = tunnelLuid;
  FWP_V4_ADDR_AND_MASK v4Net = {desc.remoteV4, desc.remoteV4Mask};
  FWP_BYTE_ARRAY16 v6Loopback = {};
  v6Loopback.byteArray16[15] = 1;
  if (desc.protocol != 0) {
    conds[n].fieldKey = wfp::kConditionIpProtocol;
    conds[n].matchType = FWP_MATCH_EQUAL;
    conds[n].conditionValue.type = FWP_UINT8;
    conds[n].conditionValue.uint8 = desc.protocol;
    ++n;
  }
  if (desc.remotePort != 0) {
    conds[n].fieldKey = wfp::kConditionIpRemotePort;
    conds[n].matchType = FWP_MATCH_EQUAL;
    conds[n].conditionValue.type = FWP_UINT16;
    conds[n].conditionValue.uint16 = desc.remotePort;
    ++n;
  }
  if (desc.remoteV4 != 0 && desc.remoteV4Mask == 0) {
    conds[n].fieldKey = wfp::kConditionIpRemoteAddress;
    conds[n].matchType = FWP_MATCH_EQUAL;
    conds[n].conditionValue.type = FWP_UINT32;
    conds[n].conditionValue.uint32 = desc.remoteV4;
    ++n;
  } else if (desc.remoteV4 != 0) {
    conds[n].fieldKey = wfp::kConditionIpRemoteAddress;
    conds[n].matchType = FWP_MATCH_EQUAL;
    conds[n].conditionValue.type = FWP_V4_ADDR_MASK;
    conds[n].conditionValue.v4AddrMask = &v4Net;
    ++n;
  }
  if (desc.remoteV6Loopback) {
    conds[n].fieldKey = wfp::kConditionIpRemoteAddress;
    conds[n].matchType = FWP_MATCH_EQUAL;
    conds[n].conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
    conds[n].conditionValue.byteArray16 = &v6Loopback;
    ++n;
  }
  if (desc.onlyXray || desc.exceptXray) {
    conds[n].fieldKey = wfp::kConditionAleAppId;
    conds[n].matchType = desc.exceptXray ? FWP_MATCH_NOT_EQUAL : FWP_MATCH_EQUAL;
    conds[n].conditionValue.type = FWP_BYTE_BLOB_TYPE;
    conds[n].conditionValue.byteBlob = const_cast<FWP_BYTE_BLOB*>(xrayAppId);
    ++n;
  }
  if (desc.offTunnel) {
    conds[n].fieldKey = wfp::kConditionIpLocalInterface;
    conds[n].matchType = FWP_MATCH_NOT_EQUAL;
    conds[n].conditionValue.type = FWP_UINT64;
    conds[n].conditionValue.uint64 = &luid;
    ++n;
  }

  GUID sublayer = wfp::kMorvaneSublayerKey;
  FWPM_FILTER0 filter = {};
  filter.displayData.name = const_cast<wchar_t*>(desc.name);
  filter.layerKey = desc.ipv6 ? wfp::kLayerAleAuthConnectV6 : wfp::kLayerAleAuthConnectV4;
  filter.subLayerKey = sublayer;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = desc.weight;
  filter.numFilterConditions = n;
  filter.filterCondition = conds;
  filter.action.type = desc.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;

  UINT64 id = 0;
  DWORD rc = Wfp().FwpmFilterAdd0(engine, &filter, nullptr, &id);
  if (rc != 0) {
    switch (desc.kind) {
      case GuardFilterKind::kDnsPermit:
        TunnelLog::Write("dns-guard: permit filter failed " + Code(rc));
        break;
      case GuardFilterKind::kDnsBlock:
        TunnelLog::Write("dns-guard: FwpmFilterAdd failed " + Code(rc) + (desc.ipv6 ? " v6" : " v4") +
                         (desc.protocol == kTcp ? " tcp" : " udp"));
        break;
      case GuardFilterKind::kIpv6Block:
        TunnelLog::Write("dns-guard: IPv6 outbound block failed " + Code(rc));
        break;
      case GuardFilterKind::kResolverBlock:
        TunnelLog::Write("dns-guard: resolver block failed " + Code(rc));
        break;
      case GuardFilterKind::kLoopbackPermit:
        TunnelLog::Write("dns-guard: loopback permit failed " + Code(rc));
        break;
    }
    return false;
  }
  *filterId = id;
  return true;
}

bool DnsGuard::AddDnsPermitFilter(HANDLE engine, uint32_t ipv4, bool tcp, const FWP_BYTE_BLOB* xrayAppId,
                                  uint64_t* filterId) {
  return AddFromDesc(engine, Permit(ipv4, tcp ? kTcp : kUdp), 0, xrayAppId, filterId);
}

bool DnsGuard::AddDnsBlockFilter(HANDLE engine, uint64_t tunnelLuid, bool ipv6, bool tcp,
                                 uint64_t* filterId) {
  return AddFromDesc(engine, DnsBlock(ipv6, tcp ? kTcp : kUdp), tunnelLuid, nullptr, filterId);
}

bool DnsGuard::AddIpv6BlockFilter(HANDLE engine, uint64_t tunnelLuid, uint64_t* filterId) {
  for (const GuardFilterDesc& desc : DnsGuardFilterList())
    if (desc.kind == GuardFilterKind::kIpv6Block) return AddFromDesc(engine, desc, tunnelLuid, nullptr, filterId);
  return false;
}

bool DnsGuard::Install(uint64_t tunnelLuid, const std::wstring& xrayPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveLocked();
  if (tunnelLuid == 0) {
    TunnelLog::Write("dns-guard: missing Morvane LUID");
    return false;
  }
  if (!EnsureEngine()) return false;

  // The resolver permits hold for Xray alone: any other program's query to
  // those two addresses would leave past the tunnel on their host routes.
  AppIdBlob xrayAppId;
  DWORD rc = xrayPath.empty() ? static_cast<DWORD>(ERROR_INVALID_PARAMETER)
                              : Wfp().FwpmGetAppIdFromFileName0(xrayPath.c_str(), xrayAppId.out());
  if (rc != 0 || !xrayAppId.get()) {
    TunnelLog::Write("dns-guard: app id of xray.exe failed " + Code(rc));
    return false;
  }

  rc = Wfp().FwpmTransactionBegin0(engine_, 0);
  if (rc != 0) {
    TunnelLog::Write("dns-guard: TransactionBegin failed " + Code(rc));
    return false;
  }

  FWPM_PROVIDER0 provider = {};
  provider.providerKey = wfp::kMorvaneProviderKey;
  provider.displayData.name = const_cast<wchar_t*>(L"Morvane");
  Wfp().FwpmProviderAdd0(engine_, &provider, nullptr);  // an existing provider is fine

  FWPM_SUBLAYER0 sublayer = {};
  sublayer.subLayerKey = wfp::kMorvaneSublayerKey;
  sublayer.displayData.name = const_cast<wchar_t*>(L"Morvane DNS Guard");
  sublayer.weight = wfp::kMorvaneSublayerWeight;
  rc = Wfp().FwpmSubLayerAdd0(engine_, &sublayer, nullptr);
  if (rc != 0 && rc != static_cast<DWORD>(FWP_E_ALREADY_EXISTS)) {
    TunnelLog::Write("dns-guard: SubLayerAdd failed " + Code(rc));
    Wfp().FwpmTransactionAbort0(engine_);
    return false;
  }

  filter_count_ = 0;
  for (const GuardFilterDesc& desc : DnsGuardFilterList()) {
    uint64_t id = 0;
    bool ok = filter_count_ < kMaxFilters &&
              AddFromDesc(engine_, desc, tunnelLuid, xrayAppId.get(), &id);
    if (!ok) {
      Wfp().FwpmTransactionAbort0(engine_);
      filter_count_ = 0;
      TunnelLog::Write("dns-guard: install aborted");
      return false;
    }
    filter_ids_[filter_count_++] = id;
  }

  rc = Wfp().FwpmTransactionCommit0(engine_);
  if (rc != 0) {
    TunnelLog::Write("dns-guard: commit failed " + Code(rc));
    filter_count_ = 0;
    return false;
  }
  installed_ = true;
  TunnelLog::Write("dns-guard: blocking DNS + IPv6 outbound on non-Morvane interfaces (" +
                   std::to_string(filter_count_) + " filters)");
  return true;
}

void DnsGuard::Remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveLocked();
}

void DnsGuard::RemoveLocked() {
  if (!engine_ && !installed_) {
    filter_count_ = 0;
    return;
  }
  if (!EnsureEngine()) {
    installed_ = false;
    filter_count_ = 0;
    return;
  }
  for (int i = 0; i < filter_count_; ++i) {
    if (filter_ids_[i] != 0) {
      Wfp().FwpmFilterDeleteById0(engine_, filter_ids_[i]);
      filter_ids_[i] = 0;
    }
  }
  filter_count_ = 0;
  GUID sublayer = wfp::kMorvaneSublayerKey;
  GUID provider = wfp::kMorvaneProviderKey;
  Wfp().FwpmSubLayerDeleteByKey0(engine_, &sublayer);
  Wfp().FwpmProviderDeleteByKey0(engine_, &provider);
  installed_ = false;
  Wfp().FwpmEngineClose0(engine_);
  engine_ = nullptr;
  TunnelLog::Write("dns-guard: removed");
}
