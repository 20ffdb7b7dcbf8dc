/*
 * Turns the catalog's picture of a table into a list of differences and an ordered list of SQL
 * statements, then reports or runs them. ReadTable fills an ExistingTable, and PlanTable compares
 * it with the schema without touching the database. Compare keeps just the differences of that
 * plan, while UpdateTable also executes its statements one by one. Statement order carries
 * meaning: column work is planned before index work, and plan.rebuild tells the index step that
 * the old indexes are already gone. A failed step returns false up through UpdateSchema to
 * CheckSchema, which rolls the transaction back.
 */
#include "manager/data/schema_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"

namespace {

// Meant for type names and driver messages; column, table and index names go through Same, which
// knows the 1251 letters. Beyond ASCII the result depends on the C locale.
std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast matters: 1251 letters are negative where char is signed, and tolower is undefined
    // for negative values other than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Trim(std::string_view s) {
    // The second loop stops at b, so a string of blanks gives an empty result and e - b cannot
    // wrap.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool Same(std::string_view a, std::string_view b) { return EqualsNoCase1251(a, b); }

bool Contains(std::string_view text, std::string_view part) {
    return Lower(text).find(Lower(part)) != std::string::npos;
}

// Types whose size and scale are compared.
bool Sized(std::string_view type) { return type == "varchar" || type == "char" || type == "numeric" || type == "nvarchar"; }

// The text goes into SchemaDiff::detail, for example "varchar (50) NOT NULL" or "numeric (10, 2)
// NULL". A negative size or scale means the catalog gave none, and it is left out.
std::string Describe(const tagTableColumn& c) {
    std::string s = c.type;
    if (c.size >= 0) s += c.scale >= 0 ? Format(" (%d, %d)", c.size, c.scale) : Format(" (%d)", c.size);
    return s + (c.nullable ? " NULL" : " NOT NULL");
}

// The result points into t.columns, so it is valid while that vector is unchanged; null means the
// table has no such column.
const tagTableColumn* FindColumn(const ExistingTable& t, std::string_view name) {
    for (const tagTableColumn& c : t.columns)
        if (Same(c.name, name)) return &c;
    return nullptr;
}

// Order counts: an index on (a, b) serves other lookups than one on (b, a), so the two are not the
// same.
bool SameColumns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
    return true;
}

// Returns the first column marked as key, or null. The planning code therefore works with a key of
// one column.
const tagTableColumn* KeyColumn(const std::vector<tagTableColumn>& columns) {
    for (const tagTableColumn& c : columns)
        if (c.key) return &c;
    return nullptr;
}

// The backend's rendering of both types (PostgreSQL stores tinyint as smallint, SQL Server
// takes type names in any case); sizes the schema leaves open are not compared.
bool TypeDiffers(const ISqlDialect& d, const tagTableColumn& want, const tagTableColumn& have) {
    // Both sides are rendered by the dialect and the texts compared, so two names that the backend
    // stores alike count as equal. Wanted varchar 50 against an existing varchar 30 differs.
    std::string type = Lower(want.type);
    // The wanted type decides whether the catalog's sizes matter. If an int is wanted with size -1
    // and the driver reports 10, the 10 becomes -1 here and no difference arises.
    int size = Sized(type) ? have.size : -1, scale = type == "numeric" ? have.scale : -1;
    if (want.size < 0) size = -1;
    if (want.scale < 0) scale = -1;
    return !EqualsNoCase1251(d.ColumnType(want.type, want.size, want.scale), d.ColumnType(have.type, size, scale));
}

bool Differs(const ISqlDialect& d, const tagTableColumn& want, const tagTableColumn& have) {
    if (TypeDiffers(d, want, have)) return true;
    // Key columns are NOT NULL whatever a driver says of them.
    return !want.key && (want.nullable != 0) != (have.nullable != 0);
}

}  // namespace

