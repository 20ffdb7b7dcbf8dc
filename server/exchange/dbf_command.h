#pragma once
// The command-file exchange: outside programs add rows to command.dbf in the folder
// CommandFilePath, and CDBFCommand carries out the first pending row of this server on each
// call, writing the row's outcome (flag 1 done, 9 failed, info text) back into it.
//
// A row's fileName names its data file. Only files inside the command folder are used: an
// absolute name, one that climbs out with ".." or one that passes a symbolic link is refused for
// the commands that read or write a data file. Passwords in rows are never written to the log.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

// The outcome of a row the server's stop cut off.
inline constexpr const char* kInterruptedText = "Выполнение команды прервано";

class CDBFManager;
class CSqlManager;

// The data file of a row: "<folder><table>.dbf".
struct DbfDataFile {
    std::string folder;   // the command folder, or a folder inside it (ends with '/')
    std::string table;    // the base name of fileName, without folder and extension
    std::string path;     // folder + table + ".dbf"
    bool inside = true;   // false when fileName would lead outside the command folder
    std::string subfolder;                // the folder part of fileName ('/'-separated), empty: none
    std::shared_ptr<UniqueFd> opened;     // that folder, held open while the row is carried out
};

// Opens the data file's folder part below the command folder without following a symbolic link
// (OpenFolderInside), and aims folder and path at the folder so opened. A link on the way makes
// the file one outside (inside false); a folder that is not there is left to fail as unusable.
void OpenDataFolder(DbfDataFile& file, const std::string& commandFolder);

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
    // Writes a pending outcome one last time: left at 2, the next start would call the row
    // interrupted though it was carried out.
    ~CDBFCommand();
    CDBFCommand(const CDBFCommand&) = delete;
    CDBFCommand& operator=(const CDBFCommand&) = delete;

    // One log line per command carried out (the registry value DBFCommandLog).
    void SetLogging(bool on) { m_log = on; }
    bool Logging() const { return m_log; }

    // Carries out the first pending row of this server in the folder. An outcome that could
    // not be written into its row is written again on the next calls before anything else
    // (the command is never carried out twice); its data file stays until then.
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
        uint32_t record = 0;    // its record in command.dbf
    };

private:
    bool Execute(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql, bool& dropFile);
    bool DeviceCommand(const Row& row, const DbfDataFile& file);
    bool Receipt(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql);
    bool Service(const Row& row, const char* format, size_t size, const std::string& first,
                 const std::string& second = std::string());
    bool DeviceFailed(long eqId);
    // Writes the pending outcome into its row (then deletes the data file when due); false
    // leaves it pending for the next call.
    bool Finish(CDBFManager& commands);
    bool RetryPending(const std::string& folder);
    void LogRow(const Row& row, const char* outcome, const std::string& info) const;

    // A carried-out row whose outcome is not yet in command.dbf.
    struct Pending {
        std::string folder;
        int serverId = 0;
        Row row;
        bool ok = false;
        std::string info;
        std::string dataFolder, dataTable;   // the data file to delete once written; empty: none
        bool reported = false;               // a failed write was logged
        std::shared_ptr<UniqueFd> dataFolderHandle;   // keeps dataFolder's opened folder
    };

    bool m_log = false;
    std::string m_info;
    std::optional<Pending> m_pending;
};
