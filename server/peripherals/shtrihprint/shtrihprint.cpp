/*
 * Runs each scale command as two handshakes from the calling thread, while the receive callbacks
 * judge the incoming bytes. Execute has Announce bring the scale to readiness, then SendCommand
 * sends the frame and checks the answer; both wait on m_changed until OnReceive or OnReceiveFrom
 * sets a flag. A false m_ready means an ENQ is unanswered, a false m_answered means a frame is
 * wanted, and with both true incoming bytes are dropped. The flags, m_state and m_reader are
 * shared between the threads and belong to m_mutex, which the command side releases while it
 * transmits.
 */
#include "server/peripherals/shtrihprint/shtrihprint.h"

#include <thread>
#include <utility>

#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;

namespace {

// Bounds both the ENQ rounds of Announce and the send attempts of SendCommand. With a limit of
// 1000 ms a silent scale costs five waits, about 5 s, and the command frame is not sent at all.
constexpr int kRounds = 5;

std::chrono::milliseconds ReplyLimit() { return Timeout("shtrihprint.reply", 1000ms); }

// Holds the scale's own error bytes together with the link's results from 249 up, since Execute
// returns both through one int. The search takes the first match, so each code should be listed
// once.
const std::pair<int, const char*> kErrorTexts[] = {
    {0, "OK"},
    {1, "Нет бумаги"},
    {2, "Этикетка не спозиционирована"},
    {3, "Открыта печатающая головка"},
    {4, "Не снята отпечатанная этикета"},
    {5, "Перегрев печатной головки"},
    {6, "Перегрев печатной головки во время печати"},
    {9, "Печать прервана/неполная печать"},
    {10, "Ошибка при чтении часов"},
    {11, "Ошибка при паковке/распаковке даты"},
    {12, "Ошибка при чтении сообщений"},
    {13, "Ошибка при чтении накоплений"},
    {14, "Ошибка при формировании ШК"},
    {15, "Ошибка в значении количества"},
    {16, "Ошибка в значении веса"},
    {17, "Ошибка в значении тары"},
    {18, "Ошибка в значении цены"},
    {19, "Ошибка в значении стоимости"},
    {20, "Нулевая стоимость"},
    {100, "Совпадение весового и штучного префиксов"},
    {101, "Неверный префикс итоговой этикетки"},
    {102, "Совпадение номера весов и префикса итоговой этикетки"},
    {103, "Совпадение группового кода товара и префикса итоговой этикетки"},
    {104, "Совпадение префикса весового товара и префикса итоговой этикетки"},
    {105, "Совпадение префикса штучного товара и префикса итоговой этикетки"},
    {106, "Неверный тип префикса ШК"},
    {107, "Неверный номер весов"},
    {108, "Неверный номер группового кода товара"},
    {109, "Неверное количество строк в наименовании товара"},
    {110, "Неверное количество строк в наименовании магазина"},
    {111, "Неверный весовой префикс"},
    {112, "Неверный штучный префикс"},
    {113, "Неверный номер формата этикетки"},
    {114, "Неверный номер формата ШК"},
    {115, "Печать опционально запрещена"},
    {120, "Неизвестная команда"},
    {121, "Неверная длина данных команды"},
    {122, "Неверный пароль"},
    {123, "Команда не реализуется в данном режиме"},
    {124, "Неверное значение параметра"},
    {125, "Порт не поддерживается"},
    {126, "Поддерживается только чтение"},
    {127, "Невозможна печать копии"},
    {128, "Неверный номер ПЛУ"},
    {129, "Неверный номер строки сообщения"},
    {130, "Неверный код товара"},
    {131, "Неверная цена товара"},
    {132, "Неверный срок годности товара"},
    {133, "Неверная тара товара"},
    {134, "Неверный групповой код товара"},
    {135, "Неверный номер сообщения"},
    {136, "Неверный номер изображения"},
    {139, "Таблица товаров пуста"},
    {140, "Пустое ПЛУ"},
    {141, "Товар выбран"},
    {142, "Неверная дата реализации"},
    {145, "Сумматор не пуст"},
    {146, "Сумматор пуст"},
    {147, "Добавление в сумматор не возможно"},
    {148, "Отмена последнего добавления в сумматор не возможна"},
    {149, "Печать итоговой этикетки запрещена"},
    {150, "Ошибка при попытке установки нуля"},
    {151, "Ошибка при установке тары"},
    {152, "Вес не фиксирован"},
    {153, "Переполнение стоимости"},
    {161, "Размер изображения превышает лимит"},
    {162, "Неверный номер символа"},
    {163, "Неверный размер символа"},
    {164, "Неверный номер блока"},
    {165, "Сбой часов"},
    {167, "Не реализуется интерфейсом"},
    {168, "Ошибка структуры базы"},
    {169, "Не инициализирована или не исправна SRAM"},
    {170, "Исчерпан лимит попыток обращения с неверным паролем"},
    {kShtrihClearFailed, "Ошибка очистки таблицы товаров и сообщений"},
    {kShtrihOtherCommand, "Ответ не соответствует команде"},
    {kShtrihBadAnswer, "Ошибка приема ответа"},
    {kShtrihRefused, "Ошибка передачи команды"},
    {kShtrihDamaged, "Ошибка контрольной суммы ответа"},
    {kShtrihBusy, "Весы заняты"},
    {kShtrihNoReply, "Нет связи с весами"},
};

}  // namespace

