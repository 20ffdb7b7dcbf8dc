// The CEQL link end to end: the register simulator on a pty, the server's device in a real
// equipment table behind the control server. Hello, silence, escaping, CRC faults and resends,
// the register's error codes.
#include "tests/server/registers/ceql/ceql_fixture.h"

#include "common/format.h"
#include "common/text.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

class CeqlLink : public CeqlTest {};

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

std::string Le(uint64_t v, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

int CountFrames(sim::CeqlSim& reg, uint8_t tag, const std::string& prefix) {
    int n = 0;
    for (const auto& f : reg.Frames()) n += f.tag == tag && f.data.rfind(prefix, 0) == 0;
    return n;
}

TEST_P(CeqlLink, TheRegisterIsGreetedWithItsNetNumberAndPasswordAndGetInfoNamesIt) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    // 01, network number 3 (2 bytes), password 1234 (4 bytes), tag 0x88
    EXPECT_EQ(CountFrames(*reg, 0x88, Bytes({0x01, 0x03, 0x00, 0xD2, 0x04, 0x00, 0x00})), 1) << Trace();
    EXPECT_EQ(reg->Controls().substr(0, 1), "A");
    EXPECT_EQ(Command("GET_INFO:25"), "OK:4711\t1\tКСА \"ВМ 8014 СМ\"");
}

// The link password of the row (compsw) fills the hello's four bytes: the widest reaches the
// register whole; one beyond, or a sign, would greet with another password, so such a row makes
// no device, and the log names the setting but never writes a password.
// A register that identifies itself again right after the server's hello (it started anew) is
// greeted again, not left without a link.
TEST_P(CeqlLink, ARegisterThatAsksForTheHelloAgainRightAfterItIsGreetedAgain) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    AskAgainAt("ceql.greeted", "ceql.hello_wanted", [&] { reg->Connect(); }, [&] { reg->Connect(); });
    EXPECT_TRUE(reg->WaitLinked()) << Trace();
}

TEST_P(CeqlLink, TheLinkPasswordFillsItsFourBytesOrTheRowMakesNoDevice) {
    linkPassword = UINT32_MAX;
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(CountFrames(*reg, 0x88, Bytes({0x01, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})), 1) << Trace();
    for (const char* beyond : {"4294967296", "4294967297", "-1"}) {
        EXPECT_FALSE(RemadeWith(kEqId, "compsw", Format("'%s'", beyond))) << beyond;
        EXPECT_TRUE(RefusalLogged(kEqId, "Пароль кассира", "")) << beyond;
        EXPECT_FALSE(RefusalLogged(kEqId, "Пароль кассира", beyond)) << beyond;
    }
}

TEST_P(CeqlLink, SilenceForgetsTheRegisterUntilItIdentifiesAgain) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->SetSilent(true);
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:25") == "OK:\t0\tКСА \"ВМ 8014 СМ\""; }, 10s, 50ms));
    // A command while the register is gone fails at once with the link's text.
    EXPECT_EQ(Command("SEND_PLU:25"), "ERROR:Оборудование не отвечает");
    reg->SetSilent(false);
    ASSERT_TRUE(WaitFor([&] { return reg->Xons() > 0; }, 5s, 20ms)) << "no XON on silence";
    WaitReady();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Command("SEND_PLU:25"), "OK:");
}

