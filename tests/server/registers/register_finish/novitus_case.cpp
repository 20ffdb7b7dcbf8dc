// The Novitus LAN E register over TCP (the server connects to it): its journal is read on the
// device's journal thread, receipt by receipt. The pass is held at the history write of the
// receipt's sale line; the rest of the receipt is read by the same device before it ends.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <future>
#include <map>

#include "common/format.h"
#include "tests/sim/novitus/novitus_sim.h"

using namespace std::chrono_literals;
using sim::NovitusSim;

namespace {

// Row 72 On-Line for `reg` on loopback, its waits shortened, and a history row of receipt `ticket`
// by register `factory`.
FamilyRow AddNovitusRow(FinishTest& t, NovitusSim& reg, const char* ticket, const char* factory, int eqId = 72) {
    t.ShortenTimeouts({{"novitus.answer", 1000}, {"novitus.retry", 300}, {"novitus.request", 50},
                       {"novitus.journal", 100}, {"novitus.unavailable", 50}});
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = 72;
    row.mode = 1;
    row.interface = 1;
    SetLoopbackPeer(row, reg.Port());
    t.AddEquipment(row);
    EXPECT_TRUE(t.Db().Exec(Format("INSERT INTO history (eqId, sectionId, hDate, operationType, summa, ticketNumber,"
                                   " factoryNumber) VALUES (%d, '', '2025-01-01 00:00:00', 5, 0, '%s', '%s')",
                                   row.eqId, ticket, factory)));
    return row;
}

class NovitusRegister : public FinishRegister {
public:
    static constexpr int kEqId = 72;
    static constexpr const char* kFactory = "12345678";

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<NovitusSim>("1.04");
        t.WatchViolations(reg->ViolationRecord());
        // The journal is read from the receipt after the device's newest one.
        AddNovitusRow(t, *reg, "10", kFactory);
    }

    // The device made last reads the register's number.
    void Link(FinishTest& t) override {
        const std::string known = "OK:12345678\t1";
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", kEqId)).rfind(known, 0) == 0; }, 10s, 20ms));
    }

    // Link's last GET_INFO may still hold the device: ended under that hold, it would keep its network
    // line from the device made next.
    void Begin(FinishTest& t) override {
        t.WaitOnlyTableHolds(kEqId);
        t.HoldHistory();
        reg->AddDocument(11, {NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250),
                              NovitusSim::ReceiptRecord(1, 11, "2025-03-12 14:05", 3, 1250, {{1, 1250}}, 0)});
        ASSERT_TRUE(t.WaitHistoryHeld());
    }
    void Release(FinishTest& t) override { t.ReleaseHistory(); }
    // The receipt is closed in history, read once: a receipt cut off would be read again by the
    // next device from its first record.
    bool Answered(FinishTest& t) override {
        const bool closed = WaitFor([&] {
            return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '11'"
                                       " AND sFlag IS NULL", kEqId)) == 2;
        }, 10s, 10ms);
        return closed && reg->CountCommands("0^kR11/") == 1;
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(
            Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 12.5", kEqId));
    }
    // The next device answers the register's goods question.
    bool ServedAgain(FinishTest&) override { return Ask("21234/1").rfind("^o71234\r1250/", 0) == 0; }

    // The register's online question and the server's reply.
    std::string Ask(const std::string& question) {
        const size_t n = reg->Replies().size();
        reg->Ask(question);
        return reg->WaitReplies(n + 1) ? reg->Replies()[n] : std::string("(none)");
    }

    std::unique_ptr<NovitusSim> reg;
};

FinishCaseRegistrar g_novitus("Novitus LAN E on TCP, journal thread", [] { return std::make_unique<NovitusRegister>(); });

}  // namespace

// A client chosen by the register's client question, then a rebuild: the device made next gives
// the next goods answer the client's discount.
TEST_P(FinishTest, ANovitusClientChosenBeforeARebuildKeepsItsDiscount) {
    registers.emplace_back("Novitus", std::make_unique<NovitusRegister>());
    NovitusRegister& reg = static_cast<NovitusRegister&>(*registers.back().second);
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Db().Exec("UPDATE plu SET discount = 0 WHERE plu = '1234'"));
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('777', 'Ivanov', 5, 100, 0, '')"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    EXPECT_EQ(reg.Ask("2D777"), "^o6Ivanov (5.00%)\r");
    RemakeDevice(NovitusRegister::kEqId, Remake::Update);
    reg.Link(*this);
    const std::string goods = reg.Ask("21234/1");
    EXPECT_EQ(goods.rfind("^o71234\r1250/", 0), 0u) << goods;
    EXPECT_NE(goods.find("/5/500/"), std::string::npos) << "the client's discount went with the device before: " << goods;
}

