// The Network List Manager over the machine's profiles: networks can be
// listed and their names read and set; everything else answers E_NOTIMPL.
#include <netlistmgr.h>
#include <oleauto.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/common/text.h"
#include "engine/net/adapter_names.h"
#include "tests/fakes/netsim/api/sim_internal.h"
#include "tests/fakes/netsim/net_model.h"

namespace netsim::detail {

namespace {

// Profile names are stored as UTF-8 and are returned in BSTRs.
std::wstring Wide(const std::string& s) { return morvane::Utf8ToWide(s); }

// Converts incoming BSTR names back to UTF-8 for the model.
std::string Narrow(const wchar_t* w) { return morvane::WideToUtf8(w); }

// IDispatch and IUnknown for the three objects.
template <typename Iface>
class ComBase : public Iface {
 public:
  virtual ~ComBase() = default;
  // Answers IUnknown, IDispatch and the one interface, always returning the same pointer and
  // adding a reference.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(Iface)) {
      *out = static_cast<Iface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The object deletes itself when the count reaches zero. The returned n must not be used to
  // reach the object afterwards.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // The IDispatch methods all fail with E_NOTIMPL, so only early-bound calls work.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  // Starts at 1, so whoever creates the object holds the first reference.
  std::atomic<ULONG> refs_{1};
};

// Holds only the profile id. Each call reloads the state, so renames made elsewhere show up.
class SimNetwork : public ComBase<INetwork> {
 public:
  explicit SimNetwork(std::string id) : id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    Machine m = LoadMachine();
    for (const auto& p : m.profiles) {
      if (p.id == id_) {
        *name = SysAllocString(Wide(p.name).c_str());
        return *name ? S_OK : E_OUTOFMEMORY;
      }
    }
    // E_FAIL is returned when the profile has been removed since enumeration.
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE SetName(BSTR name) override {
    if (!name) return E_POINTER;
    HRESULT hr = E_FAIL;
    UpdateMachine([&](Machine& m) {
      // A test makes renaming fail with setting nlm_set_name_fails = "1".
      if (m.Setting("nlm_set_name_fails") == "1") {
        hr = E_ACCESSDENIED;
        return;
      }
      // Every profile carrying this id is renamed. With no match, hr stays E_FAIL.
      for (auto& p : m.profiles) {
        if (p.id == id_) {
          p.name = Narrow(name);
          hr = S_OK;
        }
      }
    });
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDescription(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkId(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTimeCreatedAndConnected(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCategory(NLM_NETWORK_CATEGORY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetCategory(NLM_NETWORK_CATEGORY) override { return E_NOTIMPL; }

 private:
  std::string id_;
};

class SimEnumNetworks : public ComBase<IEnumNetworks> {
 public:
  // The ids are a snapshot taken when GetNetworks ran. Later profile changes do not alter the
  // list.
  explicit SimEnumNetworks(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, INetwork** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < ids_.size()) out[n++] = new SimNetwork(ids_[pos_++]);
    if (fetched) *fetched = n;
    // S_FALSE means fewer than count were fetched. For example, asking for 3 with 2 left gives 2
    // and S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // Clamped at the end, and S_OK is returned even when fewer than count were skipped.
    pos_ = std::min(ids_.size(), pos_ + count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumNetworks**) override { return E_NOTIMPL; }

 private:
  std::vector<std::string> ids_;
  size_t pos_ = 0;
};

class SimNetworkListManager : public ComBase<INetworkListManager> {
 public:
  // The enumeration flag is ignored, so every profile is listed.
  HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK, IEnumNetworks** out) override {
    if (!out) return E_POINTER;
    std::vector<std::string> ids;
    for (const auto& p : LoadMachine().profiles) ids.push_back(p.id);
    *out = new SimEnumNetworks(std::move(ids));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsConnectedToInternet(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }
};

HRESULT WINAPI SimCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  // Classes other than the Network List Manager go to the real CoCreateInstance.
  if (clsid != CLSID_NetworkListManager) return ::CoCreateInstance(clsid, outer, context, iid, out);
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* mgr = new SimNetworkListManager();
  // QueryInterface adds a reference on success, and Release drops the creation reference. On
  // failure the object is deleted; on success the caller holds the only reference.
  HRESULT hr = mgr->QueryInterface(iid, out);
  mgr->Release();
  return hr;
}

}  // namespace

void FillNetworkList(NetApi& api) { api.CoCreateInstance = SimCoCreateInstance; }

}  // namespace netsim::detail
