#pragma once
// Copying the shop database into a backup file and putting a backup back, by backend: SQLite
// through VACUUM INTO and an attached copy, PostgreSQL through pg_dump and pg_restore (run with
// an argument list, the password in their environment), SQL Server through its own BACKUP and
// RESTORE statements. Texts (paths, errors) are UTF-8.
#include <string>

class CRavlConfig;

enum class BackupStatus { Ok, Failed, NotABackup, InUse };

struct BackupOutcome {
    BackupStatus status = BackupStatus::Failed;
    std::string error;   // what went wrong, for the user
    bool ok() const { return status == BackupStatus::Ok; }
};

// The configuration's database as it is now (its application connection open).
BackupOutcome BackupDatabase(CRavlConfig& config, const std::string& file);
// Refused (InUse) while another connection or the running server holds the database, and
// (NotABackup) when the file is not a backup of this backend.
BackupOutcome RestoreDatabase(CRavlConfig& config, const std::string& file);
