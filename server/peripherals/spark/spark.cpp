/*
 * Talks to the printer over a serial port in framed commands and reduces each exchange to one int:
 * 0, a printer code or a kSp link code. Pay, CashInOut and ReadInfo build command strings for
 * Exchange, which sends them through Send and, when the printer answers with its status, lets
 * StatusPass choose between an error and another send. The caller sleeps on two events while
 * OnReceive assembles incoming bytes into frames: m_done ends a command's wait, and m_status,
 * while reset, marks the next frame as a status frame. m_mutex guards the answer and status bytes;
 * only one command can be under way.
 */
#include "server/peripherals/spark/spark.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/serial_link.h"
#include "server/devkit/money.h"

using namespace std::chrono_literals;

namespace {

// Masks for the three status bytes. Poll asks for them in two requests; OnReceive takes A and B
// from a plain status frame and C from one marked 'p', while ErrorStatus brings all three at once.
constexpr uint8_t kBusy = 0x04;          // A
// Two bits tested with a plain &, so either of them alone takes StatusPass into the branch that
// sends "e".
constexpr uint8_t kCondition = 0x03;     // B
constexpr uint8_t kCommandFault = 0x10;  // B
constexpr uint8_t kMemoryFault = 0x20;   // B
// Compared with ==, not used as a mask: B must hold this bit and no other.
constexpr uint8_t kReady = 0x40;         // B
constexpr uint8_t kErrorWaiting = 0x04;  // C
// Both bits must be set together; one of them alone does not count as a time-out.
constexpr uint8_t kTimeOut = 0x60;       // C

// The key is the int an exchange returned. Positive keys are the printer's own codes, as
// ErrorStatus computes them and StatusPass hands them up unchanged, so an entry must carry the
// computed decimal number and not the two characters received.
const devkit::CodeText kErrorTexts[] = {
    {-4, "Неверный ответ от СКНО"},
    {-3, "Ошибка фискальной памяти"},
    {-2, "Ошибка команды или состояния"},
    {-1, "Оборудование не отвечает"},
    {0, "Ошибок нет"},
    {1, "Некорректный формат, или параметр команды"},
    {2, "Некорректное состояние ЭКЛЗ"},
    {3, "Авария ЭКЛЗ"},
    {4, "Авария КС"},
    {5, "Исчерпан временной ресурс использования ЭКЛЗ"},
    {6, "ЭКЛЗ переполнена"},
    {7, "Неверные дата, или время"},
    {8, "Нет запрошенных данных"},
    {9, "Переполнение"},
    {10, "Не включён режим работы ФР в ресторанах"},
    {11, "Количество закрытых заказов равно нулю(не указано количество заказов к закрытию)"},
    {12, "В режиме покупок эта операция запрещена"},
    {13, "Ошибка ЭКЛЗ (другая)"},
    {14, "Недостаточна сумма оформленных заказов"},
    {15, "Недостаточно количество оформленных заказов"},
    {16, "Нет ответа от ЭКЛЗ"},
    {17, "Чужая ЭКЛЗ"},
    {18, "Исчерпан лимит активизаций ЭКЛЗ в ФП"},
    {19, "Ошибка при записи в ФП при активизации ЭКЛЗ"},
    {20, "Неверная длина ответа от ЭКЛЗ"},
    {21, "Исчерпан лимит перерегистраций в ФП"},
    {22, "Активная чужая ЭКЛЗ"},
    {23, "Переполнение при упаковке данных"},
    {24, "Нет открытых ЭКЛЗ по данным ФП"},
    {25, "ЭКЛЗ уже закрыта"},
    {26, "Запрещенное состояние ЭКЛЗ"},
    {27, "ЭКЛЗ открыта"},
    {28, "Нет КПК в ответе ЭКЛЗ"},
    {29, "ЭКЛЗ содержит дефектные данные"},
    {30, "ОЗУ и ЭКЛЗ имеют разные данные"},
    {31, "Время в ОЗУ меньше, чем в ЭКЛЗ"},
    {32, "Предыдущая ЭКЛЗ не была закрыта"},
    {33, "ЭКЛЗ закрыта по данным ФП"},
    {34, "ЭКЛЗ не активизирована"},
    {35, "В ФП противоречивые данные"},
    {36, "Расхождение номеров смен между ОЗУ и ЭКЛЗ"},
    {37, "ФП содержит постороннюю информацию"},
    {38, "Исчерпан ресурс ФП"},
    {39, "Запись в ФП не удалась при активизации / закрытии архива ЭКЛЗ"},
    {40, "Неверная длина команды"},
    {41, "Пароль не введен, или неверный"},
    {42, "Переполнение, в т.ч. отрицательное значение"},
    {43, "ККМ закрыта"},
    {44, "В транзакции"},
    {45, "Нечисловая информация"},
    {46, "Кассир не установлен"},
    {47, "Неверный тип документа"},
    {48, "Переполнение количества строк"},
    {49, "Синтаксис команды неверный"},
    {50, "Подфункция не найдена"},
    {51, "Неверное платежное средство"},
    {52, "Запрещено для этого платежного средства"},
    {53, "Неверный номер отдела"},
    {54, "Запрещено по программируемому флагу №5"},
    {55, "Не введены номер кредитной карты и документ авторизации"},
    {56, "Знак числа неверный"},
    {57, "Строка содержит непечатный символ"},
    {58, "Пустая строка"},
    {59, "Дата не установлена"},
    {60, "Дата меньше чем дата последнего Z-отчета"},
    {61, "Регистрация невозможна"},
    {62, "Конец бумаги"},
    {63, "Не снят Z-отчет"},
    {64, "Не снят Z2 отчет"},
    {65, "Исчерпан лимит записей в ФП"},
    {66, "Пароль для доступа к ФП не запрограммирован"},
    {67, "Пароль для нормальной работы не запрограммирован"},
    {68, "ККМ открыта"},
    {69, "Параметр уже запрограммирован"},
    {70, "Два последних символа должны быть пробелами"},
    {71, "ЭКЛЗ не выходит из режима отчётов"},
    {72, "Регистрационный номер не запрограммирован"},
    {73, "Строка содержит запрещенные символы в имени файла"},
    {74, "Фиск режим уже запущен"},
    {75, "Этот пароль имеется у другого кассира"},
    {76, "Дата превышает предыдущую на 1 день"},
    {77, "Ввод даты не подтвердился"},
    {78, "В фискальном режиме запрещено"},
    {79, "В нефискальном режиме запрещено"},
    {80, "Информация уже занесена в ФП"},
    {81, "Нет учетной записи в чеке"},
    {82, "Ошибка обмена с ПК"},
    {83, "Коррекция на некорректируемую операцию"},
    {84, "Исчерпан список платежных средств"},
    {85, "Испорчена дата последнего отчета"},
    {86, "Исчерпано время"},
    {87, "Испорчена таблица в памяти (fstatus)"},
    {88, "Ошибка записи в ФП"},
    {89, "Значение выходит за пределы допустимого"},
    {90, "Неверная команда вне транзакции"},
    {91, "Неверная команда для регистрации продаж"},
    {92, "Неверная команда для ввода проплат"},
    {93, "Неверная команда внесения/выплаты из кассы"},
    {94, "Неверная команда режима печати текста"},
    {95, "Неверная команда регистрации аннулирования"},
    {96, "Неверная команда ввода сумм выдачи при аннулировании"},
    {97, "Неверная команда для неопознанного режима"},
    {98, "Запрещено программирование этого дескриптора"},
    {99, "Не поддерживается обработка этой ситуации"},
    {100, "Запрос не найден"},
    {101, "Ссылка на незапрограммированную ставку"},
    {102, "Не введен кнопочный пароль"},
    {103, "Ввод запрещенного слова"},
    {104, "Чек с нулевым итогом запрещен. Выполнена аварийная отмена чека"},
    {105, "Вводимая дата меньше даты посл. док-та в ЭКЛЗ"},
    {106, "Фискализация не доведена до конца"},
    {107, "Поднят рычаг принтера"},
    {108, "Печатающее устройство не обнаружено"},
    {109, "Регистрация невозможна"},
    {110, "Фискальная память не подключена"},
    {111, "ККМ закрыта и/или кассир не установлен"},
    {112, "Номер кассы не запрограммирован"},
    {113, "При включенных дипах не работают основные функции"},
    {114, "Заводской номер не запрограммирован"},
    {115, "ККМ заблокирован при вводе неверного пароля ФП"},
    {116, "Должны быть готовы оба принтера. Ост. биты - запрограммированы"},
    {117, "Запрещено по программируемому флагу №9"},
    {118, "Запрещено по программируемому флагу №10"},
    {119, "УНН не запрограммирован"},
    {120, "Переполнение стека в режиме 0"},
    {121, "Переполнение стека в режиме 1"},
    {122, "Переполнение стека в режиме 2"},
    {123, "Переполнение стека в режиме 3"},
    {124, "Переполнение стека в режиме 4"},
    {125, "Переполнение стека в режиме 5"},
    {126, "Переполнение стека в режиме 6"},
    {127, "Переполнение стека в неопознанном режиме"},
    {128, "Ввод нулевого количества запрещен"},
    {129, "Cбой ОЗУ"},
    {130, "Нет итогов смены в ЭКЛЗ по запросу"},
    {131, "Частичное переполнение, в т.ч. отрицательное значение"},
    {132, "Открыт денежный ящик"},
    {133, "Чек с нулевым итогом запрещен. Невозможно выполнить аварийную отмену чека"},
    {134, "Разные итоги документа в ОЗУ и ЭКЛЗ. Выполнена аварийная отмена чека"},
    {135, "Разные итоги документа в ОЗУ и ЭКЛЗ. Невозможно выполнить аварийную отмену чека"},
    {136, "ЭКЛЗ содержит дефектные данные. Выполнена аварийная отмена чека"},
    {137, "ЭКЛЗ содержит дефектные данные. Невозможно выполнить аварийную отмену чека"},
    {138, "Не хватает денег в кассе для сдачи"},
    {139, "Нет ни одного наличного платежного средства, из которого можно было бы выдать сдачу"},
    {140, "Не хватает денег по 1 платежному средству для сдачи"},
    {141, "Не хватает денег по 2 платежному средству для сдачи"},
    {142, "Не хватает денег по 3 платежному средству для сдачи"},
    {143, "Не хватает денег по 4 платежному средству для сдачи"},
    {144, "Не хватает денег по 5 платежному средству для сдачи"},
    {145, "Не хватает денег по 6 платежному средству для сдачи"},
    {146, "Не хватает денег по 7 платежному средству для сдачи"},
    {147, "Не хватает денег по 8 платежному средству для сдачи"},
    {148, "Ширина форматированной строки ЭКЛЗ не соответствует типу ККТ"},
    {149, "ЭКЛЗ активизирована на другом типе ККТ"},
    {150, "Отчёт по активизации ЭКЛЗ укорочен"},
    {151, "Нет отчёта по активизации ЭКЛЗ"},
    {152, "Отчёт по активизации ЭКЛЗ слишком длинный"},
    {153, "Дата фискализации уже записана в ФП"},
    {154, "Перерегистрация запрещена с незакрытой ЭКЛЗ"},
    {155, "Серийные номера в ФП и в ЭКЛЗ не совпадают"},
    {156, "ИНН и/или номер смены в ФП и в ЭКЛЗ не совпадают"},
    {157, "Регистрационные номера в ФП и в ЭКЛЗ не совпадают"},
    {158, "ФП содержит информацию о регистрациях ЭКЛЗ"},
    {159, "Смена в ЭКЛЗ должна быть закрыта"},
    {160, "Номер смены в ЭКЛЗ слишком велик"},
    {161, "Биты 4..6 флага 4 защищены PF13:0 от модификации, или бит 5 флага 3 защищен от сброса"},
    {162, "Переполнение регистрационного буффера"},
    {163, "Подфункция 2-го порядка не найдена"},
    {164, "Программирование нулевого пароля запрещено"},
    {165, "Ненулевой остаток в кассе"},
    {166, "Отключение фискальной памяти"},
    {167, "Напряжение на резервной батарее питания ниже допустимого"},
    {168, "Глубина дерева налогов слишком велика, дерево содержит цикл или обратную ссылку"},
    {169, "Предупреждение: ставки налогов во включенном режиме цепочек не программируются"},
    {170, "Неверный номер ставки в дереве налогов"},
    {171, "Дерево налогов не запрограммировано"},
    {172, "Дерево налогов состоит более, чем из одной компоненты"},
    {173, "Режим налоговых цепочек не включен"},
    {174, "Пароль доступа к ФП уже запрограммирован"},
    {175, "Пароль управления уже запрограммирован"},
    {176, "ИНН уже запрограммирован"},
    {177, "Серийный номер уже запрограммирован"},
    {178, "Регистрационный номер уже запрограммирован"},
    {179, "Заголовок чека не запрограммирован"},
    {180, "Выполнение отчёта прервано"},
    {181, "ККТ заблокирована для перерегистрации"},
    {182, "Невозможно закрыть смену в ЭКЛЗ"},
    {183, "Невозможно снять запрос состояния тип 2"},
    {184, "Не заданы параметры вводимого графического заголовка"},
    {185, "Ввод графического заголовка не доведен до конца"},
    {186, "Размер этикетки с номером >31 не должен превышать 3*24"},
    {187, "Ложное выключение питания"},
    {188, "Некорректная версия ПЗУ по данным ФП"},
    {189, "Ссылка на незапрограммированный код валюты"},
    {190, "Базовая валюта должна иметь имя"},
    {191, "Ссылка на налог с незапрограммированным именем"},
    {192, "Процедура подготовки к выключению питания не была завершена"},
    {193, "Расхождение данных между ОЗУ и ФП"},
    {194, "При выключенных DIP запрещено"},
    {195, "Дата меньше, чем дата фискализации"},
    {196, "Сбой ЭСПЗУ"},
    {197, "Время не установлено"},
    {198, "Номер фискального документа> количества документов"},
    {199, "Неверная команда режима продолжения печати подкладного документа"},
    {200, "Нулевое количество и цена в итоге чека"},
    {201, "По ставке налогов покупка не выполняется"},
    {202, "Операции с покупкой по карте запрещены"},
    {203, "Переплата сдачи клиенту"},
    {204, "Программирование небазовой валюты при пустой базовой запрещено"},
    {205, "Не все небазовые валюты обнулены"},
    {206, "Попытка обнулить текущую небазовую валюту"},
    {207, "Сдача по карте запрещена"},
    {208, "Предупреждение: установлено только одно наличное пл. ср-во №8"},
    {209, "Неверная контрольная сумма ПЗУ"},
    {210, "Допустимые команды: Либо завершение чека, либо отмена"},
    {211, "Чек не сформирован"},
    {212, "Неверная контрольная сумма серийного номера"},
    {213, "Неверная контрольная сумма фиск. Реквизитов"},
    {214, "Количество значащих символов меньше трёх"},
    {215, "Скорость обмена с ПК должна превышать скорость обмена с принтером"},
    {216, "Нет ответа от фискального модуля"},
    {217, "Неверный ответ от фискального модуля"},
    {218, "Неверная контр. сумма фискального модуля"},
    {219, "Кол-во пропавших записей в ФП>2. ККТ заблокирована"},
    {220, "Неверная контрольная сумма регистрации ЭКЛЗ"},
    {221, "Неверная контрольная сумма регистраций очистки ОЗУ"},
    {222, "Дата меньше даты активизации ЭКЛЗ"},
    {223, "Переполнен буфер Z-отчётов, текущая смена закрыта"},
    {224, "Не очищен буфер Z-отчётов, текущая смена не закрыта"},
    {225, "Не распечатан буфер Z-отчётов"},
    {226, "Близок конец бумаги"},
    {227, "Переполнение буфера реквизитов"},
    {228, "Технологическая ПЗУ"},
    {229, "Данные не получены от фискального модуля"},
    {230, "Нет ответа от SRAM"},
    {231, "Невозможно очистить буфер USART1"},
    {232, "Некорректное значение стека после выключения питания"},
    {233, "Принтер не готов"},
    {234, "EEPROM не запрограммирована"},
    {235, "Примечание: изменения вступят в силу после выключения питания"},
    {236, "Купюроприёмник отключён"},
    {237, "Невозможно включить приём купюр"},
    {238, "Невозможно отключить приём купюр"},
    {239, "Запрещено в выключенном режиме приёма купюр"},
    {240, "Запрещено во включённом режиме приёма купюр"},
    {241, "Превышение итога документа"},
    {242, "Пустая таблица деноминации в купюроприёмнике"},
    {243, "Запрещено по программируемому флагу 28"},
    {244, "Нет ответа от FLASH-памяти"},
    {245, "Невозможно очистить сектор"},
    {246, "Запрещено в режиме имитации другого устройства"},
    {247, "Нет напряжения питания на принтере (выключен тумблер)"},
    {248, "Некорректные параметры обмена принтера (DSW1)"},
    {249, "Нет аварийной ситуации, разрешающей это действие"},
    {250, "Выключение питания"},
    {251, "Переполнение буфера контрольной ленты"},
    {252, "Переполнение строк буфера контрольной ленты"},
    {253, "Неисправен буфер контрольной ленты"},
    {254, "Нет ответа от блютус"},
    {255, "Обнуление количества без обнуления суммы"},
    {256, "Неверный рег.№ ККТ или зав.№ СКНО"},
    {257, "Неверный УНП или зав.№ ККТ"},
    {258, "СКНО не подключено"},
    {259, "Нет ответа от СКНО"},
    {260, "Запрет обслуживания СКНО"},
    {261, "Разрешено не более одной записи в этом документе"},
    {262, "СКНО не выходит из режима \"занято\""},
    {263, "Невозможно открыть смену в СКНО"},
};

// A field of the information block (positions from STX).
std::string At(const std::string& s, size_t pos, size_t width) { return pos < s.size() ? s.substr(pos, width) : ""; }

}  // namespace

