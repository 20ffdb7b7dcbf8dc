// The print host as the form view runs it: the preview dialog on the report's pages in the
// report's orientation, and the refusals shown to the user instead of printing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMessageBox>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <stdexcept>

#include "manager/reports/report_printer.h"
#include "manager/reports/report_template.h"
#include "tests/manager/reports/pdf_pages.h"

namespace {
class ListReport : public CReportTemplate {
public:
    ListReport(int rows, double detail, std::int16_t orientation) {
        m_rowCount = rows;
        m_orientation = orientation;
        m_title.AddLabel(0, 0, 270, 6, QStringLiteral("Просмотр"), DT_CENTER, QStringLiteral("Times New Roman"), 6, true,
                         true);
        m_detail.AddField(0, 0, 270, detail, QStringLiteral("n"), DT_LEFT, {}, 4, false, false);
    }
    QString GetFieldText(const QString&, int row) override { return QStringLiteral("Строка %1").arg(row); }
};

// Runs inspect on the next modal window the code under test opens, then closes it; a window
// that never comes fails the test instead of hanging it.
void OnNextModal(std::function<void(QWidget*)> inspect) {
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, inspect] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal && clock->elapsed() < 10000) return;
        timer->stop();
        timer->deleteLater();
        if (!modal) {
            ADD_FAILURE() << "no dialog";
            return;
        }
        inspect(modal);
        modal->close();
    });
    timer->start(20);
}
}  // namespace

TEST(ReportPrintHost, PreviewShowsEveryPageInTheReportsOrientation) {
    auto report = std::make_shared<ListReport>(60, 10, 2);  // landscape, 10 mm rows: several pages
    bool seen = false;
    OnNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QPrintPreviewDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        seen = true;
        EXPECT_EQ(dialog->printer()->pageLayout().orientation(), QPageLayout::Landscape);
        auto* view = dialog->findChild<QPrintPreviewWidget*>();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->pageCount(), report->GetPageCount());
        EXPECT_GT(report->GetPageCount(), 2);
        dialog->resize(1000, 700);
        dialog->grab().save(OutputDir() + "/print-host-preview.png");
    });
    RunReportJob(nullptr, [report](QPaintDevice*) { return report; }, true);
    EXPECT_TRUE(seen);
}

// The preview covers the main window with its page as wide as the view, and at the small screen
// size every command of its tool bar is there without the overflow menu.
TEST(ReportPrintHost, PreviewOpensOverTheMainWindowWithEveryCommandInReach) {
    auto report = std::make_shared<ListReport>(60, 10, 1);
    for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
        QMainWindow frame;
        frame.resize(size);
        frame.show();
        bool seen = false;
        OnNextModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QPrintPreviewDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            seen = true;
            QApplication::processEvents();
            EXPECT_EQ(dialog->geometry(), frame.geometry());
            auto* view = dialog->findChild<QPrintPreviewWidget*>();
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(view->zoomMode(), QPrintPreviewWidget::FitToWidth);
            EXPECT_GT(view->zoomFactor(), 0.5);
            auto* bar = dialog->findChild<QToolBar*>();
            ASSERT_NE(bar, nullptr);
            for (QAction* action : bar->actions()) {
                if (action->isSeparator()) continue;
                QWidget* shown = bar->widgetForAction(action);
                EXPECT_TRUE(shown && shown->isVisible()) << action->text().toStdString() << " at " << size.width();
            }
            for (QToolButton* button : bar->findChildren<QToolButton*>(QStringLiteral("qt_toolbar_ext_button")))
                EXPECT_FALSE(button->isVisible()) << size.width();
            dialog->grab().save(OutputDir() + QString("/print-host-preview-%1x%2.png").arg(size.width()).arg(size.height()));
        });
        RunReportJob(&frame, [report](QPaintDevice*) { return report; }, true);
        EXPECT_TRUE(seen);
    }
}

TEST(ReportPrintHost, RefusalsAreShownAndNothingIsPrinted) {
    struct Case {
        const char* what;
        ReportMaker make;
        QString text;
    };
    auto zero = std::make_shared<ListReport>(5, 0, 1);
    zero->m_pageHeight = 287;
    const Case cases[] = {
        {"detail band without height", [zero](QPaintDevice*) { return zero; }, zero->LayoutError()},
        {"report that failed to build",
         [](QPaintDevice*) -> std::shared_ptr<CReportTemplate> { throw std::runtime_error("no totals"); },
         QStringLiteral("no totals")},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.text.isEmpty()) << c.what;
        QString shown;
        OnNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr) << c.what;
            shown = box->text();
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Ошибка"));
        });
        RunReportJob(nullptr, c.make, true);
        EXPECT_EQ(shown, c.text) << c.what;
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << c.what;  // no preview after the box
    }
    // A page without a report: nothing at all.
    RunReportJob(nullptr, [](QPaintDevice*) { return nullptr; }, true);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}
