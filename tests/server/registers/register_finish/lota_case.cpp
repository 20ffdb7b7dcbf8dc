// The Lota register on-line: requests answered on the port's own thread. Its sale record is held
// at its history write; another is cut on the line around the rebuild.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <functional>
#include <map>

#include "common/format.h"
#include "tests/sim/lota/lota_sim.h"

using namespace std::chrono_literals;

namespace {

using sim::LotaSim;

class LotaRegister : public FinishRegister {
public:
    static constexpr int kEqId = 5;
    static constexpr uint8_t kAddress = 3;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"lota.event", 300}});
        pty = t.OpenSerialPty("COM2");
        ASSERT_TRUE(pty);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 5;
        row.mode = 1;
        row.netNumber = kAddress;
        row.portNumber = "COM2";
        t.AddEquipment(row);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<LotaSim>(*pty, kAddress, true, sim::LotaIdentity{"12345678", 42, 11, 3, 25});
        t.WatchViolations(reg->ViolationRecord());
    }

    void Begin(FinishTest& t) override {
        t.HoldHistory();
        reg->Queue(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0));
        ASSERT_TRUE(t.WaitHistoryHeld());
    }
    void Release(FinishTest& t) override { t.ReleaseHistory(); }
    bool Answered(FinishTest&) override { return reg->WaitReply(30, 0); }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 25",
                                   kEqId));
    }
    bool ServedAgain(FinishTest&) override {
        reg->Queue(LotaSim::GoodsRequest('0', 1234, 1));
        return reg->WaitReply('0', 0);
    }

private:
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<LotaSim> reg;
};

FinishCaseRegistrar g_lota("Lota on-line, port thread", [] { return std::make_unique<LotaRegister>(); });

// The register alone in the table (row 5 on COM2), on-line, once the server has asked its number.
struct LoneLota {
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<LotaSim> reg;
    FamilyRow row;   // as stored

    void Start(FinishTest& t, const std::function<void()>& startServer) {
        pty = t.OpenSerialPty("COM2");
        ASSERT_TRUE(pty);
        ASSERT_TRUE(pty->WatchSlave());
        row.eqId = LotaRegister::kEqId;
        row.eqType = 5;
        row.mode = 1;
        row.netNumber = LotaRegister::kAddress;
        row.portNumber = "COM2";
        t.AddEquipment(row);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<LotaSim>(*pty, LotaRegister::kAddress, true,
                                        sim::LotaIdentity{"12345678", 42, 11, 3, 25});
        t.WatchViolations(reg->ViolationRecord());
        startServer();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(WaitFor([&] { return reg->Granted() > 0 && reg->QueueEmpty(); }, 10s, 10ms));
        ASSERT_TRUE(WaitAsked(*reg));
    }

    // Started as Start does, and its number known to the server, with no event time-out within the
    // gaps of a record cut around a rebuild (the rebuild's, and the test's pace).
    void StartKnown(FinishTest& t, const std::function<void()>& startServer) {
        t.ShortenTimeouts({{"lota.event", 30000}});
        Start(t, startServer);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_EQ(t.Command(Format("GET_INFO:%d", LotaRegister::kEqId)).rfind("OK:12345678\t1", 0), 0u);
    }

    // The sale record cut around a rebuild (plu 1234, 25) was completed: acknowledged, with no repeat
    // by the register, and stored once with its number.
    void ExpectRecordTakenOnce(FinishTest& t) {
        ASSERT_TRUE(reg->WaitReply(30, 0));
        ASSERT_TRUE(WaitFor([&] { return reg->QueueEmpty(); }, 10s, 10ms));
        EXPECT_EQ(reg->Repeats(), 0) << "the record's first bytes were lost about the rebuild";
        const std::string stored = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND"
                                          " summa = 25 AND factoryNumber = '12345678'", LotaRegister::kEqId);
        EXPECT_TRUE(WaitFor([&] { return t.Db().Count(stored) > 0; }, 10s, 10ms));
        EXPECT_EQ(t.Db().Count(stored), 1);
    }

    // The device has asked the register its number and the answer has gone: what the register
    // says next is taken after it.
    static bool WaitAsked(LotaSim& sim) {
        return sim.WaitForRequest([](const std::string& r) { return !r.empty() && uint8_t(r[0]) == 0x60; });
    }
};