// LEN is one byte, so the message must not exceed 255 bytes. It counts the message alone: six
// bytes make a nine-byte serial frame (STX, LEN, 6, LRC) and an eight-byte datagram. The LRC takes
// in the length as well, and Take must compute it in the same way.
std::string ShtrihFrame(std::string_view message, bool serial) {
    std::string f{char(kShtrihStx), char(message.size())};
    f += message;
    if (serial) f.push_back(char(devkit::Xor8(message, uint8_t(message.size()))));
    return f;
}

// ---- receiver framing ---------------------------------------------------------------------------

CShtrihFrameReader::Outcome CShtrihFrameReader::Take(uint8_t byte) {
    // An empty buffer means no frame has begun. Only here are ACK and NAK control bytes; after STX
    // the same values are ordinary LEN, data or LRC bytes. Other bytes ahead of STX are skipped.
    if (m_rx.empty()) {
        if (byte == kShtrihAck) return Outcome::Acknowledged;
        if (byte == kShtrihNak) return Outcome::Refused;
        if (byte == kShtrihStx) m_rx.push_back(char(byte));
        return Outcome::More;
    }
    m_rx.push_back(char(byte));
    if (m_rx.size() > kShtrihMaxFrame) {
        m_rx.clear();
        return Outcome::Damaged;
    }
    if (m_rx.size() < 2) return Outcome::More;
    const size_t length = devkit::Byte(m_rx, 1);
    // Two bytes precede the message and the serial link adds the LRC, so LEN 30 completes at byte
    // 33 on the serial link and at byte 32 on the network.
    if (m_rx.size() < length + (m_serial ? 3 : 2)) return Outcome::More;
    if (m_serial && devkit::Byte(m_rx, m_rx.size() - 1) !=
                        devkit::Xor8(std::string_view(m_rx).substr(2, length), uint8_t(length))) {
        m_rx.clear();
        return Outcome::Damaged;
    }
    return Outcome::Complete;
}

// ---- the link -----------------------------------------------------------------------------------

CShtrihPrint::CShtrihPrint(bool network, CSerial& port)
    : CDualLink(network ? Kind::Udp : Kind::Serial, port), m_reader(!network) {}

// Shutdown has to run here, while the mutexes, flags and reader still exist; left to the base
// destructor it would come after they are destroyed.
CShtrihPrint::~CShtrihPrint() { Shutdown(); }

std::string CShtrihPrint::ErrorText(int code) {
    for (const auto& [c, text] : kErrorTexts)
        if (c == code) return text;
    return "Неизвестная ошибка";
}

void CShtrihPrint::SendNak() {
    const char nak = char(kShtrihNak);
    Transmit(std::string_view(&nak, 1));
}

