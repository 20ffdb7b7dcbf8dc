#include "server/registers/novitus/novitus.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/strict_number.h"
#include "common/timeouts.h"

using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds AnswerLimit() { return Timeout("novitus.answer", 10000ms); }
std::chrono::milliseconds RetryPause() { return Timeout("novitus.retry", 1000ms); }
std::chrono::milliseconds RequestWait() { return Timeout("novitus.request", 1000ms); }
std::chrono::milliseconds JournalPause() { return Timeout("novitus.journal", 1000ms); }
std::chrono::milliseconds UnavailablePause() { return Timeout("novitus.unavailable", 2000ms); }
constexpr int kUnavailableTries = 5;
constexpr size_t kMaxFrame = 1024;
constexpr size_t kMaxFields = 100;
constexpr size_t kFieldWidth = 99;
constexpr size_t kRequestText = 20;
// A journal pass reads at most this many records after the first: a register that never sends
// its receipt record cannot hold the thread.
constexpr int kMaxNext = 1000;

long Number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

}  // namespace

std::optional<uint64_t> NovitusNumber(std::string_view text) {
    long long value = 0;
    if (!ReadWholeIn(text, 0, std::numeric_limits<long long>::max(), value)) return std::nullopt;
    return uint64_t(value);
}

std::string NovitusCheck(std::string_view text) {
    uint8_t x = 0xFF;
    for (char c : text) x ^= uint8_t(c);
    return Format("%02X", unsigned(x));
}

std::string NovitusFrame(std::string_view text) {
    std::string f{char(kNovEsc), 'P'};
    f += text;
    f += NovitusCheck(text);
    f += std::string{char(kNovEsc), '\\'};
    return f;
}

NovitusAnswer NovitusSplit(std::string_view text) {
    NovitusAnswer a;
    a.code = std::string(text.substr(0, 2));
    std::string field;
    for (size_t i = std::min<size_t>(2, text.size()); i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' || c == '\r') {
            if (a.fields.size() < kMaxFields) a.fields.push_back(field.substr(0, kFieldWidth));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty() && a.fields.size() < kMaxFields) a.fields.push_back(field.substr(0, kFieldWidth));
    return a;
}

CNovitus2::CNovitus2(CSerial& port, CWorkGate& requests, bool tcp)
    : CDualLink(tcp ? Kind::Tcp : Kind::Serial, port), m_requests(requests) {}

CNovitus2::~CNovitus2() { StopThreads(); }

void CNovitus2::StartThreads() {
    if (m_requestThread.joinable()) return;
    FaultPoint("device.threads");   // a test sees a device's own threads start
    m_requestThread = std::thread([this] { RequestThread(); });
    m_journalThread = std::thread([this] { JournalThread(); });
}

void CNovitus2::StopThreads() {
    {
        std::lock_guard lock(m_state);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_requestThread.joinable()) m_requestThread.join();
    if (m_journalThread.joinable()) m_journalThread.join();
}

bool CNovitus2::Pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state);
    m_changed.wait_for(lock, limit, [&] { return m_stop.load(); });
    return !m_stop;
}

void CNovitus2::Idle() {
    std::unique_lock lock(m_state);
    m_changed.wait(lock, [&] { return m_stop.load(); });
}

// ---- receiver -----------------------------------------------------------------------------------

void CNovitus2::OnReceive(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(data[i]);
        if (m_rx.empty()) {
            if (b == kNovEnq) {
                std::lock_guard lock(m_state);
                m_clientCode.clear();
                m_echo.clear();
                m_request = true;
                ++m_requestSeq;
                m_changed.notify_all();
                FaultPoint("novitus.enq");   // a test counts the register's asks
            } else if (b == kNovCan) {
                m_connected = false;
            } else if (b == kNovEsc) {
                m_rx.push_back(char(b));
            }
            continue;
        }
        if (m_rx.size() == 1 && b != 'P') {
            m_rx.clear();
            continue;
        }
        m_rx.push_back(char(b));
        if (m_rx.size() > kMaxFrame) {
            m_rx.clear();
            continue;
        }
        const size_t n = m_rx.size();
        if (n > 3 && b == '\\' && uint8_t(m_rx[n - 2]) == kNovEsc) {
            const std::string frame = m_rx;
            m_rx.clear();
            if (frame.size() < 6) continue;
            Frame(frame.substr(2, frame.size() - 4));
        }
    }
}

