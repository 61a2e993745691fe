#include "engine/leak/wfp_api.h"

#include <atomic>

namespace {

const WfpApi kRealWfp = {
    &::FwpmEngineOpen0,
    &::FwpmEngineClose0,
    &::FwpmTransactionBegin0,
    &::FwpmTransactionCommit0,
    &::FwpmTransactionAbort0,
    &::FwpmProviderAdd0,
    &::FwpmProviderDeleteByKey0,
    &::FwpmSubLayerAdd0,
    &::FwpmSubLayerDeleteByKey0,
    &::FwpmFilterAdd0,
    &::FwpmFilterDeleteById0,
    &::FwpmFilterCreateEnumHandle0,
    &::FwpmFilterEnum0,
    &::FwpmFilterDestroyEnumHandle0,
    &::FwpmFreeMemory0,
    &::FwpmGetAppIdFromFileName0,
};

std::atomic<const WfpApi*> g_wfp{&kRealWfp};

}  // namespace

const WfpApi& Wfp() { return *g_wfp.load(std::memory_order_acquire); }

void SetWfpApiForTesting(const WfpApi* api) {
  g_wfp.store(api ? api : &kRealWfp, std::memory_order_release);
}
