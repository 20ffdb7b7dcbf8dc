// The payment dialogue: at a payment step the register asks the server whether it has work for
// the receipt (a card payment on the linked terminal, an online payment, a refund, a terminal's
// end of day, a credit check, a comment). The answer goes at once; the work runs on the device's
// payment job thread, one job at a time, and ends the register's wait with message 03 08.
//
// The job holds the device's request in hand from start to end (devkit::CPassWorker): a device
// that ends lets it finish while its line carries the register's messages, bounded by the table's
// finish wait and the stop's deadline. Once the payment device has answered, what the register is
// still to get (the outcome shown, the payment told to it, which waits while its tax-office unit
// is busy, the slip, a Z report, 03 08) is the conversation's, each message taken off as it is
// sent: what a line closed past the bound could not carry, the device made next on that line tells;
// what a dead line could not, the device tells once its port opens again; what was owed to a
// register heard on another line meanwhile, the device there tells.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/shutdown.h"
#include "common/timeouts.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/money.h"
#include "server/devkit/online_payment.h"
#include "server/devkit/payment_terminal.h"
#include "server/registers/vm8117/s_vm8117.h"
#include "server/sql/server_sql_flags.h"
#include "common/money.h"

using namespace std::chrono_literals;
using namespace vm8117;

namespace {

// Answers of the dialogue request.
constexpr uint8_t kNoJob = 0;
constexpr uint8_t kRefused = 2;
constexpr uint8_t kStarted = 3;
constexpr uint8_t kText = 4;

// Job codes beyond the payment operations.
constexpr int kJobCredit = 10;
constexpr int kJobForbidden = -1;
constexpr int kJobComment = -2;
constexpr int kJobServiceCode = -255;

constexpr char kRepeat[] = "REPEAT";
constexpr size_t kJobText = 20;

// Display text indexes.
enum Text : int {
    kClientError = 1, kError = 2, kForbidden = 3, kAttention = 4, kNoTerminal = 5, kNothingToCancel = 6,
    kPlease = 7, kInsertCard = 8, kThanks = 9, kWait = 10, kPaid = 11, kCancelled = 12, kSlip = 13,
    kRegistry = 14, kZReport = 15, kShiftClosed = 16, kDayClosed = 17, kCodeTaken = 18, kCodeDropped = 19,
    kReport = 20, kReportDone = 21, kDone = 23,
};

bool IsRepeat(const std::string& text) { return text == kRepeat; }

}  // namespace

uint8_t CSVM8117::StartJob(PaymentJob job) {
    const bool another = job.code == devkit::kPaySale && [&] {
        const std::optional<OwedApproval> owed = Talk().Lock()->Owed();
        return owed && !devkit::SameMoney(owed->amount, job.amount);
    }();
    // Asked on another line than an approval owed, it may be another register's payment: it goes
    // on with one of its own, the approval with the line it was asked on.
    if (another) m_talk.PartFromOwed();
    // The job writes into the conversation it started on, whoever the device talks with later.
    const std::shared_ptr<IConversation> held = Conversation();
    CTalk& talk = static_cast<CTalk&>(*held);
    // One job at a time, also across a rebuild: one that the device before left running goes on.
    if (talk.WorkRunning()) return kRefused;
    // What a job before still owes this register goes first (the link's idle tick tells it).
    if (talk.Lock()->rest) return kRefused;
    job.text = job.text.substr(0, std::min(job.text.size(), kJobText));
    // The answer goes before the job talks to the register: it waits for the register's ACK.
    ResetLineFree();
    // The job is the register's request in hand up to its last message: a device that ends lets it
    // tell the register first. One that is ending starts none; the register asks the next again.
    return m_worker.Start(requestsInHand, held, [this, job, held] { RunJob(job, static_cast<CTalk&>(*held)); })
               ? kStarted
               : kRefused;
}

