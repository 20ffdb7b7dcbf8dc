#include "sql/settings_write.h"

SqlSettings SqlSettingsFrom(const CRegConfig::Snapshot& v) {
    return SqlSettings{v[CRegConfig::SQLServerName], v[CRegConfig::SQLServerUser], v[CRegConfig::SQLServerPassword],
                       v[CRegConfig::SQLDatabaseName], v[CRegConfig::SQLDriver]};
}

bool ApplyServerSettingsText(CRegConfig& config, std::string_view text, std::string& why) {
    why.clear();
    return config.ApplyText(text, &why, [](const CRegConfig::Snapshot& values) {
        return SqlSettingsProblem(SqlSettingsFrom(values));
    });
}

SettingsWrite WriteServerSettingsText(std::string_view text, std::string& why) {
    why.clear();
    // The stored values are what the text is judged against (a hidden password stands for the
    // stored one): a store this process cannot read is left to one that can.
    CRegConfig stored;
    if (!stored.Load()) return SettingsWrite::NotWritten;
    if (ApplyServerSettingsText(stored, text, why)) return SettingsWrite::Written;
    return why.empty() ? SettingsWrite::NotWritten : SettingsWrite::Refused;
}
