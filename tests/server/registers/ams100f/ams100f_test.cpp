// The AMS-100F register end to end: the register simulator on a pty, the server's device in a
// real equipment table behind the control server, history and stock in a real database.
#include "tests/server/registers/ams100f/ams100f_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/format.h"
#include "common/timeouts.h"
#include "platform/line_record.h"
#include "platform/serial_port.h"
#include "platform/unique_fd.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 11";

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

// The goods answer: 0x10, 18 name bytes, price in hundredths (32-bit big-endian), department digit.
std::string GoodsAnswer(const std::string& name, uint32_t hundredths, char department) {
    std::string s(1, '\x10');
    std::string field = name;
    field.resize(18, ' ');
    s += field;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((hundredths >> shift) & 0xFF));
    s.push_back(department);
    return s;
}

// True when `expected` appears in `seen` in this order (other requests may come between).
bool InOrder(const std::vector<std::string>& seen, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& r : seen)
        if (at < expected.size() && r == expected[at]) ++at;
    return at == expected.size();
}

// A frame as a server sends it: length, data, inverted sum of length and data.
std::string Framed(const std::string& data) {
    unsigned sum = unsigned(data.size());
    for (char c : data) sum += uint8_t(c);
    return char(data.size()) + data + char(~sum & 0xFF);
}

