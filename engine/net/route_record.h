// The on-disk record of the bypass routes a session adds: "route_restore.v1"
// beside the DNS backup, in the protected Morvane folder. Each route is
// recorded before its add command runs, so that the routes of a process that
// died without stopping are found again and removed at the next start.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One route a session put into the table (canonical dotted texts).
struct AddedRoute {
  std::string destination;
  std::string mask;
  std::string gateway;
};

bool operator==(const AddedRoute& a, const AddedRoute& b);

// The file's bytes: "v1", the number of routes, then one route a line as
// "<destination> <mask> <gateway>". No file at all stands for no routes.
std::string FormatRouteRecord(const std::vector<AddedRoute>& routes);

struct RouteRecordParse {
  bool versionOk = false;
  std::vector<AddedRoute> routes;
  bool damaged = false;  // a line that did not read as written, or a count that did not match
};

// Reads the file's bytes. Only routes whose three parts are strict dotted
// addresses, with a contiguous mask and a gateway other than 0.0.0.0, are
// kept; at most kMaxRecordedRoutes.
RouteRecordParse ParseRouteRecord(const std::string& bytes);

constexpr size_t kMaxRecordedRoutes = 1024;
constexpr size_t kMaxRouteRecordBytes = 1 << 16;

std::wstring GetRouteRecordPath();

// Adds the route to the file; true when it is on disk. Nothing is written
// to a folder that cannot be trusted.
bool RecordRouteOnDisk(const AddedRoute& route);

// Drops the routes from the file (the file goes once it holds none).
void ForgetRecordedRoutes(const std::vector<AddedRoute>& routes);

// The routes in the file. False when there is none or it cannot be trusted
// (its owner or its folder), with a log line for the latter.
bool LoadRouteRecord(std::vector<AddedRoute>* out);

// Removes the recorded routes that are still as they were left (a route
// someone changed since is left alone), then the file. When the route table
// cannot be read, the file stays for a later start. Returns how many went.
int RemoveRecordedRoutes();
