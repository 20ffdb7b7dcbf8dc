#pragma once
// The buffers of one statement that the ODBC driver writes or reads through pointers: complete
// types for every file of ISqlDbLib that constructs or destroys its statement state.
#include <vector>

#include "sql/sql_db_lib.h"

struct ISqlDbLib::Param {
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    std::string data;     // text (UTF-8) or bytes
    long long integer = 0;
    double real = 0;
    SQLLEN indicator = 0;
};

// A text column read in UTF-8 and handed to the caller in 8-bit after each fetch.
struct ISqlDbLib::Shadow {
    int column = 0;
    SQLLEN capacity = 0;
    char* target = nullptr;
    SQLLEN* indicator = nullptr;
    std::vector<char> buffer;
    SQLLEN length = 0;
};
