#pragma once
// The command-file exchange: outside programs add rows to command.dbf in the folder
// CommandFilePath, and CDBFCommand carries out the first pending row of this server on each
// call, writing the row's outcome (flag 1 done, 9 failed, info text) back into it.
//
// A row's fileName names its data file. Only files inside the command folder are used: an
// absolute name, one that climbs out with ".." or one that passes a symbolic link is refused for
// the commands that read or write a data file, and so is a name that leads to command.dbf itself
// or names no file. Passwords in rows are never written to the log.
//
// A row is carried out once: its outcome is recorded in the database with its work
// (CCommandJournal), so a row left running by a crash or a stop after its work was done is
// answered from there. The data file of a load is deleted only while it is still the file that
// was read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dbf_table.h"
#include "common/dbf_watch.h"
#include "common/repeated_failure.h"
#include "platform/unique_fd.h"

// The outcome of a row the server's stop cut off.
inline constexpr const char* kInterruptedText = "Выполнение команды прервано";

class CCommandJournal;
class CDBFManager;
class CSqlManager;
struct CommandDone;

// The data file of a row: "<folder><table>.dbf".
struct DbfDataFile {
    std::string folder;   // the command folder, or a folder inside it (ends with '/')
    std::string table;    // the base name of fileName, without folder and extension
    std::string path;     // folder + table + ".dbf"
    bool inside = true;   // false when fileName would lead outside the command folder
    std::string subfolder;                // the folder part of fileName ('/'-separated), empty: none
    std::shared_ptr<UniqueFd> opened;     // that folder, held open while the row is carried out
    bool commandTable = false;            // the name leads to command.dbf (MarkCommandTable)

    // A data file the commands may read or write: inside the folder, with a name, not command.dbf.
    bool Usable() const { return inside && !table.empty() && !commandTable; }
};

// Opens the data file's folder part below the command folder without following a symbolic link
// (OpenFolderInside), and aims folder and path at the folder so opened. A link on the way makes
// the file one outside (inside false); a folder that is not there is left to fail as unusable.
void OpenDataFolder(DbfDataFile& file, const std::string& commandFolder);

// Works out the data file of fileName: its folder part (separators '/' or '\'), taken under the
// command folder, or the command folder itself; its base name; always the extension ".dbf".
DbfDataFile ResolveDataFile(const std::string& fileName, const std::string& commandFolder);

// Sets commandTable when the data file (after OpenDataFolder) is the command table: the name
// "command" (in any case) in the command folder, or another name of that same file.
void MarkCommandTable(DbfDataFile& file, const std::string& commandFolder);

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
        std::string rowIdText;   // as the file holds it
        bool rowIdWhole = true;  // false for what is no whole number (a fraction, letters): no key
        long commandId = 0;
        std::string fileName;   // at most 259 characters
        long flag = 0;
        long eqId = 0;
        std::string password;   // at most 10 characters
        uint32_t record = 0;    // its record in command.dbf
    };

private:
    // A row left running (flag 2): answered from its record, or interrupted when it has none; it
    // waits while the database or its record cannot be read.
    void Resume(CDBFManager& commands, const Row& row, int serverId, const std::string& folder);
    // The row's outcome as its record tells, its data file handled as after the command.
    void Answer(CDBFManager& commands, CSqlManager& sql, const Row& row, int serverId, const std::string& folder,
                const CommandDone& done);
    bool Execute(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql,
                 CCommandJournal& journal, bool& dropFile, bool& recorded);
    bool DeviceCommand(const Row& row, const DbfDataFile& file);
    bool Receipt(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql);
    bool Service(const Row& row, const char* format, size_t size, const std::string& first,
                 const std::string& second = std::string());
    bool DeviceFailed(long eqId);
    // Writes the pending outcome into its row, then deletes the data file when due and still the
    // one that was read, and drops the row's record (with sql, else when one is next open);
    // false leaves it pending for the next call.
    bool Finish(CDBFManager& commands, CSqlManager* sql);
    bool RetryPending(const std::string& folder);
    // Opens the cursor of commands on the first row of the watch that is still pending (found).
    bool FirstPending(CDBFManager& commands, const DbfFilter& pending, bool& found);
    // The data file of a successful command that deletes it: set to be deleted when it is the
    // file as read (read), else the info says why it stays.
    void DropWhenUnchanged(const DbfDataFile& file, const std::string& dataFolder,
                           const std::optional<DbfFileStamp>& read);
    void LogRow(const Row& row, const char* outcome, const std::string& info) const;
    // A row refused for a number of it that does not read: always logged, naming the row.
    void LogRefused(const Row& row, const std::string& info) const;
    // A data file refused for a value of it (info "Запись N: ..."): always logged, in place of the
    // command's log line, naming the row and the file.
    void LogRefusedFile(const Row& row, const std::string& folder, const std::string& info) const;

    // A carried-out row whose outcome is not yet in command.dbf.
    struct Pending {
        std::string folder;
        int serverId = 0;
        Row row;
        bool ok = false;
        std::string info;
        std::string dataFolder, dataTable;   // the data file to delete once written; empty: none
        std::optional<DbfFileStamp> dataStamp;   // ... only while it is still this file
        bool reported = false;               // a failed write was logged
        bool recorded = false;               // the database holds the row's record
        std::shared_ptr<UniqueFd> dataFolderHandle;   // keeps dataFolder's opened folder
    };

    bool m_log = false;
    std::string m_info;
    bool m_refusedFile = false;   // the row's data file was refused for a value of it
    std::optional<Pending> m_pending;
    // Records whose rows hold their outcome, dropped when a database connection is next open.
    std::vector<std::pair<int, long>> m_forget;
    // The pending rows of command.dbf, read again only where the file changed.
    std::unique_ptr<CDbfWatch> m_watch;
    int m_watchServer = 0;
    std::string m_watchFolder;
    CRepeatedFailure m_tableFailure;    // the command table cannot be read
    CRepeatedFailure m_recordFailure;   // the record of a row left running cannot be read
};