// ACK or NAK goes out before the exchange learns the outcome, so the next command's ENQ never
// overtakes it on the line.
void CShtrihPrint::Receive(Lock&, const char* data, size_t length) {
    if (m_answered) return;
    for (size_t i = 0; i < length && !m_answered; ++i) {
        char reply = 0;  // what the serial link answers the frame with
        switch (m_reader.Take(uint8_t(data[i]))) {
        case CShtrihFrameReader::Outcome::More: continue;
        // ACK only says that the frame arrived. The answer itself is still to come, so m_answered
        // stays false and the waiting thread is not woken.
        case CShtrihFrameReader::Outcome::Acknowledged: m_state = ShtrihState::Acknowledged; continue;
        case CShtrihFrameReader::Outcome::Refused: m_state = ShtrihState::Refused; break;
        case CShtrihFrameReader::Outcome::Damaged:
            m_state = ShtrihState::Damaged;
            reply = char(kShtrihNak);
            break;
        case CShtrihFrameReader::Outcome::Complete:
            m_state = ShtrihState::Ready;
            reply = char(kShtrihAck);
            break;
        }
        if (reply == char(kShtrihNak) && !Network()) SendNak();
        if (reply == char(kShtrihAck) && !Network()) Transmit(std::string_view(&reply, 1));
        m_answered = true;
        m_changed.notify_all();
    }
}

void CShtrihPrint::OnReceive(const char* data, size_t length) {
    // TCP data has no place here: the scale speaks UDP on the network.
    if (Network() || length == 0) return;
    Lock lock(m_mutex);
    // NAK has two meanings, told apart by m_ready: in reply to an ENQ it means ready, in reply to
    // a command frame it means refused and goes on to Receive. m_answered is set as well because
    // SendCommand, after an ENQ of its own, waits on that flag.
    if (!m_ready && uint8_t(data[0]) == kShtrihNak) {
        m_state = ShtrihState::Ready;
        m_ready = m_answered = true;
        m_changed.notify_all();
        return;
    }
    if (!m_ready && uint8_t(data[0]) == kShtrihAck) {
        // An earlier answer is on its way.
        m_state = ShtrihState::Acknowledged;
        // Opens the receiver for the pending answer: Announce, woken by m_ready, finds m_answered
        // false and waits for that answer to end.
        m_answered = false;
        m_ready = true;
        m_changed.notify_all();
    }
    Receive(lock, data, length);
}

void CShtrihPrint::OnReceiveFrom(const char* data, size_t length) {
    if (length == 0) return;
    Lock lock(m_mutex);
    const uint8_t first = uint8_t(data[0]);
    // 0x06 is both kShtrihNetReady and kShtrihAck. While an ENQ is unanswered it means ready; once
    // m_ready is true it goes to Receive and acknowledges the command.
    if (!m_ready && (first == kShtrihNetReady || first == kShtrihNetBusy)) {
        m_state = first == kShtrihNetReady ? ShtrihState::Ready : ShtrihState::Busy;
        m_ready = m_answered = true;
        m_changed.notify_all();
        return;
    }
    Receive(lock, data, length);
}

bool CShtrihPrint::WaitFlag(Lock& lock, const bool& flag, std::chrono::milliseconds limit) {
    // The predicate is tested before sleeping, so a reply that came while the mutex was released
    // for Transmit is not missed. The flag is passed by reference so that each test reads the
    // member's current value.
    return m_changed.wait_for(lock, limit, [&] { return flag; });
}

int CShtrihPrint::StateResult(ShtrihState state) {
    switch (state) {
    case ShtrihState::Ready: return kShtrihOk;
    case ShtrihState::Acknowledged:
    case ShtrihState::Busy: return kShtrihBusy;
    case ShtrihState::Refused: return kShtrihRefused;
    case ShtrihState::Damaged: return kShtrihDamaged;
    case ShtrihState::NoReply: return kShtrihNoReply;
    }
    return kShtrihNoReply;
}

