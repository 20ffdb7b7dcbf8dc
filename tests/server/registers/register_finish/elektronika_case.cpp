// The Elektronika: the running total and payment kind of its receipt outlive the device between the
// payment message and the close.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <future>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "tests/sim/elektronika/elektronika_sim.h"

using sim::ElektronikaSim;
using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 9;
constexpr uint32_t kNet = 12;

// The register's row (on COM9, written into `row`) with its time-outs shortened, and the pty
// behind the port; none when it could not be made. The event wait is also the wait for the
// register's acknowledgement of each text: never below what a loaded machine answers within.
std::unique_ptr<sim::PtyPair> AddElektronikaRow(FinishTest& t, FamilyRow& row, int eventMs = 300, int eqId = kEqId,
                                                const char* port = "COM9") {
    t.AnswerTimeouts({{"elektronika.event", eventMs}});
    row.eqId = eqId;
    row.eqType = 9;
    row.netNumber = int(kNet);
    row.portNumber = port;
    return t.AddSerialRegister(row);
}

}  // namespace

// A sale and its payment by kind 2; the device is made again (or not, the control) before the
// close. The device made next closes the receipt with the payment's kind and finds its total
// right (no event 3); a receipt closed after that without a payment message is not given the last
// receipt's kind.
TEST_P(FinishTest, AnElektronikaReceiptClosesWithItsPaymentAfterARebuild) {
    FamilyRow row;
    auto pty = AddElektronikaRow(*this, row);
    ASSERT_TRUE(pty);
    ElektronikaSim reg(*pty, kNet, "EL123456");
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Poll();
    ASSERT_TRUE(reg.WaitIdentified());

    size_t sent = 0;
    const auto send = [&](const std::string& message) {
        reg.Queue(message);
        return reg.WaitDone(sent++);
    };
    const auto rows = [&](const std::string& where) { return HistoryRows(kEqId, where); };
    int ticket = 20;
    for (const RemakeCase& c : kRemakes) {
        SCOPED_TRACE(c.name);
        const std::string paid = Format("%04d", ++ticket);
        ASSERT_TRUE(send(ElektronikaSim::Goods('3', "1234", 1000, 2)));
        ASSERT_TRUE(send(ElektronikaSim::Payment(1250, false, 2)));
        RemakeDevice(kEqId, c.how);
        ASSERT_TRUE(send(ElektronikaSim::Close(paid)));
        EXPECT_EQ(rows("sFlag IS NULL AND plu = '1234' AND paymentType = 2 AND ticketNumber = '" + paid + "'"), 1);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
        // A free line closed without a payment message (its total is the line's, so no event 3
        // either way): no payment kind of its own.
        const std::string unpaid = Format("%04d", ++ticket);
        ASSERT_TRUE(send(ElektronikaSim::Line(1, 1, 0, false, '1')));
        ASSERT_TRUE(send(ElektronikaSim::Close(unpaid)));
        EXPECT_EQ(rows("sFlag IS NULL AND paymentType = 0 AND ticketNumber = '" + unpaid + "'"), 1);
    }
}

