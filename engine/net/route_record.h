// The on-disk record of the bypass routes a session adds: "route_restore.v1"
// beside the DNS backup, in the protected Morvane folder. Each route is
// recorded before its add command runs, so that the routes of a process that
// died without stopping are found again and removed at the next start.
#pragma once

#include <cstddef>
#include <cstdint>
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
// kept; at most kMaxRecordedRoutes. Every line ends with a line feed: a last
// line without one was cut off while it was written, makes the record
// damaged and is not read as a route.
RouteRecordParse ParseRouteRecord(const std::string& bytes);

// Whether a route has one of the shapes a session adds, and so may be
// recorded and, from a record, removed again: a host route (mask
// 255.255.255.255) to a unicast address, or a subnet of the LAN bypass list
// (a contiguous mask of 1 to 31 bits with no host bits in the destination,
// the subnet clear of the reserved ranges), via a gateway that is a unicast
// address of another machine: never one of `ownAddresses` (host order),
// never the tunnel's. The one own address taken as a gateway is
// `onLinkUplink` (host order, 0: none): the address of the interface that
// carries the physical default route when that route is on-link, through
// which a session adds its routes there. Everything else in a record (a
// default route, a loopback or multicast one, a gateway that is this
// machine) is someone else's route that only a damaged or forged record
// could name.
enum class RouteShape {
  kFit,
  kNotDotted,           // a part that is no strict dotted address
  kDefaultRoute,        // mask 0.0.0.0
  kNotContiguous,       // mask with a gap
  kHostBits,            // destination not the network of its mask
  kReservedDestination, // "this network", loopback, link-local, multicast, reserved, broadcast
  kReservedGateway,     // gateway in those ranges, or 0.0.0.0
  kTunnelGateway,       // gateway inside the tunnel's own subnet
  kOwnAddressGateway,   // gateway is an address of this machine
};
RouteShape CheckRouteShape(const AddedRoute& route, const std::vector<uint32_t>& ownAddresses,
                           uint32_t onLinkUplink = 0);

// The IPv4 addresses of this machine's adapters, host order; false when the
// adapter list cannot be read.
bool ReadOwnIpv4Addresses(std::vector<uint32_t>* out);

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
// someone changed since is left alone), then the file. Only routes of a
// shape CheckRouteShape accepts are acted on, and only when the records'
// writer allows it (StartupRecoveryMayAct: never under a live session of
// another process; records without a writer only in the service, or where
// `ownerlessDecided`: the user's process's recovery found that only a dead
// session of its own program can have written them). When the route table
// or the machine's addresses cannot be read, the file stays for a later
// start. Returns how many went.
int RemoveRecordedRoutes(bool ownerlessDecided = false);