// The server's end of the register's port, driven by hand to break the protocol.
class HandPort {
public:
    // It keeps the line's record of parities as the server's port does, for the simulator.
    explicit HandPort(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)), m_record(OpenLineRecord(path)) {}
    bool Valid() const { return m_fd.Get() >= 0; }
    // parity: 3 mark (address), 4 space (data).
    void Send(uint8_t parity, const std::string& bytes) {
        SerialSettings settings;
        settings.parity = parity;
        ASSERT_EQ(ApplySerialSettings(m_fd.Get(), settings), 0);
        ASSERT_EQ(::write(m_fd.Get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        if (m_record) WriteLineRecord(m_record.Get(), parity, bytes.size(), settings.baudRate);
    }
    std::string Read(std::chrono::milliseconds limit) {
        pollfd p{m_fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return {};
        char buffer[256];
        const ssize_t n = ::read(m_fd.Get(), buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

private:
    UniqueFd m_fd;
    UniqueFd m_record;
};

}  // namespace

std::string Ams100Test::Trace() {
    std::string s;
    for (const std::string& r : reg->Requests()) s += sim::Hex(r) + " | ";
    return s;
}

TEST_P(Ams100Test, LinkAddressesPollsAndTellsTheRegisterTheServersMode) {
    StartServer();
    WaitReady();
    ASSERT_TRUE(reg->WaitForRequest([](const std::string& r) { return r == Bytes({0x12, 0x01}); }));
    const auto requests = reg->Requests();
    ASSERT_FALSE(requests.empty());
    // The first frame resynchronises after the silence of the start.
    EXPECT_EQ(requests[0], Bytes({0x0A, 0x00}));
    // The register said mode 0: the server tells it its own mode.
    EXPECT_TRUE(InOrder(requests, {Bytes({0x12, 0x01})}));
    // Identities read from variant 1's addresses, before the first poll.
    EXPECT_TRUE(InOrder(requests, {Bytes({0x06, 0x1C, 0x4A, 4}), Bytes({0x06, 0xDB, 0x4A, 3}), "\x0E"}));
    // A poll is length, 0x0E and the inverted sum.
    ASSERT_TRUE(reg->WaitForRequest([](const std::string& r) { return r == "\x0E"; }));
    bool pollFrame = false;
    for (const std::string& f : reg->RawFrames()) pollFrame = pollFrame || f == Bytes({0x01, 0x0E, 0xF0});
    EXPECT_TRUE(pollFrame);
    EXPECT_EQ(client->Command("GET_INFO:11"), "OK:12345678\t1\tКСА \"АМС-100Ф\"");
    EXPECT_EQ(reg->Mode(), 1);
}

TEST_P(Ams100Test, GoodsRequestsAreAnsweredFromTheGoodsTable) {
    StartServer();
    WaitReady();
    reg->Scan("000000001234", 2.0);
    reg->Scan("999");
    reg->Queue(Bytes({3, 0}));  // a code without a dispatcher
    ASSERT_TRUE(WaitFor([&] { return !reg->ReplyTo(3).empty(); }, 15s));
    // Leading zeros do not count; 12.50 goes as 1250.
    EXPECT_EQ(reg->ReplyTo(2, 0), GoodsAnswer(kMilk, 1250, '2'));
    EXPECT_EQ(reg->ReplyTo(2, 1), "\x0F");
    EXPECT_EQ(reg->ReplyTo(3), "\x0F");
}

TEST_P(Ams100Test, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("AMS-100F", "price");
    AddFixedFieldGoods(*db, f);
    StartServer();
    WaitReady();
    size_t asked = 0;
    CheckFixedField(
        f,
        [&](const std::string& code) {
            reg->Scan(code);
            const size_t nth = asked++;
            if (!WaitFor([&] { return !reg->ReplyTo(2, nth).empty(); }, 15s)) return std::string("no answer");
            const std::string a = reg->ReplyTo(2, nth);
            // 0x10, the 18 name bytes, then the price's four bytes
            return a == "\x0F" ? std::string("not found") : sim::Hex(a.substr(19, 4));
        },
        "FF FF FF FF", "not found", [&] { return LogText(); });
}

TEST_P(Ams100Test, SaleAndClosedReceiptAreStoredAsHistoryRows) {
    StartServer();
    WaitReady();
    reg->SetReceiptNumber(42);
    reg->Scan("1234", 2.0);
    ASSERT_TRUE(WaitCount(kHistory + " AND sFlag = '+'", 1));
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND operationType = 1 AND ticketNumber = '42'"
                                   " AND factoryNumber = '12345678' AND department = 2"),
              1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT price FROM history WHERE eqId = 11"), 12.5);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM history WHERE eqId = 11"), 2);
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa FROM history WHERE eqId = 11"), 25);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);

    reg->Scan("5678");
    ASSERT_TRUE(WaitCount(kHistory + " AND operationType = 1", 2));
    // Paid by card, cashier index 2.
    reg->CloseReceipt(1, 2);
    ASSERT_TRUE(WaitCount(kHistory + " AND sFlag IS NULL", 3));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND paymentType = 1 AND ticketNumber = '42'"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa FROM history WHERE eqId = 11 AND operationType = 4"), 55);
    EXPECT_EQ(db->Count(kHistory + " AND operator = 3"), 3);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_P(Ams100Test, SaleOfAnotherReceiptClosesTheUnfinishedOne) {
    StartServer();
    WaitReady();
    reg->SetReceiptNumber(5);
    reg->Scan("1234");
    ASSERT_TRUE(WaitCount(kHistory + " AND sFlag = '+'", 1));
    reg->SetReceiptNumber(7);
    reg->Scan("5678");
    ASSERT_TRUE(WaitCount(kHistory + " AND ticketNumber = '7' AND sFlag = '+'", 1));
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '5' AND sFlag IS NULL AND operator = 1"), 1);
    EXPECT_NE(LogText().find("[АМС-100Ф (12345678)] Чек № 5 не завершен"), std::string::npos);
}

TEST_P(Ams100Test, CancellationDeletesTheOpenRowsAndGivesTheStockBack) {
    StartServer();
    WaitReady();
    reg->Scan("1234", 3.0);
    ASSERT_TRUE(WaitCount(kHistory, 1));
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 7);
    reg->Cancel(0);
    ASSERT_TRUE(WaitCount(kHistory, 0));
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 10);
    ASSERT_TRUE(WaitCount("SELECT COUNT(*) FROM events WHERE eventType = 1 AND eqId = 11"
                          " AND factoryNumber = '12345678'", 1));
}

TEST_P(Ams100Test, ClosedReceiptWithoutAmountsRollsTheReceiptBack) {
    StartServer();
    WaitReady();
    reg->Scan("1234", 2.0);
    ASSERT_TRUE(WaitCount(kHistory + " AND operationType = 1", 1));
    reg->CloseReceiptWith(0, 0, 0);
    ASSERT_TRUE(WaitCount("SELECT COUNT(*) FROM events WHERE eventType = 2 AND eqId = 11", 1));
    ASSERT_TRUE(WaitCount(kHistory + " AND operationType = 1", 0));
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 10);
}

