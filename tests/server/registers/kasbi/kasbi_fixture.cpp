/*
 * Sets up the bench for the Kasbi tests: SetUp opens the port and stocks two goods, then
 * StartServer puts a simulator on the pty and starts the server with the register's row. A test
 * changes penny or credit before StartServer, which reads them there. Sent and Trace use the
 * simulator, so they need StartServer first.
 */
#include "tests/server/registers/kasbi/kasbi_fixture.h"

#include "common/format.h"
#include "server/registers/kasbi/kasbi.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

const char* const kNumber = "0000098765432";
const char* const kMilk = "Молоко 2,5%";
const char* const kBread = "Хлеб";

void KasbiTest::SetUp() {
    FamilyTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here.
    if (IsSkipped() || HasFatalFailure()) return;
    AnswerTimeouts({{kKasbiAnswerTimeout, 400}, {kKasbiLineTimeout, 400}});
    ASSERT_TRUE(OpenPort("COM3"));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 10, 0, 0, 0, 0)", kMilk)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '5678', '%s', 30, 1, 20, 0, 0, 0, 0)", kBread)));
}

void KasbiTest::StartServer(int mode, int eqType) {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = eqType;
    row.mode = mode;
    row.netNumber = kNetNumber;
    row.portNumber = "COM3";
    // Assignment alone would construct the new simulator before destroying the old one.
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::KasbiSim>(*pty, kNetNumber, mode == 1);
    reg->SetNumber(kNumber);
    StartWith(row, penny != 0, credit);
}

void KasbiTest::AddOfflinePlu(int npp, const std::string& plu, bool marked) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', %s)", kEqId, npp,
                                plu.c_str(), marked ? "1" : "NULL")));
}

bool KasbiTest::WaitCount(const std::string& sql, long n) {
    // The match is exact: a count that stays past n fails after 10 s.
    return WaitFor([&] { return db->Count(sql) == n; }, 10s, 20ms);
}

bool KasbiTest::Sent(uint8_t code, const std::string& data) {
    if (!WaitFor([&] { return reg->QueueEmpty(); }, 10s, 5ms)) return false;
    // Both counts are taken before queueing, so a fast answer isn't missed; from 5 polls, the wait
    // ends at 7.
    const size_t replies = reg->Replies().size();
    const int polls = reg->Polls();
    reg->Queue(code, data);
    // The answer came and the server polled again: it has done all it does for the message.
    return reg->WaitReplies(replies + 1) && WaitFor([&] { return reg->Polls() > polls + 1; }, 10s, 5ms);
}

std::string KasbiTest::Trace() {
    std::string s;
    for (const sim::KasbiFrame& f : reg->Requests()) s += std::to_string(f.code) + ":" + sim::Hex(f.data) + " | ";
    return s;
}
