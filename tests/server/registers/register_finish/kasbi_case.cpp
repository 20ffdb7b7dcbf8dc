// The Kasbi-04F On-Line: the goods code of the last look-up and the receipt's client outlive the
// device between the register's messages.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <map>

#include "common/format.h"
#include "server/registers/kasbi/kasbi.h"
#include "tests/sim/kasbi/kasbi_sim.h"

using namespace std::chrono_literals;
using sim::KasbiSim;

namespace {

constexpr int kEqId = 40;
constexpr uint8_t kNet = 12;

// The register's row (On-Line on COM40, written into `row`) with its command time-outs shortened,
// client 222 in the database, and the pty behind the port; none when it could not be made. The
// silence before a poll stays as designed: a shorter one polls again before a slow run's register
// has answered the last poll.
std::unique_ptr<sim::PtyPair> AddKasbiRow(FinishTest& t, FamilyRow& row, int eqId = kEqId, const char* port = "COM40") {
    t.ShortenTimeouts({{kKasbiAnswerTimeout, 400}, {kKasbiLineTimeout, 400}});
    if (eqId == kEqId) {
        EXPECT_TRUE(t.Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                                " VALUES ('222', 'Petrov', 0, 100, 0, '')"));
    }
    row.eqId = eqId;
    row.eqType = 40;
    row.mode = 1;
    row.netNumber = kNet;
    row.portNumber = port;
    return t.AddSerialRegister(row);
}

// The register's message went, was answered and the server polled again: it has done all it
// does for it.
bool Sent(KasbiSim& reg, uint8_t code, const std::string& data) {
    if (!WaitFor([&] { return reg.QueueEmpty(); }, 10s, 2ms)) return false;
    const size_t replies = reg.Replies().size();
    reg.Queue(code, data);
    if (!reg.WaitReplies(replies + 1)) return false;
    const int polls = reg.Polls();
    return WaitFor([&] { return reg.Polls() > polls; }, 10s, 2ms);
}

}  // namespace

// A client card and a goods look-up; the device is made again (or not, the control); the sale line
// of the looked-up goods and the receipt's end follow. The device made next goes on: the line is
// the looked-up goods (stock down), every row carries the client, and the client's sums and
// credit move by the receipt.
TEST_P(FinishTest, AKasbiReceiptGoesOnWithItsLookUpAndClientAfterARebuild) {
    EnableCredit();
    FamilyRow row;
    auto pty = AddKasbiRow(*this, row);
    ASSERT_TRUE(pty);
    KasbiSim reg(*pty, kNet, true);
    reg.SetNumber("0000098765432");
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    const auto sent = [&](uint8_t code, const std::string& data) { return Sent(reg, code, data); };
    const auto rows = [&](const std::string& where) { return HistoryRows(kEqId, where); };
    uint16_t ticket = 60;
    double stock = 100, counted = 0;
    for (const RemakeCase& c : kRemakes) {
        SCOPED_TRACE(c.name);
        ++ticket;
        ASSERT_TRUE(sent(34, KasbiSim::ClientNumber(1250, 222)));
        ASSERT_TRUE(sent(8, KasbiSim::GoodsRequest(1234, 1000)));
        RemakeDevice(kEqId, c.how);
        ASSERT_TRUE(sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 1234, 1)));
        ASSERT_TRUE(sent(33, KasbiSim::ReceiptEnd(0, ticket, 1250, 1, 1, 4, 25, 9, 0)));
        stock -= 1;
        counted += 12.5;
        EXPECT_EQ(rows(Format("sFlag IS NULL AND ticketNumber = '%d' AND clientCode = '222'", ticket)), 2);
        EXPECT_EQ(rows(Format("ticketNumber = '%d' AND operationType = 1 AND plu = '1234'", ticket)), 1);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), stock);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '222'"), counted);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT credit FROM client WHERE code = '222'"), 100 - counted);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
    }
}

