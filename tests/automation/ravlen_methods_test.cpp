// Each of the 22 methods: the line the server gets and the text the caller gets back, through
// the typed interface and through late binding by name.
#include <functional>

#include "tests/automation/automation_fixture.h"
#include "tests/support/test_support.h"

namespace {

// One row drives both routes: `typed` and `args` must describe the same call, because a single
// `line` and `reply` are expected of either.
struct MethodCase {
    const char* method;
    std::function<std::string(ravlen::Ravlen&)> typed;
    std::vector<std::string> args;   // the same call, as texts for late binding
    std::string line;                // as the server reads it (code page 1251)
    std::string reply;               // what the method returns (UTF-8)
    bool batch = false;              // returns at once; the final line comes through GetNextAnswer
};

// SetServerAddress and GetNextAnswer have no row of their own: the fixture calls the first and the
// test loop the second. A new row needs a command the peer can answer.
std::vector<MethodCase> Cases() {
    using R = ravlen::Ravlen;
    const std::string ok = "OK:";
    // Repeated methods cover the encoding rules. An empty password goes out as one blank in
    // CASH_OUT, Z_REPORT and OPEN_DRAWER, but as nothing in REPEAT_TICKET and GET_DRAWERSUMMA. The
    // text 123456789012 is cut to its first ten characters in REPEAT_TICKET and PRINT_TICKET, yet
    // sent whole in GET_DRAWERSUMMA. The id 4294967295 is written as signed, -1. A character
    // outside code page 1251 becomes "?". A false flag leaves its field out, and late binding
    // takes "2" as true.
    return {
        {"EqSendPlu", [](R& r) { return r.EqSendPlu(7, false); }, {"7", "0"}, "SEND_PLU:7", ok, true},
        {"EqSendPlu", [](R& r) { return r.EqSendPlu(7, true); }, {"7", "true"}, "SEND_PLU:7\t1", ok, true},
        {"EqGetHistory", [](R& r) { return r.EqGetHistory(7); }, {"7"}, "GET_HISTORY:7", ok, true},
        {"EqOpenCashier", [](R& r) { return r.EqOpenCashier(5, "1234"); }, {"5", "1234"}, "OPEN_CASHIER:5\t1234", ok},
        {"EqOpenCashier", [](R& r) { return r.EqOpenCashier(5, U8(u8"пароль")); }, {"5", U8(u8"пароль")},
         "OPEN_CASHIER:5\tпароль", ok},
        {"EqCloseCashier", [](R& r) { return r.EqCloseCashier(5); }, {"5"}, "CLOSE_CASHIER:5", ok},
        {"EqCashIn", [](R& r) { return r.EqCashIn(5, "1", 100); }, {"5", "1", "100"}, "SERVICE:5;CASH_IN:1\t100.00", ok},
        {"EqCashOut", [](R& r) { return r.EqCashOut(5, "", 12.5); }, {"5", "", "12.5"}, "SERVICE:5;CASH_OUT: \t12.50", ok},
        {"EqXReport", [](R& r) { return r.EqXReport(5, "admin", 1); }, {"5", "admin", "1"},
         "SERVICE:5;X_REPORT:admin\t1", ok},
        {"EqZReport", [](R& r) { return r.EqZReport(5, "", 255); }, {"5", "", "255"}, "SERVICE:5;Z_REPORT: \t255", ok},
        {"EqRepeatTicket", [](R& r) { return r.EqRepeatTicket(5, ""); }, {"5", ""}, "SERVICE:5;REPEAT_TICKET:", ok},
        {"EqRepeatTicket", [](R& r) { return r.EqRepeatTicket(5, "123456789012"); }, {"5", "123456789012"},
         "SERVICE:5;REPEAT_TICKET:1234567890", ok},
        {"EqPrintTicket", [](R& r) { return r.EqPrintTicket(5, "123456789012", 2, 100, 0, 0, 50.5); },
         {"5", "123456789012", "2", "100", "0", "0", "50.5"}, "PRINT_TICKET:5\t1234567890\t2\t100.00\t0.00\t0.00\t50.50",
         "OK:17\t12.12.2026\t10:15"},
        {"EqGetDate", [](R& r) { return r.EqGetDate(5); }, {"5"}, "SERVICE:5;GET_DATE:", "OK:12.12.2026"},
        {"EqGetTime", [](R& r) { return r.EqGetTime(5); }, {"5"}, "SERVICE:5;GET_TIME:", "OK:10:15:00"},
        {"EqSetDate", [](R& r) { return r.EqSetDate(5, 7, 3, 2021); }, {"5", "7", "3", "2021"},
         "SERVICE:5;SET_DATE:7\t3\t2021", ok},
        {"EqSetTime", [](R& r) { return r.EqSetTime(5, 9, 5, 0); }, {"5", "9", "5", "0"}, "SERVICE:5;SET_TIME:9\t5\t0", ok},
        {"EqPrintLabel", [](R& r) { return r.EqPrintLabel(5); }, {"5"}, "PRINT_LABEL:5", ok},
        {"EqGetInfo", [](R& r) { return r.EqGetInfo(5); }, {"5"}, "GET_INFO:5", U8(u8"OK:Касса 5\t1\tТестовая касса")},
        {"EqGetInfo", [](R& r) { return r.EqGetInfo(4294967295u); }, {"4294967295"}, "GET_INFO:-1",
         U8(u8"OK:Касса -1\t1\tТестовая касса")},
        {"EqGetInfo", [](R& r) { return r.EqGetInfo(99); }, {"99"}, "GET_INFO:99",
         U8(u8"ERROR:Ошибка получения информации об устройстве 99.")},
        {"EqSendClient", [](R& r) { return r.EqSendClient(7, false); }, {"7", "0"}, "SEND_CLIENT:7", ok, true},
        {"EqSendClient", [](R& r) { return r.EqSendClient(7, true); }, {"7", "2"}, "SEND_CLIENT:7\t1", ok, true},
        {"EqOpenCashDrawer", [](R& r) { return r.EqOpenCashDrawer(5, ""); }, {"5", ""}, "SERVICE:5;OPEN_DRAWER: ", ok},
        {"EqSendToDisplay", [](R& r) { return r.EqSendToDisplay(5, U8(u8"Привет, мир")); }, {"5", U8(u8"Привет, мир")},
         "SERVICE:5;SEND_TODISPLAY:Привет, мир", ok},
        {"EqSendToDisplay", [](R& r) { return r.EqSendToDisplay(5, U8(u8"a\u4E2Db")); }, {"5", U8(u8"a\u4E2Db")},
         "SERVICE:5;SEND_TODISPLAY:a?b", ok},
        {"EqGetDrawerSumma", [](R& r) { return r.EqGetDrawerSumma(5, "123456789012"); }, {"5", "123456789012"},
         "SERVICE:5;GET_DRAWERSUMMA:123456789012", "OK:1500.00"},
        {"EqGetDrawerSumma", [](R& r) { return r.EqGetDrawerSumma(5, ""); }, {"5", ""}, "SERVICE:5;GET_DRAWERSUMMA:",
         "OK:1500.00"},
    };
}

// The final line of a batch, polled as a caller does.
std::string Finish(ravlen::Ravlen& object) {
    std::string answer;
    // Each poll overwrites `answer`, and any text that does not start with "PROGRESS:" ends the
    // wait, an error included. If the wait runs out, the last progress line is returned and the
    // caller's comparison fails.
    WaitFor([&] {
        answer = object.GetNextAnswer();
        return answer.rfind("PROGRESS:", 0) != 0;
    });
    return answer;
}

// The parameter chooses the route: true calls by name with text arguments, false calls the typed
// methods.
class MethodsTest : public AutomationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MethodsTest, EachMethodSendsItsLineAndReturnsTheReply) {
    const bool lateBound = GetParam();
    // One object serves all the rows, so each call also shows that the one before left the
    // connection usable.
    ravlen::Ravlen object = Connected();
    size_t sent = 0;
    for (const MethodCase& c : Cases()) {
        SCOPED_TRACE(std::string(c.method) + " " + c.line);
        std::string reply = lateBound ? object.Call(c.method, c.args) : c.typed(object);
        if (c.batch) {
            // The call returns before the batch is done; its reply is then replaced by the final
            // line, so the checks below are the same for both kinds of method.
            EXPECT_EQ(reply, "PROGRESS:0\t100");
            reply = Finish(object);
        }
        EXPECT_EQ(reply, c.reply);
        // Reading the answer does not use it up: after a plain call it repeats the reply, and
        // after a batch it gives the final line a second time.
        EXPECT_EQ(object.GetNextAnswer(), c.reply);
        // Waiting for the count keeps back() from returning the previous row's line, and stops the
        // test if this row's line never arrives.
        ASSERT_TRUE(peer.WaitLines(++sent));
        EXPECT_EQ(SentLines().back(), c.line);
    }
    // No call opened a second connection.
    EXPECT_EQ(peer.Accepted(), 1);
}

