// Registers that leave their receipt's rows open between messages (Mercury-130F On-Line, BST-001F,
// VM 8119): one replaced on its cable in the middle of a receipt leaves rows that the register put
// in its place must never close into its own receipt; the same register made again keeps them.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/bst001f/bst001f_sim.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/sim/mercury130/mercury130_sim.h"
#include "tests/sim/vm8117/vm8117_sim.h"

using namespace std::chrono_literals;

namespace {

// A register's row on serial port `port`.
FamilyRow SerialRow(int eqId, const char* port, uint8_t mode = 0, unsigned netNumber = 0) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = eqId;
    row.mode = mode;
    row.netNumber = netNumber;
    row.portNumber = port;
    return row;
}

// One family's register on its serial line. Registers are told apart by a number of their own
// (`id`); each sells with the goods 1234 (12.50, the milk) and a price of its own (40.00).
class OpenRowsOnCable {
public:
    // logName: how its log lines name the family.
    OpenRowsOnCable(FamilyRow row, const char* logName) : m_row(std::move(row)), m_logName(logName) {}
    virtual ~OpenRowsOnCable() = default;
    FamilyRow& Row() { return m_row; }
    // The register on the cable.
    unsigned Id() const { return m_id; }
    // Its row, pty and simulator of register `id` (before the server starts).
    void Add(FinishTest& t, unsigned id) {
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOn(t, id);
    }
    // Register `id` takes the cable (a simulator of its own on the pty).
    virtual void PutOn(FinishTest& t, unsigned id) = 0;
    // The register on the cable says who it is if it must, and sells one milk: its row stays open.
    virtual void SellsOpen(FinishTest& t) = 0;
    // The register on the cable says who it is, sells 40.00 without goods and closes receipt `ticket`.
    virtual void SellsAndCloses(FinishTest& t, unsigned ticket) = 0;
    // The number register `id`'s rows carry.
    virtual std::string RowNumber(unsigned id) const = 0;
    // How the device's log lines begin for register `id`.
    std::string LogPrefix(unsigned id) const { return "[" + m_logName + " (" + RowNumber(id) + ")]"; }

protected:
    bool Rows(FinishTest& t, const std::string& where, long n) {
        return WaitFor([&] { return t.HistoryRows(m_row.eqId, where) == n; }, 10s, 10ms);
    }
    FamilyRow m_row;
    const std::string m_logName;
    std::unique_ptr<sim::PtyPair> m_pty;
    unsigned m_id = 0;
};

// Mercury-130F On-Line: it says who it is in its registration (factory number, rows carry its last 8
// characters).
class Mercury130OpenRows : public OpenRowsOnCable {
public:
    Mercury130OpenRows() : OpenRowsOnCable(SerialRow(43, "COM43", 1, kNet), "Меркурий-130Ф") {}
    static void Timeouts(FinishTest& t) {
        t.ShortenTimeouts({{"mercury130.event", 60}, {"mercury130.pause", 1}, {"mercury130.answer", 300},
                           {"mercury130.busy", 2000}});
    }
    void PutOn(FinishTest& t, unsigned id) override {
        m_id = id;
        m_sim = std::make_unique<sim::Mercury130Sim>(*m_pty, kNet, true);
        t.WatchViolations(m_sim->ViolationRecord());
        m_sent = 0;
    }
    void SellsOpen(FinishTest& t) override {
        ASSERT_TRUE(Ask(sim::Mercury130Sim::Registration("FACTORY-" + RowNumber(m_id))));
        ASSERT_TRUE(Ask(sim::Mercury130Sim::GoodsRequest(2, 1234, 1)));
        m_sim->Queue(sim::Mercury130Sim::JournalBatch(sim::Mercury130Sim::GoodsSale(0xA3, 1, 1250, 1, 2)));
        ++m_sent;
        ASSERT_TRUE(Rows(t, "sFlag = '+' AND plu = '1234' AND factoryNumber = '" + RowNumber(m_id) + "'", 1));
        ASSERT_TRUE(WaitFor([&] { return m_sim->Settled(); }, 10s, 5ms));
    }
    void SellsAndCloses(FinishTest& t, unsigned ticket) override {
        ASSERT_TRUE(Ask(sim::Mercury130Sim::Registration("FACTORY-" + RowNumber(m_id))));
        m_sim->Queue(sim::Mercury130Sim::JournalBatch(sim::Mercury130Sim::FreeSale(0xA1, 4000, 1, 2) +
                                                      sim::Mercury130Sim::Total(0, 4000) +
                                                      sim::Mercury130Sim::Shift(0xC0, ticket, 12, 3, 25, 14, 5, 2)));
        ++m_sent;
        ASSERT_TRUE(WaitFor([&] { return m_sim->Settled(); }, 10s, 5ms));
        ASSERT_TRUE(Rows(t, Format("sFlag IS NULL AND operationType = 4 AND ticketNumber = '%u'", ticket), 1));
    }
    std::string RowNumber(unsigned id) const override { return Format("%08u", id); }

private:
    static constexpr uint8_t kNet = 12;
    bool Ask(const std::string& message) {
        m_sim->Queue(message);
        return m_sim->WaitReply(m_sent++);
    }
    std::unique_ptr<sim::Mercury130Sim> m_sim;
    size_t m_sent = 0;
};

