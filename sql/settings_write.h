#pragma once
// The server's settings given as a text form (SET_V32CONFIG:, and the manager or its privileged
// helper writing them on this computer while the server cannot be reached): one road for all, so
// that nothing the server would refuse reaches hklm.reg behind its back and ends its next start or
// fails its every reload.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The config row's values that the settings page saves with the server's settings.
struct ConfigRow {
    int cfgId = 0;
    int enableSection = 0;
    int enableQuantity = 0;
    int enableCredit = 0;
    int penny = 1;
    int historyDays = 0;
    friend bool operator==(const ConfigRow&, const ConfigRow&) = default;
};

// Writes `wanted`'s values into the row `read.cfgId` while it still holds `read`'s, in one
// statement, so that nothing stays locked: kept false when it holds others (or is gone), and
// nothing was written then. False on a database error.
bool WriteConfigRowIf(ISqlDbLib& db, const ConfigRow& read, const ConfigRow& wanted, bool& kept);

// A save of the settings page, checked and stored in one step by whoever stores the settings (the
// server on SET_V32CONFIG:, or the manager when no server can be reached), so that no save holds a
// lock while it waits for the server or a person: the settings are stored only while they are
// still those the page read, and the config row is written, at the same moment, only while it
// still holds what the page read. A save whose settings cannot be stored puts the row back.
//
// Its line must fit the link's command buffer with the settings: the text form to store, then
// "read:" and the digest of the settings as read (SettingsDigest), then optionally "config:", the
// row's cfgId, its five values as read and the five to write (enableSection, enableQuantity,
// enableCredit, penny, historyDays), e.g. "config:1:0,0,0,1,45:0,0,1,1,30". A line without
// "read:" after the tenth value is a plain text form.
struct SettingsSave {
    std::string text;         // the text form to store
    std::string readDigest;   // SettingsDigest of the settings as read; empty: not checked
    bool withRow = false;
    ConfigRow rowRead, rowWanted;
};
std::string FormatSettingsSave(const SettingsSave& save);
// False with `why` (8-bit) for a line that has the check but does not read whole.
bool ParseSettingsSave(std::string_view line, SettingsSave& save, std::string& why);
// A short digest of a text form's ten values, a password given as itself or hidden
// (kHiddenPassword) alike: what a client read over the control port and what is stored agree.
std::string SettingsDigest(std::string_view textForm);

// The refusal of a save whose settings or row were changed since the page read them (8-bit,
// without the server's "Ошибка сохранения конфигурации. " before it): the page reads them again.
extern const char* const kSettingsChangedSinceRead;

// The refusal of a save whose requester gave it up before it was stored (8-bit, as above).
extern const char* const kRequesterGone;

// Applies the save as ApplyServerSettingsText applies its text, with the check and the row above.
// `stillWaited` (optional) is asked before the row's commit and again in the store step, once
// every wait of the save is over and just before the settings are stored: false refuses the save
// with kRequesterGone, row and settings as before (a row committed meanwhile put back in that
// step). A reader of CRegConfig::SettledValues then sees either this save stored or one that never
// will be, and waits for no database while a save's commit does.
// `loggedIn` (optional): settings whose login the caller has just been let in with, on a
// connection of its own that it could give up (the manager's write of the row): that login needs
// no trial, which would wait for the database again where it cannot be given up.
bool ApplySettingsSave(CRegConfig& config, const SettingsSave& save, std::string& why, std::string& notice,
                       const std::function<bool()>& stillWaited = {}, const SqlSettings* loggedIn = nullptr);
// The same through the stored settings, as WriteServerSettingsText.
SettingsWrite WriteSettingsSave(const SettingsSave& save, std::string& why, std::string& notice,
                                const SqlSettings* loggedIn = nullptr);