// The register on the line has paid its receipt (kind 2, its running total 12.50) when another
// one takes its place on the cable, and the row's device is made again: saved, in a reload, or
// deleted and added again. The device made next reads the identity of the register that polls
// as at its start; another one starts afresh: its receipt closes with its own number on the row,
// no payment kind and no wrong-sum event of the old receipt's total, which stays kept for the
// old register until the stop drops it (logged).
TEST_P(FinishTest, AnElektronikaReplacedOnItsPortIsIdentifiedAndKeepsNothingOfTheOldReceipt) {
    FamilyRow row;
    auto pty = AddElektronikaRow(*this, row);
    ASSERT_TRUE(pty);
    auto reg = std::make_unique<ElektronikaSim>(*pty, kNet, "EL123456");
    WatchViolations(reg->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->Poll();
    ASSERT_TRUE(reg->WaitIdentified());

    size_t sent = 0;
    const auto send = [&](const std::string& message) {
        reg->Queue(message);
        return reg->WaitDone(sent++);
    };
    const char* const factories[] = {"EL000077", "EL000088", "EL000099"};
    int ticket = 30;
    const size_t drops = DropsLogged();
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        ASSERT_TRUE(send(ElektronikaSim::Payment(1250, false, 2)));
        RenewRow(row, kRenewals[i].how, [&] {
            reg.reset();   // one register on the line: the one leaving reads none of the next one's bytes
            reg = std::make_unique<ElektronikaSim>(*pty, kNet, factories[i]);
            WatchViolations(reg->ViolationRecord());
        });
        sent = 0;
        reg->Poll();
        ASSERT_TRUE(reg->WaitIdentified()) << "the new register was not asked who it is";
        const std::string number = Format("%04d", ++ticket);
        ASSERT_TRUE(send(ElektronikaSim::Line(1, 1, 0, false, '1')));
        ASSERT_TRUE(send(ElektronikaSim::Close(number)));
        EXPECT_EQ(HistoryRows(row.eqId, Format("sFlag IS NULL AND paymentType = 0 AND ticketNumber = '%s'"
                                               " AND factoryNumber = '%s'", number.c_str(), factories[i])),
                  1);
        EXPECT_EQ(DropsLogged(), drops) << "the old register's receipt was dropped, not kept for it";
    }
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events"), 0) << "the old receipt's total was carried over";
    // Each register replaced on the cable kept its paid receipt until the stop.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + std::size(kRenewals));
}

// The register answers the identity question of the device made again with an identity cut short
// or left blank: that names no register. Its receipt is served as one without a past (no payment
// kind of the receipt kept for it, no number on its rows), the log says so once per device, and it
// is not asked at every poll; asked again after a while, it tells its number and its kept receipt
// closes with its payment kind, the lines it sent before it told its number with it.
TEST_P(FinishTest, AnElektronikaThatGivesNoIdentityIsServedWithoutItsPastAndAskedAgain) {
    FamilyRow row;
    // Time-outs long enough that no silence makes the device ask again: only its own pace does.
    auto pty = AddElektronikaRow(*this, row, 5000);
    ASSERT_TRUE(pty);
    ElektronikaSim reg(*pty, kNet, "EL123456");
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Poll();
    ASSERT_TRUE(reg.WaitIdentified());
    size_t sent = 0;
    const auto send = [&](const std::string& message) {
        reg.Queue(message);
        return reg.WaitDone(sent++);
    };
    const std::string nameless = Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", kEqId);
    const struct {
        const char* name;
        const char* identity;
    } cases[] = {{"cut short", "EL12"}, {"blank", "        "}};
    int ticket = 40;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(send(ElektronikaSim::Payment(1250, false, 2)));
        reg.SetFactory(cases[i].identity);
        RemakeDevice(kEqId, Remake::Update);
        const size_t asked = reg.IdentitiesGiven();
        const std::string events = Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId);
        const long eventsBefore = Db().Count(events);
        const std::string unnamed = Format("%04d", ++ticket);
        ASSERT_TRUE(send(ElektronikaSim::Line(1, 1, 0, false, '1')));
        ASSERT_TRUE(send(ElektronikaSim::Close(unnamed)));
        EXPECT_EQ(reg.IdentitiesGiven(), asked + 1) << "asked at every poll";
        EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NULL AND paymentType = 0 AND ticketNumber = '" + unnamed +
                                         "' AND (factoryNumber IS NULL OR factoryNumber = '')"),
                  1);
        EXPECT_EQ(Db().Count(events), eventsBefore) << "the kept receipt's total was carried over";
        EXPECT_EQ(Occurrences(LogText(), nameless), i + 1);

        reg.SetFactory("EL123456");
        long lines = 0;
        for (int poll = 0; poll < 12 && reg.IdentitiesGiven() == asked + 1; ++poll, ++lines)
            ASSERT_TRUE(send(ElektronikaSim::Line(1, 1, 0, false, '1')));
        ASSERT_EQ(reg.IdentitiesGiven(), asked + 2) << "not asked again";
        ASSERT_GT(lines, 1) << "no line stored while it gave no number";
        const std::string named = Format("%04d", ++ticket);
        ASSERT_TRUE(send(ElektronikaSim::Line(1, 1, 0, false, '1')));
        ASSERT_TRUE(send(ElektronikaSim::Close(named)));
        // Every line since the receipt before, those stored while it gave no number too: its own.
        EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NULL AND paymentType = 2 AND ticketNumber = '" + named +
                                         "' AND factoryNumber = 'EL123456'"),
                  lines + 1);
        EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 0) << "lines left open";
        EXPECT_EQ(Occurrences(LogText(), nameless), i + 1);
    }
}

