/*
 * Synchronous delivery of private messages: the broadcast takes a snapshot of the descendants,
 * then sends to one at a time, dropping the results.
 */
#include "manager/app/manager_messages.h"

#include <QCoreApplication>
#include <QPointer>
#include <vector>

void SendToDescendants(QWidget* root, int message, quintptr wParam, qintptr lParam) {
    if (!root) return;
    std::vector<QPointer<QWidget>> targets;
    for (QWidget* w : root->findChildren<QWidget*>()) targets.emplace_back(w);
    for (const QPointer<QWidget>& w : targets)
        if (w) SendPrivateMessage(w, message, wParam, lParam);
}

qintptr SendPrivateMessage(QObject* target, int message, quintptr wParam, qintptr lParam) {
    // Lives on the stack, so a handler must not keep it; result stays 0 unless one sets it.
    CPrivateMessage m(message, wParam, lParam);
    QCoreApplication::sendEvent(target, &m);
    return m.result;
}