void CNovitus2::Frame(const std::string& body) {
    if (body.size() < 2) return;
    const std::string text = body.substr(0, body.size() - 2);
    // The version answer comes without a valid check.
    if (text.rfind("1#R", 0) != 0 && NovitusCheck(text) != body.substr(body.size() - 2)) return;
    Spoke();
    NovitusAnswer a = NovitusSplit(text);
    std::unique_lock lock(m_state);
    // An answer no command has taken yet goes first (each command empties the area when it
    // starts, so one nobody waits for is dropped by the next).
    m_changed.wait_for(lock, AnswerLimit(), [&] { return !m_haveAnswer || m_stop; });
    if (!m_polling && a.code == "^o") {
        const std::string f = a.Field(0);
        if (f.rfind("2D", 0) == 0) {
            m_clientCode = f.substr(2, kRequestText);
            m_request = true;
            ++m_requestSeq;
            m_changed.notify_all();
            return;
        }
        if (f.rfind("U", 0) == 0) {
            m_echo = f.substr(1, kRequestText);
            m_request = true;
            ++m_requestSeq;
            m_changed.notify_all();
            return;
        }
    }
    m_area = std::move(a);
    m_haveAnswer = true;
    m_answerSignal = true;
    m_changed.notify_all();
}

// ---- commands -----------------------------------------------------------------------------------

int CNovitus2::SendCommand(const std::string& command, const std::string& parameters, NovitusAnswer* answer,
                           bool wait) {
    std::lock_guard one(m_command);
    {
        std::lock_guard lock(m_state);
        m_area = NovitusAnswer{};
        m_haveAnswer = false;
        m_answerSignal = false;
    }
    m_changed.notify_all();
    if (!Reach() || !Transmit(NovitusFrame(command + parameters))) return kNovWriteFailed;
    if (!wait) return kNovOk;
    std::unique_lock lock(m_state);
    if (!m_changed.wait_for(lock, AnswerLimit(), [&] { return m_answerSignal || m_stop; }) || m_stop) {
        m_connected = false;
        return kNovNoAnswer;
    }
    if (answer) *answer = m_area;
    m_area = NovitusAnswer{};
    m_haveAnswer = false;
    m_changed.notify_all();
    return kNovOk;
}

int CNovitus2::Handshake() {
    NovitusAnswer a;
    if (m_version == 0) {
        if (SendCommand("#v", "", &a, true) != kNovOk || a.code != "1#" || a.Field(0).rfind("R", 0) != 0)
            return kNovNoAnswer;
        m_version = int(std::lround(std::strtod(a.Field(1).c_str(), nullptr) * 100));
    }
    // Who is on the line is asked at every handshake: a link that came down may come up again with
    // another register on it (one swapped on the cable), whose journal is not the one before's.
    // A register that does not tell its number (a malformed answer, none at all) is served all the
    // same, as one without a past; its journal waits until it has told it.
    {
        // A pass still under way from before the link came down ends first: its rows carry the
        // number it was read under.
        std::lock_guard pass(m_pass);
        m_factory = 0;
        if (AskFactoryNumber() != kNovOk) OnFactoryNumber(0);
    }
    if (m_version == 103) {
        if (SendCommand("19^e", "0/0/", &a, true) != kNovOk) return kNovNoAnswer;
        if (a.code != "^e") return kNovWrongAnswer;
        SendCommand("10^e", "0/0/0/", nullptr, false);
        SendCommand("11^e", "30/240/0/", nullptr, false);
    }
    m_connected = true;
    return kNovOk;
}

