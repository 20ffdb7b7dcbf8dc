// ravlen-call end to end: a separate process, the library, the server end over loopback.
#include "tests/automation/automation_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

class RavlenCallTest : public AutomationTest {
protected:
    // Runs the program against the fixture's peer. The address options go first, so `args` starts
    // with the method name or with further options.
    ProcessResult Run(std::vector<std::string> args) {
        std::vector<std::string> argv = {BinPath("ravlen-call"), "--host", Host(), "--port", std::to_string(Port())};
        argv.insert(argv.end(), args.begin(), args.end());
        // The reply limit of 3000 ms has to stay below the 4 s pause that the no-reply test
        // scripts; with a longer limit that test would get its answer or a different error.
        return RunProcess(argv, {"RAVLEN_TIMEOUTS=link.reply=3000,ravlencall.poll=20"});
    }
};

// The status follows the prefix of the reply: "OK:" gives 0 and "ERROR:" gives 1. Both kinds go to
// standard output with a newline added, so only the status or the prefix tells them apart.
TEST_F(RavlenCallTest, PrintsTheReplyAndExitsByItsKind) {
    ProcessResult r = Run({"EqGetInfo", "5"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U8(u8"OK:Касса 5\t1\tТестовая касса\n"));

    r = Run({"EqSendToDisplay", "5", U8(u8"Добрый день")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // back() on an empty vector is undefined, so the test stops here if nothing was sent.
    ASSERT_FALSE(SentLines().empty());
    // The peer also still holds the GET_INFO line of the first run, hence the look at the last
    // line only.
    EXPECT_EQ(SentLines().back(), "SERVICE:5;SEND_TODISPLAY:Добрый день");

    r = Run({"EqGetInfo", "99"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, U8(u8"ERROR:Ошибка получения информации об устройстве 99.\n"));
}

// The batch call itself returns a PROGRESS line at once. The program polls on until the final line
// and prints only that to standard output, while progress goes to standard error, so a caller that
// captures the output gets just the result.
TEST_F(RavlenCallTest, FollowsABatchToItsFinalLine) {
    ProcessResult r = Run({"EqSendPlu", "7", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "OK:\n");
    // Searched for rather than compared whole, since the number of progress lines may vary with
    // the polling.
    EXPECT_NE(r.err.find("PROGRESS:0\t100"), std::string::npos) << r.err;
    EXPECT_EQ(SentLines().back(), "SEND_PLU:7\t1");

}

// A call that gets no answer from the server is no "ERROR:" of the server: status 2, and standard
// error names the address it tried, nothing on standard output.
TEST_F(RavlenCallTest, ACallWithoutTheServersAnswerEndsWith2NamingHostAndPort) {
    // Run() is not used here because it would put the peer's port on the command line. Leaving out
    // --host also shows that the address defaults to 127.0.0.1.
    const int freePort = FreeTcpPort();
    ProcessResult r = RunProcess({BinPath("ravlen-call"), "--port", std::to_string(freePort), "EqGetInfo", "1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ravlen-call: EqGetInfo: cannot reach the server at 127.0.0.1 port " + std::to_string(freePort) +
                         U8(u8" (Ошибка связи с Ravl сервером)\n"));

    // Now the connection succeeds but the peer stays silent past the reply limit set in Run(). The
    // status is the same 2 as for an unreachable server; only the message tells the two apart.
    peer.SetResponder([](const std::string&) -> sim::Script { return {sim::Pause(4s)}; });
    r = Run({"EqGetHistory", "7"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ravlen-call: EqGetHistory: no reply in time from the server at " + Host() + " port " +
                         std::to_string(Port()) + U8(u8" (Превышено время ожидания ответа от сервера)\n")),
              std::string::npos)
        << r.err;
}

// An unknown method, a missing argument and a text where a number belongs all end before anything
// is sent.
TEST_F(RavlenCallTest, RefusesWhatItCannotCall) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"EqNoSuch", "1"},
                                                 std::vector<std::string>{"EqGetInfo"},
                                                 std::vector<std::string>{"EqGetInfo", "five"}}) {
        ProcessResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_TRUE(r.out.empty());
    }
    // Started directly, as Run() would add options. With an empty command line the program lists
    // the methods on standard error; one signature stands for the list.
    ProcessResult r = RunProcess({BinPath("ravlen-call")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("EqGetDrawerSumma eqId pswCashier"), std::string::npos);
    // The peer is shared by all the runs of this test, so one check at the end covers each of
    // them.
    EXPECT_TRUE(SentLines().empty());
}

// An argument that is not what the method's parameter takes, an option without a good value, a
// method this program does not call: a usage error (status 2) that names what is wrong, nothing
// on standard output and no line sent. Nothing is rounded to reach another device.
TEST_F(RavlenCallTest, RefusesABadArgumentNamingIt) {
    struct Case {
        std::vector<std::string> args;
        bool withAddress;   // the fixture's --host and --port go first
        std::string error;  // the whole first line of standard error
    };
    // The limit is 2^31-1, tighter than the library's own: the typed interface takes 4294967295
    // and sends it as -1, so an id above this limit would go out as a negative number.
    const std::string id = " is not a whole number from 0 to 2147483647";
    const std::string amount =
        " is not an amount from -9999999999999.99 to 9999999999999.99 with at most two decimals (digits with a "
        "decimal point, as 12.50)";
    // Several values are chosen because a careless conversion would accept them:
    // 18446744073709551617 is 2^64+1 and would wrap to device 1, year 70000 would become 4464 in
    // 16 bits, report type 256 would become 0 in 8 bits, and 1e400 does not fit a double.
    // 2147483648 and 10000000000000 lie just past their limits.
    const Case cases[] = {
        {{"EqGetInfo", "1.5"}, true, "ravlen-call: EqGetInfo: eqId \"1.5\"" + id},
        {{"EqGetInfo", "abc"}, true, "ravlen-call: EqGetInfo: eqId \"abc\"" + id},
        {{"EqGetInfo", "-1"}, true, "ravlen-call: EqGetInfo: eqId \"-1\"" + id},
        {{"EqGetInfo", " 5"}, true, "ravlen-call: EqGetInfo: eqId \" 5\"" + id},
        {{"EqGetInfo", "5x"}, true, "ravlen-call: EqGetInfo: eqId \"5x\"" + id},
        {{"EqGetInfo", "1e3"}, true, "ravlen-call: EqGetInfo: eqId \"1e3\"" + id},
        {{"EqGetInfo", "2147483648"}, true, "ravlen-call: EqGetInfo: eqId \"2147483648\"" + id},
        {{"EqGetInfo", "18446744073709551617"}, true, "ravlen-call: EqGetInfo: eqId \"18446744073709551617\"" + id},
        {{"EqSendPlu", "7", "2"}, true, "ravlen-call: EqSendPlu: onlyMarked \"2\" is not 1 or 0 (true or false)"},
        {{"EqSetDate", "5", "7", "3", "70000"}, true,
         "ravlen-call: EqSetDate: year \"70000\" is not a whole number from 0 to 65535"},
        {{"EqSetTime", "5", "10", "30.5", "0"}, true,
         "ravlen-call: EqSetTime: minute \"30.5\" is not a whole number from 0 to 65535"},
        {{"EqXReport", "5", "1", "256"}, true,
         "ravlen-call: EqXReport: reportType \"256\" is not a whole number from 0 to 255"},
        {{"EqCashIn", "5", "1", "12,50"}, true,
         "ravlen-call: EqCashIn: summa \"12,50\"" + amount},
        {{"EqCashOut", "5", "1", "nan"}, true,
         "ravlen-call: EqCashOut: summa \"nan\"" + amount},
        {{"EqPrintTicket", "5", "1", "0", "10", "0", "1e400", "0"}, true,
         "ravlen-call: EqPrintTicket: credit \"1e400\"" + amount},
        // What the server itself would refuse, or what only rounding would send.
        {{"EqCashIn", "5", "1", "1e3"}, true, "ravlen-call: EqCashIn: summa \"1e3\"" + amount},
        {{"EqCashIn", "5", "1", "12.345"}, true, "ravlen-call: EqCashIn: summa \"12.345\"" + amount},
        {{"EqCashOut", "5", "1", "10000000000000"}, true, "ravlen-call: EqCashOut: summa \"10000000000000\"" + amount},
        {{"EqCashIn", "5", "1", " 12.50"}, true, "ravlen-call: EqCashIn: summa \" 12.50\"" + amount},
        {{"EqGetInfo"}, true, "ravlen-call: EqGetInfo takes 1 argument: eqId"},
        {{"EqCashIn", "5", "1"}, true, "ravlen-call: EqCashIn takes 3 arguments: eqId pswCashier summa"},
        {{"EqNoSuch", "1"}, true, "ravlen-call: no method \"EqNoSuch\""},
        {{"SetServerAddress", "127.0.0.1", "6666"}, true,
         "ravlen-call: SetServerAddress: the server's address is given with --host and --port"},
        {{"GetNextAnswer"}, true,
         "ravlen-call: GetNextAnswer: each ravlen-call sends its own command and follows a batch to its final line "
         "itself; there is no earlier command to ask about"},
        {{"--port", "abc", "EqGetInfo", "1"}, false, "ravlen-call: --port \"abc\" is not a port number from 1 to 65535"},
        {{"--port", "99999", "EqGetInfo", "1"}, false,
         "ravlen-call: --port \"99999\" is not a port number from 1 to 65535"},
        {{"--port", "0", "EqGetInfo", "1"}, false, "ravlen-call: --port \"0\" is not a port number from 1 to 65535"},
        {{"--port", "6666.5", "EqGetInfo", "1"}, false,
         "ravlen-call: --port \"6666.5\" is not a port number from 1 to 65535"},
        {{"--host"}, false, "ravlen-call: --host needs a value"},
        {{"--hots", "127.0.0.1", "EqGetInfo", "1"}, false, "ravlen-call: unknown option --hots"},
    };
    for (const Case& c : cases) {
        // The cases about --host and --port go without the fixture's own options, so that the
        // faulty one is the only one given. The lambda is called on the spot to give both branches
        // a ProcessResult.
        ProcessResult r = c.withAddress ? Run(c.args) : [&] {
            std::vector<std::string> argv = {BinPath("ravlen-call")};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            return RunProcess(argv);
        }();
        // A label for failure messages. The size is checked because a case may hold a single
        // entry, such as "--host" alone.
        const std::string call = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exitCode, 2) << call;
        // Usage text may follow the error, so only the first line is compared. Without a newline
        // find() returns npos and substr() takes the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error) << call;
        EXPECT_TRUE(r.out.empty()) << call << ": " << r.out;
    }
    EXPECT_TRUE(SentLines().empty());
}

// What the parameters do take goes through as typed.
TEST_F(RavlenCallTest, SendsArgumentsOfTheirTypes) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The lines show how values are rewritten on the way: the method name matches in any case,
    // "true" becomes 1 while "0" leaves the field and its tab out, 07 becomes 7, and amounts get
    // two decimals (12.5 as 12.50, -3 as -3.00). 12.340 passes although 12.345 is refused, because
    // dropping its last zero loses nothing. 2147483647, 9999999999999.99 and 255 show that the
    // upper limits are themselves accepted.
    const Case cases[] = {
        {{"eqgetinfo", "2147483647"}, "GET_INFO:2147483647"},
        {{"EqSendPlu", "7", "true"}, "SEND_PLU:7\t1"},
        {{"EqSendClient", "7", "0"}, "SEND_CLIENT:7"},
        {{"EqCashIn", "5", "1", "12.5"}, "SERVICE:5;CASH_IN:1\t12.50"},
        {{"EqCashOut", "5", "1", "-3"}, "SERVICE:5;CASH_OUT:1\t-3.00"},
        {{"EqCashIn", "5", "1", "9999999999999.99"}, "SERVICE:5;CASH_IN:1\t9999999999999.99"},
        {{"EqCashOut", "5", "1", "12.340"}, "SERVICE:5;CASH_OUT:1\t12.34"},
        {{"EqSetDate", "5", "07", "3", "2021"}, "SERVICE:5;SET_DATE:7\t3\t2021"},
        {{"EqXReport", "5", "1", "255"}, "SERVICE:5;X_REPORT:1\t255"},
    };
    for (const Case& c : cases) {
        ProcessResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
        ASSERT_FALSE(SentLines().empty()) << c.args[0];
        // Lines pile up over the loop. Each case expects a line different from the one before it,
        // so a run that sent nothing would fail here on the previous case's line.
        EXPECT_EQ(SentLines().back(), c.line);
    }
}

}  // namespace