// A new Kind needs a case here, or the upgrade log shows "?" for it.
const char* SchemaDiffKindName(SchemaDiff::Kind kind) {
    switch (kind) {
    case SchemaDiff::MissingTable: return "missing table";
    case SchemaDiff::MissingColumn: return "missing column";
    case SchemaDiff::ChangedColumn: return "changed column";
    case SchemaDiff::ExtraColumn: return "extra column";
    case SchemaDiff::MissingKey: return "missing primary key";
    case SchemaDiff::MissingIndex: return "missing index";
    case SchemaDiff::ExtraIndex: return "extra index";
    }
    return "?";
}

// ---------------------------------------------------------------- catalog

std::vector<ExistingIndex> CSchemaEngine::GroupIndexes(const std::vector<SqlCatalogIndex>& rows) {
    // The catalog gives one row per index column. Rows are gathered by exact index name, indexes
    // keep the order of first appearance, and unique is taken from an index's first row.
    std::vector<ExistingIndex> out;
    for (const SqlCatalogIndex& row : rows) {
        auto it = std::find_if(out.begin(), out.end(), [&](const ExistingIndex& x) { return x.name == row.name; });
        if (it == out.end()) {
            out.push_back({row.name, {}, row.unique});
            // push_back may move the storage, so the iterator is taken anew.
            it = out.end() - 1;
        }
        // seq counts from 1, and rows may come in any order: seq 2 arriving first makes two slots
        // and fills the second, and seq 1 later fills the first. A seq of 0 or less appends the
        // column at the end.
        size_t at = row.seq > 0 ? static_cast<size_t>(row.seq - 1) : it->columns.size();
        if (it->columns.size() <= at) it->columns.resize(at + 1);
        it->columns[at] = row.column;
    }
    return out;
}

bool CSchemaEngine::ReadTable(ISqlDbLib& db, std::string_view table, ExistingTable& out) {
    std::vector<SqlCatalogIndex> indexes;
    out.columns.clear();
    // On failure out.indexes keeps its earlier content, so out is to be used just after a true
    // result.
    if (!IDatabase::ReadColumns(db, table, out.columns) || !db.ReadCatalogIndexes(table, indexes)) return false;
    out.indexes = GroupIndexes(indexes);
    // A table without columns counts as unreadable. Planning against an empty column list would
    // report each schema column as missing.
    return !out.columns.empty();
}

// ---------------------------------------------------------------- planning

std::string CSchemaEngine::GetDefaultValue(const ISqlDialect& dialect, std::string_view type) {
    // Types filled with 0. The binary names are listed for SQL Server; for the other backends they
    // are tested before this list is searched, and that order must stay or they would get 0 there.
    static const char* const kZero[] = {"bigint", "binary",   "bit",       "decimal", "float",
                                        "money",  "numeric",  "real",      "smallint", "smallmoney",
                                        "timestamp", "tinyint", "uniqueidentifier", "varbinary"};
    // The match is on the bare type name: "Numeric " becomes "numeric" and gives 0, while
    // "numeric(10,2)" would match nothing and give ''. The result is SQL text, quotes included,
    // ready to be placed in a statement.
    std::string t = Lower(Trim(type));
    if (dialect.Backend() == SqlBackend::SqlServer) {
        for (const char* z : kZero)
            if (t == z) return "0";
        // int is not in the list and ends here, because SQL Server converts '' to 0 for it.
        return "''";
    }
    // Elsewhere '' is no number and no date: numbers get 0 and dates the base date SQL Server's
    // '' stands for; binary columns take the empty value.
    if (t == "binary" || t == "varbinary" || t == "image" || t == "timestamp") return "''";
    // Needed since int is missing from kZero: PostgreSQL rejects '' for an integer column.
    if (t == "int") return "0";
    for (const char* z : kZero)
        if (t == z) return "0";
    if (t == "datetime" || t == "smalldatetime") return dialect.TimestampLiteral(1900, 1, 1, 0, 0, 0);
    return "''";
}

TablePlan CSchemaEngine::PlanTable(const ISqlDialect& dialect, const std::string& table,
                                   const ExistingTable& existing) const {
    // A table the schema does not know yields an empty plan, the same result as a table without
    // differences.
    TablePlan plan;
    const std::vector<tagTableColumn>* schema = m_schema.GetTableColumns(table);
    if (!schema) return plan;
    // Columns go first: PlanColumns sets plan.rebuild, which PlanIndexes takes as an argument, and
    // the index statements must follow the column statements they depend on.
    PlanColumns(dialect, table, *schema, existing, plan);
    PlanIndexes(dialect, table, existing, plan.rebuild, plan);
    return plan;
}