// Another register takes the place of the one on the row's link, its journal started again at 1,
// below the old one's position (10): the device made next asks its factory number and reads its
// journal from its own first record, whether it goes on from what was kept for the old register
// or from the newest history row, which is the old register's. Every receipt is stored once, under
// its own register's number.
TEST_P(FinishTest, ANovitusReplacedWithItsJournalFromOneHasEveryReceiptRead) {
    registers.emplace_back("Novitus", std::make_unique<NovitusRegister>());
    NovitusRegister& reg = static_cast<NovitusRegister&>(*registers.back().second);
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    const auto stored = [&](const std::string& factory, long ticket) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '%ld'"
                                 " AND factoryNumber = '%s' AND sFlag IS NULL", NovitusRegister::kEqId, ticket,
                                 factory.c_str()));
    };
    struct Replacement {
        Remake how;
        const char* factory;
    };
    for (const Replacement& r : {Replacement{Remake::Update, "87654321"}, Replacement{Remake::Reload, "55550001"}}) {
        SCOPED_TRACE(r.factory);
        reg.reg->Replace(r.factory);
        for (long ticket : {1L, 2L})
            reg.reg->AddDocument(ticket, {NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250),
                                          NovitusSim::ReceiptRecord(1, ticket, "2025-03-12 14:05", 3, 1250,
                                                                    {{1, 1250}}, 0)});
        RemakeDevice(NovitusRegister::kEqId, r.how);
        EXPECT_TRUE(WaitFor([&] { return stored(r.factory, 1) == 2 && stored(r.factory, 2) == 2; }, 10s, 10ms))
            << "the journal was not read from its first record";
        // The next passes read nothing again.
        const size_t asked = reg.reg->CountCommands("0^kR2/");
        const size_t passes = reg.reg->CountCommands("0?l");
        ASSERT_TRUE(WaitFor([&] { return reg.reg->CountCommands("0?l") > passes + 2; }, 10s, 10ms));
        EXPECT_EQ(reg.reg->CountCommands("0^kR2/"), asked);
        EXPECT_EQ(stored(r.factory, 1), 2);
        EXPECT_EQ(stored(r.factory, 2), 2);
    }
}

// A register that answers the factory number question without a number, after a rebuild of the
// device of one that chose a client: it is served at once as a register without a past (its goods
// question answered, without the other's client discount), logged once, and its journal waits;
// once it tells its number, its journal is read on, each receipt once, under that number.
TEST_P(FinishTest, ANovitusWithoutItsFactoryNumberIsServedAndItsJournalWaits) {
    registers.emplace_back("Novitus", std::make_unique<NovitusRegister>());
    NovitusRegister& reg = static_cast<NovitusRegister&>(*registers.back().second);
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('777', 'Ivanov', 5, 100, 0, '')"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(reg.Ask("2D777"), "^o6Ivanov (5.00%)\r");

    reg.reg->SetFactory("");
    const size_t asked = reg.reg->CountCommands("1$i");
    RemakeDevice(NovitusRegister::kEqId, Remake::Update);
    reg.reg->AddDocument(11, {NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250),
                              NovitusSim::ReceiptRecord(1, 11, "2025-03-12 14:05", 3, 1250, {{1, 1250}}, 0)});
    ASSERT_TRUE(WaitFor([&] { return reg.reg->CountCommands("1$i") > asked + 2; }, 10s, 10ms))
        << "the number is not asked again";
    const std::string goods = reg.Ask("21234/1");
    EXPECT_EQ(goods.rfind("^o71234\r1250/", 0), 0u) << goods;
    EXPECT_EQ(goods.find("/5/500/"), std::string::npos) << "another register's client: " << goods;
    const auto stored = [&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '11' AND"
                                 " factoryNumber = '%s' AND sFlag IS NULL", NovitusRegister::kEqId,
                                 NovitusRegister::kFactory));
    };
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '11'",
                                NovitusRegister::kEqId)), 0)
        << "the journal was read before the register told its number";
    EXPECT_EQ(Occurrences(LogText(), "[EqEnum] Оборудование 72: регистратор не сообщил свой номер."), 1u);

    reg.reg->SetFactory(NovitusRegister::kFactory);
    EXPECT_TRUE(WaitFor([&] { return stored() == 2; }, 10s, 10ms)) << "the journal was not read once the number came";
    EXPECT_EQ(reg.reg->CountCommands("0^kR11/"), 1u);
}

