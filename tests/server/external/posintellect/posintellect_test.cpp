// The POS-Интеллект video feed inside the server's equipment table: receipt events of the
// registers linked to it reach the receiver on loopback as XML blocks.
#include <gtest/gtest.h>

#include <memory>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/device/device_hooks.h"
#include "server/external/posintellect/s_posintellect.h"
#include "tests/server/external/video_fixture.h"
#include "tests/sim/posintellect/posintellect_sim.h"
#include "tests/sim/tarvis/tarvis_sim.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Drives a video feed from two sides: a simulated till whose history is pulled by a server
// command, and a bare register that is notified directly with an event code and a record. Start
// creates the receiver first and then the feed that points at its port, so each test calls it
// before raising any event. Sending runs apart from the notifying call, so tests poll the
// receiver's blocks or the feed's queue length instead of looking at once. Later tests cover
// amounts without pennies, a receiver that goes away, and the limit of the queue.
constexpr int kVideoId = 34;

class PosIntellectTest : public VideoFeedTest<sim::PosIntellectSim> {
protected:
    void SetUp() override {
        VideoFeedTest::SetUp();
        // A skip or fatal failure in the base SetUp only leaves that function, so it has to be
        // checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The angle brackets in the name are there to show up as &lt; and &gt; in the sale block.
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '1234', 'Молоко <1л>', 12.5, 2, 10, 0, 0, 0, 0)"));
    }

    // The feed, a cashier program linked to it and a bare register linked to it.
    void Start(bool udp = false, bool penny = true, int port = 0) {
        // Made before the row, which needs its port. It is made even when a test passes another
        // port; the feed then just does not point at it.
        video = std::make_unique<sim::PosIntellectSim>(udp);
        FamilyRow row = LoopbackRow(kVideoId, 34, kModeVideoTerminal, port ? port : video->Port());
        if (udp) row.portNumber = "UDP";
        StartFeed(row, penny);
    }

    // Gives back whatever has arrived after at most 5 seconds, which may be fewer than n, so
    // callers assert the size before they index.
    std::vector<std::string> WaitBlocks(size_t n) {
        WaitFor([&] { return video->Blocks().size() >= n; }, 5s);
        return video->Blocks();
    }
};

// One history line as the till sends it, amounts with two decimals and the quantity with three.
// The flag is the payment type in a payment line: 3 comes out as Кредитная карта. The fixed "3"
// near the end is the cashier, seen later as user_id.
std::string Record(int receipt, int operation, const std::string& code, double price, double q, double sum,
                   int flag = 0) {
    return sim::TarvisSim::Fields({"1", "2024-03-15", "10:20:30", "0", std::to_string(receipt),
                                   std::to_string(operation), code, "x", Format("%.2f", price), Format("%.3f", q),
                                   Format("%.2f", sum), "2", std::to_string(flag), "0", "0", "", "3", "TILL", "", ""});
}

// An empty subclass forms a parameterized suite of its own, so its test gets a different set of
// databases from the rest.
class PosIntellectBackends : public PosIntellectTest {};

// Two history lines, a sale and a payment, become four blocks: the feed also gets a receipt start
// before the sale and a receipt end after the payment.
TEST_P(PosIntellectBackends, AReceiptOfALinkedRegisterReachesTheVideoSystem) {
    Start();
    till->AddHistory(Record(7, 1, "1234", 12.5, 2, 25));
    till->AddHistory(Record(7, 4, "", 0, 0, 25, 3));
    ASSERT_EQ(Command("GET_HISTORY:30"), "OK:");
    const std::vector<std::string> blocks = WaitBlocks(4);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], "<FunctionNumber>51</FunctionNumber>\r\n<FunctionName>Начало чека</FunctionName>\r\n");
    // The name comes from the plu table, not from the till, whose line says "x". The total is 2 ×
    // 12.50 = 25.00.
    EXPECT_EQ(blocks[1],
              "<FunctionNumber>53</FunctionNumber>\r\n<FunctionName>Продажа товара</FunctionName>\r\n"
              "<item_id>1234</item_id>\r\n<item_name>Молоко &lt;1л&gt;</item_name>\r\n<item_price>12.50</item_price>\r\n"
              "<item_quantity>2.000</item_quantity>\r\n<item_total>25.00</item_total>\r\n"
              "<ItemDepartment>2</ItemDepartment>\r\n");
    EXPECT_EQ(blocks[2],
              "<FunctionNumber>58</FunctionNumber>\r\n<FunctionName>Оплата</FunctionName>\r\n"
              "<PaymentName>Кредитная карта</PaymentName>\r\n<receipt_amount>25.00</receipt_amount>\r\n");
    // The closing block carries the receipt number 7 as global and turns the till's 2024-03-15
    // into 15.03.2024.
    EXPECT_EQ(blocks[3],
              "<FunctionNumber>60</FunctionNumber>\r\n<FunctionName>Конец чека</FunctionName>\r\n"
              "<global>7</global>\r\n<date>15.03.2024 10:20:30</date>\r\n<user_id>3</user_id>\r\n");
    EXPECT_EQ(Command("GET_INFO:34"), "OK:POS-ИНТЕЛЛЕКТ\t1\tВТ \"POS-Интеллект\"");
    EXPECT_EQ(Command("SEND_PLU:34"), "ERROR:Команда не поддерживается данным устройством");
}

