#pragma once
// Qt suites of the manager that run a case on either database: the data rows that name the
// backend, and the skip of a case whose backend is missing, which under scripts/test.sh
// (RAVLEN_TEST=1) is a failure instead. Header only, for the Qt suites.
#include <QTest>

#include "tests/support/manager/db_fixture.h"

// A case's data: the column "backend" with a row for SQLite and one for PostgreSQL.
inline void AddBackendRows() {
    QTest::addColumn<int>("backend");
    QTest::newRow("SQLite") << int(SqlBackend::Sqlite);
    QTest::newRow("PostgreSQL") << int(SqlBackend::PostgreSql);
}

#define QREQUIRE_BACKEND(backend)                                                   \
    do {                                                                            \
        if (!ManagerTestDb::Available(backend)) {                                   \
            if (qEnvironmentVariableIsSet("RAVLEN_TEST"))                           \
                QFAIL("no PostgreSQL cluster: scripts/test.sh starts one");         \
            QSKIP("no PostgreSQL cluster (scripts/test.sh starts one)");            \
        }                                                                           \
    } while (0)
