#pragma once
// The Anker-POS exchange's files: goods go out as a DBF products file named by the moment of
// writing, sales come back as text report files ("Report*.txt", lines ended by CR LF, fields
// separated by ';'). A report file the writer holds locked waits for the next import; one that
// is empty or whose last line is not ended is refused.
#include <filesystem>
#include <string>
#include <vector>

#include "server/sql/sys_time.h"

// Line kinds of a report.
enum AnkerLineKind : int {
    kAnkerSale = 1,
    kAnkerSale2 = 2,
    kAnkerCancelled = 3,
    kAnkerTotal = 9,
};

struct AnkerReportLine {
    std::string receipt;   // 10
    std::string code;      // 18
    double price = 0, q = 0, sum = 0;
    SysTime date;
    int kind = 0;
};

// The longest line a report may hold (without its CR LF).
constexpr size_t kAnkerMaxLine = 1022;
// A report larger than this is refused rather than read into memory.
constexpr size_t kAnkerMaxReport = 64u << 20;

// Parses one report line; false when it lacks fields or its date and time are not readable.
bool ParseAnkerLine(const std::string& line, AnkerReportLine& out);
// A decimal with a point or a comma; false when the text is no number.
bool ParseAnkerDecimal(const std::string& text, double& out);
// "Products_YYYY_MM_DD_hh_mm_ss_mmm_Cash.dbf".
std::string AnkerProductsName(const SysTime& t);
// The goods name as the products file takes it: single quotes doubled into '"', ';' turned into
// ':' within its first 61 characters, cut to 50.
std::string AnkerGoodsName(const std::string& name);

// The report files of the folder in name order: regular files (no links) named "Report*.txt".
std::vector<std::filesystem::path> AnkerReportFiles(const std::filesystem::path& folder);

// A report file read whole. ready false: the writer holds its lock on it, it is left for later.
struct AnkerReportFile {
    bool ready = false;
    bool readFailed = false;
    bool malformed = false;   // a line too long, or the last one without its CR LF
    std::vector<std::string> lines;   // none for an empty file
};
AnkerReportFile ReadAnkerReport(const std::filesystem::path& file);
// Splits a whole report's bytes into lines; false when a line has no CR LF or is too long.
bool SplitAnkerLines(const std::string& bytes, std::vector<std::string>& lines);
