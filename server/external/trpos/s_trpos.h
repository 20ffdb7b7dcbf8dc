#pragma once
// The TR-POS32 payment terminal (equipment type 56): sale, cancel, close of day and the
// terminal's service operation over its TCP link. Each request carries a receipt number (ERN),
// one more than the number of the terminal's newest history row (1 after a closed day); an
// answer that timed out at the terminal is followed by a journal request for the same ERN.
//
// A sale that reached the terminal and whose end the history does not hold (no answer, a hang-up,
// an answer about another request, an approval whose row could not be written) may be in the
// terminal's journal under its number: the next operation takes a later number, so that the
// journal's answer about that sale is never taken for the next one. The number is kept for the
// process's life by the terminal (its address, port and number), so that a device made again
// for it (an EQ_UPDATE, the reload after a lost database) knows it too.
#include <string>

#include "server/device/cash_reg.h"
#include "server/external/trpos/trpos.h"

class CSTRPos final : public ICashReg {
public:
    static constexpr int kEqType = 56;
    static constexpr int kTerminalError = 255;

    CSTRPos(int eqId, const char* sectionId, int penny, uint8_t mode, uint8_t netNumber, int timeoutSeconds);
    ~CSTRPos() override;

    CClientSocket* GetClientSocket() override { return &m_link; }
    std::string GetName() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    bool Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode, int* copies,
                 std::string* slip) override;

private:
    uint64_t NextErn();
    // Builds and sends one request; false with lastError set when no answer could be read.
    bool Ask(const std::string& command, uint64_t ern, unsigned flag, uint64_t amount, TRPosAnswer& answer);
    // False with the unknown answer's error when the answer names another receipt number or amount.
    bool Fits(const TRPosAnswer& answer, uint64_t ern, uint64_t amount);

    // The highest ERN of such a sale since the terminal's last closed day, 0 when none.
    uint64_t UnsettledErn() const;
    // Marks the sale of this ERN as one that may be in the terminal's journal.
    void MarkUnsettled(uint64_t ern);
    // The terminal's day is closed: its numbers start again.
    void ForgetUnsettled();

    std::string m_answerText;   // the last refusal's message
    // Last member: its event thread ends before anything it reaches is gone.
    CTRPos m_link;
};
