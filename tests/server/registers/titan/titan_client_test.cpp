// The register's HTTP client on its own: reading answers into result codes and texts, the
// request's verbs and headers, and the documents it builds, against the simulated web interface.
#include <gtest/gtest.h>

#include "common/text.h"
#include "common/timeouts.h"
#include "server/registers/titan/titan.h"
#include "tests/sim/titan/titan_sim.h"

using nlohmann::json;

namespace {

// Texts of this file are 8-bit (1251), the client's wide, the register's UTF-8.
std::string Narrow(const std::u16string& s) { return Utf8ToCp1251(Utf16ToUtf8(s)); }
std::u16string Wide(const std::string& s) { return Utf8ToUtf16(Cp1251ToUtf8(s)); }
std::string U(const char* cp1251) { return Cp1251ToUtf8(cp1251); }

// Sets a bare CTitan against a simulated register, with no server or database between them.
// Members die in reverse order, so the client goes before the simulator it talks to.
class TitanClient : public ::testing::Test {
protected:
    void SetUp() override {
        SetTimeout("titan.answer", 1000);
        SetTimeout("titan.connect", 1000);
        titan.host = u"127.0.0.1";
        titan.port = reg.Port();
    }
    void TearDown() override {
        ClearTimeouts();
        // The streamed text is evaluated just when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(reg.Problems()->Seen().empty()) << reg.Problems()->Seen().front();
    }
    json LastBody(const std::string& target) {
        // Starts as null and is overwritten by each match, so the latest request wins. With
        // exceptions off, a body that is no JSON gives a discarded value instead of a throw.
        json body;
        for (const auto& r : reg.Requests())
            if (r.target == target) body = json::parse(r.body, nullptr, false);
        return body;
    }

    sim::TitanSim reg;
    CTitan titan;
};

}  // namespace

TEST(TitanAnswers, CodesAndTextsOfAnswers) {
    struct Case {
        const char* answer;
        int code;
        const char* text;  // the last error text after it
    };
    // Codes after the x are hexadecimal: x1F is 31, xF3 is 243. In these rows a code that is
    // understood leaves the text empty, while -1 comes with a text built from the answer's own
    // words.
    const Case cases[] = {
        {"Status:12002", 12002, ""},
        {"Status:", 0, ""},
        {"Status:-7", -7, ""},
        {"[]", 0, ""},
        {"{}", 0, ""},
        {R"({"err":null})", 0, ""},
        {R"({"err":"x1F"})", 31, ""},
        {R"({"err":[{"e":"xF3","f":"a","line":1}]})", 243, ""},
        {R"({"err":{"e":"x10"}})", 16, ""},
        {R"({"err":"oops"})", -1, "Неизвестная ошибка: oops"},
        {R"({"err":{"f":"price"}})", -1, "Неизвестная ошибка"},
        {R"({"err":{"e":"xZZ","f":"a"}})", -1, "Неизвестная ошибка: xZZ"},
        {R"({"err":{"e":"Занято"}})", -1, "Занято"},
        {R"({"err":{"e":"Busy","p":{"a":[1,2]}}})", -1, "Busy with {\"a\":[1,2]}"},
    };
    for (const Case& c : cases) {
        CTitan titan;
        EXPECT_EQ(titan.CheckAnswer(Wide(c.answer)), c.code) << c.answer;
        EXPECT_EQ(Narrow(titan.lastErrorText), c.text) << c.answer;
    }
    // Answers that are no JSON, or JSON of the wrong shape, fail with the parser's message.
    const std::string deep = R"({"err":{"e":"Busy","p":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    // The last entry nests 100000 arrays inside the parameters, which must end as a failed answer
    // and not as an exhausted stack.
    for (const std::string bad : {"", "<html>", "5", R"({"err":[]})", R"({"err":{"e":5}})",
                                  R"({"err":{"e":"x1","line":"3"}})", deep.c_str()}) {
        CTitan titan;
        EXPECT_EQ(titan.CheckAnswer(Wide(bad)), -1) << bad.substr(0, 40);
        EXPECT_EQ(Narrow(titan.lastErrorText).rfind("Ошибка в ответе: ", 0), 0u) << bad.substr(0, 40);
    }
}

