// The BelEKR 3102 register on a serial line: it asks for the answer to its message with a poll of
// its own after the server took the message, and acknowledges the answer. A goods request is held
// at the history write of its sale row; its answer then waits for that poll.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include "common/format.h"
#include "common/text.h"
#include "platform/paths.h"
#include "tests/sim/ekr/ekr_sim.h"
#include "tests/sim/harness/scripted_peer.h"

using namespace std::chrono_literals;

namespace {

using sim::EkrSim;

constexpr int kEqId = 2;
constexpr uint8_t kAddress = 7;

FamilyRow EkrRow(bool clientCards) {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 2;
    row.mode = 1;
    row.netNumber = kAddress;
    row.version = clientCards ? 1 : 0;
    row.portNumber = "COM61";
    return row;
}

// The register's row and the pty behind its port; none when the pty could not be made.
std::unique_ptr<sim::PtyPair> AddEkrRow(FinishTest& t, bool clientCards = false) {
    t.ShortenTimeouts({{"ekr.gap", 1}});
    auto pty = t.OpenSerialPty("COM61");
    if (!pty) return nullptr;
    t.AddEquipment(EkrRow(clientCards));
    return pty;
}

class EkrRegister : public FinishRegister {
public:
    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        // The register never says hello here: the device made next knows it only from the rows,
        // which tell of its last answer, and polls once `ekr.ask` has passed.
        t.ShortenTimeouts({{"ekr.ask", 300}});
        pty = AddEkrRow(t);
        ASSERT_TRUE(pty);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<EkrSim>(*pty, kAddress, false);
        t.WatchViolations(reg->ViolationRecord());
    }

    void Begin(FinishTest& t) override {
        t.HoldHistory();
        held = Ask();
        ASSERT_TRUE(t.WaitHistoryHeld());
    }
    void Release(FinishTest& t) override { t.ReleaseHistory(); }
    // The goods answer, found, reached the register and was acknowledged.
    bool Answered(FinishTest&) override { return Found(held); }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 12.5",
                                   kEqId));
    }
    bool ServedAgain(FinishTest&) override { return Found(Ask()); }

private:
    size_t Ask() {
        reg->Queue(EkrSim::Goods(1, "1234", 1000));
        return queued++;
    }
    bool Found(size_t nth) {
        if (!reg->WaitDone(nth)) return false;
        const std::string reply = reg->ReplyTo(nth);
        return reply.size() == 72 && reply.compare(0, 3, std::string("\x0A\x02\x00", 3)) == 0;
    }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<EkrSim> reg;
    size_t queued = 0;
    size_t held = 0;
};

// Says the register's messages one at a time: the answer of each, "<none>" when none came.
class EkrSender {
public:
    explicit EkrSender(EkrSim& reg) : m_reg(reg) {}
    // A goods request for `milks` milks: the head of its answer.
    std::string SellMilks(int milks) { return (*this)(EkrSim::Goods(1, "1234", 1000 * milks)).substr(0, 3); }
    // A hello with these numbers: whether it was answered.
    bool Hello(const std::string& factory, const std::string& number) {
        return (*this)(EkrSim::Hello(factory, number, 0, false)) != "<none>";
    }
    std::string operator()(const std::string& message) {
        m_reg.Queue(message);
        const size_t nth = m_queued++;
        return m_reg.WaitDone(nth) ? m_reg.ReplyTo(nth) : std::string("<none>");
    }

private:
    EkrSim& m_reg;
    size_t m_queued = 0;
};

// A register on its row, its messages said one at a time; the server started.
struct EkrStarted {
    std::unique_ptr<sim::PtyPair> pty;
    std::optional<EkrSim> reg;
    std::optional<EkrSender> send;

    void Start(FinishTest& t) {
        pty = AddEkrRow(t);
        ASSERT_TRUE(pty);
        reg.emplace(*pty, kAddress, false);
        t.WatchViolations(reg->ViolationRecord());
        send.emplace(*reg);
        t.StartServer();
    }
};

// The head of a goods answer that found the goods.
const std::string kFound("\x0A\x02\x00", 3);

double MilkStock(FinishTest& t) { return t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); }

FinishCaseRegistrar g_ekr("BelEKR 3102, answer collected by a later poll", [] { return std::make_unique<EkrRegister>(); });

// How the register comes back for the answer to a goods request it had acknowledged.
struct LateAnswerCase {
    const char* name;
    bool rebuild;    // the device is made again (EQ_UPDATE) before the register comes back
    bool sayAgain;   // the register says the request again (it missed the acknowledgement)
};

}  // namespace

// The register takes the acknowledgement of a goods request and is then busy for longer than the
// link's time-out. Meanwhile the device may be made again: that does not wait for the register.
// When it comes back, by a late poll or by the request said again, it gets the answer once made:
// one sale row, and the receipt it closes with the price of one item has the right sum. Such a
// register speaks only when polled, and no poll goes out while the answer waits for its ask: the
// line is polled again once `ekr.ask` has passed.
TEST_P(FinishTest, AnEkrAnswerNotYetCollectedIsDeliveredLateAndOnce) {
    ShortenTimeouts({{"ekr.ask", 300}});
    auto pty = AddEkrRow(*this);
    ASSERT_TRUE(pty);
    EkrSim reg(*pty, kAddress, false);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    // The register says hello at its start: the device keeps the conversation under its number.
    reg.Queue(EkrSim::Hello("EKR000000123", "12345678", 0, false));
    size_t queued = 0;
    ASSERT_TRUE(reg.WaitDone(queued++));

    const LateAnswerCase cases[] = {
        {"late poll after a rebuild", true, false},
        {"request said again after a rebuild", true, true},
        {"request said again", false, true},
    };
    uint32_t ticket = 100;
    for (const LateAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++ticket;
        reg.HoldAfterAck();
        reg.Queue(EkrSim::Goods(1, "1234", 1000));
        const size_t goods = queued++;
        ASSERT_TRUE(reg.WaitHeld());
        if (c.rebuild) {
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
        }
        if (c.sayAgain) {
            reg.SayAgain();
        } else {
            reg.AskAnswer();
        }
        ASSERT_TRUE(reg.WaitDone(goods));
        const std::string answer = reg.ReplyTo(goods);
        EXPECT_EQ(answer.size(), 72u);
        EXPECT_EQ(answer.substr(0, 3), std::string("\x0A\x02\x00", 3));
        reg.Queue(EkrSim::Close(14, 12, 2026, 12, 0, '1', 1250, ticket, 1, false));
        ASSERT_TRUE(reg.WaitDone(queued++));
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND ticketNumber = "
                                    "'%u'",
                                    kEqId, ticket)),
                  1);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0);
    }
}

