#pragma once
// The process's bounded pool of ODBC connections that pooled ISqlDbLib objects take a
// connection from for one statement or transaction. Apart so that hundreds of devices share a
// handful of database sessions.
#include <memory>
#include <string>

#include "sql/sql_db_lib.h"

// The environment every pooled connection lives under (allocated once); null when ODBC refuses.
SQLHANDLE SqlPoolEnv();
// Waits for a place in the pool. True with an idle connection opened for `key` in `out`, or with
// a new one in `out`, not yet opened (no dbc), that keeps a place for the caller to open it (and
// give it back, opened or not); false when none came free within "sql.pool_wait".
bool TakeSqlConnection(const std::string& key, std::unique_ptr<SqlConnection>& out);
// Gives a taken connection (or place) back: kept idle when usable and not retired, closed otherwise.
void GiveSqlConnection(std::unique_ptr<SqlConnection> connection, bool usable);
