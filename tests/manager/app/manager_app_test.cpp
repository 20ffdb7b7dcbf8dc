// The manager application end to end on the offscreen platform: start-up against a real SQLite
// database (with and without a reachable one), the title and menus by the current user's rights,
// navigation between the views, the server picker, and a list page over the client table with
// add, delete, export and import. Modal boxes are answered by the test as they come up.
#include <QAbstractButton>
#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSignalSpy>
#include <QMenu>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>

#include "common/ini_file.h"
#include "common/text.h"
#include "manager/app/app_look.h"
#include "manager/app/dlg_list.h"
#include "manager/app/page_catalogue.h"
#include "manager/app/dlg_login.h"
#include "manager/app/dlg_servers.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/server_list.h"
#include "manager/data/table_client.h"
#include "manager/data/server_place.h"
#include "manager/data/table_config.h"
#include "common/registry.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_password.h"
#include "manager/shell/file_dialog.h"
#include "manager/shell/refused_input.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/qt_backend.h"
#include "tests/support/manager/test_bounds.h"
#include "tests/sim/control/control_peer.h"
#include "tests/support/test_support.h"

namespace {

// Runs the whole manager in one process against a throw-away database and drives it through its
// own widgets. The tests that need the program call Fresh for a new root, user folder and
// database, adjust the settings, users or server list, and then call Start; the settings are read
// during start-up, so the order matters. Modal boxes block the call that raises them, so a
// ModalAnswerer has to be loaded with its answers before that call. The list page is tried through
// small stand-alone pages, put on screen by a replaced view or by registering them for a tab.
QString U(const char* text) { return QString::fromUtf8(text); }

// The folder comes from RAVLEN_TEST_OUTPUT, or lies under the temporary folder when that is unset.
// It is made first because saving a pixmap creates no folders. The result of the save is ignored,
// so a picture that cannot be written does not fail a test.
void SaveScreenshot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_app_output");
    QDir().mkpath(dir);
    widget->grab().save(dir + "/" + name + ".png");
}

// A clients page over table client: the list page base with an add that writes a new row.
class CTestClientsPage : public CDlgList {
public:
    using CDlgList::CDlgList;
    // Counts the calls of UpdatePageButtons. The change-of-user test compares it before and after
    // to see that the page was told exactly once per change.
    int buttonRules = 0;
    // Counts the calls of EditRecord, so that a double click which arrives twice shows up as 2.
    int edits = 0;

protected:
    // The columns name their rowset fields first and the rowset is handed over last, after which
    // rs is empty and must not be used. The database is the running application's, so this page
    // can be set up only while a CRavlManagerApp with an open database exists.
    void InitPage() override {
        auto rs = std::make_unique<CTableClient>(*CRavlManagerApp::Instance()->Database());
        tagColumn& code = m_grid->AddColumn(0, U("Код"), Align::Left, 100, Align::Left);
        code.type = tagColumn::Type::Text;
        code.field = CTableClient::kCode;
        tagColumn& name = m_grid->AddColumn(1, U("Название"), Align::Left, 200, Align::Left);
        name.type = tagColumn::Type::Text;
        name.field = CTableClient::kClientName;
        // Two decimals make a stored 7 read "7.00", which the export test checks in column 2.
        tagColumn& discount = m_grid->AddColumn(2, U("Скидка"), Align::Right, 60, Align::Right);
        discount.type = tagColumn::Type::Real;
        discount.decimals = 2;
        discount.field = CTableClient::kDiscount;
        m_grid->SetRowset(std::move(rs));
        // The button rule is told whether there are rows, so it runs after the rowset is bound.
        // This call already counts in buttonRules, which is why the tests start from the current
        // count and not from zero.
        UpdateButtons();
    }
    // The new record is put together in slot 0 of the grid's rowset and AddRow then writes it. The
    // code is fixed at "900", so the row that the Insert key adds is the same on each run.
    bool AddRecord() override {
        RowValues& slot = m_grid->Rowset()->Slot(0);
        // The empty first entry is filler: it lets one index serve both arrays, so field 1 gets
        // "900" and field 2 gets "New client".
        const char* values[] = {"", "900", "New client"};
        for (int i = 1; i <= 2; ++i) {
            slot[i].null = false;
            slot[i].s = values[i];
        }
        // Fields 3 to 5 are numbers and take their value through d, not s; clearing the null flag
        // makes them a real zero.
        for (int i = 3; i <= 5; ++i) {
            slot[i].null = false;
            slot[i].d = 0;
        }
        slot[CTableClient::kTrack2].null = false;
        slot[CTableClient::kTrack2].s = "";
        slot[CTableClient::kPrim].s = "";
        return m_grid->AddRow();
    }
    // Reports success without touching the row, so a test can count edits while the table stays as
    // it was.
    bool EditRecord(int) override {
        ++edits;
        return true;
    }
    void UpdatePageButtons(bool) override { ++buttonRules; }
};

// A clients page whose steps fail the ways a page can: a database error and a rowset's own throw.
class CFailingPage : public CTestClientsPage {
protected:
    // The message is in code page 1251, as database texts may be. The test expects it readable in
    // the box, so it must be converted on the way there.
    bool AddRecord() override { throw CDBException("no table \xEA\xEB\xE8\xE5\xED\xF2"); }   // 1251 "клиент"
    // A standard exception that is no CDBException: the page's error handling has to catch this
    // kind as well and show its what() text, here "slot".
    bool EditRecord(int) override { throw std::out_of_range("slot"); }
    // Replaces the counting rule of the base page, so buttonRules stays at its start value here.
    // The Find button is switched by the rows flag, and its enabled state tells the test that this
    // rule had the last word.
    void UpdatePageButtons(bool rows) override {
        if (CButtonCtrl* b = Button(kFind)) b->setEnabled(rows);
    }
};

// A clients page whose set-up fails before it binds its rowset.
class CBrokenSetupPage : public CTestClientsPage {
protected:
    // Throws before a column or a rowset exists, which leaves a page object that sits in its tab
    // with nothing behind its grid.
    void InitPage() override { throw CDBException("no such table: client"); }
};

// A view with one working page on tab 0 and an empty page on tab 1. Two tabs are the least that
// lets the tests move between tabs with the keyboard, and tab 0 is where they look for the page
// through Pages()[0].
class CTestClientView : public CViewForm {
public:
    using CViewForm::CViewForm;
    void CreatePages() override {
        // Caption, export name and offers are set before OnInitDialog, so that they are in place
        // when the page sets itself up. The page is made with a plain new and handed to AddPage;
        // nothing here deletes it.
        auto* page = new CTestClientsPage;
        page->m_strCaption = U("Клиенты");
        // The name proposed for a saved file: the export test expects exactly "clients" from the
        // file chooser.
        page->m_strExportName = "clients";
        page->m_nOffers = CDlgList::kOfferImport;
        page->OnInitDialog();
        AddPage(page);
        AddEmptyPage(U("Вторая"));
    }
    // The import and export rules both follow the tab index, so the Data menu goes quiet on the
    // empty second tab.
    bool CanImport() const override { return CurrentTab() == 0; }
    bool CanExport() const override { return CurrentTab() == 0; }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, on this one object. There is no
// init or cleanup slot: a test that needs a clean state calls Fresh itself, and the application is
// a local of the test, so it is gone before the next Fresh replaces the database.
class ManagerAppTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempRoot> root;
    // Declared after root and so destroyed before it, the same order in which Fresh resets the
    // two.
    std::unique_ptr<ManagerTestDb> db;
    // The value given to XDG_CONFIG_HOME; the helpers make the "ravlen" folder below it for the
    // server list.
    QString configHome;

