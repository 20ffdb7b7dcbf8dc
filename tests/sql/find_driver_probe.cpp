// Prints the driver FindSqlDriver chooses with no SQLDriver value: run by the tests with a
// driver list of their own (ODBCSYSINI), which the driver manager reads once per process.
#include <cstdio>

#include "sql/sql_db_lib.h"

int main() {
    std::printf("[%s]\n", FindSqlDriver("").c_str());
    return 0;
}
