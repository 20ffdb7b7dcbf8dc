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

// Applies the text form to config and saves it (CRegConfig::ApplyText, with its value checks and
// hidden-password rule), refusing too values that could never connect (SqlSettingsProblem).
// `why` (8-bit) names a refused value; empty when the store could not be written.
bool ApplyServerSettingsText(CRegConfig& config, std::string_view text, std::string& why);

enum class SettingsWrite {
    Written,
    Refused,      // a value the server would refuse; `why` names it, nothing was stored
    NotWritten,   // the store cannot be read or written by this process
};

// Reads the stored settings, applies the text form to them as the server does
// (ApplyServerSettingsText) and saves them. `why` is 8-bit text.
SettingsWrite WriteServerSettingsText(std::string_view text, std::string& why);
