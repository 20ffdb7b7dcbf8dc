/*
 * Drives the label scale for the server: turns goods rows into scale records, serves the shop-name
 * and settings commands and words the errors. LoadPlu and Service clear the error state first and
 * disconnect at the end; the exchanges between share a connection. Two error channels run side by
 * side: m_deviceError holds the result of an exchange, lastError the server's own code.
 * GetErrorText looks at the first and turns to the second only when it is 0, so whoever sets
 * lastError has to leave m_deviceError at 0.
 */
#include "server/peripherals/digism300/s_digism300.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/device_text.h"
#include "server/devkit/scale_goods.h"
#include "server/devkit/direct_answers.h"
#include "server/sql/sql_records.h"

namespace {

// A row whose settings do not parse gives no device at all, rather than one that would write
// labels with default settings.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    DigiSettings settings;
    if (ParseDigiSettings(row.eqInfo, settings) != devkit::Fit::Fits) {
        CRowSettings(row).Refuse("Дополнительно", row.eqInfo, kDigiSettingsAllowed);
        return nullptr;
    }
    return std::make_shared<CSDigiTCP>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.factoryNumber,
                                       settings);
}
CDeviceRegistrar g_registrar(CSDigiTCP::kEqType, Make);

// A shop line is cut here first and again to kDigiShopWidth when the frame is built, so at most 54
// characters reach the scale.
constexpr size_t kShopKept = 59;

}  // namespace

// CDigiTCP is built before m_port, a member of this class, so the base constructor may only bind
// the reference and not use the port. The settings belong to the base and are therefore assigned
// in the body.
CSDigiTCP::CSDigiTCP(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber,
                     const DigiSettings& rowSettings)
    : ICashReg(eqId, sectionId, penny, eqMode), CDigiTCP(m_port),
      m_factoryNumberText(devkit::FactoryNumberText(factoryNumber)) {
    settings = rowSettings;
}

// The socket's thread calls into this class: it ends before anything of it goes.
CSDigiTCP::~CSDigiTCP() { Shutdown(); }

std::string CSDigiTCP::GetName() { return "Весы \"DIGI SM-300\""; }

void CSDigiTCP::OnError(const char* text) {
    if (text) LogPrint("[Весы \"DIGI SM-300\"] %s", text);
}

std::string CSDigiTCP::GetErrorText() {
    switch (m_deviceError) {
    case 0:
        // The designed text first, then which goods and why.
        if (lastError == kErrData && !m_refusal.empty()) return ICashReg::GetErrorText() + " " + m_refusal;
        return ICashReg::GetErrorText();
    case kDigiClosed: return "Связь с весами прервана";
    case kDigiOverflow: return "Переполнение буфера приема";
    case kDigiBadData: return "Приняты ошибочные данные";
    case kDigiLinkError: return "Ошибка связи с весами";
    case kDigiBusy: return "Необходимо дождаться выполнения предыдущей команды";
    case kDigiNoData: return "Нет данных";
    case kDigiNoMemory: return "Нет свободной памяти";
    case kDigiTimeout: return "Тайм-аут приема";
    default: return "Неизвестная ошибка";
    }
}

void CSDigiTCP::GetInfo(std::string& info, size_t size, int& flag) {
    info = devkit::BufferText(m_factoryNumberText, size);
    flag = Ping() ? 1 : 0;
}

// Success is stored too, so a good exchange clears the code of an earlier one.
bool CSDigiTCP::Step(int result) {
    m_deviceError = result;
    return result == kDigiOk;
}

bool CSDigiTCP::LoadPlu(bool markedOnly) {
    devkit::CDirectAnswers direct(*this, m_gate);
    m_deviceError = 0;
    lastError = 0;
    m_refusal.clear();
    bool ok = false;
    if (sql)
        ok = sql->SendOfflinePlu(this, kCapacity, markedOnly);
    else
        lastError = kErrSql;
    // Runs with or without a database, so no load leaves the connection open.
    Disconnect();
    return ok;
}

