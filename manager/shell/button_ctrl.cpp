/*
 * Paints a push button entirely by itself and turns Enter into a click through Qt's pressed state.
 * paintEvent reads isDown(), hasFocus() and m_hovered, lays the face with DrawFace and then puts
 * text and icon over it with DrawTextAndIcon. MeasureText serves both sizeHint and the drawing, so
 * the margins written in those two have to change together.
 */
#include "manager/shell/button_ctrl.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>

#include "manager/shell/shell_icons.h"

namespace {

void VerticalGradient(QPainter& p, const QRect& r, const QColor& top, const QColor& bottom)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(r, g);
}

// From (x1, y1) to the exclusive corner (x2, y2), as the face coordinates are given.
QRect Span(int x1, int y1, int x2, int y2)
{
    // The corner itself stays outside: Span(1, 1, 73, 23) covers columns 1 to 72 and rows 1 to 22.
    return QRect(x1, y1, x2 - x1, y2 - y1);
}

// A shading line across the face, resolved against the button's size when drawn: at 75 by 25, dy1
// = -3 gives y = 22 and x2 = -3 gives x = 72.
struct EdgeLine {
    int x1, dy1, x2, dy2; // dy < 0 counts from the bottom; x2 <= 0 counts from the right
    QColor normal, pressed;
};

// Three lines for the top edge, then three for the bottom. Within a group they lie one row apart
// but are drawn two pixels thick, so each covers part of the one before it and their order
// matters.
const EdgeLine kEdges[] = {
    {0, 2, 0, 2, QColor(252, 252, 252), QColor(209, 204, 193)},
    {0, 3, 0, 3, QColor(251, 251, 251), QColor(220, 216, 207)},
    {0, 4, 0, 4, QColor(250, 250, 250), QColor(229, 228, 221)},
    {3, -3, -3, -3, QColor(214, 208, 197), QColor(252, 241, 238)},
    {2, -4, -2, -4, QColor(226, 223, 214), QColor(234, 233, 227)},
    {1, -5, -2, -5, QColor(236, 235, 230), QColor(226, 226, 218)},
};

} // namespace

CButtonCtrl::CButtonCtrl(QWidget* parent) : CButtonCtrl(QString(), parent) {}

CButtonCtrl::CButtonCtrl(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    // Measuring and drawing both use m_font, not font(), so a later setFont on the button does not
    // change its text.
    m_font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                        QStringLiteral("DejaVu Sans")});
    m_font.setPixelSize(12);
    m_font.setStyleHint(QFont::SansSerif);
    setFont(m_font);
    // Enter is ours (press on key-down, click on key-up); the dialog must not treat the button
    // as its default one.
    setAutoDefault(false);
    setAttribute(Qt::WA_Hover);
    // Qt no longer clears the background, so DrawFace has to fill the whole rectangle, corners
    // outside the rounded frame included.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CButtonCtrl::SetIcon(int iconId, int disabledIconId, int size, int placement)
{
    SetIcon(ShellIcon(iconId), ShellIcon(disabledIconId), size, placement);
}

void CButtonCtrl::SetIcon(const QIcon& icon, const QIcon& disabledIcon, int size, int placement)
{
    m_icon = icon;
    m_disabledIcon = disabledIcon;
    m_iconSize = size;
    m_placement = placement;
    // sizeHint depends on the icon, so the layout must ask for it again.
    updateGeometry();
    update();
}

// A 40 by 15 text with a 16 pixel icon on its left gives 40 + 24 + 16 + 15 = 95 by max(27, 26) =
// 27. The result is never below 75 by 25.
QSize CButtonCtrl::sizeHint() const
{
    const QSize t = MeasureText().size;
    const bool hasIcon = !m_icon.isNull() && m_iconSize > 0;
    int w = t.width() + 24;
    int h = t.height() + 12;
    if (hasIcon && (m_placement == IconLeft || m_placement == IconRight))
        w += m_iconSize + 15, h = std::max(h, m_iconSize + 10);
    else if (hasIcon && (m_placement == IconAbove || m_placement == IconBelow))
        h += m_iconSize + 7, w = std::max(w, m_iconSize + 20);
    else if (hasIcon && m_placement == IconOnly)
        w = m_iconSize + 16, h = m_iconSize + 12;
    return {std::max(w, 75), std::max(h, 25)};
}

