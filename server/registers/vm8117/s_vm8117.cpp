/*
 * Drives two cash register models over one protocol: loads goods and clients into them, answers
 * the lookups they make during a sale, prints receipts and reports on command, and stores the
 * receipt records they send. A command is a class byte, a type byte and its fields, sent through
 * Exchange; a result other than kOk usually reaches the caller as false, with the code kept in
 * lastError by Fail. Bulk data travels either record by record or, in block mode, as one file
 * gathered in m_block during a walk over the database. The lookup handlers and the record import
 * use sql under m_sqlLock and take the Talk() lock inside it, so that order has to be kept. Loads
 * and history reads first make sure that the register's identity is known.
 */
#include "server/registers/vm8117/s_vm8117.h"

#include <climits>
#include <cmath>
#include <ctime>

#include "common/format.h"
#include "common/logger.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/online_payment.h"
#include "server/sql/server_sql_flags.h"
#include "common/money.h"

using namespace std::chrono_literals;
using namespace vm8117;

namespace vm8117 {

namespace {

// Both tables hold the same 23 messages in the same order, so an index means the same on either
// model. Texts are padded to a fixed 20 characters here and 16 in the next table; a replacement
// has to keep that length.
const std::array<const char*, 23> kDialogue8117 = {
    "   ОШИБКА КЛИЕНТА   ", "       ОШИБКА       ", " ОПЕРАЦИЯ ЗАПРЕЩЕНА ", "      ВНИМАНИЕ      ",
    "ОШИБКА ОПРЕДЕЛЕН. БТ", "НЕТ ОПЕР. ДЛЯ ОТМЕНЫ", "     ПОЖАЛУЙСТА     ", "ВСТАВЬТЕ КРЕД. КАРТУ",
    "      СПАСИБО       ", "      ЖДИТЕ...      ", " ОПЛАТА ПРОИЗВЕДЕНА ", " ОТМЕНА ПРОИЗВЕДЕНА ",
    "  ПЕЧАТЬ КАРТ-ЧЕКА  ", "ПЕЧАТЬ РЕЕСТРА ЧЕКОВ", "  ПЕЧАТЬ  Z-ОТЧЕТА  ", "   СМЕНА  ЗАКРЫТА   ",
    " БИЗНЕС-ДЕНЬ ЗАКРЫТ ", "      КОД ПРИНЯТ    ", "     КОД ОТМЕНЕН    ", "   ПЕЧАТЬ  ОТЧЕТА   ",
    " ПЕЧАТЬ   ЗАВЕРШЕНА ", "  КОД  АВТОРИЗАЦИИ  ", " ОПЕРАЦИЯ ЗАВЕРШЕНА ",
};

const std::array<const char*, 23> kDialogue8119 = {
    " ОШИБКА КЛИЕНТА ", "     ОШИБКА     ", "ОПЕРАЦИЯ ЗАПРЕЩ.", "    ВНИМАНИЕ    ", "ОШИБКА ОПРЕД. БТ",
    "ОПЕР.ОТСУТСТВУЕТ", "   ПОЖАЛУЙСТА   ", "ВСТАВЬТЕ   КАРТУ", "    СПАСИБО     ", "    ЖДИТЕ...    ",
    "ОПЛАТА ПРОИЗВЕД.", "ОТМЕНА ПРОИЗВЕД.", "ПЕЧАТЬ КАРТ-ЧЕКА", "ПЕЧАТЬ   РЕЕСТРА", "ПЕЧАТЬ  Z-ОТЧЕТА",
    " СМЕНА  ЗАКРЫТА ", "БИЗН-ДЕНЬ ЗАКРЫТ", "   КОД ПРИНЯТ   ", "   КОД ОТМЕНЕН  ", " ПЕЧАТЬ  ОТЧЕТА ",
    "ПЕЧАТЬ ЗАВЕРШЕНА", "КОД  АВТОРИЗАЦИИ", "ОПЕРАЦИЯ ЗАВЕРШ.",
};

// ModelOf picks from this table by position, so the order of the rows matters. The log prefix is a
// format string that OnError fills with the factory number and then the text, in that order.
const Model kModels[] = {
    {41, "КСА \"ВМ 8117\"", "[ВМ 8117 (%08u)] %s", 18, 20, &kDialogue8117},
    {51, "КСА \"ВМ 8119\"", "[ВМ 8119 (%08u)] %s", 24, 16, &kDialogue8119},
};

// LoadPlu and LoadClients narrow the number of blocks to 16 bits, so a larger limit has to keep
// the limit divided by kBlock within 65535.
constexpr size_t kBlockLimit = 2097152;   // the file of one block-mode load
constexpr int kClearAttempts = 3;          // announcements of a file the register still holds

// eqInfo holds the three options, each a number that is 1 for on; a field left out or empty is off.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    // Interface 5 is the network one: the row's address is then the host and its baudRate column
    // serves as the port number. Otherwise the host stays empty and the port 0.
    const bool network = row.interface == 5;
    CRowSettings settings(row);
    const std::vector<std::string> fields = devkit::TabFields(row.eqInfo);
    std::array<bool, 3> options{};
    // Fields 1, 0, 1 give on, off, on. A row with fewer than three fields leaves the rest off, and
    // fields past the third are not read.
    for (size_t i = 0; i < options.size() && i < fields.size(); ++i)
        options[i] = settings.InfoPart(fields[i], LLONG_MIN, LLONG_MAX) == 1;
    // Asked after all options are read, so a single number that does not fit is enough for no
    // device to be made.
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSVM8117>(ModelOf(row.eqType), row.eqId, row.sectionId.c_str(), penny, row.mode,
                                      options, row.lockNal != 0, network ? EqAddressText(row) : std::string(),
                                      network ? row.baudRate : 0);
}

CDeviceRegistrar g_vm8117(41, Make);
CDeviceRegistrar g_vm8119(51, Make);

// The two-byte head of a command; callers append the fields behind it in the order the register
// expects.
std::string Message(uint8_t cls, uint8_t type) { return std::string{char(cls), char(type)}; }

// Records after which no receipt is open: a period begun, the Z report, a receipt cancelled or closed.
bool ReceiptEnds(uint8_t type) { return type == 2 || type == 3 || type == 5 || type == 6; }

}  // namespace

