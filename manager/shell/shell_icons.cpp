#include "manager/shell/shell_icons.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

constexpr int kSide = 32;

void DrawCheckBox(QPainter& p, bool checked)
{
    p.setPen(QPen(QColor(28, 81, 128), 2));
    p.setBrush(QColor(255, 255, 255));
    p.drawRoundedRect(QRectF(4, 4, 24, 24), 3, 3);
    if (!checked)
        return;
    p.setPen(QPen(QColor(33, 161, 33), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(9, 16), QPointF(14, 22), QPointF(23, 10)}));
}

void DrawPencil(QPainter& p)
{
    p.translate(16, 16);
    p.rotate(45);
    p.setPen(QPen(QColor(90, 70, 20), 1.5));
    p.setBrush(QColor(245, 190, 60));
    p.drawRect(QRectF(-4, -13, 8, 20));
    p.setBrush(QColor(240, 215, 170));
    p.drawPolygon(QPolygonF({QPointF(-4, 7), QPointF(4, 7), QPointF(0, 14)}));
}

void DrawLock(QPainter& p)
{
    p.setPen(QPen(QColor(110, 110, 110), 3));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(9, 4, 14, 16), 0, 180 * 16);
    p.drawLine(QPointF(9, 12), QPointF(9, 15));
    p.drawLine(QPointF(23, 12), QPointF(23, 15));
    p.setPen(QPen(QColor(120, 90, 20), 1.5));
    p.setBrush(QColor(225, 180, 60));
    p.drawRoundedRect(QRectF(6, 14, 20, 15), 2, 2);
}

void DrawTick(QPainter& p)
{
    p.setPen(QPen(QColor(20, 140, 40), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(6, 17), QPointF(13, 25), QPointF(26, 8)}));
}

void DrawClock(QPainter& p)
{
    p.setPen(QPen(QColor(28, 81, 128), 2.5));
    p.setBrush(QColor(255, 255, 255));
    p.drawEllipse(QRectF(3, 3, 26, 26));
    p.setPen(QPen(QColor(28, 81, 128), 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 16), QPointF(16, 8));
    p.drawLine(QPointF(16, 16), QPointF(22, 19));
}

void DrawKey(QPainter& p)
{
    p.setPen(QPen(QColor(120, 90, 20), 2));
    p.setBrush(QColor(235, 190, 60));
    p.drawEllipse(QRectF(3, 9, 13, 13));
    p.drawRect(QRectF(15, 13.5, 14, 4));
    p.drawRect(QRectF(23, 17.5, 3, 5));
}

void DrawMagnifier(QPainter& p)
{
    p.setPen(QPen(QColor(90, 60, 30), 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(19, 19), QPointF(28, 28));
    p.setPen(QPen(QColor(28, 81, 128), 2.5));
    p.setBrush(QColor(200, 228, 255));
    p.drawEllipse(QRectF(3, 3, 18, 18));
}

void DrawSum(QPainter& p)
{
    p.setPen(QPen(QColor(28, 81, 128), 1.5));
    p.setBrush(QColor(255, 255, 255));
    p.drawRoundedRect(QRectF(3, 2, 26, 28), 3, 3);
    p.setPen(QPen(QColor(28, 81, 128), 3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(22, 8), QPointF(10, 8), QPointF(17, 16), QPointF(10, 24), QPointF(22, 24)}));
}

QIcon Drawn(int id)
{
    QPixmap pm(kSide, kSide);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    switch (id) {
    case IDI_CHECKED: DrawCheckBox(p, true); break;
    case IDI_UNCHECKED: DrawCheckBox(p, false); break;
    case IDI_EDITABLE: DrawPencil(p); break;
    case IDI_READONLY: DrawLock(p); break;
    case IDI_APPLY:
    case IDI_OK: DrawTick(p); break;
    case IDI_FIND: DrawMagnifier(p); break;
    case IDI_ITOG: DrawSum(p); break;
    case IDI_DATETIME: DrawClock(p); break;
    case IDI_PASSWORD: DrawKey(p); break;
    default: return {};
    }
    p.end();
    return QIcon(pm);
}

} // namespace

QIcon ShellIcon(int id)
{
    const QString path = QStringLiteral(":/icons/%1.png").arg(id);
    if (QFile::exists(path))
        return QIcon(path);
    return Drawn(id);
}