void CSVM8117::OnTimeout() {
    CKormin::OnTimeout();
    // What a job could not tell this register: its line closed (the device before) or died under
    // it. The register has said first that it is the one it is owed to.
    if (!IdentityKnown()) return;
    const std::shared_ptr<IConversation> held = Conversation();
    const CTalk& talk = static_cast<const CTalk&>(*held);
    if (talk.WorkRunning() || !talk.Lock()->rest) return;
    // A job asked on a line whose register still speaks there may be another register's: its rest
    // waits for that line's register or its silence (it is asked again what it asks meanwhile).
    if (m_talk.LeftLineSpeaks()) return;
    if (FaultPoint("vm8117.rest")) return;   // a test has the register ask first what it asks
    m_worker.Start(requestsInHand, held, [this, held] { TellRest(static_cast<CTalk&>(*held)); });
}

uint8_t CSVM8117::OnInteractive(const std::string& record80, bool full, std::string& out16) {
    // A step is read in the register's conversation: the register asks again once it has said who
    // it is (the link has asked it).
    if (IdentityAwaited()) return kRefused;
    const ReceiptRecord r(record80, full);
    const uint8_t fw = FirmwareVersion();
    auto amount = [&](size_t at) { return penny ? double(r.Signed(at)) / 100.0 : double(r.Signed(at)); };
    switch (r.Type()) {
    case 19:
    case 144:
    case 145:
    case 147:
        if (m_cashLock && r.Byte(1) == 0) return StartJob({"", 0, kJobForbidden});
        return kNoJob;
    case 13: {
        std::string code;
        {
            auto talk = Talk().Lock();
            if (talk->storedClient) code = talk->storedClient->code;
        }
        if ((fw == 0x39 || fw == 0x40) && !code.empty()) return StartJob({code, 0, kJobComment});
        return kNoJob;
    }
    case 14: {
        const std::string code = r.CodeDown(14, 2);
        double credit = 0;
        bool stored = false;
        {
            std::optional<ClientRecord> client = Talk().Lock()->storedClient;
            if (!code.empty() && (!client || code != client->code)) {
                ClientRecord c;
                std::lock_guard lock(m_sqlLock);
                client = sql && sql->GetClient(code.c_str(), &c, nullptr) ? std::optional<ClientRecord>(c) : std::nullopt;
                Talk().Lock()->storedClient = client;
            } else if (code.empty() && client) {
                client.reset();
                Talk().Lock()->storedClient.reset();
            }
            stored = client.has_value();
            credit = client ? client->credit : 0;
        }
        if (stored && GetServerSqlFlags().enableCredit && !(DeviceKind() == 1 && fw == 0x20) && fw < 0x30 &&
            amount(22) > credit)
            return StartJob({"", credit, kJobCredit});
        return kNoJob;
    }
    case 11: return OnPaymentRecord(r);
    case 3:
        if ((HasTerminal() || HasService()) && fw != 0x30 && fw != 0x31) {
            PaymentJob job{"", 0, devkit::kPayCloseDay};
            job.viaService = HasService();
            return StartJob(job);
        }
        return kNoJob;
    case 15:
        if (HasTerminal() || HasService()) return OnNumberEntered(r, out16);
        return kNoJob;
    case 7: {
        if (!HasService() || r.Word(56) == 0) return kNoJob;
        PaymentJob job{"", amount(56), devkit::kPayCancelByCode};
        job.viaService = true;
        job.annulled = r.Word(13);
        m_service->SetReceipt(r.Word(76), job.annulled);
        HistoryRecord filter;
        filter.ticketNumber = Format("%u", job.annulled);
        std::lock_guard lock(m_sqlLock);
        if (sql && sql->FindHistoryRow(-eqId, &filter)) job.text = filter.plu;
        return StartJob(job);
    }
    default: return kNoJob;
    }
}