namespace {

// A Novitus whose document is read from its journal as far as it goes: the sales of a document
// without its receipt record are stored open.
class NovitusOpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        std::vector<std::string> numbers;
        for (int n = 0; n < 12; ++n) numbers.push_back(Format("%08d", 30000000 + n));
        return numbers;
    }
    std::string LogPrefix(const std::string& number) const override { return "[Novitus LAN E (" + number + ")]"; }
    long ClosedRows() const override { return 2; }
    // The milks of an open line are given away: the line sums to nothing, stored as the sale and its
    // discount.
    long RowsOfAnOpenLine() const override { return 2; }
    long KopecksOfAnOpenLine(int) const override { return 0; }
    // Once its first receipt is read its place in the journal is kept, and a receipt is read from
    // there only once it is closed.
    bool LeavesRowsOpenOnlyInItsFirstReceipt() const override { return true; }
    // Put back, the register is known and its place in its journal kept, which a simulator started
    // afresh does not hold.
    bool ComesBack() const override { return false; }
    // On a LAN port of its own.
    std::unique_ptr<OpenRowsRegister> Twin() const override {
        auto twin = std::make_unique<NovitusOpenRows>();
        twin->m_eqId = 172;
        return twin;
    }
    void Add(FinishTest& t) override {
        m_reg.reset();  // one reader on the line at a time
        m_reg = std::make_unique<NovitusSim>("1.04");
        t.WatchViolations(m_reg->ViolationRecord());
        // The journal is read once the device has a history row.
        m_row = AddNovitusRow(t, *m_reg, "1", "00000000", m_eqId);
        PutOnCable(t, Numbers()[0]);
    }
    bool Identified(FinishTest& t) override { return t.RegisterKnown(m_row.eqId, m_number); }
    // Another register has its own journal, from its first document; the same one keeps its own.
    void PutOnCable(FinishTest&, const std::string& number) override {
        if (number == m_number) return;
        Keep();
        m_journals.erase(number);
        m_reg->Replace(number);
        m_number = number;
        m_document = 1;
        m_open.clear();
    }
    // The device reads the journal in passes of several commands, each going on from the one
    // before, and it learns who the register is only at its handshake: the other register takes
    // the cable between two passes, and the device makes no pass more before the update ends it.
    void PutOnCableBeforeUpdate(FinishTest& t, const std::string& number, const std::function<void()>&) override {
        t.WaitOnlyTableHolds(m_row.eqId);
        const char* const between = "novitus.pass";
        t.HoldPoint(between);
        EXPECT_TRUE(t.WaitPointHeld(between)) << "the journal never read";
        PutOnCable(t, number);
        std::future<std::string> update = t.UpdateWhileHeld(m_row.eqId);
        t.ReleasePoint(between);
        EXPECT_EQ(update.get(), "OK:");
    }
    // The register swapped on the link drops it (CAN); the device's handshake brings it up again.
    // The swap comes between two journal passes, and the next pass once the device has heard who is
    // on the link: within a pass, its next record would be asked of a journal that has none, and a
    // pass before the handshake would read the new register's journal as the old one's.
    bool SwapsWithoutRebuild() const override { return true; }
    void SwapWithoutRebuild(FinishTest& t, const std::string& number) override {
        const char* const between = "novitus.pass";
        t.HoldPoint(between);
        EXPECT_TRUE(t.WaitPointHeld(between)) << "the journal never read";
        PutOnCable(t, number);
        m_reg->DropLink();
        EXPECT_TRUE(Identified(t));
        t.ReleasePoint(between);
    }
    // A register put back brings its journal as it left it.
    bool GoesOnWhenPutBack() const override { return true; }
    void ComeBackOnCable(FinishTest&, const std::string& number) override {
        if (number == m_number) return;
        Keep();
        m_reg->Replace(number);
        m_number = number;
        const Journal& journal = m_journals[number];
        for (const auto& [document, records] : journal.documents) m_reg->AddDocument(document, records);
        m_document = journal.document;
        m_open = journal.open;
    }
    // The journal holds the document's sales so far, not yet its receipt record: the pass that
    // reads it stops at the journal's end with the sales stored open.
    bool Sell(FinishTest&, int quantity) override {
        const size_t nexts = m_reg->CountCommands("0^kN");
        m_open.push_back(NovitusSim::SaleRecord(1234, 3, 1000L * quantity, 1250, 0));
        m_reg->AddDocument(m_document, m_open);
        m_journals[m_number].documents[m_document] = m_open;
        // The pass has asked past the sale (and found the journal's end).
        return WaitFor([&] { return m_reg->CountCommands("0^kN") > nexts; }, 10s, 10ms);
    }
    bool SellAndClose(FinishTest&, int ticket, long kopecks) override {
        m_open.push_back(NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250));
        m_open.push_back(NovitusSim::ReceiptRecord(1, ticket, "2025-03-12 14:05", 3, kopecks, {{1, kopecks}}, 0));
        m_journals[m_number].documents[m_document] = m_open;
        m_reg->AddDocument(m_document++, std::exchange(m_open, {}));
        return true;
    }