SQL_BACKENDS(PosIntellectBackends);

TEST_P(PosIntellectTest, EachEventHasItsBlock) {
    Start(true);
    struct Case {
        int code;
        double summa;
        int paymentType;
        const char* plu;
        const char* expected;   // the block after its function number line
    };
    // The sign of the sum picks the wording for some codes: 4 is a discount at -5 and a surcharge
    // at 2, 8 is change at -5 and a payment at 5. Payment type 7 has no name, so its element stays
    // empty but present.
    const Case cases[] = {
        {2, 0, 0, "", "<FunctionName>Чек возврата</FunctionName>\r\n<return>1</return>\r\n"},
        {3, 3, 0, "", "<FunctionName>Продажа товара</FunctionName>\r\n<item_id></item_id>\r\n"
                      "<item_name>Наличные</item_name>\r\n<item_price>0.00</item_price>\r\n"
                      "<item_quantity>0.000</item_quantity>\r\n<item_total>3.00</item_total>\r\n"
                      "<ItemDepartment>0</ItemDepartment>\r\n"},
        {4, -5, 0, "1234", "<FunctionName>Скидка на позицию чека</FunctionName>\r\n<item_name>Скидка</item_name>\r\n"
                           "<item_quantity>0.000</item_quantity>\r\n<item_id>1234</item_id>\r\n"
                           "<item_total>-5.00</item_total>\r\n<item_discount>-5.00</item_discount>\r\n"},
        {4, 2, 0, "1234", "<FunctionName>Надбавка на позицию чека</FunctionName>\r\n<item_name>Надбавка</item_name>\r\n"
                          "<item_quantity>0.000</item_quantity>\r\n<item_id>1234</item_id>\r\n"
                          "<item_total>2.00</item_total>\r\n<item_discount>2.00</item_discount>\r\n"},
        {5, 0, 0, "", "<FunctionName>Отмена или сторно позиции в чеке</FunctionName>\r\n"},
        {6, 40, 0, "", "<FunctionName>Промежуточный итог</FunctionName>\r\n<TicketSumma>40.00</TicketSumma>\r\n"},
        {7, -1, 0, "", "<FunctionName>Скидка на итог по чеку</FunctionName>\r\n"
                       "<receipt_discount>-1.00</receipt_discount>\r\n"},
        {8, -5, 0, "", "<FunctionName>Сдача</FunctionName>\r\n<PaymentName>Наличные</PaymentName>\r\n"
                       "<receipt_amount>-5.00</receipt_amount>\r\n"},
        {8, 5, 7, "", "<FunctionName>Оплата</FunctionName>\r\n<PaymentName></PaymentName>\r\n"
                      "<receipt_amount>5.00</receipt_amount>\r\n"},
        {9, 0, 0, "", "<FunctionName>Отмена чека</FunctionName>\r\n<cancel>1</cancel>\r\n"},
        {11, -20, 0, "", "<FunctionName>Выплата</FunctionName>\r\n<item_name>Выплата</item_name>\r\n"
                         "<item_quantity>0.000</item_quantity>\r\n<item_total>-20.00</item_total>\r\n"},
        {12, 0, 0, "", "<FunctionName>X - Отчет</FunctionName>\r\n"},
        {13, 0, 0, "", "<FunctionName>Z - Отчет</FunctionName>\r\n"},
        {14, 0, 0, "", "<FunctionName>Авторизация кассира</FunctionName>\r\n"},
        {15, 0, 0, "", "<FunctionName>Авторизация клиента</FunctionName>\r\n"},
    };
    for (const Case& c : cases) {
        HistoryRecord r;
        r.summa = c.summa;
        r.paymentType = uint8_t(c.paymentType);
        r.plu = c.plu;
        reg->NotifyLinked(c.code, &r);
    }
    reg->NotifyLinked(99, nullptr);   // not an event: an empty block
    // The extra one is the block of code 99. Blocks are compared by position, so the order of
    // arrival must match the order of the cases.
    const std::vector<std::string> blocks = WaitBlocks(std::size(cases) + 1);
    ASSERT_EQ(blocks.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].code);
        // The function number is the event code plus 50, for example 2 gives 52 and 15 gives 65.
        EXPECT_EQ(blocks[i], Format("<FunctionNumber>%d</FunctionNumber>\r\n", cases[i].code + 50) + cases[i].expected);
    }
    EXPECT_EQ(blocks.back(), "");
}

