/*
 * Carries one command at a time to the printer over the serial port and brings back its answer.
 * Command builds a frame, sends it and then sleeps on events, while the port's callbacks, OnDSR
 * and OnReceive, run on the port thread and set them. OnReceive gathers bytes in m_rx until a
 * frame is whole, and ReadFrame stores its contents under m_mutex before Command is woken. The
 * getters copy those values out, so a caller must read an answer before it sends the next command.
 */
#include "server/peripherals/felixrf/felixrf.h"

#include <thread>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

using namespace std::chrono_literals;

namespace {

// Codes 4, 22 and 33 do not come from the printer alone: OnReceive stores 4 for a frame whose sum
// is wrong, and Command stores 22 and 33 when its waits run out.
const devkit::CodeText kResultTexts[] = {
    {0, "Ошибок нет"},
    {1, "Неверный формат сообщения."},
    {2, "Неверный формат поля."},
    {3, "Неверное дата/время. Невозможно установить переданные дату/время."},
    {4, "Неверная контрольная сумма (ВСС)."},
    {5, "Неверный пароль передачи данных."},
    {6, "Нет команды с таким номером."},
    {7, "Необходима команда \"Начало сеанса\"."},
    {8, "Время изменилось больше чем на 24 часа."},
    {9, "Превышена максимальная длина строкового поля."},
    {10, "Превышена максимальная длина сообщения."},
    {11, "Неправильная операция."},
    {12, "Значение поля вне диапазона."},
    {13, "При данном состоянии документа эта команда недопустима."},
    {14, "Обязательное строковое поле имеет нулевую длину."},
    {15, "Слишком большой результат."},
    {16, "Переполнение денежного счётчика."},
    {17, "Обратная операция невозможна из-за отсутствия прямой операции."},
    {18, "Нет столько наличных для выполнения операции."},
    {19, "Обратная операция превысила итог по прямой операции."},
    {20, "Необходимо выполнить сертификацию (ввод заводского номера)."},
    {21, "Необходимо выполнить Z отчёт (закрытие смены)."},
    {22, "Превышено время ожидания при печати."},
    {23, "Неисправимая ошибка принтера."},
    {24, "Принтер не готов к печати."},
    {25, "Бумага близка к концу."},
    {26, "Необходимо провести Фискализацию."},
    {27, "Неверный пароль налогового инспектора. Необходимо выполнить команду налогового инспектора, например, \"Фискальный отчет\", введя правильный пароль."},
    {28, "Регистратор уже сертифицирован."},
    {29, "Исчерпано число фискализаций."},
    {30, "Неверный буфер печати."},
    {31, "Неверное G - поле."},
    {32, "Неверный номер типа оплаты."},
    {33, "Оборудование не отвечает."},
    {34, "Ошибка приема."},
    {35, "Неверное состояние регистратора."},
    {36, "Слишком много операций на документе. Необходима команда \"Аннулировать\"."},
    {37, "Необходима команда - \"Начало смены\"."},
    {38, "Необходима команда - \"Печать контрольной ленты\"."},
    {39, "Неверный номер вида платежа."},
    {40, "Неверное состояние принтера."},
    {41, "Смена уже открыта."},
    {42, "Превышено время ожидания бумаги на Slip."},
    {43, "Неверная дата."},
    {48, "Фискальная память неисправна."},
    {49, "Дата последней существующей записи в фискальной памяти позже, чем дата операции, которую пытались выполнить."},
    {50, "Необходима инициализация фискальной памяти."},
    {51, "Заполнена вся фискальная память. Блокируются все команды кроме снятия фискальных отчетов."},
    {52, "Необходима команда \"Программирование даты и времени\"."},
    {53, "Необходимо оформить чек/подкладной документ."},
    {54, "Обратная операция по налогу превысила итог по прямой операции."},
    {55, "Налог уже обработан."},
    {56, "Необходимо запрограммировать % ставки налога."},
    {57, "Повторить ввод даты."},
};

// Results after which the printer gets the command again.
bool Resent(int result) {
    // 0 and refusals that depend on the printer's state, such as 13 or 21, are not listed, so
    // Command ends with them. 4 also stands for an answer damaged on its way here, which therefore
    // leads to another sending too.
    switch (result) {
    case 1: case 2: case 4: case 5: case 6: case 9: case 10: case 12: case 14: case 33: case 34: case 42:
        return true;
    default: return false;
    }
}

// Expects 0-9 or capital A-F: '7' gives 7, and 'C' gives 0x43 - 0x37 = 12.
unsigned HexDigit(char c) { return unsigned(uint8_t(c) >= 'A' ? uint8_t(c) - 0x37 : uint8_t(c) - 0x30) & 0xFF; }

// High digit first, so "1F" is 31. A pair that would run past the end of the frame reads as 0.
unsigned HexByte(const std::string& s, size_t pos) {
    return pos + 1 < s.size() ? ((HexDigit(s[pos]) << 4) + HexDigit(s[pos + 1])) & 0xFF : 0;
}

// The low byte is written first: a sum of 0x0312 becomes "1203". The cast to uint8_t keeps OEM
// letters above 0x7F from counting as negative where char is signed.
std::string SumText(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += uint8_t(c);
    return Format("%02X%02X", sum & 0xFF, (sum >> 8) & 0xFF);
}

}  // namespace