int CNovitus2::AskFactoryNumber() {
    NovitusAnswer a;
    const int r = SendCommand("1$i", "", &a, true);
    if (r != kNovOk) return r;
    if (a.code != "1$" || a.fields.size() < 4 || a.Field(0).rfind("I", 0) != 0 || a.Field(3).size() <= 3)
        return kNovParse;
    const std::string given = a.Field(3).substr(3);
    const std::optional<uint64_t> read = NovitusNumber(given);
    if (!read) OnFactoryNumberRefused(given);
    const uint64_t number = read.value_or(0);
    if (number == 0) return kNovParse;
    m_factory = number;
    OnFactoryNumber(number);
    return kNovOk;
}

uint64_t CNovitus2::ReadFactoryNumber() {
    if (m_factory == 0) AskFactoryNumber();
    return m_factory;
}

void CNovitus2::ForgetRegister() {
    m_connected = false;
    m_version = 0;
    m_factory = 0;
}

void CNovitus2::PollStatus() {
    NovitusAnswer a;
    {
        std::lock_guard lock(m_state);
        m_polling = true;
    }
    const auto done = [&] {
        std::lock_guard lock(m_state);
        m_polling = false;
    };
    if (SendCommand("19^e", "0/0/", &a, true) != kNovOk || a.code != "^e" || a.fields.size() < 2) return done();
    const unsigned long f = std::strtoul(a.Field(0).c_str(), nullptr, 10);
    const unsigned long s = std::strtoul(a.Field(1).c_str(), nullptr, 10);
    if (s & 0x10) {
        NovitusAnswer q;
        if (SendCommand("^o", "1", &q, true) == kNovOk && q.code == "^o" && q.Field(0).rfind("2", 0) == 0) {
            const std::string rest = q.Field(0).substr(1);
            done();
            if (!rest.empty() && rest[0] == 'D') {
                {
                    std::lock_guard lock(m_state);
                    m_clientCode = rest.substr(1, kRequestText);
                }
                AnswerClient();
            } else {
                const std::string qty = q.Field(1);
                AnswerGoods(qty.empty() ? 1 : std::strtod(qty.c_str(), nullptr), rest);
            }
            return;
        }
        return done();
    }
    if (s & 0x1000) {
        if (Talk().Lock()->flag4000) SendShortCommand();
        NovitusAnswer p;
        // Nobody here takes the "P2" question: it is declined.
        if (SendCommand("^oP", "1", &p, true) == kNovOk && p.code == "^o" && p.fields.size() >= 3 &&
            p.Field(0).rfind("P2", 0) == 0)
            SendCommand("^oP", "31/\r", nullptr, false);
    }
    bool shortCommand = false;
    {
        auto talk = Talk().Lock();
        if (s & 0x4000) talk->flag4000 = true;
        if (f & 0x02) talk->flag4000 = false;
        shortCommand = (f & 0x04) && talk->flag4000;
        if (f & 0x10) talk->flag4000 = false;
    }
    if (shortCommand) SendShortCommand();
    if (f & 0x10) ClearClient();
    done();
}

void CNovitus2::AnswerClient() {
    std::string code;
    {
        std::lock_guard lock(m_state);
        code.swap(m_clientCode);
    }
    std::string name;
    double discount = 0;
    const std::optional<uint64_t> client = NovitusNumber(code);
    if (client && FindClient(*client, name, discount))
        SendCommand("^o6", Format("%s (%.2f%%)\r", name.c_str(), discount), nullptr, false);
    else
        SendCommand(m_version == 103 ? "^o6" : "^o8", "Клиент не найден\r", nullptr, false);
}