// A sale record whose first bytes reached the device before the rebuild and the rest the device
// made next (a gap within the event time-out, which the device takes without a rebuild): it is
// completed, acknowledged and written once, with the register's factory number (stored once the
// device made next has asked for it), and the register need not say it again.
TEST_P(FinishTest, ALotaRecordCutAroundTheRebuildIsTakenWhole) {
    LoneLota lone;
    lone.StartKnown(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    LotaSim& reg = *lone.reg;

    reg.HoldNextFrame(20);
    reg.Queue(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0));
    // The first bytes have left the register: the device that ends reads them, or they wait on the
    // line for the device made next (they may still be on their way when the port says none wait).
    ASSERT_TRUE(WaitFor([&] { return reg.FrameHeld() && lone.pty->UnreadBySlave() == 0; }, 10s, 2ms));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", LotaRegister::kEqId)), "OK:");
    reg.SendRest();
    lone.ExpectRecordTakenOnce(*this);
}

// A sale record whose first bytes reach the line once the device that ends reads no more (its port
// held at "serial.finish" until they wait there, with any poll it left unanswered), the rest after
// the device made next has its line: that device is handed what waited in one read and completes
// the record, which is acknowledged and written once, and the register need not say it again.
TEST_P(FinishTest, ALotaRecordBegunAsItsDeviceEndedIsTakenWholeByTheDeviceMadeNext) {
    LoneLota lone;
    lone.StartKnown(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    LotaSim& reg = *lone.reg;

    HoldPoint("serial.finish");
    std::future<std::string> update = UpdateWhileHeld(LotaRegister::kEqId);
    ASSERT_TRUE(WaitPointHeld("serial.finish"));
    reg.HoldNextFrame(20);
    reg.Queue(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0));
    // The first bytes wait in the port (after any poll the device that ends left unanswered).
    ASSERT_TRUE(WaitFor([&] { return reg.FrameHeld() && lone.pty->UnreadBySlave() >= 20; }, 10s, 2ms));
    ReleasePoint("serial.finish");
    EXPECT_EQ(update.get(), "OK:");
    reg.SendRest();
    lone.ExpectRecordTakenOnce(*this);
}

