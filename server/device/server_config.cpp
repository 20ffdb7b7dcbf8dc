#include <atomic>

#include "common/reg_config.h"
#include "server/device/server_config.h"

namespace {
std::unique_ptr<CRegConfig> g_owner;
std::atomic<CRegConfig*> g_config{nullptr};
}  // namespace

CRegConfig* ServerConfig() { return g_config.load(); }

// Called by the service main thread only (after load, and after StopServer).
void SetServerConfig(std::unique_ptr<CRegConfig> config) {
    g_config = config.get();
    g_owner = std::move(config);
}