uint8_t CSVM8117::OnPaymentRecord(const ReceiptRecord& r) {
    const uint8_t type = r.Byte(2);
    const double amount = penny ? double(r.Signed(22)) / 100.0 : double(r.Signed(22));
    const uint8_t fw = FirmwareVersion();
    const std::optional<ClientRecord> client = Talk().Lock()->storedClient;
    const bool stored = client.has_value();
    const double credit = client ? client->credit : 0;
    if (GetServerSqlFlags().enableCredit) {
        if ((DeviceKind() == 1 && fw == 0x20) || fw >= 0x30) {
            if (type == 2 && amount > credit) return StartJob({"", credit, kJobCredit});
        } else if ((type != 2 && stored) || (type == 2 && !stored)) {
            return StartJob({"", 0, kJobForbidden});
        }
    }
    uint64_t pending = 0;
    {
        auto talk = Talk().Lock();
        talk->storedClient.reset();
        pending = talk->pendingPaymentId;
    }
    const bool terminal = HasTerminal() && (type == 3 || pending != 0);
    const bool service = HasService() && type == 4;
    if (!terminal && !service) return kNoJob;
    PaymentJob job;
    job.amount = amount;
    if (type == 4 && HasService()) {
        m_service->SetReceipt(r.Word(76), 0);
        job.viaService = true;
    }
    if (pending != 0 || r.Return()) {
        job.code = devkit::kPayRefund;
        job.text = Format("%lld", static_cast<long long>(pending));
    } else {
        job.code = devkit::kPaySale;
    }
    Talk().Lock()->pendingPaymentId = 0;
    return StartJob(job);
}

uint8_t CSVM8117::OnNumberEntered(const ReceiptRecord& r, std::string& out16) {
    const bool t = HasTerminal(), s = HasService();
    const uint32_t v = r.Word(18);
    const SysTime day = r.full ? r.FullDate() : r.ShortDate();
    auto job = [](int code, std::string text = {}, double amount = 0, bool via = false) {
        PaymentJob j{std::move(text), amount, code};
        j.viaService = via;
        return j;
    };
    if (t && v == 100) {
        PaymentJob j = job(devkit::kPayCancel);
        HistoryRecord last;
        std::lock_guard lock(m_sqlLock);
        if (sql && sql->GetLastHistoryRow(paymTermId, &last) && last.summa > 0 && last.hDate.day == day.day &&
            last.hDate.month == day.month && last.hDate.year == day.year) {
            j.amount = last.summa;
            j.text = last.ticketNumber;
        }
        return StartJob(j);
    }
    if ((t && v == 200) || (s && v == 930)) return StartJob(job(devkit::kPayCloseDay, kRepeat, 0, v == 930));
    if ((t && v == 300) || (s && v == 910)) return StartJob(job(devkit::kPayDayReport, kRepeat, 0, v == 910));
    if ((t && v == 400) || (s && v == 920)) return StartJob(job(devkit::kPayFullDayReport, kRepeat, 0, v == 920));
    if (t && v >= 1000 && v % 1000 == 0) {
        PaymentJob j = job(devkit::kPayCancelByCode, Format("%u", v / 1000));
        HistoryRecord row;
        row.ticketNumber = j.text;
        std::lock_guard lock(m_sqlLock);
        if (sql && sql->FindHistoryRow(paymTermId, &row)) j.amount = row.summa;
        return StartJob(j);
    }
    if (t && v > 1 && v % 10 == 1) return StartJob(job(devkit::kPaySale, kRepeat, double(v / 10) / 100.0));
    if ((t && v == 0) || (s && v == 990)) return StartJob(job(devkit::kPayService, {}, 0, v == 990));
    if (s && v == 900) {
        if (r.Byte(26) == 0) {
            out16 = "ВВЕДИТЕ НОМЕР";
            out16.resize(16, '\0');
            return kText;
        }
        const uint64_t id = devkit::ReadLittleEndian(r.bytes, 7, 6);
        return StartJob(job(kJobServiceCode, Format("%llu", static_cast<unsigned long long>(id)), 0, true));
    }
    return kNoJob;
}

