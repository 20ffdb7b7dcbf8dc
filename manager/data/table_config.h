#pragma once
// The config row: the system's flags and the users list. Reads and writes go through the
// connection's dialect with bound values.
#include <cstdint>
#include <optional>
#include <vector>

#include "manager/data/ravl_acl.h"
#include "sql/settings_write.h"
#include "sql/sql_db_lib.h"

class CTableConfig {
public:
    explicit CTableConfig(ISqlDbLib& db) : m_db(db) {}

    // Reads the first row (every column of the table, so an older table reports its missing
    // column). False on a database error; found tells whether there is a row.
    bool Read(ConfigRow& row, bool& found);
    // A table without its row gets the row a new database starts with (the seed values); `added`
    // tells whether it had to. False on a database error.
    bool AddRowIfMissing(bool& added);

    // The acl value of the first row; nullopt for no row or NULL. error is set on a database error.
    std::optional<std::vector<uint8_t>> ReadAcl(bool& error);
    // Stores the acl value in the first row, adding the row (with the seed values) when there is none.
    bool WriteAcl(const std::vector<uint8_t>& bytes);
    // The same while the value is still `expected` (as ReadAcl gave it), in one transaction that
    // locks the row first; kept false: it had changed, nothing was written.
    bool WriteAclIf(const std::optional<std::vector<uint8_t>>& expected, const std::vector<uint8_t>& bytes, bool& kept);

private:
    bool FirstRowId(int& id, bool& found);
    // Locks the row of this id for the transaction begun (a write of nothing).
    bool LockRow(int id);
    bool UpdateAcl(int id, const std::vector<uint8_t>& bytes);
    bool InsertRow(const ConfigRow& row, const std::vector<uint8_t>* acl);

    ISqlDbLib& m_db;
};

class IManagerUi;

// The users list kept in the config row's acl column.
class CConfigAclStorage : public IAclStorage {
public:
    // ui (optional) is shown a database error.
    CConfigAclStorage(ISqlDbLib& db, IManagerUi* ui = nullptr) : m_db(db), m_ui(ui) {}
    std::optional<std::vector<uint8_t>> ReadAcl() override;
    // The last ReadAcl failed (a database error, shown): its none says nothing of the list.
    bool ReadFailed() const { return m_readFailed; }
    bool WriteAcl(const std::vector<uint8_t>& bytes) override;
    bool WriteAclIf(const std::optional<std::vector<uint8_t>>& expected, const std::vector<uint8_t>& bytes,
                    bool& kept) override;

private:
    void ShowError();
    ISqlDbLib& m_db;
    IManagerUi* m_ui;
    bool m_readFailed = false;
};
