// The row settle against a small model of whose rows are whose. Random sequences of register
// events on one device row (registers 11111111 and 22222222, and one without a number) drive the
// real settle (devkit::CRowSettle) and the receipt statements a family runs for each event, on a
// real database, as a family's device does: a sale, a storno of the open line, a payment, a close,
// another receipt begun (reported again and again, or once), a restart, another register on the
// line, the device made again (its register heard at once, or only at a later step), two devices
// of the row settling at once, the server killed and started (what is kept read back from its
// files; the days file failing before), a bound read breaking off, the database held by another
// connection and let go, time passing on the server's clock (a day, or less: across midnight).
// After each step the open, '+' rows of each register, its rows closed with a ticket number and
// those closed as they stood (operator 1, no ticket), the stock and the voids under each number
// are compared with the model's.
//
// The model holds the rules alone: a register's statements act on its own rows alone (the one
// without a number's being the rows without one); another register's
// rows stay open until that register begins another receipt (the one without a number too: its
// rows are those without one), starts again, or a whole day has passed on the server's clock since
// rows were last about to be stored while it was the one heard (settled before the next rows
// stored, unless it is the register heard now; the register without a number too, heard or not, like
// any other; nothing is settled so while no register was heard since the device was made, and
// a server started again counts every receipt it knew from its start); settled, a receipt with a
// payment row is closed as it stands,
// one without is voided (rows gone, stock back, event 2 under its number). A restart (the one
// without a number's too) touches nothing then: it owes the void of the register's receipt whole,
// paid or not (its own rows alone: a numbered one's never the rows without a number, the register
// without a number's receipt), which the next rows stored on the row (by any register) bound by its newest row then
// and do first; a receipt another begun reported is bound at the report. A settle the held database
// refuses is kept with its bound (the register's statements leave its rows out) and done before the
// next rows once it is let go; a restart's bound is read even then, so rows may be stored after it.
//
// RAVLEN_MODEL_SEED=n replays one sequence (its seed is printed with the first difference);
// RAVLEN_MODEL_SEQUENCES=n runs n sequences from RAVLEN_MODEL_FIRST (default 1), of
// RAVLEN_MODEL_STEPS steps each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/timeouts.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_days.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/row_settle.h"
#include "server/sql/sys_time.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/device/test_device.h"
#include "tests/support/test_support.h"

namespace {

constexpr int kEqId = 5;
constexpr int kSteps = 40;
constexpr int kSequences = 20;   // in CI, per backend
// Seeds whose sequences found a fault, run every time (the faults found with the steps as they
// were then; with more steps since, each is one more sequence of its own):
// 32: the server killed while a reported receipt's settle waits on the held database lost it (the
//     file still held the register's earlier restart, which leaves a receipt without sales open).
// 7, 12: a register without a number started again after a numbered one, a day passed, and its
//     sale left the numbered register's receipt of the day before open (taken for the one on the line).
// 407 (62 steps): a numbered register and then the one without a number started again, the server
//     was killed, and the owed voids were done in the order of the numbers as the file held them,
//     not as they were owed: the rows without a number were voided under the other register.
struct Found {
    unsigned seed;
    int steps;
};
constexpr Found kFound[] = {{32, kSteps}, {7, kSteps}, {12, kSteps}, {407, 62}};

// In every other sequence register B stores its open rows without a date, as ЭКР and Электроника
// do, and a day passing settles its receipt as any other's (the span is measured on the server's
// clock from the receipt's last write, which the steps of time move on). RAVLEN_MODEL_UNDATED=1
// makes every sequence so.

enum Who { A, B, N };
const char* const kNumbers[] = {"11111111", "22222222", ""};
const char* const kNames[] = {"A", "B", "N"};

// ---- the model
struct Row {
    int id = 0;   // the model's own order
    Who owner = A;
    bool sale = true;
    double q = 0;
    bool plus = false;
};

// A settle owed or refused, kept: the register's rows as they stood at its bound. A restart's
// bound is read at the next rows stored (`bound` false until then).
struct Pending {
    Who who = A;
    std::set<int> ids;
    bool restart = false;
    bool bound = true;
};

struct Model {
    std::vector<Row> open;
    std::map<Who, long> closed, voids;
    double stock = 1000;
    std::vector<Pending> pending;
    Who line = A;           // the register on the line
    int heard = -1;         // the register heard last (-1: none; -2: nobody yet)
    long now = 0;           // seconds passed on the server's clock
    std::map<Who, long> written;   // when rows were last about to be stored while it was heard
    std::map<Who, long> settledClosed;   // rows closed as they stood by a settle
    std::set<Who> filed;    // the registers the days file lists, as last written
    std::map<int, long> tickets;   // the rows each ticket closed
    bool held = false;
    int nextId = 1;

