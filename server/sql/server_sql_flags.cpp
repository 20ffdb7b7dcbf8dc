/*
 * Guards one process-wide settings record with a mutex, so a reader gets its own copy, which later
 * changes do not reach.
 */
#include "server/sql/server_sql_flags.h"

#include <mutex>

namespace {
std::mutex g_mutex;
ServerSqlFlags g_flags;
}  // namespace

ServerSqlFlags GetServerSqlFlags() {
    std::lock_guard lock(g_mutex);
    return g_flags;
}

void SetServerSqlFlags(const ServerSqlFlags& flags) {
    std::lock_guard lock(g_mutex);
    g_flags = flags;
}

void ApplyConfigRecord(const ConfigRecord& config) {
    // One lock over all five assignments keeps a reader from seeing half a config row.
    std::lock_guard lock(g_mutex);
    g_flags.enableSection = config.enableSection != 0;
    g_flags.enableQuantity = config.enableQuantity != 0;
    g_flags.enableCredit = config.enableCredit != 0;
    g_flags.penny = config.penny != 0;
    g_flags.historyDays = config.historyDays;
}