// The open receipt lives between the register's records: the client chosen before the rebuild
// goes with the receipt's rows, and a discount said again after it is stored once (what the
// register says before the device made next has its number is stored once it has).
TEST_P(FinishTest, ALotaReceiptGoesOnWithTheDeviceMadeNext) {
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('7001', 'Иванов', 0, 100, 0, '')"));
    LoneLota lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(lone.reg->Say(LotaSim::ClientRequest(4, 7001, 0)));
    ASSERT_TRUE(lone.reg->Say(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
    ASSERT_TRUE(lone.reg->Say(LotaSim::SaleRecord(36, 2, 2, 12.5, 24, 0, 1234, 0)));
    ASSERT_EQ(Reply(Format("EQ_UPDATE:%d", LotaRegister::kEqId)), "OK:");
    ASSERT_TRUE(lone.reg->Say(LotaSim::SaleRecord(36, 2, 2, 12.5, 24, 0, 1234, 0)));
    ASSERT_TRUE(lone.reg->Say(LotaSim::ItogMessage(20, 1, 24)));
    const std::string rows = Format("SELECT COUNT(*) FROM history WHERE eqId = %d", LotaRegister::kEqId);
    EXPECT_TRUE(WaitFor([&] { return Db().Count(rows + " AND sFlag IS NULL") > 0; }, 10s, 10ms));
    EXPECT_EQ(Db().Count(rows + " AND operationType = 2"), 1);
    EXPECT_EQ(Db().Count(rows + " AND clientCode = '7001' AND sFlag IS NULL"), 3);
}

// The register on the line has chosen a client for its receipt when another one takes its place
// on the cable, and the row's device is made again: saved, in a reload, or deleted and added
// again. The device made next asks the register who it is: another one starts afresh, its rows
// carry its own number and not the old one's client, which stays kept for the old register (its
// drop is logged only at the stop).
TEST_P(FinishTest, ALotaReplacedOnItsPortIsAskedWhoItIsByTheDeviceMadeNext) {
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('7001', 'Иванов', 0, 100, 0, '')"));
    LoneLota lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    FamilyRow& row = lone.row;
    ASSERT_EQ(Command(Format("GET_INFO:%d", row.eqId)).rfind("OK:12345678\t1", 0), 0u);

    const char* const numbers[] = {"87654321", "11223344", "55667788"};
    const size_t drops = DropsLogged();
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        ASSERT_TRUE(lone.reg->Say(LotaSim::ClientRequest(4, 7001, 0)));
        RenewRow(row, kRenewals[i].how, [&] {
            lone.reg = std::make_unique<LotaSim>(*lone.pty, LotaRegister::kAddress, true,
                                                 sim::LotaIdentity{numbers[i], 43, 12, 3, 25});
            WatchViolations(lone.reg->ViolationRecord());
        });
        ASSERT_TRUE(WaitFor([&] { return lone.reg->Granted() > 0 && lone.reg->QueueEmpty(); }, 10s, 10ms));
        EXPECT_EQ(Reply(Format("SEND_PLU:%d", row.eqId)), "OK:");
        ASSERT_TRUE(lone.reg->Say(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
        ASSERT_TRUE(lone.reg->Say(LotaSim::ItogMessage(uint16_t(30 + i), 1, 25)));
        const std::string own = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND"
                                       " factoryNumber = '%s' AND (clientCode IS NULL OR clientCode = '')",
                                       row.eqId, numbers[i]);
        EXPECT_TRUE(WaitFor([&] { return Db().Count(own) > 0; }, 10s, 10ms));
        EXPECT_EQ(Db().Count(own), 1) << "the row carries the old register's number or client";
        EXPECT_EQ(DropsLogged(), drops) << "the old register's receipt was dropped, not kept for it";
    }
    // The old registers' receipts (each chose the client) go only at the stop.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + 3);
}

}  // namespace

namespace {

// What the register on the cable leaves behind: a client chosen, a line whose discount is stored
// (line 0) and the receipt turned to returns.
void LeaveAReceiptWithAClient(LotaSim& reg) {
    for (const std::string& m : {LotaSim::ClientRequest(4, 7001, 0), LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0),
                                 LotaSim::SaleRecord(36, 2, 2, 12.5, 24, 0, 1234, 0),
                                 LotaSim::SaleRecord(31, 2, 1, 12.5, 0, 12.5, 1234, 1)})
        ASSERT_TRUE(reg.Say(m));
}

// Another register on the row's cable, its number answer held back.
void PutAnother(FinishTest& t, LoneLota& lone, const std::string& number) {
    // The register taken off the cable takes what was on its way to it: the one put on starts on a
    // quiet line, never reading the old one's half-read frame or an acknowledgement meant for it.
    lone.reg.reset();
    while (!lone.pty->Master().ReadSome(std::chrono::milliseconds(5)).empty()) {
    }
    lone.reg = std::make_unique<LotaSim>(*lone.pty, LotaRegister::kAddress, true,
                                         sim::LotaIdentity{number, 43, 12, 3, 25}, 0x60);
    t.WatchViolations(lone.reg->ViolationRecord());
}

// The numbers of the registers put on the cable, one for each way the row's device is made again.
const char* const kOtherNumbers[] = {"87654321", "11223344", "55667788"};

const char* const kClientUntouched = "SELECT COUNT(*) FROM client WHERE code = '7001' AND accumSumma = 0";

}  // namespace