// The register takes the acknowledgement of a goods request and asks for the answer on its own
// clock just as its row is saved (EQ_UPDATE): the link's silence has let the exchange go (held
// there, "ekr.uncollected") and the device that ends reads no more ("serial.finish"), so the ask
// waits on the line. The device that ends says nothing more on the line: a poll of its own would
// reach the register as "nothing current" (C5), and the register would say its request again. The
// device made next answers the ask with the goods it was owed: the register has them once and
// sees no C5, the sale is stored once and its stock taken once.
TEST_P(FinishTest, AnEkrRegisterAskingAsItsDeviceEndsIsAnsweredOnceByTheDeviceMadeNext) {
    auto pty = AddEkrRow(*this);
    ASSERT_TRUE(pty);
    ASSERT_TRUE(pty->WatchSlave());
    EkrSim reg(*pty, kAddress, false);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Queue(EkrSim::Hello("EKR000000123", "12345678", 0, false));
    ASSERT_TRUE(reg.WaitDone(0));

    HoldPoint("ekr.uncollected");
    reg.HoldAfterAck();
    reg.Queue(EkrSim::Goods(1, "1234", 1000));
    ASSERT_TRUE(reg.WaitHeld());
    ASSERT_TRUE(WaitPointHeld("ekr.uncollected")) << "the silence after the acknowledgement";
    HoldPoint("serial.finish");
    std::future<std::string> update = UpdateWhileHeld(kEqId);
    ASSERT_TRUE(WaitPointHeld("serial.finish"));
    reg.AskNow();
    ASSERT_TRUE(WaitFor([&] { return pty->UnreadBySlave() > 0; }, 10s, 2ms)) << "the ask on the line";
    ReleasePoint("ekr.uncollected");
    ReleasePoint("serial.finish");
    EXPECT_EQ(update.get(), "OK:");
    ASSERT_TRUE(reg.WaitDone(1, 20s));
    EXPECT_EQ(reg.ReplyTo(1).size(), 72u);
    EXPECT_EQ(reg.ReplyTo(1).substr(0, 3), kFound);
    EXPECT_EQ(HistoryRows(kEqId, "plu = '1234'"), 1);
    EXPECT_DOUBLE_EQ(MilkStock(*this), 99);

    // The device made next goes on with the register.
    reg.Queue(EkrSim::Close(14, 12, 2026, 12, 0, '1', 1250, 301, 1, false));
    ASSERT_TRUE(reg.WaitDone(2));
    EXPECT_EQ(HistoryRows(kEqId, "plu = '1234' AND ticketNumber = '301' AND factoryNumber = '12345678'"), 1);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
}

// A client card and an item open a receipt; the device is made again before the next item (an
// EQ_UPDATE, a reload). The device made next goes on with that receipt and its client: the
// client's discount in the goods answer, the client's code on the rows, the receipt counted to the
// client at the close, and no annulment; and with the register's number, which the register said
// in its hello (only when it starts), on every row.
TEST_P(FinishTest, AnEkrReceiptGoesOnWithItsClientAfterARebuild) {
    auto pty = AddEkrRow(*this, /*clientCards=*/true);
    ASSERT_TRUE(pty);
    const std::string client = "9999000000017";
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('" + client + "', 'Ivanov', 5, 0, 0, '')"));
    // A discount of 0 of its own (not NULL) lets the client's apply: 20.00 and 5 % of it.
    ASSERT_TRUE(Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, taxGroup,"
                          " isMarkers, typeMarker) VALUES ('', '4321', 'Чай', 20, 3, 0, 100, 0, 0, 1, 0, 0)"));
    EkrSim reg(*pty, kAddress, false);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    EkrSender send(reg);
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", kEqId, where.c_str()));
    };
    ASSERT_NE(send(EkrSim::Hello("EKR000000123", "12345678", 0, false)), "<none>");
    struct {
        const char* name;
        bool reload;   // SET_V32CONFIG's rebuild of the whole table, else EQ_UPDATE of the row
    } cases[] = {{"EQ_UPDATE", false}, {"reload", true}};
    uint32_t ticket = 200;
    double counted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++ticket;
        const std::string card = send(EkrSim::Goods(1, client, 1000));
        ASSERT_GE(card.size(), 9u);
        EXPECT_EQ(card.substr(2, 7), std::string("\x00IVANOV", 7));
        ASSERT_EQ(send(EkrSim::Goods(1, "1234", 1000)).substr(0, 3), std::string("\x0A\x02\x00", 3));
        if (c.reload) {
            std::future<void> ending = ReloadWhileHeld();
            FinishReload(ending);
        } else {
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
        }
        const std::string tea = send(EkrSim::Goods(1, "4321", 1000));
        ASSERT_EQ(tea.size(), 72u);
        EXPECT_EQ(tea.substr(0, 3), std::string("\x0A\x02\x00", 3));
        EXPECT_EQ(sim::Hex(tea.substr(69, 2)), sim::Hex(EkrSim::Packed(500, 2))) << "the client's 5 %";
        EXPECT_EQ(rows("sFlag IS NOT NULL AND plu = '4321' AND operationType = 2 AND summa = 1 AND clientCode = '" +
                       client + "'"),
                  1);
        // 12.50 and 21.00 paid in full.
        send(EkrSim::Close(15, 12, 2026, 10, 0, '1', 3350, ticket, 1, false));
        EXPECT_EQ(rows(Format("ticketNumber = '%u' AND clientCode = '%s' AND factoryNumber = '12345678'", ticket,
                              client.c_str())),
                  4);
        EXPECT_EQ(rows(Format("ticketNumber = '%u' AND operationType = 4 AND summa = 33.5", ticket)), 1);
        counted += 33.5;
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '" + client + "'"), counted);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
    }
}