void CSchemaEngine::PlanColumns(const ISqlDialect& dialect, const std::string& table,
                                const std::vector<tagTableColumn>& schema, const ExistingTable& existing,
                                TablePlan& plan) const {
    const SqlBackend backend = dialect.Backend();
    const std::string t = dialect.Table(table);
    // Column statements are collected apart from the plan, because SQL Server needs its index
    // drops ahead of them and a SQLite rebuild discards them.
    std::vector<std::string> alters;
    bool sqliteNeedsRebuild = false;

    for (const tagTableColumn& want : schema) {
        const tagTableColumn* have = FindColumn(existing, want.name);
        // An identity column is left out because the server numbers it, so it needs no filler
        // value.
        const bool notNull = !want.nullable && !want.identity;
        if (have) {
            if (!Differs(dialect, want, *have)) continue;
            plan.diffs.push_back({SchemaDiff::ChangedColumn, table, want.name, Describe(*have)});
            sqliteNeedsRebuild = true;
            // Existing NULLs have to be replaced before the column can become NOT NULL; otherwise
            // the backend refuses the change.
            const bool fill = !want.nullable && have->nullable;
            const std::string def = GetDefaultValue(dialect, want.type);
            if (backend == SqlBackend::SqlServer) {
                // The fill runs before the ALTER, while the column still has its old type. On
                // PostgreSQL the type changes first and the fill follows.
                if (fill) alters.push_back("UPDATE " + t + " SET " + want.name + "=" + def + " WHERE " + want.name + " IS NULL");
                alters.push_back("ALTER TABLE " + t + " ALTER COLUMN " + IDatabase::BuildColumnDef(dialect, want, false, false));
            } else if (backend == SqlBackend::PostgreSql) {
                const std::string c = dialect.Ident(want.name);
                const std::string type = dialect.ColumnType(want.type, want.size, want.scale);
                // Type and nullability are separate statements on PostgreSQL. The USING cast lets
                // it convert where it has no automatic conversion, such as varchar to integer.
                if (TypeDiffers(dialect, want, *have))
                    alters.push_back("ALTER TABLE " + t + " ALTER COLUMN " + c + " TYPE " + type + " USING " + c + "::" + type);
                if (fill) {
                    alters.push_back("UPDATE " + t + " SET " + c + "=" + def + " WHERE " + c + " IS NULL");
                    alters.push_back("ALTER TABLE " + t + " ALTER COLUMN " + c + " SET NOT NULL");
                } else if (want.nullable && !have->nullable) {
                    alters.push_back("ALTER TABLE " + t + " ALTER COLUMN " + c + " DROP NOT NULL");
                }
            }
            continue;
        }
        // The detail stays empty, as the database has nothing to describe.
        plan.diffs.push_back({SchemaDiff::MissingColumn, table, want.name, {}});
        if (backend == SqlBackend::Sqlite) {
            // A nullable column can be added in place; anything else needs the rebuild.
            if (notNull || want.key) sqliteNeedsRebuild = true;
            else alters.push_back("ALTER TABLE " + t + " ADD COLUMN " + IDatabase::BuildColumnDef(dialect, want, false, false));
            continue;
        }
        const std::string add = backend == SqlBackend::SqlServer ? " ADD " : " ADD COLUMN ";
        // A nullable or identity column needs no filler, so one statement is enough.
        if (!notNull) {
            alters.push_back("ALTER TABLE " + t + add + IDatabase::BuildColumnDef(dialect, want, true, false));
            continue;
        }
        const std::string name = backend == SqlBackend::SqlServer ? want.name : dialect.Ident(want.name);
        // A required column takes three steps: add it, fill the existing rows, then forbid NULL.
        // Adding it as NOT NULL at once, with no default, would fail on a table that has rows.
        alters.push_back("ALTER TABLE " + t + add + IDatabase::BuildColumnDef(dialect, want, true, true));
        alters.push_back("UPDATE " + t + " SET " + name + "=" + GetDefaultValue(dialect, want.type) + " WHERE " + name + " IS NULL");
        if (backend == SqlBackend::SqlServer)
            alters.push_back("ALTER TABLE " + t + " ALTER COLUMN " + IDatabase::BuildColumnDef(dialect, want, false, false));
        else
            alters.push_back("ALTER TABLE " + t + " ALTER COLUMN " + name + " SET NOT NULL");
    }

    // The reverse pass finds columns the schema lacks; dropping them discards their data. On
    // SQLite no statement is made, because the rebuild simply does not copy them.
    for (const tagTableColumn& have : existing.columns) {
        bool known = std::any_of(schema.begin(), schema.end(), [&](const tagTableColumn& c) { return Same(c.name, have.name); });
        if (known) continue;
        plan.diffs.push_back({SchemaDiff::ExtraColumn, table, have.name, Describe(have)});
        sqliteNeedsRebuild = true;
        if (backend != SqlBackend::Sqlite) alters.push_back("ALTER TABLE " + t + " DROP COLUMN " + dialect.Ident(have.name));
    }

    const tagTableColumn* key = KeyColumn(schema);
    // The key is recognised from the index list: a unique index on exactly the key column. A
    // unique index on the key and a second column does not count. A schema without a key has
    // nothing to miss.
    bool hasKey = !key || std::any_of(existing.indexes.begin(), existing.indexes.end(), [&](const ExistingIndex& x) {
        return x.unique && x.columns.size() == 1 && Same(x.columns[0], key->name);
    });
    // Just the difference is recorded here. The statement comes from PlanIndexes, except on
    // SQLite, where the table is rebuilt.
    if (!hasKey) {
        plan.diffs.push_back({SchemaDiff::MissingKey, table, key->name, {}});
        sqliteNeedsRebuild = true;
    }

    // The collected ADD COLUMN statements are dropped on purpose: the new table already has those
    // columns.
    if (backend == SqlBackend::Sqlite && sqliteNeedsRebuild) {
        plan.rebuild = true;
        plan.statements = RebuildStatements(dialect, table, schema, existing);
        return;
    }
    // SQL Server alters no column an index uses: as designed, every key and index goes first and
    // comes back after the columns (PlanIndexes).
    if (backend == SqlBackend::SqlServer && !alters.empty()) {
        for (const ExistingIndex& x : existing.indexes) {
            // SQL Server refuses DROP INDEX on the index behind a primary key, so that one goes as
            // a constraint.
            bool primary = key && x.unique && x.columns.size() == 1 && Same(x.columns[0], key->name);
            plan.statements.push_back(primary ? "ALTER TABLE " + t + " DROP CONSTRAINT " + dialect.Ident(x.name)
                                              : "DROP INDEX " + t + "." + dialect.Ident(x.name));
        }
        // The table itself stays on SQL Server. The flag tells PlanIndexes that the indexes are
        // gone, so that it creates them again instead of looking for what is missing.
        plan.rebuild = true;
    }
    plan.statements.insert(plan.statements.end(), alters.begin(), alters.end());
}

