// The Mercury-130F On-Line: the link's numbering, the goods positions of the register's requests
// and its registered number outlive the device until the journal records that use them.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/mercury130/mercury130_sim.h"

using namespace std::chrono_literals;
using sim::Mercury130Sim;

namespace {

constexpr int kEqId = 43;
constexpr uint8_t kNet = 12;

// The register's row, On-Line at address kNet on COM43.
FamilyRow Mercury130Row() {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 43;
    row.mode = 1;
    row.netNumber = kNet;
    row.portNumber = "COM43";
    return row;
}

// The row's cable and whoever is on it, On-Line: the register is swapped for another (a simulator
// of its own on the same pty) and asked in the numbering of its own link.
struct OnLineCable {
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<Mercury130Sim> reg;
    size_t sent = 0;

    // The row and its first register, before the server starts.
    void Add(FinishTest& t, const FamilyRow& row) {
        t.ShortenTimeouts({{"mercury130.event", 60}, {"mercury130.pause", 1}, {"mercury130.answer", 300},
                           {"mercury130.busy", 2000}});
        pty = t.AddSerialRegister(row);
        ASSERT_TRUE(pty);
        PutAnother(t);
    }
    // Another register takes the cable: its link starts at frame 0.
    void PutAnother(FinishTest& t) {
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<Mercury130Sim>(*pty, kNet, true);
        t.WatchViolations(reg->ViolationRecord());
        sent = 0;
    }
    bool Ask(const std::string& message) {
        reg->Queue(message);
        return reg->WaitReply(sent++);
    }
};

}  // namespace

// The register registers and asks for the milk (position 1); the device is made again (or not,
// the control); the journal batch of its sale by position, the total and the close follows. The
// device made next takes the frame in its turn (no numbering reset), finds the goods of position
// 1 (code, stock down) and writes the register's number on the rows.
TEST_P(FinishTest, AMercury130SaleByPositionGoesOnAfterARebuild) {
    ShortenTimeouts({{"mercury130.event", 60}, {"mercury130.pause", 1}, {"mercury130.answer", 300},
                     {"mercury130.busy", 2000}});
    FamilyRow row = Mercury130Row();
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    Mercury130Sim reg(*pty, kNet, true);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t sent = 0;
    const auto ask = [&](const std::string& message) {
        reg.Queue(message);
        return reg.WaitReply(sent++);
    };
    const auto rows = [&](const std::string& where) { return HistoryRows(kEqId, where); };
    uint32_t ticket = 70;
    double stock = 100;
    for (const RemakeCase& c : kRemakes) {
        SCOPED_TRACE(c.name);
        ++ticket;
        ASSERT_TRUE(ask(Mercury130Sim::Registration("FACTORY-87654321")));
        ASSERT_TRUE(ask(Mercury130Sim::GoodsRequest(2, 1234, 1)));
        const int resets = reg.SequenceResets();
        RemakeDevice(kEqId, c.how);
        reg.Queue(Mercury130Sim::JournalBatch(Mercury130Sim::GoodsSale(0xA3, 1, 1250, 1, 2) +
                                              Mercury130Sim::Total(0, 1250) +
                                              Mercury130Sim::Shift(0xC0, ticket, 12, 3, 25, 14, 5, 2)));
        ++sent;
        stock -= 1;
        const std::string closed = Format("sFlag IS NULL AND ticketNumber = '%u' AND factoryNumber = '87654321'", ticket);
        EXPECT_TRUE(WaitFor([&] { return rows(closed) == 2; }, 10s, 5ms));
        EXPECT_TRUE(WaitFor([&] { return reg.Settled(); }, 10s, 5ms));
        EXPECT_EQ(rows(closed + " AND operationType = 1 AND plu = '1234' AND q = 1 AND summa = 12.5"), 1);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), stock);
        EXPECT_EQ(reg.SequenceResets(), resets);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
    }
}

