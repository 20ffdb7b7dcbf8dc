#include "tests/manager/shell/dialogs_test.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QHeaderView>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_date_time.h"
#include "manager/shell/dlg_password.h"
#include "manager/shell/file_dialog.h"
#include "tests/manager/shell/shell_test.h"

void DialogsTest::passwordPrompt()
{
    CDlgPassword dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Введите пароль"));
    QVERIFY(ShowActive(&dlg));
    QLineEdit* edit = dlg.Edit();
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    // An eleventh character cannot be typed.
    TypeText(edit, QStringLiteral("Пароль1234X"));
    QCOMPARE(edit->text(), QStringLiteral("Пароль1234"));
    SaveScreenshot(&dlg, "dlg_password");
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.m_strPassword, QStringLiteral("Пароль1234"));

    // An empty password is an answer too.
    CDlgPassword empty;
    QVERIFY(ShowActive(&empty));
    QTest::keyClick(empty.Edit(), Qt::Key_Enter);
    QCOMPARE(empty.result(), int(QDialog::Accepted));
    QCOMPARE(empty.m_strPassword, QString());
}

void DialogsTest::passwordPromptCancels()
{
    CDlgPassword dlg;
    QVERIFY(ShowActive(&dlg));
    TypeText(dlg.Edit(), QStringLiteral("abc"));
    QTest::keyClick(dlg.Edit(), Qt::Key_Escape);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(dlg.m_strPassword, QString());
}

void DialogsTest::dateTimeDialogSets()
{
    CDlgDateTime dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Установка даты и времени"));
    dlg.m_date = QDateTime(QDate(2026, 12, 12), QTime(13, 45, 10));
    dlg.m_time = dlg.m_date;
    QVERIFY(ShowActive(&dlg));
    QCOMPARE(dlg.DatePicker()->date(), QDate(2026, 12, 12));
    QCOMPARE(dlg.TimePicker()->time(), QTime(13, 45, 10));
    SaveScreenshot(&dlg, "dlg_date_time");

    // Enter moves between the controls; "Установить" takes both values.
    dlg.DatePicker()->setFocus();
    dlg.DatePicker()->setDate(QDate(2027, 1, 31));
    QTest::keyClick(dlg.DatePicker(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), dlg.TimePicker());
    dlg.TimePicker()->setTime(QTime(8, 5, 0));
    QTest::keyClick(dlg.TimePicker(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), dlg.SetButton());
    QVERIFY(dlg.isVisible());
    QTest::keyClick(dlg.SetButton(), Qt::Key_Return);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.m_date.date(), QDate(2027, 1, 31));
    QCOMPARE(dlg.m_time.time(), QTime(8, 5, 0));
}

void DialogsTest::dateTimeDialogEscapeKeepsValues()
{
    CDlgDateTime dlg;
    const QDateTime now(QDate(2026, 12, 12), QTime(13, 45, 10));
    dlg.m_date = now;
    dlg.m_time = now;
    QVERIFY(ShowActive(&dlg));
    dlg.DatePicker()->setDate(QDate(2020, 1, 1));
    dlg.TimePicker()->setTime(QTime(1, 1, 1));
    QTest::keyClick(dlg.TimePicker(), Qt::Key_Escape);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(dlg.m_date, now);
    QCOMPARE(dlg.m_time, now);
}

namespace {

// The locale the program sets for itself, for the time of a test.
struct RussianLocale {
    QLocale before;
    RussianLocale() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    ~RussianLocale() { QLocale::setDefault(before); }
};

}  // namespace