    // A fresh root, user folder and SQLite database with its schema and config row.
    void Fresh(bool createDatabase = true) {
        // Taken down in the reverse of the order in which they are built: the database first, then
        // the root it was set up under.
        db.reset();
        root.reset();   // before the next root takes the variable
        root = std::make_unique<TempRoot>();
        configHome = QString::fromStdString(root->Path() + "/home");
        // Set before an application is constructed, so that the user's files are looked up under
        // the new root and not in the home folder of whoever runs the tests.
        qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
        db = std::make_unique<ManagerTestDb>(SqlBackend::Sqlite);
        db->WriteServerSettings();
        if (createDatabase) {
            // The first LoadConfig finds no database and asks; Yes makes it with its schema. The
            // answer is queued before the call because LoadConfig does not return while the box is
            // open. The application of this block ends with it, so the test starts its own on a
            // finished database.
            ModalAnswerer answer;   // "create the database?" on the first load
            answer.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
            CRavlManagerApp app;
            QVERIFY(app.Config().LoadConfig());
        }
    }

    // Starts the application; the caller answers what comes up.
    std::unique_ptr<CRavlManagerApp> Start(const std::function<void(CRavlManagerApp&)>& prepare = {}) {
        // The prepare step runs between construction and InitInstance, the one moment when the
        // configuration object exists but has not been loaded. A start-up that ends early gives a
        // null pointer, as after a cancelled login, so callers check the result before they use
        // it.
        auto app = std::make_unique<CRavlManagerApp>();
        if (prepare) prepare(*app);
        if (!app->InitInstance({})) return nullptr;
        return app;
    }

    // The server list with the given lines (name, host and port).
    void WriteServerList(const std::vector<std::pair<std::string, std::string>>& lines) {
        // Starts from an empty ini file, so a second call replaces the list instead of adding to
        // it. Names are passed as UTF-8 here, while the parsing test writes code page 1251 bytes;
        // the picker is expected to show both properly.
        CIniFile ini;
        for (const auto& [name, host] : lines) ini.Set("SERVERS", name, host);
        // Fresh names the user folder but does not make the subfolder, and the list could not be
        // saved without it.
        QDir().mkpath(configHome + "/ravlen");
        QVERIFY(ini.Save(ServerListPath()));
    }

    // Answers the server picker by choosing the entry shown as `name`.
    static void Choose(QWidget* m, const QString& name) {
        // Both a box of another kind and a picker without the wanted entry go to Unexpected, so a
        // wrong turn fails the test instead of leaving a modal dialog open.
        auto* dlg = qobject_cast<CDlgServers*>(m);
        if (!dlg) return Unexpected(m);
        const auto found = dlg->List()->findItems(name, Qt::MatchExactly);
        if (found.isEmpty()) return Unexpected(m);
        dlg->List()->setCurrentItem(found.first());
        // Return on the list opens the current entry, the same way a user would without reaching
        // for the button.
        QTest::keyClick(dlg->List(), Qt::Key_Return);
    }

    // This computer's server's control port in its settings.
    static void SetLocalControlPort(const std::string& port) {
        // Loads before it sets, so that the database settings Fresh wrote survive the save. It has
        // to be called after Fresh and before Start.
        CRegConfig local;
        QVERIFY(local.Load());
        local.Set(CRegConfig::TCPPort, port);
        QVERIFY(local.Save());
    }

    // One user is enough to end the "everybody may do everything" state of an empty list: the next
    // start is as a guest. The user holds two rights, clearing data and clients, so Restore stays
    // off for him too. The list is stored over a connection of its own, before the application
    // opens the database.
    void WriteUsers() {
        auto conn = db->Connect();
        CRavlAcl acl;
        CRavlUser cashier;
        cashier.m_nNumber = 1;
        cashier.m_strName = u"Кассир";
        cashier.m_strPassword = u"123";
        cashier.m_mapRights[kRightClearData] = 1;
        cashier.m_mapRights[kRightClient] = 1;
        acl.m_arrUsers.push_back(cashier);
        CConfigAclStorage storage(*conn);
        QVERIFY(acl.SaveAcl(storage));
    }

private slots:
    void startsOnAReachableDatabaseWithEveryRightForAnEmptyUserList() {
        Fresh();
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        QVERIFY(frame && frame->isVisible());
        QVERIFY(frame->windowState() & Qt::WindowMaximized);
        // The computer's name is cut to 49 characters first and turned to upper case afterwards;
        // the other title checks build their expectation the same way.
        QString host = QSysInfo::machineHostName().left(49).toUpper();
        QCOMPARE(frame->windowTitle(), U("Тарвис. Менеджер сервера торгового оборудования (Сервер: ") + host +
                                           U("; Пользователь: Тарвис)"));
        // An empty user list grants all rights, so the four restricted commands are on.
        for (int id : {CMainFrame::ID_RESTORE, CMainFrame::ID_CLEAR_DATA, CMainFrame::ID_USERS, CMainFrame::ID_BACKUP})
            QVERIFY2(frame->Action(id)->isEnabled(), qPrintable(QString::number(id)));
        // With no users defined there is nobody to change to.
        QVERIFY(!frame->Action(CMainFrame::ID_CHANGE_USER)->isEnabled());
        QVERIFY(frame->minimumSize() == QSize(795, 565));
    }

    void navigationShowsEachViewWithItsTabsAndKeepsTheCurrentOne() {
        Fresh();
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        frame->resize(1024, 700);
        struct Case {
            const std::type_info& type;
            std::vector<const char*> tabs;
            bool import, exportable;
        };
        // No page area is linked into this suite: every tab is empty, and an empty tab offers
        // nothing to the Data menu whatever its view's rule says.
        const Case cases[] = {
            {typeid(CViewConfig), {"Сервер", "Лог файл"}, false, false},
            {typeid(CViewEquipment), {"Оборудование"}, false, false},
            {typeid(CViewPlu),
             {"Коды товаров", " Маркировки ", " Скидки ", "Локальные товары", "Этикетки"},
             false,
             false},
            {typeid(CViewHistory), {"История продаж", "Просмотр событий"}, false, false},
            {typeid(CViewClient), {"Клиенты", " Скидки ", "Локальные клиенты"}, false, false},
        };
        // The index serves as the navigation entry, the expected row of the navigation list and
        // the number of the screenshot, so the cases must stay in the order of the list.
        for (int i = 0; i < 5; ++i) {
            frame->SelectNavigationItem(i);
            CViewForm* view = frame->RightView();
            QVERIFY(view);
            QVERIFY2(typeid(*view) == cases[i].type, cases[i].type.name());
            QCOMPARE(view->Tabs()->count(), static_cast<int>(cases[i].tabs.size()));
            for (size_t t = 0; t < cases[i].tabs.size(); ++t)
                QCOMPARE(view->Tabs()->tabText(static_cast<int>(t)), U(cases[i].tabs[t]));
            // Brings the menu actions up to date with the view just shown before their states are
            // read.
            frame->UpdateCommands();
            QCOMPARE(frame->Action(CMainFrame::ID_DATA_LOAD)->isEnabled(), cases[i].import);
            QCOMPARE(frame->Action(CMainFrame::ID_DATA_SAVE_AS)->isEnabled(), cases[i].exportable);
            QCOMPARE(frame->Action(CMainFrame::ID_FILE_PRINT)->isEnabled(), cases[i].exportable);
            QCOMPARE(frame->Action(CMainFrame::ID_FILE_PRINT_PREVIEW)->isEnabled(), cases[i].exportable);
            QCOMPARE(frame->Navigation()->List()->currentRow(), i);
            QTest::qWait(20);
            SaveScreenshot(frame, QString("main_view_%1").arg(i));
        }
        // The local clients page has no device: load, save-as and print are off.
        frame->RightView()->SelectTab(CViewClient::kOfflineClient);
        QVERIFY(!frame->Action(CMainFrame::ID_DATA_LOAD)->isEnabled());
        QVERIFY(!frame->Action(CMainFrame::ID_DATA_SAVE_AS)->isEnabled());
        QVERIFY(!frame->Action(CMainFrame::ID_FILE_PRINT)->isEnabled());
        // Choosing the entry already shown keeps the view and its current tab.
        CViewForm* before = frame->RightView();
        // The loop ended on entry 4, so this picks the view already on screen. The pointer
        // comparison shows that the view was not built anew, and the tab check that it did not
        // fall back to its first tab.
        frame->Navigation()->List()->SelectItem(4);
        QCOMPARE(frame->RightView(), before);
        QCOMPARE(before->CurrentTab(), static_cast<int>(CViewClient::kOfflineClient));
    }