    static bool Takes(Who register_, Who owner) { return owner == register_; }
    // A register's statements leave out the rows of its own kept receipt.
    bool Excluded(const Row& r) const {
        for (const Pending& p : pending)
            if (p.who == line && p.ids.count(r.id)) return true;
        return false;
    }
    // The rows the statements of the register on the line act on.
    bool Scope(const Row& r) const { return Takes(line, r.owner) && !Excluded(r); }

    // The rows `pick` chooses settled as one receipt of `who`: closed when paid (or kept when
    // `restart`, voided whole), else voided.
    void SettleRows(Who who, const std::function<bool(const Row&)>& pick, bool restart) {
        bool paid = false, any = false, sales = false;
        for (const Row& r : open)
            if (pick(r)) {
                any = true;
                paid = paid || !r.sale;
                sales = sales || r.sale;
            }
        if (!any) return;
        if (restart ? !sales : paid) {
            if (restart) return;   // nothing sold: left as it is
            for (const Row& r : open)
                if (pick(r)) ++settledClosed[r.owner];
        } else {
            for (const Row& r : open)
                if (pick(r) && r.sale) stock += r.q;
            ++voids[who];
        }
        std::erase_if(open, pick);
    }
    // Before rows are stored: what is kept, each in its turn bound (a restart: the register's rows
    // open now) and settled, then what other registers left untouched for a day; the register heard
    // writes now. Held, the bounds and times are read all the same, and nothing is settled.
    void BeforeRows(bool refused, bool fileFails = false) {
        Settle(refused);
        // The file is made again whenever what it lists changed.
        if (!fileFails) {
            filed.clear();
            for (const auto& [who, at] : written) filed.insert(who);
        }
    }
    // The server started again: what the file lists counted from now, the rest from its next look.
    void Started() {
        std::map<Who, long> loaded;
        for (Who who : filed) loaded[who] = now;
        written = std::move(loaded);
    }
    void Settle(bool refused) {
        for (Pending& p : pending) {
            if (!p.bound) {
                for (const Row& r : open)
                    if (Takes(p.who, r.owner)) p.ids.insert(r.id);
                p.bound = true;
            }
            if (refused) continue;
            const std::set<int> ids = p.ids;
            SettleRows(p.who, [&](const Row& r) { return ids.count(r.id) > 0; }, p.restart);
            p.ids.clear();
        }
        std::erase_if(pending, [](const Pending& p) { return p.bound && p.ids.empty(); });
        if (heard == -2) return;
        for (Who who : {A, B, N}) {
            if (int(who) == heard) continue;
            const bool any = std::any_of(open.begin(), open.end(), [&](const Row& r) { return r.owner == who; });
            // A register with nothing open has no receipt day; one first seen open is taken as of today.
            if (!any) {
                written.erase(who);
                continue;
            }
            const bool silent = written.count(who) && now - written[who] >= 86400;
            written.emplace(who, now);
            if (silent && !refused) SettleRows(who, [&](const Row& r) { return r.owner == who; }, false);
        }
        if (heard >= 0) written[Who(heard)] = std::max(written[Who(heard)], now);
    }
    // One kept receipt by register: a later one takes the place of the one before.
    void Keep(Pending p) {
        std::erase_if(pending, [&](const Pending& k) { return k.who == p.who; });
        if (!p.bound || !p.ids.empty()) pending.push_back(std::move(p));
    }
};

// ---- the real row
class Device {
public:
    Device()
        : settle(dev, devkit::NumberAsGiven, [](const std::string& n) { return "[Model (" + n + ")]"; }) {}
    CTestDevice dev{kEqId};
    devkit::CRowSettle settle;
    CSqlManager& Sql() { return *dev.sql; }
};

// Another connection holding the database's write lock (SQLite) or the history table (PostgreSQL).
class Holder {
public:
    explicit Holder(SqlBackend backend) : m_db(CurrentSqlSettings(), false) {
        m_ok = m_db.Connected() && m_db.BeginTransaction() &&
               m_db.ExecuteSql(backend == SqlBackend::Sqlite ? "UPDATE config SET penny = penny"
                                                              : "LOCK TABLE history IN EXCLUSIVE MODE");
    }
    ~Holder() { m_db.Rollback(); }
    bool Ok() const { return m_ok; }

private:
    ISqlDbLib m_db;
    bool m_ok = false;
};

enum class Step {
    Sale, Storno, Payment, Close, NewReceipt, NewReceiptReported, Restart, Another, Rebuild, KillStart, Hold,
    Release, Day, KillWhileWaiting, RebuildWhileWaiting, Hours, DaysFileFails, BoundFails, TwoAtOnce
};
const char* const kStepNames[] = {"sale", "storno", "payment", "close", "another receipt begun",
                                  "another receipt reported", "restart", "another register on the line",
                                  "device made again", "server killed and started", "database held",
                                  "database let go", "a day passes",
                                  "server killed while its settle waits on the held database",
                                  "device made again while its settle waits on the held database",
                                  "time passes", "the days file not written, the server killed and started",
                                  "a bound read breaks off",
                                  "two devices of the row settle at once"};

unsigned EnvNumber(const char* name, unsigned otherwise) {
    const char* text = std::getenv(name);
    return text && *text ? unsigned(std::strtoul(text, nullptr, 10)) : otherwise;
}

class RowSettleModel : public SqlCase {
protected:
    // One sequence; false at its first difference (reported with the seed).
    bool Run(unsigned seed, int steps);

