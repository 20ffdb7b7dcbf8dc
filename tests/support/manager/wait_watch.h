#pragma once
// What a wait of the manager shows while it runs: how often the event loop turned (a timer every
// 20 ms) and whether the busy pointer was up (looked at every 50 ms).
#include <QApplication>
#include <QCursor>
#include <QTimer>

class WaitWatch {
public:
    WaitWatch() {
        QObject::connect(&m_ticks, &QTimer::timeout, [this] { ++turned; });
        m_ticks.start(20);
        QObject::connect(&m_pointer, &QTimer::timeout, [this] {
            const QCursor* c = QApplication::overrideCursor();
            busyPointer = busyPointer || (c && c->shape() == Qt::WaitCursor);
        });
        m_pointer.start(50);
    }
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;

    int turned = 0;
    bool busyPointer = false;

private:
    QTimer m_ticks, m_pointer;
};