// Another register takes the cable of one in the middle of a receipt, and the row's device is made
// again. What it reports before its number reaches the device made next is its own: its discounts
// (on the line the old one had marked, and on one in what was the old one's return mode) are both
// stored, with the sign of a sale; its rows carry its number and no client; the old register's
// client is not credited with its payment.
TEST_P(FinishTest, ALotaReplacedOnItsCableReportsBeforeItsNumberWithNothingOfTheOldOne) {
    ShortenTimeouts({{"lota.event", 30000}});   // the held answer is not given up
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('7001', 'Иванов', 0, 100, 0, '')"));
    LoneLota lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    FamilyRow& row = lone.row;
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        LeaveAReceiptWithAClient(*lone.reg);
        ASSERT_FALSE(HasFatalFailure());
        RenewRow(row, kRenewals[i].how, [&] { PutAnother(*this, lone, kOtherNumbers[i]); });
        ASSERT_TRUE(LoneLota::WaitAsked(*lone.reg));
        for (const std::string& m : {LotaSim::SaleRecord(36, 2, 2, 12.5, 24, 0, 1234, 0),
                                     LotaSim::SaleRecord(36, 2, 2, 12.5, 24, 0, 1234, 1),
                                     LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 2),
                                     LotaSim::ItogMessage(uint16_t(40 + i), 1, 23)})
            ASSERT_TRUE(lone.reg->Say(m));
        lone.reg->ReleaseAnswers();
        const std::string own =
            Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND factoryNumber = '%s'", row.eqId, kOtherNumbers[i]);
        EXPECT_TRUE(WaitFor([&] { return Db().Count(own + " AND sFlag IS NULL") >= 4; }, 10s, 10ms))
            << "the register's rows do not carry its number";
        EXPECT_EQ(Db().Count(own + " AND operationType = 2 AND summa = -1"), 2)
            << "a discount dropped for the old register's mark, or signed by its return mode";
        EXPECT_EQ(Db().Count(own + " AND (clientCode IS NULL OR clientCode = '')"), 4) << "the old register's client";
        EXPECT_EQ(Db().Count(kClientUntouched), 1) << "the old register's client credited with the payment";
    }
}

// A register that leaves the device's question of its number unanswered, or answers it with a
// number that is not digits, is served as one without a past: what it reported meanwhile is stored
// without a number and without the client the register before it on the cable chose. It is asked
// again (and heard once it answers); the log says once per device that it gave no number.
TEST_P(FinishTest, ALotaSilentOrMalformedToItsNumberIsServedWithoutAPast) {
    struct Case {
        const char* name;
        const char* number;
        bool malformed;   // else silent until asked at least three times
    };
    const Case cases[] = {{"silent", "87654321", false}, {"not digits", "11223344", true}};
    ShortenTimeouts({{"lota.event", 300}});
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('7001', 'Иванов', 0, 100, 0, '')"));
    LoneLota lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    const auto asked = [&] {
        size_t n = 0;
        for (const std::string& r : lone.reg->Requests()) n += !r.empty() && uint8_t(r[0]) == 0x60;
        return n;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        LeaveAReceiptWithAClient(*lone.reg);
        ASSERT_FALSE(HasFatalFailure());
        RenewRow(lone.row, Renew::Update, [&] {
            PutAnother(*this, lone, c.number);
            if (c.malformed) lone.reg->AnswerNext(0x60, std::string("\0\xFA\xFA\xFA\xFA", 5));
        });
        ASSERT_TRUE(LoneLota::WaitAsked(*lone.reg));
        const uint16_t receipt = uint16_t(50 + i);
        ASSERT_TRUE(lone.reg->Say(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 2)));
        ASSERT_TRUE(lone.reg->Say(LotaSim::ItogMessage(receipt, 1, 25)));
        if (c.malformed) lone.reg->ReleaseAnswers();
        const std::string nameless = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '%u' AND"
                                            " (factoryNumber IS NULL OR factoryNumber = '')",
                                            lone.row.eqId, unsigned(receipt));
        EXPECT_TRUE(WaitFor([&] { return Db().Count(nameless) >= 2; }, 10s, 10ms)) << "not served, or with a number";
        EXPECT_EQ(Db().Count(nameless + " AND (clientCode IS NULL OR clientCode = '')"), 2);
        EXPECT_EQ(Db().Count(kClientUntouched), 1);
        EXPECT_TRUE(WaitFor([&] { return asked() >= (c.malformed ? 2u : 3u); }, 10s, 10ms)) << "not asked again";
        EXPECT_EQ(Occurrences(LogText(), Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.",
                                                lone.row.eqId)),
                  i + 1);
        // It answers at last: the next case's register before it is one with its number.
        lone.reg->ReleaseAnswers();
        ASSERT_EQ(Command(Format("GET_INFO:%d", lone.row.eqId)).rfind(std::string("OK:") + c.number, 0), 0u);
    }
}