void CNovitus2::AnswerGoods(double quantity, const std::string& code) {
    NovitusGoods g;
    // A code that does not read is goods not found.
    const std::optional<uint64_t> goods = NovitusNumber(code);
    const int r = goods ? FindPlu(*goods, quantity, g) : 1;
    const bool old = m_version == 103;
    if (r == 0) {
        std::string text;
        if (old && g.discountKind != 0)
            text = Format("7%s\r%u/%.33s\r%c/%d/%d/%d/%d/%u/", code.c_str(), g.price, g.name.c_str(), g.vat,
                          g.department, 0, g.fraction, g.discountKind, g.discountValue);
        else if (old)
            text = Format("4%s\r%u/%.33s\r%c/%d/%d/%d/", code.c_str(), g.price, g.name.c_str(), g.vat, g.department, 0,
                          g.fraction);
        else
            text = Format("7%s\r%u/%.35s\r%c/%d/%d/%d/%d/%u/%llu/%s\r", code.c_str(), g.price, g.name.c_str(), g.vat,
                          g.department, 0, g.fraction, g.discountKind, g.discountValue,
                          static_cast<unsigned long long>(std::llround(std::max(g.stock, 0.0) * 1000)), "");
        SendCommand("^o", text, nullptr, false);
    } else if (r == 1 || (r == 2 && old)) {
        SendCommand("^o", "3", nullptr, false);
    } else if (r == 2) {
        SendCommand("^o6", "НЕТ КОЛИЧЕСТВА\r", nullptr, false);
    }
}

// ---- threads ------------------------------------------------------------------------------------

void CNovitus2::RequestThread() {
    while (!m_stop) {
        if (!m_connected) {
            if (!Pause(RetryPause())) return;
            Handshake();
            continue;
        }
        std::string echo;
        bool client = false;
        uint64_t taken = 0;
        {
            std::unique_lock lock(m_state);
            if (!m_changed.wait_for(lock, RequestWait(), [&] { return m_request || m_stop; }) || m_stop) continue;
        }
        // The question is answered whole, also when the device ends meanwhile. One that comes
        // while the device ends is not answered (as an answer the server does not know): the
        // register asks the device made next again.
        CWorkGate::Pass inHand = m_requests.TryEnter();
        if (!inHand && m_requests.Closed()) return Idle();
        {
            std::lock_guard lock(m_state);
            echo.swap(m_echo);
            client = !m_clientCode.empty();
            taken = m_requestSeq;
            if (!inHand) {
                m_clientCode.clear();
                m_request = false;
                m_changed.notify_all();
                continue;
            }
        }
        if (!echo.empty())
            SendCommand("^oU", echo + "\r", nullptr, false);
        else if (client)
            AnswerClient();
        else
            PollStatus();
        FaultPoint("novitus.answered");   // a test has the register ask again before the signal is cleared
        // The register asks again as soon as it has its answer: a signal given meanwhile is its next
        // question, not this one's.
        std::lock_guard lock(m_state);
        if (m_requestSeq == taken) m_request = false;
        m_changed.notify_all();
    }
}

void CNovitus2::JournalThread() {
    while (Pause(JournalPause())) {
        bool request;
        {
            std::lock_guard lock(m_state);
            request = m_request;
        }
        if (!m_connected || request) continue;
        FaultPoint("novitus.pass");   // a test changes the register on the line between two passes
        // A pass reads its receipt to the end before the device ends; one that is ending reads
        // no more (the device made next goes on from the position reached).
        CWorkGate::Pass inHand = m_requests.TryEnter();
        if (!inHand) {
            if (m_requests.Closed()) return Idle();
            continue;
        }
        std::lock_guard pass(m_pass);
        ReadJournal();
    }
}

long CNovitus2::ReadLastJournalNumber() {
    NovitusAnswer a;
    if (SendCommand("0?l", "", &a, true) != kNovOk || a.fields.size() < 5 || a.Field(0).rfind("l", 0) != 0) return -1;
    long n = Number(a.Field(4));
    if (a.Field(0).size() > 1 && a.Field(0)[1] == '1') --n;
    return n;
}

