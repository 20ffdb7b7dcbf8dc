/*
 * Builds 32-byte receipt records and runs a server against a simulated register, so that tests can
 * feed records in and look at the database. SetUp seeds goods and a client and prepares flags; a
 * test may then change flags, lockNal, secondRegister or extraRows before it calls StartNetwork or
 * StartSerial, which read them. Those two create the simulators first, then the equipment rows,
 * and start the server last. WaitIdentity follows a start and holds the test until the register's
 * number is known. TearDown lets the simulators go after the base class has finished.
 */
#include "tests/server/registers/vm8117/vm8117_fixture.h"

#include <random>

#include "common/format.h"
#include "server/sql/server_sql_flags.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

// The name contains a percent sign, so it must reach Format as an argument and not as part of the
// format string.
const char* const kMilk = "Молоко 2,5%";
const char* const kBread = "Хлеб";

namespace rec {

namespace {
// Packs two decimal digits into one byte, 45 becoming 0x45. The value must be 0 to 99, since a
// larger one spoils the tens digit.
uint8_t Bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

std::string Blank(uint8_t type) {
    std::string r(32, '\0');
    r[0] = char(type);
    r[27] = 3;  // operator
    return r;
}

// Overwrites four bytes with the little-endian value, 1250 becoming E2 04 00 00. The record keeps
// its length, so fields may be set in any sequence.
void Put(std::string& r, size_t at, uint32_t v) {
    std::string le;
    sim::AppendLe(le, v, 4);
    r.replace(at, 4, le);
}
}  // namespace

// Amounts are whole hundredths and the quantity whole thousandths: 1250, 1000 and 1250 mean 12.50,
// 1.000 and 12.50. The code is written backwards from byte 1, "1234" as 4, 3, 2, 1, and a code
// over 13 characters keeps its last 13, so it cannot run into the price at byte 14.
std::string Sale(const std::string& code, uint32_t price, uint32_t q, uint32_t sum, uint8_t dept, bool refund,
                 uint8_t type) {
    std::string r = Blank(type);
    for (size_t i = 0; i < code.size() && i < 13; ++i) r[1 + i] = code[code.size() - 1 - i];
    Put(r, 14, price);
    Put(r, 18, q);
    Put(r, 22, sum);
    r[26] = char(dept);
    if (refund) r[29] = 0x08;
    return r;
}

std::string Payment(uint8_t paymentType, uint32_t amount) {
    std::string r = Blank(11);
    r[2] = char(paymentType);
    Put(r, 22, amount);
    return r;
}

// Date and time are BCD with the year fixed at 24 and the seconds at 0. The number is split into
// two groups of four decimal digits, each a little-endian 16-bit value, low group first: 12345678
// gives 5678 as 2E 16, then 1234 as D2 04.
std::string Begin(uint8_t type, int day, int month, int hour, int minute, uint32_t number) {
    std::string r = Blank(type);
    const int fields[] = {day, month, 24, hour, minute, 0};
    for (size_t i = 0; i < 6; ++i) r[1 + i] = char(Bcd(fields[i]));
    r[7] = char(number % 10000 & 0xFF);
    r[8] = char((number % 10000) >> 8);
    r[9] = char((number / 10000) & 0xFF);
    r[10] = char((number / 10000) >> 8);
    return r;
}

// Starts from Begin's layout, dated in March at 12:30, and adds the change at byte 17 and the
// total at byte 22, clear of the number in bytes 7 to 10.
std::string Close(uint32_t total, uint32_t change, uint32_t number, bool refund, int day) {
    std::string r = Begin(6, day, 3, 12, 30, number);
    Put(r, 17, change);
    Put(r, 22, total);
    if (refund) r[29] = 0x08;
    return r;
}

// Extends a short record to 80 bytes with a second date at byte 34. The number fills the last four
// bytes as one plain 32-bit value, unlike Begin's two groups.
std::string Full(const std::string& record32, int day, int month, int hour, uint32_t number) {
    std::string r = record32;
    r.resize(80, '\0');
    const int fields[] = {day, month, 24, hour, 0, 0};
    for (size_t i = 0; i < 6; ++i) r[34 + i] = char(Bcd(fields[i]));
    Put(r, 76, number);
    return r;
}

}  // namespace rec

void Vm8117Test::SetUp() {
    FamilyTest::SetUp();
    // A return in the base SetUp does not end this one, so a skip or fatal failure there has to be
    // checked before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    identified = std::make_unique<PassedPoint>("vm8117.identity");
    ShortenTimeouts({{"vm8117.exchange", 250},
                     {"vm8117.socket", 250},
                     {"vm8117.tick", 100},
                     {"vm8117.file", 400},
                     {"vm8117.z_report", 400},
                     {"vm8117.retry", 20},
                     {"vm8117.line_free", 2000},
                     {"vm8117.transfer", 5000}});
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                " isMarkers, typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 5, 10, 1, 0, 0, 0)",
                                kMilk)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '5678', '%s', 30, 1, 20, 0.001, 0, 0, 0)",
                                kBread)));
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES"
                         " ('777', 'Иванов', 3, 50, 0, 'TRACK777')"));
    // The flags are handed over by the Start methods, so changes such as UseCredit belong between
    // SetUp and the start.
    flags = GetServerSqlFlags();
    flags.penny = true;
    flags.enableQuantity = true;
}

