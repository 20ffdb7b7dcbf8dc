/*
 * Holds the database schema as data in memory: the tables with their columns, indexes and starting
 * rows, plus lookups over them. BuildSchema fills one Schema object on first use, and afterwards
 * it is only read. The lookups find a table by its lower-cased name and mostly return pointers
 * into that object, which stay valid for the life of the program, with null for "none". The limit
 * functions derive value ranges from the same column definitions, so a change to a column's type
 * or size here changes its limits too.
 */
#include "sql/schema.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "common/text.h"

namespace {

// Column makers: the key column, then NOT NULL and NULL columns with optional size and scale.
tagTableColumn Id(const char* name) { return {name, "int", -1, -1, 0, 1, 1}; }
// A key whose value the inserting side supplies: the key flag is set but identity is not, unlike
// Id. The code tables need this because their seed rows state the key value themselves.
tagTableColumn Key(const char* name, const char* type) { return {name, type, -1, -1, 0, 1, 0}; }
// A size or scale of -1 means the type is declared without it.
tagTableColumn NotNull(const char* name, const char* type, int size = -1, int scale = -1) {
    return {name, type, size, scale, 0, 0, 0};
}
tagTableColumn Null(const char* name, const char* type, int size = -1, int scale = -1) {
    return {name, type, size, scale, 1, 0, 0};
}

// BuildSchema fills this by position with nested braces, so the order of the members is part of
// its contract: columns, then indexes, then seed rows.
struct TableDef {
    std::vector<tagTableColumn> columns;
    std::vector<tagTableIndex> indexes;   // empty: the table has no index list
    std::vector<tagSeedRow> seeds;
};

// Plain indexes named after their one column.
std::vector<tagTableIndex> OnColumns(std::initializer_list<const char*> names) {
    // Each name becomes an index of its own: {"eqId", "plu"} gives two one-column indexes, not one
    // over both columns. An index over several columns has to be written out, as in history.
    std::vector<tagTableIndex> out;
    for (const char* n : names) out.push_back({n, n, 0});
    return out;
}

// Makes the seed rows of a code table. The number is written as it is and the name is put in
// single quotes, because BuildSeedInsert copies values straight into the SQL; {2, "Кредит"}
// becomes the values 2 and 'Кредит'. Nothing inside the name is escaped, so it must not contain an
// apostrophe.
std::vector<tagSeedRow> Named(const char* typeColumn, const char* nameColumn,
                              std::initializer_list<std::pair<int, const char*>> rows) {
    std::vector<tagSeedRow> out;
    for (const auto& [code, name] : rows)
        out.push_back({{typeColumn, nameColumn}, {std::to_string(code), "'" + std::string(name) + "'"}});
    return out;
}

// Two views of the same tables: order keeps the names as spelled and in the sequence they were
// added, while the map serves lookups in any case.
struct Schema {
    std::vector<std::string> order;
    std::map<std::string, TableDef> tables;   // by lower-case name

