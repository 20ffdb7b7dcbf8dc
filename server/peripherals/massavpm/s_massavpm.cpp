/*
 * Runs the VPM scale as a device of the server: it loads the goods as one file and reads or writes
 * the label texts and layouts. Each operation starts with Begin, which probes the scale and
 * connects in TCP mode, and ends by disconnecting. For a load, the rows are first collected
 * through SendPlu into m_goodsFile, then written in blocks, and only then are their marks cleared.
 * Link results pass through Step, which keeps them in lastError for GetErrorText.
 */
#include "server/peripherals/massavpm/s_massavpm.h"

#include <new>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_number.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/scale_goods.h"
#include "server/sql/sql_records.h"

namespace {

// Interface 1 in the equipment record selects TCP; any other value selects the serial line.
CDeviceRegistrar g_registrar(CSMassaVPM::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSMassaVPM>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.interface == 1);
});

constexpr size_t kReadRoom = 1100;
constexpr size_t kConfigAnswer = 200;

}  // namespace

CSMassaVPM::CSMassaVPM(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool tcp)
    : ICashReg(eqId, sectionId, penny, eqMode), CMassaVPM(tcp, m_port) {}

// The socket's and the port's threads call into this class: they end before anything of it goes.
CSMassaVPM::~CSMassaVPM() { Shutdown(); }

std::string CSMassaVPM::GetName() { return "Весы \"Масса-К\" (ВПМ)"; }

void CSMassaVPM::OnError(const char* text) {
    if (text) LogPrint("[Весы \"Масса-К\"] %s", text);
}

std::string CSMassaVPM::GetErrorText() {
    // The cases below cover positive codes, the results of the link; zero and negative ones get
    // the general text.
    if (lastError <= 0) return ICashReg::GetErrorText();
    switch (lastError) {
    case kVpmReadFailed: return "Ошибка чтения файла";
    case kVpmBadRecord: return "Неверный номер записи";
    case kVpmWriteFailed: return "Ошибка записи файла";
    case kVpmBadType: return "Неверный тип файла";
    case kVpmNoMemory: return "Ошибка выделения памяти";
    case kVpmOverflow: return "Переполнение буфера записи";
    // A spoiled frame reads the same as a refused command here, but ReadFile treats the two
    // differently.
    case kVpmCommandError:
    case kVpmBadCheck: return "Ошибка команды";
    case kVpmBadFormat: return "Неверный формат ответа";
    case kVpmBadLength: return "Неверная длина ответа";
    case kVpmClosed: return "Связь с оборудованием прервана";
    case kVpmSendFailed: return "Ошибка передачи данных";
    case kVpmNoAnswer: return "Оборудование не отвечает";
    default: return "Неизвестная ошибка";
    }
}

void CSMassaVPM::GetInfo(std::string& info, size_t size, int& flag) {
    // In TCP mode the probe goes by UDP, so no connection is opened for it. If it fails, info and
    // flag stay as the caller set them.
    lastError = Probe();
    if (lastError != kVpmOk) return;
    info = devkit::BufferText("Модель: ВПМ", size);
    flag = 1;
}

// Success is stored too, so a good step clears the error of an earlier one.
bool CSMassaVPM::Step(int result) {
    lastError = result;
    return result == kVpmOk;
}

// The probe comes first, so a silent scale is reported with the probe's own code before any
// connection is tried. A failed connection is reported as no answer.
bool CSMassaVPM::Begin() {
    if (!Step(Probe())) return false;
    if (tcpMode && state != kConnected && !Connect()) return Step(kVpmNoAnswer);
    return true;
}

// The argument is ignored: the scale takes the goods as a whole file, so a load always builds all
// of it. Every failure falls through to the clean-up at the end, which frees the buffer and closes
// the connection.
bool CSMassaVPM::LoadPlu(bool) {
    lastError = 0;
    bool ok = Begin();
    if (ok && !sql) ok = Step(kErrSql);
    if (ok) {
        try {
            // The whole limit is reserved at once, so a lack of memory shows here as an error
            // code. SendPlu never grows the file past this size, so appending does not allocate
            // again.
            m_goodsFile.reserve(kVpmGoodsFileLimit);
        } catch (const std::bad_alloc&) {
            ok = Step(kVpmNoMemory);
        }
    }
    if (ok) {
        // The marks go only once the file is on the scale: the rows are not there before.
        std::vector<int> delivered;
        m_building = true;
        ok = sql->SendOfflinePlu(this, kCapacity, false, false, &delivered);
        m_building = false;
        // The order matters: if the upload stops halfway, the marks stay and the rows remain due
        // for the next load.
        ok = ok && Upload() && sql->ClearOfflinePluMarks(this, delivered);
    }
    m_goodsFile.clear();
    m_goodsFile.shrink_to_fit();
    if (tcpMode) Disconnect();
    return ok;
}

// The block count is rounded up: 2500 bytes give 3 blocks of 1024, 1024 and 452 bytes, numbered
// from 1. The file limit makes 1900 blocks, which fits the 16-bit fields. An empty file gives no
// blocks and succeeds without writing.
bool CSMassaVPM::Upload() {
    const size_t blocks = (m_goodsFile.size() + kVpmBlockSize - 1) / kVpmBlockSize;
    for (size_t i = 1; i <= blocks; ++i) {
        const std::string_view block = std::string_view(m_goodsFile).substr((i - 1) * kVpmBlockSize, kVpmBlockSize);
        if (!Step(WriteFileBlock(kVpmGoodsFile, uint16_t(i), uint16_t(blocks), block))) return false;
        // Progress that cannot be delivered stops the upload, and LoadPlu then leaves the marks in
        // place.
        if (!SendProgress(connection, int(i), int(blocks))) return Step(kErrSocket);
    }
    return true;
}