// Register X left a receipt open a day ago (the server's clock moved on); register Y says who it is,
// answered at once, and the database refuses the settling of X's receipt at Y's first sale (X's
// event 2 cannot be written, after its rows went and its stock came back in the same transaction):
// nothing of it is done. Once the database takes it again, Y's next record settles it before it
// is stored: whole and once, and Y's receipt takes nothing of X's.
TEST_P(FinishTest, AnElektronikaSettlesWhatAnotherLeftWholeOnceTheDatabaseTakesItAgain) {
    FamilyRow row;
    auto pty = AddElektronikaRow(*this, row);
    ASSERT_TRUE(pty);
    auto reg = std::make_unique<ElektronikaSim>(*pty, kNet, "EL000011");
    WatchViolations(reg->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->Poll();
    ASSERT_TRUE(reg->WaitIdentified());
    size_t sent = 0;
    const auto send = [&](const std::string& message) {
        reg->Queue(message);
        return reg->WaitDone(sent++);
    };
    const auto stock = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const auto voids = [&](const char* number) {
        return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2 AND factoryNumber = '%s'",
                                 kEqId, number));
    };
    const double full = stock();
    ASSERT_TRUE(send(ElektronikaSim::Goods('3', "1234", 3000, 2)));
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(kEqId, "factoryNumber = 'EL000011' AND sFlag IS NOT NULL") == 1; },
                        10s, 10ms));

    MoveServerClock(86400);   // a day passes
    ASSERT_TRUE(Db().Exec("ALTER TABLE events RENAME TO events_away"));
    HoldPoint("settle.refused");
    RenewRow(row, Renew::Update, [&] {
        reg.reset();
        reg = std::make_unique<ElektronikaSim>(*pty, kNet, "EL000022");
        WatchViolations(reg->ViolationRecord());
        sent = 0;
    });
    ASSERT_FALSE(HasFatalFailure());
    reg->Poll();
    ASSERT_TRUE(reg->WaitIdentified()) << "Y's answer waited for a settle";
    std::future<bool> sold =
        std::async(std::launch::async, [&] { return send(ElektronikaSim::Goods('3', "1234", 1000, 2)); });
    ASSERT_TRUE(WaitPointHeld("settle.refused")) << "the settling was not refused";
    EXPECT_EQ(HistoryRows(kEqId, "factoryNumber = 'EL000011' AND sFlag IS NOT NULL"), 1) << "X's rows half settled";
    EXPECT_LE(stock(), full - 3) << "X's stock given back without its event";
    ASSERT_TRUE(Db().Exec("ALTER TABLE events_away RENAME TO events"));
    EXPECT_EQ(voids("EL000011"), 0);
    ReleasePoint("settle.refused");
    ASSERT_TRUE(sold.get());

    ASSERT_TRUE(send(ElektronikaSim::Payment(1250, false, 0)));
    ASSERT_TRUE(send(ElektronikaSim::Close("0042")));
    EXPECT_TRUE(WaitFor([&] { return HistoryRows(kEqId, "ticketNumber = '0042' AND sFlag IS NULL") == 1; }, 10s, 10ms));
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '0042'"), 1) << "Y's receipt took rows of X";
    EXPECT_EQ(HistoryRows(kEqId, "factoryNumber = 'EL000011'"), 0) << "X's rows";
    EXPECT_DOUBLE_EQ(stock(), full - 1) << "X's goods not given back";
    EXPECT_EQ(voids("EL000011"), 1);
    EXPECT_EQ(Occurrences(LogText(), "[Электроника (EL000022)] Незакрытый чек регистратора EL000011 аннулирован: "
                                     "регистратор не обращался к нему сутки."),
              1u);
}

