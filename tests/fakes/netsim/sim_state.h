// Storage of the simulated Windows network state.
//
// The state is one text file made of named sections:
//
//   [section-name]
//   ...lines owned by that section...
//
// Each part of the simulation (adapters and routes, firewall rules, WFP,
// profiles, ...) owns its sections and parses and writes only them; this
// layer only stores sections and serialises access across processes.
//
// The file is named by the environment variable MORVANE_SIM_STATE (a Windows
// path) or, for processes that do not inherit the test's environment (a
// service started by the service manager), by the registry value
// HKLM\Software\MorvaneSim\StatePath. With neither, there is no simulation.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace netsim {

using Sections = std::map<std::string, std::string>;

// The state file in use, or empty when no simulation is configured.
std::wstring StatePath();

// Points this process (and children that inherit its environment) at a state file.
void SetStatePathForProcess(const std::wstring& path);

// Reads every section (an empty map when the file is absent).
Sections Read();

// Locks the state across processes, loads it, lets fn change it, writes it back.
// Returns false when no simulation is configured.
bool Update(const std::function<void(Sections&)>& fn);

// Replaces the whole state.
bool WriteAll(const Sections& sections);

// Parsing helpers for section owners.
Sections ParseSections(const std::string& text);
std::string FormatSections(const Sections& sections);

}  // namespace netsim
