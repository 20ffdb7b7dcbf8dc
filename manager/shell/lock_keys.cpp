#include "manager/shell/lock_keys.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QStatusBar>
#include <QtGui/qguiapplication_platform.h>

namespace {

constexpr int kPollMs = 500;

const char* const kTexts[] = {"CAP", "NUM", "SCRL"};

}  // namespace

CLockKeyPanes::CLockKeyPanes(QStatusBar* bar) : QObject(bar) {
    for (size_t i = 0; i < m_panes.size(); ++i) {
        auto* pane = new QLabel(bar);
        pane->setObjectName(QString::fromLatin1(kTexts[i]));
        pane->setAlignment(Qt::AlignCenter);
        // As wide as its text, so that the bar does not move when a key changes.
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QString::fromLatin1(kTexts[i])) + 8);
        bar->addPermanentWidget(pane);
        m_panes[i] = pane;
    }
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &CLockKeyPanes::Update);
    if (!Update()) return;   // nothing to follow
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            Update();
            m_poll.start();
        } else {
            m_poll.stop();
        }
    });
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) m_poll.start();
}

bool CLockKeyPanes::Update() {
    const std::optional<LockKeys> keys = ReadLockKeys();
    const bool on[] = {keys && keys->caps, keys && keys->num, keys && keys->scroll};
    for (size_t i = 0; i < m_panes.size(); ++i)
        m_panes[i]->setText(on[i] ? QString::fromLatin1(kTexts[i]) : QString());
    return keys.has_value();
}

bool CLockKeyPanes::eventFilter(QObject* watched, QEvent* event) {
    // The key has changed the state by the time its event is handled; read it after that.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        QTimer::singleShot(0, this, &CLockKeyPanes::Update);
    return QObject::eventFilter(watched, event);
}

// ---- X11. Xlib's macros (KeyPress, None, Bool...) clash with Qt's names: its headers and the
// code that needs them come last.

#include <X11/XKBlib.h>

namespace {

// The indicators' names in the keyboard description, in the panes' order.
const char* const kIndicators[] = {"Caps Lock", "Num Lock", "Scroll Lock"};

Display* X11Display() {
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

}  // namespace

std::optional<LockKeys> ReadLockKeys() {
    Display* display = X11Display();
    if (!display) return std::nullopt;
    std::array<bool, 3> on{};
    for (size_t i = 0; i < on.size(); ++i) {
        const Atom name = XInternAtom(display, kIndicators[i], False);
        int state = 0;
        if (!XkbGetNamedIndicator(display, name, nullptr, &state, nullptr, nullptr)) return std::nullopt;
        on[i] = state != 0;
    }
    return LockKeys{on[0], on[1], on[2]};
}