bool CNovitus2::ParseJournalRecord(const NovitusAnswer& a, NovitusRecord& r) {
    r = NovitusRecord{};
    if (a.fields.empty() || a.fields[0].empty()) return false;
    const char letter = a.fields[0][0];
    r.fields = a.fields;
    r.fields[0] = r.fields[0].substr(1);
    switch (letter) {
    case '1': r.kind = kNovReceipt; return r.fields.size() >= 22;
    case '2': r.kind = kNovSale; return r.fields.size() >= 8;
    case '3': r.kind = kNovClient; return true;
    case '9': case 'B': case 'C':
        r.kind = kNovCash;
        if (letter == 'C' && r.fields.size() >= 5 && !r.fields[4].empty() && r.fields[4][0] != '-')
            r.fields[4] = "-" + r.fields[4];
        return r.fields.size() >= 5;
    case 'A': r.kind = kNovA; return true;
    default: r.kind = kNovOther; return true;
    }
}

int CNovitus2::ReadJournalRecord(long number, NovitusRecord& record) {
    NovitusAnswer a;
    const int r = SendCommand("0^kR", Format("%ld/", number), &a, true);
    if (r != kNovOk) return r;
    if (a.code != "^k") return kNovWrongAnswer;
    if (a.Field(0) == "2-1") return kNovUnavailable;
    return ParseJournalRecord(a, record) ? kNovOk : kNovParse;
}

int CNovitus2::ReadNextJournalRecord(NovitusRecord& record) {
    NovitusAnswer a;
    const int r = SendCommand("0^kN", "", &a, true);
    if (r != kNovOk) return r;
    if (a.code != "^k") return kNovWrongAnswer;
    return ParseJournalRecord(a, record) ? kNovOk : kNovParse;
}

void CNovitus2::ReadJournal() {
    // The journal is the register's, read from where its number says: until the register has
    // told its number, it is asked again at every pass, and its records wait in the journal.
    if (m_factory == 0 && AskFactoryNumber() != kNovOk) return;
    const long last = ReadLastJournalNumber();
    const long pos = GetJournalPosition();
    if (last < 0 || pos < 0 || last <= pos) return;
    const long n = pos + 1;
    NovitusRecord rec;
    int r = kNovUnavailable;
    for (int tries = 0; tries < kUnavailableTries && r == kNovUnavailable; ++tries) {
        if (tries > 0 && !Pause(UnavailablePause())) return;
        r = ReadJournalRecord(n, rec);
    }
    if (r == kNovUnavailable) {
        // A record that stays away is passed over.
        SetJournalPosition(n);
        return;
    }
    if (r != kNovOk) return;
    const auto hand = [&](const NovitusRecord& x) {
        switch (x.kind) {
        case kNovReceipt: return OnReceipt(x);
        case kNovSale: return OnSaleLine(x);
        case kNovClient:
            if (const std::optional<uint64_t> client = NovitusNumber(x.Field(1))) OnClient(*client);
            return true;
        case kNovCash: return OnCashInOut(x);
        default: return true;
        }
    };
    // A record not stored is read again, with its receipt, by the next pass.
    if (!hand(rec)) return SetJournalPosition(0);
    if (rec.kind == kNovCash || rec.kind == kNovA) return SetJournalPosition(Number(rec.Field(1)));
    if (rec.kind == kNovOther) return SetJournalPosition(n);
    // Reading goes on until a receipt record after the first, whose number is the new position;
    // a first record that is a receipt itself goes on to the group that follows it.
    bool closed = false;
    for (int i = 0; i < kMaxNext && !closed && !m_stop; ++i) {
        NovitusRecord next;
        if (ReadNextJournalRecord(next) != kNovOk) {
            // The end of the journal: a receipt read last is as far as the pass got.
            if (rec.kind == kNovReceipt) SetJournalPosition(Number(rec.Field(4)));
            return;
        }
        if (!hand(next)) return SetJournalPosition(0);
        rec = next;
        closed = rec.kind == kNovReceipt;
    }
    if (rec.kind == kNovReceipt) SetJournalPosition(Number(rec.Field(4)));
}