TEST(TitanAnswers, FixedTextsNeedNoRegister) {
    CTitan titan;  // no host: a request for descriptions would fail at once
    EXPECT_EQ(Narrow(titan.GetErrorText(401)), "Кассир не авторизован");
    EXPECT_EQ(Narrow(titan.GetErrorText(12002)), "Оборудование не отвечает");
    titan.CheckAnswer(u"{\"err\":\"bad\"}");
    // The text of a failure stays when the descriptions are not loaded yet.
    EXPECT_EQ(Narrow(titan.GetErrorText(-1)), "Неизвестная ошибка: bad");
    EXPECT_TRUE(titan.errorDescriptions.empty());
}

TEST_F(TitanClient, RegisterErrorTextsComeFromItsDescriptions) {
    EXPECT_EQ(Narrow(titan.GetErrorText(0x3A)), "Недостаточно оплаты");
    // The text belongs to the last request until the next one starts.
    EXPECT_EQ(Narrow(titan.GetErrorText(999)), "Недостаточно оплаты");
    titan.lastErrorText.clear();
    EXPECT_EQ(Narrow(titan.GetErrorText(999)), "Неизвестная ошибка: 999");
    titan.lastErrorText.clear();
    // A code with its field and line.
    EXPECT_EQ(titan.CheckAnswer(u"{\"err\":{\"e\":\"x10\",\"f\":\"price\",\"line\":3}}"), -1);
    // x10 is 16 in the descriptions. With them loaded, an error that names its field gets a
    // finished text at once and returns -1, since the bare code could not carry the field and
    // line.
    EXPECT_EQ(Narrow(titan.lastErrorText), "Неверное значение: поле price: строка 3");

    reg.SetDescriptions(json::parse(R"({"def":"en","en":{"err":{"12":"Twelve","k1":"?","x10":"Bad value"}}})"));
    EXPECT_EQ(titan.LoadErrorDescriptions(), -1);
    EXPECT_EQ(Narrow(titan.lastErrorText).rfind("Ошибка в ответе: ", 0), 0u);
    // Entries before the bad key stay (keys come in name order), those after it are not read.
    EXPECT_EQ(Narrow(titan.errorDescriptions.at(0x12)), "Twelve");
    // The first load had a text for 16, used above, so this also shows that a new load drops the
    // old entries.
    EXPECT_EQ(titan.errorDescriptions.count(16), 0u);
}

TEST_F(TitanClient, VerbsTravelAsPostWithTheirOverrideHeader) {
    titan.Request(u"/cgi/tbl/PLU/5", u"DELETE", u"");
    std::vector<TitanPluItem> none;
    EXPECT_EQ(titan.SendPluTable(none, true), 194);  // the register's answer to an empty table
    auto seen = reg.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_FALSE(seen[0].hasContentType);
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].contentType, "text/json;charset=UTF-8");
    EXPECT_EQ(seen[1].body, "[]");
}

TEST_F(TitanClient, BodiesAreReadThroughMarkAndCompression) {
    const std::string state = U(R"({"serial":"Ж1"})");
    // The flags after the body are, in order, a deflated body, a deflated body cut short and a
    // leading mark. An empty path lets the fault hit the next request whatever its target.
    reg.FailNext({"", 200, state, false, false, true});
    EXPECT_EQ(Utf16ToUtf8(titan.Get(u"/cgi/state")), state);
    reg.FailNext({"", 200, state, true});
    EXPECT_EQ(Utf16ToUtf8(titan.Get(u"/cgi/state")), state);
    reg.FailNext({"", 200, state, true, true});
    // Half a deflated body gives an empty text, so no part of an answer is taken for a whole one.
    EXPECT_EQ(titan.Get(u"/cgi/state"), u"");
    reg.FailNext({"", 503});
    // A failed status becomes the Status: form, which CheckAnswer turns back into a number, here
    // 503.
    EXPECT_EQ(titan.Get(u"/cgi/state"), u"Status:503");
}

TEST_F(TitanClient, ClockUsesTheServiceAccountAndGivesTheUsualOneBack) {
    EXPECT_EQ(titan.SetClock(2024, 1, 2, 3, 4, 5), 0);
    // The second setting fails on purpose: the usual account must come back after a failure as
    // well, which the user of the third request shows.
    reg.FailNext({"/cgi/proc/setclock", 500});
    EXPECT_EQ(titan.SetClock(2024, 1, 2, 3, 4, 5), 500);
    TitanState state;
    EXPECT_EQ(titan.GetState(state), 0);
    auto seen = reg.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].user, "service");
    EXPECT_EQ(seen[0].target, "/cgi/proc/setclock?2024-01-02T03:04:05");
    EXPECT_EQ(seen[1].user, "service");
    EXPECT_EQ(seen[2].user, "admin");
}

