// The Ditron EU200CS On-Line: what the register told of itself (its announcement, field widths,
// factory number) and its receipt's client and operator outlive the device between journal records.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <map>
#include <set>

#include "common/format.h"
#include "server/device/conversation.h"
#include "tests/sim/ditron/ditron_sim.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using sim::DitronSim;

namespace {

constexpr int kEqId = 22;

// The code and amount widths a register's parameters give.
struct Widths {
    size_t code = DitronSim::kCodeWidth;
    size_t sum = DitronSim::kSumWidth;
};

// Journal records, in the widths of the register that sends them.
std::string ClientAndOperator(int client, int op) {
    return "\x0D"s + DitronSim::Bcd(client, 2) + DitronSim::Bcd(op, 1);
}
std::string Sale(uint64_t code, uint8_t dept, uint64_t thousandths, uint64_t amount, Widths w = {}) {
    return "\x03"s + DitronSim::Bcd(code, w.code) + char(dept) + DitronSim::Bcd(thousandths, w.sum) +
           DitronSim::Bcd(amount, w.sum);
}
std::string Payment(uint8_t type, uint64_t amount, Widths w = {}) {
    return "\x07"s + char(type + 1) + DitronSim::Bcd(amount, w.sum);
}
std::string Close(uint16_t ticket, uint64_t total, Widths w = {}) {
    return "\x04"s + DitronSim::Bcd(ticket, 2) + DitronSim::Bcd(total, w.sum) + DitronSim::Bcd(12, 1) +
           DitronSim::Bcd(12, 1) + DitronSim::Bcd(26, 1) + DitronSim::Bcd(18, 1) + DitronSim::Bcd(5, 1);
}

// A journal record is acknowledged before it is stored; the answer to a B after it shows that the
// server has handled it.
bool Record(DitronSim& reg, size_t& sent, const std::string& data) {
    reg.Queue('Y', data);
    reg.Queue('B', "");
    sent += 2;
    return reg.WaitDone(sent - 1) && reg.ReplyTo(sent - 1) == "B";
}

// The register's row: an EU200CS On-Line on COM22.
FamilyRow DitronRow() {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 22;
    row.mode = 1;
    row.portNumber = "COM22";
    return row;
}

// The register's row with its time-outs shortened, and the pty behind the port; none when the pty
// could not be made.
std::unique_ptr<sim::PtyPair> AddDitronRow(FinishTest& t, const FamilyRow& row = DitronRow()) {
    t.ShortenTimeouts({{"ditron.event", 80}, {"ditron.line", 500}, {"ditron.answer", 500}});
    return t.AddSerialRegister(row);
}

}  // namespace

// The client and operator record (kind 13); the device is made again (or not, the control); a
// sale, its payment and the close follow. The device made next reads the sale in the register's
// widths (the goods found, stock down) and writes the client, the operator and the factory number
// on every row, and the register is served on without announcing itself again.
TEST_P(FinishTest, ADitronReceiptGoesOnWithItsClientAndOperatorAfterARebuild) {
    auto pty = AddDitronRow(*this);
    ASSERT_TRUE(pty);
    DitronSim reg(*pty, false, "DT000042");
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reg.WaitIdentified());

    size_t sent = 0;
    const auto record = [&](const std::string& data) { return Record(reg, sent, data); };
    const auto rows = [&](const std::string& where) { return HistoryRows(kEqId, where); };
    uint16_t ticket = 10;
    double stock = 100;
    for (const RemakeCase& c : kRemakes) {
        SCOPED_TRACE(c.name);
        ++ticket;
        ASSERT_TRUE(record(ClientAndOperator(501, 3)));
        RemakeDevice(kEqId, c.how);
        ASSERT_TRUE(record(Sale(1234, 2, 1000, 1250)));
        ASSERT_TRUE(record(Payment(0, 1250)));
        ASSERT_TRUE(record(Close(ticket, 1250)));
        stock -= 1;
        const std::string closed =
            Format("sFlag IS NULL AND ticketNumber = '%d' AND clientCode = '501' AND operator = 3"
                   " AND factoryNumber = 'DT000042'", ticket);
        EXPECT_EQ(rows(closed + " AND operationType = 1 AND plu = '1234' AND q = 1 AND summa = 12.5"), 1);
        EXPECT_EQ(rows(closed + " AND operationType = 4 AND summa = 12.5"), 1);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), stock);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
    }
}

