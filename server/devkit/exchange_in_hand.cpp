/*
 * Holds one gate pass per exchange: a repeated Begin keeps it, and End, OnError or OnClosed gives
 * it back.
 */
#include "server/devkit/exchange_in_hand.h"

namespace devkit {

bool CExchangeInHand::Begin() {
    if (!m_pass) m_pass = m_requests.TryEnter();
    return bool(m_pass);
}

void CExchangeInHand::OnError(const char* text) {
    m_pass.Leave();
    m_link.OnError(text);
}

void CExchangeInHand::OnClosed() {
    m_pass.Leave();
    m_link.OnClosed();
}

}  // namespace devkit
