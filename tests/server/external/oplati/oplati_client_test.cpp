// The client against our HTTPS service: the payment dialogue, tokens, headers and every class of
// failure with the text it gives.
#include <gtest/gtest.h>

#include "common/text.h"
#include "common/timeouts.h"
#include "server/external/oplati/oplati.h"
#include "tests/sim/oplati/oplati_sim.h"

namespace {

// Keeps each token that COplati reports through OnTokenChanged, in order, so a test can tell both
// the value and how many times a change was announced. Tests also set host, caFile, regNum and
// token directly on this object.
class Client : public COplati {
public:
    std::vector<std::u16string> changes;

protected:
    void OnTokenChanged(const std::u16string& t) override { changes.push_back(t); }
};

// Widens char by char, so it is right for ASCII only; a Cyrillic byte would become a wrong UTF-16
// unit.
std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class OplatiClient : public ::testing::Test {
protected:
    // The token is deliberately not set here: a test that needs one calls Authorise first, and the
    // tests of a missing token rely on its absence.
    void SetUp() override {
        client.host = W(service.Host());
        client.caFile = service.CaFile();
        client.regNum = u"REG-1";
    }
    void TearDown() override {
        // Tests shorten the time-outs, so they are put back before the next test runs.
        ClearTimeouts();
        // The text after << is evaluated only when the check fails, that is when the list is not
        // empty, so front() always has an element to return.
        EXPECT_TRUE(service.Problems().Seen().empty()) << service.Problems().Seen().front();
    }
    // Writes the token straight into the member instead of calling GetToken, so no change is
    // announced and changes is still empty afterwards.
    void Authorise() { client.token = W(service.IssueToken()); }

    // Declared before the client, so the service is built first and destroyed last.
    sim::OplatiSim service;
    Client client;
    OplatiError error;
};

// Builds a payment of one item whose price, cost and total are all the same unrounded sum.
// Rounding is left to the JSON conversion: 12.345 given here is 12.35 in the body sent. The item's
// quantity keeps its initial 0, which is why the expected body has "quantity":0.0.
OplatiPaymentRequest PaymentRequest(double sum, int session) {
    OplatiPaymentRequest r;
    r.regNum = u"REG-1";
    r.shift = u"20260305140000";
    r.sum = sum;
    r.orderNumber = u"1772719620";
    r.sessionId = session;
    r.details.receiptNumber = u"17";
    OplatiItem item;
    item.type = 1;
    item.name = u"Оплата за товар";
    item.price = item.cost = sum;
    r.details.items.push_back(item);
    r.details.amountTotal = sum;
    return r;
}

TEST_F(OplatiClient, PaymentIsDemandedPolledCompletedAndReversed) {
    Authorise();
    // Two answers say the consumer is not ready and the third says he is, which gives the 3 polls
    // counted below.
    service.SetConsumerPolls(2);
    // The first number is how many polls still find the payment unfinished (status 0), the second
    // the status it ends with.
    service.SetPaymentOutcome(2, 1);

    OplatiDemandAnswer demand;
    ASSERT_TRUE(client.DemandPayment(demand, error)) << WideToUtf8(error.UserText());
    EXPECT_EQ(demand.pin, u"4821");
    OplatiConsumerStatus consumer;
    int polls = 0;
    // The limit of 10 turns a consumer who never becomes ready into a failed test instead of an
    // endless loop.
    while (!consumer.isConsumerReady) {
        ASSERT_TRUE(client.GetConsumerStatus(demand.sessionId, consumer, error));
        ASSERT_LT(++polls, 10);
    }
    EXPECT_EQ(polls, 3);

    OplatiPayment payment;
    ASSERT_TRUE(client.CreateAsyncPayment(PaymentRequest(12.345, demand.sessionId), payment, error));
    EXPECT_EQ(payment.status, 0);
    while (payment.status == 0) ASSERT_TRUE(client.GetPayment(payment.paymentId, payment, error));
    EXPECT_EQ(payment.status, 1);
    // The sum comes back as it was sent, after rounding, not as the 12.345 of the request.
    EXPECT_EQ(payment.sum, 12.35);
    EXPECT_EQ(payment.orderNumber, u"1772719620");
    // The date is kept as the service's text, odd zone part included; taking it apart is left to
    // the receipt texts.
    EXPECT_EQ(payment.paidDate, u"2026-03-05T14:07:09.123+6:0");

    OplatiReversalRequest reversal;
    reversal.sum = 12.35;
    reversal.orderNumber = u"1772719700";
    OplatiPayment back;
    // With no unfinished polls the reversal is answered with its final status at once, so
    // back.status is 1 without any call of GetPayment.
    service.SetPaymentOutcome(0, 1);
    ASSERT_TRUE(client.CreateReversal(payment.paymentId, reversal, back, error)) << WideToUtf8(error.UserText());
    // Type 3 is what the report texts total as a returned sale; an ordinary sale has type 1.
    EXPECT_EQ(back.paymentType, 3);
    EXPECT_EQ(back.status, 1);

    auto seen = service.Requests();
    ASSERT_GE(seen.size(), 2u);
    // Index 4 follows from the calls above: request 0 is the demand, 1 to 3 are the three consumer
    // polls, 4 is the payment. Changing the number of polls moves it.
    auto body = nlohmann::json::parse(seen[4].body);
    EXPECT_EQ(seen[4].path, "/ms-pay/pos/async/payments");
    // The literal is 1251 like every narrow literal here; the body is UTF-8.
    EXPECT_EQ(body.dump(), Cp1251ToUtf8(R"({"details":{"amountTotal":12.35,"items":[{"cost":12.35,"name":"Оплата за товар","price":12.35,)"
                           R"("quantity":0.0,"type":1}],"receiptNumber":"17"},"orderNumber":"1772719620","regNum":"REG-1",)"
                           R"("sessionId":)") + std::to_string(demand.sessionId) + R"(,"shift":"20260305140000","sum":12.35})");
    // A reversal is addressed by the id of the payment it reverses; its own id comes only with the
    // answer.
    EXPECT_EQ(seen.back().path, "/ms-pay/pos/payments/" + std::to_string(payment.paymentId) + "/reversals");
}

// Only POST carries the content type; the token goes only where it is needed; an empty register
// number sends no header at all.
TEST_F(OplatiClient, HeadersFollowTheVerbAndTheRequest) {
    Authorise();
    OplatiPayment payment;
    OplatiConsumerStatus consumer;
    std::u16string status;
    // The results of these calls are not checked, since only what was sent matters here. Their
    // order fixes the indexes 0 to 2 used below.
    client.GetPayment(1, payment, error);
    client.GetConsumerStatus(-5, consumer, error);
    client.DeletePayment(u"1772719620", error, status);
    EXPECT_EQ(status, u"DELETED");

    auto seen = service.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    // The client does hold a token at this point, so its absence here shows that GetPayment leaves
    // it out on purpose. GetConsumerStatus does the same, while DeletePayment sends it.
    EXPECT_FALSE(seen[0].hasToken);
    EXPECT_EQ(seen[1].path, "/ms-pay/pos/consumerStatus?sessionId=-5");
    EXPECT_FALSE(seen[1].hasToken);
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].path, "/ms-pay/pos/payments/1772719620");
    EXPECT_EQ(seen[2].token, WideToUtf8(client.token));
    for (const auto& s : seen) {
        EXPECT_FALSE(s.hasContentType) << s.path;
        EXPECT_EQ(s.regNum, "REG-1");
    }
    EXPECT_EQ(service.DeletedOrders(), std::vector<std::string>{"1772719620"});

    // The number is cleared on the client and on the service alike, so that both sides agree on a
    // register without one.
    client.regNum.clear();
    service.SetRegNum("");
    client.GetPayment(1, payment, error);
    EXPECT_FALSE(service.Requests().back().hasRegNum);
}