// The password takes exactly four places in the frame, so "12" is padded with two blanks and a
// longer one is cut.
CFelixRF::CFelixRF(CSerial& port, const std::string& compsw)
    : port(port), m_password(Format("%-4.4s", compsw.c_str())) {}

const char* CFelixRF::ResultText(int code) { return devkit::TextOf(kResultTexts, code); }

int CFelixRF::Result() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

void CFelixRF::SetResult(int code) {
    std::lock_guard lock(m_mutex);
    m_result = code;
}

uint16_t CFelixRF::StatusWord() const {
    std::lock_guard lock(m_mutex);
    return m_statusWord;
}

// Returns a copy made under the lock, so the caller can split it while the port thread stores
// another frame.
std::string CFelixRF::AnswerData() const {
    std::lock_guard lock(m_mutex);
    return m_answerData;
}

// Empty fields between separators keep their place, but a closing separator adds none: "A" FS FS
// "B" FS gives "A", "" and "B". Text after the last separator counts as a field.
std::vector<std::string> CFelixRF::AnswerFields() const {
    std::vector<std::string> fields;
    const std::string data = AnswerData();
    size_t pos = 0;
    for (size_t fs; (fs = data.find(char(kRfFs), pos)) != std::string::npos; pos = fs + 1)
        fields.push_back(data.substr(pos, fs - pos));
    if (pos < data.size()) fields.push_back(data.substr(pos));
    return fields;
}

// The last field and empty ones end with FS too, so later fields keep their position. A command
// without fields is just its number and one FS.
std::string CFelixRF::CommandText(int number, const std::vector<std::string>& fields) {
    std::string text = Format("%02d", number) + char(kRfFs);
    for (const std::string& f : fields) text += f + char(kRfFs);
    return text;
}

// DTR follows DSR here, and m_dsr is what RaiseDtrAndWait sleeps on; when the line drops, the next
// command has to wait for it again.
void CFelixRF::OnDSR(int state) {
    port.SetDtr(state != 0);
    if (state) m_dsr.Set();
    else m_dsr.Reset();
}

bool CFelixRF::RaiseDtrAndWait() {
    port.SetDtr(true);
    return m_dsr.Wait(Timeout(kRfDsrWait, 3000ms));
}

// The event is cleared before the write: cleared after it, a quick answer from the port thread
// could be wiped out and then waited for in vain.
bool CFelixRF::SendFrame(const std::string& frame) {
    m_answered.Reset();
    return port.Write(frame.data(), frame.size());
}

