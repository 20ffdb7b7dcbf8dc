/*
 * Runs the shell's widget test suites in one process and gives them shared helpers for
 * screenshots, window activation and message boxes. main creates the application, builds the
 * suites, works out which test functions the command line names, and hands the whole command line
 * to each suite that has one of them. Failures add up across suites into a single exit status.
 */
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/manager/shell/filter_condition_test.h"
#include "tests/manager/shell/dlg_edit_test.h"
#include "tests/manager/shell/button_ctrl_test.h"
#include "tests/manager/shell/prop_list_test.h"
#include "tests/manager/shell/dialogs_test.h"
#include "tests/manager/shell/grid_test.h"
#include "tests/manager/shell/dlg_find_test.h"
#include "tests/manager/shell/dlg_itog_test.h"
#include "tests/manager/shell/shell_icons_test.h"
#include "tests/manager/shell/shell_test.h"

void SaveScreenshot(const QPixmap& shot, const QString& name)
{
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_shell_output");
    QDir().mkpath(dir);
    shot.save(dir + "/" + name + ".png");
}

void SaveScreenshot(QWidget* widget, const QString& name) { SaveScreenshot(widget->grab(), name); }

// Tests that type or check focus need an active window; false means it did not become active
// before Qt's timeout.
bool ShowActive(QWidget* window)
{
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// A modal box blocks the test inside its own event loop, which still fires this timer, so Poll can
// close it.
MessageBoxCatcher::MessageBoxCatcher()
{
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxCatcher::Poll);
    m_timer.start(20);
}

void MessageBoxCatcher::Poll()
{
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts << box->text();
        box->done(QMessageBox::Ok);
    }
}

int main(int argc, char** argv)
{
    // Comes before the suites, so they are destroyed while the application still exists.
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    std::vector<std::unique_ptr<QObject>> suites;
    suites.push_back(std::make_unique<FilterConditionTest>());
    suites.push_back(std::make_unique<DlgEditTest>());
    suites.push_back(std::make_unique<ButtonCtrlTest>());
    suites.push_back(std::make_unique<PropListTest>());
    suites.push_back(std::make_unique<DialogsTest>());
    suites.push_back(std::make_unique<GridTest>());
    suites.push_back(std::make_unique<DlgFindTest>());
    suites.push_back(std::make_unique<DlgItogTest>());
    suites.push_back(std::make_unique<ShellIconsTest>());
    // Test functions named on the command line run in the suites that have them (an option's
    // value names none).
    const QList<QByteArray> valued{"-o", "-maxwarnings", "-eventdelay", "-keydelay", "-mousedelay", "-seed", "-repeat",
                                   "-platform"};
    QList<QByteArray> named;
    for (int i = 1; i < argc; ++i) {
        if (valued.contains(argv[i]))
            ++i;
        else if (argv[i][0] != '-')
            named << QByteArray(argv[i]).split(':').first() + "()";
    }
    int failed = 0;
    for (auto& suite : suites) {
        const QMetaObject* meta = suite->metaObject();
        if (!named.isEmpty() && std::none_of(named.begin(), named.end(), [meta](const QByteArray& f) {
                return meta->indexOfMethod(f.constData()) >= 0;
            }))
            continue;
        failed += QTest::qExec(suite.get(), argc, argv);
    }
    // Collapsed to 0 or 1 because Unix keeps only eight bits of an exit status: 256 failures would
    // read as 0.
    return failed == 0 ? 0 : 1;
}