int CShtrihPrint::Announce() {
    const char enq = char(kShtrihEnq);
    Lock lock(m_mutex);
    for (int round = 0; round < kRounds; ++round) {
        // Cleared before the ENQ goes out; otherwise a quick reply could arrive while m_ready is
        // still true and be dropped.
        m_ready = false;
        lock.unlock();
        Transmit(std::string_view(&enq, 1));
        lock.lock();
        if (!WaitFlag(lock, m_ready, ReplyLimit())) {
            // Raising both flags closes the receiver, so a reply that comes after the limit is
            // ignored.
            m_ready = m_answered = true;
            m_state = ShtrihState::NoReply;
        }
        if (m_state == ShtrihState::Ready) return kShtrihOk;
        if (!m_answered) {
            // The scale is delivering an earlier answer: it is taken and dropped.
            if (!WaitFlag(lock, m_answered, ReplyLimit())) {
                m_answered = true;
                return kShtrihNoReply;
            }
        } else if (m_state == ShtrihState::Busy) {
            lock.unlock();
            std::this_thread::sleep_for(Timeout("shtrihprint.busy_pause", 1000ms));
            lock.lock();
        }
    }
    return StateResult(m_state);
}

int CShtrihPrint::SendCommand(std::string_view message, std::string* answer) {
    const std::string frame = ShtrihFrame(message, !Network());
    const char enq = char(kShtrihEnq);
    Lock lock(m_mutex);
    m_state = ShtrihState::NoReply;
    for (int attempt = 0; attempt < kRounds && m_state != ShtrihState::Ready; ++attempt) {
        std::string_view out;
        if (m_state == ShtrihState::NoReply || m_state == ShtrihState::Refused) {
            m_answered = false;
            m_reader.Clear();
            out = frame;
        } else if (m_state == ShtrihState::Damaged || m_state == ShtrihState::Acknowledged) {
            // The scale has already taken the command, so only an ENQ goes out to fetch the
            // answer; sending the frame again could carry the command out twice. If the scale
            // reports ready instead after a damaged answer, the state becomes Ready with an empty
            // reader and the size check below returns kShtrihBadAnswer.
            m_ready = m_answered = false;
            out = std::string_view(&enq, 1);
        }
        if (!out.empty()) {
            lock.unlock();
            Transmit(out);
            lock.lock();
        }
        if (!WaitFlag(lock, m_answered, ReplyLimit())) {
            m_answered = true;
            m_ready = true;
            // Acknowledged survives a timeout so that the next attempt asks for the answer; any
            // other state becomes NoReply and the whole frame is sent again.
            if (m_state != ShtrihState::Acknowledged) m_state = ShtrihState::NoReply;
        }
    }
    if (m_state != ShtrihState::Ready) return StateResult(m_state);
    const std::string& f = m_reader.Frame();
    // The four bytes are STX, LEN, the command code and the error byte. The message handed back
    // starts at index 2, without STX, LEN and LRC.
    if (f.size() < 4) return kShtrihBadAnswer;
    if (f[2] != message[0]) return kShtrihOtherCommand;
    if (f[3] != 0) return devkit::Byte(f, 3);
    if (answer) *answer = f.substr(2, devkit::Byte(f, 1));
    return kShtrihOk;
}

int CShtrihPrint::Execute(std::string_view message, std::string* answer) {
    // Covers both handshakes, because the flags and the reader hold the state of a single exchange
    // and a second command in between would disturb it.
    std::lock_guard exchange(m_exchangeLock);
    if (answer) answer->clear();
    if (message.empty()) return kShtrihBadAnswer;
    const int r = Announce();
    return m_answers.Keep(r != kShtrihOk ? r : SendCommand(message, answer), {kShtrihNoReply});
}

int CShtrihPrint::ReadTextLine(uint8_t line, std::string& text) {
    text.clear();
    std::string m(1, char(0x94));
    m += password;
    m.push_back(char(line));
    std::string answer;
    const int r = Execute(m, &answer);
    if (r != kShtrihOk) return r;
    // The 30 bytes are the code, the error byte and 28 characters of text, so the text starts at
    // index 2.
    if (answer.size() != 30) return kShtrihBadAnswer;
    text = devkit::FieldText(std::string_view(answer).substr(2, kShtrihTextLineWidth));
    return kShtrihOk;
}

int CShtrihPrint::WriteTextLine(uint8_t line, const std::string& text) {
    std::string m(1, char(0x95));
    m += password;
    m.push_back(char(line));
    m += devkit::FitText(text, kShtrihTextLineWidth, '\0');
    return Execute(m);
}