void CSchemaEngine::PlanIndexes(const ISqlDialect& dialect, const std::string& table, const ExistingTable& existing,
                                bool tableRebuilt, TablePlan& plan) const {
    const std::vector<tagTableColumn>* schema = m_schema.GetTableColumns(table);
    const tagTableColumn* key = schema ? KeyColumn(*schema) : nullptr;
    const std::vector<tagTableIndex>* wanted = m_schema.GetTableIndexes(table);
    const std::string t = dialect.Table(table);
    // Must stay the same test as the ones in PlanColumns, or an index dropped there as the key
    // would be treated here as an ordinary one.
    auto isPrimary = [&](const ExistingIndex& x) {
        return key && x.unique && x.columns.size() == 1 && Same(x.columns[0], key->name);
    };
    // The list-order indexes are made where missing (an older database has none) and are no
    // difference either way.
    const std::vector<tagTableIndex>* orders = m_schema.GetOrderIndexes(dialect, table);
    // The schema's short index name is turned into the dialect's full name before comparing. Order
    // indexes are matched by name alone, not by columns.
    auto isOrder = [&](const ExistingIndex& x, const tagTableIndex& o) { return Same(x.name, dialect.IndexName(table, o.name)); };
    auto anyOrder = [&](const ExistingIndex& x) {
        return orders && std::any_of(orders->begin(), orders->end(), [&](const tagTableIndex& o) { return isOrder(x, o); });
    };
    // With all set, each order index is created, for use after the old ones are gone; otherwise
    // just those whose name the catalog does not show.
    auto createOrders = [&](bool all) {
        if (!orders) return;
        for (const tagTableIndex& o : *orders)
            if (all || std::none_of(existing.indexes.begin(), existing.indexes.end(),
                                    [&](const ExistingIndex& x) { return isOrder(x, o); }))
                plan.statements.push_back(IDatabase::BuildCreateIndex(dialect, table, o));
    };

    // After a rebuild (SQLite) or the designed drop of every key (SQL Server) nothing is left:
    // the key comes back and every index of the schema is created.
    if (tableRebuilt) {
        // SQLite gets no key statement, since its new table is made from the schema's own CREATE
        // TABLE.
        if (dialect.Backend() == SqlBackend::SqlServer && key)
            plan.statements.push_back("ALTER TABLE " + t + " ADD PRIMARY KEY (" + key->name + ")");
        // No DROP is issued in this branch, as the indexes have already gone; the loop just
        // records which of them the schema did not know.
        for (const ExistingIndex& x : existing.indexes) {
            if (isPrimary(x) || anyOrder(x)) continue;
            bool known = wanted && std::any_of(wanted->begin(), wanted->end(), [&](const tagTableIndex& w) {
                return Same(x.name, dialect.IndexName(table, w.name)) && SameColumns(x.columns, SplitIndexColumns(w.columns));
            });
            if (!known) plan.diffs.push_back({SchemaDiff::ExtraIndex, table, x.name, {}});
        }
        if (wanted)
            for (const tagTableIndex& w : *wanted) {
                // Each wanted index is created again, but it is reported as missing only if it was
                // absent before, so the rebuild adds no false differences.
                bool present = std::any_of(existing.indexes.begin(), existing.indexes.end(), [&](const ExistingIndex& x) {
                    return Same(x.name, dialect.IndexName(table, w.name)) && SameColumns(x.columns, SplitIndexColumns(w.columns));
                });
                if (!present) plan.diffs.push_back({SchemaDiff::MissingIndex, table, w.name, {}});
                plan.statements.push_back(IDatabase::BuildCreateIndex(dialect, table, w));
            }
        createOrders(true);
        return;
    }

    // PlanColumns has already recorded this as MissingKey, so no second difference is added.
    if (key && std::none_of(existing.indexes.begin(), existing.indexes.end(), isPrimary)) {
        // (SQLite never gets here: a missing key rebuilds the table.)
        plan.statements.push_back("ALTER TABLE " + t + " ADD PRIMARY KEY (" +
                                  (dialect.Backend() == SqlBackend::SqlServer ? key->name : dialect.Ident(key->name)) + ")");
    }
    // Starts as the full wanted list; each existing index that matches is struck off, and what is
    // left has to be created.
    std::vector<const tagTableIndex*> missing;
    if (wanted)
        for (const tagTableIndex& w : *wanted) missing.push_back(&w);
    for (const ExistingIndex& x : existing.indexes) {
        if (isPrimary(x) || anyOrder(x)) continue;
        // Name and column order must both agree. If the schema wants (a, b) and the database has
        // (b, a) under the same name, the index is reported as extra and as missing, dropped, and
        // then created anew.
        auto match = std::find_if(missing.begin(), missing.end(), [&](const tagTableIndex* w) {
            return Same(x.name, dialect.IndexName(table, w->name)) && SameColumns(x.columns, SplitIndexColumns(w->columns));
        });
        if (match != missing.end()) {
            missing.erase(match);
            continue;
        }
        plan.diffs.push_back({SchemaDiff::ExtraIndex, table, x.name, {}});
        // An index on a column the upgrade dropped is gone with it on PostgreSQL and SQLite.
        if (dialect.Backend() == SqlBackend::SqlServer)
            plan.statements.push_back("DROP INDEX " + t + "." + dialect.Ident(x.name));
        else
            plan.statements.push_back("DROP INDEX IF EXISTS " + dialect.Ident(x.name));
    }
    // Creation follows the drops, because a changed index takes the name of the one just dropped.
    for (const tagTableIndex* w : missing) {
        plan.diffs.push_back({SchemaDiff::MissingIndex, table, w->name, {}});
        plan.statements.push_back(IDatabase::BuildCreateIndex(dialect, table, *w));
    }
    createOrders(false);
}

