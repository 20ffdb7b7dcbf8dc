#pragma once
// For a load of one request and one answer at a time (goods record by record): while it lives,
// the thread that waits in `gate` reads the link's answers itself and the link's own thread
// (the serial port's or the socket's) stands aside, so an answer costs no hand-over between
// threads. The thread that runs the load declares it before its first request. A link that
// cannot be claimed (a virtual or closed port, the link's own thread) works as before.
#include <chrono>

#include "common/client_socket.h"
#include "server/devkit/answer_gate.h"
#include "server/devkit/dual_link.h"
#include "server/transport/serial.h"

namespace devkit {

class CDirectAnswers final : public IAnswerSource {
public:
    // The port or the sockets of the link, as its equipment row says.
    CDirectAnswers(CDualLink& link, CAnswerGate& gate);
    CDirectAnswers(CClientSocket& socket, CAnswerGate& gate);
    CDirectAnswers(CSerial& port, CAnswerGate& gate);
    ~CDirectAnswers() override;
    CDirectAnswers(const CDirectAnswers&) = delete;
    CDirectAnswers& operator=(const CDirectAnswers&) = delete;

    bool Claimed() const { return m_claimed; }
    DirectRead ReceiveHere(std::chrono::steady_clock::time_point deadline) override;

private:
    void Start();

    CSerial* const m_port;
    CClientSocket* const m_socket;
    CAnswerGate& m_gate;
    bool m_claimed = false;
};

}  // namespace devkit
