#include "manager/equipment/eq_icons.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "manager/shell/shell_icons.h"

namespace {

constexpr int kSide = 32;

void Tick(QPainter& p, QColor colour) {
    p.setPen(QPen(colour, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(6, 17), QPointF(13, 25), QPointF(26, 8)}));
}

void Cross(QPainter& p) {
    p.setPen(QPen(QColor(200, 40, 30), 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 8), QPointF(24, 24));
    p.drawLine(QPointF(24, 8), QPointF(8, 24));
}

// A probe: a meter face with its needle.
void Meter(QPainter& p) {
    p.setPen(QPen(QColor(40, 70, 120), 2));
    p.setBrush(QColor(235, 242, 250));
    p.drawRoundedRect(QRectF(3, 6, 26, 20), 3, 3);
    p.setPen(QPen(QColor(40, 70, 120), 1.5));
    p.drawArc(QRectF(8, 11, 16, 16), 30 * 16, 120 * 16);
    p.setPen(QPen(QColor(200, 40, 30), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 20), QPointF(21, 12));
}

void Wrench(QPainter& p) {
    p.translate(16, 16);
    p.rotate(-45);
    p.setPen(QPen(QColor(70, 70, 80), 1.5));
    p.setBrush(QColor(170, 175, 185));
    p.drawRoundedRect(QRectF(-2.5, -4, 5, 17), 2, 2);
    QPainterPath head;
    head.addEllipse(QPointF(0, -8), 7, 7);
    QPainterPath jaw;
    jaw.addRect(QRectF(-2.5, -16, 5, 8));
    p.drawPath(head.subtracted(jaw));
}

// The page picture: a register with its display and keys.
void Register(QPainter& p) {
    p.setPen(QPen(QColor(40, 50, 70), 1.2));
    p.setBrush(QColor(90, 110, 140));
    p.drawRoundedRect(QRectF(3, 12, 26, 17), 2, 2);
    p.setBrush(QColor(160, 230, 170));
    p.drawRect(QRectF(7, 4, 14, 7));
    p.setBrush(QColor(235, 235, 235));
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c) p.drawRect(QRectF(6 + c * 5.5, 15 + r * 5.5, 4, 4));
}

void Cog(QPainter& p) {
    p.translate(16, 16);
    p.setPen(QPen(QColor(60, 60, 70), 1.2));
    p.setBrush(QColor(150, 160, 175));
    for (int i = 0; i < 8; ++i) {
        p.drawRect(QRectF(-2.5, -14, 5, 6));
        p.rotate(45);
    }
    p.drawEllipse(QPointF(0, 0), 9, 9);
    p.setBrush(QColor(240, 240, 240));
    p.drawEllipse(QPointF(0, 0), 3.5, 3.5);
}

// A report: a paper slip with its letter.
void Slip(QPainter& p, const char* letter) {
    p.setPen(QPen(QColor(90, 90, 100), 1.2));
    p.setBrush(QColor(252, 252, 245));
    p.drawRect(QRectF(7, 2, 18, 28));
    p.setPen(QPen(QColor(170, 170, 180), 1));
    for (int y = 20; y <= 26; y += 3) p.drawLine(QPointF(10, y), QPointF(22, y));
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(13);
    p.setFont(font);
    p.setPen(QColor(30, 60, 140));
    p.drawText(QRectF(7, 3, 18, 15), Qt::AlignCenter, QString::fromLatin1(letter));
}

void Clock(QPainter& p) {
    p.setPen(QPen(QColor(40, 70, 120), 2));
    p.setBrush(QColor(245, 248, 252));
    p.drawEllipse(QPointF(16, 16), 13, 13);
    p.setPen(QPen(QColor(30, 30, 40), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 16), QPointF(16, 7));
    p.drawLine(QPointF(16, 16), QPointF(22, 19));
}

// Drawn on a 32-unit square scaled to the pixmap's side, so large pictures stay sharp.
bool Draw(QPixmap& pm, int id) {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(pm.width() / double(kSide), pm.height() / double(kSide));
    switch (id) {
    case kEqIconApply: Tick(p, QColor(20, 140, 40)); break;
    case kEqIconApplyOff: Tick(p, QColor(160, 160, 160)); break;
    case kEqIconCancel: Cross(p); break;
    case kEqIconTest:
    case kEqIconTestDialog: Meter(p); break;
    case kEqIconService: Wrench(p); break;
    case kEqIconPage:
    case kEqIconServiceDialog: Register(p); break;
    case kEqIconXReport: Slip(p, "X"); break;
    case kEqIconZReport: Slip(p, "Z"); break;
    case kEqIconClock: Clock(p); break;
    case kEqIconDialog: Cog(p); break;
    default: return false;
    }
    return true;
}

QIcon Drawn(int id) {
    QIcon icon;
    for (int side : {16, 32, 48, 96}) {
        QPixmap pm(side, side);
        pm.fill(Qt::transparent);
        if (!Draw(pm, id)) return {};
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

QIcon EqIcon(int id) {
    if (QFile::exists(QStringLiteral(":/icons/%1.png").arg(id))) return ShellIcon(id);
    return Drawn(id);
}