// A register scans a client card (5 % off, credit on) for its receipt; then it says hello again:
// another register that took its place on the cable (the row saved, a reload, the row deleted and
// added again), or the same one started again. Either dropped the receipt with its restart: the
// next receipt gets none of that client (no discount, no code, nothing counted to it) and carries
// the number of the hello. A hello with blank numbers is no identity: served without a past,
// logged once.
TEST_P(FinishTest, AnEkrHelloEndsTheClientOfTheReceiptBeforeIt) {
    EnableCredit();
    FamilyRow row = EkrRow(/*clientCards=*/true);
    auto pty = AddEkrRow(*this, /*clientCards=*/true);
    ASSERT_TRUE(pty);
    const std::string client = "9999000000017";
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('" + client + "', 'Ivanov', 5, 1000, 100, '')"));
    ASSERT_TRUE(Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, taxGroup,"
                          " isMarkers, typeMarker) VALUES ('', '4321', 'Чай', 20, 3, 0, 100, 0, 0, 1, 0, 0)"));
    EkrSim reg(*pty, kAddress, false);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    EkrSender send(reg);
    struct Case {
        const char* name;
        std::optional<Renew> renew;   // none: the same register, started again
        const char* factory;          // of the hello after it
        const char* number;
    };
    const Case cases[] = {{"another register, EQ_UPDATE", Renew::Update, "EKR000000222", "22222221"},
                          {"another register, reload", Renew::Reload, "EKR000000222", "22222222"},
                          {"another register, row added again", Renew::Readded, "EKR000000222", "22222223"},
                          {"the same register started again", std::nullopt, "EKR000000111", "11111111"},
                          {"a register whose hello has blank numbers", Renew::Update, "", "        "}};
    uint32_t ticket = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(send(EkrSim::Hello("EKR000000111", "11111111", 0, false)), "<none>");
        const std::string card = send(EkrSim::Goods(1, client, 1000));
        ASSERT_GE(card.size(), 9u);
        ASSERT_EQ(card.substr(2, 7), std::string("\x00IVANOV", 7));
        if (c.renew) RenewRow(row, *c.renew, [] {});
        ASSERT_NE(send(EkrSim::Hello(c.factory, c.number, 0, false)), "<none>");

        ++ticket;
        const std::string tea = send(EkrSim::Goods(1, "4321", 1000));
        ASSERT_EQ(tea.size(), 72u);
        EXPECT_EQ(sim::Hex(tea.substr(69, 2)), sim::Hex(EkrSim::Packed(0, 2))) << "no client's 5 %";
        send(EkrSim::Close(15, 12, 2026, 10, 0, '1', 2000, ticket, 1, false));
        const std::string mine = Format("ticketNumber = '%u' AND COALESCE(factoryNumber, '') = '%s'", ticket,
                                        TrimBlanks(c.number).c_str());
        EXPECT_EQ(HistoryRows(row.eqId, mine + " AND plu = '4321' AND summa = 20 AND (clientCode IS NULL OR clientCode = '')"), 1);
        EXPECT_EQ(HistoryRows(row.eqId, Format("ticketNumber = '%u' AND clientCode = '%s'", ticket, client.c_str())), 0);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '" + client + "'"), 100);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT credit FROM client WHERE code = '" + client + "'"), 1000);
    }
    EXPECT_EQ(Occurrences(LogText(), Format("Оборудование %d: регистратор не сообщил свой номер.", row.eqId)), 1u);
}

// The row's port moves while an answer waits for the register on the old line (it took our
// acknowledgement and went busy): that answer was that register's. The register on the new port
// saying the same goods is another register with a request of its own: it is answered, and sold
// on its own.
TEST_P(FinishTest, AnEkrAnswerWaitingOnTheOldLineIsNotTheNewLinesRegisters) {
    auto pty = AddEkrRow(*this);
    ASSERT_TRUE(pty);
    EkrSim old(*pty, kAddress, false);
    WatchViolations(old.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const auto sold = [&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", kEqId));
    };

    old.HoldAfterAck();
    old.Queue(EkrSim::Goods(1, "1234", 1000));
    ASSERT_TRUE(old.WaitHeld());
    ASSERT_TRUE(WaitFor([&] { return sold() == 1; }, 10s, 10ms));
    auto moved = OpenSerialPty("COM64");
    ASSERT_TRUE(moved);
    EkrSim reg(*moved, kAddress, false);
    WatchViolations(reg.ViolationRecord());
    EXPECT_EQ(MovePort(kEqId, "COM64"), "OK:");
    reg.Queue(EkrSim::Goods(1, "1234", 1000));
    ASSERT_TRUE(reg.WaitDone(0));
    const std::string answer = reg.ReplyTo(0);
    EXPECT_EQ(answer.size(), 72u);
    EXPECT_EQ(answer.substr(0, 3), std::string("\x0A\x02\x00", 3));
    EXPECT_EQ(sold(), 2);
}

// Register X says hello and sells three milks, its receipt left open; register Y takes its place on
// the cable (the row saved), says hello at its start, sells a milk and closes: Y's hello and
// receipt leave X's rows open under X's number, untouched. X is put back while the server is down
// (it says who it is only at its start, so the device after the start takes the register whose
// receipt is open on the row) and goes on: it cancels its three milks, sells two and one more and
// closes. X's receipt is every line it sold and cancelled, under its number, its total matching:
// the cancelled milks' stock taken once and given back once, nothing voided. Then Y leaves two
// milks open and X, put back and started again, says hello with a milk of its own open and sells
// one more: X's earlier receipt alone is voided before that line (event 2 under X's number, its
// milk given back), the line is its new receipt's, and Y's receipt stays open.
TEST_P(FinishTest, AnEkrRegisterPutBackFinishesTheReceiptItLeftOpenWhole) {
    // After the start the rows tell of X's last answer: the line is polled once `ekr.ask` has passed.
    ShortenTimeouts({{"ekr.ask", 300}});
    FamilyRow row = EkrRow(false);
    EkrStarted ekr;
    ekr.Start(*this);
    ASSERT_FALSE(HasFatalFailure());

    EkrSender& send = *ekr.send;
    const auto sell = [&](uint8_t kind, int milks) { return send(EkrSim::Goods(kind, "1234", 1000 * milks)).substr(0, 3); };
    const auto stock = [&] { return MilkStock(*this); };
    const auto events = [&](int type, const std::string& number) {
        return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = %d AND factoryNumber = '%s'",
                                 kEqId, type, number.c_str()));
    };
    const std::string x = "11111111", y = "22222222";
    const auto hello = [&](const std::string& number) {
        return send(EkrSim::Hello("EKR000000" + number.substr(0, 3), number, 0, false)) != "<none>";
    };
    const auto open = [&](const std::string& number) {
        return HistoryRows(kEqId, "sFlag IS NOT NULL AND factoryNumber = '" + number + "'");
    };

    ASSERT_TRUE(hello(x));
    ASSERT_EQ(sell(1, 3), kFound);
    RenewRow(row, Renew::Update, [] {});
    ASSERT_TRUE(hello(y));
    ASSERT_EQ(sell(1, 1), kFound);
    send(EkrSim::Close(16, 12, 2026, 10, 0, '1', 1250, 601, 1, false));
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '601'"), 2) << "Y's receipt is its milk and payment";
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '601' AND factoryNumber = '" + y + "'"), 2);
    EXPECT_EQ(open(x), 1) << "X's receipt settled at Y's hello";
    EXPECT_DOUBLE_EQ(stock(), 96);

    StopTable();
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(sell(2, 3), kFound);
    ASSERT_EQ(sell(1, 2), kFound);
    ASSERT_EQ(sell(1, 1), kFound);
    send(EkrSim::Close(16, 12, 2026, 10, 5, '1', 3750, 602, 1, false));
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '602' AND sFlag IS NULL AND factoryNumber = '" + x + "'"), 5)
        << "X's receipt not whole";
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '602'"), 5);
    EXPECT_DOUBLE_EQ(Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND ticketNumber = '602'"
                                        " AND operationType = 1", kEqId)),
                     37.5);
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 0) << "a row left open";
    EXPECT_DOUBLE_EQ(stock(), 96) << "X's goods taken or given back not once";
    EXPECT_EQ(events(1, x), 1) << "X's cancel";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType IN (2, 3)", kEqId)), 0)
        << "a receipt voided or its total wrong";

    RenewRow(row, Renew::Update, [] {});
    ASSERT_TRUE(hello(y));
    ASSERT_EQ(sell(1, 2), kFound);
    RenewRow(row, Renew::Update, [] {});
    ASSERT_TRUE(hello(x));
    ASSERT_EQ(sell(1, 1), kFound);
    EXPECT_EQ(open(y), 1) << "Y's receipt settled at X's hello";
    ASSERT_TRUE(hello(x));
    // The void its start owes is done before its next line.
    ASSERT_EQ(sell(1, 1), kFound);
    EXPECT_EQ(open(x), 1) << "X's receipt not voided at its start, or its next line voided with it";
    EXPECT_EQ(events(2, x), 1);
    EXPECT_EQ(open(y), 1) << "Y's receipt settled at X's start";
    EXPECT_EQ(events(2, y), 0);
    EXPECT_DOUBLE_EQ(stock(), 93) << "X's voided milk not given back";
    EXPECT_EQ(Occurrences(LogText(), "[Ekr3102 (" + x + ")] Незакрытый чек регистратора " + x +
                                         " аннулирован: регистратор начал работу заново."),
              1u);
}