std::vector<std::string> CSchemaEngine::RebuildStatements(const ISqlDialect& dialect, const std::string& table,
                                                          const std::vector<tagTableColumn>& schema,
                                                          const ExistingTable& existing) const {
    // The working name must be free in the database, or the CREATE TABLE fails.
    const std::string temp = table + "__rebuild";
    std::string create = m_schema.BuildCreateTable(dialect, table);
    const std::string prefix = "CREATE TABLE " + dialect.Table(table);
    // The schema's statement is reused with its table name replaced, so it must begin with exactly
    // this text for the cut to be right.
    if (create.compare(0, prefix.size(), prefix) != 0) return {};
    create = "CREATE TABLE " + dialect.Table(temp) + create.substr(prefix.size());

    // Both lists grow together, so the n-th value belongs to the n-th column. For an existing id,
    // a nullable varchar name now required and a new required int qty, the copy is (id, name, qty)
    // from id, COALESCE(name, ''), 0, with names as Ident writes them.
    std::string into, select;
    for (const tagTableColumn& want : schema) {
        const tagTableColumn* have = FindColumn(existing, want.name);
        std::string value;
        if (have) {
            value = dialect.Ident(want.name);
            if (!want.nullable && have->nullable)
                value = "COALESCE(" + value + ", " + GetDefaultValue(dialect, want.type) + ")";
        } else if (!want.nullable && !want.identity) {
            value = GetDefaultValue(dialect, want.type);
        } else {
            continue;   // NULL, or numbered by the new table
        }
        into += (into.empty() ? "" : ", ") + dialect.Ident(want.name);
        select += (select.empty() ? "" : ", ") + value;
    }
    // The INSERT is skipped when there is nothing to copy, since an empty column list is not valid
    // SQL.
    std::vector<std::string> out{create};
    if (!into.empty())
        out.push_back("INSERT INTO " + dialect.Table(temp) + " (" + into + ") SELECT " + select + " FROM " + dialect.Table(table));
    // The old table goes only after the copy and before the rename, which needs its name free. Its
    // indexes go with it, so PlanIndexes can create them under the same names.
    out.push_back("DROP TABLE " + dialect.Table(table));
    out.push_back("ALTER TABLE " + dialect.Table(temp) + " RENAME TO " + dialect.Table(table));
    return out;
}