// Only stores its arguments. CSSpark keeps its CSerial as a member, which C++ constructs after the
// base classes, so such a port is not alive yet at this point and must not be used here.
CSpark::CSpark(CSerial& port, int deviceNumber, int accessPassword)
    : port(port), accessPassword(accessPassword), deviceNumber(deviceNumber) {}

const char* CSpark::ErrorText(int code) { return devkit::TextOf(kErrorTexts, code); }

// Recodes Cyrillic text from Windows-1251 to the printer's character set, byte for byte, so the
// length changes only by the cut at 99 bytes. Bytes outside the tested ranges, ASCII among them,
// pass through unchanged.
std::string CSpark::DeviceText(std::string_view text) {
    std::string out(text.substr(0, std::min<size_t>(text.size(), 99)));
    for (char& ch : out) {
        // char may be signed, and a Cyrillic byte would then be negative and fail every comparison
        // below.
        const uint8_t c = uint8_t(ch);
        // The capitals land on 0x80 to 0xA0 and the small letters on 0xB0 to 0xD0. Each range is
        // split after the sixth letter, where the offset shifts by one to leave a gap for Ё: 0xC5
        // becomes 0x85, 0xC6 becomes 0x87, and 0xA8 fills 0x86. In the same way 0xB8 fills 0xB6.
        if (c >= 0xC0 && c <= 0xC5) ch = char(c - 64);
        else if (c >= 0xC6 && c <= 0xDF) ch = char(c - 63);
        else if (c >= 0xE0 && c <= 0xE5) ch = char(c - 48);
        else if (c >= 0xE6) ch = char(c - 47);
        else if (c == 0xA8) ch = char(0x86);
        else if (c == 0xB8) ch = char(0xB6);
    }
    return out;
}

