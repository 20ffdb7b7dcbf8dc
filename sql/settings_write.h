#pragma once
// The server's settings given as a text form (SET_V32CONFIG:, and the manager or its privileged
// helper writing them on this computer while the server cannot be reached): one road for all, so
// that nothing the server would refuse reaches hklm.reg behind its back and ends its next start or
// fails its every reload.
#include <string>
#include <string_view>

#include "common/reg_config.h"
#include "sql/sql_db_lib.h"

// The SQL values of a configuration's values.
SqlSettings SqlSettingsFrom(const CRegConfig::Snapshot& values);
// The same database with the same login: server, user, password, database name and driver (the
// flags of how a connection is made aside).
bool SameSqlLogin(const SqlSettings& a, const SqlSettings& b);

// What one connection with the settings gave, opened as a reload opens it (one attempt).
struct SqlSettingsTrial {
    enum class Outcome {
        Works,
        NoDatabase,   // the server takes the login, the database is not there yet
        Refused,      // the database (or the driver) refuses the connection
    };
    Outcome outcome = Outcome::Refused;
    std::string reason;   // 8-bit, one line: the driver's reason, or the file that is missing
};
SqlSettingsTrial TrySqlSettings(SqlSettings settings);
// Whether the server behind the settings takes their login but lacks their database (asked on its
// maintenance database, one quiet attempt): a database server answers a database not made yet as
// it answers one that is down. False for the embedded database and whenever it cannot be told.
bool SqlDatabaseMissing(SqlSettings settings);

// Applies the text form to config and saves it (CRegConfig::ApplyText, with its value checks and
// hidden-password rule: the embedded database takes no password), refusing too values that could
// never connect (SqlSettingsProblem). A
// change of the database settings is tried first (TrySqlSettings): a connection the database
// refuses is refused, naming the values changed and the driver's reason; a database that does not
// exist yet is stored (ravlmanager /update creates it from the stored settings), and `notice`
// (8-bit) then says so. `why` (8-bit) names a refused value; empty when the store could not be
// written.
bool ApplyServerSettingsText(CRegConfig& config, std::string_view text, std::string& why, std::string& notice);

enum class SettingsWrite {
    Written,
    Refused,      // a value the server would refuse; `why` names it, nothing was stored
    NotWritten,   // the store cannot be read or written by this process
};

// Reads the stored settings, applies the text form to them as the server does
// (ApplyServerSettingsText) and saves them. `why` and `notice` are 8-bit text.
SettingsWrite WriteServerSettingsText(std::string_view text, std::string& why, std::string& notice);
