// A register replaced on its cable in the middle of a receipt, in the families whose register says
// who it is at its start (CEQL's identification, Novitus's factory number, Lota's number answer):
// the rows the old one left open are voided, never closed into the receipt of the one after it.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "common/format.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/sim/novitus/novitus_sim.h"

using namespace std::chrono_literals;

namespace {

// How the row's device is made again around the register's change.
enum class Rebuild { Update, Reload, Restart };

// One family's register on its row: whoever is on the cable sells milk (goods 1234, 12.50).
class OpenRowsLeft {
public:
    virtual ~OpenRowsLeft() = default;
    virtual int EqId() const = 0;
    // The row and its cable, before the server starts.
    virtual void Add(FinishTest& t) = 0;
    // The register's number as its rows carry it; the nth of the family's numbers.
    virtual std::string Number(int n) const = 0;
    // How its device's log names it.
    virtual std::string LogPrefix(const std::string& number) const = 0;
    // Register `number` takes the cable (another than the one there, or the same when it is);
    // `rebuild` runs while it does (between the old register going and the new one speaking).
    virtual void Put(FinishTest& t, const std::string& number, const std::function<void()>& rebuild) = 0;
    // The register on the cable sells two milks; the receipt stays open.
    virtual void SellOpen(FinishTest& t) = 0;
    // The same register's receipt of three milks once it comes back: its rows, paid, and its total
    // (register units).
    virtual long RowsOfItsReceipt() const { return 3; }
    virtual long TotalOfItsReceipt() const { return 3750; }
    // The register on the cable sells one milk and closes its receipt, paid `total` (register units).
    virtual void SellAndClose(FinishTest& t, long total) = 0;

protected:
    // The row on serial `port` (on-line) and its cable.
    void AddSerialRow(FinishTest& t, int eqType, int netNumber, const char* port) {
        FamilyRow row;
        row.eqId = EqId();
        row.eqType = eqType;
        row.netNumber = netNumber;
        row.portNumber = port;
        m_pty = t.AddSerialRegister(row);
        ASSERT_TRUE(m_pty);
    }
    std::unique_ptr<sim::PtyPair> m_pty;
};

class CeqlOpenRows : public OpenRowsLeft {
public:
    int EqId() const override { return 25; }
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}});
        AddSerialRow(t, 25, 3, "COM4");
    }
    std::string Number(int n) const override { return Format("%d", 4720 + n); }
    std::string LogPrefix(const std::string& number) const override { return "[ВМ 8014СМ (" + number + ")]"; }
    void Put(FinishTest& t, const std::string& number, const std::function<void()>& rebuild) override {
        const auto n = uint32_t(std::strtoul(number.c_str(), nullptr, 10));
        if (!m_reg || n != m_number) {
            m_reg.reset();
            sim::CeqlSim::Options o;
            o.registerNumber = m_number = n;
            o.netNumber = 3;
            m_reg = std::make_unique<sim::CeqlSim>(*m_pty, o);
            t.WatchViolations(m_reg->ViolationRecord());
        }
        rebuild();
        ASSERT_TRUE(WaitFor([&] {
            m_reg->Connect();
            return m_reg->WaitLinked(500ms);
        }, 20s, 10ms));
        const std::string known = "OK:" + number + "\t1";
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", EqId())).rfind(known, 0) == 0; }, 10s, 20ms));
    }
    // The sale is in the history once the server has read the register's tape.
    void SellOpen(FinishTest& t) override {
        m_reg->AddSale(1234, 2000, 1250, 2500, 2);
        EXPECT_EQ(t.Command(Format("GET_HISTORY:%d", EqId())), "OK:");
    }
    void SellAndClose(FinishTest& t, long total) override {
        m_reg->AddSale(1234, 1000, 1250, 1250, 2);
        m_reg->AddPayment(1, total);
        m_reg->AddReceiptClose(1, ++m_ticket, 2026, 12, 12, 10, 30, 0);
        EXPECT_EQ(t.Command(Format("GET_HISTORY:%d", EqId())), "OK:");
    }

private:
    std::unique_ptr<sim::CeqlSim> m_reg;
    uint32_t m_number = 0;
    uint32_t m_ticket = 100;
};