// Whatever the system's locale (the suite runs under LANG=C.UTF-8), a file's size and date read
// as the program's Russian ones. Every column holds its texts, the types included, which come in
// with the folder's rows; a file of a new type that appears while the dialog is open widens its
// column.
void DialogsTest::fileDialogShowsDatesAndSizesInTheProgramsLocale()
{
    RussianLocale russian;
    // The column widths Qt keeps from the dialogs before play no part.
    QSettings(QSettings::UserScope, QStringLiteral("QtProject")).remove(QStringLiteral("FileDialog"));
    QVERIFY(QLocale::system().language() != QLocale::Russian);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("товары.dbf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5000, 'x'));
    QVERIFY(file.flush());
    const QDateTime stamp(QDate(2026, 12, 13), QTime(10, 15));
    QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    file.close();
    QFile small(dir.filePath(QStringLiteral("остатки.dbf")));
    QVERIFY(small.open(QIODevice::WriteOnly));
    small.write(QByteArray(1000, 'x'));
    small.close();
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("выгрузка")));

    QFileDialog dialog(nullptr, QString(), dir.path());
    PrepareFileDialog(dialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(900, 500);
    dialog.show();
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    QVERIFY(view);
    QTRY_VERIFY(view->model()->rowCount(view->rootIndex()) == 3);
    view->model()->sort(0);   // the folder first
    const QModelIndex folder = view->model()->index(0, 0, view->rootIndex());
    QCOMPARE(folder.data().toString(), QStringLiteral("выгрузка"));
    QCOMPARE(folder.siblingAtColumn(2).data().toString(), QStringLiteral("Папка"));
    const QModelIndex smallName = view->model()->index(1, 0, view->rootIndex());
    QCOMPARE(smallName.data().toString(), QStringLiteral("остатки.dbf"));
    QCOMPARE(smallName.siblingAtColumn(1).data().toString(), QStringLiteral("1\u00A0000 Б"));   // not "байты"
    const QModelIndex name = view->model()->index(2, 0, view->rootIndex());
    QCOMPARE(name.data().toString(), QStringLiteral("товары.dbf"));
    const QString size = name.siblingAtColumn(1).data().toString();
    const QString date = name.siblingAtColumn(3).data().toString();
    QCOMPARE(size, QStringLiteral("4,88 кБ"));
    QCOMPARE(date, QLocale().toString(stamp, QLocale::ShortFormat));
    QVERIFY2(!size.contains(QLatin1String("KiB")) && !date.contains(QLatin1String("Dec")), qPrintable(size + " " + date));
    // Every column holds its text (the type is the file type's description; the cells keep 6
    // pixels each side) in view, and the name takes the room that is left.
    QHeaderView* header = view->header();
    const QFontMetrics fm(view->font());
    const auto fitsWhole = [&](const QModelIndex& row) {
        int columns = 0;
        for (int c = 0; c < 4; ++c) {
            const QString text = row.siblingAtColumn(c).data().toString();
            QTRY_VERIFY2(fm.horizontalAdvance(text) + 12 <= header->sectionSize(c),
                         qPrintable(QString("\"%1\" in %2 px").arg(text).arg(header->sectionSize(c))));
            columns += header->sectionSize(c);
        }
        QCOMPARE(columns, view->viewport()->width());
    };
    fitsWhole(name);
    if (QTest::currentTestFailed())
        return;
    SaveScreenshot(&dialog, "file_dialog_ru");

    QFile sheet(dir.filePath(QStringLiteral("прайс.xls")));
    QVERIFY(sheet.open(QIODevice::WriteOnly));
    sheet.close();
    QTRY_COMPARE(view->model()->rowCount(view->rootIndex()), 4);
    const QModelIndexList found = view->model()->match(view->model()->index(0, 0, view->rootIndex()), Qt::DisplayRole,
                                                        QStringLiteral("прайс.xls"), 1, Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    QTRY_VERIFY(fm.horizontalAdvance(found[0].siblingAtColumn(2).data().toString()) >
                fm.horizontalAdvance(name.siblingAtColumn(2).data().toString()));
    fitsWhole(found[0]);
    SaveScreenshot(&dialog, "file_dialog_ru_new_type");
}

// A dialog asked for a bare name, or none, opens where the user last chose a file; a cancelled
// dialog and a name with a folder of its own change nothing of that.
void DialogsTest::fileDialogsOpenInTheLastChosenFolder()
{
    RussianLocale russian;
    QTemporaryDir chosen, other;
    QFile goods(chosen.filePath(QStringLiteral("товары.dbf")));
    QVERIFY(goods.open(QIODevice::WriteOnly));
    goods.close();
    const QString filter = QStringLiteral("DBF файл (*.dbf)");
    // The folder and the name the next dialog shows; then the file `path` is chosen in it, or
    // the dialog is cancelled.
    struct Shown {
        QString folder, name;
    };
    const auto next = [](Shown& shown, const QString& path) {
        QTimer::singleShot(0, [&shown, path] {
            QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            shown = {dialog->directory().absolutePath(), name->text()};
            if (path.isEmpty())
                return dialog->reject();
            dialog->setDirectory(QFileInfo(path).absolutePath());
            dialog->selectFile(QFileInfo(path).fileName());
            static_cast<QDialog*>(dialog)->accept();
        });
    };
    Shown shown;
    next(shown, goods.fileName());
    QCOMPARE(AskOpenFileName(nullptr, QString(), filter), goods.fileName());
    const QString folder = QFileInfo(goods.fileName()).absolutePath();

    next(shown, QString());
    QCOMPARE(AskSaveFileName(nullptr, QStringLiteral("plu.dbf"), filter), QString());
    QCOMPARE(shown.folder, folder);
    QCOMPARE(shown.name, QStringLiteral("plu.dbf"));

    next(shown, QString());
    QCOMPARE(AskOpenFileName(nullptr, other.filePath(QStringLiteral("остатки.dbf")), filter), QString());
    QCOMPARE(shown.folder, QFileInfo(other.path()).absoluteFilePath());
    QCOMPARE(shown.name, QStringLiteral("остатки.dbf"));

    next(shown, QString());
    QCOMPARE(AskOpenFileName(nullptr, QString(), filter), QString());
    QCOMPARE(shown.folder, folder);
    QCOMPARE(StartPath(QStringLiteral("ravlen.dat")), folder + QStringLiteral("/ravlen.dat"));
}

// A name typed without an extension takes the chosen filter's, and the overwrite question asks
// about that file.
void DialogsTest::saveDialogAddsTheChosenFiltersExtension()
{
    RussianLocale russian;
    QTemporaryDir dir;
    const QString filters = QStringLiteral("DBF файл (*.DBF *.dbf);;Книга Microsoft Excel (*.XLS *.xls)");
    QCOMPARE(FilterSuffix(QStringLiteral("DBF файл (*.DBF *.dbf)")), QStringLiteral("dbf"));
    QCOMPARE(FilterSuffix(QStringLiteral("Все файлы (*.*) (*)")), QString());
    struct Case {
        int filter;
        QString typed, chosen;
    };
    // A point that belongs to the name is no extension; a known file type is kept (and the page
    // refuses what it cannot write).
    const Case cases[] = {{0, "plu", "plu.dbf"},
                          {1, "plu", "plu.xls"},
                          {1, "plu.dbf", "plu.dbf"},
                          {1, "plu.DBF", "plu.DBF"},
                          {1, "plu.txt", "plu.txt"},
                          {1, "plu.", "plu.xls"},
                          {1, QStringLiteral("Товары 13.12.2026"), QStringLiteral("Товары 13.12.2026.xls")},
                          {0, QStringLiteral("ООО Ромашка. Товары"), QStringLiteral("ООО Ромашка. Товары.dbf")}};
    for (const Case& c : cases) {
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            types->setCurrentIndex(c.filter);
            emit types->activated(c.filter);   // as the user picks it
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            name->clear();
            TypeText(name, c.typed);
            QTest::keyClick(name, Qt::Key_Return);
        });
        QCOMPARE(AskSaveFileName(nullptr, dir.path() + "/", filters), dir.filePath(c.chosen));
    }
    // An existing file under the extended name is asked about: No keeps the dialog open.
    QFile existing(dir.filePath(QStringLiteral("plu.xls")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();
    MessageBoxCatcher asked;   // answers Ok, which is no Yes
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        types->setCurrentIndex(1);
        emit types->activated(1);
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        name->clear();
        TypeText(name, QStringLiteral("plu"));
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_VERIFY(!asked.texts.isEmpty());
        dialog->reject();
    });
    QCOMPARE(AskSaveFileName(nullptr, dir.path() + "/", filters), QString());
    QVERIFY2(asked.texts.first().contains(QStringLiteral("plu.xls")), qPrintable(asked.texts.first()));
}