// A register without a number is one register. Register X leaves a receipt open, two milks sold;
// register Y, put on the cable (the row saved), leaves one open with a milk and a payment row. Then
// register Z, whose hello has blank numbers (it has none), takes the cable: it sells a milk and
// starts again (its hello once more), sells one and annuls its receipt, sells one and closes. Its
// start voids its own milk alone before its next line (event 2 without a number, logged once),
// its annulment its own
// receipt alone, and its receipt is its own milk and payment, stored without a number: X's and Y's
// open rows stay as they were, paid or not, their stock taken, nothing of theirs voided.
TEST_P(FinishTest, AnEkrWithoutANumberStartsAgainAnnulsAndClosesItsOwnReceiptAlone) {
    FamilyRow row = EkrRow(false);
    EkrStarted ekr;
    ekr.Start(*this);
    ASSERT_FALSE(HasFatalFailure());

    EkrSender& send = *ekr.send;
    const auto stock = [&] { return MilkStock(*this); };
    const std::string x = "11111111", y = "22222222";
    const std::string none = "(factoryNumber IS NULL OR factoryNumber = '')";
    const auto voids = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2 AND %s", kEqId,
                                 where.c_str()));
    };

    ASSERT_TRUE(send.Hello("EKR000000111", x));
    ASSERT_EQ(send.SellMilks(2), kFound);
    RenewRow(row, Renew::Update, [] {});
    ASSERT_TRUE(send.Hello("EKR000000222", y));
    ASSERT_EQ(send.SellMilks(1), kFound);
    // Y's receipt holds a payment row: money was taken for it.
    ASSERT_TRUE(Db().Exec(Format("INSERT INTO history (eqId, sectionId, q, operationType, summa, factoryNumber, sFlag) "
                                 "VALUES (%d, '', 0, 4, 12.5, '%s', '+')", kEqId, y.c_str())));
    ASSERT_DOUBLE_EQ(stock(), 97);
    // The other registers' open rows, as they must stay.
    const auto others = [&] {
        return Db().Scalar(Format("SELECT COUNT(*) || ' ' || SUM(summa) || ' ' || SUM(q) || ' ' || "
                                  "SUM(CASE WHEN sFlag = '+' THEN 1 ELSE 0 END) || ' ' || COUNT(ticketNumber) "
                                  "FROM history WHERE eqId = %d AND sFlag IS NOT NULL AND factoryNumber IN ('%s', '%s')",
                                  kEqId, x.c_str(), y.c_str()));
    };
    const std::string left = others();
    ASSERT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND factoryNumber = '" + y + "'"), 2);

    RenewRow(row, Renew::Update, [] {});
    ASSERT_TRUE(send.Hello("", "        "));
    ASSERT_EQ(send.SellMilks(1), kFound);
    EXPECT_DOUBLE_EQ(stock(), 96);
    ASSERT_TRUE(send.Hello("", "        "));
    ASSERT_EQ(send.SellMilks(1), kFound);
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND " + none), 1)
        << "Z's receipt not voided at its start, or its next line voided with it";
    EXPECT_EQ(others(), left) << "another register's receipt voided at Z's start";
    EXPECT_DOUBLE_EQ(stock(), 96) << "Z's milk not given back, or another's given back";
    EXPECT_EQ(voids(none), 1);
    EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора без номера аннулирован: регистратор начал работу заново."),
              1u);

    send(EkrSim::Annul());
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND " + none), 0) << "Z's receipt not annulled";
    EXPECT_EQ(others(), left) << "another register's receipt annulled with Z's";
    EXPECT_DOUBLE_EQ(stock(), 97);

    ASSERT_EQ(send.SellMilks(1), kFound);
    send(EkrSim::Close(16, 12, 2026, 10, 0, '1', 1250, 701, 1, false));
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '701'"), 2) << "Z's receipt is its milk and payment";
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '701' AND sFlag IS NULL AND " + none), 2);
    EXPECT_EQ(others(), left) << "another register's receipt closed into Z's";
    EXPECT_DOUBLE_EQ(stock(), 96);
    EXPECT_EQ(voids(Format("factoryNumber IN ('%s', '%s')", x.c_str(), y.c_str())), 0);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0)
        << "a total found wrong";
    EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора " + x), 0u);
    EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора " + y), 0u);
}

