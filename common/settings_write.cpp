#include "common/settings_write.h"

#include "common/reg_config.h"

SettingsWrite WriteServerSettingsText(std::string_view text, std::string& why) {
    why.clear();
    // The stored values are what the text is judged against (a hidden password stands for the
    // stored one): a store this process cannot read is left to one that can.
    CRegConfig stored;
    if (!stored.Load()) return SettingsWrite::NotWritten;
    if (stored.ApplyText(text, &why)) return SettingsWrite::Written;
    return why.empty() ? SettingsWrite::NotWritten : SettingsWrite::Refused;
}