    // The server's clock as the test found it (RAVLEN_CLOCK_OFFSET), and the seconds passed since:
    // never moved back, so that a time a register's receipt was noted at stays behind.
    long m_clockOffset = std::getenv("RAVLEN_CLOCK_OFFSET") ? std::atol(std::getenv("RAVLEN_CLOCK_OFFSET")) : 0;
    long m_seconds = 0;

private:
    bool Compare(const Model& m, unsigned seed, int step, const std::string& trail);
    std::string Where(Who who) const {
        return who == N ? "(factoryNumber IS NULL OR factoryNumber = '')" : Format("factoryNumber = '%s'", kNumbers[who]);
    }
    long Count(const std::string& where) {
        return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ", kEqId) + where);
    }
};

bool RowSettleModel::Compare(const Model& m, unsigned seed, int step, const std::string& trail) {
    std::string diff;
    for (Who who : {A, B, N}) {
        long open = 0, plus = 0;
        for (const Row& r : m.open)
            if (r.owner == who) {
                ++open;
                plus += r.plus;
            }
        const auto check = [&](const char* what, long want, long got) {
            if (want != got) diff += Format("  %s %s: model %ld, rows %ld\n", kNames[who], what, want, got);
        };
        check("open rows", open, Count(Where(who) + " AND sFlag IN ('+', '*')"));
        check("'+' rows", plus, Count(Where(who) + " AND sFlag = '+'"));
        const auto closed = m.closed.find(who);
        check("rows closed with a ticket", closed == m.closed.end() ? 0 : closed->second,
              Count(Where(who) + " AND sFlag IS NULL AND ticketNumber IS NOT NULL"));
        const auto settled = m.settledClosed.find(who);
        check("rows closed as they stood", settled == m.settledClosed.end() ? 0 : settled->second,
              Count(Where(who) + " AND sFlag IS NULL AND ticketNumber IS NULL AND operator = 1"));
        const auto voids = m.voids.find(who);
        check("voids", voids == m.voids.end() ? 0 : voids->second,
              db->Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2 AND ", kEqId) +
                        Where(who)));
    }
    // Each ticket closed its own rows, no more, no fewer.
    for (const auto& [number, rows] : m.tickets) {
        const long got = Count(Format("ticketNumber = '%d' AND sFlag IS NULL", number));
        if (got != rows) diff += Format("  ticket %d: model %ld rows, rows %ld\n", number, rows, got);
    }
    const long tickets = db->Count(Format("SELECT COUNT(DISTINCT ticketNumber) FROM history WHERE eqId = %d", kEqId));
    if (tickets != long(m.tickets.size()))
        diff += Format("  tickets: model %ld, rows %ld\n", long(m.tickets.size()), tickets);
    const double stock = db->Number("SELECT q FROM plu WHERE plu = '1234'");
    if (stock != m.stock) diff += Format("  stock: model %.0f, plu %.0f\n", m.stock, stock);
    if (diff.empty()) return true;
    ADD_FAILURE() << "RAVLEN_MODEL_SEED=" << seed << ": after step " << step << "\n" << trail << diff;
    return false;
}