// A register without a number is one register, whoever starts beside it. Register Z, whose hello
// has blank numbers, leaves a receipt open: two milks (and a payment row, money taken for it, or
// none). Numbered register X takes the cable (the row saved), says hello and sells a milk, then
// starts again (its hello once more) and sells another: each start of X drops X's own receipt
// alone. Z's rows stay as they were, their stock taken, no event of theirs, nothing logged of
// them; X's earlier milk is voided before its next line (event 2 under X's number, its milk back,
// logged once), and X's receipt is its last milk and payment, its total matching.
TEST_P(FinishTest, ANumberedEkrStartingAgainLeavesTheReceiptOfTheRegisterWithoutANumberAlone) {
    FamilyRow row = EkrRow(false);
    EkrStarted ekr;
    ekr.Start(*this);
    ASSERT_FALSE(HasFatalFailure());

    const std::string x = "11111111", xRows = "factoryNumber = '" + x + "'";
    EkrSender& send = *ekr.send;
    const std::string none = "(factoryNumber IS NULL OR factoryNumber = '')";
    const auto events = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND ", kEqId) + where);
    };
    const std::string xVoided =
        "[Ekr3102 (" + x + ")] Незакрытый чек регистратора " + x + " аннулирован: регистратор начал работу заново.";
    uint32_t ticket = 900;
    for (const bool paid : {false, true}) {
        SCOPED_TRACE(paid ? "Z's receipt paid" : "Z's receipt unpaid");
        ASSERT_TRUE(Db().Exec(Format("DELETE FROM history WHERE eqId = %d", kEqId)));
        ASSERT_TRUE(Db().Exec(Format("DELETE FROM events WHERE eqId = %d", kEqId)));
        ASSERT_TRUE(Db().Exec("UPDATE plu SET q = 100 WHERE plu = '1234'"));
        const size_t namelessLines = Occurrences(LogText(), "Незакрытый чек регистратора без номера");
        const size_t xLines = Occurrences(LogText(), xVoided);

        RenewRow(row, Renew::Update, [] {});
        ASSERT_TRUE(send.Hello("", "        "));
        ASSERT_EQ(send.SellMilks(2), kFound);
        if (paid) {
            ASSERT_TRUE(Db().Exec(Format("INSERT INTO history (eqId, sectionId, q, operationType, summa, sFlag) "
                                         "VALUES (%d, '', 0, 4, 25, '+')", kEqId)));
        }
        ASSERT_DOUBLE_EQ(MilkStock(*this), 98);
        // Z's open receipt, as it must stay: every row, its sums, its marks and its ids.
        const auto z = [&] {
            return Db().Scalar(Format("SELECT COUNT(*) || ' ' || SUM(summa) || ' ' || SUM(q) || ' ' || "
                                      "SUM(CASE WHEN sFlag = '+' THEN 1 ELSE 0 END) || ' ' || COUNT(ticketNumber) || "
                                      "' ' || SUM(historyId) FROM history WHERE eqId = %d AND sFlag IS NOT NULL AND %s",
                                      kEqId, none.c_str()));
        };
        const std::string left = z();
        ASSERT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND " + none), paid ? 2 : 1);

        RenewRow(row, Renew::Update, [] {});
        ASSERT_TRUE(send.Hello("EKR000000111", x));
        ASSERT_EQ(send.SellMilks(1), kFound);
        EXPECT_EQ(z(), left) << "Z's receipt touched at X's first start";
        EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND " + xRows), 1) << "X's milk";
        EXPECT_DOUBLE_EQ(MilkStock(*this), 97) << "Z's milks given back at X's start";

        ASSERT_TRUE(send.Hello("EKR000000111", x));
        // The void its start owes is done before its next line.
        ASSERT_EQ(send.SellMilks(1), kFound);
        EXPECT_EQ(z(), left) << "Z's receipt touched at X's start again";
        EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL AND " + xRows), 1)
            << "X's earlier milk not voided at its start, or its next line voided with it";
        EXPECT_EQ(events("eventType = 2 AND " + xRows), 1);
        EXPECT_DOUBLE_EQ(MilkStock(*this), 97) << "X's voided milk not given back, or Z's given back";

        send(EkrSim::Close(16, 12, 2026, 10, 0, '1', 1250, ticket, 1, false));
        const std::string mine = Format("ticketNumber = '%u'", ticket++);
        EXPECT_EQ(HistoryRows(kEqId, mine), 2) << "X's receipt is its milk and payment";
        EXPECT_EQ(HistoryRows(kEqId, mine + " AND sFlag IS NULL AND " + xRows), 2);
        EXPECT_EQ(z(), left) << "Z's receipt closed into X's";
        EXPECT_DOUBLE_EQ(MilkStock(*this), 97);
        EXPECT_EQ(events("eventType IN (2, 3) AND " + none), 0) << "Z's receipt voided or closed";
        EXPECT_EQ(events("eventType = 3"), 0) << "a total found wrong";
        EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора без номера"), namelessLines)
            << "Z's receipt settled";
        EXPECT_EQ(Occurrences(LogText(), xVoided), xLines + 1);
    }
}

// A receipt's day is counted on the server's clock, whatever the rows carry: an ЭКР's open rows
// carry no date. Ten minutes before the server's midnight register X leaves two milks open and
// register Y one milk with a payment row; register Z (`factory`, `number`: one without a number
// after them, or a numbered one) takes the cable and sells a milk: both receipts stay open, their
// stock taken, and so past midnight. A whole day after their last write Z's next milk settles them
// before it is stored, once: X's voided (its rows gone, its milks back, one event 2 under its
// number, logged once), Y's, whose money was taken, closed as it stands under its number. Z's
// receipt is its own three milks and payment, and its next milk settles nothing more.
void EkrReceiptsLeftOverMidnight(FinishTest& t, const std::string& factory, const std::string& number) {
    FamilyRow row = EkrRow(false);
    EkrStarted ekr;
    ekr.Start(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.MoveServerClockShortOfMidnight(600);

    EkrSender& send = *ekr.send;
    const auto sell = [&](int milks) { return send(EkrSim::Goods(1, "1234", 1000 * milks)).substr(0, 3); };
    const auto hello = [&](const std::string& f, const std::string& n) {
        return send(EkrSim::Hello(f, n, 0, false)) != "<none>";
    };
    const auto stock = [&] { return MilkStock(t); };
    const auto open = [&](const std::string& n) {
        return t.HistoryRows(kEqId, "sFlag IS NOT NULL AND factoryNumber = '" + n + "'");
    };
    const auto voids = [&](const std::string& n) {
        return t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2 AND "
                                   "factoryNumber = '%s'", kEqId, n.c_str()));
    };
    const std::string x = "11111111", y = "22222222";
    const std::string z = TrimBlanks(number);
    const std::string zRows = z.empty() ? "(factoryNumber IS NULL OR factoryNumber = '')" : "factoryNumber = '" + z + "'";
    const std::string xVoided = "Незакрытый чек регистратора " + x + " аннулирован: регистратор не обращался к нему сутки.";
    const std::string yClosed =
        "Незакрытый чек регистратора " + y + " с оплатой закрыт: регистратор не обращался к нему сутки.";

    ASSERT_TRUE(hello("EKR000000111", x));
    ASSERT_EQ(sell(2), kFound);
    t.RenewRow(row, Renew::Update, [] {});
    ASSERT_TRUE(hello("EKR000000222", y));
    ASSERT_EQ(sell(1), kFound);
    ASSERT_TRUE(t.Db().Exec(Format("INSERT INTO history (eqId, sectionId, q, operationType, summa, factoryNumber, "
                                   "sFlag) VALUES (%d, '', 0, 4, 12.5, '%s', '+')", kEqId, y.c_str())));
    t.RenewRow(row, Renew::Update, [] {});
    ASSERT_TRUE(hello(factory, number));
    ASSERT_EQ(sell(1), kFound);
    EXPECT_EQ(open(x), 1) << "X's receipt settled before midnight";
    EXPECT_EQ(open(y), 2) << "Y's receipt settled before midnight";
    EXPECT_DOUBLE_EQ(stock(), 96);

    t.MoveServerClock(660);   // ten minutes past midnight
    ASSERT_EQ(sell(1), kFound);
    EXPECT_EQ(open(x), 1) << "X's receipt settled at midnight";
    EXPECT_EQ(open(y), 2) << "Y's receipt settled at midnight";
    EXPECT_EQ(voids(x), 0);
    EXPECT_DOUBLE_EQ(stock(), 95);

    t.MoveServerClock(86400);   // a day after their last write
    ASSERT_EQ(sell(1), kFound);
    EXPECT_EQ(t.HistoryRows(kEqId, "factoryNumber = '" + x + "'"), 0) << "X's receipt not voided";
    EXPECT_EQ(voids(x), 1);
    EXPECT_EQ(open(y), 0) << "Y's receipt not closed";
    EXPECT_EQ(t.HistoryRows(kEqId, "sFlag IS NULL AND factoryNumber = '" + y + "'"), 2) << "Y's rows";
    EXPECT_EQ(voids(y), 0);
    EXPECT_DOUBLE_EQ(stock(), 96) << "X's milks not given back once, or Y's given back";
    EXPECT_EQ(t.HistoryRows(kEqId, "sFlag IS NOT NULL AND " + zRows), 3) << "Z's own milks";

    send(EkrSim::Close(17, 12, 2026, 0, 11, '1', 3750, 801, 1, false));
    EXPECT_EQ(t.HistoryRows(kEqId, "ticketNumber = '801'"), 4) << "Z's receipt is its three milks and payment";
    EXPECT_EQ(t.HistoryRows(kEqId, "ticketNumber = '801' AND sFlag IS NULL AND " + zRows), 4);
    EXPECT_EQ(t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0)
        << "Z's total found wrong";
    ASSERT_EQ(sell(1), kFound);
    EXPECT_DOUBLE_EQ(stock(), 95);
    EXPECT_EQ(voids(x), 1);
    EXPECT_EQ(t.HistoryRows(kEqId, "factoryNumber = '" + y + "'"), 2);
    EXPECT_EQ(Occurrences(t.LogText(), xVoided), 1u);
    EXPECT_EQ(Occurrences(t.LogText(), yClosed), 1u);
}

