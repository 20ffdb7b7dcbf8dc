/*
 * Keeps one process-wide atomic flag, so the thread that raises a reload request and the one that
 * takes it need no lock.
 */
#include "server/sql/reload_request.h"

#include <atomic>

#include "sql/sql_hooks.h"

namespace {
std::atomic<bool> g_reloadRequest{false};
}  // namespace

void SetReloadRequest() { g_reloadRequest = true; }
bool ReloadRequested() { return g_reloadRequest; }
void ClearReloadRequest() { g_reloadRequest = false; }
bool TakeReloadRequest() { return g_reloadRequest.exchange(false); }

void InstallReloadOnLostConnection() { SetConnectionLostHook(&SetReloadRequest); }
