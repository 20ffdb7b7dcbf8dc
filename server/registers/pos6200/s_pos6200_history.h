#pragma once
// The electronic journal of the Fasy Pos6200 (C01): every step of a receipt as the register
// records it becomes history rows as it comes, with stock, client sums, events and the ticket
// rows of the linked printers. A record is answered ACK when stored and NAK when not; the
// register repeats it under the same key until it is stored, and a repeat of a stored record is
// not stored twice.
#include <array>
#include <string>
#include <vector>

#include "server/registers/pos6200/s_pos6200.h"

class CSPos6200HistoryDispatcher : public CHistoryDispatcher {
public:
    explicit CSPos6200HistoryDispatcher(CSPos6200* d) : m_device(*d) {}
    std::string BuildAnswer() override;

private:
    bool Store(const std::vector<std::string>& f, bool coded);
    bool SaleLine(const std::vector<std::string>& f, int type, bool coded);
    bool LineCancel();
    // The row for every linked printer that takes the department, under the document's number.
    void PrinterRows(const std::string& plu, const std::string& name, uint8_t department, double price,
                     double quantity, double sum);
    bool StoreRow(HistoryRecord& row, int notify, bool closeFirst = true);
    bool ReceiptClose(const std::vector<std::string>& f);
    bool CashCheck(const std::vector<std::string>& f, int type);
    bool ReturnClose(const std::vector<std::string>& f);
    void DocumentHeader(const std::vector<std::string>& f);
    bool Cancelled();
    void ClearReceipt();
    // The header's document number, else the record's own field i.
    int Document(const std::vector<std::string>& f, size_t i) const;
    // The header's operator, else the record's own field i.
    uint8_t Operator(const std::vector<std::string>& f, size_t i) const;
    // A sum in the server's money.
    double Sum(const std::vector<std::string>& f, size_t i) const;
    CSqlManager& Sql() { return *m_device.sql; }

    // The conversation's journal state: read, and changed, under its lock (never across the
    // database).
    Pos6200Journal Journal() const { return m_device.Talk().Lock()->journal; }
    template <class Change>
    void ChangeJournal(Change change) {
        auto talk = m_device.Talk().Lock();
        change(talk->journal);
    }

    CSPos6200& m_device;
};