TEST_P(Ams100Test, PrintTicketSellsTheTicketRowsThroughTheRegister) {
    StartServer();
    WaitReady();
    reg->SetReceiptNumber(9);
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 2, 25, 2);
    AddTicketRow(2, 0, "", "", 0, 0, 0, 0);           // nothing to sell
    AddTicketRow(3, 1, "5678", kBread, 30, 1, 0, 1);  // the sum comes from price and quantity
    EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"), "OK:0\t\t");
    const std::string sell = Bytes({0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(InOrder(reg->Requests(), {Bytes({0x09, 0x02, 0x17, 0x17}), Bytes({0x12, 0x02}),
                                          Bytes({0x21, 0x00, 0x00}), sell, GoodsAnswer(kMilk, 2500, '2'), sell,
                                          GoodsAnswer(kBread, 3000, '1'), Bytes({0x09, 0x01, 0x16}),
                                          Bytes({0x09, 0x01, 0x1F})}));
    // The register's sales carry the ticket's goods, prices and quantities.
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND price = 12.5 AND q = 2 AND summa = 25"
                                   " AND ticketNumber = '9'"),
              1);
    EXPECT_EQ(db->Count(kHistory + " AND plu = '5678' AND price = 30 AND q = 1 AND summa = 30"), 1);
    // The total key closed the receipt on the register, which reported it.
    ASSERT_TRUE(WaitCount(kHistory + " AND sFlag IS NULL", 3));
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa FROM history WHERE eqId = 11 AND operationType = 4"), 55);
    // Back in the register's own mode.
    ASSERT_TRUE(WaitFor([&] { return reg->Mode() == 1; }, 10s));
}

TEST_P(Ams100Test, RefundReceiptPressesTheRefundKeyAndStoresNegativeQuantities) {
    StartServer();
    WaitReady();
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t1\t0\t0\t0\t0"), "OK:0\t\t") << Trace() << LogText();
    EXPECT_TRUE(InOrder(reg->Requests(), {Bytes({0x21, 0x00, 0x00}), Bytes({0x09, 0x01, 0x11})}));
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND q = -1 AND documentType = 1"), 1);
}

TEST_P(Ams100Test, PrintTicketRefusesRowsTheRegisterCannotSell) {
    struct Case {
        int operationType;
        double price, summa;
        const char* reply;
    };
    const Case cases[] = {
        {2, 12.5, 12.5, "ERROR:В режиме ФР скидки не поддерживаются."},
        {1, 0, 0, "ERROR:Сумма товара не может быть равна нулю."},
    };
    StartServer();
    WaitReady();
    for (const Case& c : cases) {
        ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
        AddTicketRow(1, c.operationType, "0000", "Нет в справочнике", c.price, 1, c.summa, 2);
        const size_t before = reg->RequestCount();
        EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"), c.reply);
        // The receipt was cleared on the register again.
        std::vector<std::string> after = reg->Requests();
        after.erase(after.begin(), after.begin() + long(before));
        EXPECT_TRUE(InOrder(after, {Bytes({0x21, 0x00, 0x00}), Bytes({0x09, 0x02, 0x17, 0x17})})) << c.reply;
    }
    EXPECT_EQ(db->Count(kHistory), 0);
    EXPECT_EQ(client->Command("SEND_PLU:11"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(client->Command("GET_HISTORY:11"), "ERROR:Команда не поддерживается данным устройством");
}

// The rows are read and held against the register's goods answer (32 bits of hundredths, the byte
// '0' + department) before any key of the receipt is pressed.
TEST_P(Ams100Test, ARowThatDoesNotFitTheGoodsAnswerRefusesTheReceiptBeforeItBegins) {
    StartServer();
    WaitReady();
    const struct {
        double summa;
        int department;
    } refused[] = {{42949672.96, 2}, {-0.01, 2}, {12.5, 208}};
    for (const auto& c : refused) {
        ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
        AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, c.summa, c.department);
        const size_t before = reg->RequestCount();
        EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"),
                  "ERROR:Невозможно выполнить команду. Ошибка в данных.")
            << c.summa << " " << c.department;
        std::vector<std::string> after = reg->Requests();
        after.erase(after.begin(), after.begin() + long(before));
        // Polls go on; no key of a receipt (clear, server mode, receipt, sale) went out.
        for (const std::string& r : after)
            EXPECT_TRUE(r != Bytes({0x09, 0x02, 0x17, 0x17}) && r != Bytes({0x12, 0x02}) &&
                        r != Bytes({0x21, 0x00, 0x00}) && (r.empty() || r[0] != 0x0B))
                << "a receipt key went out";
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 1) << "the rows stay";
    }
    EXPECT_EQ(db->Count(kHistory), 0);
    // The widest sum and department the answer holds.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET summa = 42949672.95, department = 207"));
    EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"), "OK:0\t\t") << Trace();
    EXPECT_TRUE(InOrder(reg->Requests(), {GoodsAnswer(kMilk, 4294967295u, char(255))}));
}