// ---------------------------------------------------------------- running

bool CSchemaEngine::Report(ISqlDbLib& db, const std::string& what) {
    // Takes the first text that is not empty: the connection's diagnostic, the last SQL error,
    // then the caller's own words. The constant false lets callers report and fail in one return.
    std::string text = db.LastDiagnostic().message;
    if (text.empty()) text = LastSqlError();
    if (text.empty()) text = what;
    m_schema.ReportError(text);
    return false;
}

// Differences are appended, so diffs keeps what it held, and after a false result it may hold
// those of the tables read so far. A failure here is not passed to ReportError.
bool CSchemaEngine::Compare(ISqlDbLib& db, std::vector<SchemaDiff>& diffs) {
    std::vector<std::string> wanted, present;
    m_schema.GetTableList(wanted);
    if (!db.ReadCatalogTables(present)) return false;
    for (const std::string& table : wanted) {
        bool exists = std::any_of(present.begin(), present.end(), [&](const std::string& p) { return Same(p, table); });
        if (!exists) {
            // A missing table is one difference; its columns and indexes are not listed.
            diffs.push_back({SchemaDiff::MissingTable, table, {}, {}});
            continue;
        }
        ExistingTable existing;
        if (!ReadTable(db, table, existing)) return false;
        TablePlan plan = PlanTable(db.Dialect(), table, existing);
        diffs.insert(diffs.end(), plan.diffs.begin(), plan.diffs.end());
    }
    return true;
}