// The register on the line has registered and asked for the milk (position 1) when another one
// takes its place on the cable and the row's device is made again: saved, in a reload, or deleted
// and added again. The new register starts its link: its first frame (number 0) is its
// registration, answered at once without a numbering reset. Its own goods request gets position 1
// of its own (not the next of the old register's table), its sale by that position is stored with
// its goods and its number, and the old register's positions stay kept for it until the stop.
TEST_P(FinishTest, AMercury130ReplacedOnItsCableStartsItsLinkAndPositionsAfresh) {
    ASSERT_TRUE(Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, taxGroup,"
                          " isMarkers, typeMarker) VALUES ('', '5678', 'Кефир', 30, 2, 100, 0, 0, 1, 0, 0)"));
    FamilyRow row = Mercury130Row();
    OnLineCable cable;
    cable.Add(*this, row);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const auto ask = [&](const std::string& message) { return cable.Ask(message); };
    auto& reg = cable.reg;
    // The position a goods answer gives (bytes 4 to 6, the last with 0xF0).
    const auto position = [&](size_t nth) {
        std::string p = reg->ReplyTo(nth).substr(4, 3);
        if (p.size() == 3) p[2] = char(uint8_t(p[2]) & 0x0F);
        return sim::M130Number(p);
    };
    ASSERT_TRUE(ask(Mercury130Sim::Registration("FACTORY-87654321")));
    const char* const factories[] = {"FACTORY-11110001", "FACTORY-11110002", "FACTORY-11110003"};
    uint32_t ticket = 90;
    const size_t drops = DropsLogged();
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        ASSERT_TRUE(ask(Mercury130Sim::GoodsRequest(2, 1234, 1)));
        RenewRow(row, kRenewals[i].how, [&] { cable.PutAnother(*this); });
        ASSERT_TRUE(ask(Mercury130Sim::Registration(factories[i])));
        EXPECT_EQ(reg->SequenceResets(), 0) << "the new register's first frame was refused";
        ASSERT_TRUE(ask(Mercury130Sim::GoodsRequest(2, 5678, 1)));
        EXPECT_EQ(position(1), 1u) << "the new register was given a position of the old one's table";
        reg->Queue(Mercury130Sim::JournalBatch(Mercury130Sim::GoodsSale(0xA3, 1, 3000, 1, 2) +
                                               Mercury130Sim::Total(0, 3000) +
                                               Mercury130Sim::Shift(0xC0, ++ticket, 12, 3, 25, 14, 5, 2)));
        ++cable.sent;
        const std::string closed = Format("sFlag IS NULL AND ticketNumber = '%u' AND factoryNumber = '%s'", ticket,
                                          std::string(factories[i]).substr(8).c_str());
        EXPECT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, closed) == 2; }, 10s, 5ms));
        EXPECT_EQ(HistoryRows(row.eqId, closed + " AND operationType = 1 AND plu = '5678' AND summa = 30"), 1);
        EXPECT_TRUE(WaitFor([&] { return reg->Settled(); }, 10s, 5ms));
        EXPECT_EQ(DropsLogged(), drops) << "the old register's positions were dropped, not kept for it";
    }
    // Each register replaced on the cable kept its positions until the stop.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + std::size(kRenewals));
}

// A register that registers without a number takes the line all the same: the device made next
// goes on in its link, not in the one of the named register before it. Both links stand at the
// same frame number here, so a device that took the named register's link would take the
// nameless one's sale for the named register's.
TEST_P(FinishTest, AMercury130WithoutANumberKeepsItsLinkAndIsNotTakenForTheRegisterBefore) {
    FamilyRow row = Mercury130Row();
    OnLineCable cable;
    cable.Add(*this, row);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(cable.Ask(Mercury130Sim::Registration("FACTORY-87654321")));
    ASSERT_TRUE(cable.Ask(Mercury130Sim::GoodsRequest(2, 1234, 1)));
    RenewRow(row, Renew::Update, [&] { cable.PutAnother(*this); });
    ASSERT_TRUE(cable.Ask(Mercury130Sim::Registration("")));
    ASSERT_TRUE(cable.Ask(Mercury130Sim::GoodsRequest(2, 1234, 1)));
    RemakeDevice(kEqId, Remake::Update);
    auto& reg = cable.reg;
    reg->Queue(Mercury130Sim::JournalBatch(Mercury130Sim::GoodsSale(0xA3, 1, 1250, 1, 2) +
                                           Mercury130Sim::Total(0, 1250) +
                                           Mercury130Sim::Shift(0xC0, 77, 12, 3, 25, 14, 5, 2)));
    const std::string closed = "sFlag IS NULL AND ticketNumber = '77'";
    EXPECT_TRUE(WaitFor([&] { return HistoryRows(kEqId, closed) == 2; }, 10s, 5ms));
    EXPECT_TRUE(WaitFor([&] { return reg->Settled(); }, 10s, 5ms));
    EXPECT_EQ(HistoryRows(kEqId, closed + " AND factoryNumber = '87654321'"), 0)
        << "the nameless register's sale was stored as the named one's";
    EXPECT_EQ(reg->SequenceResets(), 0);
}