CButtonCtrl::TextLayout CButtonCtrl::MeasureText() const
{
    const QFontMetrics fm(m_font);
    const QString t = text();
    const int br = int(t.indexOf(QLatin1Char('\n')));
    if (br < 0)
        return {fm.size(Qt::TextSingleLine, t), Qt::AlignVCenter | Qt::TextSingleLine};
    // Two lines: measured apart, as wide as the wider and as high as both.
    const QSize a = fm.size(Qt::TextSingleLine, t.left(br));
    const QSize b = fm.size(Qt::TextSingleLine, t.mid(br + 1));
    // Without TextSingleLine drawText honours the line break; with it the break would be drawn as
    // a space.
    return {QSize(std::max(a.width(), b.width()), a.height() + b.height()), Qt::AlignVCenter | Qt::TextWordWrap};
}

void CButtonCtrl::DrawFace(QPainter& p, int w, int h, bool pressed, bool focused) const
{
    p.fillRect(0, 0, w, h, palette().color(QPalette::Button));
    // Pressed overrides both highlights, and the mouse overrides the focus.
    const bool lit = (focused || m_hovered) && !pressed;
    if (lit) {
        if (m_hovered)
            VerticalGradient(p, Span(1, 1, w - 2, h - 2), QColor(253, 216, 137), QColor(229, 151, 0));
        else
            VerticalGradient(p, Span(1, 1, w - 2, h - 2), QColor(188, 212, 246), QColor(105, 130, 238));
    }
    // When lit, the face is one pixel smaller on each side, which leaves a ring of the highlight
    // gradient visible around it.
    const QRect face = lit ? Span(2, 2, w - 3, h - 3) : Span(1, 1, w - 2, h - 2);
    if (pressed)
        VerticalGradient(p, face, QColor(224, 224, 216), QColor(229, 229, 223));
    else
        VerticalGradient(p, face, QColor(246, 246, 243), QColor(240, 240, 234));
    // The edge lines start at column 0 and would paint over the highlight ring.
    if (!lit) {
        for (const EdgeLine& e : kEdges) {
            p.setPen(QPen(pressed ? e.pressed : e.normal, 2));
            const int y = e.dy1 >= 0 ? e.dy1 : h + e.dy1;
            p.drawLine(e.x1, y, e.x2 > 0 ? e.x2 : w + e.x2, y);
        }
    }
    if (focused && !pressed) {
        p.setPen(QPen(QColor(40, 40, 40), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // drawRect with a one pixel pen reaches one pixel past the rectangle's size, so the
        // adjustment keeps the dots on the face's outermost pixels.
        p.drawRect(Span(2, 2, w - 3, h - 3).adjusted(0, 0, -1, -1));
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 60, 116), 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel offset centres the antialiased pen on whole pixels. Drawn last, the frame
    // covers the ends of the edge lines.
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 1.5, 1.5);
    p.setRenderHint(QPainter::Antialiasing, false);
}

void CButtonCtrl::DrawTextAndIcon(QPainter& p) const
{
    const bool enabled = isEnabled();
    p.setPen(enabled ? m_textColor : QColor(150, 150, 150));
    p.setFont(m_font);
    const TextLayout layout = MeasureText();
    const int tw = layout.size.width(), th = layout.size.height(), s = m_iconSize;
    const QRect item = rect();
    const int cx = item.center().x(), cy = item.center().y();
    int flags = layout.flags;
    QRect tr = item;
    QPoint icon;
    switch (m_placement) {
    // Ten pixels of margin, the icon, then a gap of five: a 16 pixel icon starts at 10 and the
    // text at 31.
    case IconLeft:
        icon = {item.left() + 10, cy - s / 2};
        tr.setLeft(item.left() + s + 15);
        tr.setBottom(tr.bottom() - 1);
        break;
    case IconRight:
        flags |= Qt::AlignRight;
        icon = {item.right() - s - 10, cy - s / 2};
        tr.setLeft(icon.x() - tw - 5);
        tr.setRight(icon.x() - 5);
        tr.setBottom(tr.bottom() - 1);
        break;
    case IconAbove: {
        flags |= Qt::AlignHCenter;
        // Icon, gap and text are centred as one block: with height 50, text height 15 and icon 16,
        // cy is 24, y is 24 - 19 = 5 and the text starts at 26.
        const int y = cy - (th + s + 7) / 2;
        icon = {cx - s / 2, y};
        tr.setTop(y + s + 5);
        tr.setBottom(y + s + th + 5);
        break;
    }
    case IconBelow: {
        flags |= Qt::AlignHCenter;
        const int t = cy - (th + s + 7) / 2;
        tr.setTop(t);
        tr.setBottom(t + th);
        icon = {cx - s / 2, t + th + 5};
        break;
    }
    case IconOnly:
        icon = {cx - s / 2, cy - s / 2};
        break;
    // Text alone, centred; the two extra pixels on each side make up for halves rounded down.
    default:
        flags |= Qt::AlignHCenter;
        tr = QRect(QPoint(cx - tw / 2 - 2, cy - th / 2 - 2), QPoint(cx + tw / 2 + 2, cy + th / 2 + 2));
        icon = {cx, cy};
        break;
    }
    // There is no fallback to m_icon: with a null disabled icon a disabled button shows none,
    // though its room stays reserved.
    const QIcon& shown = enabled ? m_icon : m_disabledIcon;
    if (!shown.isNull() && s > 0)
        p.drawPixmap(icon, shown.pixmap(QSize(s, s), devicePixelRatioF()));
    if (m_placement != IconOnly)
        p.drawText(tr, flags, text());
}

void CButtonCtrl::paintEvent(QPaintEvent*)
{
    // Qt paints into a back buffer already, so hover changes repaint without flicker.
    QPainter p(this);
    DrawFace(p, width(), height(), isDown(), hasFocus());
    DrawTextAndIcon(p);
}

void CButtonCtrl::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A held key repeats; only its first press puts the button down.
        if (!event->isAutoRepeat())
            setDown(true);
        event->accept();
        return;
    case Qt::Key_Space:
        event->accept();
        return;
    // In a CDlgEdit, PreTranslateMessage takes the plain arrows first; this serves buttons in
    // other windows.
    case Qt::Key_Up:
        focusNextPrevChild(false);
        event->accept();
        return;
    case Qt::Key_Down:
        focusNextPrevChild(true);
        event->accept();
        return;
    default:
        QPushButton::keyPressEvent(event);
    }
}

void CButtonCtrl::keyReleaseEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Requiring isDown() ignores an Enter that was pressed elsewhere and is released after the
        // focus came here.
        if (!event->isAutoRepeat() && isDown()) {
            setDown(false);
            click();
        }
        event->accept();
        return;
    case Qt::Key_Space:
        event->accept();
        return;
    default:
        QPushButton::keyReleaseEvent(event);
    }
}

void CButtonCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A fast second click counts as a click.
    mousePressEvent(event);
}

void CButtonCtrl::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QPushButton::enterEvent(event);
}

void CButtonCtrl::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QPushButton::leaveEvent(event);
}

void CButtonCtrl::hideEvent(QHideEvent* event)
{
    // A hidden button may get no leave event; without this it could come back still highlighted.
    m_hovered = false;
    QPushButton::hideEvent(event);
}