bool CSMassaVPM::SendPlu(const OfflinePluRecord& row) {
    // Outside LoadPlu there is no file to add to, so the row is accepted and nothing is sent.
    if (!m_building) return true;
    const devkit::ScaleTexts texts = devkit::GoodsTexts(row, kVpmNameWidth, kVpmLineCount, kVpmLineWidth, false);
    VpmGoods g;
    g.name1 = texts.name1;
    g.name2 = texts.name2;
    g.lines = texts.lines;
    uint64_t code = 0;
    devkit::ParseDigits(row.plu, code);
    // The code must fit a signed 32-bit number, although the record's field is four bytes wide.
    if (code > 0x7FFFFFFF) return devkit::RefuseCode(*this, row.plu);
    // Values beyond their fields would reach the scale as other goods or prices.
    if (!devkit::ScalePrice(*this, row, UINT32_MAX, g.price) || row.npp < 0) {
        lastError = kErrData;
        return false;
    }
    g.npp = uint32_t(row.npp);
    g.itemCode = uint32_t(code);
    g.piece = row.sq == 1;
    g.bestBefore = row.bestBefore;
    g.bDays = row.bDays;
    const std::string record = VpmGoodsRecord(g);
    // Checked before appending, so the file never holds part of a record.
    if (m_goodsFile.size() + record.size() > kVpmGoodsFileLimit) return Step(kVpmOverflow);
    m_goodsFile += record;
    return true;
}

bool CSMassaVPM::WriteFile(uint8_t type, const std::string& data) { return Step(WriteFileBlock(type, 1, 1, data)); }

// A refused read or command counts as an empty file, so settings can be read from a scale that has
// none yet. A bad check value is not among these codes and fails the read.
bool CSMassaVPM::ReadFile(uint8_t type, std::string& data) {
    const int result = ReadFileBlock(type, kReadRoom, data);
    if (result == kVpmReadFailed || result == kVpmCommandError) {
        data.clear();
        return true;
    }
    return Step(result);
}

bool CSMassaVPM::GetConfig(std::string& answer, size_t answerSize) {
    std::string messages, templates, layouts;
    if (!ReadFile(kVpmMessageFile, messages) || !ReadFile(kVpmTemplateFile, templates) ||
        !ReadFile(kVpmLayoutFile, layouts))
        return false;
    // A record takes 32 bytes, so the size is tested before each text is cut out; a missing one
    // becomes an empty text.
    const std::string text1 = templates.size() >= 32 ? devkit::FieldText(std::string_view(templates).substr(6, 26)) : "";
    const std::string text2 = templates.size() >= 64 ? devkit::FieldText(std::string_view(templates).substr(38, 26)) : "";
    int index = -1;
    // The length in byte 7 becomes the index SetConfig takes: 30, 40 and 60 give 0, 1 and 2.
    // Another length is returned as it is, and -1 means that no layout was read.
    if (layouts.size() > 8) {
        index = devkit::Byte(layouts, 7);
        index = index == 30 ? 0 : index == 40 ? 1 : index == 60 ? 2 : index;
    }
    // Empty texts stay empty: each field keeps its place between the TABs.
    const std::string text =
        Format("%s\t%s\t%s\t%d", VpmShopText(messages).c_str(), text1.c_str(), text2.c_str(), index);
    answer = devkit::BufferText(CutTo(text, kConfigAnswer), answerSize);
    return true;
}

// Each file is written only if its fields were given. Both templates share one file, so a second
// field without a third writes neither. A failed write stops here, and files already written stay
// on the scale.
bool CSMassaVPM::SetConfig(const std::vector<std::string>& tokens, long long index) {
    if (tokens.size() < 1) return true;
    if (!WriteFile(kVpmMessageFile, VpmMessageFile(tokens[0]))) return false;
    if (tokens.size() < 3) return true;
    if (!WriteFile(kVpmTemplateFile, VpmTemplateFile(tokens[1], tokens[2]))) return false;
    if (tokens.size() < 4) return true;
    static const int lengths[] = {30, 40, 60};
    return WriteFile(kVpmLayoutFile, index >= 0 && index <= 2 ? VpmLayoutFile(lengths[index]) : std::string());
}

bool CSMassaVPM::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    answer.clear();
    std::string payload;
    const bool get = command == "GET_CONFIG";
    const bool set = !get && devkit::TakePrefix(command, "SET_CONFIG:", payload);
    if (!get && !set) {
        lastError = kErrNotSupported;
        return false;
    }
    const std::vector<std::string> tokens = devkit::TabTokens(payload);
    // The label-length index is read before the scale is asked anything: any number other than
    // 0 to 2 writes the layouts empty, but what is no number is refused.
    long long index = 0;
    // Only the fourth field is a number, so shorter commands skip this test and leave index
    // unused.
    if (set && tokens.size() > 3 && !devkit::CommandNumber(*this, tokens[3], devkit::kAnyWholeField, kErrData, index))
        return false;
    bool ok = Begin();
    if (ok) ok = get ? GetConfig(answer, answerSize) : SetConfig(tokens, index);
    if (tcpMode) Disconnect();
    return ok;
}