// Names the two runs in the test output, which would otherwise be numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(TypedAndLateBound, MethodsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LateBound" : "Typed"; });

TEST_F(AutomationTest, TypeInformationListsTheMethodsInDispatchOrder) {
    // The position fixes the number: entry i has dispatch id i + 1. Late-bound callers pass these
    // numbers to Invoke, so a method put in the middle would shift the ids after it.
    const char* order[] = {"SetServerAddress", "EqSendPlu",        "GetNextAnswer",   "EqGetHistory",  "EqOpenCashier",
                           "EqCloseCashier",   "EqCashIn",         "EqCashOut",       "EqXReport",     "EqZReport",
                           "EqRepeatTicket",   "EqPrintTicket",    "EqGetDate",       "EqGetTime",     "EqSetDate",
                           "EqSetTime",        "EqPrintLabel",     "EqGetInfo",       "EqSendClient",  "EqOpenCashDrawer",
                           "EqSendToDisplay",  "EqGetDrawerSumma"};
    uint32_t count = 0;
    const RavlenMethodInfo* methods = RavlenGetTypeInfo(&count);
    // The loop indexes `order` by this count, so a larger one must stop the test before it reads
    // past the array.
    ASSERT_EQ(count, 22u);
    ravlen::Ravlen object = ravlen::Ravlen::Create();
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(methods[i].dispId, int32_t(i + 1));
        EXPECT_STREQ(methods[i].name, order[i]);
        // The std::string operand makes this a comparison of text, not of pointers.
        EXPECT_EQ(methods[i].helpString, std::string("method ") + order[i]);
        // Only the first method, SetServerAddress, returns no value.
        EXPECT_EQ(methods[i].hasRetVal, i == 0 ? 0 : 1);
        int32_t id = 0;
        std::string lower = order[i];
        // Names are looked up without regard to case. The cast is needed because tolower is
        // undefined for negative char values.
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(object.Get()->lpVtbl->GetIDsOfNames(object.Get(), lower.c_str(), &id), RAVLEN_S_OK);
        EXPECT_EQ(id, int32_t(i + 1));
    }
    // Index 11 is EqPrintTicket, dispatch id 12.
    EXPECT_EQ(methods[11].paramCount, 7u);
    EXPECT_EQ(methods[11].params[2].vt, RAVLEN_VT_UI1);
    EXPECT_STREQ(methods[11].params[6].name, "credCard");
}

