/*
 * Wraps a test database for the grid and find tests: statements come in as UTF-8, are converted to
 * code page 1251 on the way to the connection, and results are converted back. The insert helpers
 * build their SQL and send it through Exec, so they share that conversion. AddGoodsColumns is
 * separate and binds a grid's columns to the fields of the goods recordset.
 */
#include "tests/manager/shell/goods_db.h"

#include "common/text.h"
#include "manager/data/table_plu.h"
#include "manager/shell/grid.h"
#include "tests/support/device/sql_test_db.h"

namespace {

std::string Sql(const QString& utf8)
{
    return Utf8ToCp1251(utf8.toStdString());
}

QString Quoted(const QString& text)
{
    // Works on a copy and doubles inner quotes: O'Brien becomes 'O''Brien'.
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

} // namespace

GoodsDb::GoodsDb() : m_db(std::make_unique<SqlTestDb>(SqlBackend::Sqlite)) {}

// Defined here because the header only declares SqlTestDb, and the unique_ptr needs the full type
// to delete it.
GoodsDb::~GoodsDb() = default;

bool GoodsDb::Ready() const { return m_db->Ready(); }

QString GoodsDb::Why() const { return QString::fromStdString(Cp1251ToUtf8(m_db->Why())); }

ISqlDbLib& GoodsDb::Db() { return m_db->Db(); }

bool GoodsDb::Exec(const QString& sql) { return m_db->Exec(Sql(sql)); }

QString GoodsDb::Scalar(const QString& sql) { return QString::fromStdString(Cp1251ToUtf8(m_db->Scalar(Sql(sql)))); }

long GoodsDb::Count(const QString& where)
{
    return m_db->Count(Sql(QStringLiteral("SELECT COUNT(*) FROM plu") + (where.isEmpty() ? QString() : " WHERE " + where)));
}

bool GoodsDb::InsertGoods(int n)
{
    // The series starts at 1 and grows while i < n, so n must be at least 1; 3 gives the goods 1,
    // 2 and 3.
    return Exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                               "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                               "typeMarker) SELECT '', CAST(i AS TEXT), 'Goods ' || i, i, 1, 0, 0, 0, 0, 0 FROM n")
                    .arg(n));
}

bool GoodsDb::InsertGood(const QString& plu, const QString& name, double price, const QString& barCode)
{
    // An empty bar code is stored as NULL, not as an empty text.
    return Exec(QStringLiteral("INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, q, sq, dq, "
                               "isMarkers, typeMarker) VALUES ('', %1, %2, %3, %4, 1, 0, 0, 0, 0, 0)")
                    .arg(Quoted(plu), barCode.isEmpty() ? QStringLiteral("NULL") : Quoted(barCode), Quoted(name))
                    .arg(price));
}

void AddGoodsColumns(CGrid& grid, bool trimZeros, bool barCode)
{
    tagColumn& code = grid.AddColumn(kCodeCol, QStringLiteral("Код"), Align::Right, 70, Align::Right);
    code.type = tagColumn::Type::Text;
    code.field = CTablePlu::kPlu;
    tagColumn& name = grid.AddColumn(kNameCol, QStringLiteral("Наименование"), Align::Left, 230, Align::Left);
    name.type = tagColumn::Type::Text;
    name.field = CTablePlu::kPluName;
    tagColumn& price = grid.AddColumn(kPriceCol, QStringLiteral("Цена"), Align::Right, 90, Align::Right);
    price.type = tagColumn::Type::Real;
    price.decimals = 2;
    // With two decimals, 1234.5 shows as "1 234.5" when zeros are cut and "1 234.50" when kept.
    price.trimZeros = trimZeros;
    price.separator = QLatin1Char(' ');
    price.field = CTablePlu::kPrice;
    // Without the bar code, index 3 stays free for a column of the test's own.
    if (!barCode)
        return;
    tagColumn& bar = grid.AddColumn(kBarCodeCol, QStringLiteral("Штрих-код"), Align::Left, 120, Align::Left);
    bar.type = tagColumn::Type::Text;
    bar.field = CTablePlu::kBarCode;
}