TEST_P(FinishTest, AnEkrReceiptLeftOpenIsSettledOnceADayHasPassedSinceItsLastRow) {
    EkrReceiptsLeftOverMidnight(*this, "EKR000000333", "33333333");
}

TEST_P(FinishTest, AnEkrWithoutANumberAfterNumberedOnesSettlesTheirReceiptsLeftOnADayBefore) {
    EkrReceiptsLeftOverMidnight(*this, "", "        ");
}

// Register X says hello and sells three milks, its receipt left open; it starts again and says
// hello while the database refuses the void of that receipt (X numbered, then a register without
// a number, whose receipt is the rows without one): the whole sales table at the hello, or the
// events table at the new receipt's next lines (each refusal held until the case has looked: a
// void refused at its event leaves its rows and their stock as they were; the row saved again
// between, or not), or through the new receipt's close. The hello is answered (it only owes the
// void), and the lines X sells meanwhile are stored as its new receipt's. Once the database takes
// the void, it is done whole and once before the next
// statement: the old receipt's rows gone, its stock back once, one event 2 under X's number,
// logged once; the new receipt is closed with its own lines and payment alone, its total matching
// (no event 3).
namespace {
struct EkrStarting {
    const char* factory;
    const char* number;   // as its hello gives it
    const char* rows;     // its rows, and its events
    const char* logged;   // the void's log line
};
constexpr EkrStarting kEkrStartings[] = {
    {"EKR000000111", "11111111", "factoryNumber = '11111111'",
     "[Ekr3102 (11111111)] Незакрытый чек регистратора 11111111 аннулирован: регистратор начал работу заново."},
    {"", "        ", "(factoryNumber IS NULL OR factoryNumber = '')",
     "Незакрытый чек регистратора без номера аннулирован: регистратор начал работу заново."}};

struct EkrVoidRefusal {
    const char* name;
    bool tableAway;        // the whole sales table refused at the hello, else the events table
    int lines;             // the new receipt's lines sold while the void is still refused
    bool throughTheClose;  // still refused while the new receipt is closed
    bool rebuilt;          // the row saved again (EQ_UPDATE) after the refusal at the hello
};
constexpr EkrVoidRefusal kEkrVoidRefusals[] = {
    {"the sales table refused at the hello", true, 0, false, false},
    {"the sales table refused at the hello, the void at the next two lines", true, 2, false, false},
    {"the void refused at the next line", false, 1, false, false},
    {"the void owed at the hello, the row saved again, refused at the next line", false, 1, false, true},
    {"the void refused until the new receipt is closed", false, 1, true, false}};
}  // namespace

