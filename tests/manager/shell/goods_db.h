#pragma once
// A fresh SQLite database with the system's schema for one grid or find test, and the goods rows
// the tests arrange in it. SQL and texts here are UTF-8; the connection speaks 8-bit 1251.
#include <QString>

#include <memory>

#include "sql/sql_db_lib.h"

class CGrid;

class SqlTestDb;

class GoodsDb {
public:
    GoodsDb();
    ~GoodsDb();
    bool Ready() const;
    QString Why() const;
    // The manager's connection, which the recordsets work on.
    ISqlDbLib& Db();

    bool Exec(const QString& sql);
    QString Scalar(const QString& sql);
    long Count(const QString& where = QString());   // rows of plu
    // n goods in one statement: plu "1".."n", name "Goods <i>", price i.
    bool InsertGoods(int n);
    bool InsertGood(const QString& plu, const QString& name, double price, const QString& barCode = QString());

private:
    std::unique_ptr<SqlTestDb> m_db;
};

// The columns of a goods list: 0 code, 1 name, 2 price (2 decimals, zeros cut on request, blank
// separator), and the bar code as column 3 on request.
enum GoodsColumn { kCodeCol, kNameCol, kPriceCol, kBarCodeCol };
void AddGoodsColumns(CGrid& grid, bool trimZeros = true, bool barCode = false);
