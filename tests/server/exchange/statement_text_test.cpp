// The SQL Server texts of the exchange's statements that the dialects render differently.
#include <gtest/gtest.h>

#include "server/exchange/dbf_table_command.h"
#include "sql/sql_dialect.h"

// The builders are static and return plain text, so whole statements are compared and no database
// is opened.
TEST(CommandFileStatements, SqlServerTexts) {
    const ISqlDialect& d = DialectFor(SqlBackend::SqlServer);
    EXPECT_EQ(CDBFTableCommand::ChooseHistoryRows(d, "+", 3),
              "UPDATE history SET history.flag = '+' FROM history, equipment"
              " WHERE (history.sFlag NOT IN ('*','+') OR history.sFlag IS NULL)"
              " AND (history.flag != '*' OR history.flag IS NULL)"
              " AND history.eqId = equipment.eqId AND equipment.serverId = 3");
    // The free number is looked for among the device's own rows, lowest first.
    EXPECT_EQ(CDBFTableCommand::NextNumberQuery(d, "offlineplu", 4, 7),
              "IF 4 IN (SELECT npp FROM offlineplu WHERE eqId = 7) SELECT TOP 1 npp + 1 AS npp FROM offlineplu"
              " WHERE eqId = 7 AND npp + 1 NOT IN (SELECT npp FROM offlineplu WHERE eqId = 7) ORDER BY npp"
              " ELSE SELECT 4 AS npp");
    // The last argument moves the time to 23:59:59, so that a period ending on 31 January takes in
    // that whole day.
    EXPECT_EQ(CDBFTableCommand::DateLiteral(d, {2024, 1, 31}, true), "{ts '2024-01-31 23:59:59'}");
    EXPECT_EQ(CDBFTableCommand::DateLiteral(d, {1900, 12, 31}), "NULL");
    // A time without a date is put on the fixed day 2000-01-01, and missing seconds become 00.
    EXPECT_EQ(CDBFTableCommand::TimeLiteral(d, "09:30"), "{ts '2000-01-01 09:30:00'}");
    // Only the apostrophe is doubled for SQL; a double quote passes unchanged, and empty text
    // becomes NULL instead of ''.
    EXPECT_EQ(CDBFTableCommand::TextOrNull("O\"Brien"), "'O\"Brien'");
    EXPECT_EQ(CDBFTableCommand::TextOrNull("a'b"), "'a''b'");
    EXPECT_EQ(CDBFTableCommand::TextOrNull(""), "NULL");
}