// XOR of all bytes. Send and OnReceive must apply it to the same span, from the byte after STX up
// to and including ETX. For "S1" with the ASCII ETX 0x03 that is 0x53 ^ 0x31 ^ 0x03 = 0x61.
uint8_t CSpark::Check(std::string_view bytes) {
    uint8_t x = 0;
    for (char c : bytes) x ^= uint8_t(c);
    return x;
}

// Amounts become integers before they are compared or added, so the tests for zero in Pay are
// exact. penny matters only as zero or non-zero.
long long CSpark::Hundredths(double amount, int penny) { return devkit::MoneyToUnits(amount, penny != 0); }

// Reduces the padded field to a plain decimal number. "AB01234567  " loses its trailing blanks,
// becomes "0001234567", is cut to its last eight digits "01234567" and comes out as "1234567".
std::string CSpark::ParseFactoryNumber(std::string_view field) {
    std::string digits(field);
    while (!digits.empty() && (digits.back() < '0' || digits.back() > '9')) digits.pop_back();
    // Leftover non-digits turn into zeros instead of being removed, so the digits keep their
    // places and strtoull does not stop early.
    for (char& c : digits)
        if (c < '0' || c > '9') c = '0';
    if (digits.size() > 8) digits = digits.substr(digits.size() - 8);
    // Going through a number drops the leading zeros; a field without any digit ends up empty
    // above and gives "0".
    return Format("%llu", std::strtoull(digits.c_str(), nullptr, 10));
}

