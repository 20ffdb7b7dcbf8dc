#pragma once
// The server's record of the command-file rows it carried out (table commandDone). A row's
// record is written with its work, inside the work's transaction where it has one, and kept until
// the outcome is in the row. A row found still running (flag 2) after a crash, a stop or another
// program holding it, or sent again with the very data file that was loaded, is answered from
// its record instead of being carried out twice.
#include <optional>
#include <string>

class ISqlDbLib;

struct CommandDone {
    long commandId = 0;
    std::string fileName;    // as the row gave it
    std::string fileStamp;   // the data file as the command read it (DbfFileStamp::Text); empty: none
    int flag = 0;            // 1 done, 9 failed
    std::string info;
};

class CCommandJournal {
public:
    CCommandJournal(ISqlDbLib& sql, int serverId) : m_sql(sql), m_serverId(serverId) {}

    // The record of a row of this server; out empty when there is none. False when the database
    // could not be read (LastSqlError tells why). A database made before the server kept records
    // has no table for them: it is made here, and where it cannot be, the rows run without
    // records (as they did before), which is logged once.
    bool Find(long rowId, std::optional<CommandDone>& out);
    bool Write(long rowId, const CommandDone& done);
    bool Forget(long rowId);

private:
    bool Run(const char* text, long rowId, const CommandDone* done = nullptr);
    // After a failed read: whether the table is there, made now, or to go without.
    bool TableMissing();

    ISqlDbLib& m_sql;
    int m_serverId;
    bool m_off = false;   // no table and none could be made: nothing is recorded
};
