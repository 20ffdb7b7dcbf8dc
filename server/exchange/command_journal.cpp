/*
 * Keeps one record per server and row of the commands carried out, so that a repeated row can be
 * answered from it. Find, Write and Forget share the statement runner and the m_off flag. Find
 * comes first: it alone discovers a missing table, and makes it or switches recording off.
 */
#include "server/exchange/command_journal.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "common/logger.h"
#include "common/text.h"
#include "sql/database.h"
#include "sql/sql_db_lib.h"

namespace {
constexpr char kTable[] = "commandDone";
}  // namespace

// True tells Find to go on: either the table was just made and can be read again, or m_off is now
// set. False leaves the read as failed.
bool CCommandJournal::TableMissing() {
    std::vector<std::string> tables;
    if (!m_sql.ReadCatalogTables(tables)) return false;
    for (const std::string& t : tables)
        if (EqualsNoCase1251(t, kTable)) return false;   // there: the read failed for another reason
    if (CRavlSchema().CreateTable(m_sql, kTable)) {
        LogPrint("[DBFCommand] Создана таблица %s", kTable);
        return true;
    }
    // Shared by all journals of the process, while m_off belongs to one object, so later journals
    // do not repeat the message.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        LogPrint("[DBFCommand] Нет таблицы %s (%s): команды выполняются без записи о выполнении. "
                 "Обновите базу данных (ravlmanager /update)",
                 kTable, LastSqlError().c_str());
    m_off = true;
    return true;
}

bool CCommandJournal::Run(const char* text, long rowId, const CommandDone* done) {
    m_sql.ClearSql();
    m_sql.AppendSql(text);
    // The values are bound in the order of the question marks, so each statement must name
    // serverId and rowId first; an insert adds its five values after them.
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
    if (m_off) return true;
    const char* const text = "SELECT commandId, fileName, fileStamp, flag, info FROM commandDone WHERE serverId = ? AND rowId = ?";
    if (!Run(text, rowId)) {
        // The failed read's cursor is closed before the same connection reads the catalog.
        m_sql.CloseCursor();
        if (!TableMissing()) return false;
        if (m_off) return true;
        // Reads once more now that the table exists; a second failure is final.
        if (!Run(text, rowId)) {
            m_sql.CloseCursor();
            return false;
        }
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
    // With recording off this still reports success, so the command is not failed for lack of a
    // table.
    if (m_off) return true;
    const bool ok = Run("INSERT INTO commandDone (serverId, rowId, commandId, fileName, fileStamp, flag, info) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)",
                        rowId, &done);
    m_sql.CloseCursor();
    return ok;
}

bool CCommandJournal::Forget(long rowId) {
    if (m_off) return true;
    const bool ok = Run("DELETE FROM commandDone WHERE serverId = ? AND rowId = ?", rowId);
    m_sql.CloseCursor();
    return ok;
}
