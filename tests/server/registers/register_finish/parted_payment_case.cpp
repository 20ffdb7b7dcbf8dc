// Two registers of one family giving one identity on rows of their own that share a terminal (the
// family files add them with a OneIdentityPairRegistrar): the second, taken for the first moved
// while the first's card payment runs, asks a payment of its own, which joins the first's; then
// the first's line says who it is again, and the two are parted.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"

using namespace std::chrono_literals;

namespace {

const char kTwins[] = "отвечает на двух линиях";
const char kApprovalDropped[] = "не получена регистратором";

// Both registers on their rows, the first's card payment held at the terminal, the second taken
// for the first moved. The clock alone would call the two registers two at once (a long
// `register.twin`): it is the running payment that joins them.
void Started(FinishTest& t, OneIdentityPair& pair) {
    t.ShortenTimeouts({{"register.twin", 60000}});
    pair.First().Add(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pair.AddSecond(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.StartServer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pair.First().Link(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pair.First().Begin(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pair.SecondComes(t);
}

// The family's turn, once Started. The terminal is asked once for the first's payment; the first's line saying who it is again parts them (the log names both lines
// once). The payment stays with the first, which is told it; the second is refused what it asked
// meanwhile (no terminal was asked for it), is never told the first's outcome, asks again and is
// told its own. One terminal request and one row for each payment.
void PartedTurn(FinishTest& t, OneIdentityPair& pair) {
    EXPECT_TRUE(pair.SecondAsksBesideTheRunningPayment(t)) << "the second's request did not join the payment";
    EXPECT_EQ(pair.TerminalRequests(), 1u);
    EXPECT_EQ(Occurrences(t.LogText(), kTwins), 0u);

    pair.FirstSaysWhoItIs(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(WaitFor([&] { return Occurrences(t.LogText(), kTwins) == 1u; }, 10s)) << "not taken for two registers";
    EXPECT_TRUE(pair.SecondRefused(t)) << "the second register's request was not refused";
    pair.First().Release(t);
    EXPECT_TRUE(pair.FirstTold(t)) << "the first register was not told its payment";
    EXPECT_EQ(pair.SecondApprovalsTold(), 0) << "the first's outcome told to the second";
    EXPECT_EQ(pair.TerminalRequests(), 1u);

    EXPECT_TRUE(pair.SecondPaysAgain(t)) << "the second register was not told its own payment";
    EXPECT_EQ(pair.TerminalRequests(), 2u);
    EXPECT_EQ(pair.FirstApprovalsTold(), 1);
    EXPECT_EQ(pair.SecondApprovalsTold(), 1);
    EXPECT_EQ(pair.FirstsRows(t), 1);
    EXPECT_EQ(pair.SecondsRows(t), 1);
    EXPECT_EQ(Occurrences(t.LogText(), kTwins), 1u);
}

// Once Started, the first's payment is approved while its register is silent; the second then
// asks a payment of another amount. That may be another register giving the same identity, so the
// approval stays the first's: the second's payment is its own, asked of the terminal once and told
// to it alone, and nothing is dropped.
void SecondPaysAnotherBesideTheOwed(FinishTest& t, OneIdentityPair& pair) {
    pair.ReleaseUntold(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] {
        const std::shared_ptr<ICashReg> device = t.Device(pair.First().EqId());
        return device && device->Conversation()->ApprovalOwed().has_value();
    }, 20s, 5ms)) << "the first's approval is not owed";

    EXPECT_TRUE(pair.SecondPaysAnother(t)) << "the second register was not told its own payment";
    EXPECT_EQ(pair.TerminalRequests(), 2u);
    EXPECT_EQ(pair.SecondApprovalsTold(), 1);
    EXPECT_EQ(pair.FirstApprovalsTold(), 0);
    EXPECT_EQ(Occurrences(t.LogText(), kApprovalDropped), 0u) << "the first's approval dropped";
}

// Then the first's line says who it is: the first is told its approval once.
void OwedTurn(FinishTest& t, OneIdentityPair& pair) {
    SecondPaysAnotherBesideTheOwed(t, pair);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    pair.FirstSaysWhoItIs(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(pair.FirstTold(t)) << "the first register was not told its payment";
    EXPECT_EQ(pair.FirstApprovalsTold(), 1);
    EXPECT_EQ(pair.SecondApprovalsTold(), 1);
    EXPECT_EQ(pair.TerminalRequests(), 2u);
    EXPECT_EQ(pair.FirstsRows(t), 1);
    EXPECT_EQ(pair.SecondsRows(t), 1);
    EXPECT_EQ(Occurrences(t.LogText(), kApprovalDropped), 0u) << "the first's approval dropped";
}

// Or the first never comes back: its approval stays owed to it until the stop, which logs it once
// with the first's row.
void LeftAtTheStop(FinishTest& t, OneIdentityPair& pair) {
    EXPECT_EQ(Occurrences(t.LogText(), kApprovalDropped), 1u);
    EXPECT_EQ(Occurrences(t.LogText(), Format("Оборудование %d: одобренная оплата", pair.First().EqId())), 1u)
        << "not logged with the first's row";
}

// The family's pair Started, the turn, the table's end, then `stopped` when given.
void Parted(FinishTest& t, const std::string& family, void (*turn)(FinishTest&, OneIdentityPair&),
            void (*stopped)(FinishTest&, OneIdentityPair&) = nullptr) {
    const std::vector<OneIdentityPairCase>& cases = OneIdentityPairCases();
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const OneIdentityPairCase& k) { return k.name == family; });
    ASSERT_NE(c, cases.end()) << family;
    // A conversation an earlier test's device left under the same identity is no register's here.
    DropConversations();
    // The registers outlive the server.
    const std::unique_ptr<OneIdentityPair> pair = c->make();
    {
        // The terminal lets the first's payment go before the table ends when a turn failed.
        struct Held {
            FinishTest& t;
            OneIdentityPair& pair;
            ~Held() {
                if (::testing::Test::HasFailure()) pair.First().Release(t);
            }
        } held{t, *pair};
        Started(t, *pair);
        if (!::testing::Test::HasFatalFailure()) turn(t, *pair);
    }
    t.StopTable();
    if (stopped && !::testing::Test::HasFatalFailure()) stopped(t, *pair);
}

}  // namespace

// One case a family: a turn that fails ends its own test alone.
#define PARTED_CASE(test, family) \
    TEST_P(FinishTest, test) { Parted(*this, family, PartedTurn); }
PARTED_CASE(ASecondFavoritWhosePaymentJoinedTheFirstsIsToldItsOwnOnceTheyArePartedAsTwo, "Favorit")
PARTED_CASE(ASecondBst003WhosePaymentJoinedTheFirstsIsToldItsOwnOnceTheyArePartedAsTwo, "BST-003")
PARTED_CASE(ASecondPos6200WhosePaymentJoinedTheFirstsIsToldItsOwnOnceTheyArePartedAsTwo, "Pos6200")
#undef PARTED_CASE
#define OWED_CASE(test, family) \
    TEST_P(FinishTest, test) { Parted(*this, family, OwedTurn); }
OWED_CASE(ASecondFavoritAskingAnotherAmountLeavesTheFirstItsOwedApproval, "Favorit")
OWED_CASE(ASecondBst003AskingAnotherAmountLeavesTheFirstItsOwedApproval, "BST-003")
OWED_CASE(ASecondPos6200AskingAnotherAmountLeavesTheFirstItsOwedApproval, "Pos6200")
#undef OWED_CASE
TEST_P(FinishTest, AnApprovalLeftOwedToTheFirstBst003WhenTheSecondAskedAnotherAmountIsLoggedAtTheStop) {
    Parted(*this, "BST-003", SecondPaysAnotherBesideTheOwed, LeftAtTheStop);
}