// A type other than 51 gets the first model, so the result is valid for an unknown type too.
const Model& ModelOf(int eqType) { return eqType == 51 ? kModels[1] : kModels[0]; }

}  // namespace vm8117

// CKormin is a base and is built before the members m_port and m_socket, so its constructor may
// keep the references it gets here but must not use the objects behind them yet.
CSVM8117::CSVM8117(const Model& model, int eqId_, const char* sectionId_, int penny_, uint8_t mode_,
                   const std::array<bool, 3>& options, bool cashLock, const std::string& hostText, int port)
    : ICashReg(eqId_, sectionId_, penny_, mode_),
      CKormin(m_port, m_socket, hostText, port),
      m_model(model),
      m_cashLock(cashLock),
      m_import(*this, Road::Link, [this](const std::string& text) { OnError(text.c_str()); }),
      m_port(this, uint32_t(Timeout(kTickKey, 1000ms).count())),
      m_socket(0, port, this) {
    m_socket.waitTimeout = uint32_t(Timeout(kTickKey, 1000ms).count());
    // What a work of another register's left open is settled once it ends.
    m_worker.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });

    // Several registers may use one port number; each socket takes only its register's datagrams.
    m_socket.shareUdpPort = true;
    lineWidth = model.lineWidth;
    columnWidth = model.columnWidth;
    m_option1 = options[0];
    m_option2 = options[1];
    // The third option counts only on a network line; on another line block mode stays off
    // whatever the row says. OnClock can still turn it off once the firmware is known.
    m_blockMode = options[2] && Network();
    if (sql && sql->IsConnected()) {
        // The client of each register's receipt under way, at a start: no register has said who
        // it is yet, so each is taken only by its own register once it has (OpenClientHeard).
        std::vector<std::string> numbers;
        // If the list of numbers cannot be read, the lookup goes on with just the empty number
        // added below.
        if (!sql->OpenRegisters(eqId, numbers)) numbers.clear();
        numbers.emplace_back();   // the rows without a number: a register without one
        std::lock_guard lock(m_openClientsLock);
        for (const std::string& number : numbers) {
            HistoryRecord filter;
            TicketRowRecord open;
            if (sql->FindTicketRows(eqId, &filter, &open, ReceiptOwner(number)) && open.found &&
                !open.clientCode.empty())
                m_openClients.emplace(number, open.clientCode);
        }
    }
    m_service = devkit::MakeOnlinePayment(*this, sectionId.c_str(), penny,
                                          [this](int fixedText, const std::string& r) { Show(fixedText, r); });
}

CSVM8117::~CSVM8117() {
    // No job starts from here on; the one under way ends at its next message.
    requestsInHand.Close();
    // The order matters: the link stops first, the worker is joined next, and the held reports are
    // taken last, while the members they need still exist. Members are destroyed only after this
    // body.
    StopLink();
    m_worker.Join();
    TakeHeldReports();
}

// The register says who it is by its factory number (03 00, with its clock), asked at the device's
// start and again after its line moved to another device file: what is kept for it goes on only
// then.
void CSVM8117::TakeOver(const LineSeat& seat) { m_talk.Seat(seat); }

void CSVM8117::LineChanged(const LineSeat& seat) { m_talk.Reseat(seat); }

// The settling hears the number first, and the open client is then looked up by the row number it
// gives back, the same form under which ImportRecord stores rows.
void CSVM8117::RegisterHeard(const std::string& number, bool askedAgain) {
    m_settle.Heard(number, askedAgain);
    OpenClientHeard(m_settle.RowNumber(number));
}

void CSVM8117::NamelessHeard() {
    // One register like any other: the rows it stores meanwhile are taken when it says its number.
    m_settle.Heard({});
    OpenClientHeard({});
}

// Hands a client found at the start to the conversation. The entry is moved out under
// m_openClientsLock and that lock is released before Talk() is locked, so the two are not held
// together. A client the conversation already has is left alone.
void CSVM8117::OpenClientHeard(const std::string& rowNumber) {
    std::string client;
    {
        std::lock_guard lock(m_openClientsLock);
        const auto kept = m_openClients.find(rowNumber);
        if (kept == m_openClients.end()) return;
        client = std::move(kept->second);
        m_openClients.erase(kept);   // once: a later receipt has its own client, or none
    }
    // A device made again went on with its predecessor's conversation, client and all.
    auto talk = Talk().Lock();
    if (talk->clientCode.empty()) talk->clientCode = client;
}

// Null and empty texts are dropped, so callers may pass on whatever GetErrorText or the import
// gives them.
void CSVM8117::OnError(const char* text) {
    if (!text || !*text) return;
    LogPrint(m_model.logPrefix, FactoryNumber(), text);
}

