// The numbers the object is given reach the server exactly, or not at all: through the typed
// methods, through late binding with texts or with typed variants, and in a calling program whose
// locale writes a decimal comma as in one of the C locale. A refusal is the object's own (a result
// code of late binding, an "ERROR:" text of a typed method) and sends nothing.
#include <cmath>
#include <functional>
#include <limits>

#include "tests/automation/automation_fixture.h"
#include "tests/support/locale_support.h"

namespace {

// A variant of type vt whose value `fill` sets.
template <class Fill>
RavlenVariant Variant(uint16_t vt, Fill fill) {
    RavlenVariant v{};
    v.vt = vt;
    fill(v.value);
    return v;
}
RavlenVariant Str(const char* text) { return Variant(RAVLEN_VT_STR, [&](auto& u) { u.str = text; }); }
RavlenVariant R8(double number) { return Variant(RAVLEN_VT_R8, [&](auto& u) { u.r8 = number; }); }
RavlenVariant Ui4(uint32_t number) { return Variant(RAVLEN_VT_UI4, [&](auto& u) { u.ui4 = number; }); }
RavlenVariant I4(int32_t number) { return Variant(RAVLEN_VT_I4, [&](auto& u) { u.i4 = number; }); }

struct Outcome {
    RAVLEN_HRESULT hr = RAVLEN_S_OK;
    std::string reply;   // UTF-8; empty after a failed late-bound call
};

struct NumberCase {
    const char* what;
    std::function<Outcome(ravlen::Ravlen&)> call;
    std::string line;    // what the server received; empty: nothing was sent
    Outcome refused;     // with nothing sent: the result code, and a typed method's refusal text
};

Outcome LateBound(ravlen::Ravlen& object, const char* method, std::vector<RavlenVariant> args) {
    IRavlen* p = object.Get();
    int32_t id = 0;
    EXPECT_EQ(p->lpVtbl->GetIDsOfNames(p, method, &id), RAVLEN_S_OK);
    char* out = nullptr;
    Outcome o;
    o.hr = p->lpVtbl->Invoke(p, id, args.data(), uint32_t(args.size()), &out);
    if (out) o.reply = out;
    RavlenFreeString(out);
    return o;
}

Outcome Typed(std::string reply) { return {RAVLEN_S_OK, std::move(reply)}; }

std::string AmountRefusal(const char* name, const char* given) {
    return U8(u8"ERROR:Неверное значение ") + name + ": " + given +
           U8(u8" (сумма не более чем с двумя знаками после точки, по модулю до 9999999999999.99)");
}

std::string EqIdRefusal(const char* given) {
    return U8(u8"ERROR:Неверное значение eqId: ") + given + U8(u8" (целое число от 0 до 2147483647)");
}

std::vector<NumberCase> Cases() {
    using R = ravlen::Ravlen;
    const Outcome mismatch{RAVLEN_DISP_E_TYPEMISMATCH, ""};
    const Outcome overflow{RAVLEN_DISP_E_OVERFLOW, ""};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    return {
        // Texts, read as the server reads numbers.
        {"hex amount", [](R& r) { return LateBound(r, "EqCashIn", {Str("5"), Str("1"), Str("0x10")}); }, "", mismatch},
        {"blank before eqId", [](R& r) { return LateBound(r, "EqGetInfo", {Str(" 7")}); }, "", mismatch},
        {"exponent eqId", [](R& r) { return LateBound(r, "EqGetInfo", {Str("1e1")}); }, "", mismatch},
        {"fraction eqId", [](R& r) { return LateBound(r, "EqGetInfo", {Str("2.0")}); }, "", mismatch},
        {"exponent amount", [](R& r) { return LateBound(r, "EqCashIn", {Str("5"), Str("1"), Str("1e3")}); }, "",
         mismatch},
        {"comma amount", [](R& r) { return LateBound(r, "EqCashIn", {Str("5"), Str("1"), Str("1,25")}); }, "",
         mismatch},
        {"third decimal", [](R& r) { return LateBound(r, "EqCashIn", {Str("5"), Str("1"), Str("12.345")}); }, "",
         overflow},
        {"digit past a double",
         [](R& r) { return LateBound(r, "EqCashOut", {Str("5"), Str("1"), Str("0.1000000000000000001")}); }, "",
         overflow},
        {"fourteen whole digits",
         [](R& r) { return LateBound(r, "EqCashIn", {Str("5"), Str("1"), Str("10000000000000")}); }, "", overflow},
        {"report type fraction", [](R& r) { return LateBound(r, "EqXReport", {Str("5"), Str("a"), Str("0.6")}); }, "",
         mismatch},
        {"plain amount", [](R& r) { return LateBound(r, "EqCashIn", {Str("5"), Str("1"), Str("12.50")}); },
         "SERVICE:5;CASH_IN:1\t12.50"},
        {"signs and a bare fraction", [](R& r) { return LateBound(r, "EqCashIn", {Str("+7"), Str("1"), Str("-.5")}); },
         "SERVICE:7;CASH_IN:1\t-0.50"},
        {"zeros past the second decimal",
         [](R& r) { return LateBound(r, "EqCashOut", {Str("5"), Str("1"), Str("12.3400")}); },
         "SERVICE:5;CASH_OUT:1\t12.34"},
        {"widest amount",
         [](R& r) { return LateBound(r, "EqCashIn", {Str("5"), Str("1"), Str("-9999999999999.99")}); },
         "SERVICE:5;CASH_IN:1\t-9999999999999.99"},
        {"report type with a sign", [](R& r) { return LateBound(r, "EqZReport", {Str("5"), Str("a"), Str("+2")}); },
         "SERVICE:5;Z_REPORT:a\t2"},
        // Typed variants: a whole parameter takes no fraction, an amount what the line carries.
        {"eqId 2.5", [](R& r) { return LateBound(r, "EqGetInfo", {R8(2.5)}); }, "", mismatch},
        {"eqId 3.5", [](R& r) { return LateBound(r, "EqGetInfo", {R8(3.5)}); }, "", mismatch},
        {"report type 0.6", [](R& r) { return LateBound(r, "EqXReport", {Ui4(5), Str("a"), R8(0.6)}); }, "",
         mismatch},
        {"onlyMarked 0.5", [](R& r) { return LateBound(r, "EqSendPlu", {Ui4(7), R8(0.5)}); }, "", mismatch},
        {"amount 12.345", [](R& r) { return LateBound(r, "EqCashIn", {Ui4(5), Str("1"), R8(12.345)}); }, "",
         overflow},
        {"amount nan", [=](R& r) { return LateBound(r, "EqCashIn", {Ui4(5), Str("1"), R8(nan)}); }, "", overflow},
        {"eqId 7.0", [](R& r) { return LateBound(r, "EqGetInfo", {R8(7.0)}); }, "GET_INFO:7"},
        {"amount of a sum", [](R& r) { return LateBound(r, "EqCashIn", {Ui4(5), Str("1"), R8(0.1 + 0.2)}); },
         "SERVICE:5;CASH_IN:1\t0.30"},
        {"whole amount", [](R& r) { return LateBound(r, "EqCashOut", {Ui4(5), Str("1"), I4(-100)}); },
         "SERVICE:5;CASH_OUT:1\t-100.00"},
        // eqIds at the edges of what the server takes; 4294967295 goes out as -1, as it always has.
        {"eqId 2147483647", [](R& r) { return LateBound(r, "EqGetInfo", {Str("2147483647")}); },
         "GET_INFO:2147483647"},
        {"eqId 2147483648", [](R& r) { return LateBound(r, "EqGetInfo", {Str("2147483648")}); }, "", overflow},
        {"eqId 3000000000", [](R& r) { return LateBound(r, "EqCashIn", {Ui4(3000000000u), Str("1"), R8(5)}); }, "",
         overflow},
        {"eqId -1", [](R& r) { return LateBound(r, "EqGetInfo", {I4(-1)}); }, "", overflow},
        {"eqId 4294967295", [](R& r) { return LateBound(r, "EqGetInfo", {Ui4(4294967295u)}); }, "GET_INFO:-1"},
        {"typed eqId 2147483647", [](R& r) { return Typed(r.EqGetInfo(2147483647u)); }, "GET_INFO:2147483647"},
        {"typed eqId 2147483648", [](R& r) { return Typed(r.EqGetInfo(2147483648u)); }, "",
         Typed(EqIdRefusal("2147483648"))},
        {"typed eqId 3000000000", [](R& r) { return Typed(r.EqCashIn(3000000000u, "1", 5)); }, "",
         Typed(EqIdRefusal("3000000000"))},
        {"typed batch eqId 3000000000", [](R& r) { return Typed(r.EqSendPlu(3000000000u, false)); }, "",
         Typed(EqIdRefusal("3000000000"))},
        {"typed eqId 4294967295", [](R& r) { return Typed(r.EqGetDate(4294967295u)); }, "SERVICE:-1;GET_DATE:"},
        // Typed methods.
        {"typed third decimal", [](R& r) { return Typed(r.EqCashIn(5, "1", 12.345)); }, "",
         Typed(AmountRefusal("summa", "12.345"))},
        {"typed nan", [=](R& r) { return Typed(r.EqCashOut(5, "1", nan)); }, "", Typed(AmountRefusal("summa", "nan"))},
        {"typed ticket too wide",
         [](R& r) { return Typed(r.EqPrintTicket(5, "1", 0, 10, 0, 1e13, 0)); }, "",
         Typed(AmountRefusal("credit", "1e+13"))},
        {"typed ticket endless",
         [=](R& r) { return Typed(r.EqPrintTicket(5, "1", 0, 10, 0, 0, -inf)); }, "",
         Typed(AmountRefusal("credCard", "-inf"))},
        {"typed amount", [](R& r) { return Typed(r.EqCashIn(5, "1", 1234.5)); }, "SERVICE:5;CASH_IN:1\t1234.50"},
        {"typed ticket",
         [](R& r) { return Typed(r.EqPrintTicket(5, "1", 0, 9999999999999.99, 0.1, -0.25, 0)); },
         "PRINT_TICKET:5\t1\t0\t9999999999999.99\t0.10\t-0.25\t0.00"},
    };
}

class NumbersTest : public AutomationTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NumbersTest, ANumberReachesTheServerExactlyOrNotAtAll) {
    ScopedLocale locale(GetParam());
    ASSERT_EQ(locale.Problem(), "");
    for (const NumberCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        // An object of its own: a case that goes wrong leaves nothing pending for the next.
        ravlen::Ravlen object = Connected();
        const size_t before = SentLines().size();
        const Outcome o = c.call(object);
        if (c.line.empty()) {
            EXPECT_EQ(o.hr, c.refused.hr);
            EXPECT_EQ(o.reply, c.refused.reply);
            // Every method here waits for its reply, so a line sent has arrived by now.
            EXPECT_EQ(SentLines().size(), before) << SentLines().back();
        } else {
            EXPECT_EQ(o.hr, RAVLEN_S_OK);
            EXPECT_EQ(o.reply.rfind("OK:", 0), 0u) << o.reply;
            EXPECT_TRUE(peer.WaitLines(before + 1, std::chrono::seconds(2)));
            const std::vector<std::string> lines = SentLines();
            EXPECT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.size() > before ? lines.back() : std::string(), c.line);
        }
    }
}

// The C locale, and one that writes "1,25" for 1.25 as many callers' desktops do.
INSTANTIATE_TEST_SUITE_P(Locales, NumbersTest, ::testing::Values("C", "ru_RU.UTF-8"),
                         [](const auto& info) { return std::string(info.param[0] == 'C' ? "C" : "DecimalComma"); });

}  // namespace