class NovitusOpenRows : public OpenRowsLeft {
public:
    int EqId() const override { return 72; }
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"novitus.answer", 1000}, {"novitus.retry", 300}, {"novitus.request", 50},
                           {"novitus.journal", 100}, {"novitus.unavailable", 50}});
        m_reg = std::make_unique<sim::NovitusSim>("1.04");
        t.WatchViolations(m_reg->ViolationRecord());
        FamilyRow row;
        row.eqId = EqId();
        row.eqType = 72;
        row.mode = 1;
        row.interface = 1;
        SetLoopbackPeer(row, m_reg->Port());
        t.AddEquipment(row);
        // The journal is read once the device has a history row.
        ASSERT_TRUE(t.Db().Exec(Format("INSERT INTO history (eqId, sectionId, hDate, operationType, summa, ticketNumber,"
                                       " factoryNumber) VALUES (%d, '', '2025-01-01 00:00:00', 5, 0, '1', '00000000')",
                                       EqId())));
    }
    std::string Number(int n) const override { return Format("%08d", 30000000 + n); }
    std::string LogPrefix(const std::string& number) const override { return "[Novitus LAN E (" + number + ")]"; }
    void Put(FinishTest& t, const std::string& number, const std::function<void()>& rebuild) override {
        if (number != m_number) {
            // Another register: its own journal, from its first document.
            m_reg->Replace(number);
            m_number = number;
            m_document = 1;
            m_open.clear();
        }
        rebuild();
        const std::string known = "OK:" + number + "\t1";
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", EqId())).rfind(known, 0) == 0; }, 10s, 20ms));
    }
    // The journal holds the document's sale so far, not yet its receipt record: the pass that reads
    // it stops at the journal's end with the sale stored open. The milks are given away (the line
    // sums to nothing, stored as the sale and its discount): a receipt cut off with a sum is rolled
    // back at each pass of a register whose place in the journal is not kept yet, the old one's
    // own passes too, so only such a receipt stays open until another register comes.
    void SellOpen(FinishTest&) override {
        const size_t nexts = m_reg->CountCommands("0^kN");
        m_open.push_back(sim::NovitusSim::SaleRecord(1234, 3, 2000, 1250, 0));
        m_reg->AddDocument(m_document, m_open);
        // The pass has asked past the sale (and found the journal's end): the register may go.
        ASSERT_TRUE(WaitFor([&] { return m_reg->CountCommands("0^kN") > nexts; }, 10s, 10ms));
    }
    // Its own receipt cut off without a sum is read again from its first line after the restart:
    // the milks given away are a sale and its discount.
    long RowsOfItsReceipt() const override { return 4; }
    long TotalOfItsReceipt() const override { return 1250; }
    void SellAndClose(FinishTest&, long total) override {
        m_open.push_back(sim::NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250));
        m_open.push_back(sim::NovitusSim::ReceiptRecord(1, m_document, "2025-03-12 14:05", 3, total, {{1, total}}, 0));
        m_reg->AddDocument(m_document++, std::exchange(m_open, {}));
    }

private:
    std::unique_ptr<sim::NovitusSim> m_reg;
    std::string m_number = "12345678";
    long m_document = 1;
    std::vector<std::string> m_open;   // the records of the document the register is in
};

class LotaOpenRows : public OpenRowsLeft {
public:
    static constexpr uint8_t kAddress = 3;
    int EqId() const override { return 5; }
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"lota.event", 30000}});   // a number answer held back is not given up
        AddSerialRow(t, 5, kAddress, "COM2");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        m_reg = std::make_unique<sim::LotaSim>(*m_pty, kAddress, true);
        m_reg->SetIdentity("12345678", 42, 11, 3, 25);
        t.WatchViolations(m_reg->ViolationRecord());
    }
    std::string Number(int n) const override { return Format("%08d", 40000000 + n); }
    std::string LogPrefix(const std::string& number) const override { return "[Лота (" + number + ")]"; }
    // Another register answers its number only once it has reported its sale: the device holds
    // what comes before and stores it after what the old register left is settled.
    void Put(FinishTest& t, const std::string& number, const std::function<void()>& rebuild) override {
        if (number != m_number) {
            m_reg.reset();
            m_reg = std::make_unique<sim::LotaSim>(*m_pty, kAddress, true);
            m_reg->SetIdentity(number, 43, 12, 3, 25);
            m_reg->HoldAnswers(0x60);
            t.WatchViolations(m_reg->ViolationRecord());
            m_number = number;
        }
        rebuild();
        ASSERT_TRUE(m_reg->WaitForRequest([](const std::string& r) { return !r.empty() && uint8_t(r[0]) == 0x60; }));
    }
    void SellOpen(FinishTest&) override {
        ASSERT_TRUE(m_reg->Say(sim::LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
        m_reg->ReleaseAnswers();
    }
    void SellAndClose(FinishTest&, long total) override {
        ASSERT_TRUE(m_reg->Say(sim::LotaSim::SaleRecord(30, 2, 1, 12.5, 0, 12.5, 1234, 1)));
        ASSERT_TRUE(m_reg->Say(sim::LotaSim::ItogMessage(++m_ticket, 1, double(total) / 100)));
        m_reg->ReleaseAnswers();
    }

private:
    std::unique_ptr<sim::LotaSim> m_reg;
    std::string m_number = "12345678";
    uint16_t m_ticket = 60;
};

}  // namespace