// Returns a copy made under the mutex, because ReadInfo rewrites the strings inside m_info under
// the same lock.
SparkInfo CSpark::Info() const {
    std::lock_guard lock(m_mutex);
    return m_info;
}

// The C byte as last stored by OnReceive or ErrorStatus; it does not ask the printer.
uint8_t CSpark::StatusC() const {
    std::lock_guard lock(m_mutex);
    return m_c;
}

bool CSpark::Write(std::string_view bytes) { return port.Write(bytes.data(), bytes.size()); }

// Must be called without m_mutex held, otherwise OnReceive would be blocked for the whole pause.
void CSpark::Pause() { std::this_thread::sleep_for(Timeout(kSpPause, 1000ms)); }

// Up to the answer time; a quiet period on the way asks the printer for its status.
bool CSpark::WaitDone() {
    // With the default times the wait runs in slices of 4 s within a limit of 8 s, so a silent
    // printer is asked for its status after about 4 s and given up after about 8 s.
    const auto limit = std::chrono::steady_clock::now() + Timeout(kSpAnswer, 8000ms);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit) return false;
        const auto slice = std::min<std::chrono::steady_clock::duration>(limit - now, Timeout(kSpQuiet, 4000ms));
        // duration_cast rounds down, so a remainder below one millisecond would become a zero
        // wait; the extra 1 ms prevents that.
        if (m_done.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(slice) + 1ms)) return true;
        // Reading the flag also clears it, so each slice is judged by its own bytes. If m_status
        // is already reset, a status frame is still expected and no second request goes out.
        if (!m_heard.exchange(false) && m_status.IsSet()) {
            std::lock_guard lock(m_mutex);
            if (m_frame.empty()) continue;
            // Reset before the request is written, so that the reply is taken as a status frame.
            // That frame then sets m_statusSeen and m_done, and Send reports kSpCommandError.
            m_status.Reset();
            WriteByte(kSpEnq);
        }
    }
}