// Expects one caller at a time, since the events and the stored result belong to the command in
// progress. The code returned is also kept for Result().
int CFelixRF::Command(const std::string& text) {
    SetResult(0);
    if (!devkit::SerialUsable(port)) {
        SetResult(kRfNoAnswer);
        return kRfNoAnswer;
    }
    // Only the command text is converted to the OEM code page. The sum is taken over everything
    // from STX to ETX, so it must be added last.
    std::string frame = std::string(1, char(kRfStx)) + m_password + '>' + devkit::ToOem(text) + char(kRfEtx);
    frame += SumText(frame);
    // One deadline for the whole command; resends do not extend it.
    const auto busyUntil = std::chrono::steady_clock::now() + Timeout(kRfBusyWait, 60000ms);
    // Refused answers and idle statuses draw on this same count.
    int resends = 0;
    auto resend = [&] {
        if (!RaiseDtrAndWait()) {
            SetResult(kRfNoAnswer);
            return false;
        }
        SendFrame(frame);
        if (++resends < Limit("felixrf.resends", kResendLimit)) return true;
        // Ten sendings without an answer are no success.
        if (Result() == 0) SetResult(kRfNoAnswer);
        return false;
    };
    if (!RaiseDtrAndWait()) {
        SetResult(kRfNoAnswer);
    } else {
        SendFrame(frame);
        for (;;) {
            if (m_answered.Wait(Timeout(kRfAnswerWait, 3000ms))) {
                if (!Resent(Result()) || !resend()) break;
                continue;
            }
            // Cleared before the request, for the same reason as m_answered in SendFrame.
            m_status.Reset();
            const char request[] = {char(kRfDle), '0'};
            port.Write(request, sizeof request);
            if (!m_status.Wait(Timeout(kRfStatusWait, 3000ms))) {
                // Leaving both events set does not disturb the next command: SendFrame clears
                // m_answered, and m_status is cleared before each request.
                m_answered.Set();
                m_status.Set();
                SetResult(kRfNoAnswer);
                break;
            }
            // OnReceive sets m_status for a command's answer as well, so the wait above may have
            // ended because the answer itself came. The top of the loop then deals with it.
            if (m_answered.IsSet()) continue;
            // Only the state bits are compared: 0x1800 gives 0x1000 and counts as idle, 0x2000 as
            // busy.
            if ((StatusWord() & kRfStateMask) <= kRfIdleLimit) {
                // A printer that has just finished the command sends its answer right behind
                // this status: it is waited for, since sending the command again would run it
                // (a printed line, a payment) twice.
                if (m_answered.Wait(Timeout(kRfAnswerWait, 3000ms))) continue;
                if (!resend()) break;
                continue;
            }
            // Busy: wait on, but not for ever.
            if (std::chrono::steady_clock::now() >= busyUntil) {
                SetResult(kRfPrintTimeout);
                break;
            }
        }
    }
    // Reached by success and by failure alike, so DTR is low again before the next command raises
    // it.
    port.SetDtr(false);
    return Result();
}

// A frame may arrive in pieces over several calls; m_rx keeps what has come so far.
void CFelixRF::OnReceive(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(data[i]);
        if (m_rx.size() > kMaxFrame) {
            m_rx.clear();
            return;
        }
        // Either byte starts a new frame wherever it turns up, and bytes that come before a start
        // are skipped.
        if (c == kRfStx || c == kRfDle) m_rx.clear();
        else if (m_rx.empty()) continue;
        m_rx.push_back(char(c));
        if (m_rx.size() <= 10) continue;
        // The end mark stands fifth from the end, followed by the four characters of the sum.
        const uint8_t end = uint8_t(m_rx[m_rx.size() - 5]);
        if (end != kRfEtx && end != kRfDc1) continue;
        const bool command = uint8_t(m_rx[0]) == kRfStx;
        const std::string body = m_rx.substr(0, m_rx.size() - 4);
        if (SumText(body) != m_rx.substr(m_rx.size() - 4)) {
            m_rx.clear();
            // The events are set even for a bad frame, so that Command wakes at once and does not
            // sit out its time-out.
            SetResult(kRfBadCheck);
            if (command) m_answered.Set();
            m_status.Set();
            return;
        }
        ReadFrame(command);
        m_rx.clear();
        // The printer needs a moment after its answer before the next command.
        std::this_thread::sleep_for(Timeout(kRfSettle, 100ms));
        // m_answered goes first: Command, once woken by m_status, looks at m_answered to see
        // whether the answer is already there.
        if (command) m_answered.Set();
        m_status.Set();
    }
}

// The fields of a status frame lie two characters further on. In a command's answer "0018" at
// position 8 is the status word 0x1800, low byte first, and "0C" at 13 is result 12. Both kinds of
// frame replace the status word and the result.
void CFelixRF::ReadFrame(bool command) {
    const size_t shift = command ? 0 : 2;
    std::lock_guard lock(m_mutex);
    m_statusWord = uint16_t(HexByte(m_rx, 8 + shift) | (HexByte(m_rx, 10 + shift) << 8));
    m_result = int(HexByte(m_rx, 13 + shift));
    // Only a command's answer carries answer data; a status frame leaves it for the command.
    if (command) {
        // The data runs from position 19 up to the end mark: in a frame of 27 characters that is
        // 19 to 21. A frame with nothing there clears the earlier data.
        const size_t from = 19 + shift, to = m_rx.size() - 5;
        m_answerData = from < to ? m_rx.substr(from, to - from) : std::string();
    }
}

// The amount is in roubles, and the text is cut to 20 characters. first and second may be null,
// and they are left untouched when the command fails.
int CFelixRF::Payment(int kind, const std::string& text, double amount, double* first, double* second) {
    const int r = Command(CommandText(3, {Format("%02u", unsigned(kind)), MoneyText(amount, 2), text.substr(0, 20)}));
    if (r == 0) {
        const auto fields = AnswerFields();
        if (first) *first = devkit::DecimalFraction(devkit::FieldAt(fields, 0));
        if (second) *second = devkit::DecimalFraction(devkit::FieldAt(fields, 1));
    }
    return r;
}
