#pragma once
// The command-file exchange: outside programs add rows to command.dbf in the folder
// CommandFilePath, and CDBFCommand carries out the first pending row of this server on each
// call, writing the row's outcome (flag 1 done, 9 failed, info text) back into it.
//
// A row's fileName names its data file. Only files inside the command folder are used: an
// absolute name or one that climbs out with ".." is refused for the commands that read or
// write a data file. Passwords in rows are never written to the log.
#include <string>

class CDBFManager;
class CSqlManager;

// The data file of a row: "<folder><table>.dbf".
struct DbfDataFile {
    std::string folder;   // the command folder, or a folder inside it (ends with '/')
    std::string table;    // the base name of fileName, without folder and extension
    std::string path;     // folder + table + ".dbf"
    bool inside = true;   // false when fileName would lead outside the command folder
};

// Works out the data file of fileName: its folder part (separators '/' or '\'), taken under the
// command folder, or the command folder itself; its base name; always the extension ".dbf".
DbfDataFile ResolveDataFile(const std::string& fileName, const std::string& commandFolder);

// The folder can be used for the exchange: it is reachable and holds command.dbf (written empty
// when missing, in the code page of DBFCodePage).
bool EnsureCommandFile(const std::string& folder);

class CDBFCommand {
public:
    static constexpr size_t kInfoSize = 251;

    explicit CDBFCommand(bool log = false) : m_log(log) {}

    // One log line per command carried out (the registry value DBFCommandLog).
    void SetLogging(bool on) { m_log = on; }
    bool Logging() const { return m_log; }

    // Carries out the first pending row of this server in the folder.
    void Run(const std::string& folder);

    // The info text of the last row carried out.
    const std::string& Info() const { return m_info; }

    // One row of command.dbf as read.
    struct Row {
        long rowId = 0;
        long commandId = 0;
        std::string fileName;   // at most 259 characters
        long flag = 0;
        long eqId = 0;
        std::string password;   // at most 10 characters
    };

private:
    bool Execute(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql, bool& dropFile);
    bool DeviceCommand(const Row& row, const DbfDataFile& file);
    bool Receipt(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql);
    bool Service(const Row& row, const char* format, size_t size, const std::string& first,
                 const std::string& second = std::string());
    bool DeviceFailed(long eqId);
    void Finish(CDBFManager& commands, const Row& row, bool ok);
    void LogRow(const Row& row, const char* outcome, const std::string& info) const;

    bool m_log = false;
    std::string m_info;
};