TEST_P(CeqlLink, EverySpecialByteIsEscapedBothWays) {
    // Codes and prices whose bytes are 0x11, 0x13 and 0x1B travel inside goods records and
    // lookups, and a lookup whose CRC holds one of them is still read.
    const uint64_t special = 0x1B13111B1311ULL;
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '%llu', 'ESC', 45.59, 27, 5, 0, 0, 0, 0)",
                                static_cast<unsigned long long>(special))));
    AddOfflinePlu(3, std::to_string(special));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Command("SEND_PLU:25"), "OK:");
    auto goods = reg->GoodsTable();
    ASSERT_EQ(goods.count(special), 1u) << Trace();
    EXPECT_EQ(goods[special].price, 0x11CF);   // 45.59 → 4559
    EXPECT_EQ(goods[special].department, 0x1B);

    // A price whose request CRC carries a special byte in each position the test can reach.
    int found = 0;
    for (int32_t price = 1; price < 5000 && found < 2; ++price) {
        const std::string request = std::string("\x03/\x0E", 3) + Le(special, 6) + Le(uint32_t(price), 4) + Le(0, 4);
        const uint16_t crc = sim::CeqlSim::Crc(request);
        const uint8_t lo = crc & 0xFF, hi = crc >> 8;
        const bool wanted = found == 0 ? (lo == 0x1B || lo == 0x11 || lo == 0x13) : (hi == 0x1B || hi == 0x11 || hi == 0x13);
        if (!wanted) continue;
        ++found;
        auto answer = reg->Lookup(special, price);
        ASSERT_TRUE(answer.ended) << "price " << price << "\n" << Trace();
        ASSERT_GE(answer.goods.size(), 6u);
        EXPECT_EQ(answer.goods.substr(0, 6), Le(special, 6));
    }
    EXPECT_EQ(found, 2);
    EXPECT_EQ(reg->BadCrcs(), 0);
}

TEST_P(CeqlLink, ADamagedGoodsFrameIsReportedAndSentAgain) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->DamageNextServerFrame(0x77);
    ASSERT_EQ(Command("SEND_PLU:25"), "OK:") << Trace();
    EXPECT_EQ(reg->BadCrcs(), 1);
    EXPECT_EQ(reg->GoodsTable().size(), 2u);
    // The clearing frame was the damaged one; the register took it once, when it came again.
    EXPECT_EQ(CountFrames(*reg, 0x77, Bytes({0x00, 0x1E, 0x0E, 0x11, 0x00})), 1);
}

TEST_P(CeqlLink, ARequestWithABadCrcIsNotAnsweredUntilTheRegisterSendsItAgain) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->CorruptNextCheck();
    auto answer = reg->Lookup(1234);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(reg->Resent(), 1);
    // Answered once: one goods answer.
    EXPECT_EQ(CountFrames(*reg, 0x66, Bytes({0x00, 0x4F})), 1) << Trace();
    EXPECT_NE(LogText().find("[ВМ 8014СМ (4711)] Ошибка контрольной суммы"), std::string::npos);
}

// A register that reads nothing for longer than it waits for the attention to its request: the
// server called it in time, so the register does not ask again and the goods are answered once.
TEST_P(CeqlLink, AnAttentionReadLateIsNoReasonToAskAgain) {
    // The register says nothing while it reads nothing: the server's silence waits it out.
    ShortenTimeouts({{"ceql.silence", 10000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->ReadLateAfterNextRequest(1500ms);
    auto answer = reg->Lookup(1234);
    ASSERT_TRUE(answer.ended) << Trace();
    EXPECT_EQ(answer.goods.substr(0, 6), Le(1234, 6));
    // A second lookup is its own: nothing of the first came twice.
    ASSERT_TRUE(reg->Lookup(5678).ended) << Trace();
    EXPECT_EQ(reg->Resent(), 0);
    EXPECT_EQ(CountFrames(*reg, 0x66, Bytes({0x00, 0x4F})), 2) << Trace();
}

TEST_P(CeqlLink, AnUnknownControlLetterKeepsTheDataBeforeIt) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const std::string request = std::string("\x03/\x0E", 3) + Le(1234, 6) + Le(0, 4) + Le(0, 4);
    const uint16_t crc = sim::CeqlSim::Crc(request);
    // The code's bytes hold no byte to escape; the CRC's are escaped by hand when they need it.
    std::string tail;
    for (uint8_t b : {uint8_t(crc & 0xFF), uint8_t(crc >> 8)}) {
        if (b == 0x11 || b == 0x13 || b == 0x1B) tail += Bytes({0x1B, b == 0x1B ? 1 : b == 0x11 ? 2 : 3});
        else tail.push_back(char(b));
    }
    reg->SendBytes(request.substr(0, 6) + "\x1BZ" + request.substr(6) + "\x1BQ" + tail);
    ASSERT_TRUE(WaitFor([&] { return CountFrames(*reg, 0x66, Bytes({0x00, 0x4F})) == 1; }, 5s, 10ms)) << Trace();
    // The simulator did not ask this itself, so the answer end comes unasked.
    ExpectViolation("answer end without a request");
}

TEST_P(CeqlLink, ARequestTheRegisterCancelsAfterAnErrorShowsTheError) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    // A cancel without an error changes nothing on the display.
    reg->SendMessage(Bytes({0x05}));
    reg->SendMessage(Bytes({0xE0, 229, 0x05}));
    using Lines = std::vector<std::pair<std::string, std::string>>;
    ASSERT_TRUE(WaitFor([&] { return !reg->Displays().empty(); }, 5s, 10ms));
    EXPECT_EQ(reg->Displays(), (Lines{{"ОШИБКА 229", "ЗАПРОС ОТМЕНЕН"}}));
    EXPECT_TRUE(WaitFor([&] { return CountFrames(*reg, 0x66, Bytes({0x00, 0x1F})) == 1; }, 5s, 10ms));
}

TEST_P(CeqlLink, FramesInPiecesAreJoined) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->SplitFrames(3);
    auto answer = reg->Lookup(1234);
    ASSERT_TRUE(answer.ended);
    EXPECT_EQ(answer.goods.substr(0, 6), Le(1234, 6));
}

