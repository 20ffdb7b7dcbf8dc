#pragma once
// The manager's private window messages, shared by every page, as Qt events: the event type is
// QEvent::User + the message number. Sent messages are delivered synchronously to every
// descendant of a window; posted ones (from worker threads) through the event queue.
#include <QEvent>
#include <QWidget>

enum ManagerMessage : int {
    WM_GRID_SELCHANGE = 2024,   // wParam: the row
    WM_TABLE_PLU = 2034,        // 2034..2045: a table was emptied by the clear-data routine
    WM_TABLE_HISTORY = 2035,
    WM_TABLE_CLIENT = 2036,
    WM_TABLE_EQUIPMENT = 2038,
    WM_TABLE_EVENTS = 2040,
    WM_TABLE_DISCOUNTS = 2043,
    WM_TABLE_CLIENT_DISCOUNT = 2044,
    WM_RELOAD = 2042,
    WM_RIGHTS_CHANGED = 2046,
    WM_LIST_EXPORT = 2125,
    WM_LIST_IMPORT = 2126,      // wParam: the import mode
    WM_LIST_JOB_DONE = 11126,
};

class CPrivateMessage : public QEvent {
public:
    CPrivateMessage(int message, quintptr wParam = 0, qintptr lParam = 0)
        : QEvent(TypeOf(message)), m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    static QEvent::Type TypeOf(int message) { return static_cast<QEvent::Type>(QEvent::User + message); }
    // The message number of an event, or 0 when it is no private message.
    static int MessageOf(const QEvent* event) {
        auto* m = dynamic_cast<const CPrivateMessage*>(event);
        return m ? m->m_message : 0;
    }
    int Message() const { return m_message; }
    quintptr WParam() const { return m_wParam; }
    qintptr LParam() const { return m_lParam; }
    // The handler's result.
    qintptr result = 0;

private:
    int m_message;
    quintptr m_wParam;
    qintptr m_lParam;
};

// Sends the message to every descendant window of root (not root itself), in creation order.
// Windows destroyed by an earlier receiver are skipped.
void SendToDescendants(QWidget* root, int message, quintptr wParam = 0, qintptr lParam = 0);
// Sends the message to one window; returns the handler's result.
qintptr SendPrivateMessage(QObject* target, int message, quintptr wParam = 0, qintptr lParam = 0);