void CSVM8117::Show(int left, int right) { PrintTwoColumns(DialogueText(left), DialogueText(right)); }

void CSVM8117::Show(int left, const std::string& right) { PrintTwoColumns(DialogueText(left), right); }

bool CSVM8117::RunRegisterJob(const PaymentJob& job) {
    switch (job.code) {
    case kJobCredit:
        Show(kClientError, "КРЕДИТ = " + PennyMoneyText(job.amount, penny));
        return true;
    case kJobForbidden:
        Show(kError, kForbidden);
        Exchange(std::string("\x03\x06", 2));
        return true;
    case kJobComment: {
        std::string text = job.text.substr(0, std::min<size_t>(job.text.size(), 16));
        text.resize(16, '\0');
        if (int r = Exchange(std::string("\x04\x12\x00", 3) + text); r != kOk)
            OnError(Format("Ошибка: %s. При печати коментария %s", ResultText(r), job.text.c_str()).c_str());
        if (int r = Exchange(std::string("\x04\x06", 2)); r != kOk)
            OnError(Format("Ошибка: %s. При ПИ на чек по коментарию: %s", ResultText(r), job.text.c_str()).c_str());
        return true;
    }
    default: return false;
    }
}

bool CSVM8117::TakesEnteredCode(const PaymentJob& job, const std::string& local, CTalk& talk) {
    const uint16_t status = StatusWord();
    if (!(status & 0x4000) || job.code == devkit::kPaySale || job.code == devkit::kPayRefund) return false;
    // The register waits for a code the cashier entered: it is kept for the next payment.
    if (status & 0x0010) {
        uint64_t id = 0;
        devkit::ParseDigits(local, id);
        talk.Lock()->pendingPaymentId = id;
        Show(kAttention, id != 0 ? kCodeTaken : kCodeDropped);
    }
    CommandEight();
    return true;
}

RegisterStep CSVM8117::ShowStep(int left, const std::string& right) const {
    return RegisterStep(TwoColumnsMessage(DialogueText(left), right));
}

void CSVM8117::AddZReport(std::vector<RegisterStep>& steps) const {
    steps.push_back(ShowStep(kZReport, kWait));
    steps.emplace_back(ZReportMessage(), "На команду Z-отчет", false, ZReportWaitMs());
    steps.push_back(ShowStep(kShiftClosed, std::string()));
}

void CSVM8117::AddAfterPayment(const PaymentJob& job, bool hasSlip, std::vector<RegisterStep>& steps) {
    switch (job.code) {
    case devkit::kPaySale:
    case devkit::kPayRefund: {
        steps.push_back(hasSlip ? ShowStep(kSlip, kWait) : ShowStep(kPaid, kThanks));
        if (IsRepeat(job.text)) return;
        const auto units = uint32_t(devkit::MoneyToUnits(job.amount, penny != 0));
        const std::string failure = Format("При закрытии чека по БТ на сумму %s", MoneyText(job.amount, 2).c_str());
        std::string m;
        if (int r = PaymentMessage(job.viaService ? 4 : 3, units, m); r != kOk)
            OnError(Format("Ошибка: %s. %s", ResultText(r), failure.c_str()).c_str());
        else
            steps.emplace_back(m, failure, true);
        return;
    }
    case devkit::kPayCancel:
    case devkit::kPayCancelByCode:
    case devkit::kPayService: {
        steps.push_back(hasSlip ? ShowStep(kSlip, kWait) : ShowStep(kCancelled, kThanks));
        if (!job.viaService || !m_service || m_service->AnnulledNumber() == 0 || IsRepeat(job.text)) return;
        const uint32_t annulled = m_service->AnnulledNumber();
        std::string m("\x04\x0A", 2);
        devkit::PutLittleEndian(m, annulled, 6);
        steps.emplace_back(m, Format("При аннулировании чека %u по БТ на сумму %s", annulled, MoneyText(job.amount, 2).c_str()),
                           true);
        return;
    }
    case devkit::kPayCloseDay:
        if (hasSlip) steps.push_back(ShowStep(kRegistry, kWait));
        return;
    case devkit::kPayDayReport:
    case devkit::kPayFullDayReport:
        if (hasSlip) steps.push_back(ShowStep(kReport, kWait));
        return;
    default: return;
    }
}

