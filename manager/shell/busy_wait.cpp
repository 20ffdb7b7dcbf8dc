#include "manager/shell/busy_wait.h"

#include <QApplication>
#include <QEventLoop>
#include <QHideEvent>
#include <QPointer>
#include <QProgressDialog>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "common/timeouts.h"
#include "manager/data/kept_work.h"

namespace {

// Drops user input to the windows open when the wait began, but for the wait's own window.
class CInputBlock : public QObject {
public:
    explicit CInputBlock(const QWidget* spared = nullptr) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != spared) m_windows.insert(w);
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

namespace {

// The window of a wait: what it says follows the wait's note as it is now (a login, then a lock).
class CWaitWindow : public QProgressDialog {
public:
    explicit CWaitWindow(QWidget* parent) : QProgressDialog(QString(), QString::fromUtf8("Отмена"), 0, 0, parent) {
        setWindowTitle(QStringLiteral("RavlManager"));
        setWindowModality(Qt::ApplicationModal);
        setAutoClose(false);
        setAutoReset(false);
        setMinimumDuration(0);
        setMinimumWidth(420);
        connect(&m_follow, &QTimer::timeout, this, [this] { Say(); });
        m_follow.start(100);
    }
    // note: the wait's, which its caller owns; none once the wait has ended (the text stays).
    void Follow(std::function<QString()> note) {
        m_note = std::move(note);
        Say();
    }
    // Called as the user takes the window away: Отмена, Esc, its close button.
    void OnGivenUp(std::function<void()> givenUp) { m_givenUp = std::move(givenUp); }

protected:
    void hideEvent(QHideEvent* event) override {
        QProgressDialog::hideEvent(event);
        if (!event->spontaneous() && m_givenUp) m_givenUp();
    }

private:
    void Say() {
        if (!m_note) return;
        const QString now = m_note();
        if (now != labelText()) setLabelText(now);
    }

    std::function<QString()> m_note;
    std::function<void()> m_givenUp;
    QTimer m_follow;
};

// The step under way (CWaitStep): its window once shown, and whether one of its waits runs now.
// Interface thread only.
struct WaitStep {
    bool open = false;
    bool waiting = false;
    QPointer<CWaitWindow> window;
} g_waitStep;

}  // namespace

CWaitStep::CWaitStep() : m_outer(!g_waitStep.open) {
    if (m_outer) g_waitStep.open = true;
}

CWaitStep::~CWaitStep() {
    if (!m_outer) return;
    delete g_waitStep.window.data();
    g_waitStep = WaitStep{};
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
    };
    auto state = std::make_shared<State>();
    CKeptWork worker([work = std::move(work), state] {
        work();
        QMetaObject::invokeMethod(qApp, [state] {
            state->done = true;
            if (state->loop) state->loop->quit();
        }, Qt::QueuedConnection);
    });
    // Turns the event loop with the windows' input dropped until the work ends (or the time
    // passes, or the wait's window is given up: Отмена, Esc, its close).
    const auto turn = [&state](std::optional<std::chrono::milliseconds> limit, CWaitWindow* shown = nullptr) {
        CInputBlock block(shown);
        QEventLoop loop;
        state->loop = &loop;
        if (limit) QTimer::singleShot(*limit, &loop, &QEventLoop::quit);
        const QPointer<CWaitWindow> window = shown;
        if (window) {
            window->OnGivenUp([&loop] { loop.quit(); });
            QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
        }
        if (!state->done) loop.exec();
        if (window) window->OnGivenUp({});
    };
    // A wait of a step (none of its waits under way already) takes the step's window.
    const bool ofStep = g_waitStep.open && !g_waitStep.waiting;
    if (ofStep) g_waitStep.waiting = true;
    QPointer<CWaitWindow> window = ofStep ? g_waitStep.window : nullptr;
    std::unique_ptr<CWaitWindow> own;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Most waits end at once: a moment passes before a window is shown. The step's window already
    // up stays for this wait.
    if (!window || !window->isVisible())
        turn(Timeout("manager.wait_note", std::chrono::milliseconds(2000)));
    bool cancelled = false;
    if (!state->done) {
        if (!window) {
            window = new CWaitWindow(parent);
            if (ofStep)
                g_waitStep.window = window;
            else
                own.reset(window);
        }
        window->Follow(note);
        window->show();
        {
            CBusyCursorPause pointer;   // Отмена is there to be clicked
            turn(std::nullopt, window);
        }
        cancelled = !state->done;
        if (window) {
            window->Follow({});
            if (cancelled || !ofStep) window->hide();
        }
        // A given-up window is not shown again: the step's next wait makes its own.
        if (cancelled && ofStep) g_waitStep.window = nullptr, own.reset(window);
        // A work that can be made to end ends now, and is waited for: what it touches stays its caller's.
        if (cancelled && giveUp) {
            giveUp();
            turn(std::nullopt);
        }
    }
    if (ofStep) {
        g_waitStep.waiting = false;
        // Up until the step's next wait: anything else that turns the event loop first (a box)
        // takes it away.
        if (g_waitStep.window)
            QTimer::singleShot(0, g_waitStep.window, [] {
                if (!g_waitStep.waiting && g_waitStep.window) g_waitStep.window->hide();
            });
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
