#pragma once
// CSBst001F: the BST-001F register (equipment type 12) as a device of the server. It works
// on-line only: goods requests are answered from the database and their sale row is written when
// the register acknowledges the answer; free-price sales, discounts and receipt closes are
// written as they come; a goods information request is answered with a small text screen. All of
// it runs on the port thread over the device's own connection.
//
// What the register is in the middle of lives in the conversation (Bst001State), kept under the id
// every line of the register carries: the key (request number and kind) of its last sales line,
// so a line it says again because it missed our acknowledgement is not stored twice; the goods
// answered last, whose sale row the register's ACK writes; and whether the receipt is open, so
// the linked device hears of its start once. Where the link is (the answer's ACK still to come)
// is the line's: the device made next takes it, and the ACK it gets before any line is the
// register's that was last on the line, so that one writes the sale row once.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/device/line_link.h"
#include "server/devkit/row_settle.h"
#include "server/registers/bst001f/bst001f.h"

class CSBst001F;

class CSBst001PluDispatcher : public CBst001PluDispatcher {
public:
    explicit CSBst001PluDispatcher(CSBst001F& device) : m_device(device) {}
    // The goods answered last are the conversation's: a cancel reaches them on any device.
    std::string Dispatch(std::string_view text, int key) override;
    void BuildAnswer() override;
    void OnAck() override;

private:
    CSBst001F& m_device;
};

class CSBst001HistoryDispatcher : public CBst001HistoryDispatcher {
public:
    explicit CSBst001HistoryDispatcher(CSBst001F& device) : m_device(device) {}
    std::string Dispatch(std::string_view text, int key) override;

private:
    CSBst001F& m_device;
};

class CSBst001F final : public ICashReg, public CBst001F {
public:
    static constexpr int kEqType = 12;
    static constexpr double kMaxQuantity = 5000;

    CSBst001F(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber);
    ~CSBst001F() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override;
    void TakeOver(const LineSeat& seat) override;
    void LineChanged(const LineSeat& seat) override;
    void LineFrom(std::string_view id) override;
    void AckCame() override;

    // ---- the dispatchers' data side (port thread)
    bool Lookup(const std::string& code, double quantity, PluRecord& plu);
    void StoreGoodsRow(const PluRecord& plu, double quantity);
    std::string GoodsInformation(const std::string& code);
    void StoreFreeSale(uint8_t department, double price, double quantity);
    void StoreDiscount(double a, double b);
    void CloseReceipt(uint8_t paymentKind, uint8_t operatorId, int ticket, double total);
    CTalkRef<CBst001Talk> Talk() override { return m_talk.Now(); }

private:
    void OpenReceipt();
    void Log(const char* text);

    CConversationOf<CBst001Talk> m_talk;
    CLineLink<CBst001Talk> m_line{m_talk};
    // Its rows carry the id as the prefix does.
    devkit::CRowSettle m_settle{*this, [](const std::string& id) { return RowNumber(id); },
                                [](const std::string& id) { return "[БСТ-001Ф (" + RowNumber(id) + ")]"; }};
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{&exchange, EventTimeoutMs()};
};