// Negative codes belong to the base class; zero and above are results of the register and have
// their own texts.
std::string CSVM8117::GetErrorText() {
    if (lastError < 0) return ICashReg::GetErrorText();
    return ResultText(lastError);
}

// Messages are counted from 1: index 1 is the first entry of the table and 23 the last. An index
// outside that range gives an empty string instead of reading past the array.
std::string CSVM8117::DialogueText(int index) const {
    if (index < 1 || index > 23) return {};
    return (*m_model.dialogue)[size_t(index - 1)];
}

// Returns false so that a caller can record the code and leave in one statement. Callers that pass
// log as false set lastError without a log line.
bool CSVM8117::Fail(int result, bool log) {
    lastError = result;
    if (log) OnError(GetErrorText().c_str());
    return false;
}

int64_t CSVM8117::Units(double amount) const { return devkit::MoneyToUnits(amount, penny != 0); }

// Asks the register for its clock and answers with the factory number in eight digits, cut to size
// - 1 characters to leave room for a terminator. Factory 1234 with size 5 gives "0000", and size 0
// gives an empty text. flag is 1 only if the register answered.
void CSVM8117::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    uint32_t factory = 0;
    if (ReadClock(&factory) == kOk) {
        info = Format("%08u", factory).substr(0, size ? size - 1 : 0);
        flag = 1;
    } else {
        // A register that does not answer may have been replaced, so its identity is dropped and
        // FactoryFirst will ask again before the next load.
        ClearIdentity();
    }
    OnClock();
}

// Turns block mode off for kind 1 with firmware 0x10. It has to run after the clock was read and
// before BlockMode() is asked, or a load could take the wrong road; nothing here turns the mode on
// again.
void CSVM8117::OnClock() {
    if (DeviceKind() == 1 && FirmwareVersion() == 0x10) m_blockMode = false;
}

// What is kept for a register is its own only once it has said its number.
bool CSVM8117::FactoryFirst() {
    // A known identity costs no message. Otherwise the clock is read, whose answer carries the
    // number, and the caller gives up if that fails.
    if (IdentityKnown()) return true;
    const int r = ReadClock();
    if (r != kOk) return Fail(r);
    OnClock();
    return true;
}

// Brings the register into a state where a command can follow. money is true for receipts and cash
// operations, which may need the clock set first, and false for reports and the drawer sum. Errors
// are stored but not logged here.
bool CSVM8117::PrepareRegister(bool money) {
    // Version 0 means the register has not been heard yet. The version has to be known before the
    // choice between the two forms of SetClock below.
    if (FirmwareVersion() == 0) {
        if (int r = ReadClock(); r != kOk) return Fail(r, false);
    }
    if (int r = ReadStatus(); r != kOk) return Fail(r, false);
    const uint16_t status = StatusWord();
    // With bit 0x8000 clear, a money operation sets the clock first. Firmware below 0x40 gets the
    // call without a clock value, later firmware gets the one RegisterClock returns.
    if (!(status & 0x8000) && money) {
        Clock clock = RegisterClock();
        const int r = FirmwareVersion() < 0x40 ? SetClock(nullptr) : SetClock(&clock);
        if (r != kOk) return Fail(r, false);
    }
    // This tests the status read before the clock was set; it is not read again in between.
    if (status & 0x4000) {
        if (int r = Exchange(Message(kClassFiscal, 0x09)); r != kOk) return Fail(r, false);
    }
    return true;
}

// Removes one part of a file. An answer that the file or block is not there counts as success,
// since nothing is left to remove, so clearing twice does no harm.
int CSVM8117::ClearFile(uint8_t kind, uint8_t part) {
    std::string m = Message(kClassFile, 4);
    m.push_back(char(kind));
    m.push_back(char(part));
    const int r = Exchange(m);
    return r == kFileNotFound || r == kBadBlock ? kOk : r;
}

// Adds a record to the file being gathered; a file of exactly kBlockLimit bytes still passes. The
// check comes before the append, so a refused record leaves m_block as it was, and Walk drops the
// unfinished file.
bool CSVM8117::AppendBlock(const std::string& record) {
    if (!m_blockOpen) return Fail(kErrData);
    if (m_block.size() + record.size() > kBlockLimit) return Fail(kErrTooManyPlu);
    m_block += record;
    return true;
}

// Pads the gathered records with 0xFF up to a whole number of blocks. One byte more than a block
// becomes two blocks, an exact block stays as it is, and an empty file stays empty, which the
// callers read as nothing to upload.
std::string CSVM8117::RoundedBlocks() const {
    std::string file = m_block;
    file.resize((file.size() + kBlock - 1) / kBlock * kBlock, '\xFF');
    return file;
}

// ---- goods and clients ------------------------------------------------------------------------

