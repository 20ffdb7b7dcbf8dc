#pragma once
// The push button of every dialog and page: a gradient face with shaded edges, a thin dark-blue
// rounded frame, an optional icon on one side of its text, a warm highlight under the mouse and a
// cool one with the focus. Enter presses it (released, it clicks), Space does nothing, Tab and
// the arrows move the focus on.
#include <QIcon>
#include <QPushButton>

class CButtonCtrl : public QPushButton {
    Q_OBJECT
public:
    // Where the icon goes relative to the text.
    enum Placement { IconLeft = 1, IconRight = 2, IconAbove = 3, IconBelow = 4, IconOnly = 5 };

    explicit CButtonCtrl(QWidget* parent = nullptr);
    explicit CButtonCtrl(const QString& text, QWidget* parent = nullptr);

    // Icons by resource number (ShellIcon); the pages give the same number for both.
    void SetIcon(int iconId, int disabledIconId, int size, int placement);
    void SetIcon(const QIcon& icon, const QIcon& disabledIcon, int size, int placement);

    bool IsHovered() const { return m_hovered; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct TextLayout {
        QSize size;
        int flags = 0;
    };
    TextLayout MeasureText() const;
    void DrawFace(QPainter& p, int w, int h, bool pressed, bool focused) const;
    void DrawTextAndIcon(QPainter& p) const;

    bool m_hovered = false;
    QColor m_textColor{0, 0, 0};
    QIcon m_icon;
    QIcon m_disabledIcon;
    int m_iconSize = 0;
    int m_placement = 0;
    QFont m_font;
};
