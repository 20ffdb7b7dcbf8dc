#pragma once
// CSVM8014: the registers of the CEQL family as devices of the server (VM 8014 SM, VM 8106 SM,
// BST-Micro-Lux-F, Integral 105 and Integral 301; the models differ only as kCeqlModels says).
// The register asks for goods and clients while a receipt is rung up and for a card payment at
// its end; before the payment the server reads its control tape, so the receipt's lines are in
// the history first. The tape records become history rows, stock and client sums; the receipt
// close stamps the receipt's rows. SEND_PLU loads goods, GET_HISTORY asks for the tape.
#include <cstdint>
#include <optional>
#include <string>

#include "common/format.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/devkit/pass_worker.h"
#include "server/devkit/row_settle.h"
#include "server/registers/ceql/ceql.h"

// What sets the models of the family apart.
struct CeqlModel {
    int eqType;
    const char* name;        // GetName
    const char* logPrefix;   // "[...(%d)]" with the register number
    CeqlWidths widths;
    bool ownGoodsMessage;    // BST-Micro-Lux-F: its own 48-byte goods record
    bool discountTotal;      // Integral: the discount total is printed before the card payment
};

extern const CeqlModel kCeqlModels[5];

// A card payment's outcome that its register has not been told whole (its line closed under the
// work that asked the terminal): the request it answers (payment type and the amount as asked)
// and the answer. The register's request said again gets it without the terminal being asked.
struct CeqlOutcome {
    uint8_t type = 0;
    int64_t asked = 0;       // register units; 0 asks for the rest
    int64_t amount = 0;      // as answered (an amount above the rest is cut)
    double charged = 0;      // what the terminal was asked for (the rest, when 0 was asked)
    bool ok = false;
    std::string text;
    bool print = false;      // the payment settles the receipt: the slip follows
    int eqId = 0;            // the row whose payment it is
};

// What a receipt on the register is in the middle of between its messages (conversation.h): the
// client chosen, the client card of its tape, the terminal's cheques not yet printed, a payment's
// outcome not yet told and the receipt's flags. The request thread, the tape thread, the payment
// work and the command threads share it; it is kept under the register's number, so the device
// that hears that number next goes on with it.
struct CeqlState {
    ClientRecord client;               // chosen by the register's client question
    uint64_t clientCard = 0;           // of the receipt's tape
    std::string chequeText;            // the terminal's cheques, form feeds between them
    bool hasCheque = false;
    bool clientCardPending = false;    // the register's next look-up is a client code
    bool receiptClosed = true;
    bool receiptOpenNotified = false;
    bool discountTotalPending = true;
    std::optional<CeqlOutcome> outcome;

    bool InTheMiddle() const;
    // An approval the register was not told.
    std::optional<OwedApproval> Owed() const {
        if (!outcome || !outcome->ok) return std::nullopt;
        return OwedApproval{outcome->charged, outcome->eqId};
    }
    // A copy for another register than the one whose card payment this is: its outcome and the
    // terminal's cheques stay out (they are the paying register's to be told and printed).
    void PartPayment();
};
using CCeqlTalk = CTalkOf<CeqlState>;

class CSVM8014 final : public ICashReg, public CEQL {
public:
    static constexpr int kGoodsCapacity = 30000;

    CSVM8014(const CeqlModel& model, int eqId, const char* sectionId, int penny, uint8_t eqMode, int netNumber,
             uint32_t linkPassword);
    ~CSVM8014() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override { return m_model.name; }
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // The register says who it is by its number, in the identification it sends at its start and
    // whenever its link came down, before anything it asks (the link is down until then):
    // Identified gives it to the shelf, and only then does the device go on with what is kept for
    // that register. A number 0 is none: such a register is kept nowhere (its link stays down).
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override;
    // The request and tape threads read the conversation: they start once it is the one in place.
    void StartOwnThreads() override { Start(); }
    CTalkRef<CCeqlTalk> Talk() const { return m_talk.Now(); }

protected:
    void Log(const char* text) override;
    void OnPayment(CeqlPayment& payment) override;
    bool TellKeptWhileEnding(CeqlPayment& payment) override;
    int FindPlu(uint64_t code, int32_t quantity, CeqlAnswer& answer, double& discount) override;
    void PrintSlip() override;
    void OnTerminalCommand(std::string& text) override;
    bool OnReceiptClose(int operatorNo, uint32_t number, int year, int month, int day, int hour, int minute,
                        int second) override;
    bool OnSaleLine(uint64_t code, int32_t quantity, int32_t price, int64_t amount, uint8_t department) override;
    bool OnDiscountLine(uint64_t code, int32_t price, int64_t amount, uint8_t department, bool item) override;
    bool OnPayment(uint8_t type, int64_t amount, bool extra) override;
    bool OnCashInOut(int64_t amount) override;
    bool OnSubtotal(int64_t amount) override;
    bool OnLineVoid(int sign) override;
    bool OnReceiptCancel(int sign) override;
    bool OnReturnReceipt(int sign) override;
    bool OnZReport() override;
    bool OnClientCard(uint64_t card, uint8_t extra) override;
    void Identified(int number) override;
    void Spoke() override { m_talk.Spoke(); }
    std::string BookmarkScope(int number) override;

private:
    // price and quantity: the row's, in the register's units, checked against their fields.
    bool SendOwnGoods(const OfflinePluRecord& plu, uint64_t code, int64_t price, int64_t quantity);
    double Money(int64_t units) const;
    int64_t Units(double money) const;
    std::string Number() const;
    std::string Own() const;
    // Writes one open row of the receipt (notice 1 first, once per receipt).
    bool WriteRow(HistoryRecord& row, int notice);
    void PrintDiscountTotal();
    // The card payment, on its work: the tape read, PayByCard and AnswerPayment, all into `talk`,
    // the conversation of the register that asked, whichever the device goes on with meanwhile.
    void Pay(CCeqlTalk& talk, CeqlPayment& payment);
    bool PayByCard(CCeqlTalk& talk, CeqlPayment& payment, std::string& text, bool& print);
    // The answer of a payment; the outcome PayByCard kept stays kept unless it all went out.
    void AnswerPayment(CCeqlTalk& talk, const CeqlPayment& payment, bool ok, const std::string& text, bool print);
    // The outcome kept for a request said again: told now (true), or dropped when the register asks
    // another payment.
    bool TellKept(CCeqlTalk& talk, CeqlPayment& payment);
    // The outcome kept answers no request any more (another payment, the receipt's end); a card
    // charged is logged with its amount.
    void DropOutcome(CCeqlTalk& talk);

    const CeqlModel& m_model;
    CConversationOf<CCeqlTalk> m_talk;
    // The register's number is the link's by the time it is heard.
    devkit::CRowSettle m_settle{*this, devkit::NumberAsGiven, [this](const std::string&) {
        return TrimBlanks(Format(m_model.logPrefix, RegisterNumber(), ""));
    }};
    // The card payment's work; joined before the rest of the device goes (after the link's threads).
    devkit::CPassWorker m_payment{"[CEQL]"};
    // Last, so destroyed first: the port thread has ended before anything it calls goes.
    CSerial m_port{this, SilenceMs()};
};