// The register on the line has chosen a client for its receipt when another one takes its place
// on the cable, and the row's device is made again: saved, in a reload, or deleted and added
// again. The device made next identifies the register before it polls, as at its start; another
// one starts afresh: its receipt's rows carry its own number and not the old one's client, which
// stays kept for the old register until the stop drops it (logged), and GET_INFO gives its number.
TEST_P(FinishTest, AKasbiReplacedOnItsPortIsIdentifiedBeforeItIsPolled) {
    FamilyRow row;
    auto pty = AddKasbiRow(*this, row);
    ASSERT_TRUE(pty);
    auto reg = std::make_unique<KasbiSim>(*pty, kNet, true);
    reg->SetNumber("0000098765432");
    WatchViolations(reg->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    const auto sent = [&](uint8_t code, const std::string& data) { return Sent(*reg, code, data); };
    const char* const numbers[] = {"0000011110001", "0000022220002", "0000033330003"};
    uint16_t ticket = 80;
    const size_t drops = DropsLogged();
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        ASSERT_TRUE(sent(34, KasbiSim::ClientNumber(1250, 222)));
        RenewRow(row, kRenewals[i].how, [&] {
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<KasbiSim>(*pty, kNet, true);
            reg->SetNumber(numbers[i]);
            WatchViolations(reg->ViolationRecord());
        });
        ++ticket;
        ASSERT_TRUE(sent(8, KasbiSim::GoodsRequest(1234, 1000)));
        ASSERT_TRUE(sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 1234, 1)));
        ASSERT_TRUE(sent(33, KasbiSim::ReceiptEnd(0, ticket, 1250, 1, 1, 4, 25, 9, 0)));
        const std::string number = std::string(numbers[i]).substr(3);
        EXPECT_EQ(HistoryRows(row.eqId, Format("sFlag IS NULL AND ticketNumber = '%d' AND factoryNumber = '%s'"
                                               " AND (clientCode IS NULL OR clientCode = '')", ticket, number.c_str())),
                  2);
        EXPECT_EQ(Reply(Format("GET_INFO:%d", row.eqId)).rfind(Format("OK:%s\t1", numbers[i]), 0), 0u);
        EXPECT_EQ(reg->Identifications(), 1);
        EXPECT_EQ(DropsLogged(), drops) << "the old register's receipt was dropped, not kept for it";
    }
    EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '222'"), 0);
    // Each register replaced on the cable kept its receipt's client until the stop.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + std::size(kRenewals));
}

// The register gives a number that starts with a zero byte when the device made again identifies
// it: that is no number. It is polled and served as a register without a past: its receipt's rows
// carry no number and not the client chosen before, which stays kept for the register; the log says
// so once. It is asked its number again between polls: once it gives it, its rows carry it, those
// of the receipt it began before it gave it too.
TEST_P(FinishTest, AKasbiWhoseNumberIsEmptyIsServedWithoutItsPastAndAskedAgain) {
    FamilyRow row;
    auto pty = AddKasbiRow(*this, row);
    ASSERT_TRUE(pty);
    KasbiSim reg(*pty, kNet, true);
    reg.SetNumber("0000098765432");
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const auto sent = [&](uint8_t code, const std::string& data) { return Sent(reg, code, data); };
    const auto receipt = [&](uint16_t ticket) {
        return sent(8, KasbiSim::GoodsRequest(1234, 1000)) &&
               sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 1234, 1)) &&
               sent(33, KasbiSim::ReceiptEnd(0, ticket, 1250, 1, 1, 4, 25, 9, 0));
    };
    ASSERT_TRUE(sent(34, KasbiSim::ClientNumber(1250, 222)));

    reg.SetNumber(std::string(1, '\0') + "000011110001");
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    ASSERT_TRUE(receipt(91));
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NULL AND ticketNumber = '91' AND (factoryNumber IS NULL OR factoryNumber = '')"
                                 " AND (clientCode IS NULL OR clientCode = '')"),
              2);
    EXPECT_EQ(Occurrences(LogText(), Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", kEqId)), 1u);

    // A line sold while it still goes without its number stays open until the receipt's end.
    ASSERT_TRUE(sent(8, KasbiSim::GoodsRequest(1234, 1000)) &&
                sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 1234, 1)));
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND (factoryNumber IS NULL OR factoryNumber = '')"), 1);
    reg.SetNumber("0000098765432");
    ASSERT_TRUE(WaitFor([&] { return reg.IdentificationsWithNumber() > 0; }, 10s, 5ms)) << "not asked again";
    ASSERT_TRUE(sent(8, KasbiSim::GoodsRequest(1234, 1000)) &&
                sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 1234, 2)) &&
                sent(33, KasbiSim::ReceiptEnd(0, 92, 2500, 1, 1, 4, 25, 9, 0)));
    // The whole receipt is the register's, the line it sold before it gave its number too.
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NULL AND ticketNumber = '92' AND factoryNumber = '0098765432'"), 3);
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 0) << "lines left open";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0);
}