TEST_P(FinishTest, AnEkrStartWhoseVoidTheDatabaseRefusedVoidsItBeforeItsNextReceipt) {
    FamilyRow row = EkrRow(false);
    EkrStarted ekr;
    ekr.Start(*this);
    ASSERT_FALSE(HasFatalFailure());

    EkrSender& send = *ekr.send;
    const char* const refusedPoint = "settle.refused";
    const auto sell = [&] { return send(EkrSim::Goods(1, "1234", 1000)).substr(0, 3); };
    const auto stock = [&] { return MilkStock(*this); };
    uint32_t ticket = 700;
    for (const EkrStarting& starting : kEkrStartings) {
        for (const EkrVoidRefusal& refusal : kEkrVoidRefusals) {
            SCOPED_TRACE(std::string(starting.number) + ": " + refusal.name);
            const std::string x = starting.rows, logged = starting.logged;
            const auto hello = [&] {
                return send(EkrSim::Hello(starting.factory, starting.number, 0, false)) != "<none>";
            };
            const auto events = [&](const char* table, int type) {
                return Db().Count(Format("SELECT COUNT(*) FROM %s WHERE eqId = %d AND eventType = %d AND %s", table,
                                         kEqId, type, x.c_str()));
            };
            const long voids = events("events", 2), rowsBefore = HistoryRows(kEqId, "1 = 1");
            const size_t lines = Occurrences(LogText(), logged);
            ASSERT_TRUE(hello());
            ASSERT_EQ(send(EkrSim::Goods(1, "1234", 3000)).substr(0, 3), kFound);
            const double full = stock() + 3;
            // The receipt before the start: its one open row, up to its newest.
            const std::string leftRows = Format("sFlag IS NOT NULL AND historyId <= %.0f",
                                                Db().Number(Format("SELECT MAX(historyId) FROM history WHERE eqId = %d",
                                                                   kEqId)));
            ASSERT_EQ(HistoryRows(kEqId, leftRows + " AND " + x), 1);

            // Each refusal of the void is held until the receipt before the start is seen whole; the
            // events table is back before the last is released.
            int sold = 0;
            const auto refused = [&](const std::function<void()>& step, bool last) {
                HoldPoint(refusedPoint);
                std::future<void> stepped = std::async(std::launch::async, step);
                const bool held = WaitPointHeld(refusedPoint);
                EXPECT_TRUE(held) << "the void was not refused";
                EXPECT_EQ(HistoryRows(kEqId, leftRows), 1) << "the receipt before the start half voided";
                EXPECT_DOUBLE_EQ(stock(), full - 3 - sold) << "its milks given back without its event";
                EXPECT_EQ(events("events_away", 2), voids) << "an event of the void";
                const bool back = !last || Db().Exec("ALTER TABLE events_away RENAME TO events");
                ReleasePoint(refusedPoint);
                stepped.get();
                ASSERT_TRUE(back);
                ASSERT_TRUE(held);
            };
            const int refusedSteps = (refusal.tableAway ? 1 : 0) + refusal.lines + (refusal.throughTheClose ? 1 : 0);
            int step = 0;
            if (refusal.tableAway) {
                ASSERT_TRUE(Db().Exec("ALTER TABLE history RENAME TO history_away"));
                const bool answered = hello();
                ASSERT_TRUE(Db().Exec("ALTER TABLE history_away RENAME TO history"));
                ASSERT_TRUE(answered) << "the hello was not answered";
                EXPECT_EQ(HistoryRows(kEqId, leftRows), 1) << "the receipt before the start half voided";
                EXPECT_DOUBLE_EQ(stock(), full - 3);
                ++step;
            }
            if (step < refusedSteps) {
                ASSERT_TRUE(Db().Exec("ALTER TABLE events RENAME TO events_away"));
            }
            if (!refusal.tableAway) {
                EXPECT_TRUE(hello()) << "the hello was not answered";
                EXPECT_EQ(HistoryRows(kEqId, leftRows), 1) << "the receipt before the start voided at the hello";
            }
            if (refusal.rebuilt) {
                RenewRow(row, Renew::Update, [] {});
                ASSERT_FALSE(HasFatalFailure());
            }
            for (int line = 1; line <= refusal.lines; ++line) {
                refused([&] { EXPECT_EQ(sell(), kFound); }, ++step == refusedSteps);
                ASSERT_FALSE(HasFatalFailure());
                ++sold;
                EXPECT_DOUBLE_EQ(stock(), full - 3 - sold)
                    << "line " << line << " not stored while the void was refused";
            }
            const bool throughTheClose = refusal.throughTheClose;
            ASSERT_EQ(sell(), kFound) << "the new receipt's last line";
            ++sold;
            const auto close = [&] { send(EkrSim::Close(16, 12, 2026, 10, 0, '1', 1250 * sold, ++ticket, 1, false)); };
            if (throughTheClose) {
                refused(close, true);
                ASSERT_FALSE(HasFatalFailure());
            } else {
                close();
            }
            const std::string mine = Format("ticketNumber = '%u'", ticket);
            EXPECT_EQ(HistoryRows(kEqId, mine + " AND sFlag IS NULL AND " + x), sold + 1)
                << "the new receipt is its milks and its payment";
            EXPECT_EQ(HistoryRows(kEqId, mine), sold + 1) << "the new receipt took rows of the one before the start";
            EXPECT_DOUBLE_EQ(Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND %s"
                                                " AND operationType = 1", kEqId, mine.c_str())),
                             12.5 * sold);
            if (throughTheClose) {
                // Closed while the void was refused: the receipt before the start stays open beside it,
                // untouched, and is voided before the next receipt's first line, which is its own.
                EXPECT_EQ(HistoryRows(kEqId, leftRows), 1) << "the receipt before the start";
                EXPECT_EQ(events("events", 2), voids);
                ASSERT_EQ(sell(), kFound);
                EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 1) << "the next receipt's line not its own";
                send(EkrSim::Close(16, 12, 2026, 10, 5, '1', 1250, ++ticket, 1, false));
                ++sold;
            }
            EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 0) << "a row left open";
            EXPECT_EQ(HistoryRows(kEqId, "1 = 1"), rowsBefore + sold + (throughTheClose ? 2 : 1))
                << "rows of the receipt before the start";
            EXPECT_DOUBLE_EQ(stock(), full - sold) << "the voided milks not given back once";
            EXPECT_EQ(events("events", 2), voids + 1) << "the receipt before the start not voided once";
            EXPECT_EQ(Occurrences(LogText(), logged), lines + 1);
        }
    }
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType IN (1, 3)", kEqId)), 0)
        << "a cancel or a receipt's total wrong";
}

// The file that keeps a refused void across a stop cannot be written (a folder stands at its
// name): register X starts again while the database refuses the void of its receipt, and the goods
// it scans next are refused, nothing stored, since a stop now would lose the bound that tells the
// old receipt's rows from the new one's. Once the database takes the void, the file has nothing to
// hold, and the next scan is stored as the new receipt's: it closes with its own line alone.
TEST_P(FinishTest, AnEkrStartWhoseRefusedVoidCannotBeKeptInItsFileStoresNothingUntilItIsDone) {
    EkrStarted ekr;
    ekr.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    EkrSender& send = *ekr.send;
    const std::string x = "22222222";
    const std::string file = RavlenLibDir() + "/left-receipts";
    const auto hello = [&] { return send(EkrSim::Hello("EKR000000222", x, 0, false)) != "<none>"; };
    const auto sell = [&] { return send(EkrSim::Goods(1, "1234", 1000)).substr(0, 3); };
    const auto voids = [&] {
        return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", kEqId));
    };
    ASSERT_TRUE(hello());
    ASSERT_EQ(sell(), kFound);
    const double full = MilkStock(*this) + 1;
    std::filesystem::remove_all(file);
    ASSERT_TRUE(std::filesystem::create_directory(file));
    ASSERT_TRUE(Db().Exec("ALTER TABLE events RENAME TO events_away"));
    ASSERT_TRUE(hello()) << "the hello was not answered";
    EXPECT_NE(sell(), kFound) << "a line stored while its receipt's bound was kept in memory alone";
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 1);
    EXPECT_DOUBLE_EQ(MilkStock(*this), full - 1);
    EXPECT_EQ(Occurrences(LogText(), "[SQLManager] Ошибка записи файла " + Utf8ToCp1251(file) + ":"), 1u);

    ASSERT_TRUE(Db().Exec("ALTER TABLE events_away RENAME TO events"));
    ASSERT_EQ(sell(), kFound) << "the void done, the line not stored";
    EXPECT_EQ(voids(), 1);
    EXPECT_DOUBLE_EQ(MilkStock(*this), full - 1) << "the voided milk not given back";
    send(EkrSim::Close(16, 12, 2026, 10, 0, '1', 1250, 900, 1, false));
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber = '900' AND sFlag IS NULL AND factoryNumber = '" + x + "'"), 2)
        << "the new receipt is its milk and its payment";
    EXPECT_EQ(HistoryRows(kEqId, "sFlag IS NOT NULL"), 0);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0);
    std::filesystem::remove_all(file);
}