bool RowSettleModel::Run(unsigned seed, int steps) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random)); };
    if (!db->Exec("DELETE FROM history") || !db->Exec("DELETE FROM events") ||
        !db->Exec("UPDATE plu SET q = 1000 WHERE plu = '1234'")) {
        ADD_FAILURE() << "the row not made ready";
        return false;
    }
    // What an earlier sequence kept is of rows gone.
    for (const CSqlManager::LeftReceipt& left : CSqlManager::LeftReceipts(kEqId))
        CSqlManager::DropLeftReceipt(kEqId, left.factoryNumber, left.upTo);
    CSqlManager::SaveLeftReceipts(kEqId);

    const bool undated = seed % 2 == 1 || EnvNumber("RAVLEN_MODEL_UNDATED", 0) != 0;
    Model m;
    m.now = m_seconds;
    // Nothing known of an earlier sequence's receipts: a server started now.
    devkit::LoadReceiptDays(ServerSeconds());
    auto device = std::make_unique<Device>();
    std::unique_ptr<Holder> holder;
    device->settle.Heard(kNumbers[A]);
    m.heard = A;
    std::string trail;
    int ticket = 0;
    for (int step = 1; step <= steps; ++step) {
        // Weighted: the receipt's own steps most often.
        static const Step kDeck[] = {Step::Sale, Step::Sale, Step::Sale, Step::Sale, Step::Storno, Step::Payment,
                                     Step::Payment, Step::Close, Step::Close, Step::NewReceipt,
                                     Step::NewReceiptReported, Step::Restart, Step::Restart, Step::Another,
                                     Step::Another, Step::Another, Step::Rebuild, Step::KillStart, Step::Hold,
                                     Step::Release, Step::Day, Step::KillWhileWaiting,
                                     Step::RebuildWhileWaiting, Step::Hours, Step::Hours, Step::DaysFileFails,
                                     Step::BoundFails, Step::TwoAtOnce};
        // A hold lasts a few steps: each refused statement waits out its lock try.
        const Step s = m.held && pick(3) == 0 ? Step::Release : kDeck[pick(int(std::size(kDeck)))];
        if ((s == Step::Hold) == m.held && (s == Step::Hold || s == Step::Release)) continue;
        const bool whileWaiting = s == Step::KillWhileWaiting || s == Step::RebuildWhileWaiting;
        if (whileWaiting && (!m.held || m.line == N)) continue;
        Who who = m.line;
        if (s == Step::Another) {
            who = Who((int(m.line) + 1 + pick(2)) % 3);
        } else if (s == Step::Restart && pick(3) == 0) {
            who = Who(pick(3));
        }
        const std::string number = kNumbers[who];
        const std::string own = kNumbers[m.line];
        trail += Format("  %d. %s %s\n", step, kNames[who], kStepNames[int(s)]);
        CSqlManager& sql = device->Sql();
        // The settle's own check before rows are stored, as the model holds it too.
        const auto beforeRows = [&] {
            const bool ok = device->settle.BeforeRows();
            m.BeforeRows(m.held);
            return ok;
        };
        const auto scopeRows = [&](auto&& f) {
            for (Row& r : m.open)
                if (m.Scope(r)) f(r);
        };
        switch (s) {
        case Step::Sale: {
            const double q = 1 + pick(3);
            if (!beforeRows() || !sql.CloseTicketRows(kEqId, 0, own) ||
                !sql.DecreasePluStock(q, "1234", "")) {
                break;
            }
            HistoryRecord row;
            if (!undated || m.line != B) row.hDate = LocalNow();
            row.plu = "1234";
            row.price = 10;
            row.q = q;
            row.summa = 10 * q;
            row.operationType = 1;
            row.department = 1;
            row.factoryNumber = own;
            row.sFlag = "+";
            if (!sql.InsertHistory(&device->dev, 0, &row)) sql.DecreasePluStock(-q, "1234", "");
            if (m.held) break;
            scopeRows([](Row& r) { r.plus = false; });
            m.open.push_back({m.nextId++, m.line, true, q, true});
            m.stock -= q;
            break;
        }
        case Step::Storno:
            if (!beforeRows()) break;
            sql.DeleteOpenTicketRows(kEqId, "", 0, own);
            if (m.held) break;
            for (const Row& r : m.open)
                if (m.Scope(r) && r.plus && r.sale) m.stock += r.q;
            std::erase_if(m.open, [&](const Row& r) { return m.Scope(r) && r.plus; });
            break;
        case Step::Payment: {
            if (!beforeRows()) break;
            HistoryRecord row;
            if (!undated || m.line != B) row.hDate = LocalNow();
            row.summa = 10;
            row.operationType = 4;
            row.factoryNumber = own;
            row.sFlag = "*";
            sql.InsertHistory(&device->dev, 0, &row);
            if (m.held) break;
            m.open.push_back({m.nextId++, m.line, false, 0, false});
            break;
        }
        case Step::Close: {
            if (!beforeRows()) break;
            HistoryRecord close;
            close.ticketNumber = Format("%d", ++ticket);
            close.hDate = LocalNow();
            sql.UpdateHistory(&device->dev, 0, &close, true, false, 0, own);
            if (m.held) break;
            for (const Row& r : m.open)
                if (m.Scope(r)) {
                    ++m.closed[r.owner];
                    ++m.tickets[ticket];
                }
            std::erase_if(m.open, [&](const Row& r) { return m.Scope(r); });
            break;
        }
        case Step::NewReceipt:
            if (!device->settle.LeftBehind(number) || m.held) break;
            m.SettleRows(who, [&](const Row& r) { return r.owner == who; }, false);
            break;
        case Step::NewReceiptReported: {
            device->settle.LeftBehindReported(number);
            Pending p{who, {}, false};
            for (const Row& r : m.open)
                if (r.owner == who) p.ids.insert(r.id);
            m.Keep(p);
            if (m.held) break;
            m.SettleRows(who, [&](const Row& r) { return p.ids.count(r.id) > 0; }, false);
            m.Keep(Pending{who, {}, false});
            break;
        }
        case Step::Restart: {
            device->settle.Heard(number);
            device->settle.Restarted(number);
            m.line = who;
            // A register without a number that starts again has said that it is the one on the line.
            m.heard = int(who);
            // Owed alone, held or not: its bound is read at the next rows stored.
            m.Keep(Pending{who, {}, true, false});
            break;
        }
        case Step::Another:
            device->settle.Heard(number);
            m.line = who;
            m.heard = int(who);
            break;
        case Step::KillWhileWaiting:
        case Step::RebuildWhileWaiting: {
            // The register on the line starts again, or reports another receipt; its settle is refused
            // by the held database, and the server is killed, or the device made again, while it
            // stands there.
            const bool restart = pick(2) == 0;
            trail += restart ? "     (a restart)\n" : "     (another receipt reported)\n";
            // A restart's void is owed, unbound; a report is bound at once.
            Pending p{who, {}, restart, !restart};
            if (!restart)
                for (const Row& r : m.open)
                    if (r.owner == who) p.ids.insert(r.id);
            m.Keep(p);
            std::unique_ptr<Device> old = std::move(device);
            bool waits = false;
            {
                HeldPoint refused("settle.refused");
                std::atomic<bool> done = false;
                std::thread waiting([&] {
                    old->settle.Heard(number);
                    if (restart)
                        old->settle.Restarted(number);
                    else
                        old->settle.LeftBehindReported(number);
                    done = true;
                });
                // A settle that writes nothing (nothing open) is not refused, and a restart touches
                // nothing: they are done at once.
                const bool reached = WaitFor(
                    [&] {
                        waits = refused.Reached(std::chrono::milliseconds(0));
                        return waits || done;
                    },
                    std::chrono::seconds(20));
                if (s == Step::KillWhileWaiting) {
                    // What the file holds is all a server started again knows.
                    CSqlManager::LoadLeftReceipts();
                    CSqlManager::KeepLeftReceiptsOf(CSqlManager::LeftDatabase(CurrentSqlSettings()));
                    devkit::LoadReceiptDays(ServerSeconds());
                    m.Started();
                }
                device = std::make_unique<Device>();
                device->settle.Heard(kNumbers[m.line]);
                refused.Release();
                waiting.join();
                if (!reached) {
                    ADD_FAILURE() << "RAVLEN_MODEL_SEED=" << seed << ": the settle neither refused nor done";
                    return false;
                }
            }
            if (!waits && !restart) {
                m.SettleRows(who, [&](const Row& r) { return p.ids.count(r.id) > 0; }, false);
                m.Keep(Pending{who, {}, false});
            }
            old.reset();
            m.heard = int(m.line);
            break;
        }
        case Step::DaysFileFails:
            // The register on the line stores while the file cannot take its time; then a kill.
            ArmFaultPoint("days.write=fail");
            device->settle.BeforeRows();
            m.BeforeRows(m.held, true);
            ArmFaultPoint("");
            device.reset();
            CSqlManager::LoadLeftReceipts();
            CSqlManager::KeepLeftReceiptsOf(CSqlManager::LeftDatabase(CurrentSqlSettings()));
            devkit::LoadReceiptDays(ServerSeconds());
            m.Started();
            device = std::make_unique<Device>();
            device->settle.Heard(kNumbers[m.line]);
            m.heard = int(m.line);
            break;
        case Step::BoundFails: {
            // Before the next rows, every bound read breaks off: a receipt kept without its bound is
            // settled as it stands then, nothing of the next receipt being stored yet.
            if (m.held) continue;
            ArmFaultPoint("settle.bound=fail");
            beforeRows();
            ArmFaultPoint("");
            break;
        }
        case Step::TwoAtOnce: {
            // The device made again while the old one still serves its register (a row saved in the
            // middle of an exchange): both settle before their rows at the same moment, the one
            // register heard on both. What one settles the other finds done.
            if (m.held || m.heard == -2) continue;
            Device other;
            other.settle.Heard(kNumbers[m.line]);
            std::thread second([&] { other.settle.BeforeRows(); });
            beforeRows();
            second.join();
            break;
        }
        case Step::KillStart:
            device.reset();
            CSqlManager::LoadLeftReceipts();
            CSqlManager::KeepLeftReceiptsOf(CSqlManager::LeftDatabase(CurrentSqlSettings()));
            devkit::LoadReceiptDays(ServerSeconds());
            m.Started();
            [[fallthrough]];
        case Step::Rebuild:
            device = std::make_unique<Device>();
            // The family asks who is on the line as the device starts; its register answers now,
            // or only after rows were stored.
            if (pick(2) == 0) {
                trail += "     (its register not heard yet)\n";
                m.heard = -2;
                break;
            }
            device->settle.Heard(kNumbers[m.line]);
            m.heard = int(m.line);
            break;
        case Step::Hold:
            holder = std::make_unique<Holder>(GetParam());
            if (!holder->Ok()) {
                ADD_FAILURE() << "the database not held";
                return false;
            }
            m.held = true;
            break;
        case Step::Release:
            holder.reset();
            m.held = false;
            break;
        case Step::Day:
        case Step::Hours: {
            // A whole day, or less of one: 10 minutes, 8 hours, 80000 s. Every span a multiple of
            // 200 s, so that the seconds the sequence itself takes never tip a sum over a day.
            static const long kSpans[] = {600, 8 * 3600, 80000};
            const long span = s == Step::Day ? 86400 : kSpans[pick(3)];
            if (s == Step::Hours) trail += Format("     (%ld s)\n", span);
            m_seconds += span;
            m.now = m_seconds;
            SetServerClockOffset(m_clockOffset + m_seconds);
            break;
        }
        }
        if (!Compare(m, seed, step, trail)) return false;
    }
    return true;
}

}  // namespace

