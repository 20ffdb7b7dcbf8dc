// A Favorit register paying by card (its journal's payment record) through a TR-POS terminal that
// holds its approval: the payment thread writes the row, tells the register and prints the
// terminal's cheque on it.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/favorit/favorit_sim.h"
#include "tests/sim/trpos/trpos_sim.h"

using namespace std::chrono_literals;
using sim::FavoritSim;

namespace {

class FavoritRegister : public FinishRegister {
public:
    static constexpr int kEqId = 4;
    static constexpr int kTerminalId = 104;
    static constexpr unsigned kTerminalNumber = 7;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"favorit.event", 100}, {"favorit.command", 4000}, {"favorit.idle", 4000},
                           {"trpos.answer_margin", 500}});
        pty = t.OpenSerialPty("COM104");
        ASSERT_TRUE(pty);
        terminal = AddTrPosTerminal(t, kTerminalId, kTerminalNumber);
        sim::TRPosSim::Reply approved;
        approved.slip = "CARD SLIP\r\nAPPROVED\r\n";
        terminal->Script({approved});
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 4;
        row.mode = 1;
        row.version = 1;
        row.portNumber = "COM104";
        row.paymTermId = kTerminalId;
        t.AddEquipment(row);
        // The server sells with kopecks: the register's extended commands.
        reg = std::make_unique<FavoritSim>(*pty, true);
        reg->SetIdentity("FAVRT123456789", "240101");
        t.WatchViolations(reg->ViolationRecord());
    }

    // The device has read the register's identity and the line is quiet.
    void Link(FinishTest& t) override {
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", kEqId)).rfind("OK:123456789\t1", 0) == 0; },
                            10s, 20ms));
        ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }, 5s));
    }

    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        reg->Queue(FavoritSim::Payment(12, 3, 1250, true));
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    // The register is told the payment is confirmed, and the cheque is printed on it.
    bool Answered(FinishTest&) override {
        const bool printed = reg->WaitFor([&] { return reg->Documents().size() == 1 && !reg->DocumentOpen(); }, 20s);
        bool confirmed = false;
        for (const std::string& a : reg->PaymentAnswers())
            confirmed = confirmed || (a.size() > 2 && uint8_t(a[1]) == 0x32 && a[2] == 1);
        EXPECT_TRUE(printed) << "the cheque was not printed";
        return confirmed && printed;
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                   " AND paymentType = 3 AND summa = 12.5", kEqId));
    }
    bool ServedAgain(FinishTest&) override {
        const size_t n = reg->Queued();
        reg->Queue(FavoritSim::GoodsRequest(1234, true));
        if (!reg->WaitReply(n)) return false;
        const std::string reply = reg->ReplyTo(n);
        // The goods record, with the milk's price.
        return reply.size() == 33 && uint8_t(reply[1]) == 0x82 && reply.substr(28, 4) == std::string("\xE2\x04\0\0", 4);
    }

    FavoritSim& Sim() { return *reg; }
    size_t TerminalRequests() const { return terminal->Requests().size(); }
    // The register's line dies (the simulator goes first).
    void HangUp() {
        reg.reset();
        pty->HangUp();
    }

private:
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<FavoritSim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
};

FinishCaseRegistrar g_favorit("Favorit, payment thread", [] { return std::make_unique<FavoritRegister>(); });

// The Favorit register alone, its card payment held at the terminal; the command's time-out is
// long, so a rebuild that waited for the register would show.
class FavoritPaymentTest : public FinishTest {
protected:
    FavoritRegister& Paying() {
        auto owned = std::make_unique<FavoritRegister>();
        FavoritRegister& reg = *owned;
        registers.emplace_back("Favorit", std::move(owned));
        reg.Add(*this);
        if (HasFatalFailure()) return reg;
        ShortenTimeouts({{"favorit.command", 60000}});
        StartServer();
        if (HasFatalFailure()) return reg;
        reg.Link(*this);
        reg.Begin(*this);
        return reg;
    }
};
SQL_BACKENDS(FavoritPaymentTest);

}  // namespace

// Goods with a discount of their own are answered in two steps: the quantity, then, on the
// register's next request, the goods with the discount. A rebuild between the two: the device made
// next answers the second step, and the sale the register then reports is of those goods.
TEST_P(FinishTest, AFavoritGoodsAnswerCutBetweenItsStepsGoesOnWithTheSecond) {
    auto owned = std::make_unique<FavoritRegister>();
    FavoritRegister& reg = *owned;
    registers.emplace_back("Favorit", std::move(owned));
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                          " typeMarker) VALUES ('', '5678', 'Хлеб', 30, 1, -10, 20, 0, 0, 0, 0)"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    FavoritSim& sim = reg.Sim();
    sim.HoldLineGoods(true);
    const size_t n = sim.Queued();
    sim.Queue(FavoritSim::GoodsRequest(5678, true) + FavoritSim::QuantityRecord(2, true));
    ASSERT_TRUE(sim.WaitReply(n));
    // The first step: no goods yet, a document opened and the line's quantity.
    const std::string first = sim.ReplyTo(n);
    ASSERT_EQ(first.size(), 9u + 9 + 17);
    EXPECT_EQ(uint8_t(first[18 + 1]), 0x8B);
    ASSERT_TRUE(sim.WaitFor([&] { return sim.LineGoodsHeld(); }));

    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    reg.Link(*this);
    sim.HoldLineGoods(false);
    ASSERT_TRUE(sim.WaitFor([&] { return sim.Documents().size() == 1 && !sim.DocumentOpen(); }));
    const sim::FavoritDocument doc = sim.Documents()[0];
    ASSERT_EQ(doc.lines.size(), 1u);
    EXPECT_EQ(doc.lines[0].price, 3000);
    EXPECT_EQ(doc.discounts, (std::vector<std::pair<uint8_t, int64_t>>{{0x14, 600}}));
    // The sale row is of the goods the first step found, once.
    EXPECT_TRUE(WaitFor([&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '5678'", reg.EqId())) == 1;
    }, 5s));
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '5678'", reg.EqId())), 1);
}

// The register's line dies while the terminal approves its payment: the answer can no longer reach
// it, so the device that ends does not wait for the register to take it (for the command's time-out,
// long here).
TEST_P(FavoritPaymentTest, AFavoritPaymentWhoseLineDiedHoldsNoRebuild) {
    FavoritRegister& reg = Paying();
    ASSERT_FALSE(HasFatalFailure());
    reg.HangUp();
    std::future<std::string> update = UpdateWhileHeld(reg.EqId());
    reg.Release(*this);
    ASSERT_EQ(update.wait_for(20s), std::future_status::ready) << "the rebuild waited for a line that died";
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// The register is away from the terminal's approval until after the rebuild, so it takes the
// payment's answer late: the device that ends waits only for the terminal (not for the command's
// time-out, long here), and the device made next tells the register and prints the cheque. The
// terminal is asked once and the row is written once.
TEST_P(FavoritPaymentTest, AFavoritPaymentAnswerTakenAfterTheRebuildComesFromTheDeviceMadeNext) {
    FavoritRegister& reg = Paying();
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().SetSilent(true);
    std::future<std::string> update = UpdateWhileHeld(reg.EqId());
    reg.Release(*this);
    ASSERT_EQ(update.wait_for(20s), std::future_status::ready) << "the rebuild waited for the register";
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_TRUE(reg.Sim().Documents().empty());
    reg.Sim().SetSilent(false);
    reg.Link(*this);
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(reg.Recorded(*this), 1);
    EXPECT_EQ(reg.TerminalRequests(), 1u);
    EXPECT_TRUE(reg.ServedAgain(*this));
}