// The register on the cable reports a sale and its total while its answer to the question of its
// number is held back, and the row's device is made again before it answers: what it was
// acknowledged is stored once, without a number (it never said who it is to that device), and
// nothing of it goes with the number it tells the device made next. The acknowledgement means the
// device has the whole record, and the port's close waits for its thread; the answer goes once the
// device made next has asked for it too (before, it would come to that device unasked, in the
// middle of its own exchanges with the register): no sleep orders them.
TEST_P(FinishTest, ALotaEndedBeforeItsRegisterAnswersStoresWhatItHeld) {
    ShortenTimeouts({{"lota.event", 30000}});   // the held answer is not given up
    LoneLota lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    FamilyRow& row = lone.row;
    const auto asked = [&] {
        size_t n = 0;
        for (const std::string& r : lone.reg->Requests()) n += !r.empty() && uint8_t(r[0]) == 0x60;
        return n;
    };
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        RenewRow(row, Renew::Update, [&] { PutAnother(*this, lone, kOtherNumbers[i]); });
        ASSERT_TRUE(LoneLota::WaitAsked(*lone.reg));
        const uint16_t receipt = uint16_t(60 + i);
        ASSERT_TRUE(lone.reg->Say(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
        ASSERT_TRUE(lone.reg->Say(LotaSim::ItogMessage(receipt, 1, 25)));
        const int heldBy = row.eqId;   // a row deleted and added again comes back under another
        const size_t askedBefore = asked();
        RenewRow(row, kRenewals[i].how, [] {});
        const std::string rows =
            Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '%u'", heldBy, unsigned(receipt));
        const std::string nameless = rows + " AND (factoryNumber IS NULL OR factoryNumber = '')";
        EXPECT_TRUE(WaitFor([&] { return Db().Count(nameless) >= 2; }, 10s, 10ms)) << "lost with the device";
        // It answers the device made next at last, once that device has asked.
        ASSERT_TRUE(WaitFor([&] { return asked() > askedBefore; }, 10s, 10ms)) << "the device made next never asked";
        lone.reg->ReleaseAnswers();
        ASSERT_EQ(Command(Format("GET_INFO:%d", row.eqId)).rfind(std::string("OK:") + kOtherNumbers[i], 0), 0u);
        EXPECT_EQ(Db().Count(nameless), 2);
        EXPECT_EQ(Db().Count(rows), 2) << "stored twice, or with the number said later";
    }
}

// As above, ended by the server's stop: what the register was acknowledged before it said its
// number is stored once, without one, before the stop is over.
TEST_P(FinishTest, ALotaStoppedBeforeItsRegisterAnswersStoresWhatItHeld) {
    ShortenTimeouts({{"lota.event", 30000}});   // the held answer is not given up
    LoneLota lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    FamilyRow& row = lone.row;
    RenewRow(row, Renew::Update, [&] { PutAnother(*this, lone, kOtherNumbers[0]); });
    ASSERT_TRUE(LoneLota::WaitAsked(*lone.reg));
    ASSERT_TRUE(lone.reg->Say(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
    ASSERT_TRUE(lone.reg->Say(LotaSim::ItogMessage(77, 1, 25)));
    StopTable();
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '77'"
                                " AND (factoryNumber IS NULL OR factoryNumber = '')", row.eqId)),
              2)
        << "lost with the stop";
}