// The row moves to another port, where another register announces itself with fields of other
// widths and its own factory number; then back. Each register's receipt is read in its own
// widths and its rows carry its own factory number: what the register on the old line told of
// itself stays with that line, and the device made there again goes on with it (the register
// does not announce itself again).
TEST_P(FinishTest, ADitronRowMovedToAnotherRegisterReadsEachRegisterInItsOwnWidths) {
    auto first = AddDitronRow(*this);
    ASSERT_TRUE(first);
    auto second = OpenSerialPty("COM23");
    ASSERT_TRUE(second);
    DitronSim a(*first, false, "DT000042");
    DitronSim b(*second, false, "DT000077");
    const Widths narrow{4, 4};
    b.SetWidths(narrow.code, narrow.sum);
    WatchViolations(a.ViolationRecord());
    WatchViolations(b.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(a.WaitIdentified());

    // The receipt of `reg` in its widths, closed as `ticket`; its two rows as the server stored them.
    size_t sentA = 0, sentB = 0;
    const auto receipt = [&](DitronSim& reg, size_t& sent, uint16_t ticket, Widths w) {
        return Record(reg, sent, Sale(1234, 2, 1000, 1250, w)) && Record(reg, sent, Payment(0, 1250, w)) &&
               Record(reg, sent, Close(ticket, 1250, w));
    };
    const auto stored = [&](uint16_t ticket, const char* factory) {
        const std::string closed =
            Format("sFlag IS NULL AND ticketNumber = '%d' AND factoryNumber = '%s'", ticket, factory);
        return HistoryRows(kEqId, closed + " AND operationType = 1 AND plu = '1234' AND q = 1 AND summa = 12.5") +
               HistoryRows(kEqId, closed + " AND operationType = 4 AND summa = 12.5");
    };

    ASSERT_TRUE(receipt(a, sentA, 41, {}));
    EXPECT_EQ(stored(41, "DT000042"), 2);
    EXPECT_EQ(MovePort(kEqId, "COM23"), "OK:");
    ASSERT_TRUE(b.WaitIdentified()) << "the register on the new line was not asked for its parameters";
    ASSERT_TRUE(receipt(b, sentB, 42, narrow));
    EXPECT_EQ(stored(42, "DT000077"), 2) << "read in the widths of the register on the old line";
    EXPECT_EQ(MovePort(kEqId, "COM22"), "OK:");
    ASSERT_TRUE(receipt(a, sentA, 43, {}));
    EXPECT_EQ(stored(43, "DT000042"), 2);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
}

// The register on the line is in the middle of a receipt (its client and operator) when another
// one takes its place on the cable, and the row's device is made again: saved (an EU200CS), in a
// reload (a 258 whose fields are narrower, the row's model corrected with it), deleted and added
// again (an EU200CS). The device made next asks the register its parameters and factory number as
// at its start; another number is a new register: it gets its start as at a server start (1F, its
// announcement, parameters, number), its receipt is read in its own widths, every row carries its
// number and none the old receipt's client or operator, which stay kept for the old register
// until the stop drops them (logged).
TEST_P(FinishTest, ADitronReplacedOnItsPortIsStartedAnewAndReadInItsOwnWidths) {
    struct Replacement {
        Renew how;
        bool model258;
        const char* factory;
        Widths widths;
    };
    const Replacement replacements[] = {
        {Renew::Update, false, "DT000077", {}},
        {Renew::Reload, true, "DT000258", {4, 4}},
        {Renew::Readded, false, "DT000099", {}},
    };
    auto pty = AddDitronRow(*this);
    ASSERT_TRUE(pty);
    FamilyRow row = DitronRow();
    auto reg = std::make_unique<DitronSim>(*pty, false, "DT000042");
    WatchViolations(reg->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reg->WaitIdentified());

    size_t sent = 0;
    uint16_t ticket = 70;
    const size_t drops = DropsLogged();
    for (const Replacement& r : replacements) {
        SCOPED_TRACE(r.factory);
        ASSERT_TRUE(Record(*reg, sent, ClientAndOperator(501, 3)));
        row.eqType = r.model258 ? 60 : 22;
        RenewRow(row, r.how, [&] {
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<DitronSim>(*pty, r.model258, r.factory);
            reg->SetWidths(r.widths.code, r.widths.sum);
            WatchViolations(reg->ViolationRecord());
        });
        sent = 0;
        ASSERT_TRUE(WaitFor([&] { return reg->Announced(); }, 10s, 5ms)) << "the new register was not started";
        ASSERT_TRUE(reg->WaitIdentified());
        ++ticket;
        ASSERT_TRUE(Record(*reg, sent, Sale(1234, 2, 2000, 2500, r.widths)));
        ASSERT_TRUE(Record(*reg, sent, Payment(0, 2500, r.widths)));
        ASSERT_TRUE(Record(*reg, sent, Close(ticket, 2500, r.widths)));
        const std::string closed = Format("sFlag IS NULL AND ticketNumber = '%d' AND factoryNumber = '%s' AND operator = 0"
                                          " AND (clientCode IS NULL OR clientCode = '')", ticket, r.factory);
        EXPECT_EQ(HistoryRows(row.eqId, closed + " AND operationType = 1 AND plu = '1234' AND q = 2 AND summa = 25"), 1)
            << "not read in the new register's widths, or with the old one's number or receipt";
        EXPECT_EQ(HistoryRows(row.eqId, closed + " AND operationType = 4 AND summa = 25"), 1);
        EXPECT_EQ(Reply(Format("GET_INFO:%d", row.eqId)).rfind(Format("OK:%s\t1", r.factory), 0), 0u);
        EXPECT_EQ(DropsLogged(), drops) << "the old register's receipt was dropped, not kept for it";
    }
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events"), 0);
    // Each register replaced on the cable kept its receipt (client and operator) until the stop.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + std::size(replacements));
}

// The register answers who it is without its number (a 'T' answer that carries none) when the
// device made again asks it. It is served as a register without a past: its receipt is stored
// without a number and without the client and operator chosen before, which stay kept for the
// register; the log says so once. It is asked again while its line is idle: once it gives its
// number, its rows carry it, those of the receipt it began before it told it too.
TEST_P(FinishTest, ADitronThatGivesNoNumberIsServedWithoutItsPastAndAskedAgain) {
    auto pty = AddDitronRow(*this);
    ASSERT_TRUE(pty);
    DitronSim reg(*pty, false, "DT000042");
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reg.WaitIdentified());
    size_t sent = 0;
    const auto receipt = [&](uint16_t ticket) {
        return Record(reg, sent, Sale(1234, 2, 2000, 2500)) && Record(reg, sent, Payment(0, 2500)) &&
               Record(reg, sent, Close(ticket, 2500));
    };
    ASSERT_TRUE(Record(reg, sent, ClientAndOperator(501, 3)));

    reg.SetFactory("");
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    ASSERT_TRUE(receipt(91)) << "the register was not served";
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NULL AND ticketNumber = '91' AND (factoryNumber IS NULL OR factoryNumber = '')"
                                 " AND operator = 0 AND (clientCode IS NULL OR clientCode = '')"),
              2);
    EXPECT_EQ(Occurrences(LogText(), Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", kEqId)), 1u);

    // A line sold while it still goes without its number stays open until the receipt closes.
    ASSERT_TRUE(Record(reg, sent, Sale(1234, 2, 2000, 2500)));
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND (factoryNumber IS NULL OR factoryNumber = '')"), 1);
    reg.SetFactory("DT000042");
    ASSERT_TRUE(WaitFor([&] { return reg.NumberAnswers() > 0; }, 10s, 5ms)) << "not asked again";
    ASSERT_TRUE(Record(reg, sent, Sale(1234, 2, 2000, 2500)) && Record(reg, sent, Payment(0, 5000)) &&
                Record(reg, sent, Close(92, 5000)));
    // The whole receipt is the register's, the line it sold before it told its number too.
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NULL AND ticketNumber = '92' AND factoryNumber = 'DT000042'"), 3);
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 0) << "lines left open";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0);
}