TEST_P(CeqlLink, TheRegistersErrorCodesReachTheControlReply) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        uint8_t code;
        const char* text;
    } cases[] = {
        {237, "Неверная цена"},
        {223, "Неверная сумма оплаты"},
        {225, "Неверная сумма оплаты"},
        {100, "Неивестная ошибка"},
    };
    for (const auto& c : cases) {
        reg->FailNextConfirmed(c.code);
        EXPECT_EQ(Command("SEND_PLU:25"), std::string("ERROR:") + c.text) << int(c.code);
    }
}

TEST_P(CeqlLink, BrokenMessagesFromTheRegisterAreDroppedAndTheLinkGoesOn) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    // A lookup too short for its fields is answered as failed (the simulator, not asking, records
    // the answer).
    reg->SendMessage(Bytes({0x03, '/', 0x02, 0x01, 0x02}));
    ASSERT_TRUE(WaitFor([&] { return CountFrames(*reg, 0x66, Bytes({0x06, '/', 0x00})) == 1; }, 5s, 10ms)) << Trace();
    ExpectViolation("answer end without a request");
    const std::string cases[] = {
        Bytes({0x7F, 0x01, 0x02}),                    // no such message
        Bytes({0x03, 'Z', 0x00}),                     // no such request
        Bytes({0x15, '9', 0x00}),                     // no such tape command
        Bytes({0x09, 0x00, 0x00, 0x00, 0x00}),        // a block of empty records
        Bytes({0x02, 0x01, 0x02, 0x03}),              // a record outside a block
        Bytes({0x13, 0xFF, 0xFF}) + std::string(300, '\x05'),   // longer than the receive buffer
        Bytes({0xE0}),                                // cut short by the frame's end
        Bytes({0x01}),
    };
    for (const std::string& c : cases) reg->SendMessage(c);
    reg->SendBytes("\x1BZ\x1BQ\x01\x02");           // an unknown letter, a frame end with a wrong CRC
    auto a = reg->Lookup(1234);
    ASSERT_TRUE(a.ended) << Trace();
    EXPECT_EQ(a.goods.substr(0, 6), Le(1234, 6));
    EXPECT_EQ(Command("GET_INFO:25"), "OK:4711\t1\tКСА \"ВМ 8014 СМ\"");
}

TEST_P(CeqlLink, ALateAcknowledgementIsNotTakenForTheNextSend) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->DelayNextAck(2500ms);
    EXPECT_EQ(Command("SEND_PLU:25"), "ERROR:Оборудование не отвечает");
    // The acknowledgement comes after the server gave the register up; it brings nothing back.
    ASSERT_TRUE(WaitFor([&] { return !reg->Linked(); }, 10s, 20ms));
    WaitReady();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Command("SEND_PLU:25"), "OK:") << Trace();
    EXPECT_EQ(reg->GoodsTable().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CeqlLink, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
