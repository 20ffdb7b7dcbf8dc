// Two registers giving one identity, each on a row and cable of its own (the family files add them
// with a TwinPaymentCaseRegistrar), the second taken for the first moved while the first's card
// payment runs, and then told apart by what the first's line says.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <future>

#include "common/format.h"

using namespace std::chrono_literals;

namespace {

// The first asks a card payment of 25.00, which the terminal holds; the second says who it is
// meanwhile and is taken for the first moved: its device goes on with the first's payment, since
// one register has one card payment (a request of the second meanwhile is refused, where the case
// can have it asked before the first says who it is again). The first then says who it is again
// on its line while the second's device still serves the second: two registers, the payment the
// first's. The first's row is made again while the terminal holds it, so the approval comes when
// no line carries it and stays owed. The second pays 12.50 of its own and is never told the first's
// approval nor prints its cheque; the first, on its row's device made next, is told its own once.
// The terminal is asked once a payment, and no approval is dropped.
void PartedTwins(FinishTest& t, const std::string& family) {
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
    // The held request included.
    const size_t requests = reg->TerminalRequests();
    struct Held {
        FinishTest& t;
        TwinPaymentRegister& reg;
        ~Held() {
            if (::testing::Test::HasFailure()) reg.Release(t);
        }
    } held{t, *reg};

    reg->PlugTwin(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (reg->AsksBeforeParted()) {
        EXPECT_TRUE(reg->TwinRefused(t, 1250)) << "the second's request, joined to the first's payment";
        EXPECT_EQ(reg->TerminalRequests(), requests) << "a second terminal request for one register";
        EXPECT_EQ(Occurrences(t.LogText(), "отвечает на двух линиях"), 0u);
    }
    reg->SaysWhoAgain(t);
    EXPECT_TRUE(WaitFor([&] { return Occurrences(t.LogText(), "отвечает на двух линиях") == 1u; }, 10s))
        << "not taken for two registers";

    const char* const made = "eqenum.create";
    t.HoldPoint(made);
    auto update = std::async(std::launch::async, [&] { return t.Reply(Format("EQ_UPDATE:%d", reg->EqId())); });
    struct Let {
        FinishTest& t;
        const char* point;
        ~Let() { t.ReleasePoint(point); }
    } let{t, made};
    ASSERT_TRUE(t.WaitPointHeld(made)) << "the first's row was not made again";
    reg->Abandon();
    reg->Release(t);
    ASSERT_TRUE(WaitFor([&] { return reg->Recorded(t) == 1; }, 10s)) << "not approved";
    EXPECT_TRUE(reg->TwinPays(t, 1250)) << "the second was not told its own payment";
    EXPECT_EQ(reg->TwinTold(2500), 0) << "the first's approval told to the second";

    t.ReleasePoint(made);
    EXPECT_EQ(update.get(), "OK:");
    reg->Link(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(reg->ToldAgain(t)) << "the first was not told its approval";
    EXPECT_EQ(reg->TwinTold(2500), 0) << "the first's approval told to the second";
    EXPECT_EQ(reg->FirstsChequesOnTwin(), 0) << "the first's cheque printed by the second";
    EXPECT_EQ(reg->TerminalRequests(), requests + 1) << "the second's own payment asked once";
    EXPECT_EQ(reg->Recorded(t), 1);
    EXPECT_FALSE(t.ApprovalDropLogged(reg->EqId(), "25.00"));
    EXPECT_FALSE(t.ApprovalDropLogged(reg->TwinEqId(), "25.00"));
    t.StopTable();
}

}  // namespace

// One case a family: a case that fails ends its own test alone.
#define TWIN_PAYMENT_CASE(test, family) \
    TEST_P(FinishTest, test) { PartedTwins(*this, family); }
TWIN_PAYMENT_CASE(TwoVm8119sOfOneNumberArePartedAndEachIsToldItsOwnPaymentOnce, "VM 8119")
TWIN_PAYMENT_CASE(TwoCeqlsOfOneNumberArePartedAndEachIsToldItsOwnPaymentOnce, "CEQL")
#undef TWIN_PAYMENT_CASE