bool CSVM8117::LoadPlu(bool markedOnly) {
    if (!FactoryFirst()) return false;
    lastError = 0;
    // A full load empties the goods first, while a load of marked goods adds to what is there.
    // Kind 1 with firmware 0x10 has its sixteen parts cleared one by one, stopping at the first
    // failure; others take a single command.
    if (!markedOnly) {
        int r = kOk;
        if (DeviceKind() == 1 && FirmwareVersion() == 0x10) {
            for (uint8_t n = 0; n < 16 && r == kOk; ++n) r = ClearFile(kFileGoodsPart, n);
        } else {
            r = Exchange(Message(kClassCommand, 0x10));
        }
        if (r != kOk) return Fail(r);
    }
    std::string file;
    // A file of blocks is not on the register before its upload ends: the marks go only then.
    const bool block = BlockMode();
    std::vector<int> delivered;
    if (!Walk(block, [&](CSqlManager& walker) {
            return walker.SendOfflinePlu(this, -1, markedOnly, !block, block ? &delivered : nullptr);
        }, file))
        return false;
    const auto count = uint16_t(file.size() / kBlock);
    // No blocks means either that the goods already went out as messages during the walk or that
    // there was nothing to send. Returning here also keeps count - 1 below from wrapping round to
    // 65535.
    if (count == 0) return ClearMarks(delivered);
    // A register that still holds the file answers kFileExists. The old file is then removed and
    // the new one announced again, up to kClearAttempts times, so there are at most four
    // announcements. A failed removal ends the load.
    int r = AnnounceFile(kFileGoods, count);
    for (int attempt = 0; r == kFileExists && attempt < kClearAttempts; ++attempt) {
        std::string remove = Message(kClassFile, 4);
        // The length is given because the second byte is zero; a plain literal would end before
        // it.
        remove += std::string("\xC2\x00", 2);
        if (int removed = Exchange(remove); removed != kOk) return Fail(removed);
        r = AnnounceFile(kFileGoods, count);
    }
    if (r != kOk) return Fail(r);
    // UploadBlocks gets the number of the last block, counted from 0: a file of 5 blocks passes 4.
    if (r = UploadBlocks(kFileGoods, uint16_t(count - 1), file); r != kOk) return Fail(r);
    // The marks are cleared only after this command succeeds too. If any step before that fails,
    // the goods keep their marks and are offered again by the next load.
    if (r = Exchange(Message(kClassCommand, 0x11)); r != kOk) return Fail(r);
    return ClearMarks(delivered);
}

// Clears the marks of the rows that went out in a block file. After a load by messages the list is
// empty and there is nothing to do, which counts as success.
bool CSVM8117::ClearMarks(const std::vector<int>& delivered, bool clients) {
    if (delivered.empty()) return true;
    CSqlManager marks;
    return clients ? marks.ClearOfflineClientMarks(this, delivered) : marks.ClearOfflinePluMarks(this, delivered);
}

// Runs one walk over the database with m_blockOpen telling SendPlu and SendClient where their
// records go: into m_block or straight to the register. The flag and buffer are members, so two
// walks must not overlap. A failed walk gives an empty file, never a partial one.
bool CSVM8117::Walk(bool block, const std::function<bool(CSqlManager&)>& walk, std::string& file) {
    m_block.clear();
    m_blockOpen = block;
    CSqlManager walker;
    const bool done = walk(walker);
    m_blockOpen = false;
    file = done && block ? RoundedBlocks() : std::string();
    m_block.clear();
    return done;
}

// A sale price other than 0 replaces the normal one: price 100 with sale price 80 charges 80, with
// sale price 0 it charges 100.
double CSVM8117::ChargedPrice(const PluRecord& plu) { return plu.salePrice != 0 ? plu.salePrice : plu.price; }

void CSVM8117::FillGoods(const PluRecord& plu, GoodsFields& g, bool withFlags) const {
    // The code is cut to its first 18 characters.
    g.code = plu.plu.substr(0, std::min<size_t>(plu.plu.size(), 18));
    g.keepTail = true;
    g.name = plu.pluName;
    g.price = Units(ChargedPrice(plu));
    g.department = plu.department;
    g.discount = plu.discount;
    if (!withFlags) return;
    // The flags are added to those already in g, so the caller passes fresh fields. Goods the
    // lookup returned without found set still go to the register, marked as not sellable.
    if (plu.sq != 1) g.flags |= kGoodsWeighed;
    if (plu.noDiscount) g.flags |= kGoodsNoDiscount;
    if (!plu.found) g.flags |= kGoodsNotSellable;
    if (m_option1) g.flags |= kGoodsOption;
}

// Takes one row of the walk. Code length and value ranges are checked before the row is packed, so
// a number too large for its field is refused instead of being cut short.
bool CSVM8117::SendPlu(const OfflinePluRecord& plu) {
    if (plu.plu.empty()) return true;  // a goods row that is gone: nothing to load
    if (plu.plu.size() > kCodeWidth) return devkit::RefuseCode(*this, plu.plu);
    if (devkit::GoodsValue wide; !GoodsFit(*this, plu.plu, plu.price, plu.discount, wide))
        return devkit::RefuseValue(*this, plu.plu, wide);
    // The same row is packed a little differently on the two roads: keepTail is set for a message
    // and off in a block file, and the negative group flag is set only in the file.
    const bool block = m_blockOpen;
    GoodsFields g = LoadedGoods(plu, penny != 0);
    g.keepTail = !block;
    if (block && plu.pluGroup < 0) g.flags |= kGoodsNegativeGroup;
    const std::string record = GoodsBytes(g);
    if (block) return AppendBlock(record);
    if (int r = Exchange(Message(kClassCommand, 0x0D) + record); r != kOk) return Fail(r);
    return true;
}

bool CSVM8117::LoadClients(bool markedOnly) {
    if (!FactoryFirst()) return false;
    lastError = 0;
    const bool block = BlockMode();
    if (!markedOnly || block) {
        if (int r = ClearFile(kFileClients, 0); r != kOk) return Fail(r);
    }
    std::string file;
    // An uploaded file replaces the whole client list, so in block mode a load of marked clients
    // is cleared and walked as a full one; sending just the marked ones would lose the rest. By
    // messages, marked clients are added to the list already there.
    const bool markedWalk = block ? false : markedOnly;
    // As with goods, a file of blocks holds the clients only once its upload ends.
    std::vector<int> delivered;
    if (!Walk(block, [&](CSqlManager& walker) {
            return walker.SendOfflineClients(this, -1, markedWalk, !block, block ? &delivered : nullptr);
        }, file))
        return false;
    const auto count = uint16_t(file.size() / kBlock);
    if (count == 0) return ClearMarks(delivered, true);
    if (int r = AnnounceFile(kFileClients, count); r != kOk) return Fail(r);
    if (int r = UploadBlocks(kFileClients, uint16_t(count - 1), file); r != kOk) return Fail(r);
    return ClearMarks(delivered, true);
}