    void unreachableDatabaseShowsTheLoginDialogAndItsAnswerIsUsed() {
        Fresh();
        // The settings name a folder that cannot exist (not even for root): the connection fails.
        std::string good = db->Settings().serverName;
        {
            // Loaded, changed and saved so that only the server name differs from the good
            // settings. /dev/null is a device and not a folder, so no path below it can be
            // created.
            CRegConfig config;
            config.Load();
            config.Set(CRegConfig::SQLServerName, "/dev/null/ravlen-test");
            config.Save();
        }
        ModalAnswerer answer;
        QString errorShown;
        answer.Then([](QWidget* m) { Press(m, QMessageBox::No); });   // no database file there: create? No
        answer.Then([&](QWidget* m) {
            auto* login = qobject_cast<CDlgLogin*>(m);
            if (!login) return Unexpected(m);
            // The dialog opens with the server that failed, so that the user can correct it
            // instead of typing it again.
            QCOMPARE(login->ServerEdit()->text(), U("/dev/null/ravlen-test"));
            QCOMPARE(login->PasswordEdit()->echoMode(), QLineEdit::Password);
            QCOMPARE(LengthLimit(login->ServerEdit()), 40);
            QCOMPARE(LengthLimit(login->UserEdit()), 20);
            errorShown = login->ErrorText()->toPlainText();
            SaveScreenshot(login, "login_dialog");
            // Replaces the bad path with the one Fresh set up and applies it; start-up then tries
            // again inside the same InitInstance call, which is why Start still returns an
            // application.
            login->ServerEdit()->setText(QString::fromStdString(good));
            login->ApplyButton()->click();
        });
        auto app = Start();
        QVERIFY(app);
        // Exactly two boxes: the offer to create and the login. A second login would mean that the
        // corrected server was not used.
        QCOMPARE(answer.Answered(), 2);
        QVERIFY(!errorShown.isEmpty());
        // The corrected server was saved after the successful retry.
        CRegConfig saved;
        // Read back through a new object, so the value comes from the stored settings and not from
        // the application's memory.
        saved.Load();
        QCOMPARE(QString::fromStdString(saved.Get(CRegConfig::SQLServerName)), QString::fromStdString(good));
    }

    void cancelledLoginEndsTheStartUp() {
        Fresh();
        {
            CRegConfig config;
            config.Load();
            config.Set(CRegConfig::SQLServerName, "/dev/null/ravlen-test");
            config.Save();
        }
        ModalAnswerer answer;
        answer.Then([](QWidget* m) { Press(m, QMessageBox::No); });
        answer.Then([](QWidget* m) {
            auto* login = qobject_cast<CDlgLogin*>(m);
            if (!login) return Unexpected(m);
            login->CancelButton()->click();
        });
        // Cancelling the login makes InitInstance return false, and Start turns that into a null
        // pointer.
        QVERIFY(!Start());
        QCOMPARE(answer.Answered(), 2);
    }