TEST_F(AutomationTest, LateBindingRefusesWhatDoesNotFitTheMethod) {
    ravlen::Ravlen object = Connected();
    IRavlen* p = object.Get();
    int32_t id = 0;
    EXPECT_EQ(p->lpVtbl->GetIDsOfNames(p, "EqNoSuchThing", &id), RAVLEN_DISP_E_UNKNOWNNAME);

    struct Case {
        int32_t dispId;
        std::vector<std::string> args;
        RAVLEN_HRESULT expected;
    };
    // Text that is no number for the parameter is a type mismatch ("abc", "12,5"); a number that
    // does not fit its type is an overflow: -1 for the unsigned id of method 18 (EqGetInfo), 70000
    // for the port of method 1, 256 for the report type of method 9. The ids 0 and 23 lie just
    // outside the valid 1 to 22.
    const Case cases[] = {
        {18, {}, RAVLEN_DISP_E_BADPARAMCOUNT},
        {18, {"5", "6"}, RAVLEN_DISP_E_BADPARAMCOUNT},
        {18, {"abc"}, RAVLEN_DISP_E_TYPEMISMATCH},
        {18, {"-1"}, RAVLEN_DISP_E_OVERFLOW},
        {1, {"127.0.0.1", "70000"}, RAVLEN_DISP_E_OVERFLOW},
        {9, {"5", "a", "256"}, RAVLEN_DISP_E_OVERFLOW},
        {7, {"5", "a", "12,5"}, RAVLEN_DISP_E_TYPEMISMATCH},
        {23, {}, RAVLEN_DISP_E_MEMBERNOTFOUND},
        {0, {}, RAVLEN_DISP_E_MEMBERNOTFOUND},
    };
    for (const Case& c : cases) {
        std::vector<RavlenVariant> vars(c.args.size());
        for (size_t i = 0; i < c.args.size(); ++i) {
            vars[i].vt = RAVLEN_VT_STR;
            // The variant only points at the text, so `c.args` has to outlive the Invoke call.
            vars[i].value.str = c.args[i].c_str();
        }
        char* out = nullptr;
        EXPECT_EQ(p->lpVtbl->Invoke(p, c.dispId, vars.data(), uint32_t(vars.size()), &out), c.expected) << c.dispId;
        // A refused call leaves `out` null, so there is no string to free.
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_TRUE(SentLines().empty());

    // Typed variants are taken as they are.
    RavlenVariant typed[2];
    // Method 2 is EqSendPlu; its id and flag are given in their own types, with no text to
    // convert.
    typed[0].vt = RAVLEN_VT_UI4;
    typed[0].value.ui4 = 7;
    typed[1].vt = RAVLEN_VT_BOOL;
    typed[1].value.boolVal = RAVLEN_TRUE;
    char* out = nullptr;
    ASSERT_EQ(p->lpVtbl->Invoke(p, 2, typed, 2, &out), RAVLEN_S_OK);
    EXPECT_STREQ(out, "PROGRESS:0\t100");
    // The string returned through `out` belongs to the caller.
    RavlenFreeString(out);
    // The progress reply comes back at once and does not prove that the peer has recorded the line
    // yet.
    ASSERT_TRUE(peer.WaitLines(1));
    EXPECT_EQ(SentLines()[0], "SEND_PLU:7\t1");
}

}  // namespace
