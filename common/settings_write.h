#pragma once
// The server's settings written on this computer by someone other than the server (the manager
// while the server cannot be reached, its privileged helper): exactly what SET_V32CONFIG: does in
// the server, so that nothing the server would refuse reaches hklm.reg behind its back and
// ends its next start.
#include <string>
#include <string_view>

enum class SettingsWrite {
    Written,
    Refused,      // a value the server would refuse; `why` names it, nothing was stored
    NotWritten,   // the store cannot be read or written by this process
};

// Reads the stored settings, applies the text form to them with the server's own value checks and
// hidden-password rule (CRegConfig::ApplyText) and saves them. `why` is 8-bit text.
SettingsWrite WriteServerSettingsText(std::string_view text, std::string& why);