namespace {

// A Kasbi-04F On-Line whose sale lines stay open until the receipt's end; its rows carry the last
// 10 characters of its 13.
class KasbiOpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"0000098765432", "0000011110001", "0000022220002", "0000033330003", "0000044440004"};
    }
    std::string RowNumber(const std::string& number) const override { return number.substr(number.size() - 10); }
    std::string LogPrefix(const std::string& number) const override { return "[Касби-04Ф (" + number + ")]"; }
    std::string Zeros() const override { return "0000000000000"; }
    long ClosedRows() const override { return 2; }
    std::unique_ptr<OpenRowsRegister> Twin() const override {
        auto twin = std::make_unique<KasbiOpenRows>();
        twin->m_eqId = kEqId + 100;
        twin->m_port = "COM140";
        return twin;
    }
    void Add(FinishTest& t) override {
        m_pty = AddKasbiRow(t, m_row, m_eqId, m_port);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    bool Identified(FinishTest&) override {
        return WaitFor([&] { return m_reg->IdentificationsWithNumber() > 0; }, 10s, 5ms);
    }
    void PutOnCable(FinishTest& t, const std::string& number) override {
        // The same register goes on with its receipt's lines; another starts its own.
        Seat(t, number, number == m_number ? m_position : uint8_t(0), false);
    }
    // The device there polls the register put on the cable, which leaves the polls unanswered
    // until it is identified, before the row is saved.
    void PutOnCableBeforeUpdate(FinishTest& t, const std::string& number, const std::function<void()>& update) override {
        Seat(t, number, number == m_number ? m_position : uint8_t(0), true);
        EXPECT_TRUE(WaitFor([&] { return m_reg->PollsLeft() > 0; }, 10s, 2ms)) << "the device there never polled";
        update();
    }
    // A register put back goes on with its receipt's lines from where it left them.
    bool GoesOnWhenPutBack() const override { return true; }
    void ComeBackOnCable(FinishTest& t, const std::string& number) override { Seat(t, number, m_positions[number], false); }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override { Unplugged(m_reg, *m_pty); }
    // The register knows nothing of the move: it goes on as one identified.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        Seat(t, m_number, m_position, false, true);
    }
    bool Sell(FinishTest&, int quantity) override {
        const auto q = uint32_t(1000 * quantity);
        return Sent(*m_reg, 8, KasbiSim::GoodsRequest(1234, q)) &&
               Sent(*m_reg, 30, KasbiSim::SaleLine(0, 2, q, 1250, 0, 0, 1250 * uint32_t(quantity), 1234, ++m_position));
    }
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        if (!Sell(t, 1)) return false;
        m_position = 0;
        return Sent(*m_reg, 33, KasbiSim::ReceiptEnd(0, uint16_t(ticket), uint32_t(kopecks), 1, 1, 4, 25, 9, 0));
    }

private:
    void Seat(FinishTest& t, const std::string& number, uint8_t position, bool afterAnotherDevice,
              bool identified = false) {
        if (!m_number.empty()) m_positions[m_number] = m_position;
        m_position = position;
        m_number = number;
        // What was on its way to the register taken off the cable (the last poll of a device that
        // has ended) never reaches the one put there.
        m_reg.reset();
        if (!afterAnotherDevice)
            while (!m_pty->Master().ReadSome(0ms).empty()) {
            }
        m_reg.reset();  // one reader on the line at a time
        m_reg = std::make_unique<KasbiSim>(*m_pty, kNet, true, afterAnotherDevice, number, identified);
        t.WatchViolations(m_reg->ViolationRecord());
    }

    int m_eqId = kEqId;
    const char* m_port = "COM40";
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<KasbiSim> m_reg;
    std::string m_number;
    uint8_t m_position = 0;   // of the receipt's last line: a line at the same one replaces it
    std::map<std::string, uint8_t> m_positions;   // each register's, as it left the cable
};
const OpenRowsCaseRegistrar g_openRows("Kasbi-04F", [] { return std::make_unique<KasbiOpenRows>(); });

}  // namespace