// BST-001F: every line begins with the register's id (rows carry "00" and 6 of its characters).
class Bst001OpenRows : public OpenRowsOnCable {
public:
    Bst001OpenRows() : OpenRowsOnCable(SerialRow(12, "COM63", 1, kNet), "БСТ-001Ф") {}
    static void Timeouts(FinishTest& t) { t.ShortenTimeouts({{"bst001f.event", 200}}); }
    void PutOn(FinishTest& t, unsigned id) override {
        m_id = id;
        m_sim = std::make_unique<sim::Bst001Sim>(*m_pty, kNet);
        t.WatchViolations(m_sim->ViolationRecord());
        m_answers = 0;
    }
    // A goods request of one milk: its row is written at the register's ACK of the answer.
    void SellsOpen(FinishTest& t) override {
        ASSERT_TRUE(Say("1;1234;0;1;"));
        ASSERT_TRUE(Rows(t, "sFlag = '+' AND plu = '1234' AND factoryNumber = '" + RowNumber(m_id) + "'", 1));
    }
    void SellsAndCloses(FinishTest&, unsigned ticket) override {
        ASSERT_TRUE(Say("0;2;40;1;"));
        // Paid in cash by cashier 1.
        ASSERT_TRUE(Say(Format("3;1;1;0;0;0;%u;0;40;0;0;0;0;0;0;0;0;0;", ticket)));
    }
    std::string RowNumber(unsigned id) const override { return Format("00%06u", id); }

private:
    static constexpr unsigned kNet = 9;
    // A line of the register's (its id and the next request number before `text`), answered.
    bool Say(const std::string& text) {
        m_sim->Queue(Format("%06u;%u;", m_id, ++m_request) + text);
        return m_sim->WaitAnswers(++m_answers);
    }
    std::unique_ptr<sim::Bst001Sim> m_sim;
    unsigned m_request = 0;
    size_t m_answers = 0;
};

// VM 8119 on a serial line: the device asks its factory number ("%08u" on the rows) at its start.
class Vm8119OpenRows : public OpenRowsOnCable {
public:
    Vm8119OpenRows() : OpenRowsOnCable(SerialRow(51, "COM51"), "ВМ 8119") {}
    static void Timeouts(FinishTest& t) {
        t.ShortenTimeouts({{"vm8117.exchange", 1000}, {"vm8117.socket", 1000}, {"vm8117.tick", 100},
                           {"vm8117.retry", 20}, {"vm8117.line_free", 2000}});
    }
    void PutOn(FinishTest& t, unsigned id) override {
        m_id = id;
        m_sim = std::make_unique<sim::Vm8117Sim>(*m_pty);
        m_sim->SetWidths(24, 16);
        m_sim->Edit([&](sim::Vm8117State& s) { s.factory = id; });
        t.WatchViolations(m_sim->ViolationRecord());
    }
    void SellsOpen(FinishTest& t) override {
        Known(t);
        m_sim->Report(++m_sequence, Record(19, "1234", {{14, 1250}, {18, 1000}, {22, 1250}}));
        ASSERT_TRUE(Rows(t, "sFlag = '+' AND plu = '1234' AND factoryNumber = '" + RowNumber(m_id) + "'", 1));
    }
    void SellsAndCloses(FinishTest& t, unsigned ticket) override {
        Known(t);
        m_sim->Report(++m_sequence, Record(19, "", {{14, 4000}, {18, 1000}, {22, 4000}}));
        m_sim->Report(++m_sequence, Record(11, "", {{22, 4000}}));   // in cash
        m_sim->Report(++m_sequence, Record(6, "", {{7, ticket}, {22, 4000}}));
        ASSERT_TRUE(Rows(t, Format("sFlag IS NULL AND operationType = 4 AND ticketNumber = '%u'", ticket), 1));
    }
    std::string RowNumber(unsigned id) const override { return Format("%08u", id); }

private:
    // The device has the register's number.
    void Known(FinishTest& t) {
        const std::string known = Format("OK:%08u\t1", m_id);
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", m_row.eqId)).rfind(known, 0) == 0; }, 10s,
                            20ms));
    }
    // A receipt record of `type` by operator 3, in department 2, of goods `code` (none: empty), with
    // 32-bit fields at the given offsets; a receipt's end is dated.
    static std::string Record(uint8_t type, const std::string& code,
                              std::initializer_list<std::pair<size_t, uint32_t>> fields) {
        std::string r(32, '\0');
        r[0] = char(type);
        const char date[] = {0x14, 0x03, 0x24, 0x12, 0x30, 0x00};
        if (type == 6) r.replace(1, 6, date, 6);
        for (size_t i = 0; i < code.size(); ++i) r[1 + i] = code[code.size() - 1 - i];
        for (const auto& [at, value] : fields) {
            std::string le;
            sim::AppendLe(le, value, 4);
            r.replace(at, 4, le);
        }
        if (type == 19) r[26] = 2;
        r[27] = 3;
        return r;
    }
    std::unique_ptr<sim::Vm8117Sim> m_sim;
    uint16_t m_sequence = 0;
};

}  // namespace