// Register X sells two milks and leaves its receipt open (the rows carry its number); register Y
// takes X's cable and the row's device is made again (EQ_UPDATE, a reload, the server stopped and
// started again); Y sells one milk and closes its receipt. Y's receipt has its own two rows only,
// X's open rows are gone with their stock given back, one event 2 carries X's number and the log
// says so once. The same register coming back after the server's restart keeps its open rows and
// closes them into its receipt (Novitus reads its cut receipt again from its first line).
TEST_P(FinishTest, ARegisterReplacedOnItsCableLeavesTheOldOnesOpenRowsOutOfItsReceipt) {
    std::vector<std::pair<const char*, std::unique_ptr<OpenRowsLeft>>> families;
    families.emplace_back("CEQL", std::make_unique<CeqlOpenRows>());
    families.emplace_back("Novitus", std::make_unique<NovitusOpenRows>());
    families.emplace_back("Lota", std::make_unique<LotaOpenRows>());
    for (auto& [name, family] : families) {
        family->Add(*this);
        ASSERT_FALSE(HasFatalFailure()) << name;
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    struct Case {
        const char* name;
        Rebuild rebuild;
        bool another;   // else the same register comes back
    };
    const Case cases[] = {{"EQ_UPDATE", Rebuild::Update, true},
                          {"reload", Rebuild::Reload, true},
                          {"the server restarted", Rebuild::Restart, true},
                          {"the same register after the server's restart", Rebuild::Restart, false}};
    const auto stock = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    for (auto& [name, family] : families) {
        const int eqId = family->EqId();
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(name) + ", " + c.name);
            const std::string x = family->Number(int(2 * i)), y = c.another ? family->Number(int(2 * i + 1)) : x;
            const auto rows = [&](const std::string& number, const char* more) {
                return HistoryRows(eqId, "factoryNumber = '" + number + "'" + more);
            };
            const auto wrongSum = [&] {
                return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", eqId));
            };
            const auto voided = [&] {
                return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2"
                                         " AND factoryNumber = '%s'", eqId, x.c_str()));
            };
            const std::string voidLine =
                family->LogPrefix(y) + " Незакрытый чек регистратора " + x + " аннулирован: на линии другой регистратор.";

            family->Put(*this, x, [&] { RemakeDevice(eqId, Remake::Update); });
            ASSERT_FALSE(HasFatalFailure());
            const double before = stock();
            const long wrongSums = wrongSum();
            family->SellOpen(*this);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(WaitFor([&] { return rows(x, " AND sFlag IN ('+', '*') AND plu = '1234'") > 0; }, 10s, 10ms))
                << "X's sale not stored open";

            family->Put(*this, y, [&] {
                if (c.rebuild != Rebuild::Restart) {
                    RemakeDevice(eqId, c.rebuild == Rebuild::Update ? Remake::Update : Remake::Reload);
                    return;
                }
                StopTable();
                StartServer();
            });
            ASSERT_FALSE(HasFatalFailure());
            family->SellAndClose(*this, c.another ? 1250 : family->TotalOfItsReceipt());
            ASSERT_FALSE(HasFatalFailure());
            const long own = c.another ? 2 : family->RowsOfItsReceipt();   // the sales and the payment
            EXPECT_TRUE(WaitFor([&] { return rows(y, " AND sFlag IS NULL AND ticketNumber <> ''") >= own; }, 10s, 10ms))
                << "Y's receipt not closed";
            EXPECT_EQ(rows(y, ""), own) << "Y's receipt: its own rows";
            EXPECT_EQ(rows(y, " AND sFlag IS NULL"), own);
            if (c.another) {
                EXPECT_EQ(rows(x, ""), 0) << "X's open rows";
                EXPECT_DOUBLE_EQ(stock(), before - 1) << "X's milks given back";
                EXPECT_EQ(voided(), 1);
                EXPECT_EQ(Occurrences(LogText(), voidLine), 1u);
            } else {
                EXPECT_DOUBLE_EQ(stock(), before - 3);
                EXPECT_EQ(voided(), 0);
            }
            EXPECT_EQ(wrongSum(), wrongSums) << "Y's total matched its rows";
        }
    }
}