// Sends one frame and waits for its outcome. An ACK, an EOT or a data frame gives 0, with any data
// left in m_answer; a status frame gives kSpCommandError, which here means "look at the status"
// and is not yet a final error; silence gives kSpNoAnswer.
int CSpark::Send(std::string_view command) {
    if (!devkit::SerialUsable(port)) return kSpNoAnswer;
    // A command longer than kMaxCommand is cut without an error, so callers have to keep within
    // it. The checksum added next leaves out STX but covers ETX.
    std::string frame = std::string(1, char(kSpStx)) + std::string(command.substr(0, kMaxCommand)) + char(kSpEtx);
    frame += char(Check(std::string_view(frame).substr(1)));
    {
        std::lock_guard lock(m_mutex);
        m_statusSeen = false;
        m_answer.clear();
        // Kept so that OnReceive can repeat the frame when the printer answers with NAK.
        m_frame = frame;
    }
    // Order matters: the status expectation is dropped first, then m_done is reset to open the
    // wait, and only then is the frame written. A reset after the write could wipe out a quick
    // answer.
    m_status.Set();
    m_done.Reset();
    m_heard = false;
    if (!Write(frame) || !WaitDone()) {
        // Closes the wait, so that bytes arriving later are not taken for the answer to a pending
        // command; a late ACK is then noted in m_lateAck instead.
        m_done.Set();
        m_status.Set();
        return kSpNoAnswer;
    }
    // OnReceive holds this mutex for its whole chunk, so m_statusSeen is read only after the chunk
    // that woke the wait has been processed.
    std::lock_guard lock(m_mutex);
    return m_statusSeen ? kSpCommandError : 0;
}