TEST_P(RowSettleModel, RandomRegisterEventsOnOneRowKeepEachRegistersRowsItsOwn) {
    Flags(false, true);
    // A held database refuses at once rather than after a minute.
    SqlSettings settings = CurrentSqlSettings();
    settings.lockWaitMs = 20;
    SetSqlSettings(settings);
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
                         "VALUES ('', '1234', 'milk', 10, 1, 1000, 0, 0, 0, 0)"));
    // The first sequence begins five minutes before the server's midnight, its registers selling
    // across it.
    const SysTime start = ServerNow();
    m_seconds = 86400L - (long(start.hour) * 3600 + start.minute * 60 + start.second) - 300;
    SetServerClockOffset(m_clockOffset + m_seconds);
    const unsigned only = EnvNumber("RAVLEN_MODEL_SEED", 0);
    const unsigned first = only ? only : EnvNumber("RAVLEN_MODEL_FIRST", 1);
    const unsigned count = only ? 1 : EnvNumber("RAVLEN_MODEL_SEQUENCES", kSequences);
    const int steps = int(EnvNumber("RAVLEN_MODEL_STEPS", kSteps));
    int failed = 0;
    if (!only) {
        // Sequences that found a fault, kept as they are.
        for (const Found& found : kFound) failed += !Run(found.seed, found.steps);
    }
    for (unsigned seed = first; seed < first + count && failed < 5; ++seed)
        if (!Run(seed, steps)) ++failed;
    for (const CSqlManager::LeftReceipt& left : CSqlManager::LeftReceipts(kEqId))
        CSqlManager::DropLeftReceipt(kEqId, left.factoryNumber, left.upTo);
    CSqlManager::SaveLeftReceipts(kEqId);
    SetServerClockOffset(m_clockOffset);
}

SQL_BACKENDS(RowSettleModel);
