#pragma once
// TCP client transport with one event thread (poll on the socket and an eventfd). Connecting and
// disconnecting are synchronous with fixed waits; a closed connection leaves a fresh socket ready
// for the next connect. Derived classes override the receive and close notices.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class CClientSocket {
public:
    enum Mode : int { ModeTcp = 1, ModeUdp = 2, ModePing = 4 };
    enum State : int { Disconnected = 0, Connected = 1, Closing = 2, Connecting = 3 };

    CClientSocket();
    virtual ~CClientSocket();
    CClientSocket(const CClientSocket&) = delete;
    CClientSocket& operator=(const CClientSocket&) = delete;

    virtual bool Open();
    virtual bool SetTcpPeer(const std::string& host, int port);

    bool Create(int mode);
    bool Connect();
    bool Disconnect();
    bool Send(const char* data, size_t length);

    bool IsCreated() const { return m_created; }
    int GetMode() const { return m_mode; }
    State GetState() const { return m_state.load(); }

protected:
    virtual void OnError(const std::string& text);
    virtual void OnReceive(const char* data, size_t length);
    virtual void OnConnect(int error);
    virtual void OnRead(int index);
    // Connection lost (index 0): closes the socket and makes a fresh one, state disconnected.
    virtual void OnClose(int index);
    virtual void OnTimeout();

    void ReportErrno(int error);
    // Ends the event thread; a derived destructor calls it first, so that no notice reaches a
    // half-destroyed object.
    void StopEvents();
    // Held while the socket is replaced and while notices of the current socket run.
    std::recursive_mutex& CloseLock() { return m_closeLock; }

private:
    bool MakeSocketLocked();
    void CloseSocketLocked();
    void Wake();
    void SetConnectSignal(bool on);
    void EventThread();
    void HandleEvents(int fd, short revents, uint64_t generation);

    bool m_created = false;
    int m_mode = 0;
    std::atomic<State> m_state{Disconnected};
    uint32_t m_peerAddr = 0;   // network order
    uint16_t m_peerPort = 0;   // network order

    // Guards the socket handle and its generation; held while notices of that socket run.
    std::recursive_mutex m_closeLock;
    int m_socket = -1;
    uint64_t m_generation = 0;

    std::recursive_mutex m_connectLock;
    std::mutex m_sendLock;

    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    bool m_connectSignalled = false;

    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    int m_waitTimeoutMs = 1000;
};
