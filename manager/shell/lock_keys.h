#pragma once
// The lock keys on the status bar: "CAP", "NUM" and "SCRL" stand in their panes while the key is
// on. Only X11 tells a program the keys' state (through XKB); where the window system does not
// (Wayland, offscreen), the panes stay empty rather than show a state nobody read.
#include <QObject>
#include <QTimer>

#include <array>
#include <optional>

class QLabel;
class QStatusBar;

struct LockKeys {
    bool caps = false;
    bool num = false;
    bool scroll = false;
};

// The keys' state now; none where the window system does not tell it.
std::optional<LockKeys> ReadLockKeys();

// The three panes, added to the right of a status bar and kept current: after every key the
// program is given, when it becomes active again, and every half second while it is active (a
// program, or another keyboard, may switch a lock without a key reaching this one).
class CLockKeyPanes : public QObject {
    Q_OBJECT
public:
    explicit CLockKeyPanes(QStatusBar* bar);

    // Caps lock, num lock, scroll lock.
    const std::array<QLabel*, 3>& Panes() const { return m_panes; }
    // Shows the keys' state now; false where the window system does not tell it.
    bool Update();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::array<QLabel*, 3> m_panes{};
    QTimer m_poll;
};