bool CSVM8117::SendClient(const OfflineClientRecord& client) {
    if (client.code.empty()) return true;
    const bool block = m_blockOpen;
    // The credit goes only into a block's record, with its sign.
    const double credit = block && GetServerSqlFlags().enableCredit ? client.credit : 0;
    // Credit is held against a signed 32-bit field here, because a debt is loaded with its sign.
    // On the message road it is passed as 0 and so cannot be the reason for a refusal.
    if (devkit::GoodsValue wide; !ClientFit(*this, client.code, client.discount, credit, devkit::SignedBitsField(32), wide))
        return devkit::RefuseClientValue(*this, client.code, wide);
    ClientFields c = LoadedClient(client);
    if (block && GetServerSqlFlags().enableCredit) {
        c.credit = true;
        c.creditUnits = Units(client.credit);
    }
    const std::string record = ClientBytes(c);
    if (block) return AppendBlock(record);
    if (int r = Exchange(Message(kClassCommand, 0x0C) + record); r != kOk) return Fail(r);
    return true;
}

// ---- the register's requests (receiving thread) -----------------------------------------------

void CSVM8117::OnGoodsRequest(std::string& record, bool refund) {
    // The request carries the code with its characters in reverse order, in the first kCodeWidth
    // bytes.
    const std::string code = ReversedCode(std::string_view(record).substr(0, kCodeWidth));
    // Four bytes from offset 57 hold thousandths, lowest byte first: 1500 is 1.5. A refund passes
    // the quantity to the lookup as negative.
    double quantity = double(devkit::ReadLittleEndian(record, 57, 4)) / 1000.0;
    if (refund) quantity = -quantity;
    // From here on the record is the answer, so the request has to be read out before this line.
    // Each early return below leaves it zeroed, which stands for goods not found.
    record.assign(kGoodsRecord, '\0');
    PluRecord plu;
    {
        std::lock_guard lock(m_sqlLock);
        if (!sql || !sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &plu)) return;
    }
    if (plu.plu.empty() && plu.pluName.empty()) return;
    // Goods whose price, discount or quantity does not fit the record are not found.
    const double q = !plu.found && GetServerSqlFlags().enableQuantity ? std::max(0.0, plu.q) : std::fabs(quantity);
    int64_t thousandths = 0;
    if (devkit::GoodsValue wide; !GoodsFit(*this, plu.plu, ChargedPrice(plu), plu.discount, wide) ||
                                 !devkit::GoodsUnits(*this, plu.plu, devkit::GoodsValue::Quantity, q, 3,
                                                     devkit::BitsField(32), thousandths))
        return;
    GoodsFields g;
    FillGoods(plu, g, true);
    if (plu.pluGroup < 0) g.flags |= kGoodsNegativeGroup;
    g.quantity = uint32_t(thousandths);
    record = GoodsBytes(g);
}

// Kind 1 looks a client up by code and kind 3 by card track, while kind 2 forgets the stored
// client and gets a zeroed record. A client found is kept in the conversation until kind 2 or, in
// ImportRecord, the end of the receipt drops it.
void CSVM8117::OnClientRequest(uint8_t kind, std::string& record) {
    ClientRecord client;
    bool found = false;
    {
        std::lock_guard lock(m_sqlLock);
        if (kind == 1) {
            const std::string code = ReversedCode(std::string_view(record).substr(0, kCodeWidth));
            found = sql && sql->GetClient(code.c_str(), &client, nullptr);
        } else if (kind == 3) {
            std::string track = record.substr(61, kTrackWidth);
            // The track ends at its first zero byte. If there is none, find gives npos and the
            // smaller value, the full length, is used.
            track.resize(std::min(track.find('\0'), track.size()));
            found = sql && sql->GetClient("", &client, track.c_str());
        } else if (kind == 2) {
            Talk().Lock()->storedClient.reset();
        }
        if (found) Talk().Lock()->storedClient = client;
    }
    record.assign(kClientRecord, '\0');
    if (!found) return;
    ClientFields c;
    c.code = client.code;
    c.name = client.clientName;
    c.discount = client.discount;
    c.track = client.track2;
    if (m_option2) c.flags |= kClientOption;
    // A credit of -1 means no credit data at all, compared in rounded hundredths so that a tiny
    // error of the double does not matter. Other values at or below 0 go out as a credit of 0.
    if (GetServerSqlFlags().enableCredit && std::llround(client.credit * 100) != -100) {
        c.flags |= kClientCredit;
        c.credit = true;
        c.creditUnits = client.credit > 0 ? Units(client.credit) : 0;
    }
    // A client whose discount or credit does not fit the record is not found.
    if (devkit::GoodsValue wide;
        !ClientFit(*this, client.code, client.discount, c.credit && client.credit > 0 ? client.credit : 0,
                   devkit::BitsField(32), wide))
        return;
    record = ClientBytes(c);
}