// With the penny flag off, 123.4 is sent as 123.
TEST_P(PosIntellectTest, WithoutPenniesAmountsCarryNoDecimals) {
    Start(false, false);
    HistoryRecord r;
    r.summa = 123.4;
    reg->NotifyLinked(6, &r);
    const std::vector<std::string> blocks = WaitBlocks(1);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_NE(blocks[0].find("<TicketSumma>123</TicketSumma>"), std::string::npos);
}

TEST_P(PosIntellectTest, ASystemThatGoesAwayLosesItsEventsButGetsTheNextOnes) {
    Start();
    reg->NotifyLinked(12, nullptr);
    // Waiting for this block proves the feed works before the receiver is taken away.
    ASSERT_EQ(WaitBlocks(1).size(), 1u);
    video->GoAway();
    for (int i = 0; i < 5; ++i) reg->NotifyLinked(14, nullptr);
    auto feed = std::dynamic_pointer_cast<CSPosIntellect>(FindLinkedDevice(kVideoId));
    ASSERT_TRUE(feed);
    // The queue empties although nobody receives: events that cannot be delivered are dropped, not
    // held for a retry.
    EXPECT_TRUE(WaitFor([&] { return feed->EventsWaiting() == 0; }, 5s));
    video->Resume();
    // The condition raises a new event on each poll, because one sent too early may still be lost.
    // Code 13 shows as 63, which tells it from the earlier 62 and 64.
    EXPECT_TRUE(WaitFor([&] {
        reg->NotifyLinked(13, nullptr);
        const auto blocks = video->Blocks();
        return !blocks.empty() && blocks.back().find("<FunctionNumber>63") != std::string::npos;
    }, 5s, 100ms));
}

TEST_P(PosIntellectTest, AtMostAHundredEventsWait) {
    // A peer that never completes a connection holds the sender on each event for the connect's
    // time-out, shortened here alone: elsewhere a connect the loaded machine finishes late would
    // drop the block it was made for.
    ShortenTimeouts({{"clientsocket.connect", 300}});
    sim::SilentTcpPeer silent;
    Start(false, true, silent.Port());
    auto feed = std::dynamic_pointer_cast<CSPosIntellect>(FindLinkedDevice(kVideoId));
    ASSERT_TRUE(feed);
    reg->NotifyLinked(12, nullptr);
    // An empty queue means the sender has taken the first event and is held up connecting. Without
    // this wait that event could still be counted among the ones below.
    ASSERT_TRUE(WaitFor([&] { return feed->EventsWaiting() == 0; }, 5s));
    // These calls and the count after them must fit into the 300 ms connect time-out; if the
    // sender took another event after the loop, the count would be 99.
    for (int i = 0; i < 150; ++i) reg->NotifyLinked(13, nullptr);
    // Of the 150 events 100 stay queued and 50 are discarded; which ones is not checked.
    EXPECT_EQ(feed->EventsWaiting(), 100u);
}

// Covers only the tests declared on PosIntellectTest itself; the suite derived from it needs its
// own instantiation.
INSTANTIATE_TEST_SUITE_P(Sqlite, PosIntellectTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
