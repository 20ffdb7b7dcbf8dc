#include "manager/shell/busy_wait.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <optional>
#include <thread>

#include "common/timeouts.h"
#include "manager/data/kept_work.h"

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

bool RunCancellable(QWidget* parent, const QString& note, std::function<void()> work, const std::function<void()>& giveUp) {
    return RunCancellable(parent, [note] { return note; }, std::move(work), giveUp);
}

bool RunCancellable(QWidget* parent, const std::function<QString()>& note, std::function<void()> work,
                    const std::function<void()>& giveUp) {
    if (!qApp || QThread::currentThread() != qApp->thread()) {
        work();
        return true;
    }
    // Touched on the interface thread only: the work's end is posted there.
    struct State {
        bool done = false;
        QPointer<QEventLoop> loop;
        QPointer<QProgressDialog> window;
    };
    auto state = std::make_shared<State>();
    CKeptWork worker([work = std::move(work), state] {
        work();
        QMetaObject::invokeMethod(qApp, [state] {
            state->done = true;
            if (state->loop) state->loop->quit();
            if (state->window) state->window->accept();
        }, Qt::QueuedConnection);
    });
    // Turns the event loop with the windows' input dropped until the work ends (or the time passes).
    const auto turn = [&state](std::optional<std::chrono::milliseconds> limit) {
        CInputBlock block;
        QEventLoop loop;
        state->loop = &loop;
        if (limit) QTimer::singleShot(*limit, &loop, &QEventLoop::quit);
        if (!state->done) loop.exec();
    };
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Most waits end at once: a moment passes before a window is shown.
    turn(Timeout("manager.wait_note", std::chrono::milliseconds(2000)));
    bool cancelled = false;
    if (!state->done) {
        QProgressDialog window(note(), QString::fromUtf8("Отмена"), 0, 0, parent);
        window.setWindowTitle(QStringLiteral("RavlManager"));
        window.setWindowModality(Qt::ApplicationModal);
        window.setAutoClose(false);
        window.setAutoReset(false);
        window.setMinimumDuration(0);
        window.setMinimumWidth(420);
        // The wait may change its kind (a login, then a lock): the window says the one now.
        QTimer follow;
        QObject::connect(&follow, &QTimer::timeout, &window, [&window, &note] {
            const QString now = note();
            if (now != window.labelText()) window.setLabelText(now);
        });
        follow.start(100);
        state->window = &window;
        {
            CBusyCursorPause pointer;   // Отмена is there to be clicked
            window.exec();
        }
        cancelled = !state->done;
        // A work that can be made to end ends now, and is waited for: what it touches stays its caller's.
        if (cancelled && giveUp) {
            giveUp();
            turn(std::nullopt);
        }
    }
    QApplication::restoreOverrideCursor();
    if (!cancelled || giveUp) {
        worker.Join();
        return !cancelled;
    }
    // Given up unseen: it ends on its own, kept until then.
    return false;
}

void JoinAbandonedWaits() { JoinKeptWork(); }
