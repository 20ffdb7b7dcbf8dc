#pragma once
// Qt tests of the manager: answering the modal windows a command opens, in the order they come
// up, and typing text that QTest::keyClicks cannot (Cyrillic). Header only: the Qt suites include
// it, the GoogleTest fixtures do not need Qt.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

// Answers modal windows in the order they come up: each handler gets the next new modal window.
// A window that comes up again after a box over it closed counts as new.
class ModalAnswerer {
public:
    using Handler = std::function<void(QWidget*)>;
    ModalAnswerer() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(20);
    }
    ModalAnswerer& Then(Handler h) {
        m_handlers.push_back(std::move(h));
        return *this;
    }
    // Windows `pass` says end by themselves (a wait a loaded machine shows before the one a test
    // answers) come and go unanswered and uncounted.
    ModalAnswerer& LetGo(std::function<bool(QWidget*)> pass) {
        m_letGo = std::move(pass);
        return *this;
    }
    int Answered() const { return m_answered; }
    bool Done() const { return m_handlers.empty(); }
    std::vector<QString> texts;      // the texts of the message boxes answered
    std::vector<QString> captions;   // and their captions

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        // A window whose handler still runs shows again as the active one when the window it
        // opened closes: that is the same answer going on, not a new window.
        if (!modal || modal == m_last || m_running->count(modal)) return;
        if (m_handlers.empty()) {
            // After a failure the windows it leads to have nobody to answer them: closed, so that
            // the failure ends the test instead of leaving it in a box's loop until its time-out.
            if (auto* dlg = qobject_cast<QDialog*>(modal); dlg && QTest::currentTestFailed()) dlg->reject();
            return;
        }
        m_last = modal;
        if (m_letGo && m_letGo(modal)) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            texts.push_back(box->text());
            captions.push_back(box->windowTitle());
        }
        auto h = std::make_shared<Handler>(std::move(m_handlers.front()));
        m_handlers.pop_front();
        ++m_answered;
        // Run from a timer of its own: a handler whose click opens the next box blocks in that
        // box's loop, and a timer is never fired again while its own slot runs.
        QPointer<QWidget> target = modal;
        QTimer::singleShot(0, [h, target, running = m_running] {
            if (!target) return;
            QWidget* const widget = target;
            running->insert(widget);
            (*h)(widget);
            running->erase(widget);
        });
    }
    QTimer m_timer;
    std::deque<Handler> m_handlers;
    std::function<bool(QWidget*)> m_letGo;
    QPointer<QWidget> m_last;
    std::shared_ptr<std::set<QWidget*>> m_running = std::make_shared<std::set<QWidget*>>();
    int m_answered = 0;
};

// Gives up the wait window that is up once `ready` holds (the step the test means has come), from a
// timer of its own. A handler that waited for that step inside a wait window would hold the
// window's loop: when the window is an earlier step's (one command of several, slow on a loaded
// machine), that step could never end and make way for the one the test means. The windows before
// it end by themselves: the ModalAnswerer beside it lets them go (`IsWait`).
class WaitCanceller {
public:
    // `before` runs with the window just before it is given up (its text, a screenshot).
    explicit WaitCanceller(std::function<bool()> ready, std::function<void(QProgressDialog*)> before = {})
        : m_ready(std::move(ready)), m_before(std::move(before)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Check(); });
        m_timer.start(20);
    }
    bool Cancelled() const { return m_cancelled; }
    static bool IsWait(QWidget* modal) { return qobject_cast<QProgressDialog*>(modal) != nullptr; }

private:
    void Check() {
        if (m_cancelled) return;
        auto* wait = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        if (!wait || !wait->isVisible() || !m_ready()) return;
        m_cancelled = true;
        m_timer.stop();
        if (m_before) m_before(wait);
        wait->cancel();
    }
    std::function<bool()> m_ready;
    std::function<void(QProgressDialog*)> m_before;
    QTimer m_timer;
    bool m_cancelled = false;
};

// A dialog's reads can outlast manager.wait_note on a loaded machine: the wait window they show
// before the dialog is up ends by itself. Installed on an answerer, it lets such windows go until
// a handler made with Opened runs (the dialog), and again after one made with Reopening (the box
// whose answer opens the dialog again); while the dialog is up a wait window is the test's.
class EarlyWaits {
public:
    explicit EarlyWaits(ModalAnswerer& answerer) {
        answerer.LetGo([up = m_up](QWidget* m) { return !*up && qobject_cast<QProgressDialog*>(m); });
    }
    ModalAnswerer::Handler Opened(ModalAnswerer::Handler h) const {
        return [up = m_up, h = std::move(h)](QWidget* m) {
            *up = true;
            h(m);
        };
    }
    ModalAnswerer::Handler Reopening(ModalAnswerer::Handler h) const {
        return [up = m_up, h = std::move(h)](QWidget* m) {
            *up = false;
            h(m);
        };
    }

private:
    std::shared_ptr<bool> m_up = std::make_shared<bool>(false);
};