void Vm8117Test::StartNetwork(const std::string& eqInfo, int eqType, int paymTermId) {
    // An address of its own keeps parallel runs apart; UDP and TCP share the register's port.
    std::random_device rd;
    // Both simulators must hold the same address and port, so a failure of either one throws both
    // away and draws a new pair, up to 30 times.
    for (int attempt = 0; attempt < 30 && !(reg && reg->Port() && blocks && blocks->Port()); ++attempt) {
        blocks.reset();
        reg.reset();
        // The second octet is 1 to 250 and the last 2 to 251, which keeps clear of 127.0.0.1.
        address = Format("127.%d.%d.%d", int(1 + rd() % 250), int(rd() % 250), int(2 + rd() % 250));
        regPort = int(20000 + rd() % 30000);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Vm8117Sim>(address.c_str(), regPort);
        if (reg->Port()) blocks = std::make_unique<sim::Vm8117BlockSim>(address.c_str(), regPort);
    }
    ASSERT_TRUE(reg && reg->Port() && blocks && blocks->Port());
    WatchViolations(reg->ViolationRecord());
    WatchViolations(blocks->ViolationRecord());
    int a2 = 0, a3 = 0, a4 = 0;
    std::sscanf(address.c_str(), "127.%d.%d.%d", &a2, &a3, &a4);
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = eqType;
    row.interface = 5;
    SetLoopbackPeer(row, regPort, a2, a3, a4);
    row.eqInfo = eqInfo;
    row.paymTermId = paymTermId;
    AddEquipment(row);
    // Zero leaves the row as AddEquipment wrote it.
    if (lockNal) {
        ASSERT_TRUE(db->Exec(Format("UPDATE equipment SET lockNal = %d WHERE eqId = %d", lockNal, kEqId)));
    }
    for (const auto& extra : extraRows) AddEquipment(extra);
    for (int attempt = 0; secondRegister && attempt < 30 && !(reg2 && reg2->Port()); ++attempt) {
        reg2 = std::make_unique<sim::Vm8117Sim>(
            Format("127.%d.%d.%d", int(1 + rd() % 250), int(rd() % 250), int(2 + rd() % 250)).c_str(), regPort);
        if (!reg2->Port()) continue;
        WatchViolations(reg2->ViolationRecord());
        // The copy keeps the type, interface and port of row 7. The new address's last three
        // octets go into dataBit, stopBit and flowControl, while eqInfo and the payment terminal
        // are cleared so that they stay with the first register.
        FamilyRow second = row;
        second.eqId = kEqId + 1;
        second.eqInfo.clear();
        second.paymTermId = 0;
        std::sscanf(reg2->Address().c_str(), "127.%d.%d.%d", &second.dataBit, &second.stopBit, &second.flowControl);
        AddEquipment(second);
    }
    UseFlags(flags);
    FamilyTest::StartServer();
}

// The serial variant leaves blocks null and does not apply lockNal, extraRows or secondRegister.
void Vm8117Test::StartSerial(const std::string& eqInfo, int eqType) {
    pty = OpenSerialPty("COM3");
    ASSERT_TRUE(pty);
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::Vm8117Sim>(*pty);
    WatchViolations(reg->ViolationRecord());
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = eqType;
    row.portNumber = "COM3";
    row.eqInfo = eqInfo;
    AddEquipment(row);
    UseFlags(flags);
    FamilyTest::StartServer();
}

void Vm8117Test::WaitIdentity() {
    ASSERT_TRUE(reg->WaitCommands(1)) << "the link never asked for the register's clock";
    // The explicit length keeps the zero byte, which would otherwise end the string after 0x03.
    ASSERT_TRUE(WaitFor([&] { return reg->Commands()[0] == std::string("\x03\x00", 2); }, 2s));
    // Later commands find the number known.
    ASSERT_TRUE(identified->Passed(secondRegister ? 2 : 1, 5s));
}

void Vm8117Test::UseCredit(bool on) { flags.enableCredit = on; }

void Vm8117Test::AddOfflinePlu(int npp, const std::string& plu) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', 1)", kEqId, npp,
                                plu.c_str())));
}

void Vm8117Test::AddOfflineClient(int npp, const std::string& code) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineclient (eqId, npp, code, flag) VALUES (%d, %d, '%s', 1)", kEqId,
                                npp, code.c_str())));
}

void Vm8117Test::TearDown() {
    // The base class goes first, while the simulators still exist; the pty goes last because reg
    // was built on it.
    FamilyTest::TearDown();
    blocks.reset();
    reg.reset();
    pty.reset();
}

bool Vm8117Test::WaitCount(const std::string& sql, long n) {
    // Succeeds at the first moment the count equals n, so it does not show that no further row
    // follows.
    return WaitFor([&] { return db->Count(sql) == n; }, 5s, 10ms);
}

void Vm8117Test::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                              double price, double q, double summa, int department) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, %d)",
                                kEqId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa, department)));
}

std::string Vm8117Test::Trace() {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (const std::string& c : reg->Commands()) {
        // Three bytes a command are enough to recognise it: 0A 02 C7 is printed as "0A02C7 | ".
        // The uint8_t casts keep bytes above 0x7F from becoming negative indexes where char is
        // signed. Needs reg, so call it after a start.
        for (char b : c.substr(0, 3)) {
            s.push_back(digits[uint8_t(b) >> 4]);
            s.push_back(digits[uint8_t(b) & 15]);
        }
        s += " | ";
    }
    return s;
}

bool StartKnowingRow27(ServerInstall& install, std::unique_ptr<BackgroundProcess>& server) {
    server = install.StartAndWait();
    // A failed start returns false without polling. The reply is compared by prefix, so whatever
    // follows the number and the 1 does not matter.
    return server && WaitFor([&] {
               return LineClient(install.Port()).Command("GET_INFO:27").rfind("OK:12345678\t1", 0) == 0;
           }, std::chrono::seconds(20), std::chrono::milliseconds(100));
}
