#pragma once
// Server-wide settings the statements follow: the flags of the config row (copied by the server
// start) and the server's ServerId (registry configuration). Process-wide, read by every
// CSqlManager.
#include <cstdint>

#include "server/sql/sql_records.h"

struct ServerSqlFlags {
    bool enableSection = false;    // goods are told apart by section
    bool enableQuantity = false;   // stock is held in plu.q
    bool enableCredit = false;
    bool penny = false;
    int32_t historyDays = 0;
    int serverId = 0;              // equipment rows of this server
};

ServerSqlFlags GetServerSqlFlags();
void SetServerSqlFlags(const ServerSqlFlags& flags);
// Copies the config row's flags, keeping the ServerId.
void ApplyConfigRecord(const ConfigRecord& config);
