/*
 * Answers the register's goods requests from the database and stores its sales and receipt closes
 * there. The dispatchers parse a frame with their base class, then call LookupGoods, StoreSale or
 * StoreClose on the device; false from these leaves the request unanswered. LookupGoods leaves the
 * goods in the shared conversation state, from which StoreSale takes code and price, so a look-up
 * must come before the sale it belongs to. StoreClose ends the receipt that the sale records built
 * up.
 */
#include "server/registers/mercury112/s_mercury112.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"

using devkit::Byte;

namespace {

constexpr int kNoticeReceiptBegins = devkit::kNoticeReceiptOpen;
constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;

constexpr uint8_t kDocumentReturn = 1;
constexpr uint8_t kDocumentService = 2;

// Kinds of a sale record (high nibble of byte 7).
constexpr uint8_t kCancelLast = 0x10, kNegative = 0x90, kReceiptStart = 0xA0, kCashIn = 0xD0, kCashOut = 0xE0;
// The quantity ends at byte 22 and the check is byte 23. A close frame has the payment kind at 7,
// the ticket number at 8 and 9 and the check at 10.
constexpr size_t kSaleFrame = 24;    // up to the quantity and the check
constexpr size_t kCloseFrame = 11;

// The register's number goes into 32 bits of every frame: a wider one would be another register's.
template <class Device>
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto number = uint32_t(settings.FactoryNumber(0, MaxOfBits(32)));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<Device>(row.eqId, row.sectionId.c_str(), penny, row.mode, number);
}
CDeviceRegistrar g_vm8101(10, Make<CSMercury112>);
CDeviceRegistrar g_vm8105(35, Make<CSMercury140>);

}  // namespace

// Devices keep a reference to their model, not a copy, so these objects must outlive them.
const Mercury112Model CSMercury112::kVM8101{10, "КСА \"Меркурий ВМ8101\"", "Меркурий ВМ8101"};
const Mercury112Model CSMercury112::kVM8105{35, "КСА \"Меркурий ВМ8105\"", "Меркурий ВМ8105"};

// ---- dispatchers --------------------------------------------------------------------------------

CSMercury112PluDispatcher::CSMercury112PluDispatcher(CSMercury112* device)
    : CMercury112PluDispatcher(device), m_device(device) {}

bool CSMercury112PluDispatcher::Dispatch(std::string_view frame) {
    // The base call comes first because it fills letter and code, which the next line needs. The
    // request answered with zeros needs no database and is answered even without a connection.
    CMercury112PluDispatcher::Dispatch(frame);
    return letter == kMercZeros || m_device->LookupGoods(*this);
}

CSMercury112HistoryDispatcher::CSMercury112HistoryDispatcher(CSMercury112* device)
    : CMercury112HistoryDispatcher(device), m_device(device) {}

bool CSMercury112HistoryDispatcher::Dispatch(std::string_view frame) {
    CMercury112HistoryDispatcher::Dispatch(frame);
    if (letter == kMercSale) return m_device->StoreSale(frame);
    if (letter == kMercClose) return m_device->StoreClose(frame);
    return true;
}

// ---- device -------------------------------------------------------------------------------------

CSMercury112::CSMercury112(int eqId, const char* sectionId, int penny, uint8_t eqMode,
                           uint32_t registerNumber, const Mercury112Model& model)
    : ICashReg(eqId, sectionId, penny, eqMode), CMercury112(m_port, registerNumber), m_model(model) {
    pluDispatcher = std::make_unique<CSMercury112PluDispatcher>(this);
    historyDispatcher = std::make_unique<CSMercury112HistoryDispatcher>(this);
}

CSMercury112::~CSMercury112() = default;

std::string CSMercury112::GetName() { return m_model.name; }

void CSMercury112::FrameCame() {
    // The first frame gives the conversation its identity, the register number as text; later
    // frames only mark that the register spoke. Number 0 gives an empty identity.
    if (!m_talk.Heard()) m_talk.Answered(number == 0 ? std::string() : Format("%u", unsigned(number)));
    else m_talk.Spoke();
}

void CSMercury112::OnError(const char* text) {
    LogPrint("[%s (%d)] %s", m_model.logPrefix, int(number), text ? text : "");
}

bool CSMercury112::LookupGoods(CSMercury112PluDispatcher& goods) {
    if (!sql || !sql->IsConnected()) return false;
    PluRecord p;
    double q = 1;
    // False means the query failed and the register gets no answer. Goods that do not exist leave
    // p.plu empty instead, and that is answered, with a cleared code and price.
    if (!sql->GetPlu(goods.code.c_str(), sectionId.c_str(), &q, &p)) return false;
    // The answer's price is 32 bits: a wider one would wrap into another price, so such goods are
    // answered as not found.
    int64_t price = 0;
    if (!p.plu.empty() &&
        !devkit::GoodsMoney(*this, p.plu, devkit::GoodsValue::Price, p.salePrice, devkit::BitsField(32), price))
        p = PluRecord{};
    {
        auto talk = Talk().Lock();
        talk->goods = p;
        // The state is overwritten even when nothing was found, so a sale after a failed look-up
        // cannot take the goods of an earlier one. The inner block releases the lock before the
        // answer is filled in.
        talk->quantity = q;
        talk->saleDue = !p.plu.empty();
    }
    if (p.plu.empty()) {
        goods.Clear();
        return true;
    }
    goods.name = p.pluName.substr(0, kMercNameWidth);
    goods.price = uint32_t(price);
    goods.goodsByte = p.department;
    return true;
}

