// The control protocol end to end: a client on loopback, the real control server, the real
// equipment table built from database rows, and test devices behind it.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "common/registry.h"
#include "platform/paths.h"
#include "server/control/control_commands.h"
#include "platform/unique_fd.h"
#include "server/sql/reload_request.h"
#include "sql/sql_db_lib.h"
#include "tests/support/control/control_fixture.h"
#include "tests/support/tcp_queues.h"

namespace {

using namespace std::chrono_literals;

class ProtocolTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        AddRow({7, kTestType, 3, "seven"});
        AddRow({8, kTestType, 3, "eight"});
        AddRow({9, kNoFamilyType});
        AddRow({20, kTestType, 3, "other server", "", 0, 2});
        StartServer();
        client = Connect();
        ASSERT_TRUE(client->Connected());
    }
    std::unique_ptr<LineClient> client;
};

TEST_F(ProtocolTest, ConfigurationCommandsOfOtherVersionsAreRefused) {
    for (const char* cmd : {"GET_CONFIG", "GET_CONFIGURATION", "GET_V64CONFIG", "SET_CONFIG:1\t2", "SET_V64CONFIG:x"})
        EXPECT_EQ(client->Command(cmd), "ERROR:Ошибка. Несоответствие версий") << cmd;
    // Only the two save commands log.
    std::string log = LogText();
    size_t first = log.find("[ServerSocket] Ошибка сохранения конфигурации. Несоответствие версий");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("[ServerSocket] Ошибка сохранения конфигурации. Несоответствие версий", first + 1),
              std::string::npos);
}

TEST_F(ProtocolTest, GetConfigShowsTheStoredValuesWithTheSqlPasswordHidden) {
    // A fresh installation: the ten defaults, the empty password among them.
    EXPECT_EQ(client->Command("GET_V32CONFIG"), "OK:" + m_config->FormatText());
    EXPECT_EQ(m_config->FormatText(), "1\t6666\t\tsa\t\tRavlen\t" + m_config->Get(CRegConfig::LogFile) + "\t1251\t0\t");
    m_config->Set(CRegConfig::SQLServerPassword, "s3cret");
    ASSERT_TRUE(m_config->Save());
    std::string expected;
    for (int v = 0; v < int(CRegConfig::kStoredCount); ++v) {
        if (v) expected += '\t';
        expected += v == CRegConfig::SQLServerPassword ? kHiddenPassword : m_config->Get(CRegConfig::Value(v));
    }
    EXPECT_EQ(client->Command("GET_V32CONFIG"), "OK:" + expected);
    EXPECT_EQ(client->Command("GET_V32CONFIG").find("s3cret"), std::string::npos);
}