// The register read by the row's device turns up on another row's line and says its number to
// that row's device made again: the conversation goes there. Another register is put on the first
// row's cable: that row's device starts it and asks its number as at its own start, so its
// receipt carries its own number (not none, not the register that left).
TEST_P(FinishTest, ADitronDeviceWhoseRegisterAnsweredElsewhereAsksWhoIsOnItsLine) {
    auto first = AddDitronRow(*this);
    ASSERT_TRUE(first);
    FamilyRow other = DitronRow();
    other.eqId = kEqId + 1;
    other.portNumber = "COM23";
    auto second = AddSerialRegister(other);
    ASSERT_TRUE(second);
    auto a = std::make_unique<DitronSim>(*first, false, "DT000042");
    DitronSim b(*second, false, "DT000077");
    WatchViolations(a->ViolationRecord());
    WatchViolations(b.ViolationRecord());
    ShortTwinSpan();
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(a->WaitIdentified());
    ASSERT_TRUE(b.WaitIdentified());

    // The register of the first row leaves its cable and is the one on the second row's now.
    a.reset();
    PastTwinSpan();
    b.SetFactory("DT000042");
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", other.eqId)), "OK:");
    ASSERT_TRUE(WaitFor([&] { return b.NumberAnswers() > 0; }, 10s, 5ms));
    size_t sentB = 0;
    ASSERT_TRUE(Record(b, sentB, Sale(1234, 2, 1000, 1250)) && Record(b, sentB, Close(51, 1250)));
    EXPECT_EQ(HistoryRows(other.eqId, "sFlag IS NULL AND ticketNumber = '51' AND factoryNumber = 'DT000042'"), 1);

    DitronSim c(*first, false, "DT000099");
    WatchViolations(c.ViolationRecord());
    ASSERT_TRUE(c.WaitIdentified()) << "the register put on the first row's cable was not started and asked";
    size_t sentC = 0;
    ASSERT_TRUE(Record(c, sentC, Sale(1234, 2, 1000, 1250)) && Record(c, sentC, Close(52, 1250)));
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NULL AND ticketNumber = '52' AND factoryNumber = 'DT000099'"), 1);
}

