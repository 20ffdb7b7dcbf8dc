/*
 * Claims the reading side of a serial port or a socket for the object's lifetime and registers the
 * object with the gate as its source of answers.
 */
#include "server/devkit/direct_answers.h"

namespace devkit {

CDirectAnswers::CDirectAnswers(CDualLink& link, CAnswerGate& gate)
    : m_port(link.SerialPart()), m_socket(link.SocketPart()), m_gate(gate) {
    Start();
}

CDirectAnswers::CDirectAnswers(CClientSocket& socket, CAnswerGate& gate)
    : m_port(nullptr), m_socket(&socket), m_gate(gate) {
    Start();
}

CDirectAnswers::CDirectAnswers(CSerial& port, CAnswerGate& gate) : m_port(&port), m_socket(nullptr), m_gate(gate) {
    Start();
}

void CDirectAnswers::Start() {
    m_claimed = m_port ? m_port->ClaimReading() : m_socket->ClaimReading();
    // Without the claim the gate is left as it was, and the destructor has nothing to undo.
    if (!m_claimed) return;
    auto lock = m_gate.Hold();
    m_gate.ReadHere(lock, this);
}

CDirectAnswers::~CDirectAnswers() {
    if (!m_claimed) return;
    {
        // The gate lets go of this object before the link takes its reading back.
        auto lock = m_gate.Hold();
        m_gate.ReadHere(lock, nullptr);
    }
    if (m_port)
        m_port->ReleaseReading();
    else
        m_socket->ReleaseReading();
}

DirectRead CDirectAnswers::ReceiveHere(std::chrono::steady_clock::time_point deadline) {
    return m_port ? m_port->ReceiveDirect(deadline) : m_socket->ReceiveDirect(deadline);
}

}  // namespace devkit