bool CSDigiTCP::SendPlu(const OfflinePluRecord& row) {
    const devkit::ScaleTexts texts = devkit::GoodsTexts(row, kDigiNameWidth, kDigiMessageCount, kDigiMessageWidth, false);
    DigiPlu plu;
    plu.name1 = texts.name1;
    plu.name2 = texts.name2;
    plu.messages = texts.lines;
    uint64_t code = 0;
    devkit::ParseDigits(row.plu, code);
    uint64_t days = 0;
    const bool datesFit = devkit::ShelfDays(row, days);
    // Values beyond their BCD fields would reach the scale cut to other goods, prices or days.
    const uint64_t factor = settings.format ? 1 : 10;
    // With the format flag six digits fit. Without it the factor takes one: 99999 becomes 999990
    // and fits, 100000 becomes 1000000 and is refused.
    if (code * factor > kDigiMax6) {
        devkit::LogWideCode(*this, row.plu);   // the line every family writes for a code too wide
        return Refuse(row, Format("код длиннее %d цифр", settings.format ? 6 : 5));
    }
    if (!devkit::ScalePrice(*this, row, kDigiMax8, plu.price))
        return Refuse(row, "цена не помещается в поле весов");
    if (row.npp < 0 || uint64_t(row.npp) > kDigiMax8) return Refuse(row, "номер записи не помещается в поле весов");
    if (!datesFit || days > kDigiMax4) return Refuse(row, "срок годности не помещается в поле весов");
    // After the checks above these casts lose nothing. The code is stored without its factor
    // because DigiPluFrame applies it; multiplying here as well would shift it twice.
    plu.npp = uint32_t(row.npp);
    plu.itemCode = uint32_t(code);
    plu.shelfDays = uint32_t(days);
    return Step(WritePlu(plu));
}

// Zeroing m_deviceError lets GetErrorText reach the refusal text; a code left from an earlier
// exchange would hide it. It always returns false, so that callers can return its result directly.
bool CSDigiTCP::Refuse(const OfflinePluRecord& row, const std::string& what) {
    m_refusal = Format("Код товара %s: %s.", row.plu.c_str(), what.c_str());
    OnError(m_refusal.c_str());
    m_deviceError = 0;
    lastError = kErrData;
    return false;
}

bool CSDigiTCP::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    m_deviceError = 0;
    m_refusal.clear();
    answer.clear();
    std::string payload;
    bool ok = false;
    if (command == "GET_CONFIG") {
        std::string record, line1, line2;
        ok = Step(Exchange(DigiHead(kDigiRead, kDigiShop, 1), &record));
        // A lone 06 in reply to a read also counts as kDigiOk, with a record of one byte; the
        // length checks in DigiShopLines turn that into bad data.
        if (ok && !DigiShopLines(record, line1, line2)) ok = Step(kDigiBadData);
        if (ok) answer = devkit::BufferText(line1 + "\t" + line2, answerSize);
    } else if (devkit::TakePrefix(command, "SET_DOPINFO:", payload)) {
        // Kept for the next loads: a setting that does not read or fit changes none of them.
        switch (ParseDigiSettings(payload, settings)) {
        case devkit::Fit::Fits: ok = true; break;
        case devkit::Fit::Malformed: lastError = kErrFormat; break;
        case devkit::Fit::Outside: lastError = kErrData; break;
        }
    } else if (devkit::TakePrefix(command, "SET_CONFIG:", payload)) {
        std::string line1, line2;
        const size_t tab = payload.find('\t');
        // Without a TAB both lines stay empty and are still written to the scale.
        if (tab != std::string::npos) {
            line1 = std::string(CutTo(payload.substr(0, tab), kShopKept));
            line2 = std::string(CutTo(payload.substr(tab + 1), kShopKept));
        }
        // Five exchanges in a row: the shop lines, three captions and the layout. The first
        // failure stops the rest, and what was already written stays on the scale.
        ok = Step(Exchange(DigiShopFrame(line1, line2))) && Step(WriteLabelFormat());
    } else {
        lastError = kErrNotSupported;
    }
    Disconnect();
    return ok;
}