namespace {

// An EU200CS whose sale rows stay open until its close record. A register taken off the cable is
// kept as it is, to be put back with its receipt and numbering as it left them.
class DitronOpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"DT000042", "DT000077", "DT000099", "DT000055", "DT000066"};
    }
    std::string LogPrefix(const std::string& number) const override { return "[Ditron EU200CS (" + number + ")]"; }
    std::pair<std::string, std::string> Padded() const override { return {"DT42    ", "DT42"}; }
    long ClosedRows() const override { return 2; }
    std::unique_ptr<OpenRowsRegister> Twin() const override {
        auto twin = std::make_unique<DitronOpenRows>();
        twin->m_row.eqId = kEqId + 100;
        twin->m_row.portNumber = "COM122";
        return twin;
    }
    void Add(FinishTest& t) override {
        m_pty = AddDitronRow(t, m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    // Identified by the device on the line (asked its number since it was put there), announced
    // first when the row had not heard it: a register it heard before is not woken again.
    bool Identified(FinishTest& t) override {
        DitronSim& reg = *m_on->reg;
        // One without a number is served as such once it has answered: the device says so.
        if (NormalIdentity(m_number).empty())
            return WaitFor([&] {
                return reg.NumberAnswers() > 0 &&
                       Occurrences(t.LogText(), Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.",
                                                       m_row.eqId)) > 0;
            }, 10s, 5ms);
        const bool heard = m_heard.count(m_number) > 0;
        if (!WaitFor([&] { return (heard || reg.Announced()) && reg.NumberAnswers() > 0; }, 10s, 5ms) ||
            !reg.WaitIdentified())
            return false;
        m_heard.insert(m_number);
        return true;
    }
    // A register started afresh.
    void PutOnCable(FinishTest& t, const std::string& number) override {
        TakeOff();
        m_on = std::make_shared<OnCable>();
        m_on->reg = std::make_unique<DitronSim>(*m_pty, false, number);
        m_number = number;
        t.WatchViolations(m_on->reg->ViolationRecord());
        m_kept[number] = m_on;
    }
    bool GoesOnWhenPutBack() const override { return true; }
    void ComeBackOnCable(FinishTest& t, const std::string& number) override {
        const auto kept = m_kept.find(number);
        if (kept == m_kept.end()) return PutOnCable(t, number);
        TakeOff();
        m_on = kept->second;
        m_number = number;
        m_on->reg->PutOn(*m_pty);
    }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override {
        TakeOff();
        m_pty->HangUp();
    }
    void Replug(FinishTest&, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        m_on->reg->PutOn(*m_pty);
    }
    bool CancelsHere() const override { return true; }
    bool PaysBeforeItsClose() const override { return true; }
    // Its client and operator record (13), acknowledged before it is stored.
    bool SaysItBeginsAReceipt() const override { return true; }
    void BeginReceipt(FinishTest&) override {
        m_on->reg->Queue('Y', ClientAndOperator(501, 3));
        ++m_on->sent;
    }
    // Blanks or zeros in its 'T' answer.
    std::vector<std::string> NoNumbers() const override { return {"00000000", "        "}; }
    bool SaysItBeginsTwice() const override { return true; }
    void BeginAnotherTwice(FinishTest& t) override {
        BeginReceipt(t);
        BeginReceipt(t);
    }
    // A sale record with its sign bit: the quantity and amount taken back.
    bool Cancel(FinishTest&, int quantity) override {
        std::string storno = Sale(1234, 2, 1000 * uint64_t(quantity), 1250 * uint64_t(quantity));
        storno[0] = char(0x83);
        return Record(*m_on->reg, m_on->sent, storno);
    }
    bool Pay(FinishTest&, long kopecks) override {
        return Record(*m_on->reg, m_on->sent, Payment(0, uint64_t(kopecks)));
    }
    bool CloseWithTotal(FinishTest&, int ticket, long kopecks) override {
        return Record(*m_on->reg, m_on->sent, Close(uint16_t(ticket), uint64_t(kopecks)));
    }
    bool Sell(FinishTest&, int quantity) override {
        return Record(*m_on->reg, m_on->sent, Sale(1234, 2, 1000 * uint64_t(quantity), 1250 * uint64_t(quantity)));
    }
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        return Sell(t, 1) && Pay(t, kopecks) && CloseWithTotal(t, ticket, kopecks);
    }

private:
    struct OnCable {
        std::unique_ptr<DitronSim> reg;
        size_t sent = 0;
    };
    void TakeOff() {
        if (m_on) m_on->reg->TakeOff();
    }
    FamilyRow m_row = DitronRow();
    std::unique_ptr<sim::PtyPair> m_pty;
    // Every register put on the cable, by number (the latest of each), and the one on it.
    std::map<std::string, std::shared_ptr<OnCable>> m_kept;
    std::shared_ptr<OnCable> m_on;
    std::string m_number;   // the one on it
    std::set<std::string> m_heard;   // the numbers the row has heard
};
const OpenRowsCaseRegistrar g_openRows("Ditron EU200CS", [] { return std::make_unique<DitronOpenRows>(); });

}  // namespace
