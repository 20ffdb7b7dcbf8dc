#include "manager/shell/title_fit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLayout>
#include <QSpacerItem>
#include <QStyle>

#include <algorithm>

namespace {

// The width the title needs, held inside a dialog's layout: empty (no spacing around it) and no
// height.
class CTitleStrut : public QSpacerItem {
public:
    explicit CTitleStrut(int width) : QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed) {}
    void SetWidth(int width) { changeSize(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed); }
};

CTitleStrut* StrutOf(QLayout* layout) {
    for (int i = 0; i < layout->count(); ++i)
        if (auto* strut = dynamic_cast<CTitleStrut*>(layout->itemAt(i))) return strut;
    return nullptr;
}

bool Horizontal(const QLayout* layout) {
    auto* box = qobject_cast<const QBoxLayout*>(layout);
    return box && (box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft);
}

// Windows without a title bar, or without a title in it, have nothing to cut.
bool HasTitleBar(const QWidget* window) {
    const Qt::WindowType type = window->windowType();
    return !window->windowTitle().isEmpty() && !(window->windowFlags() & Qt::FramelessWindowHint) &&
           type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen;
}

class CTitleFit : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type == QEvent::Show || type == QEvent::WindowTitleChange) && watched->isWidgetType()) {
            auto* dialog = qobject_cast<QDialog*>(watched);
            // A title changed before the dialog is shown is measured at the show.
            if (dialog && dialog->isWindow() && dialog->isVisible()) FitTitle(dialog);
        }
        return false;
    }
};

}  // namespace

int TitleFitWidth(const QWidget* window) {
    const QString title = window->windowTitle();
    QFont bar = QApplication::font("QMdiSubWindowTitleBar");
    bar.setBold(true);
    QFont own = window->font();
    own.setBold(true);
    const QFontMetrics barMetrics(bar), ownMetrics(own);
    const int text = std::max(barMetrics.horizontalAdvance(title), ownMetrics.horizontalAdvance(title));
    // Each of the frame's icon and three buttons takes about a square of the title bar's height,
    // which desktops make about twice the text's height.
    const int height = std::max(barMetrics.height(), ownMetrics.height());
    const int square = std::max(window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window), 2 * height);
    return text + 4 * square + height;
}

void FitTitle(QDialog* dialog) {
    if (!HasTitleBar(dialog)) return;
    const int need = TitleFitWidth(dialog);
    QLayout* layout = dialog->layout();
    if (layout && !Horizontal(layout)) {
        const QMargins margins = layout->contentsMargins();
        const int width = std::max(0, need - margins.left() - margins.right());
        CTitleStrut* strut = StrutOf(layout);
        if (!strut && layout->totalMinimumSize().width() >= need) return;
        if (strut) {
            strut->SetWidth(width);
        } else if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            grid->addItem(new CTitleStrut(width), grid->rowCount(), 0, 1, std::max(1, grid->columnCount()));
        } else {
            layout->addItem(new CTitleStrut(width));
        }
        layout->invalidate();
        layout->activate();
        return;
    }
    const int least = std::max(dialog->minimumWidth(), layout ? layout->totalMinimumSize().width() : 0);
    if (least < need) dialog->setMinimumWidth(need);
}

void InstallTitleFit() {
    const QString name = QStringLiteral("titleFit");
    if (!qApp || qApp->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* watch = new CTitleFit(qApp);   // the application owns it
    watch->setObjectName(name);
    qApp->installEventFilter(watch);
}