// Register C sells a milk on row 1 and leaves the cable with its receipt open (row 1's device,
// hearing nothing, forgets it); register A, heard before on row 2, is moved to row 1's cable, no
// row rebuilt, and sells, pays and closes receipt 0042 there. A's receipt is its own line alone;
// C's line, which C may come back to finish, stays open under its number, its stock taken, nothing
// voided.
TEST_P(FinishTest, AnElektronikaKnownOnAnotherRowMovedOnAnOpenReceiptLeavesItOut) {
    FamilyRow first, second;
    auto firstPty = AddElektronikaRow(*this, first);
    ASSERT_TRUE(firstPty);
    second.eqId = kEqId + 1;
    second.eqType = 9;
    second.netNumber = int(kNet);
    second.portNumber = "COM10";
    auto secondPty = AddSerialRegister(second);
    ASSERT_TRUE(secondPty);
    auto c = std::make_unique<ElektronikaSim>(*firstPty, kNet, "EL000033");
    auto a = std::make_unique<ElektronikaSim>(*secondPty, kNet, "EL000044");
    WatchViolations(c->ViolationRecord());
    WatchViolations(a->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (ElektronikaSim* reg : {c.get(), a.get()}) {
        reg->Poll();
        ASSERT_TRUE(reg->WaitIdentified());
    }
    const auto stock = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const double full = stock();
    c->Queue(ElektronikaSim::Goods('3', "1234", 1000, 2));
    ASSERT_TRUE(c->WaitDone(0));
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(first.eqId, "factoryNumber = 'EL000033' AND sFlag IS NOT NULL") == 1; },
                        10s, 10ms));

    const std::shared_ptr<ICashReg> device = Device(first.eqId);
    ASSERT_TRUE(device);
    const std::shared_ptr<IConversation> was = device->Conversation();
    c->SetSilent(true);
    a->SetSilent(true);
    ASSERT_TRUE(WaitFor([&] { return device->Conversation() != was; }, 10s, 10ms)) << "row 1's device never forgot";
    c.reset();
    a.reset();
    a = std::make_unique<ElektronikaSim>(*firstPty, kNet, "EL000044");
    WatchViolations(a->ViolationRecord());
    a->Poll();
    ASSERT_TRUE(a->WaitIdentified());
    size_t sent = 0;
    for (const std::string& message : {ElektronikaSim::Goods('3', "1234", 1000, 2), ElektronikaSim::Payment(1250, false, 0),
                                       ElektronikaSim::Close("0042")}) {
        a->Queue(message);
        ASSERT_TRUE(a->WaitDone(sent++));
    }

    EXPECT_TRUE(WaitFor([&] { return HistoryRows(first.eqId, "ticketNumber = '0042' AND sFlag IS NULL") >= 1; }, 10s,
                        10ms));
    EXPECT_EQ(HistoryRows(first.eqId, "ticketNumber = '0042'"), 1) << "A's receipt took C's line";
    EXPECT_EQ(HistoryRows(first.eqId, "ticketNumber = '0042' AND factoryNumber = 'EL000044'"), 1);
    EXPECT_EQ(HistoryRows(first.eqId, "factoryNumber = 'EL000033' AND sFlag IS NOT NULL"), 1) << "C's line";
    EXPECT_DOUBLE_EQ(stock(), full - 2) << "C's goods given back";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", first.eqId)), 0);
    EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора EL000033"), 0u);
}