TEST_P(Ams100Test, SilentRegister) {
    ShortenTimeouts({{kWaitKey, 500}});
    StartServer();
    reg->SetSilent(true);
    EXPECT_EQ(client->Command("GET_INFO:11"), "OK:\t0\tКСА \"АМС-100Ф\"");
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"), "ERROR:Нет связи с КСА");
}

TEST_P(Ams100Test, RegisterFallingSilentInAReceiptFailsItWithThePrintError) {
    ShortenTimeouts({{kWaitKey, 500}});
    StartServer();
    WaitReady();
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
    reg->SilenceOn(0x0B);
    EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"), "ERROR:Ошибка печати чека.");
    EXPECT_EQ(db->Count(kHistory), 0);
    // The server serves on: the register speaks again and the link recovers.
    reg->SetSilent(false);
    ASSERT_TRUE(WaitFor([&] { return reg->Mode() == 1; }, 15s));
    reg->Scan("1234");
    ASSERT_TRUE(WaitCount(kHistory + " AND plu = '1234'", 1));
}

TEST_P(Ams100Test, ASaleTheRegisterNeverTookLeavesNothingBehind) {
    SetTimeout("ams100f.wait", 1500);
    SetTimeout("ams100f.sale", 1500);
    StartServer();
    WaitReady();
    // The server asks for a sale the register never takes: what it prepared for it stays behind.
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
    reg->SilenceOn(0x0B);
    EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"), "ERROR:Ошибка печати чека.");
    reg->SetSilent(false);
    ASSERT_TRUE(WaitFor([&] { return reg->Mode() == 1; }, 15s));
    // A sale report with no goods asked for before it is no sale of the failed sale's goods.
    const std::string stray = sim::Ams100Sim::SaleMessage(7, uint16_t(reg->ReceiptNumber() - 1), 0, 2, 0, 1250);
    reg->Queue(stray);
    ASSERT_TRUE(WaitFor([&] { return !reg->ReplyToMessage(stray).empty(); }, 15s));
    // The next receipt: a cashier scans goods that are not there just as it opens, before the
    // server asks for its own sale; they are looked up, not sold as the failed sale's goods.
    ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
    AddTicketRow(1, 1, "5678", kBread, 30, 1, 30, 1);
    const std::string scan = sim::Ams100Sim::GoodsRequest("999", false, sim::Ams100Sim::QuantityBytes(1000, 3));
    reg->AnswerNext(0x21, scan);
    EXPECT_EQ(client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0"), "OK:0\t\t") << Trace();
    EXPECT_EQ(reg->ReplyToMessage(scan), "\x0F") << Trace();
    // Only the receipt's own goods were sold.
    ASSERT_TRUE(WaitCount(kHistory + " AND sFlag IS NULL", 2));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND plu = '5678' AND summa = 30"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 10);
}

TEST_P(Ams100Test, BadCheckByteAndSplitFrameFromTheRegister) {
    StartServer();
    WaitReady();
    // The goods request arrives with a wrong check byte: dropped, the register polled again and
    // asked again.
    reg->CorruptNextCheck();
    reg->Scan("1234");
    ASSERT_TRUE(WaitCount(kHistory + " AND plu = '1234'", 1));
    EXPECT_EQ(reg->Resent(), 1);
    EXPECT_EQ(reg->ReplyTo(2, 0), GoodsAnswer(kMilk, 1250, '2'));
    // A frame in pieces of two bytes is joined.
    reg->SplitNextFrame(2, 30ms);
    reg->Scan("5678");
    ASSERT_TRUE(WaitCount(kHistory + " AND plu = '5678'", 1));
    EXPECT_EQ(reg->ReplyTo(2, 1), GoodsAnswer(kBread, 3000, '1'));
}

TEST_P(Ams100Test, RegisterThatHangsUpIsRefusedAndTheServerGoesOn) {
    StartServer();
    WaitReady();
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
    reg.reset();
    pty->HangUp();
    const std::string reply = client->Command("PRINT_TICKET:11\t1\t0\t0\t0\t0\t0");
    EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply;
    EXPECT_EQ(client->Command("GET_INFO:11").rfind("OK:", 0), 0u);
}

TEST_P(Ams100Test, VariantTwoReadsItsOwnAddressesAndNumbersReceiptsAsReported) {
    variant = 2;
    StartServer();
    WaitReady();
    ASSERT_TRUE(reg->WaitForRequest([](const std::string& r) { return r == Bytes({0x06, 0xFB, 0x4A, 3}); }));
    EXPECT_TRUE(InOrder(reg->Requests(), {Bytes({0x06, 0x45, 0x4B, 4}), Bytes({0x06, 0xFB, 0x4A, 3})})) << Trace();
    reg->SetReceiptNumber(3);
    reg->Scan("1234");
    ASSERT_TRUE(WaitCount(kHistory + " AND ticketNumber = '3'", 1));
    reg->CloseReceipt();
    ASSERT_TRUE(WaitCount(kHistory + " AND sFlag IS NULL AND ticketNumber = '3'", 2));
}

// The simulator's strictness, checked without the server: each frame that breaks the protocol is
// recorded and gets no answer, while a proper poll is answered.
TEST_P(Ams100Test, TheRegisterRecordsAndIgnoresFramesThatBreakItsProtocol) {
    struct Case {
        bool addressed;
        std::string frame;
        const char* violation;
    };
    std::string badCheck = Framed("\x0E");
    badCheck.back() = char(badCheck.back() ^ 0xFF);
    const Case cases[] = {
        {true, badCheck, "bad check byte"},
        {true, Framed("\x33"), "unknown request 0x33"},
        {true, Framed(Bytes({0x06, 0x1C, 0x4A})), "short request 0x06"},
        {true, Framed(Bytes({0x09, 0x02, 0x17})), "key count does not match"},
        {true, Framed(GoodsAnswer(kMilk, 1250, '2')), "goods answer out of turn"},
        {false, Framed("\x0E"), "frame without the register's address"},
    };
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::Ams100Sim>(*pty, kAddress);
    WatchViolations(reg->ViolationRecord());
    HandPort port(pty->SlavePath());
    ASSERT_TRUE(port.Valid());
    const std::string address(1, char(kAddress));
    auto select = [&] {
        port.Send(3, address);
        ASSERT_EQ(port.Read(2s), address);
    };
    select();
    port.Send(4, Framed("\x0E"));
    EXPECT_NE(port.Read(2s), "") << "a proper poll is answered";
    for (const Case& c : cases) {
        if (c.addressed) select();
        const size_t before = reg->ViolationRecord()->Seen().size();
        port.Send(4, c.frame);
        ASSERT_TRUE(WaitFor([&] { return reg->ViolationRecord()->Seen().size() > before; }, 2s)) << c.violation;
        EXPECT_NE(reg->ViolationRecord()->Seen().back().find(c.violation), std::string::npos)
            << reg->ViolationRecord()->Seen().back();
        EXPECT_EQ(port.Read(50ms), "") << c.violation;
        ExpectViolation(c.violation);
    }
}

SQL_BACKENDS(Ams100Test);