// Authorise is not called, so the token is empty. The client itself refuses each request with the
// number -1, and the last check shows that the service saw none of them.
TEST_F(OplatiClient, RequestsNeedingATokenAreNotSentWithoutOne) {
    OplatiPayment payment;
    OplatiDemandAnswer demand;
    std::vector<OplatiPayment> list;
    EXPECT_FALSE(client.CreateAsyncPayment(PaymentRequest(1, 1), payment, error));
    EXPECT_EQ(error.UserText(), u"Отсутствует токен. Выполните команду \"Получить токен\"");
    EXPECT_EQ(error.Number(), -1);
    EXPECT_FALSE(client.DemandPayment(demand, error));
    EXPECT_FALSE(client.GetPaymentReports(u"1", list, error));
    // The missing id is told before the missing token.
    EXPECT_FALSE(client.CreateReversal(0, {}, payment, error));
    EXPECT_EQ(error.UserText(), u"Отсутствует идентификатор оплаты для ее отмены");
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(OplatiClient, ExpiredTokenIsRenewedOnceAndTheRequestThenSucceeds) {
    Authorise();
    // Only the service forgets the token; the client still holds the old one and sends it.
    service.ExpireToken();
    OplatiDemandAnswer demand;
    ASSERT_FALSE(client.DemandPayment(demand, error));
    EXPECT_EQ(error.UserText(), u"Срок действия токена истёк");
    EXPECT_EQ(error.Number(), 10401);
    EXPECT_TRUE(client.changes.empty()) << "a failed answer never changes the token";

    // The client does not renew a token by itself or repeat the refused request: the caller asks
    // for a new token and then sends the request again. GetToken stores the token and announces it
    // once.
    ASSERT_TRUE(client.GetToken(error));
    ASSERT_EQ(client.changes.size(), 1u);
    EXPECT_EQ(client.changes[0], client.token);
    EXPECT_EQ(WideToUtf8(client.token), service.CurrentToken());
    ASSERT_TRUE(client.DemandPayment(demand, error)) << WideToUtf8(error.UserText());
    EXPECT_EQ(service.Requests().back().token, service.CurrentToken());
    EXPECT_EQ(client.changes.size(), 1u) << "the same token again is no change";
}

TEST_F(OplatiClient, NewTokenInAnyAnswerReplacesOursOnce) {
    Authorise();
    service.RotateTokenOnNextAnswer("rotated-1");
    OplatiPayment payment;
    client.GetPayment(77, payment, error);  // an error answer: the rotation waits for a 200
    EXPECT_TRUE(client.changes.empty());
    OplatiConsumerStatus consumer;
    // FailNext queues one scripted answer, which may just as well be a good one. Its fields are
    // the status, the body, a delay and extra headers; here the token header carries the new
    // token.
    service.FailNext({200, R"({"isConsumerReady":true})", {}, {{"token", "rotated-1"}}});
    ASSERT_TRUE(client.GetConsumerStatus(1, consumer, error));
    EXPECT_EQ(client.changes, std::vector<std::u16string>{u"rotated-1"});
    // Three queued answers, one for each turn of the loop below: the token already held, an empty
    // one and one of 512 characters. None of them may replace the token or be announced as a
    // change.
    service.FailNext({200, R"({"isConsumerReady":true})", {}, {{"token", "rotated-1"}}});
    service.FailNext({200, R"({"isConsumerReady":true})", {}, {{"token", ""}}});
    service.FailNext({200, R"({"isConsumerReady":true})", {}, {{"token", std::string(512, 'x')}}});
    for (int i = 0; i < 3; ++i) client.GetConsumerStatus(1, consumer, error);
    EXPECT_EQ(client.changes.size(), 1u);
    EXPECT_EQ(client.token, u"rotated-1");
}

// One row of the table below: the answer the service is made to give, then the code, internal code
// and user text the client must make of it.
struct FailureCase {
    const char* name;
    sim::OplatiSim::Fault fault;
    std::u16string code, internalCode, text;
};

TEST_F(OplatiClient, EveryAnswerFailureBecomesOneErrorWithItsText) {
    Authorise();
    // An error answer that reads as JSON supplies its own code and text. An answer that cannot be
    // read, or whose keys have the wrong kind, becomes code 600 with internal code -1, even under
    // status 200. The 404 with an HTML page is different: it keeps the HTTP status as its code. An
    // empty body under 400 leaves the fields empty, so the text is the general one with nothing
    // filled in.
    const FailureCase cases[] = {
        {"http 500 with status and error", {500, R"({"status":500,"error":"boom"})"}, u"500", u"", u"boom"},
        {"http 404", {404, "<html>not here</html>"}, u"404", u"0", u"Сервер вернул код статуса 404"},
        {"service error, English only",
         {400, R"({"code":"E12","internalCode":"77","userMessage":{"lang_en":"Declined","lang_ru":""}})"},
         u"E12", u"77", u"Declined"},
        {"service error, Russian", {400, Cp1251ToUtf8(R"({"code":"1","userMessage":{"lang_ru":"Отказано"}})")}, u"1", u"",
         u"Отказано"},
        {"400 with empty body", {400, ""}, u"", u"", u"Системная ошибка (). Http code: "},
        {"400 not JSON", {400, "oops"}, u"600", u"-1", u"JSON parse error"},
        {"500 mistyped code", {500, R"({"code":5})"}, u"600", u"-1", u"Неверный ответ от сервера"},
        {"400 not UTF-8", {400, R"({"code":"1","userMessage":{"lang_ru":"\xCE\xF2"}})"}, u"600", u"-1",
         u"JSON parse error"},
        {"200 not JSON", {200, "{"}, u"600", u"-1", u"Неверный ответ от сервера"},
        {"200 array for an object", {200, "[]"}, u"600", u"-1", u"Неверный ответ от сервера"},
        {"200 status as text", {200, R"({"paymentId":1,"status":"1"})"}, u"600", u"-1", u"Неверный ответ от сервера"},
        {"200 id out of range", {200, R"({"paymentId":1e300})"}, u"600", u"-1", u"Неверный ответ от сервера"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.FailNext(c.fault);
        OplatiPayment payment;
        // GetPayment serves for the whole table. The same error object goes through all rows, so a
        // field left over from the row before shows up wherever two rows differ.
        EXPECT_FALSE(client.GetPayment(1, payment, error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.internalCode, c.internalCode);
        EXPECT_EQ(error.UserText(), c.text);
    }
}

// Every integer of the answers, given a number its member cannot hold: the wrong answer, never a
// value made up by the conversion. (A fraction is cut toward zero, as the records say.)
TEST_F(OplatiClient, NumbersThatDoNotFitTheirMemberAreWrongAnswers) {
    Authorise();
    using Request = bool (*)(Client&, OplatiError&);
    // The lambdas capture nothing, so they convert to the plain function pointer Request and can
    // stand in the table. Each reads a different answer record and drops it, as only the error is
    // checked.
    const Request payment = [](Client& c, OplatiError& e) {
        OplatiPayment p;
        return c.GetPayment(1, p, e);
    };
    const Request report = [](Client& c, OplatiError& e) {
        std::vector<OplatiPayment> list;
        return c.GetPaymentReports(u"1", list, e);
    };
    const Request demand = [](Client& c, OplatiError& e) {
        OplatiDemandAnswer d;
        return c.DemandPayment(d, e);
    };
    const Request consumer = [](Client& c, OplatiError& e) {
        OplatiConsumerStatus s;
        return c.GetConsumerStatus(1, s, e);
    };
    // One integer member of an answer, with the request that reads it and the range it must fit.
    struct Member {
        const char* name;
        bool wide;           // 64 bits, else int
        Request request;
        const char* body;    // the answer, "N" standing for the number
    };
    const Member members[] = {
        {"paymentId", true, payment, R"({"paymentId":N})"},
        {"paymentType", false, payment, R"({"paymentType":N})"},
        {"status", false, payment, R"({"status":N})"},
        {"paymentId of a report", true, report, R"([{"paymentId":N}])"},
        {"status of a report", false, report, R"([{"status":N}])"},
        {"sessionId", false, demand, R"({"pin":"1","sessionId":N})"},
        {"cardId", true, consumer, R"({"loyaltyCards":[{"cardId":N}]})"},
        {"programId", false, consumer, R"({"loyaltyCards":[{"loyaltyProgram":{"programId":N}}]})"},
    };
    // The first two are one past either end of a 32-bit int; the third has the floating form,
    // which JSON reads as a double.
    const std::vector<std::string> narrow = {"2147483648", "-2147483649", "1e10"};
    // The first is INT64_MAX + 1, which an unsigned 64-bit number would still hold, so it must not
    // be taken as signed and wrap. The other two are floating numbers beyond the signed range.
    const std::vector<std::string> wide = {"9223372036854775808", "-9.3e18", "1e300"};
    for (const Member& m : members) {
        for (const std::string& number : m.wide ? wide : narrow) {
            SCOPED_TRACE(std::string(m.name) + " = " + number);
            std::string body = m.body;
            // Puts the number in place of the first capital N, so {"paymentId":N} becomes
            // {"paymentId":1e300}. A key with a capital N before that place would break the body.
            body.replace(body.find('N'), 1, number);
            service.FailNext({200, body});
            EXPECT_FALSE(m.request(client, error));
            EXPECT_EQ(error.code, u"600");
            EXPECT_EQ(error.internalCode, u"-1");
            EXPECT_EQ(error.UserText(), u"Неверный ответ от сервера");
        }
    }
    // The greatest that fit are taken.
    service.FailNext({200, R"({"paymentId":9223372036854775807,"status":2147483647})"});
    OplatiPayment p;
    ASSERT_TRUE(client.GetPayment(1, p, error));
    // A double cannot hold INT64_MAX exactly, so equality also shows that an id written as an
    // integer does not pass through one.
    EXPECT_EQ(p.paymentId, INT64_MAX);
    EXPECT_EQ(p.status, INT32_MAX);
}

// Code 800 means that the exchange itself failed, and internalCode then holds the number of the
// cause: 60, 28 and 7 in the blocks below. Code 700 means that the client refused to build the
// request at all.
TEST_F(OplatiClient, TransportFailuresCarryTheLibraryErrorNumber) {
    OplatiPayment payment;
    {
        SCOPED_TRACE("TLS: a certificate of a CA we do not trust");
        client.caFile = service.OtherCaFile();
        EXPECT_FALSE(client.GetPayment(1, payment, error));
        EXPECT_EQ(error.code, u"800");
        EXPECT_EQ(error.internalCode, u"60");
        EXPECT_FALSE(error.devMessage.empty());
        // The right CA is put back so that the next block can fail only by its time-out.
        client.caFile = service.CaFile();
    }
    {
        SCOPED_TRACE("time-out: the answer comes too late");
        SetTimeout("oplati.answer", 300);
        // The answer is held back for 1500 ms, well past the limit of 300 just set.
        service.FailNext({200, "{}", std::chrono::milliseconds(1500)});
        EXPECT_FALSE(client.GetPayment(1, payment, error));
        EXPECT_EQ(error.code, u"800");
        EXPECT_EQ(error.internalCode, u"28");
        // The usual limits return here, so the blocks that follow are not cut short by this one.
        ClearTimeouts();
    }
    {
        SCOPED_TRACE("a host that is not a host name never reaches the URL");
        client.host = u"evil.example/x?y=";
        EXPECT_FALSE(client.GetPayment(1, payment, error));
        EXPECT_EQ(error.code, u"700");
    }
    {
        SCOPED_TRACE("a line break in a header value is refused before sending");
        // A good host again, so the token is the only thing wrong. DemandPayment is used because
        // it sends the token; GetPayment would leave it out and never meet the line break.
        client.host = W(service.Host());
        client.token = u"abc\r\nX-Other: 1";
        OplatiDemandAnswer demand;
        EXPECT_FALSE(client.DemandPayment(demand, error));
        EXPECT_EQ(error.code, u"700");
    }
    // Counted after the earlier blocks, so the last check speaks only of the refused connection.
    size_t before = service.Requests().size();
    {
        SCOPED_TRACE("connection refused");
        client.host = u"127.0.0.1:1";
        client.token.clear();
        EXPECT_FALSE(client.GetPayment(1, payment, error));
        EXPECT_EQ(error.code, u"800");
        EXPECT_EQ(error.internalCode, u"7");
        // Number is read from internalCode, "7", and not from the code 800.
        EXPECT_EQ(error.Number(), 7);
    }
    EXPECT_EQ(service.Requests().size(), before);
}

TEST_F(OplatiClient, ReportsTakeTheObjectsOfAnArray) {
    Authorise();
    std::vector<OplatiPayment> list;
    // The 5 is skipped because it is not an object. The second payment has no status and so reads
    // as 0.
    service.FailNext({200, R"([5,{"paymentId":1,"status":1},{"paymentId":2}])"});
    ASSERT_TRUE(client.GetPaymentReports(u"20260305140000", list, error));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].paymentId, 2);
    EXPECT_EQ(list[1].status, 0);
    EXPECT_EQ(service.Requests().back().path, "/ms-pay/pos/paymentReports?shift=20260305140000");

    // An object where an array is due is a wrong answer, and the two payments of the call before
    // must not stay in the list.
    service.FailNext({200, "{}"});
    EXPECT_FALSE(client.GetPaymentReports(u"1", list, error));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(error.UserText(), u"Неверный ответ от сервера");

    // An empty report is a success with an empty list, unlike the wrong answer above.
    ASSERT_TRUE(client.GetPaymentReports(u"empty", list, error));
    EXPECT_TRUE(list.empty());
    // A shift text is a query value, never more of the URL.
    client.GetPaymentReports(u"1&x=2/../", list, error);
    // The characters &, = and / are escaped as %26, %3D and %2F, so the whole text stays the value
    // of shift; the dots need no escaping.
    EXPECT_EQ(service.Requests().back().path, "/ms-pay/pos/paymentReports?shift=1%26x%3D2%2F..%2F");
}

TEST_F(OplatiClient, DeletionTakesAnyJsonAsSuccess) {
    Authorise();
    // Starts with a value of its own so that the check after the empty answer shows it was
    // cleared, not merely left alone.
    std::u16string status = u"old";
    service.FailNext({200, ""});
    EXPECT_TRUE(client.DeletePayment(u"1", error, status));
    EXPECT_EQ(status, u"");
    // An array has no status to read, yet the deletion counts as done; only a status of the wrong
    // kind, as in the next answer, makes it fail.
    service.FailNext({200, "[1]"});
    EXPECT_TRUE(client.DeletePayment(u"1", error, status));
    service.FailNext({200, R"({"status":3})"});
    EXPECT_FALSE(client.DeletePayment(u"1", error, status)) << "a mistyped status is an error, not a crash";
    // An order text is one path segment.
    client.DeletePayment(u"../tokens", error, status);
    // With its slash escaped the text cannot climb out of payments/ to another path of the
    // service.
    EXPECT_EQ(service.Requests().back().path, "/ms-pay/pos/payments/..%2Ftokens");
}

}  // namespace