TEST_F(ProtocolTest, SetConfigSavesRequestsReloadAndKeepsAHiddenPassword) {
    m_config->Set(CRegConfig::SQLServerPassword, "s3cret");
    ASSERT_TRUE(m_config->Save());
    ClearReloadRequest();
    // The same host, database and user: the hidden password keeps the stored one.
    const std::string values = std::string("3\t6667\t\tsa\t") + kHiddenPassword + "\tRavlen\t" +
                               m_config->Get(CRegConfig::LogFile) + "\t866\t0\t";
    EXPECT_EQ(client->Command("SET_V32CONFIG:" + values), "OK:");
    EXPECT_TRUE(ReloadRequested());
    std::string stored;
    ASSERT_EQ(RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerPassword", stored), RegStatus::Ok);
    EXPECT_EQ(stored, "s3cret");
    ASSERT_EQ(RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "ServerId", stored), RegStatus::Ok);
    EXPECT_EQ(stored, "3");

    // A password given in clear replaces the stored one (the embedded database's: one that is
    // not there yet is taken, its file only looked for).
    m_config->Set(CRegConfig::SQLDriver, kDefaultSqlDriver);
    EXPECT_EQ(client->Command("SET_V32CONFIG:3\t6667\thost\tuser\tnewpass\tShop\t" + m_config->Get(CRegConfig::LogFile) +
                              "\t866\t0\t"),
              "OK:");
    ASSERT_EQ(RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerPassword", stored), RegStatus::Ok);
    EXPECT_EQ(stored, "newpass");
    ClearReloadRequest();
}

TEST_F(ProtocolTest, SetConfigThatCannotBeSavedAnswersAnErrorAndRequestsNoReload) {
    const std::string hive = RegHiveFile(RegHive::LocalMachine);
    std::filesystem::remove(hive);
    std::filesystem::create_directory(hive);   // the store can no longer be written
    EXPECT_EQ(client->Command("SET_V32CONFIG:2\t6666\t\tsa\t\tRavlen\t" + m_config->Get(CRegConfig::LogFile) +
                              "\t1251\t0\t"),
              "ERROR:Ошибка сохранения конфигурации");
    EXPECT_FALSE(ReloadRequested());
    EXPECT_NE(LogText().find("[ServerSocket] Ошибка сохранения конфигурации\r\n"), std::string::npos);
}

TEST_F(ProtocolTest, NamesOutsideTheTableAndLowerCaseNamesAreUnknown) {
    for (const char* cmd : {"get_info:7", "send_plu:7", "HELLO", "", "GET_INFO7", " GET_INFO:7"})
        EXPECT_EQ(client->Command(cmd), "ERROR:Неизвестная команда") << cmd;
}

struct DeviceCase {
    std::string command;
    std::string reply;
    std::string call;   // what the device was asked
};

TEST_F(ProtocolTest, DeviceCommandsReachTheDeviceWithTheirArguments) {
    const DeviceCase cases[] = {
        {"SEND_PLU:7\t1", "OK:", "LoadPlu(1)"},
        {"SEND_PLU:7\t2", "OK:", "LoadPlu(0)"},
        {"SEND_PLU:7", "OK:", "LoadPlu(0)"},
        {"SEND_PLU:7\t\t1", "OK:", "LoadPlu(1)"},   // empty pieces are skipped
        {"SEND_CLIENT:7\t1", "OK:", "LoadClients(1)"},
        {"SEND_CLIENT:7", "OK:", "LoadClients(0)"},
        {"GET_HISTORY:7", "OK:", "ReadHistory"},
        {"PRINT_LABEL:7", "OK:", "PrintLabels"},
        {"PRINT_TICKET:7\t1234\t1\t10.5\t2\t3\t4.25", "OK:42\t12.12.2026\t10:11:12",
         "PrintTicket(1234,1,10.50,2.00,3.00,4.25)"},
        {"PRINT_TICKET:7\t1234\t2\t10.5", "OK:42\t12.12.2026\t10:11:12", "PrintTicket(1234,2,10.50,0.00,0.00,0.00)"},
        {"PRINT_TICKET:7\t12345678901234567890123\t1\t1\t1\t1", "OK:42\t12.12.2026\t10:11:12",
         "PrintTicket(1234567890123456789,1,1.00,1.00,1.00,0.00)"},
        {"SERVICE:7;STATUS;1", "OK:answer", "Service(STATUS;1)"},
        {"SERVICE:7;", "OK:answer", "Service()"},
        {"OPEN_CASHIER:7\tпароль", "OK:", "OpenCashier(пароль)"},
        {"OPEN_CASHIER:7\t12345678901234567890123", "OK:", "OpenCashier(1234567890123456789)"},
        {"OPEN_CASHIER:7", "OK:", "OpenCashier()"},
        {"PRINT_TICKET:7\t\t3\t5", "OK:42\t12.12.2026\t10:11:12", "PrintTicket(,3,5.00,0.00,0.00,0.00)"},
        {"CLOSE_CASHIER:7", "OK:", "CloseCashier"},
    };
    for (const DeviceCase& c : cases) {
        EXPECT_EQ(client->Command(c.command), c.reply) << c.command;
        EXPECT_EQ(ScriptOf(7).LastCall(), c.call) << c.command;
    }
    EXPECT_EQ(ScriptOf(8).CallCount(), 0u);
}

TEST_F(ProtocolTest, LongCommandsSendProgressBeforeTheFinalReply) {
    ScriptOf(7).progressRows = 3;
    for (const char* cmd : {"SEND_PLU:7", "SEND_CLIENT:7\t1", "GET_HISTORY:7", "PRINT_LABEL:7"}) {
        std::vector<std::string> progress;
        EXPECT_EQ(client->Command(cmd, &progress), "OK:") << cmd;
        EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:1\t3", "PROGRESS:2\t3", "PROGRESS:3\t3"})) << cmd;
    }
}

TEST_F(ProtocolTest, RoutingRefusesUnknownDevicesAndPassesDeviceErrors) {
    const char* commands[] = {"SEND_PLU:%d", "SEND_CLIENT:%d", "GET_HISTORY:%d", "PRINT_LABEL:%d",
                              "PRINT_TICKET:%d\t1\t1\t1", "SERVICE:%d;X", "OPEN_CASHIER:%d\t1", "CLOSE_CASHIER:%d"};
    for (const char* fmt : commands) {
        // 99: no row; 9: a type whose family is not built in; 20: a row of another server.
        for (int eqId : {99, 9, 20}) {
            const std::string cmd = Format(fmt, eqId);
            EXPECT_EQ(client->Command(cmd), Format("ERROR:Оборудование %d неизвестно.", eqId)) << cmd;
        }
    }
    EXPECT_NE(LogText().find("[EqEnum] Оборудование 99 неизвестно."), std::string::npos);

    ScriptOf(7).fail = true;
    ScriptOf(7).failCode = -100;
    EXPECT_EQ(client->Command("GET_HISTORY:7"), "ERROR:Устройство не отвечает");
    ScriptOf(7).failCode = -5;
    EXPECT_EQ(client->Command("SERVICE:7;X"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(client->Command("PRINT_TICKET:7\t1\t1\t1"), "ERROR:Команда не поддерживается данным устройством");
    // A failure answers once: the next command gets its own reply.
    ScriptOf(7).fail = false;
    EXPECT_EQ(client->Command("CLOSE_CASHIER:7"), "OK:");
}

TEST_F(ProtocolTest, ANumberTooWideForAnEqIdNamesNoDevice) {
    // Cut to 32 bits, 4294967303 and -4294967289 would be device 7.
    const std::pair<const char*, const char*> cases[] = {
        {"SEND_PLU:4294967303", "4294967303"},
        {"SEND_CLIENT:4294967303\t1", "4294967303"},
        {"GET_HISTORY:-4294967289", "-4294967289"},
        {"GET_HISTORY:0004294967303", "4294967303"},
        {"GET_HISTORY:99999999999999999999999", "99999999999999999999999"},
        {"PRINT_LABEL:4294967303", "4294967303"},
        {"PRINT_TICKET:4294967303\t1\t0\t1", "4294967303"},
        {"SERVICE:4294967303;X", "4294967303"},
        {"OPEN_CASHIER:4294967303\t1", "4294967303"},
        {"CLOSE_CASHIER:4294967303", "4294967303"},
        {"EQ_UPDATE:4294967303", "4294967303"},
    };
    const int madeBefore = ScriptOf(7).made;
    for (const auto& [cmd, number] : cases)
        EXPECT_EQ(client->Command(cmd), Format("ERROR:Оборудование %s неизвестно.", number)) << cmd;
    EXPECT_EQ(client->Command("GET_INFO:4294967303"), "ERROR:Ошибка получения информации об устройстве 4294967303.");
    EXPECT_EQ(client->Command("GET_INFO:99999999999"), "ERROR:Ошибка получения информации об устройстве 99999999999.");
    EXPECT_EQ(ScriptOf(7).CallCount(), 0u);
    EXPECT_EQ(ScriptOf(7).made, madeBefore);   // EQ_UPDATE did not make device 7 again
    const std::string log = LogText();
    EXPECT_NE(log.find("[EqEnum] Оборудование 4294967303 неизвестно."), std::string::npos);
    EXPECT_NE(log.find("[Ravlen] Ошибка получения информации об устройстве 99999999999."), std::string::npos);

    // The document type is one byte: 257 or -1 cut to it would print a refund. A number that no
    // byte holds is the device's wrong value (this device has no text of its own for it).
    for (const char* type : {"256", "-1", "99999999999999999999"})
        EXPECT_EQ(client->Command(std::string("PRINT_TICKET:7\t1\t") + type + "\t1"),
                  "ERROR:Невозможно выполнить команду. Ошибка в данных.")
            << type;
    EXPECT_EQ(ScriptOf(7).CallCount(), 0u);
    EXPECT_EQ(client->Command("PRINT_TICKET:7\t1\t255\t1"), "OK:42\t12.12.2026\t10:11:12");
}

// A number written as something else (a letter, a blank, an exponent, nothing at all) reads as no
// number: the command is refused as malformed, and no device is asked, made again or logged about.
TEST_F(ProtocolTest, AMalformedNumberIsABadFormatAndReachesNoDevice) {
    const std::string lines[] = {
        "EQ_UPDATE:abc", "EQ_UPDATE:", "EQ_UPDATE:7x", "EQ_UPDATE: 7", "EQ_UPDATE:7\t1",
        "GET_INFO:abc", "GET_INFO:", "GET_INFO:7 ", "GET_INFO:0x7", "GET_INFO:-",
        "GET_LOGFILE:abc", "GET_LOGFILE:", "GET_LOGFILE:1.5",
        "SEND_PLU:x", "SEND_PLU:", "SEND_PLU:7.0", "SEND_PLU:7\tx", "SEND_PLU:7\t1e0",
        "SEND_CLIENT:x", "SEND_CLIENT:7\tyes",
        "GET_HISTORY:abc", "GET_HISTORY:+", "GET_HISTORY:7;",
        "PRINT_LABEL:abc", "PRINT_LABEL:",
        "PRINT_TICKET:1", "PRINT_TICKET:7", "PRINT_TICKET:7\t1",   // no document type
        "PRINT_TICKET:x\t1\t1\t1", "PRINT_TICKET:7\t1\tsale\t1", "PRINT_TICKET:7\t1\t\t1",
        "PRINT_TICKET:7\t1\t1\tabc", "PRINT_TICKET:7\t1\t1\t", "PRINT_TICKET:7\t1\t1\t10,50",
        "PRINT_TICKET:7\t1\t1\t1e3", "PRINT_TICKET:7\t1\t1\tnan", "PRINT_TICKET:7\t1\t1\t.",
        "PRINT_TICKET:7\t1\t1\t10\tx", "PRINT_TICKET:7\t1\t1\t10\t0\t", "PRINT_TICKET:7\t1\t1\t10\t0\t0\tinf",
        "PRINT_TICKET:7\t1\t1\t1" + std::string(400, '0'),   // past every double
        "SERVICE:abc;GET_DATE:", "SERVICE:;GET_DATE:", "SERVICE:7 ;GET_DATE:",
        "OPEN_CASHIER:abc\t1", "OPEN_CASHIER:\t1",
        "CLOSE_CASHIER:abc", "CLOSE_CASHIER:",
    };
    const int madeBefore = ScriptOf(7).made;
    const std::string logBefore = LogText();
    for (const std::string& line : lines)
        EXPECT_EQ(client->Command(line), "ERROR:Неправильный формат команды") << line;
    EXPECT_EQ(ScriptOf(7).CallCount(), 0u);
    EXPECT_EQ(ScriptOf(7).made, madeBefore);
    EXPECT_EQ(LogText(), logBefore);

    // The forms the clients write still go through: signs, leading zeros, sums without a point
    // or with one, the optional sums left out.
    const DeviceCase good[] = {
        {"SEND_PLU:+7\t01", "OK:", "LoadPlu(1)"},
        {"SEND_CLIENT:007\t-1", "OK:", "LoadClients(0)"},
        {"PRINT_TICKET:7\t1\t1\t10", "OK:42\t12.12.2026\t10:11:12", "PrintTicket(1,1,10.00,0.00,0.00,0.00)"},
        {"PRINT_TICKET:7\t\t0", "OK:42\t12.12.2026\t10:11:12", "PrintTicket(,0,0.00,0.00,0.00,0.00)"},
        {"PRINT_TICKET:7\t1\t1\t-3.\t.5\t+2.25", "OK:42\t12.12.2026\t10:11:12",
         "PrintTicket(1,1,-3.00,0.50,2.25,0.00)"},
    };
    for (const DeviceCase& c : good) {
        EXPECT_EQ(client->Command(c.command), c.reply) << c.command;
        EXPECT_EQ(ScriptOf(7).LastCall(), c.call) << c.command;
    }
    EXPECT_EQ(client->Command("GET_INFO:+0007"), "OK:info:seven\t1\tТест \"Устройство\"");
}

TEST_F(ProtocolTest, ServiceWithoutSemicolonIsABadFormat) {
    EXPECT_EQ(client->Command("SERVICE:7"), "ERROR:Неправильный формат команды");
    EXPECT_EQ(client->Command("SERVICE:99"), "ERROR:Неправильный формат команды");
    EXPECT_EQ(ScriptOf(7).CallCount(), 0u);
}

TEST_F(ProtocolTest, GetInfoAnswersInfoFlagAndName) {
    EXPECT_EQ(client->Command("GET_INFO:7"), "OK:info:seven\t1\tТест \"Устройство\"");
    EXPECT_EQ(client->Command("GET_INFO:99"), "ERROR:Ошибка получения информации об устройстве 99.");
    const std::string log = LogText();
    EXPECT_NE(log.find("[EqEnum] Оборудование 99 неизвестно."), std::string::npos);
    EXPECT_NE(log.find("[Ravlen] Ошибка получения информации об устройстве 99."), std::string::npos);
    // The info ends at its first zero byte, as a C string does; the flag and the name still follow.
    {
        // Looked up before its lock is taken: ResetScripts takes the two locks the other way.
        TestDeviceScript& script = ScriptOf(7);
        std::lock_guard lock(script.mutex);
        script.info = std::string("in\0fo", 5);
    }
    EXPECT_EQ(client->Command("GET_INFO:7"), "OK:in\t1\tТест \"Устройство\"");
}

TEST_F(ProtocolTest, AReplyTextNeverCarriesACarriageReturn) {
    ScriptOf(7).serviceAnswer = "line1\rline2\r";
    EXPECT_EQ(client->Command("SERVICE:7;X"), "OK:line1 line2 ");
    EXPECT_EQ(client->Command("GET_INFO:7"), "OK:info:seven\t1\tТест \"Устройство\"");
}

TEST_F(ProtocolTest, LinesAreJoinedAcrossReadsAndEndAtCr) {
    client->SendRaw("GET_IN");
    EXPECT_TRUE(client->Silent(200ms));
    client->SendRaw("FO:7\r");
    EXPECT_EQ(client->Final(), "OK:info:seven\t1\tТест \"Устройство\"");

    // Two lines in one read are two commands, answered in order.
    client->SendRaw("GET_INFO:7\rGET_INFO:8\r");
    EXPECT_EQ(client->Final(), "OK:info:seven\t1\tТест \"Устройство\"");
    EXPECT_EQ(client->Final(), "OK:info:eight\t1\tТест \"Устройство\"");

    // A line longer than the command buffer is refused, and the connection goes on.
    client->SendRaw(std::string(5000, 'A'));
    client->SendRaw("A\r");
    EXPECT_EQ(client->Final(), "ERROR:Неизвестная команда");
    EXPECT_EQ(client->Command("GET_INFO:8"), "OK:info:eight\t1\tТест \"Устройство\"");
    // Its refusal keeps its place before the reply of the line after it.
    for (int i = 0; i < 5; ++i) {
        client->SendRaw(std::string(5000, 'A') + "\rGET_INFO:8\r");
        EXPECT_EQ(client->Final(), "ERROR:Неизвестная команда");
        EXPECT_EQ(client->Final(), "OK:info:eight\t1\tТест \"Устройство\"");
    }
}

TEST_F(ProtocolTest, AnLfRightAfterTheCrBelongsToTheLineEnd) {
    const std::string seven = "OK:info:seven\t1\tТест \"Устройство\"";
    const std::string eight = "OK:info:eight\t1\tТест \"Устройство\"";
    for (int i = 0; i < 3; ++i) {   // every line, not only the first
        client->SendRaw("GET_INFO:7\r\n");
        EXPECT_EQ(client->Final(), seven) << i;
    }
    client->SendRaw("GET_INFO:7\r\nGET_INFO:8\r\n");
    EXPECT_EQ(client->Final(), seven);
    EXPECT_EQ(client->Final(), eight);
    // The LF in the next read still ends the line before.
    client->SendRaw("GET_INFO:8\r");
    EXPECT_EQ(client->Final(), eight);
    client->SendRaw("\nGET_INFO:7\r");
    EXPECT_EQ(client->Final(), seven);
    // Only that one LF: a second is part of the next line.
    client->SendRaw("GET_INFO:8\r\n\nGET_INFO:7\r");
    EXPECT_EQ(client->Final(), eight);
    EXPECT_EQ(client->Final(), "ERROR:Неизвестная команда");
}

// Clients at once, each with lines one at a time and in bursts: every reply reaches its own
// client, in the order of its lines, with nothing refused or lost. A line arriving just as the
// command before it replies must neither wait out the second nor overtake that reply.
TEST_F(ProtocolTest, ConcurrentClientsGetTheirOwnRepliesInOrder) {
    const std::string seven = "OK:info:seven\t1\tТест \"Устройство\"";
    const std::string eight = "OK:info:eight\t1\tТест \"Устройство\"";
    constexpr int kClients = 8, kRounds = 150;
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto own = Connect();
            const bool odd = i % 2;
            for (int r = 0; r < kRounds && failures[size_t(i)].empty(); ++r) {
                std::vector<std::string> expected;
                if (r % 3 == 2) {
                    own->SendRaw(odd ? "GET_INFO:7\rGET_INFO:8\rGET_INFO:7\r" : "GET_INFO:8\rGET_INFO:8\rGET_INFO:7\r");
                    expected = odd ? std::vector{seven, eight, seven} : std::vector{eight, eight, seven};
                } else {
                    own->SendRaw(odd ? "GET_INFO:7\r" : "GET_INFO:8\r");
                    expected = {odd ? seven : eight};
                }
                for (const std::string& want : expected) {
                    const std::string got = own->Final();
                    if (got != want) {
                        failures[size_t(i)] = Format("round %d: %s", r, got.c_str());
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[size_t(i)], "") << "client " << i;
}

TEST_F(ProtocolTest, ASecondLineWaitsForTheRunningCommandAndIsRefusedAfterASecond) {
    TestDeviceScript& dev = ScriptOf(7);
    dev.Hold();
    client->SendRaw("GET_HISTORY:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    client->SendRaw("GET_INFO:7\r");
    EXPECT_EQ(client->Final(), "ERROR:Необходимо дождаться выполнения предыдущей команды");
    dev.Release();
    EXPECT_EQ(client->Final(), "OK:");

    // A line whose predecessor ends within the wait runs after it.
    SetTimeout("control.previous_command", 30000);
    dev.Hold();
    client->SendRaw("GET_HISTORY:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    client->SendRaw("SEND_PLU:7\r");
    dev.Release();
    EXPECT_EQ(client->Final(), "OK:");
    EXPECT_EQ(client->Final(), "OK:");
    EXPECT_EQ(dev.LastCall(), "LoadPlu(0)");
}

TEST_F(ProtocolTest, AClientThatFinishedSendingStillGetsItsRepliesThenTheConnectionCloses) {
    TestDeviceScript& dev = ScriptOf(7);
    dev.Hold();
    client->SendRaw("GET_HISTORY:7\rGET_INFO:8\r");
    ASSERT_TRUE(dev.WaitInside(1));
    client->ShutdownSend();
    dev.Release();
    EXPECT_EQ(client->Final(), "OK:");
    EXPECT_EQ(client->Final(), "OK:info:eight\t1\tТест \"Устройство\"");
    std::string line;
    EXPECT_FALSE(client->ReadLine(line, 5s));  // closed by the server after the last reply

    auto idle = Connect();
    idle->SendRaw("GET_V32CONFIG\r");
    idle->ShutdownSend();
    EXPECT_EQ(idle->Final().rfind("OK:", 0), 0u);
}

TEST_F(ProtocolTest, AWaitingLineDoesNotHoldUpOtherConnections) {
    SetTimeout("control.previous_command", 60000);
    TestDeviceScript& dev = ScriptOf(7);
    dev.Hold();
    client->SendRaw("GET_HISTORY:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    client->SendRaw("GET_INFO:8\r");   // waits for GET_HISTORY
    auto other = Connect();
    // Answered while the first connection's second line still waits.
    EXPECT_EQ(other->Command("GET_INFO:7"), "OK:info:seven\t1\tТест \"Устройство\"");
    EXPECT_EQ(other->Command("GET_HISTORY:7"), "ERROR:Оборудование 7 занято другим процессом.");
    EXPECT_EQ(other->Command("GET_HISTORY:8"), "OK:");
    dev.Release();
    EXPECT_EQ(client->Final(), "OK:");
    EXPECT_EQ(client->Final(), "OK:info:eight\t1\tТест \"Устройство\"");
    EXPECT_NE(LogText().find("[EqEnum] Оборудование 7 занято другим процессом."), std::string::npos);
}

TEST_F(ProtocolTest, AReplyGoesOnlyToTheConnectionThatSentTheCommand) {
    TestDeviceScript& dev = ScriptOf(7);
    dev.Hold();
    dev.progressRows = 2;
    client->SendRaw("GET_HISTORY:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    client->Close();
    // A new client, likely on the socket index the first one had.
    auto next = Connect();
    EXPECT_EQ(next->Command("GET_INFO:8"), "OK:info:eight\t1\tТест \"Устройство\"");
    dev.Release();
    ASSERT_TRUE(WaitFor([&] { return m_server->RunningCommands() == 0; }));
    EXPECT_TRUE(next->Silent(300ms));
    EXPECT_EQ(next->Command("GET_INFO:8"), "OK:info:eight\t1\tТест \"Устройство\"");
}

// A client with a small receive buffer that sends and never reads.
class NonReader {
public:
    explicit NonReader(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_port(port) {
        int size = 4096;
        ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool Connected() const { return m_connected; }
    void Send(const std::string& bytes) { ::send(m_fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // The server has taken every byte sent, by the kernel's counts: none waits in this socket's
    // send queue, none unread in the server's end; or the server has closed its end. Only then
    // is reading harmless: what it drains before would make room for the refusals that the
    // server has yet to make, and they would never pile up.
    bool TakenByServer() {
        sockaddr_in self{};
        socklen_t length = sizeof self;
        if (::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&self), &length) != 0) return false;
        const std::optional<TcpQueues> server = LoopbackTcpQueues(uint16_t(m_port), ntohs(self.sin_port));
        if (!server) return false;
        if (!server->established) return true;
        int unsent = 0;
        return ::ioctl(m_fd.Get(), SIOCOUTQ, &unsent) == 0 && unsent == 0 && server->unread == 0;
    }
    // Reads what is there until the server closes; false when it is still open after `limit`.
    bool ClosedByServer(std::chrono::milliseconds limit) {
        ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &kRecvWait, sizeof kRecvWait);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::recv(m_fd.Get(), buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        }
        return false;
    }

private:
    static constexpr timeval kRecvWait{0, 200000};
    UniqueFd m_fd;
    const int m_port;
    bool m_connected = false;
};

TEST_F(ProtocolTest, AClientThatReadsNoRepliesHoldsUpNoOtherConnection) {
    SetTimeout("control.previous_command", 60000);
    ScriptOf(7).progressRows = 1000000;
    NonReader stuck(m_port);
    ASSERT_TRUE(stuck.Connected());
    // Its command now waits in the send of its progress lines (for up to a minute): the buffers
    // are full, and nothing more the server sends this client goes out. Until the server meets
    // that, what it sends still finds room, whatever a lull on the client's side suggests.
    HeldPoint full("serversocket.full");
    stuck.Send("SEND_PLU:7\r");
    ASSERT_TRUE(full.Reached(60s));
    full.Release();
    // Lines the event thread refuses: one too long, and those beyond the eight that may wait.
    stuck.Send(std::string(5000, 'A') + "\r");
    for (int i = 0; i < 10; ++i) stuck.Send("GET_INFO:8\r");
    auto other = Connect();
    other->SendRaw("GET_INFO:8\r");
    std::string line;
    ASSERT_TRUE(other->ReadLine(line, 10s));
    EXPECT_EQ(line, "OK:info:eight\t1\tТест \"Устройство\"");
    // A client that lets its refusals pile up is closed; the others go on.
    for (int i = 0; i < 20; ++i) stuck.Send(std::string(5000, 'B') + "\r");
    ASSERT_TRUE(WaitFor([&] { return stuck.TakenByServer(); }, 20s));
    EXPECT_TRUE(stuck.ClosedByServer(20s));
    EXPECT_EQ(other->Command("GET_INFO:7"), "OK:info:seven\t1\tТест \"Устройство\"");
}

TEST_F(ProtocolTest, AtStopARunningCommandRepliesBeforeItsConnectionCloses) {
    TestDeviceScript& dev = ScriptOf(7);
    dev.Hold();
    client->SendRaw("PRINT_TICKET:7\t1\t0\t1\r");
    ASSERT_TRUE(dev.WaitInside(1));
    // The stop is under way: the server reads nothing more and waits for the running command.
    HeldPoint stopping("serversocket.readers");
    std::thread stop([&] { m_server.reset(); });
    const bool underWay = stopping.Reached(20s);
    stopping.Release();
    dev.Release();
    EXPECT_TRUE(underWay);
    // The client learns that its receipt was printed.
    EXPECT_EQ(client->Final(), "OK:42\t12.12.2026\t10:11:12");
    stop.join();
    std::string line;
    EXPECT_FALSE(client->ReadLine(line, 5s));
}

TEST_F(ProtocolTest, DeviceCommandsWhileTheTableIsBusyOrAbsentGetAnError) {
    m_table->SetBusy(true);
    EXPECT_EQ(client->Command("SEND_PLU:7"), "ERROR:Оборудование занято");
    EXPECT_EQ(client->Command("EQ_UPDATE:7"), "ERROR:Оборудование занято");
    EXPECT_EQ(client->Command("GET_INFO:7"), "ERROR:Ошибка получения информации об устройстве 7.");
    m_table->SetBusy(false);
    SetEqEnum(nullptr);   // between the stop and the start of a reload
    for (const char* cmd : {"SEND_PLU:7", "SEND_CLIENT:7", "GET_HISTORY:7", "PRINT_LABEL:7",
                            "PRINT_TICKET:7\t1\t0\t1", "SERVICE:7;X", "OPEN_CASHIER:7\t1", "CLOSE_CASHIER:7",
                            "EQ_UPDATE:7"})
        EXPECT_EQ(client->Command(cmd), "ERROR:Оборудование занято") << cmd;
    EXPECT_EQ(client->Command("GET_INFO:7"), "ERROR:Ошибка получения информации об устройстве 7.");
    EXPECT_EQ(ScriptOf(7).CallCount(), 0u);
    SetEqEnum(m_table);
    EXPECT_EQ(client->Command("SEND_PLU:7"), "OK:");
}

TEST_F(ProtocolTest, EqUpdateReplacesAddsAndRemovesDevices) {
    SetInfo(7, "changed");
    EXPECT_EQ(client->Command("EQ_UPDATE:7"), "OK:");
    EXPECT_EQ(client->Command("GET_INFO:7"), "OK:info:changed\t1\tТест \"Устройство\"");
    EXPECT_EQ(ScriptOf(7).alive, 1);

    AddRow({30, kTestType, 3, "new"});
    EXPECT_EQ(client->Command("GET_INFO:30"), "ERROR:Ошибка получения информации об устройстве 30.");
    EXPECT_EQ(client->Command("EQ_UPDATE:30"), "OK:");
    EXPECT_EQ(client->Command("GET_INFO:30"), "OK:info:new\t1\tТест \"Устройство\"");

    // A row of another server is that server's device: not made here, and said so.
    EXPECT_EQ(client->Command("EQ_UPDATE:20"), "ERROR:Оборудование 20 относится к другому серверу.");
    EXPECT_EQ(client->Command("GET_HISTORY:20"), "ERROR:Оборудование 20 неизвестно.");
    EXPECT_EQ(ScriptOf(20).made, 0);
    EXPECT_NE(LogText().find("[ServerSocket] Оборудование 20 относится к другому серверу."), std::string::npos);
    // A device whose row moved to another server is dropped.
    ASSERT_TRUE(m_db->Exec("UPDATE equipment SET serverId = 2 WHERE eqId = 30"));
    EXPECT_EQ(client->Command("EQ_UPDATE:30"), "ERROR:Оборудование 30 относится к другому серверу.");
    EXPECT_EQ(client->Command("SEND_PLU:30"), "ERROR:Оборудование 30 неизвестно.");
    EXPECT_EQ(ScriptOf(30).alive, 0);

    DeleteRow(8);
    EXPECT_EQ(client->Command("EQ_UPDATE:8"), "OK:");
    EXPECT_EQ(client->Command("SEND_PLU:8"), "ERROR:Оборудование 8 неизвестно.");
    EXPECT_EQ(ScriptOf(8).alive, 0);
}

TEST_F(ProtocolTest, EqUpdateWaitsForTheCommandRunningOnTheDevice) {
    TestDeviceScript& dev = ScriptOf(7);
    const int madeBefore = dev.made;
    dev.Hold();
    client->SendRaw("GET_HISTORY:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    SetInfo(7, "replaced");
    auto updater = Connect();
    updater->SendRaw("EQ_UPDATE:7\r");
    auto third = Connect();
    // The device is being replaced: no new command starts on it, others go on.
    ASSERT_TRUE(WaitFor([&] {
        return third->Command("GET_HISTORY:7") == "ERROR:Оборудование 7 занято другим процессом.";
    }));
    EXPECT_EQ(third->Command("GET_HISTORY:8"), "OK:");
    EXPECT_TRUE(updater->Silent(200ms));
    EXPECT_EQ(dev.alive, 1);   // not deleted under the running command
    dev.Release();
    EXPECT_EQ(client->Final(), "OK:");
    EXPECT_EQ(updater->Final(), "OK:");
    EXPECT_EQ(third->Command("GET_INFO:7"), "OK:info:replaced\t1\tТест \"Устройство\"");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(dev.mutex);
        return dev.alive == 1 && dev.made == madeBefore + 1;
    }));
}

// Two saves of one row, the first one's EQ_UPDATE slow to come to its turn: the device runs the
// row as stored last, whichever change reaches the row first.
TEST_F(ProtocolTest, TwoSavesOfOneRowAreAppliedInTheOrderTheyWereStored) {
    TempDir points;
    const std::string held = points / "change";
    SetInfo(7, "first");
    ArmFaultPoint("eqenum.change=hold:" + held);
    auto first = Connect();
    first->SendRaw("EQ_UPDATE:7\r");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }));
    ArmFaultPoint("");
    SetInfo(7, "second");
    EXPECT_EQ(client->Command("EQ_UPDATE:7"), "OK:");
    std::filesystem::remove(held);
    EXPECT_EQ(first->Final(), "OK:");
    EXPECT_EQ(client->Command("GET_INFO:7"), "OK:info:second\t1\tТест \"Устройство\"");
}

// A work of the device that outlives its bound (a payment on a silent terminal): EQ_UPDATE answers
// at the bound, not when the old device could be destroyed; the work goes on, and what it leaves in
// the register's conversation afterwards reaches the device made next. The old device goes once the
// work is done.
TEST_F(ProtocolTest, AWorkPastTheRebuildsBoundHoldsNeitherTheReplyNorWhatItLeaves) {
    SetTimeout("eqenum.finish", 200);
    TestDeviceScript& dev = ScriptOf(7);
    {
        std::lock_guard lock(dev.mutex);
        dev.workHeld = true;
    }
    ASSERT_EQ(client->Command("SERVICE:7;work"), "OK:answer");
    auto updater = Connect();
    updater->SendRaw("EQ_UPDATE:7\r");
    EXPECT_EQ(updater->Final(), "OK:");
    EXPECT_EQ(dev.alive, 2);   // the old one still works
    std::shared_ptr<ICashReg> next = m_table->Lookup(7);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next->Conversation(), nullptr);
    EXPECT_TRUE(next->Conversation()->WorkRunning());   // the device made next starts no second one
    EXPECT_FALSE(next->Conversation()->InTheMiddle());
    {
        std::lock_guard lock(dev.mutex);
        dev.workHeld = false;
    }
    dev.changed.notify_all();
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(dev.mutex);
        return dev.alive == 1;
    }));
    EXPECT_FALSE(next->Conversation()->WorkRunning());
    EXPECT_TRUE(next->Conversation()->InTheMiddle());
    EXPECT_NE(LogText().find("[EqEnum] Оборудование 7: обмен не завершен, связь закрыта."), std::string::npos);
}

TEST_F(ProtocolTest, EqUpdateAnswersAnErrorAndKeepsTheDeviceWhenTheDatabaseCannotBeRead) {
    BreakDatabase();
    EXPECT_EQ(client->Command("EQ_UPDATE:7"), "ERROR:Ошибка чтения оборудования 7 из базы данных.");
    EXPECT_EQ(client->Command("GET_HISTORY:7"), "OK:");
    EXPECT_NE(LogText().find("[ServerSocket] Ошибка чтения оборудования 7 из базы данных."), std::string::npos);
}

class LogFileTest : public ProtocolTest {
protected:
    // Chunk n of the log as the client should get it: 1000 bytes of its 8-bit form, CR as TAB.
    std::string LogChunk(size_t n) {
        const std::string log = LogText();
        std::string chunk = n * 1000 < log.size() ? log.substr(n * 1000, 1000) : std::string();
        std::replace(chunk.begin(), chunk.end(), '\r', '\t');
        return chunk;
    }
};

TEST_F(LogFileTest, GetLogFileServesThe8BitLogInChunksOf1000Bytes) {
    // Cyrillic lines: the chunks count the 8-bit bytes the client gets.
    for (int i = 0; i < 40; ++i)
        LogPrint("строка журнала номер %d с текстом для проверки", i);
    const std::string log = LogText();
    ASSERT_GT(log.size(), 2500u);
    const size_t chunks = (log.size() + 999) / 1000;
    for (size_t n = 0; n < chunks; ++n) {
        const std::string reply = client->Command(Format("GET_LOGFILE:%zu", n));
        // The reply is of the log as it was at that moment; later lines only append.
        EXPECT_EQ(reply, "OK:" + LogChunk(n)) << n;
    }
    // Past the end, however large the number: never a chunk of a wrapped offset.
    for (const char* n : {"1000", "-1", "18446744073709552", "18446744073709551616", "99999999999999999999999"})
        EXPECT_EQ(client->Command(std::string("GET_LOGFILE:") + n), "OK:") << n;
}

TEST_F(LogFileTest, GetLogFileReadsTheOpenLogOnly) {
    // A LogFile changed by a client takes effect at the next start: until then the open log is read.
    const std::string other = RavlenLogDir() + "/other.log";
    WriteFile(other, "01.02.26 10:00:00 [Ravlen] not yet\r\n");
    EXPECT_EQ(client->Command("SET_V32CONFIG:1\t6666\t\tsa\t\tRavlen\t" + other + "\t1251\t0\t"), "OK:");
    ClearReloadRequest();
    LogPrint("own line");
    EXPECT_EQ(client->Command("GET_LOGFILE:0"), "OK:" + LogChunk(0));
    EXPECT_NE(LogChunk(0).find("own line"), std::string::npos);
}

TEST_F(LogFileTest, GetLogFileTurnsCrIntoTabAndFailsWithoutALog) {
    LogPrint("one\rtwo");
    const std::string chunk = LogChunk(0);
    EXPECT_NE(chunk.find("one\ttwo\t\n"), std::string::npos);
    EXPECT_EQ(chunk.find('\r'), std::string::npos);
    EXPECT_EQ(client->Command("GET_LOGFILE:0"), "OK:" + chunk);
    auto logger = TakeLogger();
    EXPECT_EQ(client->Command("GET_LOGFILE:0"), "ERROR:Ошибка открытия лог-файла");
    SetLogger(std::move(logger));
}

}  // namespace
