#include "common/shutdown.h"

#include <atomic>

namespace {
std::atomic<bool> g_shuttingDown{false};
}

void SetShuttingDown(bool on) { g_shuttingDown.store(on); }
bool ShuttingDown() { return g_shuttingDown.load(std::memory_order_relaxed); }