// Finds goods by price and department. The request is read out before the record is cleared for
// the answer, and a zeroed record means no match.
void CSVM8117::OnGoodsSearch(uint16_t index, std::string& record) {
    const uint8_t department = uint8_t(record[53]);
    double price = double(devkit::ReadLittleEndian(record, 49, 4));
    // With penny set the register counts in hundredths: 1250 units are a price of 12.50. Without
    // it, units and price are the same number.
    if (penny) price /= 100.0;
    record.assign(kGoodsRecord, '\0');
    PluRecord plu;
    {
        std::lock_guard lock(m_sqlLock);
        // The register counts matches from 0 and the query from 1, so index 0 asks for the first
        // one.
        if (!sql || !sql->FindPluByPrice(unsigned(index) + 1, sectionId.c_str(), department, &plu, price)) return;
    }
    if (devkit::GoodsValue wide; plu.plu.empty() || !GoodsFit(*this, plu.plu, ChargedPrice(plu), plu.discount, wide))
        return;
    GoodsFields g;
    FillGoods(plu, g, true);
    record = GoodsBytes(g);
}

// ---- receipts the server prints ---------------------------------------------------------------

bool CSVM8117::Refuse(devkit::Fit fit) {
    // A value that cannot be read as a number and one that is out of range get different codes.
    // Callers come here only after a check has failed.
    return Fail(fit == devkit::Fit::Malformed ? int(kErrFormat) : int(kWrongParameters), false);
}

// A sum into one of the register's 32-bit fields of units (payments, cash, a line's sum).
devkit::Fit CSVM8117::FieldUnits(double amount, uint32_t& units) const {
    // The range runs from 0 to 4294967295 units, which with penny set is 42949672.95. A negative
    // sum does not fit, and units is meaningful only when the result is Fits.
    int64_t u = 0;
    const devkit::Fit fit = devkit::SumFits(amount, penny ? 2 : 0, 0, UINT32_MAX, u);
    units = uint32_t(u);
    return fit;
}

// The sum a ticket line puts into its message: a sale's summa, the size of a discount.
devkit::Fit CSVM8117::LineUnits(const TicketLineRecord& line, uint32_t& units) const {
    // A discount gives its size only; PrintTicketLine sends the direction in a separate byte.
    // Other kinds of line carry no sum and fit with 0.
    units = 0;
    switch (line.operationType) {
    case 1: return FieldUnits(line.summa, units);
    case 2: return FieldUnits(std::fabs(line.summa), units);
    default: return devkit::Fit::Fits;
    }
}

bool CSVM8117::RefuseDocumentType() { return Refuse(devkit::Fit::Outside); }

bool CSVM8117::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                           double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    // Every sum of the receipt is held against its field before the register hears of it.
    const double sums[] = {cash, cheque, credit, card};
    uint32_t units[4] = {};
    for (size_t kind = 0; kind < 4; ++kind)
        if (const devkit::Fit fit = FieldUnits(sums[kind], units[kind]); fit != devkit::Fit::Fits) return Refuse(fit);
    // All lines are read and the database object is gone before the first message, so a failed
    // query or a bad line cannot leave a receipt half printed.
    devkit::CTicketLines lines;
    {
        CSqlManager rows;
        if (!lines.Read(rows, *this, password, documentType)) return false;
    }
    for (const TicketLineRecord& line : lines.Lines()) {
        uint32_t lineUnits = 0;
        if (const devkit::Fit fit = LineUnits(line, lineUnits); fit != devkit::Fit::Fits) return Refuse(fit);
    }
    if (!PrepareRegister(true)) return false;
    std::string open = Message(kClassFiscal, 0x03);
    open.push_back(documentType != 0 ? 1 : 0);
    if (int r = Exchange(open); r != kOk) return Fail(r);
    if (!lines.Print(*this)) return false;
    bool any = false;
    for (uint8_t kind = 0; kind < 4; ++kind) {
        if (sums[kind] == 0) continue;
        any = true;
        if (int r = SendPayment(kind, units[kind]); r != kOk) return Fail(r);
    }
    // With all four sums zero the register still gets a payment, of kind 0 and sum 0, so no
    // receipt ends without one.
    if (!any) {
        if (int r = SendPayment(0, 0); r != kOk) return Fail(r);
    }
    uint32_t receipt = 0, drawer = 0;
    // The payments are already through here, so a failure no longer fails the call: an unread
    // number becomes 0, and the server's own time stands in for a clock that cannot be read.
    if (ReadTotals(receipt, drawer) != kOk) receipt = 0;
    number = int(receipt);
    Clock c;
    if (ReadClock(nullptr, &c) != kOk) {
        const SysTime now = LocalNow();
        c = Clock{now.year, now.month, now.day, now.hour, now.minute, now.second};
    }
    date = Format("%02u.%02u.%04d", unsigned(c.day), unsigned(c.month), c.year);
    time = Format("%02d:%02d:%02d", c.hour, c.minute, c.second);
    return true;
}