// Register X sells the milk and leaves its receipt open; register Y takes its place on the cable
// (the row saved, or a reload) and rings up, pays and closes a receipt of its own. Y's receipt
// holds Y's rows alone, with its own sum; X's open row is voided (removed, the milk back in stock,
// event 2 with X's number, the log line once). The same register made again in the middle of its
// receipt keeps its open row and closes it into that receipt.
TEST_P(FinishTest, AnotherRegisterOnTheCableNeverClosesTheOldOnesOpenRows) {
    struct Family {
        const char* name;
        std::unique_ptr<OpenRowsOnCable> reg;
    };
    Family families[] = {{"Mercury-130F", std::make_unique<Mercury130OpenRows>()},
                         {"BST-001F", std::make_unique<Bst001OpenRows>()},
                         {"VM 8119", std::make_unique<Vm8119OpenRows>()}};
    Mercury130OpenRows::Timeouts(*this);
    Bst001OpenRows::Timeouts(*this);
    Vm8119OpenRows::Timeouts(*this);
    unsigned first = 110001;
    for (Family& f : families) {
        f.reg->Add(*this, first);
        ASSERT_FALSE(HasFatalFailure());
        first += 10000;
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    struct Case {
        const char* name;
        Renew how;
        bool replaced;
    };
    const Case cases[] = {{"replaced, EQ_UPDATE", Renew::Update, true},
                          {"replaced, reload", Renew::Reload, true},
                          {"the same register, EQ_UPDATE", Renew::Update, false}};
    unsigned ticket = 500;
    for (Family& f : families) {
        SCOPED_TRACE(f.name);
        OpenRowsOnCable& reg = *f.reg;
        const int eqId = reg.Row().eqId;
        unsigned x = reg.Id();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const unsigned y = c.replaced ? x + 1 : x;
            const std::string xNumber = reg.RowNumber(x), yNumber = reg.RowNumber(y);
            const std::string voided =
                reg.LogPrefix(y) + " Незакрытый чек регистратора " + xNumber + " аннулирован: на линии другой регистратор.";
            const std::string voidEvents =
                Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2 AND factoryNumber = '%s'", eqId,
                       xNumber.c_str());
            // Each case counts from the full stock.
            ASSERT_TRUE(Db().Exec("UPDATE plu SET q = 100 WHERE plu = '1234'"));
            reg.SellsOpen(*this);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
            RenewRow(reg.Row(), c.how, [&] {
                if (c.replaced) reg.PutOn(*this, y);
            });
            reg.SellsAndCloses(*this, ++ticket);
            ASSERT_FALSE(HasFatalFailure());

            const std::string receipt = Format("ticketNumber = '%u'", ticket);
            const auto sold = [&] {
                return Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND %s AND operationType = 1",
                                          eqId, receipt.c_str()));
            };
            EXPECT_EQ(HistoryRows(eqId, receipt + " AND factoryNumber <> '" + yNumber + "'"), 0);
            EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL"), 0) << "a row left open";
            if (c.replaced) {
                EXPECT_DOUBLE_EQ(sold(), 40) << "Y's receipt took X's milk";
                EXPECT_EQ(HistoryRows(eqId, "plu = '1234' AND factoryNumber = '" + xNumber + "'"), 0) << "X's open row";
                EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 100);
                EXPECT_EQ(Db().Count(voidEvents), 1);
                EXPECT_EQ(Occurrences(LogText(), voided), 1u);
            } else {
                EXPECT_DOUBLE_EQ(sold(), 52.5) << "the register's own milk left its receipt";
                EXPECT_EQ(HistoryRows(eqId, receipt + " AND plu = '1234'"), 1);
                EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
                EXPECT_EQ(Db().Count(voidEvents), 0);
                EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора " + xNumber), 0u);
            }
            x = y;
        }
    }
}
