#include "manager/shell/busy_wait.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QWidget>

#include <exception>
#include <thread>

namespace {

// Drops user input to the windows open when the wait began.
class CInputBlock : public QObject {
public:
    CInputBlock() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) m_windows.insert(w);
        qApp->installEventFilter(this);
    }
    ~CInputBlock() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!IsInput(event->type()) || !watched->isWidgetType()) return false;
        if (!m_windows.contains(static_cast<QWidget*>(watched)->window())) return false;
        // A close event left accepted closes the window all the same (the title bar's button,
        // Alt+F4): it is refused.
        event->ignore();
        return true;
    }

private:
    static bool IsInput(QEvent::Type type) {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::Close:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::DragEnter:
        case QEvent::Drop: return true;
        default: return false;
        }
    }

    QSet<QWidget*> m_windows;   // compared only, never dereferenced
};

}  // namespace

bool RunWhileBusy(const std::function<bool()>& work) {
    if (!qApp || QThread::currentThread() != qApp->thread()) return work();
    CInputBlock block;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    bool result = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            result = work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued: the loop may not have started yet, and it ends only after this arrives.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    QApplication::restoreOverrideCursor();
    if (failure) std::rethrow_exception(failure);
    return result;
}

CBusyCursorPause::CBusyCursorPause() : m_busy(QApplication::overrideCursor() != nullptr) {
    if (m_busy) QApplication::setOverrideCursor(Qt::ArrowCursor);
}

CBusyCursorPause::~CBusyCursorPause() {
    if (m_busy) QApplication::restoreOverrideCursor();
}