// Refreshes A, B and C. m_done is left as it is, so with no command pending OnReceive stores the
// bytes and wakes m_status without marking them as the reply to a command. It also clears
// m_answer.
int CSpark::Poll() {
    if (!devkit::SerialUsable(port)) return kSpNoAnswer;
    {
        std::lock_guard lock(m_mutex);
        m_answer.clear();
    }
    for (uint8_t ask : {kSpEnq, kSpDc1}) {
        // Reset before each request, since OnReceive sets the event again with every status frame;
        // without this the second wait could end on the first reply.
        m_status.Reset();
        if (!Write(std::string(1, char(ask))) || !m_status.Wait(Timeout(kSpAnswer, 8000ms))) {
            m_status.Set();
            return kSpNoAnswer;
        }
    }
    return 0;
}

// Asks for the printer's detailed error with a single control byte. The reply is an ordinary data
// frame, which is why it is awaited on m_done and not on m_status as in Poll.
int CSpark::ErrorStatus(int& code, int& openDocument) {
    {
        std::lock_guard lock(m_mutex);
        m_answer.clear();
        // With no stored frame, a NAK to this request cannot make OnReceive send the previous
        // command again.
        m_frame.clear();
    }
    m_status.Set();
    m_done.Reset();
    if (!Write(std::string(1, char(kSpErrorStatus))) || !m_done.Wait(Timeout(kSpAnswer, 8000ms))) {
        m_done.Set();
        return kSpNoAnswer;
    }
    std::lock_guard lock(m_mutex);
    const std::string& a = m_answer;
    // Index 0 is STX, and the last field read is at index 8. A shorter reply counts as no answer.
    if (a.size() < 9) return kSpNoAnswer;
    m_a = uint8_t(a[1]), m_b = uint8_t(a[2]), m_c = uint8_t(a[3]);
    // Two base-16 digits, each sent as '0' plus its value, so the digits above 9 are the
    // characters ':' to '?'. "2>" gives 2 * 16 + 14 = 46.
    code = (a[6] - '0') * 16 + (a[7] - '0');
    openDocument = a[8] - '0';
    return 0;
}