TEST_F(TitanClient, DocumentsCarryOnlyWhatDiffersFromTheRegistersDefaults) {
    ASSERT_TRUE(titan.BeginReceipt());
    ASSERT_TRUE(titan.AddSale(1, 5, u"Чай", 2.5, 1, 1, 1, 1, u"", u""));
    // 1.005 has to go out as 1.01 although its binary value lies just below the half. The marks
    // travel as Base64 of their UTF-8 bytes, so 01ab becomes MDFhYg==.
    ASSERT_TRUE(titan.AddSale(1, 6, u"Сыр", 1.005, 2.5, 3, 2, 1, u"01ab", u"Ж"));
    // Quantities keep three decimals, 0.3333 giving 0.333, while department 1 and tax 1 are left
    // out as defaults.
    ASSERT_TRUE(titan.AddSale(1, 7, u"Мёд", 1, 0.3333, 1, 1, 1, u"", u""));
    // 0.004 rounds to 0.00, and a zero sum is left out, which leaves an empty P.
    ASSERT_TRUE(titan.AddPayment(0.004, 0));
    ASSERT_TRUE(titan.AddPayment(20, 0));
    json expected = {{"F",
                      {{{"S", {{"code", 5}, {"name", U("Чай")}, {"price", 2.5}}}},
                       {{"S", {{"code", 6}, {"name", U("Сыр")}, {"price", 1.01}, {"qty", 2.5}, {"dep", 3}, {"tax", 2},
                               {"mark1", "MDFhYg=="}, {"mark2", "0JY="}}}},
                       {{"S", {{"code", 7}, {"name", U("Мёд")}, {"price", 1.0}, {"qty", 0.333}}}},
                       {{"P", json::object()}},
                       {{"P", {{"sum", 20.0}}}}}}};
    EXPECT_EQ(titan.document, expected);
    EXPECT_EQ(titan.PostDocument(), 0);
    EXPECT_EQ(titan.PrintCopy(17), 0x51);  // no receipt 17 in the journal
    EXPECT_EQ(LastBody("/cgi/chk"), json::parse(R"({"L":[{"L":{"no":17}}]})"));
}

TEST_F(TitanClient, JournalAndDocumentsAreRead) {
    // The kind is taken from the member that is neither id, no nor datetime, here Z1, and the
    // content is that member's JSON text.
    reg.AddDocument({{"id", 4}, {"no", 9}, {"datetime", 100}, {"Z1", json::array({1})}});
    std::vector<TitanDocument> docs;
    ASSERT_EQ(titan.ReadJournal(docs), 0);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].kind, u"Z1");
    EXPECT_EQ(docs[0].content, u"[1]");
    EXPECT_EQ(docs[0].no, 9);

    // One object instead of a list: no journal, but the same object reads as one document.
    reg.FailNext({"", 200, R"({"id":4,"no":9,"F":[]})"});
    // docs still holds the document read before, so the empty list below shows that a read clears
    // it.
    EXPECT_EQ(titan.ReadJournal(docs), 0);
    EXPECT_TRUE(docs.empty());
    TitanDocument doc;
    reg.FailNext({"", 200, R"({"id":4,"no":9,"F":[]})"});
    EXPECT_EQ(titan.GetDocument(3, doc), 0);
    EXPECT_EQ(doc.kind, u"F");

    TitanDocument bare;
    std::u16string error;
    ASSERT_TRUE(titan.ParseDocument(u"{\"id\":1}", bare, error));
    EXPECT_EQ(bare.kind, u"");
    EXPECT_EQ(bare.content, u"null");
    EXPECT_FALSE(titan.ParseDocument(u"7", bare, error));
    EXPECT_EQ(Narrow(error).rfind("Ошибка в ответе: ", 0), 0u);
}

TEST_F(TitanClient, PayReportKeepsTheLastSumOfAForm) {
    reg.SetPayReport(json::parse(R"([{"no":1,"sum":5.5},{"no":1,"sum":7},{"sum":2}])"));
    std::map<int, double> sums;
    ASSERT_EQ(titan.GetPayReport(sums), 0);
    // Form 1 comes twice and its 7 replaces the 5.5 instead of adding up to 12.5; an entry without
    // a number counts as form 0.
    EXPECT_EQ(sums, (std::map<int, double>{{0, 2}, {1, 7}}));
}
