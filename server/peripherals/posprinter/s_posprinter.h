#pragma once
// CSTPEpson (equipment type 28): a serial receipt printer. PRINT_TICKET prints the device's ticket
// rows as a customer bill, or in mode 5 as a kitchen order with its header, the waiter and table,
// a signal at the end, and each printed row taken off the ticket table.
#include <string>

#include "server/device/cash_reg.h"
#include "server/transport/serial.h"

class CSTPEpson final : public ICashReg, public ISerialEvents {
public:
    static constexpr int kEqType = 28;

    CSTPEpson(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool narrow, int signals);

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override { return "ЧП \"Posiflex PP-7000\""; }
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool PrintTicketLine(const TicketLineRecord& line) override;
    std::string GetErrorText() override;
    void OnError(const char* text) override;

private:
    bool Send(std::string_view bytes);
    bool Kitchen() const { return mode == kModeKitchenPrinter; }
    std::string Amount(double value) const;

    const size_t m_width;
    const int m_signals;
    double m_total = 0;
    int m_waiter = -1, m_table = -1;
    // Last, so destroyed first: the port thread has ended before anything it calls goes.
    CSerial m_port{this};
};
