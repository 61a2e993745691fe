#include "engine/common/engine_host.h"

#include <atomic>

namespace morvane {
namespace {
std::atomic<bool> g_hosted_by_service{false};
}  // namespace

void MarkEngineHostedByService() { g_hosted_by_service.store(true); }

bool EngineHostedByService() { return g_hosted_by_service.load(); }

}  // namespace morvane