bool CSMercury112::StoreSale(std::string_view f) {
    if (!sql || !sql->IsConnected() || f.size() < kSaleFrame) return false;
    const uint8_t kind = Byte(f, 7) & 0xF0;
    const std::string factory = Format("%u", unsigned(number));
    if (kind == kCancelLast) {
        WriteEvent(kEventStorno, factory, nullptr, nullptr);
        // Removes the open line and opens the one before it again, so the receipt stands as it did
        // before the cancelled line.
        return sql->DeleteOpenTicketRows(eqId, sectionId.c_str(), 0, ReceiptOwner::WholeRow()) && sql->ReopenLastTicketRow(eqId);
    }
    // A receipt start does not return here: the same record goes on below and is stored as the
    // first line.
    if (kind == kReceiptStart) {
        NotifyLinked(kNoticeReceiptBegins, nullptr);
        HistoryRecord none;
        // Rows an interrupted receipt left open are closed before the new one starts.
        if (!sql->UpdateHistory(this, 0, &none, true, false, 0, ReceiptOwner::WholeRow())) return false;
    }
    const bool cash = kind == kCashIn || kind == kCashOut;
    double amount = double(devkit::ReadBigEndian(f, 15, 4));
    if (penny) amount /= 100;
    // The quantity comes in thousandths: 1500 is 1.5. A cash movement has no quantity, so r
    // becomes a bare sign that makes money paid in positive and money paid out negative.
    double r = double(devkit::ReadBigEndian(f, 19, 4)) / 1000;
    if (kind == kNegative) r = -r;
    if (cash) r = kind == kCashIn ? 1 : -1;
    const Mercury112State looked = Talk().Copy();
    const PluRecord& goods = looked.goods;
    // Without goods from the look-up, or with 0xFF in byte 11, the line is stored without a code
    // and its sum comes from the record's own amount instead of the goods' sale price.
    const bool withGoods = !cash && Byte(f, 11) != 0xFF && !goods.plu.empty();
    HistoryRecord row;
    row.sFlag = cash ? "" : "+";
    // The frame gives only hour and minute; the day is the server's.
    row.hDate = LocalNow();
    row.hDate.hour = Byte(f, 9);
    row.hDate.minute = Byte(f, 10);
    row.hDate.second = 0;
    row.department = Byte(f, 8);
    row.factoryNumber = factory;
    // The look-up's quantity multiplies the register's: 6 and 2 give 12, which is also what leaves
    // the stock.
    row.q = cash ? 0 : looked.quantity * r;
    if (withGoods) {
        row.plu = goods.plu;
        row.price = goods.salePrice;
        row.summa = goods.salePrice * r;
    } else {
        row.summa = amount * r;
    }
    int notice = kNoticeLine;
    if (cash) {
        row.operationType = devkit::kOperationCash;
        row.documentType = kDocumentService;
        notice = devkit::kNoticeCash;
    } else {
        row.operationType = devkit::kOperationSale;
    }
    if (withGoods && !sql->DecreasePluStock(row.q, row.plu.c_str(), sectionId.c_str())) return false;
    // Undoes the stock change and returns false. The register repeats a record that got no answer,
    // so without this the same sale would be taken from stock again.
    const auto giveBack = [&] {
        if (withGoods) sql->DecreasePluStock(-row.q, row.plu.c_str(), sectionId.c_str());
        return false;
    };
    if (!sql->CloseTicketRows(eqId, 0, ReceiptOwner::WholeRow())) return giveBack();
    if (!sql->InsertHistory(this, notice, &row)) return giveBack();
    // The looked-up goods stay in the state, so further sale records can use them without a new
    // look-up. Cash movements are not receipt lines and leave the state alone.
    if (!cash) {
        auto talk = Talk().Lock();
        talk->saleDue = false;
        talk->lines = true;
    }
    return true;
}

bool CSMercury112::StoreClose(std::string_view f) {
    if (!sql || !sql->IsConnected() || f.size() < kCloseFrame) return false;
    const uint8_t kind = Byte(f, 7);
    HistoryRecord close;
    // Kind 0 stays 0, kind 1 becomes 2, and other kinds become 1.
    close.paymentType = kind == 0 ? 0 : kind == 1 ? 2 : 1;
    close.ticketNumber = Format("%d", int(devkit::ReadBigEndian(f, 8, 2)));
    double total = 0;
    // The total is taken before UpdateHistory closes the receipt's rows; a negative one marks the
    // receipt as a return.
    sql->GetTicketTotal(eqId, &total, 0, ReceiptOwner::WholeRow());
    if (total < 0) close.documentType = kDocumentReturn;
    if (!sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, ReceiptOwner::WholeRow())) return false;
    Talk().Lock()->lines = false;
    return true;
}
