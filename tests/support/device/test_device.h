#pragma once
// A device for the data roads: records every row it receives, can refuse one, and can run an
// action while it prints (to queue rows mid-run).
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "server/device/cash_reg.h"

class CTestDevice : public ICashReg {
public:
    explicit CTestDevice(int eqId, const char* sectionId = "", int penny = 1, uint8_t mode = kModeOnLine)
        : ICashReg(eqId, sectionId, penny, mode) {}

    std::string GetName() override { return "Test device"; }
    bool SendPlu(const OfflinePluRecord& r) override { return Take(plu, r); }
    bool SendClient(const OfflineClientRecord& r) override { return Take(clients, r); }
    bool PrintTicketLine(const TicketLineRecord& r) override { return Take(lines, r); }
    bool PrintLabel(const LabelRecord& r) override { return Take(labels, r); }
    void NotifyLinked(int code, const void* data) override {
        notices.emplace_back(code, data);
        ICashReg::NotifyLinked(code, data);
    }

    std::vector<OfflinePluRecord> plu;
    std::vector<OfflineClientRecord> clients;
    std::vector<TicketLineRecord> lines;
    std::vector<LabelRecord> labels;
    std::vector<std::pair<int, const void*>> notices;
    int refuseAt = -1;                 // the row (from 0) refused with error -6
    std::function<void()> onRow;       // run after each accepted row

private:
    template <typename R>
    bool Take(std::vector<R>& rows, const R& r) {
        if (int(rows.size()) == refuseAt) {
            lastError = kErrData;
            return false;
        }
        rows.push_back(r);
        if (onRow) onRow();
        return true;
    }
};

// Records the progress lines of a run; fails the send at `failAt` (a progress count) when set.
struct ProgressLog {
    std::vector<std::tuple<int, int, int>> lines;   // connection, done, total
    int failAt = -1;
    ProgressLog();
    ~ProgressLog();
};
