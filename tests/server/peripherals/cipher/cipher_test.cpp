/*
 * Drives a simulated Cipher terminal through the control server's commands and checks both ends:
 * the goods and requests the terminal received, and the history rows the database holds
 * afterwards. Tests put their list rows in first, then call StartTerminal, then queue records or
 * faults on the simulator and send commands. Firmware variants 0, 1 and 2 differ in framing and
 * record layout but should load the same goods. The remaining tests cover check bytes, failures on
 * the line, refusals and the rate alignment of the CPT-8000.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "tests/server/peripherals/cipher/cipher_fixture.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using Fault = sim::CipherSim::Fault;

namespace {

// The fields are the texts the terminal received, so formatting counts: a price of 56.4 arrives as
// "56.40", but 30 as "30".
std::string GoodsText(const std::vector<sim::CipherGoods>& goods) {
    std::string s;
    for (const auto& g : goods) s += g.plu + "/" + g.name + "/" + g.price + "/" + g.quantity + "|";
    return s;
}

// The history rows of the collected records below, with the terminal's serial "A1234".
const char* const kImported = "123 2.000 300.50 601.00 '' 00051234 0 1 3|"
                              "5678 1.500 30.00 45.00 '' 00051234 0 1 3|"
                              "999 1.000 0.00 0.00 '' 00051234 0 1 0|";

}  // namespace

// ---- on each backend ----------------------------------------------------------------------------

class CipherBackends : public CipherTest {};

TEST_P(CipherBackends, LoadsGoodsAndReadsCollectedDocumentsIntoHistory) {
    AddListRow(1, "1234", 2);
    AddListRow(2, "5678", 1.5);
    ASSERT_NO_FATAL_FAILURE(StartTerminal(0));
    terminal->SetSerial("A1234");
    // A leftover row, which a full load has to clear away before it sends its own.
    terminal->AddGoods({"1", "old", "1", "1", 0});

    EXPECT_EQ(Command("SEND_PLU:19"), "OK:");
    EXPECT_EQ(GoodsText(terminal->Goods()), "1234/Молоко 2,5%/56.40/2|5678/Хлеб/30/1.5|");
    EXPECT_EQ(terminal->Clears(), 1);
    EXPECT_TRUE(terminal->LoadFinished());
    const auto requests = terminal->Requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 4),
              (std::vector<std::string>{"PNG", "GRC1", "PNG", "CDB1"}));
    // Three letters of command, two digits, then the code and its TAB. The second digit is the
    // row's sequence number, 0 here and 1 in the next request.
    EXPECT_EQ(requests[4].substr(0, 3 + 2 + 5), "PDB10" "1234\t");
    EXPECT_EQ(requests[5].substr(0, 3 + 2), "PDB11");
    EXPECT_EQ(requests[6], "OVER");

    terminal->AddRecord("000123\t2");   // looked up as 123
    terminal->AddRecord("1234\t0");     // counted, not stored
    terminal->AddRecord("5678,1.5");    // no TAB: split at commas
    terminal->AddRecord("999   \t1");   // unknown goods keep their code
    std::vector<std::string> progress;
    EXPECT_EQ(client->Command("GET_HISTORY:19", &progress), "OK:");
    // Progress counts the records read, not the rows stored: the one with quantity 0 is included,
    // so four steps lead to three rows.
    EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:1\t4", "PROGRESS:2\t4", "PROGRESS:3\t4",
                                                  "PROGRESS:4\t4"}));
    // The sum is quantity times the price from the goods table: 2 x 300.50 is 601.00 and 1.5 x 30
    // is 45.00. Unknown goods 999 are kept with price, sum and department 0.
    EXPECT_EQ(History(), kImported);
    EXPECT_EQ(terminal->RecordsServed(), 4u);

    EXPECT_EQ(Command("GET_INFO:19"), "OK:00051234\t1\tТСД \"Cipher CPT-711\"");
}

SQL_BACKENDS(CipherBackends);

// ---- SQLite -------------------------------------------------------------------------------------

class CipherSqlite : public CipherTest {};

TEST_P(CipherSqlite, FramedAndReadAckVariantsLoadAndImportTheSame) {
    for (uint8_t variant : {1, 2}) {
        SCOPED_TRACE(int(variant));
        // The second variant needs a fresh database and terminal, as StartTerminal adds an
        // equipment row and starts a server.
        if (variant == 2) Restart();
        AddListRow(1, "1234", 2);
        AddListRow(2, "5678", 1.5);
        ASSERT_NO_FATAL_FAILURE(StartTerminal(variant));
        terminal->SetSerial("A1234");
        EXPECT_EQ(Command("SEND_PLU:19"), "OK:");
        EXPECT_EQ(GoodsText(terminal->Goods()), "1234/Молоко 2,5%/56.40/2|5678/Хлеб/30/1.5|");
        EXPECT_TRUE(terminal->LoadFinished());
        if (variant == 1) {
            // 01, command 21, the fields at 0B, the check (the simulator checks it), 02.
            const std::string row = terminal->Requests().at(2);
            // The last two bytes, the check and the closing 02, are cut off. The literal is split
            // after \x15 because a hex escape would otherwise swallow the digits 1234 that follow.
            EXPECT_EQ(row.substr(0, row.size() - 2), "\x01\x15" "1234\vМолоко 2,5%\v56.40\v2");
            EXPECT_EQ(row.back(), '\x02');
        }
        const char sep = variant == 1 ? '\v' : '\t';
        // The s suffix makes this a string; adding a char to a plain literal would move the
        // pointer instead.
        terminal->AddRecord("000123"s + sep + "2");
        terminal->AddRecord("5678"s + sep + "1.5");
        // Variant 2 also sends name and price: the quantity is the fourth field.
        terminal->AddRecord(variant == 1 ? "999\v1"s : "999\tНечто\t5\t1"s);
        if (variant == 2) {
            // No serial and no count in this variant: the serial text is left as it was.
            EXPECT_EQ(Command("GET_HISTORY:19"), "OK:");
            // The two spaces after '' enclose the empty serial number.
            EXPECT_EQ(History(), "123 2.000 300.50 601.00 ''  0 1 3|5678 1.500 30.00 45.00 ''  0 1 3|"
                                 "999 1.000 0.00 0.00 ''  0 1 0|");
        } else {
            EXPECT_EQ(Command("GET_HISTORY:19"), "OK:");
            EXPECT_EQ(History(), kImported);
        }
    }
}

TEST_P(CipherSqlite, MarkedOnlyLoadKeepsTheTableButSendsEveryRow) {
    // Only this row is marked as changed, yet the load expected below brings the unmarked one too.
    AddListRow(1, "1234", 2, 1);
    AddListRow(2, "5678", 1.5, 0);
    ASSERT_NO_FATAL_FAILURE(StartTerminal(0));
    terminal->AddGoods({"1", "old", "1", "1", 0});
    EXPECT_EQ(Command("SEND_PLU:19\t1"), "OK:");
    EXPECT_EQ(terminal->Clears(), 0);
    EXPECT_EQ(GoodsText(terminal->Goods()), "1/old/1/1|1234/Молоко 2,5%/56.40/2|5678/Хлеб/30/1.5|");
    // With the table kept, the first goods row follows the first PNG directly, without the GRC1
    // and CDB1 of a full load.
    EXPECT_EQ(terminal->Requests().front(), "PNG");
    EXPECT_EQ(terminal->Requests().at(1).substr(0, 3), "PDB");
}

TEST_P(CipherSqlite, PluSequenceRunsOnAcrossLoads) {
    AddListRow(1, "1234", 2);
    ASSERT_NO_FATAL_FAILURE(StartTerminal(0));
    // Eleven loads of one row are just enough to take the digit through 0 to 9 and back to 0.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(Command("SEND_PLU:19"), "OK:");
    std::string sequences;
    for (const auto& g : terminal->Goods()) sequences += char('0' + g.sequence);
    // The table is cleared before each load but the last row's digit counts on past 9.
    EXPECT_EQ(sequences, "0");
    std::string sent;
    for (const auto& r : terminal->Requests())
        if (r.rfind("PDB", 0) == 0) sent += r[4];
    // The digit stands at index 4 of the request, behind "PDB1". It is neither reset by a new load
    // nor by the clearing of the table.
    EXPECT_EQ(sent, "01234567890");
}

TEST_P(CipherSqlite, CheckBytesThatWouldReadAsCrAreSentAs0E) {
    // A goods name whose row sums to a low byte of 0D, and a record whose check does the same.
    std::string name = "Сок";
    // Adds up the bytes as they should go out: the digits "10", then the fields, with a TAB after
    // the last one too. The price and quantity texts must match what the load sends, or the search
    // finds the wrong name.
    auto rowSum = [&] {
        unsigned sum = 0;
        for (char c : "10"s + "4601\t" + name + "\t10\t1\t") sum += uint8_t(c);
        return sum & 0xFF;
    };
    // Tries endings until the low byte is 0D: a to z, then za to zz, and so on; k = 27 gives "zb".
    // The last letter moves the sum in steps of one, and each z in front shifts the whole range.
    for (int k = 0; rowSum() != 0x0D; ++k) name = "Сок " + std::string(size_t(k / 26), 'z') + char('a' + k % 26);
    AddGoods("4601", name, 10);
    AddListRow(1, "4601", 1);
    std::string record;
    // The sum counts the character '0' besides the data. "4601", the TAB and that '0' make 260, so
    // the quantity's digits must add 265 to reach 525, or 0x20D. The first number to do so is
    // 10699.
    for (int q = 1; record.empty(); ++q) {
        const std::string data = "4601\t" + std::to_string(q);
        unsigned sum = '0';
        for (char c : data) sum += uint8_t(c);
        if ((sum & 0xFF) == 0x0D) record = data;
    }
    ASSERT_NO_FATAL_FAILURE(StartTerminal(0));
    EXPECT_EQ(Command("SEND_PLU:19"), "OK:");
    EXPECT_EQ(GoodsText(terminal->Goods()), "4601/" + name + "/10/1|");
    terminal->AddRecord(record);
    EXPECT_EQ(Command("GET_HISTORY:19"), "OK:");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE plu = '4601' AND sFlag IS NULL"), 1);
}

TEST_P(CipherSqlite, FaultsEndTheCommandWithTheTerminalsErrorAndLeaveNoRows) {
    // The silence and the late answer are waited out short.
    ShortenTimeouts({{"cipher.answer", 200}});
    ASSERT_NO_FATAL_FAILURE(StartTerminal(0));
    terminal->AddRecord("1234\t1");
    terminal->AddRecord("5678\t2");
    // A row of an earlier import that did not finish.
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, q, operationType, plu, sFlag) VALUES (19, '', 1, 1,"
                         " '1', '*')"));
    const struct {
        Fault fault;
        int count;
        std::string reply;
    } cases[] = {
        {Fault::WrongSequence, 0, "ERROR:Неверный номер ответа"},
        {Fault::BadCheck, 3, "ERROR:Ошибка контрольной суммы"},
        {Fault::Silence, 1, "ERROR:Оборудование не отвечает"},
        // The answer comes after its time: it is not taken for the answer of the next command.
        {Fault::Late, 1, "ERROR:Оборудование не отвечает"},
        {Fault::Split, 0, "OK:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fault));
        // The 400 ms delay is twice the answer time, so in the Late case the command has failed
        // before the answer arrives.
        terminal->SetFault(c.fault, c.count, 400ms);
        EXPECT_EQ(Command("GET_HISTORY:19"), c.reply);
        terminal->SetFault(Fault::None);
        // Split is the one case that succeeds and stores rows, so it has to stay last; after it
        // the history is no longer empty.
        if (c.fault != Fault::Split) {
            EXPECT_EQ(History(), "");
        }
        if (c.fault == Fault::Late) {
            // Lets the late answer arrive first, so that GET_INFO meets it on the line and has to
            // pass over it.
            std::this_thread::sleep_for(400ms);
            EXPECT_EQ(Command("GET_INFO:19"), "OK:12345678\t1\tТСД \"Cipher CPT-711\"");
        }
    }
    // Both records are still imported by the last case: the failed attempts before it did not use
    // them up.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 19 AND sFlag IS NULL"), 2);

    terminal->SetFault(Fault::HangUp);
    // Only the prefix is compared, so the test does not depend on which error a hang-up produces.
    EXPECT_EQ(Command("SEND_PLU:19").rfind("ERROR:", 0), 0u);
    EXPECT_EQ(Command("GET_INFO:19"), "OK:\t0\tТСД \"Cipher CPT-711\"");
}

TEST_P(CipherSqlite, FramedTerminalsRefusalsReachTheReply) {
    AddListRow(1, "1234", 2);
    ASSERT_NO_FATAL_FAILURE(StartTerminal(1));
    const struct {
        Fault fault;
        std::string reply;
    } cases[] = {
        {Fault::Refuse, "ERROR:Ошибка данных"},
        {Fault::Nak, "ERROR:Неверный режим или неверная команда"},
        {Fault::BadCheck, "ERROR:Ошибка контрольной суммы"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fault));
        // The fault stays set while the load runs and is replaced by the next case; only after the
        // loop is it taken off.
        terminal->SetFault(c.fault);
        EXPECT_EQ(Command("SEND_PLU:19"), c.reply);
    }
    terminal->SetFault(Fault::None);
    // The same load now succeeds, so the refusals left neither the device nor the terminal stuck.
    EXPECT_EQ(Command("SEND_PLU:19"), "OK:");
    EXPECT_EQ(GoodsText(terminal->Goods()), "1234/Молоко 2,5%/56.40/2|");
}

TEST_P(CipherSqlite, UnknownFirmwareRefusesEveryCommand) {
    // Variant 3 is refused before anything is sent, which the empty request list confirms.
    ASSERT_NO_FATAL_FAILURE(StartTerminal(3));
    EXPECT_EQ(Command("SEND_PLU:19"), "ERROR:Неизвестная прошивка");
    EXPECT_EQ(Command("GET_HISTORY:19"), "ERROR:Неизвестная прошивка");
    EXPECT_TRUE(terminal->Requests().empty());
}

TEST_P(CipherSqlite, Cpt8000AlignsTheTerminalsRateWhenItsPortOpens) {
    // Has to come first: both the list row and the equipment row take their number from eqId.
    eqId = 36;
    AddListRow(1, "1234", 2);
    ASSERT_NO_FATAL_FAILURE(StartTerminal(0, 36, 4800));
    // The start opened the port: aligned before any command (the terminal takes the setting's
    // last byte in its own time).
    const auto aligned = [&] { return terminal->TerminalRate() == 19200u; };
    EXPECT_TRUE(WaitFor(aligned, 5s));
    // Aligning uses probes, which are not counted as requests, so the list is still empty.
    EXPECT_TRUE(terminal->Requests().empty());
    EXPECT_EQ(Command("SEND_PLU:36"), "OK:");
    EXPECT_EQ(GoodsText(terminal->Goods()), "1234/Молоко 2,5%/56.40/2|");
    EXPECT_EQ(Command("GET_INFO:36"), "OK:12345678\t1\tТСД \"Cipher CPT-8000\"");

    // A terminal reset to another rate is not swept by the command that finds it silent ...
    const int probes = terminal->Probes();
    terminal->SetTerminalRate(4800);
    // The device still talks at 19200 while the terminal listens at 4800. The simulator records
    // that as a violation, and it has to be announced because the fixture watches for them.
    ExpectViolation("command at another rate");
    EXPECT_EQ(Command("GET_INFO:36"), "OK:\t0\tТСД \"Cipher CPT-8000\"");
    // An unchanged count shows that the silent command started no new sweep.
    EXPECT_EQ(terminal->Probes(), probes);
    // ... but by the next open of its port.
    EXPECT_EQ(Command("EQ_UPDATE:36"), "OK:");
    EXPECT_TRUE(WaitFor(aligned, 5s)) << terminal->TerminalRate();
    EXPECT_EQ(Command("GET_INFO:36"), "OK:12345678\t1\tТСД \"Cipher CPT-8000\"");
}

TEST_P(CipherSqlite, Cpt8000ThatEchoesAtNoRateLeavesItsPortClosed) {
    eqId = 36;
    AddListRow(1, "1234", 2);
    // The terminal stays at 1200, where none of the probes gets an echo, so the sweep ends without
    // a rate.
    ASSERT_NO_FATAL_FAILURE(StartTerminal(0, 36, 1200));
    // One probe at each of the seven rates, when the port opened.
    EXPECT_EQ(terminal->Probes(), 7);
    for (const char* command : {"SEND_PLU:36", "GET_HISTORY:36"})
        EXPECT_EQ(Command(command), "ERROR:Оборудование 36 не работает.") << command;
    EXPECT_EQ(Command("GET_INFO:36"), "OK:\t0\tТСД \"Cipher CPT-8000\"");
    // Still seven: the commands fail on the closed port and do not sweep again.
    EXPECT_EQ(terminal->Probes(), 7);
    EXPECT_TRUE(terminal->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CipherSqlite, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