void CSVM8117::AddSlip(const std::string& slip, int copies, std::vector<RegisterStep>& steps) const {
    for (int copy = 0; copy < copies; ++copy) {
        size_t at = 0;
        while (at <= slip.size()) {
            const size_t end = slip.find_first_of("\r\n", at);
            const std::string line = slip.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty()) steps.emplace_back(LineMessage(false, line), "При печати карт-чека по БТ");
            if (end == std::string::npos) break;
            at = end + 1;
        }
        steps.emplace_back(LineMessage(false, ""));
    }
    steps.emplace_back(std::string("\x04\x11\x00", 3));
}

JobRest CSVM8117::RestAfter(const PaymentJob& job, const devkit::CardPayment& p) {
    JobRest rest;
    std::vector<RegisterStep>& steps = rest.steps;
    if (!p.ok) {
        // A terminal busy with another exchange is refused like a terminal that fails.
        const std::string reason = p.resultCode != 0 ? Format("ОТКАЗ. КОД %d", p.resultCode) : DialogueText(kError);
        steps.emplace_back(TwoColumnsMessage(reason, p.error));
        if (job.code == devkit::kPayCloseDay && !IsRepeat(job.text)) AddZReport(steps);
        steps.emplace_back(EightMessage());
        return rest;
    }
    if (job.code == devkit::kPaySale) rest.approval = OwedApproval{job.amount, eqId};
    const bool hasSlip = !p.slip.empty() && p.copies > 0;
    AddAfterPayment(job, hasSlip, steps);
    if (hasSlip) AddSlip(p.slip, p.copies, steps);
    switch (job.code) {
    case devkit::kPayCloseDay:
        if (job.viaService && HasTerminal()) {
            // The service's day is closed; the terminal's follows in the same job.
            rest.then = job;
            rest.then->viaService = false;
            return rest;
        }
        if (!IsRepeat(job.text)) AddZReport(steps);
        else steps.push_back(ShowStep(kDayClosed, std::string()));
        break;
    case devkit::kPayCancel:
    case devkit::kPayCancelByCode: steps.push_back(ShowStep(kCancelled, kThanks)); break;
    case devkit::kPayService: steps.push_back(ShowStep(kDone, kThanks)); break;
    case devkit::kPayDayReport:
    case devkit::kPayFullDayReport: steps.push_back(ShowStep(kReportDone, kThanks)); break;
    default: steps.push_back(ShowStep(kPaid, kThanks)); break;
    }
    steps.emplace_back(EightMessage());
    return rest;
}

