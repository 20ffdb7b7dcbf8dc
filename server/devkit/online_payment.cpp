/*
 * Keeps one process-wide maker behind a mutex and uses it to build payment objects for registers.
 */
#include "server/devkit/online_payment.h"

#include <mutex>

namespace devkit {

namespace {

std::mutex& MakerLock() {
    // Created on first use, so registration works even during static initialisation.
    static std::mutex lock;
    return lock;
}

OnlinePaymentMaker& Maker() {
    static OnlinePaymentMaker maker;
    return maker;
}

}  // namespace

void RegisterOnlinePayment(OnlinePaymentMaker maker) {
    std::lock_guard lock(MakerLock());
    Maker() = std::move(maker);
}

std::unique_ptr<IOnlinePayment> MakeOnlinePayment(ICashReg& owner, const char* sectionId, int penny,
                                                  TwoColumnPrinter print) {
    OnlinePaymentMaker maker;
    {
        // Only the copy is made under the lock; the maker runs outside it and may itself register
        // another.
        std::lock_guard lock(MakerLock());
        maker = Maker();
    }
    if (!maker) return nullptr;
    return maker(owner, sectionId, penny, std::move(print));
}

}  // namespace devkit