    // Names must differ in more than case. emplace does not replace an existing entry, so a
    // repeated name would appear twice in the order while the first definition stayed in force.
    void Add(const char* name, TableDef def) {
        order.push_back(name);
        tables.emplace(Lower1251(name), std::move(def));
    }
    // The pointer leads into the map and stays valid because the schema is not changed once it is
    // built.
    const TableDef* Find(std::string_view name) const {
        auto it = tables.find(Lower1251(name));
        return it == tables.end() ? nullptr : &it->second;
    }
};

// The order of the Add calls is the order in which CreateSchema creates the tables. A table added
// here is also picked up by CreateMissingTables in an existing database, but a new column in an
// existing table is not, since that method compares table names only.
Schema BuildSchema() {
    Schema s;
    // The one seed row leaves out cfgId, which the database numbers itself, and acl, which may be
    // null and so starts empty.
    s.Add("config", {{Id("cfgId"), NotNull("enableSection", "tinyint"), NotNull("enableQuantity", "tinyint"),
                      NotNull("enableCredit", "tinyint"), NotNull("penny", "tinyint"),
                      NotNull("historyDays", "smallint"), Null("acl", "image")},
                     {},
                     {{{"enableSection", "enableQuantity", "enableCredit", "penny", "historyDays"},
                       {"0", "0", "0", "1", "45"}}}});
    // With an empty index list, SchemaTableIndexes returns null for this table and CreateIndexes
    // has only the primary key's table to leave alone.
    s.Add("equipment",
          {{Id("eqId"), NotNull("serverId", "tinyint"), NotNull("sectionId", "varchar", 4), NotNull("eqType", "smallint"),
            NotNull("version", "tinyint"), NotNull("mode", "tinyint"), NotNull("interface", "tinyint"),
            NotNull("netNumber", "tinyint"), NotNull("factoryNumber", "varchar", 10), NotNull("compsw", "varchar", 10),
            NotNull("portNumber", "varchar", 10), NotNull("baudRate", "int"), NotNull("parity", "tinyint"),
            NotNull("dataBit", "tinyint"), NotNull("stopBit", "tinyint"), NotNull("flowControl", "tinyint"),
            NotNull("eqInfo", "varchar", 250), NotNull("paymTermId", "int"), NotNull("videoTermId", "int"),
            NotNull("lockNal", "tinyint"), NotNull("prim", "varchar", 60), Null("eqData", "image")},
           {},
           {}});
    // Besides the two indexes listed here, this table has an order index, which SchemaOrderIndexes
    // keeps apart so that it is not taken for part of the designed list.
    s.Add("plu", {{Id("pluId"), NotNull("sectionId", "varchar", 4), NotNull("plu", "varchar", 18),
                   Null("barcode", "varchar", 18), NotNull("pluName", "varchar", 60), NotNull("price", "numeric", 13, 2),
                   NotNull("department", "tinyint"), Null("discount", "numeric", 5, 2), NotNull("q", "numeric", 13, 3),
                   NotNull("sq", "numeric", 6, 3), NotNull("dq", "numeric", 6, 3), Null("info", "varchar", 1024),
                   Null("bHours", "int"), Null("bDate", "dateTime"), Null("taxGroup", "tinyint"), Null("pluGroup", "int"),
                   Null("lockPlu", "tinyint"), Null("atr", "varchar", 13), NotNull("isMarkers", "tinyint"),
                   NotNull("typeMarker", "tinyint")},
                  OnColumns({"plu", "barcode"}),
                  {}});
    s.Add("markers", {{Id("markersId"), NotNull("plu", "varchar", 18), Null("mark1", "varchar", 255),
                       Null("mark2", "varchar", 255), Null("dtSold", "datetime"), Null("priceSold", "numeric", 13, 2),
                       Null("percDiscountSold", "numeric", 13, 2)},
                      OnColumns({"mark1", "mark2"}),
                      {}});
    // The first index covers two columns, given as one comma-separated text. SQL Server receives
    // that text as it is; for other backends SplitIndexColumns cuts it into two names.
    s.Add("history",
          {{Id("historyId"), NotNull("eqId", "int"), Null("hDate", "datetime"), NotNull("sectionId", "varchar", 4),
            Null("plu", "varchar", 18), Null("price", "numeric", 13, 2), Null("q", "numeric", 13, 3),
            Null("summa", "numeric", 15, 2), Null("operationType", "tinyint"), Null("department", "tinyint"),
            Null("paymentType", "tinyint"), Null("documentType", "tinyint"), Null("operator", "tinyint"),
            Null("ticketNumber", "varchar", 10), Null("factoryNumber", "varchar", 10), Null("clientCode", "varchar", 13),
            Null("flag", "char", 1), Null("sflag", "char", 1), Null("atr", "varchar", 13), Null("mark1", "varchar", 255),
            Null("mark2", "varchar", 255)},
           {{"eqId_sFlag", "eqId, sFlag", 0}, {"hDate", "hDate", 0}},
           {}});
    s.Add("offlineplu", {{Id("pluId"), NotNull("eqId", "int"), NotNull("npp", "int"), NotNull("plu", "varchar", 18),
                          Null("q", "numeric", 13, 3), Null("bDate", "datetime"), Null("bDays", "smallint"),
                          Null("flag", "tinyint")},
                         OnColumns({"eqId", "plu"}),
                         {}});
    s.Add("ticket", {{Id("ticketId"), NotNull("eqId", "int"), NotNull("npp", "int"), NotNull("operationType", "tinyint"),
                      NotNull("plu", "varchar", 18), Null("pluName", "varchar", 60), Null("price", "numeric", 13, 2),
                      NotNull("q", "numeric", 13, 3), NotNull("summa", "numeric", 15, 2), Null("department", "tinyint"),
                      Null("taxGroup", "tinyint"), Null("mark1", "varchar", 255), Null("mark2", "varchar", 255)},
                     OnColumns({"eqId"}),
                     {}});
    s.Add("client", {{Id("clientId"), NotNull("code", "varchar", 13), NotNull("clientName", "varchar", 40),
                      NotNull("discount", "numeric", 5, 2), NotNull("credit", "numeric", 15, 2),
                      NotNull("accumSumma", "numeric", 15, 2), NotNull("track2", "varchar", 40),
                      Null("prim", "varchar", 100)},
                     OnColumns({"code", "track2"}),
                     {}});
    s.Add("events", {{Id("eventId"), NotNull("eventType", "tinyint"), NotNull("eventDate", "datetime"),
                      NotNull("eqId", "int"), NotNull("factoryNumber", "varchar", 10), Null("ticketNumber", "varchar", 10)},
                     OnColumns({"eqId", "eventDate"}),
                     {}});
    s.Add("label", {{Id("labelId"), NotNull("eqId", "int"), NotNull("npp", "int"), NotNull("plu", "varchar", 18),
                     NotNull("pluInfo", "varchar", 1024), NotNull("price", "numeric", 13, 2), NotNull("q", "int"),
                     Null("bDate", "datetime")},
                    OnColumns({"eqId", "plu"}),
                    {}});
    // Ten separate one-column indexes are made here. Everything except the key and the discount
    // itself may be null.
    s.Add("discounts", {{Id("discountId"), NotNull("discount", "numeric", 5, 2), Null("sectionId", "varchar", 4),
                         Null("plu", "varchar", 18), Null("price", "numeric", 13, 2), Null("department", "tinyint"),
                         Null("q", "numeric", 13, 3), Null("summa", "numeric", 15, 2), Null("pluGroup", "int"),
                         Null("dateFrom", "datetime"), Null("dateTo", "datetime"), Null("timeFrom", "datetime"),
                         Null("timeTo", "datetime")},
                        OnColumns({"sectionId", "plu", "department", "q", "summa", "pluGroup", "dateFrom", "dateTo",
                                   "timeFrom", "timeTo"}),
                        {}});
    // The codes start at 0 and are given by the seed rows, so the key is made with Key; a column
    // declared IDENTITY (1, 1) would number itself from 1.
    s.Add("documents", {{Key("documentType", "tinyint"), Null("documentName", "varchar", 40)},
                        {},
                        Named("documentType", "documentName",
                              {{0, "Продажа"}, {1, "Возврат"}, {2, "Служебный"}, {3, "Аннулирование продажи"},
                               {4, "Аннулирование возврата"}})});
    s.Add("operations", {{Key("operationType", "tinyint"), Null("operationName", "varchar", 40)},
                         {},
                         Named("operationType", "operationName",
                               {{1, "Основная"}, {2, "Скидка, надбавка"}, {3, "Округление"}, {4, "Оплата"},
                                {5, "Внесение, изъятие"}})});
    s.Add("payments", {{Key("paymentType", "tinyint"), Null("paymentName", "varchar", 40)},
                       {},
                       Named("paymentType", "paymentName",
                             {{0, "Наличные"}, {1, "Чек"}, {2, "Кредит"}, {3, "Кредитная карта"}})});
    s.Add("clientDiscount", {{Id("discountId"), NotNull("discount", "numeric", 5, 2), Null("code", "varchar", 13),
                              Null("summa", "numeric", 15, 2), Null("dateFrom", "datetime"), Null("dateTo", "datetime"),
                              Null("timeFrom", "datetime"), Null("timeTo", "datetime")},
                             OnColumns({"code", "summa", "dateFrom", "dateTo", "timeFrom", "timeTo"}),
                             {}});
    s.Add("offlineclient", {{Id("clientId"), NotNull("eqId", "int"), NotNull("npp", "int"), NotNull("code", "varchar", 13),
                             Null("flag", "tinyint")},
                            OnColumns({"eqId", "code"}),
                            {}});
    // The outcome of a command-file row, written with the row's work (in its transaction where it
    // has one): a row found still running after a crash or a stop is answered from here instead
    // of being carried out twice.
    s.Add("commandDone", {{Id("doneId"), NotNull("serverId", "tinyint"), NotNull("rowId", "numeric", 10, 0),
                           NotNull("commandId", "smallint"), NotNull("fileName", "varchar", 250),
                           NotNull("fileStamp", "varchar", 80), NotNull("flag", "tinyint"),
                           Null("info", "varchar", 250)},
                          OnColumns({"rowId"}),
                          {}});
    return s;
}

const Schema& TheSchema() {
    // A local static is built on the first call, and the language guarantees that this happens
    // once even if several threads arrive together. Every lookup below goes through it.
    static const Schema schema = BuildSchema();
    return schema;
}

// Cuts spaces and tabs from both ends. The result is a view into the caller's text and must not
// outlive it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Table names in the order they were added and with their original spelling, not the lower-case
// keys of the map.
const std::vector<std::string>& SchemaTableList() { return TheSchema().order; }

const std::vector<tagTableColumn>* SchemaTableColumns(std::string_view table) {
    const TableDef* def = TheSchema().Find(table);
    return def ? &def->columns : nullptr;
}

// Returns false for an unknown table, an unknown column or a type other than the three integer
// ones, and leaves lowest and highest as they were in those cases.
bool IntegerColumnRange(std::string_view table, std::string_view column, long long& lowest, long long& highest) {
    if (const std::vector<tagTableColumn>* columns = SchemaTableColumns(table))
        for (const tagTableColumn& c : *columns) {
            if (!EqualsNoCase1251(c.name, column)) continue;
            // Types are lower-cased before the comparison because the schema may spell them with
            // capitals, as in the dateTime of plu.bDate.
            const std::string type = Lower1251(c.type);
            // tinyint is taken as unsigned, 0 to 255, as SQL Server defines it.
            if (type == "tinyint") lowest = 0, highest = 255;
            else if (type == "smallint") lowest = -32768, highest = 32767;
            else if (type == "int") lowest = -2147483648LL, highest = 2147483647;
            else return false;
            return true;
        }
    return false;
}

// Gives the range and the number of decimals for a numeric or integer column. Unlike
// IntegerColumnRange, it throws when the table or column is unknown or holds no number, so a
// caller must name a real number column.
ColumnLimits NumberColumnLimits(std::string_view table, std::string_view column) {
    if (const std::vector<tagTableColumn>* columns = SchemaTableColumns(table))
        for (const tagTableColumn& c : *columns) {
            if (!EqualsNoCase1251(c.name, column)) continue;
            const std::string type = Lower1251(c.type);
            if (type == "numeric" && c.size > 0) {
                // A numeric declared without a scale carries -1, which counts as no decimals.
                const int scale = std::max(c.scale, 0);
                // The largest value: p nines with s of them after the point.
                const double highest = (std::pow(10.0, c.size) - 1) / std::pow(10.0, scale);
                // For numeric(5, 2) this is (100000 - 1) / 100 = 999.99, so the range is -999.99
                // to 999.99 with scale 2. For numeric(10, 0) it is 9999999999, more than an int
                // column can hold.
                return {-highest, highest, scale};
            }
            long long lowest = 0, highest = 0;
            // Integer types get their range from the function above. The bounds fit in a double
            // exactly, so the conversion loses nothing.
            if (IntegerColumnRange(table, column, lowest, highest)) return {double(lowest), double(highest), 0};
            // The column exists but is of another type, such as varchar; leaving the loop leads to
            // the exception.
            break;
        }
    throw std::logic_error("no number column " + std::string(table) + "." + std::string(column) + " in the schema");
}

const std::vector<tagTableIndex>* SchemaTableIndexes(std::string_view table) {
    const TableDef* def = TheSchema().Find(table);
    // An empty list is returned as null, so callers have a single test for "no indexes".
    return def && !def->indexes.empty() ? &def->indexes : nullptr;
}

const std::vector<tagTableIndex>* SchemaOrderIndexes(std::string_view table) {
    // The goods list's own order, "length(plu), plu, sectionId" and the key after it.
    static const std::vector<tagTableIndex> plu = {{"pluOrder", "length(plu), plu, sectionId, pluId", 0}};
    // Putting the length first makes digit codes sort by value: "9" comes before "10", which plain
    // text order would reverse. The key at the end gives rows with the same plu and section a
    // fixed order.
    return Lower1251(table) == "plu" ? &plu : nullptr;
}

const std::vector<tagSeedRow>& SchemaSeedRows(std::string_view table) {
    // A shared empty list stands in for an unknown table, so the result can be looped over without
    // a null check. It is static because the function returns a reference.
    static const std::vector<tagSeedRow> none;
    const TableDef* def = TheSchema().Find(table);
    return def ? def->seeds : none;
}

// Cuts a column list at its commas and trims each part: "length(plu), plu, sectionId, pluId" gives
// four parts. Brackets are not considered, so an expression with a comma inside it would be cut in
// two.
std::vector<std::string> SplitIndexColumns(std::string_view columns) {
    std::vector<std::string> out;
    size_t pos = 0;
    // After the last part pos becomes size + 1, which ends the loop. An empty text gets one pass,
    // whose empty part is dropped, so the result is an empty list.
    while (pos <= columns.size()) {
        size_t comma = columns.find(',', pos);
        if (comma == std::string_view::npos) comma = columns.size();
        std::string_view part = Trim(columns.substr(pos, comma - pos));
        // Empty parts are skipped, so a doubled or trailing comma adds no nameless column.
        if (!part.empty()) out.emplace_back(part);
        pos = comma + 1;
    }
    return out;
}