// Prints one line by its operation type: text, sale, discount, or message 0x06 without fields. An
// unknown type prints nothing and succeeds, so the rest of the receipt goes on.
bool CSVM8117::PrintTicketLine(const TicketLineRecord& line) {
    const size_t width = lineWidth;
    uint32_t units = 0;
    if (const devkit::Fit fit = LineUnits(line, units); fit != devkit::Fit::Fits) return Refuse(fit);
    switch (line.operationType) {
    case 0: {
        const std::string& text = line.pluName;
        // Text is cut into pieces of the line width: 40 characters at width 18 give 18, 18 and 4.
        // Empty text prints nothing. The width must not be 0, or the loop would not advance.
        // Department 255 sends each piece a second time with the other PrintLine flag.
        for (size_t at = 0; at < text.size(); at += width) {
            const std::string piece = text.substr(at, width);
            if (int r = PrintLine(false, piece); r != kOk) return Fail(r);
            if (line.department == 255) {
                if (int r = PrintLine(true, piece); r != kOk) return Fail(r);
            }
        }
        return true;
    }
    case 1: {
        // A quantity other than 1 is printed as a text line before the sale, with three decimals
        // if it is a fraction: 2 prints as "2 X" and 1.5 as "1.500 X", followed by the price.
        if (line.q != 1) {
            const std::string q = line.q != std::floor(line.q) ? Format("%.3f", line.q) : Format("%.0f", line.q);
            const std::string text = Format("%s X %s", q.c_str(), PennyMoneyText(line.price, penny).c_str());
            if (int r = PrintLine(false, text); r != kOk) return Fail(r);
        }
        GoodsFields g;
        g.code = line.plu;
        g.name = line.pluName;
        g.price = units;
        g.department = line.department;
        if (line.q != 1) g.flags |= kGoodsWeighed;
        // The sale is sent as one unit, 1000 thousandths, priced at the sum of the whole line. The
        // register therefore has nothing to multiply or round, and its total agrees with the
        // stored sum.
        g.quantity = 1000;
        std::string m = Message(kClassFiscal, 0x05) + GoodsBytes(g);
        devkit::PutLittleEndian(m, units, 4);
        if (int r = Exchange(m); r != kOk) return Fail(r);
        return true;
    }
    case 2: {
        if (int r = ReadStatus(); r != kOk) return Fail(r);
        // Status bit 0x0400 chooses between two discount messages, which is why the status is read
        // afresh for each discount line.
        std::string m = Message(kClassFiscal, (StatusWord() & 0x0400) ? 0x08 : 0x07);
        std::string name = line.pluName.substr(0, std::min<size_t>(line.pluName.size(), 10));
        // The name takes at most ten characters of an eleven-byte field, so it ends in at least
        // one zero byte.
        name.resize(11, '\0');
        m += name;
        m.append(3, '\0');
        devkit::PutLittleEndian(m, units, 4);
        // The sum above has no sign, so bit 0x02 marks a value at or below 0: with penny set, -5
        // goes out as 500 units with 0x03, and 5 as 500 units with 0x01.
        m.push_back(char(0x01 | (line.summa <= 0 ? 0x02 : 0)));
        if (int r = Exchange(m); r != kOk) return Fail(r);
        return true;
    }
    case 3:
        if (int r = Exchange(Message(kClassFiscal, 0x06)); r != kOk) return Fail(r);
        return true;
    default: return true;
    }
}

bool CSVM8117::Service(const std::string& command, std::string& answer, size_t answerSize) {
    answer.clear();
    lastError = 0;
    const size_t colon = command.find(':');
    // The colon stays part of the name, so the comparisons below match only commands written with
    // one.
    const std::string name = command.substr(0, colon == std::string::npos ? command.size() : colon + 1);
    // The passwords are not used; a report's type may be left out (0), a cash amount may not.
    devkit::CCommandFields fields(colon == std::string::npos ? std::string() : command.substr(colon + 1));
    const bool report = name == "X_REPORT:" || name == "Z_REPORT:";
    const bool cashOperation = name == "CASH_IN:" || name == "CASH_OUT:";
    const long long type = report ? fields.Whole(1, LLONG_MIN, LLONG_MAX, 0) : 0;
    const int64_t amount = cashOperation ? fields.Units(1, penny ? 2 : 0, 0, UINT32_MAX) : 0;
    // Bad fields are refused here, before the register is sent anything.
    if (!fields.Fits()) return Refuse(fields.Fault());
    int r = kOk;
    if (name == "X_REPORT:") {
        if (!PrepareRegister(false)) return false;
        if (type != 0) return Fail(kErrNotSupported, false);
        r = Exchange(Message(kClassFiscal, 0x0D), nullptr, long(Timeout(kFileKey, 20000ms).count()));
    } else if (name == "Z_REPORT:") {
        if (!PrepareRegister(false)) return false;
        // A Z report of another type is handed to the base class, while an X report of another
        // type is refused outright.
        if (type != 0) return ICashReg::Service(command, answer, answerSize);
        r = ZReport();
    } else if (name == "REPEAT_TICKET:") {
        if (!PrepareRegister(false)) return false;
        r = Exchange(Message(kClassFiscal, 0x0C));
    } else if (cashOperation) {
        if (!PrepareRegister(true)) return false;
        std::string m = Message(kClassFiscal, name == "CASH_IN:" ? 0x01 : 0x02);
        devkit::PutLittleEndian(m, uint32_t(amount), 4);
        r = Exchange(m);
    } else if (name == "GET_DRAWERSUMMA:") {
        if (!PrepareRegister(false)) return false;
        uint32_t receipt = 0, cash = 0;
        r = ReadTotals(receipt, cash);
        // The drawer sum is given in the register's own units, not converted by penny, and cut to
        // leave room for a terminator.
        if (r == kOk) answer = Format("%u", cash).substr(0, answerSize ? answerSize - 1 : 0);
    } else {
        return ICashReg::Service(command, answer, answerSize);
    }
    if (r != kOk) return Fail(r, false);
    return true;
}

// ---- receipt data -----------------------------------------------------------------------------

