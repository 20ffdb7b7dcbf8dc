#include "server/exchange/command_journal.h"

#include <cstdlib>

#include "sql/sql_db_lib.h"

bool CCommandJournal::Run(const char* text, long rowId, const CommandDone* done) {
    m_sql.ClearSql();
    m_sql.AppendSql(text);
    m_sql.BindInt(m_serverId);
    m_sql.BindInt(rowId);
    if (done) {
        m_sql.BindInt(done->commandId);
        m_sql.BindText(done->fileName);
        m_sql.BindText(done->fileStamp);
        m_sql.BindInt(done->flag);
        if (done->info.empty()) m_sql.BindNull();
        else m_sql.BindText(done->info);
    }
    return m_sql.Execute();
}

bool CCommandJournal::Find(long rowId, std::optional<CommandDone>& out) {
    out.reset();
    if (!Run("SELECT commandId, fileName, fileStamp, flag, info FROM commandDone WHERE serverId = ? AND rowId = ?",
             rowId)) {
        m_sql.CloseCursor();
        return false;
    }
    if (m_sql.Fetch()) {
        CommandDone d;
        std::string number;
        m_sql.GetText(1, number);
        d.commandId = std::atol(number.c_str());
        m_sql.GetText(2, d.fileName);
        m_sql.GetText(3, d.fileStamp);
        m_sql.GetText(4, number);
        d.flag = std::atoi(number.c_str());
        m_sql.GetText(5, d.info);
        out = std::move(d);
    }
    m_sql.CloseCursor();
    return true;
}

bool CCommandJournal::Write(long rowId, const CommandDone& done) {
    const bool ok = Run("INSERT INTO commandDone (serverId, rowId, commandId, fileName, fileStamp, flag, info) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)",
                        rowId, &done);
    m_sql.CloseCursor();
    return ok;
}

bool CCommandJournal::Forget(long rowId) {
    const bool ok = Run("DELETE FROM commandDone WHERE serverId = ? AND rowId = ?", rowId);
    m_sql.CloseCursor();
    return ok;
}
