// Two registers giving one identity, each on a row and cable of its own (the family files add them
// with a TwinPaymentCaseRegistrar), the second taken for the first moved while the first's card
// payment runs or is owed, and then told apart by what the lines say.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <future>

#include "common/format.h"

using namespace std::chrono_literals;

namespace {

// The first's row made again (EQ_UPDATE) while the terminal holds its payment: its old device ends
// and the new one waits to be made (until Let), so the approval comes when no line carries it.
class RowMadeAgain {
public:
    RowMadeAgain(FinishTest& t, int eqId) : m_t(t) {
        t.HoldPoint(kMade);
        m_update = std::async(std::launch::async, [&t, eqId] { return t.Reply(Format("EQ_UPDATE:%d", eqId)); });
    }
    ~RowMadeAgain() { m_t.ReleasePoint(kMade); }
    RowMadeAgain(const RowMadeAgain&) = delete;
    RowMadeAgain& operator=(const RowMadeAgain&) = delete;
    // The old device has ended and the new one is not made yet.
    bool Between() { return m_t.WaitPointHeld(kMade); }
    // The new device is made: the update's reply.
    std::string Let() {
        m_t.ReleasePoint(kMade);
        return m_update.get();
    }

private:
    static constexpr const char* kMade = "eqenum.create";
    FinishTest& m_t;
    std::future<std::string> m_update;
};

// The terminal approves the first's payment while its row is made again (`made`): the approval
// comes when no line carries it.
void ApprovedWhileMadeAgain(FinishTest& t, TwinPaymentRegister& reg, RowMadeAgain& made) {
    ASSERT_TRUE(made.Between()) << "the first's row was not made again";
    reg.Abandon();
    reg.Release(t);
    ASSERT_TRUE(WaitFor([&] { return reg.Recorded(t) == 1; }, 10s)) << "not approved";
}

// While it lives, no device tells its register unasked what the conversation owes it.
class Untold {
public:
    Untold(FinishTest& t, TwinPaymentRegister& reg) : m_t(t), m_reg(reg) { reg.HoldTelling(t); }
    ~Untold() { m_reg.LetTelling(m_t); }
    Untold(const Untold&) = delete;
    Untold& operator=(const Untold&) = delete;

private:
    FinishTest& m_t;
    TwinPaymentRegister& m_reg;
};

// The second pays 12.50 of its own while the first's approval is owed: it is told its own alone,
// the terminal asked once for it, and the first's approval not dropped.
void SecondPaysItsOwn(FinishTest& t, TwinPaymentRegister& reg, size_t requests) {
    EXPECT_TRUE(reg.TwinPays(t, 1250)) << "the second was not told its own payment";
    EXPECT_EQ(reg.TwinTold(2500), 0) << "the first's approval told to the second";
    EXPECT_EQ(reg.TerminalRequests(), requests + 1) << "the second's own payment asked once";
    EXPECT_FALSE(t.ApprovalDropLogged(reg.EqId(), "25.00")) << "the first's approval dropped";
}

// Once the second has paid 12.50 of its own, the first is told its own approval once, nothing of
// it reached the second, each payment was asked of the terminal once, and no approval was dropped.
void FirstToldOnce(FinishTest& t, TwinPaymentRegister& reg, size_t requests) {
    EXPECT_TRUE(reg.ToldAgain(t)) << "the first was not told its approval";
    EXPECT_EQ(reg.TwinTold(2500), 0) << "the first's approval told to the second";
    EXPECT_EQ(reg.FirstsChequesOnTwin(), 0) << "the first's cheque printed by the second";
    EXPECT_EQ(reg.TerminalRequests(), requests + 1) << "the second's own payment asked once";
    EXPECT_EQ(reg.Recorded(t), 1);
    EXPECT_FALSE(t.ApprovalDropLogged(reg.EqId(), "25.00"));
    EXPECT_FALSE(t.ApprovalDropLogged(reg.TwinEqId(), "25.00"));
}

// The first's row's device is made and the first says who it is there: it is told once.
void FirstToldOnItsNewDevice(FinishTest& t, TwinPaymentRegister& reg, size_t requests, RowMadeAgain& made) {
    EXPECT_EQ(made.Let(), "OK:");
    reg.Link(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    FirstToldOnce(t, reg, requests);
}

// The first asks a card payment of 25.00, which the terminal holds; the second says who it is
// meanwhile and is taken for the first moved: its device goes on with the first's payment, since
// one register has one card payment (a request of the second meanwhile is refused, where the case
// can have it asked before the first says who it is again). The first then says who it is again
// on its line while the second's device still serves the second: two registers, the payment the
// first's. The first's row is made again while the terminal holds it, so the approval comes when
// no line carries it and stays owed. The second pays 12.50 of its own and is never told the first's
// approval nor prints its cheque; the first, on its row's device made next, is told its own once.
// The terminal is asked once a payment, and no approval is dropped.
void PartedTwins(FinishTest& t, TwinPaymentRegister& reg, size_t requests) {
    reg.PlugTwin(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (reg.AsksBeforeParted()) {
        EXPECT_TRUE(reg.TwinRefused(t, 1250)) << "the second's request, joined to the first's payment";
        EXPECT_EQ(reg.TerminalRequests(), requests) << "a second terminal request for one register";
        EXPECT_EQ(Occurrences(t.LogText(), "отвечает на двух линиях"), 0u);
    }
    reg.SaysWhoAgain(t);
    EXPECT_TRUE(WaitFor([&] { return Occurrences(t.LogText(), "отвечает на двух линиях") == 1u; }, 10s))
        << "not taken for two registers";

    RowMadeAgain made(t, reg.EqId());
    ApprovedWhileMadeAgain(t, reg, made);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(reg.TwinPays(t, 1250)) << "the second was not told its own payment";
    EXPECT_EQ(reg.TwinTold(2500), 0) << "the first's approval told to the second";

    FirstToldOnItsNewDevice(t, reg, requests, made);
}

// The first's row is made again while the terminal holds its 25.00, so the approval comes when no
// line carries it and stays owed; the second is then said on its cable and taken for the first
// moved, its device going on with that approval. It pays 12.50 of its own (asked before its device
// tells it anything unasked): another amount, which may be another register's, so the approval
// stays the first's. The second is told its own alone, the first, on its row's device made next,
// its own once; the terminal is asked once a payment, and no approval is dropped.
void OwedTwins(FinishTest& t, TwinPaymentRegister& reg, size_t requests) {
    RowMadeAgain made(t, reg.EqId());
    ApprovedWhileMadeAgain(t, reg, made);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    {
        Untold untold(t, reg);
        reg.PlugTwin(t);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        SecondPaysItsOwn(t, reg, requests);
    }
    FirstToldOnItsNewDevice(t, reg, requests, made);
}

// The second is said while the first's 25.00 is held and goes on with it, taken for the first
// moved; the first's row is made again meanwhile, so the approval comes when no line carries it.
// The first, back on its row's device made next, says who it is there: that device goes on with
// the approval, the second's with it too (one payment per register). The second then pays 12.50
// of its own: the approval stays the first's, which is told it once.
void OwedTwinsFirstBack(FinishTest& t, TwinPaymentRegister& reg, size_t requests) {
    reg.PlugTwin(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    RowMadeAgain made(t, reg.EqId());
    ApprovedWhileMadeAgain(t, reg, made);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    {
        Untold untold(t, reg);
        EXPECT_EQ(made.Let(), "OK:");
        reg.Link(t);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        SecondPaysItsOwn(t, reg, requests);
    }
    FirstToldOnce(t, reg, requests);
}

// The family's registers added and the first's payment of 25.00 held at the terminal, then the
// turn (given the terminal's requests so far, the held one included).
void Twins(FinishTest& t, const std::string& family, void (*turn)(FinishTest&, TwinPaymentRegister&, size_t)) {
    const std::vector<TwinPaymentCase>& cases = TwinPaymentCases();
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const TwinPaymentCase& k) { return k.name == family; });
    ASSERT_NE(c, cases.end()) << family;
    const std::unique_ptr<TwinPaymentRegister> reg = c->make();
    reg->Add(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The clock alone would call them two at once: it is the payment that joins them.
    t.ShortenTimeouts({{"register.twin", 60000}, {"eqenum.finish", 300}});
    t.StartServer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    reg->Link(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    reg->Begin(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    struct Held {
        FinishTest& t;
        TwinPaymentRegister& reg;
        ~Held() {
            if (::testing::Test::HasFailure()) reg.Release(t);
        }
    } held{t, *reg};
    turn(t, *reg, reg->TerminalRequests());
    t.StopTable();
}

}  // namespace

// One case a family: a case that fails ends its own test alone.
#define TWIN_PAYMENT_CASE(test, family) \
    TEST_P(FinishTest, test) { Twins(*this, family, PartedTwins); }
TWIN_PAYMENT_CASE(TwoVm8119sOfOneNumberArePartedAndEachIsToldItsOwnPaymentOnce, "VM 8119")
TWIN_PAYMENT_CASE(TwoCeqlsOfOneNumberArePartedAndEachIsToldItsOwnPaymentOnce, "CEQL")
#undef TWIN_PAYMENT_CASE
#define OWED_TWIN_CASE(test, family) \
    TEST_P(FinishTest, test) { Twins(*this, family, OwedTwins); }
OWED_TWIN_CASE(AVm8119OfTheSameNumberPayingAnotherAmountLeavesTheFirstItsOwedApproval, "VM 8119")
OWED_TWIN_CASE(ACeqlOfTheSameNumberPayingAnotherAmountLeavesTheFirstItsOwedApproval, "CEQL")
#undef OWED_TWIN_CASE
TEST_P(FinishTest, ASecondCeqlPayingAnotherAmountOnceTheFirstIsBackOnItsRowLeavesTheFirstItsApproval) {
    Twins(*this, "CEQL", OwedTwinsFirstBack);
}
