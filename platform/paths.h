#pragma once
// Default locations. RAVLEN_ROOT moves all of them under one folder (tests, the run script);
// unset, they are the usual system folders.
#include <string>

std::string RavlenEtcDir();   // HKLM store: $RAVLEN_ROOT/etc or /etc/ravlen
std::string RavlenLogDir();   // $RAVLEN_ROOT/log or /var/log/ravlen
std::string RavlenLibDir();   // data (embedded database, ...): $RAVLEN_ROOT/lib or /var/lib/ravlen
std::string RavlenUserConfigDir();  // HKCU store and user files: $XDG_CONFIG_HOME/ravlen or ~/.config/ravlen
// Folder of the running executable (no trailing slash).
std::string ExecutableDir();
// Creates a folder and its parents, those it makes with mode 0750 whatever the umask (folders
// there already keep theirs); true when it exists afterwards.
bool MakeDirs(const std::string& path);
