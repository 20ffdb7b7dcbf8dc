#pragma once
// The registry stand-in: a file-backed store of keys and typed values (string, DWORD), one
// file per hive (HKLM under RavlenEtcDir(), HKCU under RavlenUserConfigDir()), written
// atomically under an flock. Key paths use backslashes ("SOFTWARE\\Kormin\\Ravlen") and, like
// value names, compare without regard to case (code page 1251 letters). String values are 8-bit text (code page
// 1251) in memory; the file holds them as UTF-8.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class RegHive { LocalMachine, CurrentUser };

enum class RegStatus {
    Ok,
    KeyMissing,     // the key does not exist
    ValueMissing,   // the key exists, the value does not
    TooLong,        // the value (with its terminating zero) exceeds the caller's width
    WrongType,      // a DWORD asked as a string or the reverse
    HasSubkeys,     // a key with subkeys cannot be deleted
    IoError,        // the hive file cannot be read or written
};

const char* RegStatusText(RegStatus s);

// width: the caller's buffer size in bytes including the terminating zero (0 = unlimited).
RegStatus RegGetString(RegHive hive, const std::string& key, const std::string& name, std::string& out,
                       size_t width = 0);
RegStatus RegGetDword(RegHive hive, const std::string& key, const std::string& name, uint32_t& out);
// Setting a value creates its key (and the key's parents) when missing.
RegStatus RegSetString(RegHive hive, const std::string& key, const std::string& name, const std::string& value);
RegStatus RegSetDword(RegHive hive, const std::string& key, const std::string& name, uint32_t value);
RegStatus RegDeleteValue(RegHive hive, const std::string& key, const std::string& name);

RegStatus RegCreateKey(RegHive hive, const std::string& key);
bool RegKeyExists(RegHive hive, const std::string& key);
// Deletes a key with its values; fails with HasSubkeys while it has subkeys (as the system does).
RegStatus RegDeleteKey(RegHive hive, const std::string& key);
std::vector<std::string> RegSubkeys(RegHive hive, const std::string& key);
std::vector<std::string> RegValueNames(RegHive hive, const std::string& key);

// Path of a hive's file (for tests and diagnostics).
std::string RegHiveFile(RegHive hive);

// Why a hive's file gives no store, for telling its user: none yet, a line that does not parse
// (`badLine`, from 1), a line with an escape of no meaning (`badLine`, and `error` the escape as
// written, UTF-8: "\\d"), or no reading at all (`error`, the system's text, or "Not a regular
// file"; a symbolic link or a folder in its place is never read).
enum class RegFileState { Readable, Missing, BadLine, BadEscape, Unreadable };
RegFileState RegHiveFileState(RegHive hive, int& badLine, std::string& error);

// One reading of a hive's file for many lookups. While a scope lives, the reads of that hive on
// its thread come from the copy read when the outermost scope began; a scope made on a thread
// that already has one for the hive joins it, and one made with another scope's Shared() copy
// reads that copy on another thread. Writes still go to the file, and a write on such a thread updates its
// copy too, so the thread reads what it wrote. What other processes and threads write meanwhile
// is seen after the scope. A server start (or reload) reads the store once, not once per device.
class CRegReadScope {
public:
    struct Copy;

    explicit CRegReadScope(RegHive hive);
    // Reads `copy` (another scope's Shared(), of the same hive) on this thread.
    CRegReadScope(RegHive hive, std::shared_ptr<Copy> copy);
    ~CRegReadScope();
    CRegReadScope(const CRegReadScope&) = delete;
    CRegReadScope& operator=(const CRegReadScope&) = delete;

    std::shared_ptr<Copy> Shared() const { return m_copy; }
    // The copy this thread reads (shared with every scope that reads it) is read from the file
    // again: a start that waited takes the file as it is by then. False, the copy left as it was,
    // when the file cannot be read whole (missing, a line that does not parse) or there is no scope.
    static bool Refresh(RegHive hive);

private:
    RegHive m_hive;
    std::shared_ptr<Copy> m_copy;
    std::shared_ptr<Copy> m_outer;  // the thread's copy before this scope
};