// The register takes the acknowledgement of a goods request, the row is saved (EQ_UPDATE) and the
// register asks for its answer on its own clock, at a moment of the handover each case makes
// certain: once the device that ends reads no more ("serial.finish", about 0.1 to 0.3 s after the
// save with the designed time-outs), while no device reads the line ("eqenum.create", about 0.3 s),
// or just as a silence of the device made next would end in a poll ("ekr.silence": its first
// about 0.6 s, its third about 1 s, its ninth about 3 s after the save). A poll crossing the ask
// reaches the register as "nothing current" and it says the request again. Whenever the ask comes,
// it is answered with the goods, and the sale is stored once, its stock taken once and its receipt
// closed without event 3; 20 times at each moment.
namespace {
struct EkrAskMoment {
    const char* name;
    const char* point;   // where the handover is held for the ask
    int silence;         // for "ekr.silence": which silence of the device made next
};
constexpr EkrAskMoment kEkrAskMoments[] = {
    {"the device that ends reads no more", "serial.finish", 0},
    {"no device reads the line", "eqenum.create", 0},
    {"the first silence of the device made next", "ekr.silence", 1},
    {"its third silence", "ekr.silence", 3},
    {"its ninth silence", "ekr.silence", 9},
};
constexpr int kEkrAskRuns = 20;

// How the row's device is made again between the acknowledgement and the ask.
enum class EkrRemake { Update, UpdateTwice, PortMovedAndBack };
}  // namespace

class EkrLateAsk {
public:
    explicit EkrLateAsk(FinishTest& t) : m_t(t) {}

    void Start() {
        // Silences of 20 ms take the device made next through its ninth in a moment.
        m_t.ShortenTimeouts({{"ekr.event", 20}});
        m_pty = AddEkrRow(m_t);
        ASSERT_TRUE(m_pty);
        ASSERT_TRUE(m_pty->WatchSlave());
        m_reg.emplace(*m_pty, kAddress, false);
        m_t.WatchViolations(m_reg->ViolationRecord());
        m_t.StartServer();
        ASSERT_FALSE(m_t.HasFatalFailure());
        m_reg->Queue(EkrSim::Hello("EKR000000123", "12345678", 0, false));
        ASSERT_TRUE(m_reg->WaitDone(m_queued++));
        m_stock = MilkStock(m_t);
    }

    // One sale whose answer is asked for at `moment` after the device was made again as `how` says.
    void Sale(const EkrAskMoment& moment, EkrRemake how) {
        m_reg->HoldAfterAck();
        m_reg->Queue(EkrSim::Goods(1, "1234", 1000));
        const size_t goods = m_queued++;
        ASSERT_TRUE(m_reg->WaitHeld());
        Remake(how);
        ASSERT_FALSE(m_t.HasFatalFailure());
        const bool silence = moment.silence > 0;
        // Only the device made next meets the silence point: it is armed while no device reads.
        m_t.HoldPoint(silence ? "eqenum.create" : moment.point);
        std::future<std::string> update = m_t.UpdateWhileHeld(kEqId);
        ASSERT_TRUE(m_t.WaitPointHeld(silence ? "eqenum.create" : moment.point));
        if (silence) {
            m_t.HoldPoint(moment.point);
            m_t.ReleasePoint("eqenum.create");
            ASSERT_EQ(update.get(), "OK:");
            for (int n = 1; n < moment.silence; ++n) {
                ASSERT_TRUE(m_t.WaitPointHeld(moment.point)) << "silence " << n;
                m_t.StepPoint(moment.point);
            }
            ASSERT_TRUE(m_t.WaitPointHeld(moment.point));
        }
    m_reg->AskNow();
        ASSERT_TRUE(WaitFor([&] { return m_pty->UnreadBySlave() > 0; }, 10s, 1ms)) << "the ask on the line";
        m_t.ReleasePoint(moment.point);
        if (!silence) {
            ASSERT_EQ(update.get(), "OK:");
        }
        ASSERT_TRUE(m_reg->WaitDone(goods));
        const std::string answer = m_reg->ReplyTo(goods);
        EXPECT_EQ(answer.size(), 72u);
        EXPECT_EQ(answer.substr(0, 3), kFound);
        ++m_sold;
        EXPECT_DOUBLE_EQ(MilkStock(m_t), m_stock - m_sold) << "the stock taken twice";
        const uint32_t ticket = 400 + uint32_t(m_sold);
        m_reg->Queue(EkrSim::Close(14, 12, 2026, 12, 0, '1', 1250, ticket, 1, false));
        ASSERT_TRUE(m_reg->WaitDone(m_queued++));
        EXPECT_EQ(m_t.HistoryRows(kEqId, Format("plu = '1234' AND ticketNumber = '%u'", ticket)), 1)
            << "the sale stored twice";
        EXPECT_EQ(m_t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", kEqId)), 0);
        // What the simulator saw against the protocol, at this moment.
        const size_t seen = m_reg->ViolationRecord()->Seen().size();
        EXPECT_EQ(seen, m_seen) << "a protocol violation, as the register saw it";
        m_seen = seen;
    }

private:
    // What comes before the last save, which the moment holds.
    void Remake(EkrRemake how) {
        switch (how) {
        case EkrRemake::Update: return;
        case EkrRemake::UpdateTwice: EXPECT_EQ(m_t.Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:"); return;
        case EkrRemake::PortMovedAndBack:
            if (!m_other) m_other = m_t.OpenSerialPty("COM62");
            ASSERT_TRUE(m_other);
            EXPECT_EQ(m_t.MovePort(kEqId, "COM62"), "OK:");
            m_t.MoveRowPort(kEqId, "COM61");
            return;
        }
    }

    FinishTest& m_t;
    std::unique_ptr<sim::PtyPair> m_pty, m_other;
    std::optional<EkrSim> m_reg;
    size_t m_queued = 0;
    double m_stock = 0;
    int m_sold = 0;
    size_t m_seen = 0;   // violations the simulator had seen after the sale before
};

TEST_P(FinishTest, AnEkrAskAfterASaveIsAnsweredWheneverItComesAndTheSaleStoredOnce) {
    EkrLateAsk late(*this);
    late.Start();
    ASSERT_FALSE(HasFatalFailure());
    for (const EkrAskMoment& moment : kEkrAskMoments) {
        for (int run = 1; run <= kEkrAskRuns; ++run) {
            SCOPED_TRACE(Format("%s, run %d", moment.name, run));
            late.Sale(moment, EkrRemake::Update);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
}

// The same across a row saved twice before the ask, and a row whose port moved away and back
// (the device on the other port hears no register): the register on its line is the one whose
// answer waits.
TEST_P(FinishTest, AnEkrAskAfterTwoSavesOrAPortMovedAndBackIsAnsweredOnce) {
    EkrLateAsk late(*this);
    late.Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::pair<const char*, EkrRemake> roads[] = {{"saved twice", EkrRemake::UpdateTwice},
                                                       {"port moved and back", EkrRemake::PortMovedAndBack}};
    for (const auto& [road, how] : roads) {
        for (const EkrAskMoment& moment : kEkrAskMoments) {
            for (int run = 1; run <= 3; ++run) {
                SCOPED_TRACE(Format("%s, %s, run %d", road, moment.name, run));
                late.Sale(moment, how);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    }
}