private:
    // What the register on the cable leaves in its journal when it goes.
    void Keep() {
        Journal& journal = m_journals[m_number];
        journal.document = m_document;
        journal.open = m_open;
    }
    struct Journal {
        std::map<long, std::vector<std::string>> documents;
        long document = 1;
        std::vector<std::string> open;
    };
    std::map<std::string, Journal> m_journals;   // each register's
    int m_eqId = 72;
    FamilyRow m_row;
    std::unique_ptr<NovitusSim> m_reg;
    std::string m_number;
    long m_document = 1;
    std::vector<std::string> m_open;   // the records of the document the register is in
};
const OpenRowsCaseRegistrar g_openRows("Novitus", [] { return std::make_unique<NovitusOpenRows>(); });

}  // namespace

// The database refuses to close a receipt read from the journal (as a busy database does): the
// pass ends there and the next one reads the receipt again from its first line once the database
// takes it. Stored once, closed, its stock taken once: never passed over with its rows left open.
TEST_P(FinishTest, ANovitusReceiptWhoseCloseTheDatabaseRefusedIsReadAgainAndStoredOnce) {
    registers.emplace_back("Novitus", std::make_unique<NovitusRegister>());
    NovitusRegister& reg = static_cast<NovitusRegister&>(*registers.back().second);
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    const double stock = Db().Number("SELECT q FROM plu WHERE plu = '1234'");
    if (GetParam() == SqlBackend::Sqlite) {
        ASSERT_TRUE(Db().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON history WHEN NEW.ticketNumber = '11'"
                              " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    } else {
        ASSERT_TRUE(Db().Exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.ticketNumber = '11' THEN "
                              "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql"));
        ASSERT_TRUE(Db().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON history FOR EACH ROW EXECUTE FUNCTION refuse()"));
    }
    const std::string refused = "Ошибка обновления истории продаж";
    reg.reg->AddDocument(11, {NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250),
                              NovitusSim::ReceiptRecord(1, 11, "2025-03-12 14:05", 3, 1250, {{1, 1250}}, 0)});
    ASSERT_TRUE(WaitFor([&] { return Occurrences(LogText(), refused) >= 1; }, 10s, 10ms)) << "the close never refused";
    ASSERT_TRUE(Db().Exec("DROP TRIGGER refuse" + std::string(GetParam() == SqlBackend::Sqlite ? "" : " ON history")));
    const auto rows = [&](const char* where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", NovitusRegister::kEqId, where));
    };
    EXPECT_TRUE(WaitFor([&] { return rows("ticketNumber = '11' AND sFlag IS NULL") == 2; }, 10s, 10ms))
        << "the receipt was passed over";
    // The next passes read nothing again.
    const size_t passes = reg.reg->CountCommands("0?l");
    ASSERT_TRUE(WaitFor([&] { return reg.reg->CountCommands("0?l") > passes + 2; }, 10s, 10ms));
    EXPECT_EQ(rows("ticketNumber = '11' AND sFlag IS NULL"), 2);
    EXPECT_EQ(rows("plu = '1234'"), 1);
    EXPECT_EQ(rows("sFlag IS NOT NULL"), 0);
    EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), stock - 1);
}