namespace {

// An Elektronika whose sales stay open until its close message.
class ElektronikaOpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"EL123456", "EL000077", "EL000088", "EL000099", "EL000066", "EL000055"};
    }
    std::string Ticket(int ticket) const override { return Format("%04d", ticket); }
    std::string LogPrefix(const std::string& number) const override { return "[Электроника (" + number + ")]"; }
    std::pair<std::string, std::string> Padded() const override { return {std::string("1234\0\0\0\0", 8), "1234"}; }
    std::string Zeros() const override { return "00000000"; }
    long ClosedRows() const override { return 1; }   // the payment is no row of its own
    std::unique_ptr<OpenRowsRegister> Twin() const override {
        auto twin = std::make_unique<ElektronikaOpenRows>();
        twin->m_eqId = kEqId + 100;
        twin->m_port = "COM109";
        return twin;
    }
    // The register leaves the cable: the device, hearing nothing, forgets who was on it (its
    // conversation turns fresh); the other one is plugged in then.
    bool SwapsWithoutRebuild() const override { return true; }
    void SwapWithoutRebuild(FinishTest& t, const std::string& number) override {
        const std::shared_ptr<ICashReg> device = t.Device(m_row.eqId);
        ASSERT_TRUE(device);
        const std::shared_ptr<IConversation> was = device->Conversation();
        m_reg->SetSilent(true);
        ASSERT_TRUE(WaitFor([&] { return device->Conversation() != was; }, 10s, 10ms)) << "the device never forgot";
        PutOnCable(t, number);
    }
    void Add(FinishTest& t) override {
        m_pty = AddElektronikaRow(t, m_row, 300, m_eqId, m_port);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    bool Identified(FinishTest&) override {
        // A register that has told its identity polls no more: its next message goes at the
        // server's poll.
        if (!m_reg->WaitIdentified(std::chrono::milliseconds(0))) m_reg->Poll();
        return m_reg->WaitIdentified();
    }
    void PutOnCable(FinishTest& t, const std::string& number) override { Seat(t, number, false); }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override { Unplugged(m_reg, *m_pty); }
    // The register knows nothing of the move: it goes on as one whose identity was read.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        Seat(t, m_number, true);
    }
    void Seat(FinishTest& t, const std::string& number, bool identified) {
        // The register taken off first: two simulators reading one line would split the server's
        // bytes between them, the new one hearing the end of an exchange the old one began.
        m_reg.reset();
        m_reg = std::make_unique<ElektronikaSim>(*m_pty, kNet, number, identified);
        t.WatchViolations(m_reg->ViolationRecord());
        m_sent = 0;
        m_number = number;
    }
    bool Sell(FinishTest&, int quantity) override { return Send(ElektronikaSim::Goods('3', "1234", 1000 * quantity, 2)); }
    // Its receipt's state is the server's: a register put back is one put on the cable.
    bool GoesOnWhenPutBack() const override { return true; }
    bool CancelsHere() const override { return true; }
    bool PaysBeforeItsClose() const override { return true; }
    bool Cancel(FinishTest&, int quantity) override {
        return Send(ElektronikaSim::Goods('3', "1234", -1000 * quantity, 2));
    }
    bool Pay(FinishTest&, long kopecks) override { return Send(ElektronikaSim::Payment(uint32_t(kopecks), false, 0)); }
    bool CloseWithTotal(FinishTest&, int ticket, long) override { return Send(ElektronikaSim::Close(Ticket(ticket))); }
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        return Sell(t, 1) && Send(ElektronikaSim::Payment(uint32_t(kopecks), false, 0)) &&
               Send(ElektronikaSim::Close(Ticket(ticket)));
    }

private:
    bool Send(const std::string& message) {
        m_reg->Queue(message);
        return m_reg->WaitDone(m_sent++);
    }
    int m_eqId = kEqId;
    const char* m_port = "COM9";
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<ElektronikaSim> m_reg;
    std::string m_number;   // of the register on the cable
    size_t m_sent = 0;
};
const OpenRowsCaseRegistrar g_openRows("Elektronika", [] { return std::make_unique<ElektronikaOpenRows>(); });

}  // namespace
