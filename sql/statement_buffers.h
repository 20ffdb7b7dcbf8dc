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

// A column the driver writes straight into the caller's buffer.
struct ISqlDbLib::Direct {
    int column = 0;
    SQLSMALLINT cType = 0;
    SQLLEN capacity = 0;
    void* target = nullptr;
    SQLLEN* indicator = nullptr;
};

// Rows fetched at once, column by column.
struct ISqlDbLib::Block {
    static constexpr SQLULEN kRows = 64;
    struct Column {
        size_t width = 0;
        std::vector<char> data;          // kRows values of width bytes
        std::vector<SQLLEN> lengths;     // kRows indicators
        Shadow* shadow = nullptr;        // one of these two
        const Direct* direct = nullptr;
    };
    std::vector<Column> columns;
    SQLULEN fetched = 0;
    SQLULEN next = 0;
};