void CSVM8117::ImportRecord(const std::string& record, bool full, bool reread, bool live) {
    const ReceiptRecord r(record, full);
    std::lock_guard lock(m_sqlLock);
    // Only a record reported live ends the current receipt. Old records read from the history must
    // not drop the client of a sale now in progress. This comes before the database checks, so it
    // happens even when the record cannot be stored.
    if (live && ReceiptEnds(r.Type())) {
        // The receipt is over: the client it asked for and a payment number entered for it are too.
        auto talk = Talk().Lock();
        talk->storedClient.reset();
        talk->pendingPaymentId = 0;
    }
    if (!sql || !sql->IsConnected()) {
        OnError("Ошибка сохранения истории продаж");
        return;
    }
    // Work still to be settled has to be done before new rows go in; if that fails, this record is
    // not stored.
    if (!m_settle.BeforeRows()) {
        OnError("Ошибка сохранения истории продаж");
        return;
    }
    std::string client, factory, number;
    uint8_t firmware = 0;
    {
        // The values are copied out and the conversation is released before the import, so it is
        // not locked while the database works.
        auto talk = Talk().Lock();
        client = talk->clientCode;
        // Number 0 is none: its rows carry no number.
        number = Format("%08u", talk->factory);
        factory = m_settle.RowNumber(number);
        firmware = talk->firmware;
    }
    // A receipt the register reports opening (4): any row of its own still open is of one it left
    // and will never finish. A report is taken once (it stores no row): a settle the database
    // refused here is kept and done before the next rows stored until it is taken.
    if (live && r.Type() == 4) m_settle.LeftBehindReported(number);
    // Records are imported one at a time (the lock above): the client goes back as the record left it.
    m_import.Import(*sql, r, factory, reread, firmware, client);
    Talk().Lock()->clientCode = client;
}

void CSVM8117::OnReceiptData(const std::string& record80, bool full) {
    // m_reread is on while the history is read by messages, so a record arriving meanwhile is
    // imported as a reread one, though still as live.
    ImportRecord(record80, full, m_reread, true);
}

// Reports how far a long read has come. If the report cannot be delivered, the read is stopped
// with a socket error.
bool CSVM8117::Progress(int done, int total) {
    if (SendProgress(connection.load(), done, total)) return true;
    return Fail(kErrSocket);
}

// Takes the stored receipts over the road the register supports. The reread flag is set just for
// the reading by messages and cleared on success and failure alike, since OnReceiptData looks at
// it afterwards.
bool CSVM8117::ReadHistory() {
    if (!FactoryFirst()) return false;
    lastError = 0;
    if (BlockMode()) {
        m_reread = false;
        return DownloadHistory();
    }
    m_reread = true;
    const bool done = ReadByMessages();
    m_reread = false;
    return done;
}

bool CSVM8117::ReadByMessages() {
    // The message number is sent in two bytes, hence 65536 steps at most. The counter is wider
    // than that: a 16-bit one would wrap to 0 and never end the loop.
    for (uint32_t n = 0; n < 65536; ++n) {
        std::string m = Message(kClassFile, 2);
        m += std::string("\xC7\x00", 2);
        devkit::PutLittleEndian(m, n, 2);
        std::string data;
        const int r = Exchange(m, &data);
        // Asking past the last record is the normal end of the history, not an error.
        if (r == kFileNotFound || r == kBadBlock) return true;
        if (r != kOk) return Fail(r);
        // Four records a message; what a register sends beyond them is not read.
        data.resize(4 * kShortRecord, '\xFF');
        for (size_t i = 0; i < 4; ++i) {
            const std::string record = data.substr(i * kShortRecord, kShortRecord);
            if (uint8_t(record[1]) == 0xFF) return true;
            ImportRecord(record, false, true);
        }
        if (!Progress(int(n), 65535)) return false;
    }
    return true;
}

bool CSVM8117::DownloadHistory() {
    int r = kOk;
    // The register hands its file out in parts until it has none; a register that never says so
    // is not asked for ever.
    const long most = Limit("vm8117.history_parts", 4096);
    for (long part = 0;; ++part) {
        if (part >= most) return Fail(kTimedOut);
        uint16_t blocks = 0xFFFF;
        std::string file;
        r = DownloadBlocks(blocks, file);
        // A failed part is asked for once more after a pause, 4.3 seconds by default. That the
        // file is not found is an answer, not a failure, and is not retried. blocks is set back
        // because the first attempt may have changed it.
        if (r != kOk && r != kFileNotFound) {
            std::this_thread::sleep_for(Timeout(kSocketKey, 4300ms));
            blocks = 0xFFFF;
            r = DownloadBlocks(blocks, file);
        }
        if (r != kOk) break;
        // blocks is the number of the last block and a block holds 16 records: 0 gives 16 records,
        // 2 gives 48. The sum is done in size_t, so 65535 does not wrap to 0.
        const size_t count = (size_t(blocks) + 1) * 16;
        bool failed = false;
        for (size_t i = 0; i < count; ++i) {
            // A part shorter than announced ends at its last whole record.
            if ((i + 1) * kShortRecord > file.size()) break;
            const std::string record = file.substr(i * kShortRecord, kShortRecord);
            if (uint8_t(record[1]) == 0xFF) break;
            ImportRecord(record, false, false);
            if (!Progress(int(i + 1), int(count))) {
                failed = true;
                break;
            }
        }
        if (failed) return false;
    }
    // This is how the register says that no parts are left, so it is the successful end, also when
    // the very first part is missing. Any other result that broke the loop is a real failure.
    if (r == kFileNotFound) {
        lastError = 0;
        return true;
    }
    return Fail(r);
}