namespace {

// A Lota whose sales stay open until its total message; it says who it is in its answer to the
// number request.
class LotaOpenRows final : public OpenRowsRegister {
public:
    static constexpr uint8_t kAddress = 3;
    explicit LotaOpenRows(int eqId = 5, const char* port = "COM2") {
        m_row.eqId = eqId;
        m_row.eqType = 5;
        m_row.netNumber = kAddress;
        m_row.portNumber = port;
    }
    std::unique_ptr<OpenRowsRegister> Twin() const override { return std::make_unique<LotaOpenRows>(105, "COM102"); }
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"40000000", "40000001", "40000002", "40000003", "40000004"};
    }
    std::string LogPrefix(const std::string& number) const override { return "[Лота (" + number + ")]"; }
    std::string Zeros() const override { return "00000000"; }
    long ClosedRows() const override { return 2; }
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"lota.event", 30000}});   // a number answer held back is not given up
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        m_number = Numbers()[0];
        Seat(t, -1);
    }
    bool Identified(FinishTest&) override {
        return m_reg->WaitForRequest([](const std::string& r) { return !r.empty() && uint8_t(r[0]) == 0x60; });
    }
    bool SaysWhoItIsWithASale() const override { return true; }
    // Another register answers its number only once it has reported its sale: the device holds
    // what comes before and stores it after what the old register left is settled. The same one
    // after a restart keeps its link.
    void PutOnCable(FinishTest& t, const std::string& number) override {
        if (number == m_number) return;
        m_number = number;
        m_shift = 43;
        m_day = 12;
        Seat(t, 0x60);
        m_position = 0;
    }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override { Unplugged(m_reg, *m_pty); }
    // Its shift and day as they were.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        Seat(t, -1);
    }
    bool GoesOnWhenPutBack() const override { return true; }
    void ComeBackOnCable(FinishTest& t, const std::string& number) override {
        const uint8_t left = m_positions[number];
        m_positions[m_number] = m_position;
        PutOnCable(t, number);
        m_position = left;
    }
    bool Sell(FinishTest&, int quantity) override {
        const bool said =
            m_reg->Say(LotaSim::SaleRecord(30, 2, quantity, 12.5, 0, 12.5 * quantity, 1234, m_position++));
        m_reg->ReleaseAnswers();
        return said;
    }
    bool SellAndClose(FinishTest&, int ticket, long kopecks) override {
        const bool said = m_reg->Say(LotaSim::SaleRecord(30, 2, 1, 12.5, 0, 12.5, 1234, m_position)) &&
                          m_reg->Say(LotaSim::ItogMessage(uint16_t(ticket), 1, double(kopecks) / 100));
        m_reg->ReleaseAnswers();
        m_position = 0;
        return said;
    }

private:
    // The register m_number on the cable, its answers to `held` kept back (-1 none), as it is from
    // the first byte it reads: the server may have written to the line already (a device made
    // again asks who is there as it opens it).
    void Seat(FinishTest& t, int held) {
        m_reg.reset();  // one reader on the line at a time
        m_reg = std::make_unique<LotaSim>(*m_pty, kAddress, true, sim::LotaIdentity{m_number, m_shift, m_day, 3, 25},
                                          held);
        t.WatchViolations(m_reg->ViolationRecord());
    }
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<LotaSim> m_reg;
    std::string m_number;
    uint16_t m_shift = 42;   // and the day, of the register on the cable
    uint8_t m_day = 11;
    uint8_t m_position = 0;   // of the receipt's next line
    std::map<std::string, uint8_t> m_positions;   // each register's, as it left the cable
};
const OpenRowsCaseRegistrar g_openRows("Lota", [] { return std::make_unique<LotaOpenRows>(); });

}  // namespace