bool CSchemaEngine::UpdateTable(ISqlDbLib& db, const std::string& table) {
    // A table unknown to the schema fails without a report. The table must already exist in the
    // database, as UpdateSchema checks.
    if (!m_schema.GetTableColumns(table)) return false;
    ExistingTable existing;
    if (!ReadTable(db, table, existing)) return Report(db, "Cannot read the columns of " + table);
    TablePlan plan = PlanTable(db.Dialect(), table, existing);
    if (plan.rebuild && plan.statements.empty()) return Report(db, "Cannot rebuild " + table);
    // Logged before the statements run, so the log shows what was found even if the upgrade then
    // fails.
    for (const SchemaDiff& d : plan.diffs)
        LogPrint("[RavlManager] %s: %s %s %s", table.c_str(), SchemaDiffKindName(d.kind), d.name.c_str(), d.detail.c_str());
    // The first failure stops the loop with the earlier statements done; undoing them is left to
    // the owner of the transaction. The cursor is closed after each statement, failed ones
    // included.
    for (const std::string& sql : plan.statements) {
        bool ok = db.ExecuteSql(sql);
        db.CloseCursor();
        // The statement itself is the fallback message when the driver gives none.
        if (!ok) return Report(db, sql);
    }
    return true;
}

bool CSchemaEngine::UpdateSchema(ISqlDbLib& db) {
    std::vector<std::string> wanted, present;
    m_schema.GetTableList(wanted);
    // The list is read once, before any change, so each table is judged by the state at the start.
    if (!db.ReadCatalogTables(present)) return Report(db, "Cannot read the table list");
    for (const std::string& table : wanted) {
        bool exists = std::any_of(present.begin(), present.end(), [&](const std::string& p) { return Same(p, table); });
        // Stops at the first table that fails, leaving later ones untouched.
        if (!(exists ? UpdateTable(db, table) : m_schema.CreateTable(db, table))) return false;
    }
    return true;
}

bool CSchemaEngine::CheckSchema(ISqlDbLib& db) {
    if (!db.BeginTransaction()) return Report(db, "Cannot begin a transaction");
    // A failed commit takes the same path as a failed upgrade and ends in Rollback. This works for
    // the table changes too, since all three backends can roll back such statements.
    if (UpdateSchema(db) && db.Commit()) return true;
    db.Rollback();
    return false;
}

// ---------------------------------------------------------------- errors

int ParseNativeError(SqlBackend backend, const SqlDiagnostic& d) {
    switch (backend) {
    case SqlBackend::SqlServer:
        // The driver's number is already the native one here, so 911 passes through as it is.
        break;
    case SqlBackend::PostgreSql:
        // SQLSTATE is tried first because it does not depend on the server's message language; the
        // message tests below match English text, in any letter case.
        if (d.state == "42703") return kErrInvalidColumn;
        // A missing PostgreSQL database gives 4060, not 911, so callers should accept both
        // numbers.
        if (d.state == "3D000") return kErrCannotOpenDatabase;
        // The driver reports a refused connection as 08001 with the server's text.
        if (Contains(d.message, "database \"") && Contains(d.message, "does not exist")) return kErrCannotOpenDatabase;
        if (Contains(d.message, "column ") && Contains(d.message, "does not exist")) return kErrInvalidColumn;
        break;
    case SqlBackend::Sqlite:
        // SQLite words this in two ways: the first for a column named in an expression, the second
        // for one in an INSERT column list.
        if (Contains(d.message, "no such column") || Contains(d.message, "has no column named")) return kErrInvalidColumn;
        break;
    }
    // Anything not recognised keeps the driver's number, which on PostgreSQL and SQLite is not
    // from SQL Server's numbering.
    return static_cast<int>(d.native);
}