// Answers modal windows in order, each handler run at once from the poll; message box texts are
// kept. A window seen closing and opening again (the same dialog reused) counts as new, which a
// dialog shown twice in a row needs. A wait window (shown past manager.wait_note, which a loaded
// machine reaches) is no step of its own: it ends by itself and the next step gets what follows.
class ModalSequence {
public:
    using Handler = std::function<void(QWidget*)>;
    ModalSequence() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Check(); });
        m_timer.start(15);
    }
    ModalSequence& Then(Handler h) {
        m_pending.push_back(std::move(h));
        return *this;
    }
    bool Done() const { return m_pending.empty(); }
    QStringList boxTexts;

private:
    void Check() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) m_seen = nullptr;
        if (!modal || modal == m_seen || m_pending.empty() || qobject_cast<QProgressDialog*>(modal)) return;
        m_seen = modal;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) boxTexts << box->text();
        Handler h = std::move(m_pending.front());
        m_pending.pop_front();
        QPointer<QWidget> answered = modal;
        h(modal);
        if (!answered || !answered->isVisible()) m_seen = nullptr;
    }
    QTimer m_timer;
    std::deque<Handler> m_pending;
    QPointer<QWidget> m_seen;
};

// Closes a modal window that the test did not expect, so that a failure never hangs the run.
inline void Unexpected(QWidget* modal) {
    // What it says tells a failure apart (a wait window come where a box was awaited).
    QString says;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) says = box->text();
    if (auto* wait = qobject_cast<QProgressDialog*>(modal)) says = wait->labelText();
    const QString what = QString::fromLatin1(modal->metaObject()->className()) + " " + modal->windowTitle() +
                         (says.isEmpty() ? QString() : ": " + says);
    if (auto* dlg = qobject_cast<QDialog*>(modal)) dlg->reject();
    QFAIL(qPrintable("unexpected window " + what));
}

inline void Press(QWidget* modal, QMessageBox::StandardButton which) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box || !box->button(which)) return Unexpected(modal);
    box->button(which)->click();
}

// Types each character as one key press and release (any alphabet); a character beyond the
// 16-bit plane (an emoji) is one key with both halves of its pair, as an input method sends it.
inline void TypeText(QWidget* widget, const QString& text) {
    for (const char32_t code : text.toUcs4()) {
        const QString c = QString::fromUcs4(&code, 1);
        QTest::sendKeyEvent(QTest::KeyAction::Press, widget, Qt::Key_unknown, c, Qt::NoModifier);
        QTest::sendKeyEvent(QTest::KeyAction::Release, widget, Qt::Key_unknown, c, Qt::NoModifier);
    }
}

// A window as the user sees it with the tooltip that shows over it: the tip is a window of its
// own, drawn where it stands, the picture grown to hold it (the plain window when none shows).
inline QPixmap GrabWithTip(QWidget* window) {
    const QPixmap plain = window->grab();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->inherits("QTipLabel") || !w->isVisible()) continue;
        const QRect tip(w->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint()), w->size());
        const QRect all = window->rect().united(tip);
        QPixmap shot(all.size());
        shot.fill(Qt::white);
        QPainter painter(&shot);
        painter.drawPixmap(-all.topLeft(), plain);
        painter.drawPixmap(tip.topLeft() - all.topLeft(), w->grab());
        return shot;
    }
    return plain;
}

// A window as the user sees it with the windows that stand over it, each centred on the one
// before (a dialog on the window, its message box on the dialog) and framed: the offscreen
// platform grabs one window at a time.
inline QPixmap GrabOver(QWidget* under, const QList<QWidget*>& windows) {
    QPixmap shot = under->grab();
    QPainter painter(&shot);
    QRect below = shot.rect();
    for (QWidget* window : windows) {
        const QPixmap top = window->grab();
        QRect place(QPoint(), top.size());
        place.moveCenter(below.center());
        painter.drawPixmap(place.topLeft(), top);
        painter.setPen(Qt::darkGray);
        painter.drawRect(place.adjusted(-1, -1, 0, 0));
        below = place;
    }
    painter.end();
    return shot;
}

// The rows of the table a changed-row question shows (its informative text), each as a reader
// sees it: "name | stored | yours".
inline QStringList ChangedRows(const QString& html) {
    QStringList rows;
    static const QRegularExpression row(QStringLiteral("<tr>(.*?)</tr>")), cell(QStringLiteral("<td[^>]*>(.*?)</td>"));
    for (auto r = row.globalMatch(html); r.hasNext();) {
        QStringList cells;
        for (auto c = cell.globalMatch(r.next().captured(1)); c.hasNext();)
            cells << QTextDocumentFragment::fromHtml(c.next().captured(1)).toPlainText();
        if (!cells.isEmpty()) rows << cells.join(QStringLiteral(" | "));
    }
    return rows;
}
