// The network calls of the engine, reached through one table of function
// pointers named like the Win32 functions they stand for.
//
// Product code always calls through NetApiTable(): by default the table holds
// the real Win32 functions, so the shipped binaries call exactly what they
// would call directly. A test build may point the table at functions that
// answer from a simulated machine; those fill the same Win32 structures, so
// the product code that builds requests and reads answers is the code under
// test.
//
// Members are grouped by the Windows library they come from. Every table
// handed to SetNetApiForTesting must have every member set.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <setupapi.h>

struct NetApi {
  // IP Helper: adapters, routes, interfaces, addresses.
  decltype(&::GetAdaptersAddresses) GetAdaptersAddresses;
  decltype(&::GetIpForwardTable) GetIpForwardTable;
  decltype(&::GetIpForwardTable2) GetIpForwardTable2;
  decltype(&::FreeMibTable) FreeMibTable;
  decltype(&::DeleteIpForwardEntry) DeleteIpForwardEntry;
  decltype(&::GetBestRoute) GetBestRoute;
  decltype(&::GetBestInterface) GetBestInterface;
  decltype(&::InitializeIpInterfaceEntry) InitializeIpInterfaceEntry;
  decltype(&::GetIpInterfaceEntry) GetIpInterfaceEntry;
  decltype(&::SetIpInterfaceEntry) SetIpInterfaceEntry;
  decltype(&::InitializeUnicastIpAddressEntry) InitializeUnicastIpAddressEntry;
  decltype(&::DeleteUnicastIpAddressEntry) DeleteUnicastIpAddressEntry;

  // Winsock name resolution.
  decltype(&::getaddrinfo) getaddrinfo;
  decltype(&::freeaddrinfo) freeaddrinfo;

  // COM object creation (the Network List Manager is reached through it).
  decltype(&::CoCreateInstance) CoCreateInstance;

  // Device setup: enumeration and removal of network devices.
  decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
  decltype(&::SetupDiEnumDeviceInfo) SetupDiEnumDeviceInfo;
  decltype(&::SetupDiGetDeviceRegistryPropertyW) SetupDiGetDeviceRegistryPropertyW;
  decltype(&::SetupDiGetDeviceInstanceIdW) SetupDiGetDeviceInstanceIdW;
  decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
  decltype(&::SetupDiCreateDeviceInfoList) SetupDiCreateDeviceInfoList;
  decltype(&::SetupDiOpenDeviceInfoW) SetupDiOpenDeviceInfoW;
  decltype(&::SetupDiSetClassInstallParamsW) SetupDiSetClassInstallParamsW;
  decltype(&::SetupDiCallClassInstaller) SetupDiCallClassInstaller;
};

// The table in use: the real Win32 functions unless a test replaced it.
const NetApi& NetApiTable();

// The table of the real Win32 functions.
const NetApi& RealNetApi();

// Replaces the table for the whole process; nullptr restores the real one.
// The table must outlive its use. Meant for test set-up, before engine threads run.
void SetNetApiForTesting(const NetApi* api);