std::optional<JobRest> CSVM8117::AskPaymentDevice(const PaymentJob& job, CTalk& talk) {
    const std::string local = IsRepeat(job.text) ? std::string() : job.text;
    if (ReadStatus() != kOk) {
        CommandEight();
        return std::nullopt;
    }
    if (TakesEnteredCode(job, local, talk)) return std::nullopt;
    bool asked = false;
    // Once the payment device is at hand: the checks of the job, and the register told to wait.
    auto ready = [&] {
        if (job.amount == 0 && (job.code == devkit::kPayCancel || job.code == devkit::kPayCancelByCode)) {
            OnError("Обработка интерактивности. Возврат денег и сумма = 0");
            Show(kAttention, kNothingToCancel);
            CommandEight();
            return false;
        }
        Show(kPlease, job.code == devkit::kPayCloseDay || job.viaService ? kWait : kInsertCard);
        asked = true;
        return true;
    };
    devkit::CardPayment p;
    if (job.viaService && m_service) {
        m_service->SetWidths(columnWidth, lineWidth);
        p = devkit::AskTerminal(m_service->Device(), job.code, job.amount, local, ready);
    } else if (!job.viaService) {
        // The terminal is held for the whole payment: nothing else talks to it meanwhile.
        p = devkit::AskLinkedTerminal(*this, job.code, job.amount, local, ready);
    }
    if (!p.found) {
        OnError("Обработка интерактивности. Указанный ID - это не банковский терминал");
        Show(kAttention, kNoTerminal);
        CommandEight();
        return std::nullopt;
    }
    if (!asked && !p.busy) return std::nullopt;   // the job's checks ended it
    return RestAfter(job, p);
}

void CSVM8117::RunJob(const PaymentJob& job, CTalk& talk) {
    if (!WaitLineFree(Timeout(kLineFreeKey, 10000ms))) return;
    if (RunRegisterJob(job)) return;
    std::optional<JobRest> rest = AskPaymentDevice(job, talk);
    if (!rest) return;
    // The payment device has answered: what the register is still to get is the conversation's
    // until it is told.
    talk.Lock()->rest = std::move(rest);
    TellRest(talk);
}

bool CSVM8117::SendAgain(const RegisterStep& step) const {
    if (step.busyRepeats >= Limit("vm8117.unit_retries", 600)) return false;
    // At the process's stop the repeats end, as when they run out, while the stop still leaves the
    // time to tell the register the rest.
    const auto pause = Timeout(kRetryKey, 500ms);
    return StopClock::now() + pause < CutByStop(StopClock::time_point::max(), StopCut::Exchange);
}

void CSVM8117::TellRest(CTalk& talk) {
    for (;;) {
        // The device ended past its bound and its line is closed: the rest is the device made next's.
        // Its register answered on another device meanwhile (its cable moved, this line left open
        // with nothing on it): the rest is told there.
        if (requestsInHand.Closed() || TalkHold().Moved()) return;
        std::optional<RegisterStep> step;
        std::optional<PaymentJob> then;
        {
            auto state = talk.Lock();
            if (!state->rest) return;
            if (!state->rest->steps.empty()) {
                step = state->rest->steps.front();
            } else {
                then = std::move(state->rest->then);
                state->rest.reset();
            }
        }
        if (!step) {
            if (!then) return;
            std::optional<JobRest> next = AskPaymentDevice(*then, talk);
            if (!next) return;
            talk.Lock()->rest = std::move(next);
            continue;
        }
        const int r = Exchange(step->message, nullptr, step->timeoutMs);
        // A line closed under the message carried nothing: it is no refusal of the register's. The
        // rest waits for a line: the device made next's, or this one's once its port opens again
        // (perhaps on another device file) and its register has said who it is, or the line where
        // its register answered meanwhile.
        if (r != kOk && (requestsInHand.Closed() || !LineUp() || TalkHold().Moved())) return;
        // The register's exchange with the tax office's unit ends on its own: the message waits for it.
        const bool again = r == kUnitBusy && step->untilUnitFree && SendAgain(*step);
        if (!again && r != kOk && !step->failure.empty())
            OnError(Format("Ошибка: %s. %s", ResultText(r), step->failure.c_str()).c_str());
        {
            auto state = talk.Lock();
            if (!state->rest || state->rest->steps.empty()) return;
            std::vector<RegisterStep>& steps = state->rest->steps;
            if (again) {
                ++steps.front().busyRepeats;
            } else {
                steps.erase(steps.begin());
                if (steps.empty() && !state->rest->then) state->rest.reset();
            }
        }
        if (again) std::this_thread::sleep_for(Timeout(kRetryKey, 500ms));
    }
}
