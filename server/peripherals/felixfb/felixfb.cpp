/*
 * Talks to a fiscal printer over a serial line with ENQ/ACK handshakes and checksummed frames.
 * Exchange knocks with ENQ until an ACK comes, sends one frame and waits for the closing EOT; the
 * other commands are built on it. OnReceive answers the printer's control bytes and passes the
 * rest to Assemble, which rebuilds the answer and sets the result. The two sides meet in the
 * events m_acked and m_done and in fields guarded by m_mutex. No lock spans a whole exchange, so
 * commands must come one at a time, and an answer has to be read before the next one.
 */
#include "server/peripherals/felixfb/felixfb.h"

#include <algorithm>
#include <cstdio>

#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/serial_link.h"

using namespace std::chrono_literals;

namespace {

// Rows are keyed by code and the codes have gaps, so a row's position says nothing about its code.
const devkit::CodeText kResultTexts[] = {
    {0, "Ошибок нет"},
    {1, "Контрольная лента обработана без ошибок"},
    {8, "Неверная цена (сумма)"},
    {10, "Неверное количество"},
    {12, "Невозможно сторно последней операции"},
    {13, "Сторно по коду невозможно (в чеке зарегистрировано меньшее количество товаров с указанным кодом)"},
    {14, "Невозможен повтор последней операции"},
    {15, "Повторная скидка на операцию невозможна"},
    {16, "Скидка/надбавка на предыдущую операцию невозможна"},
    {17, "Неверный код товара"},
    {18, "Неверный штрих-код товара"},
    {19, "Неверный формат"},
    {20, "Неверная длина"},
    {21, "ККМ заблокирована в режиме ввода даты"},
    {22, "Требуется подтверждение ввода даты"},
    {24, "Нет больше данных для передачи ПО ККМ"},
    {25, "Нет подтверждения или отмены продажи"},
    {26, "Отчет с гашением прерван. Вход в режим невозможен."},
    {27, "Отключение контроля наличности невозможно (не настроены необходимые типы оплаты)."},
    {50, "Переполнение таблицы заказов"},
    {51, "Невозможен возврат товара"},
    {61, "Товар не найден"},
    {62, "Весовой штрих-код с количеством <> 1.000"},
    {63, "Переполнение буфера чека"},
    {64, "Недостаточное количество товара"},
    {65, "Сторнируемое количество больше проданного"},
    {66, "Заблокированный товар не найден в буфере чека"},
    {67, "Данный товар не продавался в чеке, сторно невозможно"},
    {68, "Memo PlusTM 3TM заблокировано с ПК"},
    {69, "Ошибка контрольной суммы таблицы настроек Memo PlusTM 3TM"},
    {70, "Неверная команда от ККМ"},
    {102, "Команда не реализуется в данном режиме ККМ"},
    {103, "Нет бумаги"},
    {104, "Нет связи с принтером чеков"},
    {105, "Механическая ошибка печатающего устройства"},
    {106, "Неверный тип чека"},
    {107, "Нет больше строк картинки"},
    {108, "Неверный номер регистра"},
    {109, "Недопустимое целевое устройство"},
    {110, "Нет места в массиве картинок"},
    {111, "Неверный номер картинки / картинка отсутствует"},
    {112, "Сумма сторно больше, чем было получено данным типом оплаты"},
    {113, "Сумма не наличных платежей превышает сумму чека"},
    {114, "Сумма платежей меньше суммы чека"},
    {115, "Накопление меньше суммы возврата или аннулирования"},
    {117, "Переполнение суммы платежей"},
    {122, "Данная модель ККМ не может выполнить команду"},
    {123, "Неверная величина скидки / надбавки"},
    {124, "Операция после скидки / надбавки невозможна"},
    {125, "Неверная секция"},
    {126, "Неверный вид оплаты"},
    {127, "Переполнение при умножении"},
    {128, "Операция запрещена в таблице настроек"},
    {129, "Переполнение итога чека"},
    {130, "Открыт чек аннулирования. Операция невозможна"},
    {132, "Переполнение буфера контрольной ленты"},
    {134, "Вносимая клиентом сумма меньше суммы чека"},
    {135, "Открыт чек возврата . операция невозможна"},
    {136, "Смена превысила 24 часа"},
    {137, "Открыт чек продажи. Операция невозможна"},
    {140, "Неверный пароль"},
    {141, "Буфер контрольной ленты не переполнен"},
    {142, "Идет обработка контрольной ленты"},
    {143, "Обнуленная касса (повторное гашение невозможно)"},
    {145, "Неверный номер таблицы"},
    {146, "Неверный номер ряда"},
    {147, "Неверный номер поля"},
    {148, "Неверная дата"},
    {149, "Неверное время"},
    {150, "Сумма чека по секции меньше суммы сторно"},
    {151, "Подсчет суммы сдачи невозможен"},
    {152, "В ККМ нет денег для выплаты"},
    {154, "Чек закрыт. Операция невозможна"},
    {155, "Чек открыт. Операция невозможна"},
    {156, "Смена открыта, операция невозможна"},
    {157, "ККМ заблокирована, ждет ввода пароля налогового инспектора"},
    {158, "Заводской номер уже задан"},
    {159, "Количество перерегистраций не может быть более 4"},
    {160, "Ошибка Ф.П."},
    {162, "Неверная смена"},
    {163, "Неверный тип отчета"},
    {164, "Недопустимый пароль"},
    {165, "Недопустимый заводской номер ККМ"},
    {166, "Недопустимый РНМ"},
    {167, "Недопустимый ИНН"},
    {168, "ККМ не фискализирована"},
    {169, "Не задан заводской номер"},
    {170, "Нет отчетов"},
    {171, "Режим не активизирован"},
    {172, "Нет указанного чека в КЛ"},
    {173, "Нет больше записей КЛ"},
    {174, "Некорректный код или номер кода защиты ККМ"},
    {176, "Требуется выполнение общего гашения"},
    {177, "Команда не разрешена введенными кодами защиты ККМ"},
    {178, "Невозможна отмена скидки/надбавки"},
    {179, "Невозможно закрыть чек данным типом оплаты (в чеке присутствуют операции без контроля наличных)"},
    {180, "Неверный номер маршрута"},
    {181, "Неверный номер начальной зоны"},
    {182, "Неверный номер конечной зоны"},
    {183, "Неверный тип тарифа"},
    {184, "Неверный тариф"},
    {186, "Ошибка обмена с фискальным модулем"},
    {200, "Нет устройства, обрабатывающего данную команду"},
    {201, "Нет связи с внешним устройством"},
    {202, "Неверное состояние пульта ТРК"},
    {203, "В чеке продажи топлива возможна только одна регистрация"},
    {204, "Неверный номер пульта ТРК"},
    {205, "Неверный делитель"},
    {206, "Недопустимое целевое устройство"},
    {207, "Недопустимый шрифт"},
    {208, "Недопустимый множитель"},
    {209, "Недопустимое межстрочие"},
    {210, "Недопустимая яркость"},
    {211, "Недопустимый атрибут"},
    {212, "Переполнение итоговой строки"},
    {213, "Сторнируемая сумма больше чем было получено данным типом оплаты"},
    {252, "Отчет прерван. Нет бумаги"},
    {253, "Отчет прерван"},
    {254, "Ответ не распознан"},
    {255, "Нет связи с КСА"},
};

// Past the end it reads as 0, so a short answer gives zero fields instead of an invalid access.
uint8_t At(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

// 42 hex gives 42. Nibbles above 9 are not rejected: FF gives 165, which callers have to allow for
// in their buffers.
unsigned BcdByte(uint8_t b) { return (b >> 4) * 10u + (b & 0x0F); }

// DLE before every DLE and ETX.
std::string Stuffed(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == char(kAtolDle) || c == char(kAtolEtx)) out.push_back(char(kAtolDle));
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Gives exactly the asked number of bytes, high digits first: 5 in two bytes is 00 05 and 1234 is
// 12 34.
std::string AtolBcd(uint64_t value, size_t bytes) {
    std::string digits = std::to_string(value);
    // A value with more digits than fit keeps its first ones.
    if (digits.size() > 2 * bytes) digits.resize(2 * bytes);
    // The cut above has to come first: with more digits than fit, this unsigned subtraction would
    // wrap.
    digits.insert(0, 2 * bytes - digits.size(), '0');
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(char(((digits[i] - '0') << 4) | (digits[i + 1] - '0')));
    return out;
}

// The reverse of AtolBcd, two digits per byte: 12 34 gives 1234.
uint64_t AtolBcdValue(std::string_view bytes) {
    uint64_t v = 0;
    for (char c : bytes) v = v * 100 + BcdByte(uint8_t(c));
    return v;
}

// The password is packed once into four digits and goes in front of every command; a negative one
// counts as 0.
CAtol::CAtol(CSerial& port, long password)
    : port(port), m_password(AtolBcd(uint64_t(password < 0 ? 0 : password), 2)) {}

int CAtol::Result() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

void CAtol::SetResult(int code) {
    std::lock_guard lock(m_mutex);
    m_result = code;
}

// Returns a copy made under the lock, because OnReceive may replace the answer at any moment.
std::string CAtol::Answer() const {
    std::lock_guard lock(m_mutex);
    return m_answer;
}

const char* CAtol::ResultText(int code) { return devkit::TextOf(kResultTexts, code); }

// Returns 0 when the printer accepted the command, the printer's own code, or kAtolNoLink when the
// port is unusable, no ACK comes or the answer does not finish in time. The same value stays
// readable through Result.
int CAtol::Exchange(const std::string& command) {
    {
        std::lock_guard lock(m_mutex);
        m_answer.clear();
        // A half-received frame left here would make OnReceive turn down the ACK that this
        // exchange waits for.
        m_frame.clear();
        m_invited = false;
    }
    if (!devkit::SerialUsable(port)) {
        SetResult(kAtolNoLink);
        return kAtolNoLink;
    }
    m_acked.Reset();
    const char enq = char(kAtolEnq);
    bool acked = false;
    for (long i = 0; i < Limit("felixfb.enq_tries", kEnqTries) && !acked; ++i) {
        port.Write(&enq, 1);
        acked = m_acked.Wait(Timeout(kAtolEnqWait, 500ms));
    }
    if (!acked) {
        // Leaving the event set ends the state in which OnReceive takes an ACK as the start of an
        // exchange and resets the result.
        m_acked.Set();
        SetResult(kAtolNoLink);
        return kAtolNoLink;
    }
    // Reset before the frame goes out, so that the EOT closing this exchange cannot be missed.
    m_done.Reset();
    if (command.size() <= kMaxCommand) {
        // The password is stuffed like the data: its BCD bytes may be DLE or ETX.
        std::string frame = Stuffed(m_password + command) + char(kAtolEtx);
        // The check byte covers the stuffed bytes and the ETX but not the STX, which is therefore
        // put in front afterwards. Bytes 00 00 3F and the ETX 03 give 3C.
        frame.push_back(char(devkit::Xor8(frame)));
        frame.insert(0, 1, char(kAtolStx));
        port.Write(frame.data(), frame.size());
    }
    if (!m_done.Wait(Timeout(kAtolAnswerWait, 3000ms))) {
        // With the event set, OnReceive no longer answers a late ENQ, so an overdue answer is not
        // invited into the next command.
        m_done.Set();
        SetResult(kAtolNoLink);
    }
    return Result();
}

void CAtol::OnReceive(const char* data, size_t length) {
    if (length == 0) return;
    std::lock_guard lock(m_mutex);
    // Only the first byte of a chunk is judged as a control byte, and only while no frame is being
    // collected: inside a frame the same values can be data or the check byte.
    const uint8_t first = uint8_t(data[0]);
    if (!m_acked.IsSet()) {
        if (first != kAtolAck || !m_frame.empty()) return;
        // The result starts at 0 with each ACK, and only an answer that carries a code changes it.
        // It is set before the event so that the waking caller cannot find an old one.
        m_result = 0;
        m_acked.Set();
        Assemble(data + 1, length - 1);
        return;
    }
    if (m_frame.empty() && first == kAtolEot) {
        m_done.Set();
        return;
    }
    if (!m_done.IsSet() && m_frame.empty()) {
        // The printer's ACK means it took the command, and EOT ends the host's turn. The printer
        // then sends its own ENQ; the ACK to it invites the answer frame.
        if (first == kAtolAck) {
            const char eot = char(kAtolEot);
            port.Write(&eot, 1);
        } else if (first == kAtolEnq) {
            const char ack = char(kAtolAck);
            port.Write(&ack, 1);
            m_invited = true;
        }
    }
    // The control byte may be passed along, as Assemble skips everything before an STX.
    Assemble(data, length);
}

// The frame ends at the first ETX that no DLE escapes, followed by the check byte.
bool CAtol::FrameComplete(std::string& payload) const {
    payload.clear();
    bool escaped = false;
    // Starts past the STX and unescapes into payload. Each call scans the whole frame again, so no
    // escape state is kept between chunks.
    for (size_t i = 1; i < m_frame.size(); ++i) {
        const uint8_t c = uint8_t(m_frame[i]);
        if (escaped) {
            payload.push_back(char(c));
            escaped = false;
        } else if (c == kAtolDle) {
            escaped = true;
        } else if (c == kAtolEtx) {
            // The ETX is at i and the check byte at i + 1: for STX, 55, 00, ETX and the check
            // byte, 3 + 2 equals the size of 5. Until that byte arrives the frame is incomplete,
            // and the check byte itself is never taken for a DLE or ETX.
            return i + 2 == m_frame.size();
        } else {
            payload.push_back(char(c));
        }
    }
    return false;
}

void CAtol::Assemble(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (m_frame.empty() && uint8_t(data[i]) != kAtolStx) continue;
        m_frame.push_back(data[i]);
        // An overlong frame is dropped together with the rest of the chunk, which bounds the
        // memory a line without an ETX can take.
        if (m_frame.size() > kMaxFrame) {
            m_frame.clear();
            return;
        }
        std::string payload;
        if (!FrameComplete(payload)) continue;
        // The range leaves out the STX and the check byte but keeps the ETX and the stuffing,
        // matching how Exchange computes it.
        const bool good = devkit::Xor8(std::string_view(m_frame).substr(1, m_frame.size() - 2)) == At(m_frame, m_frame.size() - 1);
        m_frame.clear();
        if (!good) {
            // The invitation stays in force here, so a frame repeated after the NAK is still taken
            // as the answer.
            m_answer.clear();
            const char nak = char(kAtolNak);
            port.Write(&nak, 1);
            return;
        }
        const char ack = char(kAtolAck);
        port.Write(&ack, 1);
        // Only a frame the host asked for (by answering the printer's ENQ) is this command's
        // answer; anything else is left over from an exchange that ended.
        if (!m_invited) continue;
        m_invited = false;
        m_answer = payload;
        // An answer starting with U carries the result code in its second byte; others, such as
        // the D of GetStatus, leave the 0 set at the ACK.
        if (At(payload, 0) == 'U' && payload.size() >= 2) m_result = At(payload, 1);
    }
}

// The command goes out twice, with 01 after its code and then with 00. A non-zero result of the
// first is returned and the second is never sent.
int CAtol::CheckThenExecute(uint8_t code, const std::string& rest) {
    const int r = Exchange(std::string{char(code), char(0x01)} + rest);
    return r != 0 ? r : Exchange(std::string{char(code), char(0x00)} + rest);
}

// Fills the public status fields from one answer. They keep their earlier values when the exchange
// fails or the answer does not start with D.
int CAtol::GetStatus() {
    const int r = Exchange(std::string(1, char(kAtolGetStatus)));
    if (r != 0) return r;
    const std::string a = Answer();
    if (At(a, 0) != 'D') {
        SetResult(kAtolUnknownAnswer);
        return kAtolUnknownAnswer;
    }
    char text[16];
    cashier = uint8_t(BcdByte(At(a, 1)));
    std::snprintf(text, sizeof text, "20%02u%02u%02u", BcdByte(At(a, 3)), BcdByte(At(a, 4)), BcdByte(At(a, 5)));
    dateText = text;
    // Bytes 09 05 30 give "090530". Even three-digit values from bad nibbles fit the 16-byte
    // buffer.
    std::snprintf(text, sizeof text, "%02u%02u%02u", BcdByte(At(a, 6)), BcdByte(At(a, 7)), BcdByte(At(a, 8)));
    timeText = text;
    std::string padded = a;
    // At tolerates a short answer but substr throws when it starts past the end, so the copy is
    // padded to 23 bytes.
    padded.resize(std::max<size_t>(padded.size(), 23), '\0');
    std::snprintf(text, sizeof text, "%08llu", (unsigned long long)AtolBcdValue(std::string_view(padded).substr(10, 4)));
    // Nibbles above 9 can give a ninth digit (FF FF FF FF is 166666665), hence the cut to eight.
    factoryText = std::string(text).substr(0, 8);
    // One byte holds both: 21 hex is mode 1, submode 2.
    statusMode = At(a, 17) & 0x0F;
    statusSubmode = At(a, 17) >> 4;
    receiptNumber = int(AtolBcdValue(std::string_view(padded).substr(18, 2)));
    receiptState = At(a, 22);
    return 0;
}

int CAtol::EnterMode(uint8_t mode, long password) {
    // The mode's password has eight digits and is separate from the four-digit one that Exchange
    // puts in front: 30 goes out as 00 00 00 30.
    return Exchange(std::string{char(kAtolEnterMode), char(mode)} + AtolBcd(uint64_t(password < 0 ? 0 : password), 4));
}

int CAtol::PrintText(std::string_view text) {
    // Callers need not escape anything, as Exchange stuffs the whole command.
    return Exchange(std::string(1, char(kAtolPrintText)) + devkit::ToOem(devkit::PrintableText(text)));
}

int CAtol::Payment(uint8_t type, uint64_t amount) {
    // The amount takes ten digits: 12345 goes out as 00 00 01 23 45.
    return CheckThenExecute(kAtolPayment, std::string(1, char(type)) + AtolBcd(amount, 5));
}
