// Stand-in for the ODBC branch's schema data (a few tables of it) until manager/data/schema.cpp
// is merged; built only while that file is missing (manager/data/mdata.cmake).
#include "manager/data/schema.h"

#include "common/text.h"

namespace {
struct Table {
    std::string name;
    std::vector<tagTableColumn> columns;
    std::vector<tagTableIndex> indexes;
    // Decides whether SchemaTableIndexes returns the list or null, so a table given indexes must
    // have this set to true as well.
    bool hasIndexes;
    std::vector<tagSeedRow> seeds;
};
// A non-null int column with both the identity and the key flag set. Size and scale are -1 because
// the type takes neither.
tagTableColumn Id(const char* n) { return {n, "int", -1, -1, 0, 1, 1}; }
tagTableColumn Col(const char* n, const char* t, int size, int scale, int nullable) { return {n, t, size, scale, nullable, 0, 0}; }

const std::vector<Table>& Tables() {
    // Built once, on the first call, and constant afterwards, so pointers and references into it
    // stay valid for the callers. The order here is also the order in which SchemaTableList gives
    // the names.
    static const std::vector<Table> tables = {
        {"config",
         {Id("cfgId"), Col("enableSection", "tinyint", -1, -1, 0), Col("enableQuantity", "tinyint", -1, -1, 0),
          Col("enableCredit", "tinyint", -1, -1, 0), Col("penny", "tinyint", -1, -1, 0), Col("historyDays", "smallint", -1, -1, 0),
          Col("acl", "image", -1, -1, 1)},
         {}, false,
         {{{"enableSection", "enableQuantity", "enableCredit", "penny", "historyDays"}, {"0", "0", "0", "1", "45"}}}},
        {"equipment", {Id("eqId"), Col("serverId", "tinyint", -1, -1, 0), Col("eqType", "smallint", -1, -1, 0)}, {}, false, {}},
        {"plu",
         {Id("pluId"), Col("sectionId", "varchar", 4, -1, 0), Col("plu", "varchar", 18, -1, 0), Col("barcode", "varchar", 18, -1, 1),
          Col("price", "numeric", 13, 2, 0), Col("bDate", "dateTime", -1, -1, 1)},
         {{"plu", "plu", 0}, {"barcode", "barcode", 0}}, true, {}},
        {"history",
         {Id("historyId"), Col("eqId", "int", -1, -1, 0), Col("hDate", "datetime", -1, -1, 1), Col("sflag", "char", 1, -1, 1)},
         {{"eqId_sFlag", "eqId, sFlag", 0}, {"hDate", "hDate", 0}}, true, {}},
        {"documents", {{"documentType", "tinyint", -1, -1, 0, 1, 0}, Col("documentName", "varchar", 40, -1, 1)}, {}, false,
         {{{"documentType", "documentName"}, {"0", "'Продажа'"}}, {{"documentType", "documentName"}, {"1", "'Возврат'"}}}},
    };
    return tables;
}
// Case does not matter: "PLU" finds plu. An unknown name gives null, which each caller has to
// handle.
const Table* Find(std::string_view name) {
    for (const Table& t : Tables())
        if (EqualsNoCase1251(t.name, name)) return &t;
    return nullptr;
}
}  // namespace

const std::vector<std::string>& SchemaTableList() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> v;
        for (const Table& t : Tables()) v.push_back(t.name);
        return v;
    }();
    return list;
}
const std::vector<tagTableColumn>* SchemaTableColumns(std::string_view table) {
    const Table* t = Find(table);
    return t ? &t->columns : nullptr;
}
const std::vector<tagTableIndex>* SchemaTableIndexes(std::string_view table) {
    const Table* t = Find(table);
    // Null covers both an unknown table and one without indexes; CreateIndexes treats either as
    // nothing to do.
    return t && t->hasIndexes ? &t->indexes : nullptr;
}
const std::vector<tagSeedRow>& SchemaSeedRows(std::string_view table) {
    static const std::vector<tagSeedRow> none;
    const Table* t = Find(table);
    // Both arms are const lists that outlive the call, so the reference returned never points at a
    // temporary. An unknown table gets the shared empty list and callers can loop without a check.
    return t ? t->seeds : none;
}
// Cuts at commas, trims spaces around each piece and drops blank pieces: "eqId, sFlag" gives
// "eqId" and "sFlag", and "a,,b" gives two names.
std::vector<std::string> SplitIndexColumns(std::string_view columns) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        size_t b = cur.find_first_not_of(' '), e = cur.find_last_not_of(' ');
        // For " sFlag" b is 1 and e is 5, so five characters are kept. A piece of spaces only has
        // no first character and is skipped.
        if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char c : columns) {
        if (c == ',') flush();
        else cur += c;
    }
    // No comma follows the last piece; without this call "plu" would give an empty list.
    flush();
    return out;
}
