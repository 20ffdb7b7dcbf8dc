#pragma once
// Shared arrangements of the recordset tests: a fresh database per case on each backend, rows
// inserted in one transaction, and the value readers the checks use.
#include <string>
#include <vector>

#include "manager/data/grid_rowset.h"
#include "tests/support/device/sql_test_db.h"

class RowsetCase : public SqlCase {
protected:
    // Runs the statements in one transaction.
    void Insert(const std::vector<std::string>& statements);
    // n goods rows: plu "1".."n", name "Goods <i>", price i.
    void InsertGoods(int n);
    // The INSERT of one goods row (texts quoted), sq 0.5, the other numbers 0 or 1.
    static std::string GoodsRow(const std::string& section, const std::string& plu, const std::string& name,
                                double price = 1, const std::string& barCode = "");
    bool IsNull(const std::string& sql);  // the first column of the first row is NULL
    ISqlDbLib& Db() { return db->Db(); }
};

// The recordset's values of a column for rows [0, count), in order.
std::vector<std::string> TextColumn(CGridRowset& rs, int column);

// A progress control that records what the operation did to it.
class RecordingProgress : public IRowProgress {
public:
    int lower = -1, upper = -1, pos = 0;
    void SetRange(int l, int u) override { lower = l, upper = u, pos = 0; }
    int GetPos() override { return pos; }
    void StepIt() override { ++pos; }
};
