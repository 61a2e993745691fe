// The engine's network call table answered from the simulated machine.
//
// Every function fills the same Win32 structures the real one does (an
// IP_ADAPTER_ADDRESSES chain in the caller's buffer, MIB_IPFORWARDTABLE,
// MIB_IPFORWARD_TABLE2 released by the table's FreeMibTable, device
// information sets, a Network List Manager COM object, addrinfo lists), from
// the state file this process is pointed at (sim_state.h).
#pragma once

#include "engine/net/net_api.h"

namespace netsim {

// The table; calls the simulation reads or changes the state file per call.
const NetApi& SimNetApi();

// Points the engine of this process at SimNetApi(), at the simulated machine's
// file owners (the Administrators own everything) and, when the state file has
// the command doubles' folder "cmds" beside it, the engine's system folder at
// that folder; RestoreRealNetApi undoes the first and the last.
void InstallSimNetApi();
// The simulated machine's file owners alone.
void InstallSimFileOwners();
void RestoreRealNetApi();

}  // namespace netsim
