/*
 * Makes the scale a device of the server: it reads the equipment row's settings, reports the
 * scale's identification and loads goods into it. LoadPlu wraps the whole load in one log-on
 * session and passes this device to the SQL manager; SendPlu turns one goods row into a goods
 * record and, if needed, a text block. A bad row is marked by kErrData in lastError, which LoadPlu
 * keeps apart from exchange failures.
 */
#include "server/peripherals/aclas/s_aclas.h"

#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/scale_goods.h"
#include "server/devkit/direct_answers.h"
#include "server/sql/sql_records.h"

namespace {

std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const std::vector<std::string> f = AclasInfoFields(row.eqInfo);
    auto field = [&](size_t i, long long hi) {
        return i < f.size() ? uint8_t(settings.InfoPart(f[i], 0, hi)) : uint8_t(0);
    };
    const AclasSettings info{field(0, MaxOfDigits(2)), field(1, MaxOfDigits(2)), field(2, MaxOfBits(8)),
                             field(3, MaxOfBits(8))};
    // Asked only after all four fields have been read; a row that does not fit gives no device. A
    // missing field counts as 0.
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSAclas>(row.eqId, row.sectionId.c_str(), penny, row.mode, info);
}
CDeviceRegistrar g_registrar(CSAclas::kEqType, Make);

// These limits are the largest numbers that fit the BCD fields of AclasRecord: 4 bytes for the
// price, 3 for npp, 5 for the item code.
constexpr uint64_t kMaxPrice = 99999999;
constexpr uint64_t kMaxNpp = 999999;
constexpr uint64_t kMaxItemCode = 9999999999;

// Both bounds go low byte first: 1024 and 2047 become 00 04 FF 07.
std::string Range(uint16_t first, uint16_t last) {
    std::string d;
    devkit::PutLittleEndian(d, first, 2);
    devkit::PutLittleEndian(d, last, 2);
    return d;
}

}  // namespace

CSAclas::CSAclas(int eqId, const char* sectionId, int penny, uint8_t eqMode, const AclasSettings& settings)
    : ICashReg(eqId, sectionId, penny, eqMode), CPinnacle(m_port), m_settings(settings) {}

// Called here as well as in the base destructor, while this class's overrides, such as OnError,
// are still in place.
CSAclas::~CSAclas() { Shutdown(); }

std::string CSAclas::GetName() { return "Весы \"Aclas LS-2615E\""; }

void CSAclas::OnError(const char* text) {
    if (text) LogPrint("[Весы \"Aclas LS-2615E\"] %s", text);
}

std::string CSAclas::GetErrorText() {
    return lastError < 0 ? ICashReg::GetErrorText() : "Ошибка обмена с весами";
}

void CSAclas::GetInfo(std::string& info, size_t size, int& flag) {
    if (!LogOn()) {
        flag = 0;
        return;
    }
    const std::string ident = Identify();
    if (!ident.empty()) {
        info = devkit::BufferText(ident, size);
        flag = 1;
    }
    LogOff();
}

// Only a full load sends the two range requests, and the goods follow only if both are
// acknowledged. After a successful log-on the session is logged off whatever happened, and the
// result depends on lastError alone.
bool CSAclas::LoadPlu(bool markedOnly) {
    devkit::CDirectAnswers direct(*this, m_gate);
    if (!LogOn()) return false;
    lastError = 0;
    if (!markedOnly && !(Request(kAclasSession, kAclasRange, Range(1024, 2047)) &&
                         Request(kAclasSession, kAclasRange, Range(512, 767)))) {
        lastError = kExchangeFailed;
    } else if (!sql || !sql->SendOfflinePlu(this, kCapacity, markedOnly)) {
        // A row refused for its data keeps that reason; every other failure is the exchange's.
        if (lastError != kErrData) lastError = kExchangeFailed;
    }
    LogOff();
    return lastError == 0;
}

bool CSAclas::SendPlu(const OfflinePluRecord& row) {
    AclasPlu plu;
    std::vector<std::string> lines;
    if (row.info.empty()) {
        plu.name = std::string(CutTo(row.pluName, 60));
    } else {
        std::vector<std::string> pieces = devkit::SplitPieces(row.info, '\r', 10, false);
        for (std::string& p : pieces) p = std::string(CutTo(p, 60));
        plu.name = pieces[0];
        // Piece 0 is the name and piece 1 is not sent. Pieces 2 to 9 match the eight line slots of
        // AclasTextBlock.
        for (size_t i = 2; i < pieces.size(); ++i) lines.push_back(pieces[i]);
        plu.hasText = true;
    }
    plu.piece = row.sq == 1;
    uint64_t days = 0;
    uint64_t code = 0;
    // If the code does not parse as a number, it passes only when it has no digit at all.
    const bool codeFits = devkit::ParseDigits(row.plu, code) ? code <= kMaxItemCode
                                                            : row.plu.find_first_of("0123456789") == std::string::npos;
    if (!codeFits) return devkit::RefuseCode(*this, row.plu);
    // Numbers beyond their fields would reach the scale cut to other goods, prices or texts.
    if (!devkit::ScalePrice(*this, row, kMaxPrice, plu.price) || row.npp < 0 ||
        uint64_t(row.npp) > kMaxNpp || (plu.hasText && row.npp > 0xFFFF) ||
        !devkit::ShelfDays(row, days) || days > 0xFFFF) {
        // With a text, npp must also fit 16 bits, as it is the text request's sub-code: 70000
        // would turn into 4464 there. Without one, 70000 is accepted.
        lastError = kErrData;
        return false;
    }
    plu.npp = uint32_t(row.npp);
    plu.itemCode = code;
    plu.shelfDays = uint16_t(days);
    // The goods record goes first, and its failure skips the text. lastError stays untouched here,
    // so LoadPlu reports a failed exchange.
    if (!Request(kAclasGoods, 0, AclasRecord(plu, m_settings))) return false;
    if (!plu.hasText) return true;
    return Request(kAclasText, uint16_t(plu.npp), AclasTextBlock(lines));
}
