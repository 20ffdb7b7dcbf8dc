#pragma once
// CSBst001F: the BST-001F register (equipment type 12) as a device of the server. It works
// on-line only: goods requests are answered from the database and their sale row is written when
// the register acknowledges the answer; free-price sales, discounts and receipt closes are
// written as they come; a goods information request is answered with a small text screen. All of
// it runs on the port thread over the device's own connection.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/registers/bst001f/bst001f.h"

class CSBst001F;

class CSBst001PluDispatcher : public CBst001PluDispatcher {
public:
    explicit CSBst001PluDispatcher(CSBst001F& device) : m_device(device) {}
    void BuildAnswer() override;
    void OnAck() override;

    double lookupQuantity = 0;
    PluRecord plu;
    bool found = false;

private:
    CSBst001F& m_device;
};

class CSBst001HistoryDispatcher : public CBst001HistoryDispatcher {
public:
    explicit CSBst001HistoryDispatcher(CSBst001F& device) : m_device(device) {}
    std::string Dispatch(std::string_view text, int key) override;

private:
    CSBst001F& m_device;
    int m_lastKey = -1;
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

    // ---- the dispatchers' data side (port thread)
    bool Lookup(const std::string& code, double quantity, PluRecord& plu);
    void StoreGoodsRow(const PluRecord& plu, double quantity);
    std::string GoodsInformation(const std::string& code);
    void StoreFreeSale(uint8_t department, double price, double quantity);
    void StoreDiscount(double a, double b);
    void CloseReceipt(uint8_t paymentKind, uint8_t operatorId, int ticket, double total);

private:
    void OpenReceipt();
    void Log(const char* text);

    bool m_receiptOpen = false;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{&exchange, EventTimeoutMs()};
};