// One run of the status dialogue after the printer answered a command with its status.
int CSpark::StatusPass(bool& busy, bool& endsExchange, std::chrono::steady_clock::time_point deadline) {
    // Preset to true so that each early return on a failed Poll, Send or ErrorStatus ends the
    // exchange.
    endsExchange = true;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return kSpNoAnswer;
        uint8_t a, b, c;
        {
            std::lock_guard lock(m_mutex);
            a = m_a, b = m_b;
        }
        if (a & kBusy) {
            // Wait the busy printer out, then the command goes again.
            while (a & kBusy) {
                if (std::chrono::steady_clock::now() >= deadline) return kSpNoAnswer;
                Pause();
                if (const int r = Poll(); r != 0) return r;
                std::lock_guard lock(m_mutex);
                a = m_a;
            }
            endsExchange = false;
            return 0;
        }
        if (b & kCondition) {
            Pause();
            if (const int r = Poll(); r != 0) return r;
            // Send replaces m_frame, so a NAK now repeats "e". The original command is not lost:
            // Exchange builds its frame anew on the next round.
            const int r = Send("e");
            if (r != 0 && r != kSpCommandError) return r;
            busy = true;
            // The printer answered "e" with a status as well; the loop starts over and judges the
            // new bytes.
            if (r == kSpCommandError) continue;
            endsExchange = false;
            return 0;
        }
        if (const int r = Poll(); r != 0) return r;
        {
            std::lock_guard lock(m_mutex);
            c = m_c;
        }
        if (c & kErrorWaiting) {
            int code = 0, open = 0;
            if (const int r = ErrorStatus(code, open); r != 0) return r;
            // The printer's own code ends the exchange. A code of 0 is no error, and the checks go
            // on with the bytes that ErrorStatus has just stored, hence the second read below.
            if (code != 0) return code;
        }
        {
            std::lock_guard lock(m_mutex);
            a = m_a, b = m_b, c = m_c;
        }
        if ((c & kTimeOut) == kTimeOut) return kSpTimeExhausted;
        if (b & kMemoryFault) return kSpMemoryError;
        // From here the outcome is left to Exchange. A command fault leads to another send if busy
        // is set; if not, kSpCommandError is returned to the caller.
        endsExchange = false;
        if (b & kCommandFault) return kSpCommandError;
        // The printer reports itself ready with nothing else in B, so after a pause the command is
        // offered again. The test on busy limits this to a pass that has not already asked for a
        // resend.
        if (!busy && b == kReady) {
            Pause();
            busy = true;
            return 0;
        }
        endsExchange = true;
    }
}

// Runs a command to its final result. A round whose status asks for a retry sends the same command
// again, up to a default of 10 sends or 60 s. On success the data, if any, stays in m_answer until
// the next command or poll clears it.
int CSpark::Exchange(std::string_view command) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout(kSpExchange, 60000ms);
    const long resends = Limit(kSpResends, 10);
    int result = 0;
    for (long sent = 0;; ++sent) {
        {
            std::lock_guard lock(m_mutex);
            // Cleared before each send, so that an ACK noted later belongs to this round.
            m_lateAck = false;
        }
        bool busy = false;
        result = Send(command);
        if (result == kSpCommandError) {
            {
                std::lock_guard lock(m_mutex);
                // Taken from the status that ended Send, before StatusPass polls and overwrites
                // these bytes. From here on busy means "send the command again".
                busy = (m_a & kBusy) || (m_b & kCommandFault);
            }
            bool ends = false;
            result = StatusPass(busy, ends, deadline);
            if (ends) return result;
        }
        {
            std::lock_guard lock(m_mutex);
            // The printer acknowledged the command after its wait had closed, for instance while
            // StatusPass was polling. It counts as accepted, and another send would risk
            // registering it twice.
            if (m_lateAck) return 0;
        }
        if (!busy) return result;
        // A printer that stays busy or keeps refusing the command does not hold it for ever.
        if (sent + 1 >= resends || std::chrono::steady_clock::now() >= deadline)
            return result != 0 ? result : kSpNoAnswer;
    }
}

// Reads the information block into m_info, which changes only when the exchange succeeds; on an
// error the previous values stay.
int CSpark::ReadInfo() {
    const int r = Exchange("S1");
    if (r != 0) return r;
    std::lock_guard lock(m_mutex);
    const std::string& a = m_answer;
    // Positions count from STX at index 0. At returns an empty string for a field beyond the end
    // of the block, where substr would throw.
    m_info.cashier = int(devkit::DecimalNumber(At(a, 3, 2)));
    m_info.receiptNumber = int(devkit::DecimalNumber(At(a, 46, 8)));
    m_info.factoryNumber = ParseFactoryNumber(At(a, 83, 14));
    m_info.time = At(a, 98, 6);
    const std::string date = At(a, 105, 6);
    // Turns DDMMYY into YYYYMMDD within the 2000s: "150324" becomes "20240315". A field that is
    // not six characters long gives an empty date.
    m_info.date = date.size() == 6 ? Format("20%2.2s%2.2s%2.2s", date.c_str() + 4, date.c_str() + 2, date.c_str()) : "";
    return 0;
}

