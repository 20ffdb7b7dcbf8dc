// The main frame of the whole program (every page area linked in) on a real SQLite database:
// the Data menu's commands follow what the current view and page can do, through tab and view
// changes, a chosen device, a change of user and a reload; the status bar's idle text and the
// prompts of the menu items.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "common/equipment_models.h"
#include "common/text.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_config.h"
#include "manager/equipment/dlg_equipment.h"
#include "manager/reports/table_reports.h"
#include "manager/app/view_form.h"
#include "manager/shell/prop_list_item.h"
#include "manager/shell/dlg_password.h"
#include "tests/support/manager/app_start.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/test_bounds.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

QString OutputDir() {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_frame_output");
    QDir().mkpath(dir);
    return dir;
}

// The first equipment type of a model category (0: none).
int TypeOf(int category) {
    for (int t = 1; t <= 74; ++t)
        if (EqModelCategory(t) == category) return t;
    return 0;
}

struct DataState {
    bool load, saveAs, print, preview;
};

DataState StateOf(CMainFrame* frame) {
    auto on = [frame](int id) { return frame->Action(id)->isEnabled(); };
    return {on(CMainFrame::ID_DATA_LOAD), on(CMainFrame::ID_DATA_SAVE_AS), on(CMainFrame::ID_FILE_PRINT),
            on(CMainFrame::ID_FILE_PRINT_PREVIEW)};
}

QString Describe(const DataState& s) {
    return QString("load %1, save as %2, print %3, preview %4").arg(s.load).arg(s.saveAs).arg(s.print).arg(s.preview);
}

bool AllOff(const DataState& s) { return !s.load && !s.saveAs && !s.print && !s.preview; }

// The device combo of a local goods or local clients page.
QComboBox* DeviceCombo(QWidget* page) { return page ? page->findChild<QComboBox*>("combo1130") : nullptr; }

}  // namespace

class MainFrameTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ManagerTestDb> db;
    std::unique_ptr<CRavlManagerApp> app;
    CMainFrame* frame = nullptr;

    // A fresh database with one user holding the four import rights, a cash register (it keeps
    // goods and clients lists) of this server, and the application started on it as the guest.
    void Start() {
        app.reset();
        db.reset();
        root.reset();   // before the next root takes the variable
        root = std::make_unique<TempRoot>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root->Path() + "/home"));
        db = std::make_unique<ManagerTestDb>(SqlBackend::Sqlite);
        db->WriteServerSettings();
        {
            ModalAnswerer answer;   // "create the database?" on the first load
            answer.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
            CRavlManagerApp first;
            QVERIFY(first.Config().LoadConfig());
            auto conn = db->Connect();
            CRavlAcl acl;
            CRavlUser merchandiser;
            merchandiser.m_nNumber = 1;
            merchandiser.m_strName = u"Товаровед";
            merchandiser.m_strPassword = u"45";
            for (int right : {kRightPlu, kRightPluDiscount, kRightClient, kRightClientDiscount})
                merchandiser.m_mapRights[right] = 1;
            acl.m_arrUsers.push_back(merchandiser);
            CConfigAclStorage storage(*conn);
            QVERIFY(acl.SaveAcl(storage));
            QVERIFY(TypeOf(1));
            QVERIFY(InsertRow(*conn, "equipment",
                              {{"eqId", "21"}, {"serverId", std::to_string(first.Config().serverId)},
                               {"eqType", std::to_string(TypeOf(1))}, {"portNumber", "'COM8'"}}));
        }
        WriteServerLog();
        app = std::make_unique<CRavlManagerApp>();
        QVERIFY(app->InitInstance({}));
        frame = app->MainFrame();
        QVERIFY(frame);
        frame->resize(1024, 700);
    }

    // Changes the user through the menu with a password ("" cancels the dialog).
    void ChangeUser(const char* password) {
        ModalAnswerer answer;
        answer.Then([password](QWidget* m) {
            auto* dlg = qobject_cast<CDlgPassword*>(m);
            if (!dlg) return Unexpected(m);
            if (!*password) return dlg->reject();
            dlg->Edit()->setText(U(password));
            QTest::keyClick(dlg->Edit(), Qt::Key_Return);
        });
        frame->Action(CMainFrame::ID_CHANGE_USER)->trigger();
        QCOMPARE(answer.Answered(), 1);
    }

    // Picks the entry of the device combo (0: none) the way the user does.
    static void ChooseDevice(QWidget* page, int index) {
        QComboBox* combo = DeviceCombo(page);
        QVERIFY(combo && combo->count() > index);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

private slots:
    void cleanup() {
        app.reset();
        frame = nullptr;
    }

    // Every tab of every view, as the guest (no rights) and as a user with the import rights,
    // with and without a device on the local lists: the frame's state is checked as it stands
    // after each change, without asking it to re-evaluate.
    void dataCommandsFollowTheCurrentPage() {
        Start();
        if (QTest::currentTestFailed()) return;
        struct Case {
            int nav, tab;
            bool device;      // choose the cash register on a local list first
            bool rightsLoad;  // load with the import rights (the guest: only with a device)
            bool saveAs, print;
        };
        const Case cases[] = {
            {0, 0, false, false, false, false},   // server configuration
            {0, 1, false, false, false, false},   // server log
            {1, 0, false, false, false, true},    // equipment: printed, never saved or loaded
            {2, 0, false, true, true, true},      // goods
            {2, 1, false, false, false, false},   // marking codes
            {2, 2, false, true, true, true},      // goods discounts
            {2, 3, false, false, false, false},   // local goods, no device
            {2, 3, true, true, true, true},       // local goods of the register
            {2, 4, false, false, false, false},   // label queue
            {3, 0, false, false, true, true},     // sales history
            {3, 1, false, false, true, true},     // events
            {4, 0, false, true, true, true},      // clients
            {4, 1, false, true, true, true},      // client discounts
            {4, 2, false, false, false, false},   // local clients, no device
            {4, 2, true, true, true, true},       // local clients of the register
        };
        struct User {
            const char* password;
            const char* name;
            bool rights;
        };
        for (const User& user : {User{"45", "Товаровед", true}, User{"nobody", "Гость", false}}) {
            ChangeUser(user.password);
            QVERIFY(frame->windowTitle().endsWith(U(user.name) + ")"));
            for (const Case& c : cases) {
                frame->SelectNavigationItem(c.nav);
                CViewForm* view = frame->RightView();
                QVERIFY(view);
                view->SelectTab(c.tab);
                QCOMPARE(view->CurrentTab(), c.tab);
                if (DeviceCombo(view->CurrentPage())) ChooseDevice(view->CurrentPage(), c.device ? 1 : 0);
                const bool load = c.rightsLoad && (user.rights || c.device);
                const DataState got = StateOf(frame);
                const QString where = QString("%1: view %2 tab %3%4: %5")
                                          .arg(U(user.name)).arg(c.nav).arg(c.tab)
                                          .arg(c.device ? " with a device" : "", Describe(got));
                QVERIFY2(got.load == load && got.saveAs == c.saveAs && got.print == c.print && got.preview == c.print,
                         qPrintable(where));
            }
        }
    }

    // The state changes under a page that stays current: a change of user, a reload, a device
    // chosen and dropped; a view without pages and an empty right pane offer nothing.
    void dataCommandsFollowChangesUnderTheCurrentPage() {
        Start();
        if (QTest::currentTestFailed()) return;
        frame->SelectNavigationItem(2);
        CViewForm* view = frame->RightView();
        QVERIFY(view && view->CurrentTab() == 0);
        QVERIFY(!StateOf(frame).load && StateOf(frame).saveAs);   // the guest has no goods right

        ChangeUser("45");
        QVERIFY(StateOf(frame).load);
        ChangeUser("");   // cancelled: the user stays, and so does the state
        QVERIFY(StateOf(frame).load);
        SendToDescendants(frame, WM_RELOAD);   // as after a restore
        QVERIFY(StateOf(frame).load);
        ChangeUser("wrong");
        QVERIFY(!StateOf(frame).load);
        QVERIFY(StateOf(frame).saveAs && StateOf(frame).print);

        view->SelectTab(3);
        QWidget* local = view->CurrentPage();
        ChooseDevice(local, 1);
        QVERIFY(StateOf(frame).load && StateOf(frame).saveAs && StateOf(frame).print);
        SendToDescendants(frame, WM_RELOAD);   // the device stays chosen
        QVERIFY2(StateOf(frame).load && StateOf(frame).saveAs, qPrintable(Describe(StateOf(frame))));
        ChooseDevice(local, 0);
        QVERIFY2(AllOff(StateOf(frame)), qPrintable(Describe(StateOf(frame))));

        // A view with no pages (as while another server is opened) and no view at all.
        ChooseDevice(local, 1);
        frame->Splitter()->ReplaceView(ViewClassOf<CViewForm>());
        QVERIFY2(AllOff(StateOf(frame)), "a view without pages");
        frame->SelectNavigationItem(4);
        QVERIFY(StateOf(frame).saveAs);
        frame->Splitter()->ReplaceView(ViewClass{});
        QVERIFY(!frame->RightView());
        QVERIFY2(AllOff(StateOf(frame)), "an empty pane");
        // A disabled command that is triggered anyway (its key) does nothing.
        frame->Action(CMainFrame::ID_DATA_SAVE_AS)->trigger();
    }

    // Every item of every menu has a prompt; hovering one shows it in the status bar instead of
    // the idle text, which comes back when the menu closes; a progress bar hides the idle text
    // while it lies over the pane.
    void statusBarShowsTheIdleTextAndThePrompts() {
        Start();
        if (QTest::currentTestFailed()) return;
        QStatusBar* bar = frame->statusBar();
        QLabel* idle = frame->IdleLabel();
        QCOMPARE(idle->text(), U("Готово"));
        QVERIFY(idle->isVisible());
        QVERIFY(bar->currentMessage().isEmpty());
        // The offscreen platform does not tell the lock keys' state: their panes stay empty,
        // never a grey "CAP" that reads as a state.
        for (const char* lock : {"CAP", "NUM", "SCRL"}) {
            auto* pane = bar->findChild<QLabel*>(lock);
            QVERIFY2(pane && pane->isVisible(), lock);
            QCOMPARE(pane->text(), QString());
        }

        int items = 0;
        for (QAction* top : frame->menuBar()->actions()) {
            QMenu* menu = top->menu();
            QVERIFY(menu);
            for (QAction* a : menu->actions()) {
                if (a->isSeparator()) continue;
                ++items;
                QVERIFY2(!a->statusTip().trimmed().isEmpty(), qPrintable(top->text() + " / " + a->text()));
            }
        }
        QCOMPARE(items, 13);   // every command of the frame's menu table
        QCOMPARE(frame->Action(CMainFrame::ID_FILE_OPEN)->statusTip(), U("Открыть сервер"));
        QCOMPARE(frame->Action(CMainFrame::ID_CLEAR_DATA)->statusTip(), U("Удалить все данные из выбранных таблиц"));
        QCOMPARE(frame->Action(CMainFrame::ID_DATA_SAVE_AS)->statusTip(), U("Сохранить данные как ..."));

        // Hover "Сохранить как..." in the open Data menu (the clients page offers it).
        frame->SelectNavigationItem(4);
        frame->activateWindow();
        QAction* dataTop = frame->menuBar()->actions().at(1);
        QMenu* data = dataTop->menu();
        frame->menuBar()->setActiveAction(dataTop);
        QVERIFY(QTest::qWaitFor([&] { return data->isVisible(); }, ScaledMs(2000)));
        // A disabled item (the guest may not load clients) tells what it would do as well.
        QAction* saveAs = frame->Action(CMainFrame::ID_DATA_SAVE_AS);
        QAction* load = frame->Action(CMainFrame::ID_DATA_LOAD);
        QVERIFY(saveAs->isEnabled() && !load->isEnabled());
        QAction* separator = nullptr;
        for (QAction* a : data->actions())
            if (a->isSeparator()) separator = a;
        QVERIFY(separator);
        // The pointer's way through the menu and the status bar's text after each step (the
        // separator is no item: the idle text).
        for (QAction* item : {saveAs, load, separator, load, saveAs, separator, saveAs}) {
            const QString prompt = item->statusTip();
            QTest::mouseMove(data, data->actionGeometry(item).center());
            QVERIFY2(QTest::qWaitFor([&] { return bar->currentMessage() == prompt; }, ScaledMs(2000)),
                     qPrintable(item->text() + ": " + bar->currentMessage()));
            QCOMPARE(idle->isVisible(), prompt.isEmpty());
        }
        QCOMPARE(bar->currentMessage(), U("Сохранить данные как ..."));

        // The frame with its menu open, as the user sees it.
        QPixmap shot = frame->grab();
        {
            QPainter p(&shot);
            p.drawPixmap(frame->mapFromGlobal(data->mapToGlobal(QPoint(0, 0))), data->grab());
        }
        shot.save(OutputDir() + "/main_frame_menu_prompt.png");

        data->hide();
        frame->menuBar()->setActiveAction(nullptr);
        QVERIFY(QTest::qWaitFor([&] { return bar->currentMessage().isEmpty(); }, ScaledMs(2000)));
        QVERIFY(idle->isVisible());

        // A progress bar over the pane: no idle text under it; back once it is gone, also when a
        // message came and went meanwhile.
        auto idleShown = [&] { return idle->isVisible() && idle->text() == U("Готово"); };
        std::unique_ptr<QProgressBar> progress = app->CreateStatusProgress(false);
        QVERIFY(progress && progress->isVisible());
        QVERIFY(!idleShown());
        progress.reset();
        QVERIFY(idleShown());
        progress = app->CreateStatusProgress(true);
        bar->showMessage("working");
        progress.reset();
        QVERIFY(!idleShown());
        bar->clearMessage();
        QVERIFY(idleShown());
        frame->grab().save(OutputDir() + "/main_frame_idle.png");
    }

    // The title names this computer as the equipment list prints it.
    void titleNamesTheComputerAsTheEquipmentListDoes() {
        Start();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(frame->windowTitle().contains("(" + U("Сервер: ") + CReportEquipment::ComputerName() + ";"),
                 qPrintable(frame->windowTitle()));
    }

    // A click on another view while a page holds changes not applied: Отмена keeps the page, and
    // the navigation shows the view that is on screen, not the one clicked.
    void cancelledLeaveKeepsTheNavigationOnTheShownView() {
        Start();
        if (QTest::currentTestFailed()) return;
        frame->SelectNavigationItem(1);
        CViewForm* view = frame->RightView();
        auto* page = view ? qobject_cast<CDlgEquipment*>(view->CurrentPage()) : nullptr;
        QVERIFY(page);
        CPropListItem* note = page->FindProperty(U("Примечание"));
        QVERIFY(note);
        note->ParseValue(U("касса у входа"));
        page->OnPropertyChanged(note->GetValuePtr());
        QVERIFY(page->HasPendingEdits());

        CMenuListBox* list = frame->Navigation()->List();
        ModalAnswerer answer;
        answer.Then([](QWidget* m) {
            m->grab().save(OutputDir() + "/main_frame_leave_question.png");
            Press(m, QMessageBox::Cancel);
        });
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
        QCOMPARE(answer.Answered(), 1);
        QTest::qWait(30);
        QCOMPARE(frame->RightView(), view);
        QVERIFY(page->HasPendingEdits());
        QCOMPARE(list->currentRow(), 1);
        QVERIFY(list->item(1)->isSelected());
        QVERIFY(!list->item(2)->isSelected());
        list->viewport()->repaint();
        QVERIFY(list->Item(1).selected && !list->Item(2).selected);
        frame->grab().save(OutputDir() + "/main_frame_leave_cancelled.png");
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    MainFrameTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "main_frame_test.moc"