    void usersDefinedStartAsGuestAndChangeOfUserSetsRightsAndTitle() {
        Fresh();
        WriteUsers();
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        QVERIFY(frame->windowTitle().endsWith(U("Пользователь: Гость)")));
        QVERIFY(!frame->Action(CMainFrame::ID_CLEAR_DATA)->isEnabled());
        QVERIFY(!frame->Action(CMainFrame::ID_USERS)->isEnabled());
        QVERIFY(frame->Action(CMainFrame::ID_CHANGE_USER)->isEnabled());
        QVERIFY(frame->Action(CMainFrame::ID_BACKUP)->isEnabled());

        // The test view replaces the regular one so that a page with a call counter stands under
        // the frame while the user changes.
        frame->Splitter()->ReplaceView(ViewClassOf<CTestClientView>());
        auto* page = dynamic_cast<CTestClientsPage*>(frame->RightView()->Pages()[0]);
        QVERIFY(page);

        struct Case {
            const char* password;
            const char* user;
            bool clearData;
        };
        // The first password has blanks on both sides and must still match "123". The second
        // matches nobody, which puts the guest back instead of keeping the cashier.
        const Case cases[] = {{" 123 ", "Кассир", true}, {"999", "Гость", false}};
        // The set-up of the page has already run the button rule, so counting goes on from the
        // present number.
        int sent = page->buttonRules;
        for (const Case& c : cases) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                auto* dlg = qobject_cast<CDlgPassword*>(m);
                if (!dlg) return Unexpected(m);
                dlg->Edit()->setText(U(c.password));
                QTest::keyClick(dlg->Edit(), Qt::Key_Return);
            });
            frame->Action(CMainFrame::ID_CHANGE_USER)->trigger();
            QCOMPARE(answer.Answered(), 1);
            QVERIFY2(frame->windowTitle().endsWith(U("Пользователь: ") + U(c.user) + ")"), qPrintable(frame->windowTitle()));
            QCOMPARE(frame->Action(CMainFrame::ID_CLEAR_DATA)->isEnabled(), c.clearData);
            // Checked for both cases: neither the cashier nor the guest holds the right to
            // restore.
            QVERIFY(!frame->Action(CMainFrame::ID_RESTORE)->isEnabled());
            QCOMPARE(page->buttonRules, ++sent);   // every page re-evaluated its buttons
        }
        // Cancel also re-evaluates.
        ModalAnswerer cancel;
        cancel.Then([](QWidget* m) { qobject_cast<QDialog*>(m)->reject(); });
        frame->Action(CMainFrame::ID_CHANGE_USER)->trigger();
        // The loop left sent at the count after the last change, so a cancelled dialog must add
        // exactly one more.
        QCOMPARE(page->buttonRules, sent + 1);
    }

    void serverPickerParsesTheListAndOpeningAnUnreachableServerFallsBack() {
        Fresh();
        CIniFile ini;
        ini.Set("SERVERS", " \xD1\xEA\xEB\xE0\xE4 ", " 127.0.0.9 : 7000 ");   // Склад (code page 1251)
        ini.Set("SERVERS", "Office", " Server1 ");
        ini.Set("SERVERS", "Alpha", "server1:6001");
        // Set always writes a name with a value, so the line without an equals sign is added to
        // the text and parsed again. It must not become an entry: three hosts are expected, not
        // four.
        ini.Parse(ini.Text() + "NoEquals\r\n");
        QDir().mkpath(configHome + "/ravlen");
        QVERIFY(ini.Save(ServerListPath()));

        CServerList list;
        list.Parse(ini.SectionLines("SERVERS"));
        std::string host;
        int port = 0;
        QVERIFY(list.Lookup("\xD1\xEA\xEB\xE0\xE4", host, port));
        QCOMPARE(QString::fromStdString(host), QString("127.0.0.9"));
        QCOMPARE(port, 7000);
        QVERIFY(list.Lookup("Office", host, port));
        // The host is compared in lower case although the list says "Server1", and this is also
        // what lets it match the "server1" of the entry Alpha.
        QCOMPARE(QString::fromStdString(host), QString("server1"));
        QCOMPARE(port, 6001);   // the later line of the same host gives the port
        QCOMPARE(list.hosts.size(), size_t(3));

        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        {
            CDlgServers dlg(app->Config());
            QCOMPARE(dlg.List()->count(), 3);
            QCOMPARE(dlg.List()->item(0)->text(), QString("Alpha"));   // sorted
            QCOMPARE(dlg.List()->item(2)->text(), U("Склад"));
            SaveScreenshot(&dlg, "server_picker");
        }
        // A server that refuses its settings and one that is not there at all: one box each that
        // says why, and the page shown stays as it was, under the box too.
        sim::ControlPeer peer([](const std::string&) { return sim::Script{sim::SendBytes("ERROR:no\r")}; });
        app->Config().thisComputer.otherComputers = {"127.0.0.1"};   // the peer stands for a computer elsewhere
        // Each port is paired with the reason expected in the box. The peer answers "ERROR:no", so
        // its own word "no" is shown; on the free port nothing listens, so the connection itself
        // fails.
        const std::pair<int, QString> servers[] = {{peer.Port(), "no"}, {FreeTcpPort(), U("Ошибка связи с Ravl сервером")}};
        for (const auto& [port, why] : servers) {
            CIniFile one;
            // A list of one entry, so that Return in the picker opens it without choosing first.
            one.Set("SERVERS", "Test", "127.0.0.1:" + std::to_string(port));
            QVERIFY(one.Save(ServerListPath()));
            CViewForm* shown = frame->RightView();
            QVERIFY(shown && typeid(*shown) == typeid(CViewConfig));
            const QString title = frame->windowTitle();
            CViewForm* underBox = nullptr;
            ModalAnswerer answer;
            answer.Then([](QWidget* m) { QTest::keyClick(m, Qt::Key_Return); });   // the picker
            // Looks at the view while the error box is still open: a view swapped early and
            // restored afterwards would pass the checks after the command but not this one.
            answer.Then([&, shot = QString("server_open_refused_%1").arg(port == peer.Port())](QWidget* m) {
                underBox = frame->RightView();
                SaveScreenshot(frame, shot);
                SaveScreenshot(m, shot + "_box");
                Press(m, QMessageBox::Ok);
            });
            answer.Then([](QWidget* m) { Unexpected(m); });
            frame->Action(CMainFrame::ID_FILE_OPEN)->trigger();
            QCOMPARE(answer.Answered(), 2);
            // The picker counts in Answered, but texts and captions hold message boxes only, so
            // the error box is at index 0 although it came second.
            QCOMPARE(answer.texts.at(0), U("Ошибка чтения конфигурации\n") + why);
            QCOMPARE(answer.captions.at(0), U("Ошибка чтения конфигурации"));
            QCOMPARE(underBox, shown);
            QCOMPARE(frame->RightView(), shown);
            QCOMPARE(frame->windowTitle(), title);
            QVERIFY(!app->Config().remote);
            QVERIFY(frame->windowTitle().contains(QSysInfo::machineHostName().left(49).toUpper()));
        }
        // Shows that the first refusal really came from the peer, and not from a check that
        // stopped the attempt before it connected.
        QVERIFY(peer.Accepted() >= 1);
    }

    // With no server list the picker says how servers get into it; Открыть is off and Отмена
    // closes it. With one, every name is shown whole, the longest included.
    void serverPickerExplainsItsListAndShowsLongNamesWhole() {
        Fresh();
        // Makes sure that there is no list, whatever start-up or an earlier step may have left
        // behind.
        QFile::remove(QString::fromStdString(ServerListPath()));
        auto app = Start();
        QVERIFY(app);
        {
            CDlgServers dlg(app->Config(), app->MainFrame());
            dlg.show();
            QTest::qWait(20);
            QCOMPARE(dlg.List()->count(), 0);
            QVERIFY(dlg.Hint()->isVisible());
            QVERIFY2(dlg.Hint()->text().contains("[SERVERS]") &&
                         dlg.Hint()->text().contains(QString::fromStdString(ServerListPath())),
                     qPrintable(dlg.Hint()->text()));
            QVERIFY(!dlg.OpenButton()->isEnabled());
            SaveScreenshot(&dlg, "server_picker_empty");
            QTest::mouseClick(dlg.CancelButton(), Qt::LeftButton);
            QCOMPARE(dlg.result(), int(QDialog::Rejected));
        }
        const QString longName = U("Склад №2 — распределительный центр «Северо-Западный» (Санкт-Петербург, Парнас)");
        // Written while the application is already running: the picker reads the list when it is
        // constructed, so the next dialog sees both entries.
        WriteServerList({{longName.toStdString(), "127.0.0.9:7000"}, {"Офис", "127.0.0.8"}});
        CDlgServers dlg(app->Config(), app->MainFrame());
        dlg.show();
        QTest::qWait(20);
        QCOMPARE(dlg.List()->count(), 2);
        QVERIFY(dlg.OpenButton()->isEnabled());
        for (int i = 0; i < dlg.List()->count(); ++i) {
            QListWidgetItem* item = dlg.List()->item(i);
            const QRect r = dlg.List()->visualItemRect(item);
            const int text = dlg.List()->fontMetrics().horizontalAdvance(item->text());
            // Left edge of the item plus the width of its text plus 4 pixels of room must fit into
            // the visible width, otherwise the end of the name would be cut off.
            QVERIFY2(r.left() + text + 4 <= dlg.List()->viewport()->width(),
                     qPrintable(QString("%1: %2 px in %3").arg(item->text()).arg(text).arg(dlg.List()->viewport()->width())));
        }
        SaveScreenshot(&dlg, "server_picker_long_name");
        dlg.List()->setCurrentItem(dlg.List()->findItems(U("Офис"), Qt::MatchExactly).value(0));
        QTest::mouseClick(dlg.OpenButton(), Qt::LeftButton);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        // Accepting the dialog puts the chosen server into the configuration; an entry without a
        // port falls back to 6666.
        QCOMPARE(app->Config().tcpPort, 6666);   // "Офис" has no port
    }

    // "localhost" and "127.0.0.1" are this computer: its settings and its database are used, and a
    // server answering on the picked port is never asked for another configuration.
    void pickingALocalNameOpensThisComputersDatabase() {
        Fresh();
        {
            auto conn = db->Connect();
            // The single row with code 77 is the mark by which the grid below recognises this
            // computer's database.
            QVERIFY(InsertRow(*conn, "client", {{"code", "'77'"}, {"clientName", "'Here'"}}));
        }
        // A complete and valid reply, so that a manager which did ask this port would take over a
        // foreign configuration and be noticed. The test expects that no connection is made at
        // all.
        sim::ControlPeer peer([](const std::string&) {
            return sim::Script{sim::SendBytes("OK:1\t6666\t\t\t\tOther\t/tmp/x.log\t1251\t0\t\r")};
        });
        const std::string port = std::to_string(peer.Port());
        SetLocalControlPort(port);   // the peer stands on this computer's control port
        WriteServerList({{"Here", "localhost:" + port}, {"Loop", "127.0.0.1:" + port}});
        // An empty working folder, entered before the application starts. A database file created
        // by mistake under a bare file name would land here, and the last check would find it.
        TempDir cwd;
        const QString saved = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QString::fromStdString(cwd.Path())));
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        frame->resize(1024, 700);
        // Both entries are opened in turn in the same running application, so the second also
        // shows that reopening this computer's server works.
        for (const char* name : {"Loop", "Here"}) {
            ModalAnswerer answer;
            answer.Then([name](QWidget* m) { Choose(m, U(name)); });
            answer.Then([](QWidget* m) { Unexpected(m); });   // closes a surprise so that the test fails, never hangs
            frame->Action(CMainFrame::ID_FILE_OPEN)->trigger();
            QCOMPARE(answer.Answered(), 1);   // the picker and nothing else: no offer to create
            QVERIFY(!app->Config().remote);
            QCOMPARE(QString::fromStdString(app->Config().serverHost), QString("localhost"));
            frame->Splitter()->ReplaceView(ViewClassOf<CTestClientView>());
            auto* page = dynamic_cast<CTestClientsPage*>(frame->RightView()->Pages()[0]);
            QVERIFY(page);
            // One row with code 77 means that the existing database was opened; a newly created
            // one would have shown no rows.
            QCOMPARE(page->Grid()->model()->rowCount(), 1);
            QCOMPARE(page->Grid()->CellText(0, 0), QString("77"));
            QVERIFY(frame->windowTitle().contains(QSysInfo::machineHostName().left(49).toUpper()));
        }
        QTest::qWait(20);
        SaveScreenshot(frame, "local_server_clients");
        QCOMPARE(peer.Accepted(), 0);
        // The process leaves the temporary folder before it is removed, and before the later tests
        // run.
        QVERIFY(QDir::setCurrent(saved));
        QVERIFY(QDir(QString::fromStdString(cwd.Path())).isEmpty());
    }

    // An entry opens exactly the server it names, or nothing: a malformed entry is refused in the
    // picker, and another port on this computer is another server, asked over that port (its
    // embedded database is refused, and this computer's server comes back).
    void theServerPickerOpensOnlyTheServerAnEntryNames() {
        Fresh();
        // Answers the request for the configuration and refuses all else, so the manager gets as
        // far as learning which database the other server uses.
        sim::ControlPeer other([](const std::string& line) {
            if (line == "GET_V32CONFIG")
                return sim::Script{sim::SendBytes("OK:3\t6666\t\t\t\tRavlen\t/tmp/x.log\t1251\t0\t\r")};
            return sim::Script{sim::SendBytes("ERROR:no\r")};
        });
        const std::string port = std::to_string(other.Port());
        // Differs from the peer's port. The same address with the local port would mean this
        // computer's own server; with another port it is a different server and has to be asked.
        SetLocalControlPort("7150");
        WriteServerList({{"Склад на Заречной, резервный сервер", ":abc"},
                         {"Касса 2", "127.0.0.3:"},
                         {"Касса 3", "127.0.0.4:99999"},
                         {"Второй сервер этого компьютера", "127.0.0.1:" + port}});
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        const QString title = frame->windowTitle();
        const QStringList refused = {U("В списке серверов у \"Склад на Заречной, резервный сервер\" не указан адрес сервера."),
                                     U("В списке серверов у \"Касса 2\" неверный порт \"\": нужен номер от 1 до 65535."),
                                     U("В списке серверов у \"Касса 3\" неверный порт \"99999\": нужен номер от 1 до 65535.")};
        const QStringList names = {U("Склад на Заречной, резервный сервер"), U("Касса 2"), U("Касса 3")};
        for (int i = 0; i < names.size(); ++i) {
            // Four answers for three expected windows: the picker, the refusal, and the picker
            // that returns after it and is closed with Escape. The last answer is there to catch a
            // surplus box.
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) { Choose(m, names[i]); });
            answer.Then([i](QWidget* m) {
                if (i == 0) SaveScreenshot(m, "server_picker_refusal");
                Press(m, QMessageBox::Ok);
            });
            answer.Then([](QWidget* m) { QTest::keyClick(m, Qt::Key_Escape); });   // the picker again
            answer.Then([](QWidget* m) { Unexpected(m); });
            frame->Action(CMainFrame::ID_FILE_OPEN)->trigger();
            QCOMPARE(answer.Answered(), 3);
            // Compares the whole list, so one more message box would fail the test as surely as a
            // wrong text.
            QCOMPARE(answer.texts, std::vector<QString>{refused[i]});
            QVERIFY(!app->Config().remote);
            QCOMPARE(frame->windowTitle(), title);
        }
        // The three malformed entries must be turned down before anything is sent; the peer has
        // not been contacted up to here.
        QCOMPARE(other.Accepted(), 0);

        ModalAnswerer answer;
        answer.Then([](QWidget* m) { Choose(m, U("Второй сервер этого компьютера")); });
        answer.Then([](QWidget* m) {
            SaveScreenshot(m, "other_server_here_refusal");
            Press(m, QMessageBox::Ok);
        });
        answer.Then([](QWidget* m) { Unexpected(m); });
        frame->Action(CMainFrame::ID_FILE_OPEN)->trigger();
        QCOMPARE(answer.Answered(), 2);
        // The refusal is built in code page 1251 from both ports, the one picked and the 7150 of
        // this computer, and converted for the comparison.
        QCOMPARE(answer.texts, std::vector<QString>{QString::fromStdString(
                                   Cp1251ToUtf8(OtherServerHereRefusal(other.Port(), 7150)))});
        QVERIFY(other.Accepted() >= 1);
        QVERIFY(!app->Config().remote);   // this computer's server came back
        QCOMPARE(frame->windowTitle(), title);
    }

    // A server elsewhere whose database would be the embedded one is refused with a box; nothing
    // is created in the working directory, at "Открыть" (the previous server comes back) or at
    // start-up without settings of this computer (the program ends).
    void aServerElsewhereWithTheEmbeddedDatabaseIsRefused() {
        const QString refusal = U("Сервер \"127.0.0.1\" работает на другом компьютере со встроенной базой данных SQLite.\n"
                                  "Его базу данных можно редактировать только на том компьютере.");
        sim::ControlPeer peer([](const std::string& line) {
            if (line == "GET_V32CONFIG")
                return sim::Script{sim::SendBytes("OK:3\t6666\t\t\t\tRavlen\t/tmp/x.log\t1251\t0\t\r")};
            return sim::Script{sim::SendBytes("ERROR:no\r")};
        });
        // Makes the loopback address count as another computer. It is passed as the prepare step
        // because the start-up case already needs it inside InitInstance.
        const auto elsewhere = [](CRavlManagerApp& a) { a.Config().thisComputer.otherComputers = {"127.0.0.1"}; };
        const QString saved = QDir::currentPath();
        // First the refusal at "Открыть", where the old server must return, then the one at
        // start-up, where there is nothing to return to. Each round has a root and a working
        // folder of its own.
        for (bool atStartUp : {false, true}) {
            Fresh();
            if (atStartUp) {
                // Without settings the program begins with the picker, so the same queue of
                // answers, picker and then box, fits both rounds.
                RegDeleteKey(RegHive::LocalMachine, CRegConfig::kKey);   // no settings on this computer
            } else {
                auto conn = db->Connect();
                // One row marks this computer's database, and its count of 1 after the refusal
                // tells that the old connection is back.
                QVERIFY(InsertRow(*conn, "client", {{"code", "'1'"}}));
            }
            // Leaves the manager no driver setting that could override what the remote server
            // reports.
            RegDeleteValue(RegHive::LocalMachine, kManagerKey, "SQLDriver");   // no driver of its own
            WriteServerList({{"Склад", "127.0.0.1:" + std::to_string(peer.Port())}});
            TempDir cwd;
            QVERIFY(QDir::setCurrent(QString::fromStdString(cwd.Path())));
            ModalAnswerer answer;
            answer.Then([](QWidget* m) { Choose(m, U("Склад")); });
            answer.Then([&](QWidget* m) {
                SaveScreenshot(m, atStartUp ? "refusal_at_start" : "refusal_at_open");
                Press(m, QMessageBox::Ok);
            });
            answer.Then([](QWidget* m) { Unexpected(m); });   // nothing more: no offer to create
            std::unique_ptr<CRavlManagerApp> app;
            if (atStartUp) {
                app = Start(elsewhere);
                QVERIFY(!app);
            } else {
                app = Start(elsewhere);
                QVERIFY(app);
                app->MainFrame()->Action(CMainFrame::ID_FILE_OPEN)->trigger();
                QVERIFY(!app->Config().remote);
                QCOMPARE(QueryCount(*app->Database(), "client"), 1L);   // back on this computer's database
            }
            // Gives a box that comes up late time to appear and be counted before the number of
            // answers is compared.
            QTest::qWait(60);
            QCOMPARE(answer.Answered(), 2);
            QCOMPARE(answer.texts.at(0), refusal);
            QCOMPARE(answer.captions.at(0), U("Ошибка"));
            // The application goes first, so whatever it has open is closed before the working
            // folder is left and checked for files.
            app.reset();
            QVERIFY(QDir::setCurrent(saved));
            QVERIFY2(QDir(QString::fromStdString(cwd.Path())).isEmpty(),
                     qPrintable(QDir(QString::fromStdString(cwd.Path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(",")));
        }
    }

    void updateMessageSaysWhatWasMadeAndWhere_data() { AddBackendRows(); }

    // What "/update" does, with the window program's boxes: the server's own driver is used when
    // the manager has none, and the box names the database.
    void updateMessageSaysWhatWasMadeAndWhere() {
        QFETCH(int, backend);
        QREQUIRE_BACKEND(SqlBackend(backend));
        // Done by hand instead of through Fresh, because the backend changes with the data row and
        // the database must not exist when the check begins.
        db.reset();
        root.reset();   // before the next root takes the variable
        root = std::make_unique<TempRoot>();
        db = std::make_unique<ManagerTestDb>(SqlBackend(backend));
        db->WriteServerSettings();
        // The fixture's database is removed so that the first check has to create it.
        db->Drop();
        // The driver is taken out of the manager's own key and put into the server's, so the value
        // compared after the loop can only have been picked up from the server's settings.
        RegDeleteValue(RegHive::LocalMachine, kManagerKey, "SQLDriver");
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", db->Settings().driver);
        const QString where = QString::fromStdString(Cp1251ToUtf8(DescribeDatabase(db->Settings(), SqlBackend(backend))));
        CRavlManagerApp app;
        // The same call twice: the first pass finds nothing and reports a created database, the
        // second finds the one just made and reports a checked one.
        for (const char* said : {"Создана база данных: ", "Проверена база данных: "}) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                if (QString(said).startsWith(U("Создана")))
                    SaveScreenshot(m, QString("update_message_%1").arg(QTest::currentDataTag()));
                Press(m, QMessageBox::Ok);
            });
            QVERIFY(app.Config().CheckDatabase(true));
            QCOMPARE(answer.Answered(), 1);
            QCOMPARE(answer.captions.at(0), U("Внимание"));
            QCOMPARE(answer.texts.at(0), U("Проверка БД завершена успешно\n") + U(said) + where);
        }
        QCOMPARE(QString::fromStdString(app.Config().sqlDriver), QString::fromStdString(db->Settings().driver));
        auto conn = db->Connect();
        QVERIFY(conn->Connected());
        QCOMPARE(QueryCount(*conn, "client"), 0L);   // the schema is there
    }

    void listPageAddsAndDeletesWithItsQuestion() {
        Fresh();
        {
            auto conn = db->Connect();
            for (const char* code : {"'1'", "'2'", "'3'"}) QVERIFY(InsertRow(*conn, "client", {{"code", code}}));
        }
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        frame->Splitter()->ReplaceView(ViewClassOf<CTestClientView>());
        auto* page = dynamic_cast<CTestClientsPage*>(frame->RightView()->Pages()[0]);
        QVERIFY(page);
        frame->resize(1024, 700);
        QTest::qWait(20);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->model()->rowCount(), 3);
        QCOMPARE(grid->CellText(2, 0), QString("3"));
        QVERIFY(page->Button(CDlgList::kDelete)->isEnabled());
        SaveScreenshot(frame, "list_page");

        // A double click reaches the page as Enter: the clicked row becomes current and is edited once.
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(1, 0)).center());
        QTRY_COMPARE(page->edits, 1);
        QTest::qWait(50);
        // Compared again after a pause: a double click that was delivered both as a click and as
        // Enter would have raised the count to 2 by now.
        QCOMPARE(page->edits, 1);
        QCOMPARE(grid->CurrentRow(), 1);

        // No: the row stays; Yes: it goes and the following row takes its place.
        grid->SelectRow(0);
        ModalAnswerer no;
        no.Then([](QWidget* m) {
            // No is the default button, so a careless Enter on the question keeps the record.
            QCOMPARE(qobject_cast<QMessageBox*>(m)->defaultButton(), qobject_cast<QMessageBox*>(m)->button(QMessageBox::No));
            Press(m, QMessageBox::No);
        });
        page->Button(CDlgList::kDelete)->click();
        QCOMPARE(no.texts.at(0), U("Удалить запись?"));
        QCOMPARE(grid->model()->rowCount(), 3);
        // The rows are deleted from the top without selecting again: after each deletion the
        // following row must be current, or the next Delete key would have nothing to ask about.
        for (int left = 2; left >= 0; --left) {
            ModalAnswerer yes;
            yes.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Delete);
            QCOMPARE(yes.Answered(), 1);
            QCOMPARE(grid->model()->rowCount(), left);
        }
        // Counted in the database itself, since a grid that merely hid its rows would also have
        // reached zero.
        QCOMPARE(QueryCount(*app->Database(), "client"), 0L);
        QVERIFY(!page->Button(CDlgList::kDelete)->isEnabled());
        QVERIFY(!page->Button(CDlgList::kEdit)->isEnabled());
        QVERIFY(page->Button(CDlgList::kAdd)->isEnabled());
        // Enter and Delete on an empty grid do nothing (their buttons are off).
        ModalAnswerer none;
        // Answers a box that should not come, so that a wrong one is counted instead of stopping
        // the test.
        none.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QTest::keyClick(grid, Qt::Key_Return);
        QTest::keyClick(grid, Qt::Key_Delete);
        QTest::qWait(60);
        QCOMPARE(none.Answered(), 0);
        // Insert adds a row through the page.
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(grid->model()->rowCount(), 1);
        QVERIFY(page->Button(CDlgList::kDelete)->isEnabled());
        // Ctrl+Right goes to the next tab, Ctrl+Right on the last is consumed; Ctrl+2 navigates.
        QTest::keyClick(grid, Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(frame->RightView()->CurrentTab(), 1);
        frame->RightView()->SelectTab(0);
        // Tab 0 is the first, so Ctrl+Left has nowhere to go and the tab stays.
        QTest::keyClick(grid, Qt::Key_Left, Qt::ControlModifier);
        QCOMPARE(frame->RightView()->CurrentTab(), 0);
        // Digits count from one: 2 is the entry with index 1, the equipment view. It takes the
        // place of the test view, so page and grid are not touched after this point.
        QTest::keyClick(grid, Qt::Key_2, Qt::ControlModifier);
        auto* view = frame->RightView();
        QVERIFY(view && typeid(*view) == typeid(CViewEquipment));
    }

    void aRegisteredPageFillsItsTabAndItsFailingStepsAreShown() {
        Fresh();
        {
            auto conn = db->Connect();
            QVERIFY(InsertRow(*conn, "client", {{"code", "'1'"}}));
        }
        // Registered before the view is built, because a view asks for its pages when it creates
        // its tabs.
        RegisterPage(typeid(CViewHistory), CViewHistory::kEvents, ListPageMaker<CFailingPage>("События", "events"));
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        frame->resize(1024, 700);
        frame->SelectNavigationItem(3);
        CViewForm* view = frame->RightView();
        QVERIFY(view && view->Tabs()->count() == 2);
        auto* page = dynamic_cast<CFailingPage*>(view->Pages()[CViewHistory::kEvents]);
        // The registration outlives the application, and other tests rely on empty tabs. It is
        // withdrawn before the pointer is checked, so a failure there does not leave it behind.
        RegisterPage(typeid(CViewHistory), CViewHistory::kEvents, nullptr);
        QVERIFY(page);
        QCOMPARE(view->Tabs()->tabText(CViewHistory::kEvents), U("События"));
        QVERIFY(dynamic_cast<CDlgList*>(view->Pages()[CViewHistory::kHistory]) == nullptr);   // none registered
        // The page's own button rule ran after the base's.
        QVERIFY(page->Button(CDlgList::kFind)->isEnabled());

        view->SelectTab(CViewHistory::kEvents);
        page->Grid()->SelectRow(0);
        ModalAnswerer boxes;
        for (int i = 0; i < 2; ++i)
            boxes.Then([](QWidget* m) {
                QCOMPARE(m->windowTitle(), U("Ошибка"));
                Press(m, QMessageBox::Ok);
            });
        // Add by its button and edit by Enter take different ways into the page; each throw must
        // end in one box and leave the window usable for the next step.
        page->Button(CDlgList::kAdd)->click();
        QTest::keyClick(page->Grid(), Qt::Key_Return);
        QCOMPARE(boxes.Answered(), 2);
        QCOMPARE(boxes.texts, (std::vector<QString>{U("no table клиент"), U("slot")}));
        // The failed add left no half-made row behind.
        QCOMPARE(page->Grid()->ItemCount(), 1);
    }

    // A page that offers everything but could not set itself up: the error is shown once and
    // the Data commands stay off, where before they ran into a page without rows to save.
    void aPageWithoutItsRowsetOffersNoDataCommands() {
        Fresh();
        // Offers both import and reports, so if the Data commands are off later, the reason is the
        // missing rowset and not a page that offered nothing.
        RegisterPage(typeid(CViewClient), CViewClient::kClients,
                     ListPageMaker<CBrokenSetupPage>("Клиенты", "clients",
                                                     CDlgList::kOfferImport | CDlgList::kOfferReport));
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        ModalAnswerer error;
        error.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        // The page is created when its view is first shown, so the error box belongs to this call
        // and not to the start.
        frame->SelectNavigationItem(4);
        RegisterPage(typeid(CViewClient), CViewClient::kClients, nullptr);
        QCOMPARE(error.Answered(), 1);
        QCOMPARE(error.texts.at(0), U("no such table: client"));
        // The page stays in its tab even though its set-up failed, so the commands are checked
        // with a real page current.
        QVERIFY(dynamic_cast<CBrokenSetupPage*>(frame->RightView()->CurrentPage()));
        for (int id : {CMainFrame::ID_DATA_LOAD, CMainFrame::ID_DATA_SAVE_AS, CMainFrame::ID_FILE_PRINT,
                       CMainFrame::ID_FILE_PRINT_PREVIEW})
            QVERIFY2(!frame->Action(id)->isEnabled(), qPrintable(frame->Action(id)->text()));
    }

    void exportThenImportOfAFilteredPage() {
        Fresh();
        {
            auto conn = db->Connect();
            QVERIFY(InsertRow(*conn, "client", {{"code", "'11'"}, {"clientName", "'Ivanov'"}, {"discount", "5"}}));
            QVERIFY(InsertRow(*conn, "client", {{"code", "'12'"}, {"clientName", "'Petrov'"}, {"discount", "7"}}));
            QVERIFY(InsertRow(*conn, "client", {{"code", "'13'"}, {"clientName", "'Sidorov'"}}));
        }
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        frame->Splitter()->ReplaceView(ViewClassOf<CTestClientView>());
        auto* page = dynamic_cast<CTestClientsPage*>(frame->RightView()->Pages()[0]);
        QVERIFY(page);
        // The value is passed as a parameter beside the condition. Of the codes 11, 12 and 13 two
        // remain, and these are the rows the export must write.
        page->Grid()->SetFilter(CSqlCondition{"code <> ?", {"13"}});
        QCOMPARE(page->Grid()->model()->rowCount(), 2);
        QCOMPARE(page->Grid()->CellText(1, 2), QString("7.00"));

        QString dir = QString::fromStdString(root->Path());
        QString chosen, proposed, filter;
        // Stands in for the file dialog. It keeps the proposed name and the filter when saving and
        // leaves them alone when loading. It refers to locals of this test, so it has to be taken
        // out again before the test ends.
        CDlgList::SetFileChooser([&](QWidget*, bool save, const QString& name, const QString& f) -> QString {
            if (save) proposed = name, filter = f;
            return chosen;
        });
        // A message that is already there, so that the test can see it restored when the job and
        // its progress bar are done.
        frame->statusBar()->showMessage("ready");

        // An extension other than dbf and xls is refused before anything starts, .xlsx too.
        for (const char* name : {"/clients.txt", "/clients.xlsx"}) {
            chosen = dir + name;
            ModalAnswerer refuse;
            refuse.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            frame->Action(CMainFrame::ID_DATA_SAVE_AS)->trigger();
            QCOMPARE(refuse.texts.at(0), U("Указанный формат не поддерживается"));
            QVERIFY(!page->JobRunning());
            QVERIFY(!QFileInfo::exists(chosen));
        }

        for (const char* name : {"/clients.xls", "/CLIENTS.DBF"}) {
            chosen = dir + name;
            frame->Action(CMainFrame::ID_DATA_SAVE_AS)->trigger();
            // The export runs in the background: right after the command the job is under way and
            // the window is disabled, so nobody can change the page under it.
            QVERIFY(page->JobRunning());
            QVERIFY(!frame->isEnabled());
            QVERIFY(page->Grid()->RowsetBusy());   // the worker's rowset is not read by the grid
            // The macro keeps handling events while it waits, which the job needs to report its
            // end to the page.
            QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning(), ScaledMs(30000));
            QVERIFY(frame->isEnabled());
            QVERIFY(!page->Grid()->RowsetBusy());
            QCOMPARE(frame->statusBar()->currentMessage(), QString("ready"));
            QVERIFY(frame->statusBar()->findChildren<QProgressBar*>().isEmpty());
            // The DBF table is named title + ".dbf" (the extension as the driver writes it).
            QFileInfo written(chosen.endsWith(".DBF") ? dir + "/CLIENTS.dbf" : chosen);
            QVERIFY2(written.size() > 0, qPrintable(chosen + ": " + QDir(dir).entryList().join(",")));
        }
        QCOMPARE(proposed, QString("clients"));
        QCOMPARE(filter, U("DBF файл (*.DBF *.dbf);;Книга Microsoft Excel (*.XLS *.xls)"));

        // Empty the table, then load the exported file: the two filtered rows come back.
        QVERIFY(Exec(*app->Database(), "DELETE FROM client"));
        page->Grid()->SetFilter({});
        QCOMPARE(page->Grid()->model()->rowCount(), 0);
        // The chooser still returns the last name of the loop, CLIENTS.DBF, while the written file
        // ends in ".dbf". The import has to find it in spite of the different case.
        frame->Action(CMainFrame::ID_DATA_LOAD)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning(), ScaledMs(30000));
        QCOMPARE(page->Grid()->model()->rowCount(), 2);   // refreshed after the import
        QCOMPARE(QueryText(*app->Database(), "SELECT clientName FROM client WHERE code = '12'"), std::string("Petrov"));
        QVERIFY(page->Button(CDlgList::kDelete)->isEnabled());

        // A broken file: the error is shown, the window comes back and the page is refreshed.
        chosen = dir + "/broken.dbf";
        { std::ofstream(chosen.toStdString()) << "not a dbf"; }
        ModalAnswerer error;
        error.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        frame->Action(CMainFrame::ID_DATA_LOAD)->trigger();
        // Waits for both: the end of the job and the answer to the box may come in either order.
        QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning() && error.Answered() == 1, ScaledMs(30000));
        QVERIFY(!error.texts.at(0).isEmpty());
        QVERIFY(frame->isEnabled());
        CDlgList::SetFileChooser(nullptr);
    }

    // Qt's own buttons speak Russian, the program has its icon and the About box says what it is;
    // the main window is shot at the two screen sizes the manager is tried on.
    void theLookQtTextsIconsAndAboutBox() {
        const QString catalogue = QtTranslationsFolder() + "/qtbase_ru.qm";
        if (!QFile::exists(catalogue))
            QSKIP(qPrintable("Qt's Russian catalogue is not installed (qt6-translations-l10n): " + catalogue));
        // Applied before any box is built, because buttons take their texts when they are created.
        ApplyManagerLook();
        QMessageBox box(QMessageBox::Question, U("Внимание"), U("Удалить запись?"), QMessageBox::Yes | QMessageBox::No);
        // Removes the ampersands that mark the access keys; the text is taken by value since
        // remove changes it in place.
        const auto plain = [](QString text) { return text.remove('&'); };
        QCOMPARE(plain(box.button(QMessageBox::Yes)->text()), U("Да"));
        QCOMPARE(plain(box.button(QMessageBox::No)->text()), U("Нет"));
        QMessageBox cancel(QMessageBox::Question, U("Внимание"), U("Сохранить?"), QMessageBox::Cancel);
        QCOMPARE(plain(cancel.button(QMessageBox::Cancel)->text()), U("Отмена"));
        box.show();
        QTest::qWait(20);
        SaveScreenshot(&box, "yes_no_box");
        box.hide();
        // The file dialogs of export and import, and an edit field's context menu.
        QFileDialog files(nullptr, U("Сохранить как"));
        PrepareFileDialog(files);
        files.setAcceptMode(QFileDialog::AcceptSave);
        auto* buttons = files.findChild<QDialogButtonBox*>();
        QVERIFY(buttons && buttons->button(QDialogButtonBox::Cancel));
        QCOMPARE(plain(buttons->button(QDialogButtonBox::Cancel)->text()), U("Отмена"));
        // The spy is set up before the dialog is shown. The folder may be loaded before the wait
        // begins, so signals already counted are accepted as well.
        QSignalSpy loaded(files.findChild<QFileSystemModel*>(), &QFileSystemModel::directoryLoaded);
        files.show();
        QVERIFY(loaded.count() > 0 || loaded.wait(5000));
        QTest::qWait(20);
        SaveScreenshot(&files, "file_dialog");
        files.hide();
        QLineEdit edit;
        edit.setText(U("текст"));
        std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList texts;
        // A menu text carries its shortcut after a tab; only the part before it is compared.
        for (QAction* action : menu->actions()) texts << plain(action->text()).section('\t', 0, 0);
        QVERIFY2(texts.contains(U("Копировать")), qPrintable(texts.join('|')));

        QVERIFY(!QApplication::windowIcon().isNull());
        Fresh();
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        QVERIFY(!frame->windowIcon().isNull());
        frame->SelectNavigationItem(2);
        // The program starts maximized, and a maximized window does not keep a size given to it.
        // The test waits until the state has really changed before it resizes.
        frame->setWindowState(Qt::WindowNoState);
        QTRY_VERIFY(!(frame->windowState() & Qt::WindowMaximized));
        for (QSize size : {QSize(1600, 1000), QSize(1024, 768)}) {
            frame->resize(size);
            QTest::qWait(30);
            QCOMPARE(frame->size(), size);
            SaveScreenshot(frame, QString("look_main_%1x%2").arg(size.width()).arg(size.height()));
        }

        CDlgAbout about(frame);
        about.show();
        QTest::qWait(20);
        QCOMPARE(about.windowTitle(), U("О программе..."));
        QVERIFY(!about.windowIcon().isNull());
        auto* name = about.findChild<QLabel*>("name");
        auto* version = about.findChild<QLabel*>("version");
        QVERIFY(name && version);
        QCOMPARE(name->text(), U("RavlManager"));
        QCOMPARE(version->text(), U("RavlManager v ") + AboutVersion(QStringLiteral(RAVLEN_VERSION)));
        // Three dots stand for four numbers, however many the build's own version has.
        QCOMPARE(version->text().count('.'), 3);
        // Wide and tall enough for its lines: the name, the description and the version.
        QVERIFY2(about.width() >= 300 && about.height() >= 120,
                 qPrintable(QString("%1x%2").arg(about.width()).arg(about.height())));
        // A label narrower than its size hint would cut its text; labels without text, such as one
        // that holds a picture, are passed over.
        for (QLabel* label : about.findChildren<QLabel*>())
            if (!label->text().isEmpty())
                QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
        SaveScreenshot(&about, "about_box");
    }

    // Whatever the desktop's locale (this suite runs under C.UTF-8), Qt's own widgets speak
    // Russian; window titles are the captions alone, the program's name stays in the main
    // window's; the backup key reads as it is labelled.
    void russianWidgetsPlainTitlesAndReadableKeys() {
        // The precondition for the rest, arranged in main: Russian found below must then come from
        // ApplyManagerLook and not from the system.
        QCOMPARE(QLocale::system().language(), QLocale::C);
        ApplyManagerLook();
        QCOMPARE(QLocale().language(), QLocale::Russian);
        QDateEdit date;
        date.setCalendarPopup(true);
        QCOMPARE(date.locale().language(), QLocale::Russian);
        QCalendarWidget calendar;
        calendar.setSelectedDate(QDate(2026, 12, 14));
        QCOMPARE(calendar.locale().dayName(1, QLocale::ShortFormat), U("пн"));
        QCOMPARE(calendar.locale().standaloneMonthName(12), U("декабрь"));
        calendar.show();
        QTest::qWait(20);
        SaveScreenshot(&calendar, "calendar");
        // No display name is set: the window system would append it to every title.
        const QString name = QApplication::applicationName();
        // Qt returns the application's name when no display name is set. Changing the name and
        // seeing the display name follow it therefore proves that none was set; the old name is
        // put back afterwards.
        QApplication::setApplicationName(QStringLiteral("probe"));
        QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("probe"));
        QApplication::setApplicationName(name);

        Fresh();
        auto app = Start();
        QVERIFY(app);
        CMainFrame* frame = app->MainFrame();
        QVERIFY(frame->windowTitle().startsWith(U("Тарвис. Менеджер сервера торгового оборудования")));
        QAction* backup = frame->Action(CMainFrame::ID_BACKUP);
        QCOMPARE(backup->text().section('\t', 1), U("Ctrl+Num +"));
        // The keypad modifier is part of the shortcut, in keeping with the label "Num +".
        QCOMPARE(backup->shortcut(), QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Plus)));
    }

    void aboutVersionHasFourNumbers_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("shown");
        QTest::newRow("three") << "1.0.0" << "1.0.0.0";
        QTest::newRow("four") << "2.5.1.17" << "2.5.1.17";
        QTest::newRow("one") << "3" << "3.0.0.0";
        QTest::newRow("empty") << "" << "";
        // From here on the input is malformed: too many parts, a letter, an empty part or a minus
        // sign. The answer is then an empty text and not a partly repaired version.
        QTest::newRow("five") << "1.2.3.4.5" << "";
        QTest::newRow("not a number") << "1.x.0" << "";
        QTest::newRow("empty part") << "1..2" << "";
        QTest::newRow("negative") << "1.-2.0" << "";
    }
    void aboutVersionHasFourNumbers() {
        QFETCH(QString, given);
        QFETCH(QString, shown);
        QCOMPARE(AboutVersion(given), shown);
    }
};

int main(int argc, char** argv) {
    // A desktop without a Russian locale: the manager must not depend on one.
    qputenv("LANG", "C.UTF-8");
    // LC_ALL takes precedence over LANG and the other LC_ variables. Both are set before
    // QApplication is constructed, since Qt reads the environment when it starts.
    qputenv("LC_ALL", "C.UTF-8");
    QApplication app(argc, argv);
    // A fixed font keeps the measured widths, of the picker's names and of the About box's lines,
    // independent of the desktop's own font setting.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    ManagerAppTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "manager_app_test.moc"
