// The WFP management calls the engine makes, as a table. The product always
// calls the real functions; a test build may put a table of its own in place.
#pragma once

#include <windows.h>
#include <fwpmu.h>

struct WfpApi {
  decltype(&::FwpmEngineOpen0) FwpmEngineOpen0;
  decltype(&::FwpmEngineClose0) FwpmEngineClose0;
  decltype(&::FwpmTransactionBegin0) FwpmTransactionBegin0;
  decltype(&::FwpmTransactionCommit0) FwpmTransactionCommit0;
  decltype(&::FwpmTransactionAbort0) FwpmTransactionAbort0;
  decltype(&::FwpmProviderAdd0) FwpmProviderAdd0;
  decltype(&::FwpmProviderDeleteByKey0) FwpmProviderDeleteByKey0;
  decltype(&::FwpmSubLayerAdd0) FwpmSubLayerAdd0;
  decltype(&::FwpmSubLayerDeleteByKey0) FwpmSubLayerDeleteByKey0;
  decltype(&::FwpmFilterAdd0) FwpmFilterAdd0;
  decltype(&::FwpmFilterDeleteById0) FwpmFilterDeleteById0;
  decltype(&::FwpmFilterCreateEnumHandle0) FwpmFilterCreateEnumHandle0;
  decltype(&::FwpmFilterEnum0) FwpmFilterEnum0;
  decltype(&::FwpmFilterDestroyEnumHandle0) FwpmFilterDestroyEnumHandle0;
  decltype(&::FwpmFreeMemory0) FwpmFreeMemory0;
  decltype(&::FwpmGetAppIdFromFileName0) FwpmGetAppIdFromFileName0;
};

// The table in use: the real functions unless a test set its own.
const WfpApi& Wfp();

// Puts a table in place (null: back to the real functions). Call it before
// any WFP use, from one thread.
void SetWfpApiForTesting(const WfpApi* api);