// Registers the payments of a receipt. The kinds are '6' cheque, '7' credit, '5' card and '8'
// cash, and a return uses the prefix 'f'. A single non-cash payment goes without an amount; mixed
// payments and plain cash go as one command each with their sums.
int CSpark::Pay(bool isReturn, int penny, double cheque, double credit, double card, double cash) {
    const long long q = Hundredths(cheque, penny), cr = Hundredths(credit, penny), cd = Hundredths(card, penny),
                    c = Hundredths(cash, penny);
    // Cash alone is not in this list, so it takes the loop below: 1250 units in a sale are sent as
    // "280000001250". When all four are zero the receipt still counts as single and closes with
    // kind '8'.
    const bool single = (q > 0 && cr + cd + c == 0) || (cr > 0 && q + cd + c == 0) || (cd > 0 && q + cr + c == 0) ||
                        q + cr + cd + c == 0;
    if (single) {
        const char kind = q > 0 ? '6' : cr > 0 ? '7' : cd <= 0 ? '8' : '5';
        // A sale sends just the prefix and the kind; a return has a fixed amount field, filled
        // here with ten zeros.
        return Exchange(isReturn ? Format("f%c%010d", kind, 0) : Format("1%c", kind));
    }
    const struct {
        char kind;
        long long amount;
    } parts[] = {{'6', q}, {'7', cr}, {'5', cd}, {'8', c}};
    // Cash goes last. Card 500 with cash 750 gives "250000000500" and then "280000000750". The
    // first failure stops the loop, and payments already accepted are not withdrawn here.
    for (const auto& p : parts) {
        if (p.amount <= 0) continue;
        if (const int r = Exchange(Format("%c%c%010lld", isReturn ? 'f' : '2', p.kind, p.amount)); r != 0) return r;
    }
    return 0;
}

int CSpark::CashInOut(double amount, int penny) {
    // The direction is carried by the prefix, "91" in and "90" out, so the amount itself goes
    // without a sign: -2500 units become "9080000002500".
    const long long h = std::llabs(Hundredths(amount, penny));
    return Exchange(Format(amount >= 0 ? "91%c%010lld" : "90%c%010lld", '8', h));
}

// Takes bytes in chunks of any size; a frame split between calls continues in m_rx. Control bytes
// count only outside a frame, since inside one the same values are data or checksum.
void CSpark::OnReceive(const char* data, size_t length) {
    if (!data || length == 0) return;
    m_heard = true;
    std::unique_lock lock(m_mutex);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(data[i]);
        // Evaluated for every byte, because an earlier byte of the same chunk may already have
        // ended the wait.
        const bool waits = !m_done.IsSet();
        if (m_rx.empty()) {
            if (c == kSpEnq && waits) {
                m_answer.clear();
                m_status.Reset();  // the next frame is a status frame
                m_lateAck = false;
                WriteByte(kSpAck);
            } else if (c == kSpAck && waits) {
                m_done.Set();
            } else if (c == kSpAck && !m_lateAck) {
                m_lateAck = true;
            } else if (c == kSpEot && waits) {
                m_done.Set();
            } else if (c == kSpNak) {
                // A NAK is answered with whatever is outstanding: a status request if a status
                // frame is expected, otherwise the stored command, provided its wait is still
                // open.
                if (!m_status.IsSet()) WriteByte(kSpEnq);
                else if (waits && !m_frame.empty()) {
                    Write(m_frame);
                    m_answer.clear();
                }
            } else if (c == kSpStx) {
                m_rx.push_back(char(c));
            }
            continue;
        }
        m_rx.push_back(char(c));
        // An overlong frame is dropped together with the rest of this chunk, so a lost ETX cannot
        // make m_rx grow without limit.
        if (m_rx.size() > kMaxFrame) {
            m_rx.clear();
            m_answer.clear();
            return;
        }
        // The checksum follows ETX and may have any value, so the end is recognised by ETX in the
        // last place but one. The shortest frame is STX, one byte, ETX and checksum.
        if (m_rx.size() <= 3 || uint8_t(m_rx[m_rx.size() - 2]) != kSpEtx) continue;
        std::string frame;
        frame.swap(m_rx);
        // On a mismatch the printer gets a NAK and m_done stays as it was, so a command still
        // waiting can be completed by a repeated frame.
        if (Check(std::string_view(frame).substr(1, frame.size() - 2)) != c) {
            m_answer.clear();
            WriteByte(kSpNak);
            return;
        }
        // Only the checksum goes; STX stays at index 0, and the field positions in ReadInfo and
        // ErrorStatus rely on that.
        frame.pop_back();
        if (!m_status.IsSet()) {
            if (frame.size() > 2 && frame[2] == 'p') m_c = uint8_t(frame[1]);
            else if (frame.size() > 2) m_a = uint8_t(frame[1]), m_b = uint8_t(frame[2]);
            m_answer.clear();
            m_status.Set();
            // During a command's wait a status frame is the reply to the command, and Send has to
            // report it; during Poll it only wakes m_status.
            if (waits) {
                m_statusSeen = true;
                m_done.Set();
            }
        } else {
            // Stored before m_done is set, so the woken thread finds the complete answer.
            m_answer = frame;
            WriteByte(kSpAck);
            m_done.Set();
        }
    }
}