namespace {

// A Mercury-130F On-Line whose receipt rows stay open until its journal closes the receipt; it
// says who it is in its registration, its rows carry the last 8 characters of its factory number.
class Mercury130OpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"FACTORY-00120001", "FACTORY-00120002", "FACTORY-00120003", "FACTORY-00120004", "FACTORY-00120005"};
    }
    std::string RowNumber(const std::string& number) const override { return number.substr(number.size() - 8); }
    std::string LogPrefix(const std::string& number) const override {
        return "[Меркурий-130Ф (" + RowNumber(number) + ")]";
    }
    long ClosedRows() const override { return 2; }
    std::unique_ptr<OpenRowsRegister> Twin() const override {
        auto twin = std::make_unique<Mercury130OpenRows>();
        twin->m_row.eqId = kEqId + 100;
        twin->m_row.portNumber = "COM143";
        return twin;
    }
    void Add(FinishTest& t) override {
        m_cable.Add(t, m_row);
        m_number = Numbers()[0];
    }
    bool Identified(FinishTest&) override { return m_cable.Ask(Mercury130Sim::Registration(m_number)); }
    void PutOnCable(FinishTest& t, const std::string& number) override {
        m_cable.PutAnother(t);
        m_number = number;
    }
    // Its receipt's state is the server's: a register put back is one put on the cable.
    bool GoesOnWhenPutBack() const override { return true; }
    bool Replugs() const override { return true; }
    bool SaysWhoUnasked() const override { return true; }
    void Unplug(FinishTest&) override {
        m_numbering = m_cable.reg->Numbering();
        Unplugged(m_cable.reg, *m_cable.pty);
    }
    // Its link goes on in its numbering on the new line.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_cable.pty = std::move(file);
        m_cable.PutAnother(t);
        m_cable.reg->GoOnFrom(m_numbering);
    }
    // The milk asked for (position 1 of the register's link) and sold by that position.
    bool Sell(FinishTest&, int quantity) override { return Journal(quantity, ""); }
    bool SellAndClose(FinishTest&, int ticket, long kopecks) override {
        return Journal(1, Mercury130Sim::Total(0, uint64_t(kopecks)) +
                              Mercury130Sim::Shift(0xC0, uint32_t(ticket), 12, 3, 25, 14, 5, 2));
    }

private:
    bool Journal(int quantity, const std::string& after) {
        if (!m_cable.Ask(Mercury130Sim::GoodsRequest(2, 1234, quantity))) return false;
        m_cable.reg->Queue(Mercury130Sim::JournalBatch(Mercury130Sim::GoodsSale(0xA3, 1, 1250, quantity, 2) + after));
        ++m_cable.sent;
        return WaitFor([&] { return m_cable.reg->Settled(); }, 10s, 5ms);
    }
    FamilyRow m_row = Mercury130Row();
    OnLineCable m_cable;
    std::string m_number;
    std::pair<uint8_t, uint8_t> m_numbering;   // its link's when its adapter went
};
const OpenRowsCaseRegistrar g_openRows("Mercury-130F", [] { return std::make_unique<Mercury130OpenRows>(); });

}  // namespace
