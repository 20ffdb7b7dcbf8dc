#include "server/peripherals/mettler/s_mettler.h"

#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/scale_goods.h"
#include "server/devkit/direct_answers.h"
#include "server/sql/sql_records.h"

namespace {

CDeviceRegistrar g_registrar(CSMettler::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSMettler>(row.eqId, row.sectionId.c_str(), penny, row.mode);
});

constexpr uint64_t kMaxItemCode = 9999999999999;  // 13 digits
constexpr size_t kBarcodeKept = 13;
constexpr size_t kConfigAnswer = 92;
constexpr uint8_t kLabelFields = 5;

// A text of an answer's data from byte 2 up to its first zero byte, cut to width.
std::string AnswerField(const std::string& data, size_t width) {
    if (data.size() <= 2) return {};
    return std::string(CutTo(devkit::FieldText(std::string_view(data).substr(2)), width));
}

}  // namespace

CSMettler::CSMettler(int eqId, const char* sectionId, int penny, uint8_t eqMode)
    : ICashReg(eqId, sectionId, penny, eqMode), CMettler(m_port) {}

// The socket's thread calls into this class: it ends before anything of it goes.
CSMettler::~CSMettler() { Shutdown(); }

std::string CSMettler::GetName() { return "Весы \"Mettler Toledo\""; }

void CSMettler::OnError(const char* text) {
    if (text) LogPrint("[Весы \"Mettler Toledo\"] %s", text);
}

std::string CSMettler::GetErrorText() {
    switch (lastError) {
    case kMettlerClosed: return "Связь с весами прервана";
    case kMettlerOverflow: return "Переполнение буфера приема";
    case kMettlerBadData: return "Приняты ошибочные данные";
    case kMettlerLinkError: return "Ошибка связи с весами";
    case kMettlerBusy: return "Необходимо дождаться выполнения предыдущей команды";
    case kMettlerTimeout: return "Тайм-аут приема";
    case kMettlerBadCrc: return "Ошибка контрольной суммы";
    default: return lastError <= 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

void CSMettler::GetInfo(std::string& info, size_t size, int& flag) {
    const int result = Exchange(kMettlerInfo, kMettlerRead, std::string{0x01, 0x00});
    Disconnect();
    flag = result == kMettlerOk ? 1 : 0;
    if (flag) info = devkit::BufferText("METTLER", size);
}

bool CSMettler::Step(int result) {
    lastError = result;
    return result == kMettlerOk;
}

bool CSMettler::LoadPlu(bool markedOnly) {
    devkit::CDirectAnswers direct(*this, m_gate);
    lastError = 0;
    // A full load starts from an empty goods memory. A scale that does not confirm the clear is
    // not loaded: nothing would be known to have reached it, and every mark stays.
    bool ok = markedOnly || Step(Exchange(kMettlerGoods, kMettlerClear, std::string(kMettlerClearSize, '\0')));
    if (ok && sql)
        ok = sql->SendOfflinePlu(this, kCapacity, markedOnly);
    else if (ok)
        ok = Step(kErrSql);
    Disconnect();
    return ok;
}

bool CSMettler::SendPlu(const OfflinePluRecord& row) {
    // The scale has one name line: the second name line is dropped.
    const devkit::ScaleTexts texts =
        devkit::GoodsTexts(row, kMettlerNameWidth, kMettlerLineCount, kMettlerLineWidth, false);
    std::string lines[kMettlerLineCount];
    for (size_t i = 0; i < texts.lines.size(); ++i) lines[i] = texts.lines[i];
    MettlerGoods goods;
    goods.name = texts.name1;
    bool hasText = false;
    for (const std::string& line : lines) hasText = hasText || !line.empty();
    uint64_t code = 0;
    devkit::ParseDigits(row.plu, code);
    uint64_t days = 0;
    const bool datesFit = devkit::ShelfDays(row, days);
    if (code > kMaxItemCode) return devkit::RefuseCode(*this, row.plu);
    // Values beyond their fields would reach the scale as other goods, prices, days or texts.
    if (!devkit::ScalePrice(*this, row, UINT32_MAX, goods.price) || row.npp < 0 ||
        !datesFit || days > 0xFFFF || (hasText && row.npp > 0xFFFF)) {
        lastError = kErrData;
        return false;
    }
    goods.npp = uint32_t(row.npp);
    goods.itemCode = code;
    goods.piece = row.sq > 0.001;
    goods.shelfDays = uint16_t(days);
    if (hasText) {
        if (!Step(Exchange(kMettlerText, kMettlerWrite, MettlerTextData(uint16_t(row.npp), lines)))) return false;
        goods.textBlock = uint16_t(row.npp);
    }
    if (!Step(Exchange(kMettlerGoods, kMettlerWrite, MettlerGoodsData(goods)))) return false;
    // Without its index record the scale does not find the item: unconfirmed, it keeps its mark.
    if (row.npp < 256 && !Step(Exchange(kMettlerGoodsIndex, kMettlerWrite, MettlerIndexData(uint8_t(row.npp)))))
        return false;
    return true;
}

bool CSMettler::GetConfig(std::string& answer, size_t answerSize) {
    std::string shop, barcode;
    if (!Step(Exchange(kMettlerShop, kMettlerRead, std::string{0x01, 0x00}, &shop))) return false;
    if (!Step(Exchange(kMettlerBarcode, kMettlerRead, std::string(1, char(0x01)), &barcode))) return false;
    // An empty field goes as one blank: the reader takes a run of TABs for one separator.
    const std::string text = devkit::AnswerText(devkit::FromOem(AnswerField(shop, kMettlerShopWidth))) + "\t" +
                             devkit::AnswerText(AnswerField(barcode, kMettlerBarcodeWidth));
    answer = devkit::BufferText(CutTo(text, kConfigAnswer), answerSize);
    return true;
}

bool CSMettler::SetConfig(const std::string& payload) {
    const std::vector<std::string> tokens = devkit::TabTokens(payload);
    if (tokens.size() > 0 && !Step(Exchange(kMettlerShop, kMettlerWrite, MettlerShopData(tokens[0])))) return false;
    if (tokens.size() > 1 &&
        !Step(Exchange(kMettlerBarcode, kMettlerWrite, MettlerBarcodeData(std::string(CutTo(tokens[1], kBarcodeKept))))))
        return false;
    if (!Step(WriteLabelLayout())) return false;
    // Every field record is tried, and any that failed fails the command: the label would be
    // left short of a field.
    int first = kMettlerOk;
    for (uint8_t n = 1; n <= kLabelFields; ++n) {
        const int result = Exchange(kMettlerLabelField, kMettlerWrite, MettlerLabelFieldData(n));
        if (first == kMettlerOk) first = result;
    }
    return Step(first);
}

bool CSMettler::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    answer.clear();
    std::string payload;
    bool ok = false;
    if (command == "GET_CONFIG") {
        ok = GetConfig(answer, answerSize);
    } else if (devkit::TakePrefix(command, "SET_CONFIG:", payload)) {
        ok = SetConfig(payload);
    } else {
        lastError = kErrNotSupported;
        return false;
    }
    Disconnect();
    return ok;
}
