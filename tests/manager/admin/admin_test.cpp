// The manager's server administration inside the real application on the offscreen platform:
// the server view's pages against a real ravlen that the page itself starts and stops through
// the service's pid file, the log fetched in chunks over the control protocol, local users whose
// rights hide commands, clear data, and backup and restore on SQLite and PostgreSQL. Modal
// windows are answered as they come up; screenshots land in the output folder for review.
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTabWidget>
#include <QToolTip>

#include <QElapsedTimer>
#include <QProgressDialog>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <thread>

#include "common/fault_point.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "link/ravl_socket.h"
#include "sql/sql_dialect.h"
#include "manager/admin/admin_commands.h"
#include "manager/admin/dlg_admin.h"
#include "manager/admin/dlg_clear_data.h"
#include "manager/admin/dlg_config.h"
#include "manager/admin/dlg_log_file.h"
#include "manager/app/app_look.h"
#include "manager/app/dlg_servers.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/child_process.h"
#include "manager/data/ravl_config.h"
#include "manager/data/service_control.h"
#include "manager/data/table_config.h"
#include "sql/settings_write.h"
#include "manager/shell/dlg_password.h"
#include "manager/shell/prop_list_box.h"
#include "manager/shell/prop_list_edit.h"
#include "manager/shell/prop_list_item.h"
#include "platform/instance_lock.h"
#include "tests/sim/control/control_peer.h"
#include "tests/support/manager/app_start.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/fake_ui.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/wait_watch.h"
#include "tests/support/manager/test_bounds.h"
#include "tests/support/manager/qt_backend.h"
#include "tests/support/test_support.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

QString OutputDir() {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_admin_output");
    QDir().mkpath(dir);
    return dir;
}

void SaveScreenshot(QWidget* widget, const QString& name) { widget->grab().save(OutputDir() + "/" + name + ".png"); }

// Takes a screenshot of the modal window, then runs the answer.
ModalAnswerer::Handler Shot(const QString& name, ModalAnswerer::Handler then) {
    return [name, then](QWidget* m) {
        SaveScreenshot(m, name);
        then(m);
    };
}

// Turns the event loop until done() or `ms` (scaled by the build's factor) have passed.
bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    const int bound = ScaledMs(ms);
    while (clock.elapsed() < bound) {
        if (done()) return true;
        QTest::qWait(20);
    }
    return done();
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The reloads the server's log tells of as done.
size_t ReloadsLogged(const std::string& log) {
    const std::string text = ReadText(log);
    size_t n = 0;
    for (size_t at = text.find("Cервер перезагружен"); at != std::string::npos; at = text.find("Cервер перезагружен", at + 1))
        ++n;
    return n;
}

// Gone, or ended and waiting only for whoever adopted it to reap it.
bool Ended(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// How a save of a setting (the server number) with a row value (the history's days) can end.
enum class SaveEnd { Refused, RowRefused, AskedYours, AskedStored, AskedBack, ReplyLost };

}  // namespace

class AdminTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<ManagerTestDb> db;
    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ISqlDbLib> conn;
    int port = 0;

    bool Start(SqlBackend backend, const ManagerTestDb::Named& name = {}) {
        FreshManagerRoot(app, conn, db, root);
        qputenv("RAVLEN_SERVER", (QCoreApplication::applicationDirPath() + "/ravlen").toUtf8());
        qunsetenv("RAVLEN_PIDFILE");
        db = std::make_unique<ManagerTestDb>(backend, name);
        db->WriteServerSettings();
        // The server reads its driver and port from its own settings.
        port = FreeTcpPort();
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", db->Settings().driver);
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", std::to_string(port));
        return StartManagerApp(*db, app, conn);
    }

    bool Run(const std::string& utf8) { return Exec(*conn, Utf8ToCp1251(utf8)); }
    long Count(const std::string& table) { return QueryCount(*conn, table); }

    CViewForm* Navigate(int item) {
        app->MainFrame()->SelectNavigationItem(item);
        QTest::qWait(30);
        return app->MainFrame()->RightView();
    }
    CDlgConfig* ConfigPage() {
        CViewForm* view = Navigate(0);
        view->SelectTab(0);
        return qobject_cast<CDlgConfig*>(view->CurrentPage());
    }
    CDlgLogFile* LogPage() {
        CViewForm* view = Navigate(0);
        view->SelectTab(1);
        return qobject_cast<CDlgLogFile*>(view->CurrentPage());
    }

    // Clicks the start/stop button and waits for the job's end.
    void StartStop(CDlgConfig* page, bool expectBox = false) {
        std::unique_ptr<ModalAnswerer> none;
        if (!expectBox) {
            none = std::make_unique<ModalAnswerer>();
            none->Then([](QWidget* m) {
                if (auto* box = qobject_cast<QMessageBox*>(m)) qWarning("%s", qPrintable(box->text()));
                Unexpected(m);
            });
        }
        QTest::mouseClick(page->StartStopButton(), Qt::LeftButton);
        QVERIFY(WaitUntil([&] { return !page->JobRunning() && app->MainFrame()->isEnabled(); }));
        if (none) QCOMPARE(none->Answered(), 0);
    }

    // Opens the server this test runs once it answers. 127.0.0.1 is this computer: the load
    // takes its settings and database, and the settings still go to the running server with
    // SET_V32CONFIG. remoteRoad: the pages' road for a server elsewhere, switched on after the
    // load (the load refuses a server elsewhere keeping the embedded database; this one's is the
    // file the manager has open too).
    bool ServerRoad(bool remoteRoad) {
        std::string reply;
        app->Link().SetServer("127.0.0.1", port);
        if (!WaitUntil([&] { return app->Link().Execute("GET_V32CONFIG\r", reply, false); }, 10000)) return false;
        app->Config().SetServer("127.0.0.1", port);
        if (app->Config().remote || !app->Config().LoadConfig()) return false;
        if (remoteRoad) {
            app->Config().remote = true;
            app->Config().serverHost = "127.0.0.1";
            app->Link().SetServer("127.0.0.1", port);
        }
        return true;
    }

    // The server started with the page's Старт and the manager working with it (SET_V32CONFIG
    // saves, the store reloads), the pages reloaded from it; null when a step failed.
    CDlgConfig* ConfigPageOfRunningServer() {
        StartStop(ConfigPage());
        if (!ServerServiceRunning() || !ServerRoad(false)) return nullptr;
        CDlgConfig* page = ConfigPage();
        SendToDescendants(app->MainFrame(), 2042);
        return page;
    }

    // The row of the list with that name (-1: none).
    static int RowOf(CPropListBox* list, const char* name) {
        for (int r = 0; r < list->RowCount(); ++r)
            if (list->Item(r)->m_strName == U(name)) return r;
        return -1;
    }

    // Screenshots of the main window at the two screen sizes the manager is tried on.
    void ShootAtBothSizes(const QString& name) {
        CMainFrame* frame = app->MainFrame();
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            frame->setWindowState(Qt::WindowNoState);
            frame->resize(size);
            QTest::qWait(30);
            SaveScreenshot(frame, QString("%1_%2x%3").arg(name).arg(size.width()).arg(size.height()));
        }
    }

    // Windows over the main window (a dialog, its box) at the two screen sizes.
    void ShootOverFrame(const QList<QWidget*>& windows, const QString& name) {
        CMainFrame* frame = app->MainFrame();
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            frame->setWindowState(Qt::WindowNoState);
            frame->resize(size);
            QTest::qWait(30);
            GrabOver(frame, windows).save(OutputDir() + QString("/%1_%2x%3.png").arg(name).arg(size.width()).arg(size.height()));
        }
    }

    // Types a row's new value as a user would.
    void EditRow(CPropListBox* list, int row, const QString& text) {
        list->setCurrentRow(row);
        list->BeginEdit(row);
        QVERIFY(list->EditBox() && list->EditBox()->isVisible());
        list->EditBox()->selectAll();
        if (text.isEmpty()) QTest::keyClick(list->EditBox(), Qt::Key_Delete);
        TypeText(list->EditBox(), text);
        QTest::keyClick(list->EditBox(), Qt::Key_Return);
        QTest::qWait(50);   // the change is posted to the page
    }

    // The code page stored in hklm.reg and the one the server runs (asked through `toServer`).
    static void CodePageInForce(CRavlSocket& toServer, const std::string& codePage) {
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.GetDBFCodePage(), codePage);
        std::string served;
        QVERIFY(toServer.Execute("GET_V32CONFIG\r", served, false));
        QVERIFY2(served.find("\t" + codePage + "\t") != std::string::npos, served.c_str());
    }

    // Picks a row's value from its drop-down list as a user would.
    void ChooseRow(CPropListBox* list, int row, const QString& text) {
        list->setCurrentRow(row);
        list->BeginEdit(row);
        CPropListPopup* popup = list->Popup();
        QVERIFY(popup && popup->isVisible());
        const QList<QListWidgetItem*> found = popup->findItems(text, Qt::MatchExactly);
        QVERIFY(!found.isEmpty());
        popup->setCurrentItem(found.first());
        QTest::keyClick(popup, Qt::Key_Return);
        QTest::qWait(50);   // the change is posted to the page
    }

    // The server this test started stops in any case.
    void StopServer() {
        if (ServerServiceRunning()) StopServerService();
    }

    void SelectBackend() { AddBackendRows(); }

    bool FillShop() {
        for (int i = 1; i <= 30; ++i)
            if (!InsertRow(*conn, "plu", {{"plu", QuoteText(std::to_string(i))},
                                     {"pluName", QuoteText(Utf8ToCp1251("Молоко " + std::to_string(i)))}}))
                return false;
        for (int i = 1; i <= 5; ++i)
            if (!InsertRow(*conn, "client", {{"clientId", std::to_string(i)}, {"clientName", QuoteText(Utf8ToCp1251("Клиент"))}}))
                return false;
        return true;
    }

    // Closes the test's own connection, which would hold the database against a restore. The
    // server side of a PostgreSQL session ends a moment after its client has gone: until then it
    // still counts as a user of the database, so the close is waited for.
    bool CloseOwnConnection() {
        conn.reset();
        ISqlDbLib* manager = app->Config().Database();
        if (!manager || manager->Dialect().Backend() != SqlBackend::PostgreSql) return true;
        return WaitUntil([&] {
            return QueryText(*manager, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database()"
                                       " AND pid <> pg_backend_pid()") == "0";
        });
    }

    // The goods as text, in order: what a restore must bring back exactly.
    std::string Goods() {
        std::string all, v;
        if (!conn->ExecuteSql("SELECT plu, pluName FROM plu ORDER BY plu")) return "query failed";
        while (conn->Fetch()) {
            conn->GetText(1, v);
            all += v + "=";
            conn->GetText(2, v);
            all += v + ";";
        }
        conn->CloseCursor();
        return all;
    }

#define START(backend)             \
    do {                           \
        QREQUIRE_BACKEND(backend); \
        QVERIFY(Start(backend));   \
    } while (0)

    // The database name of README's "Using PostgreSQL", which PostgreSQL holds as ravlen.
    static ManagerTestDb::Named ReadmeName() { return {"Ravlen", "ravlen"}; }

#define START_AS(backend, name)       \
    do {                              \
        QREQUIRE_BACKEND(backend);    \
        QVERIFY(Start(backend, name)); \
    } while (0)

private slots:
    void cleanup() {
        StopServer();
        app.reset();
        conn.reset();
        db.reset();
        root.reset();
    }

    // ------------------------------------------------------------ service control

    void serviceStartsAndStopsThroughThePidFile() {
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        QCOMPARE(page->StartStopButton()->text(), U("   Старт"));
        SaveScreenshot(app->MainFrame(), "config_page");

        StartStop(page);
        QCOMPARE(page->StartStopButton()->text(), U("   Стоп"));
        QVERIFY(QFile::exists(QString::fromStdString(ServicePidFile())));
        const std::string log = app->Config().logFile.empty() ? "" : Cp1251ToUtf8(app->Config().logFile);
        QVERIFY(WaitUntil([&] { return ReadText(log).find("Cервер загружен") != std::string::npos; }));

        // Starting what runs, stopping what is stopped: nothing to do, success at once.
        QCOMPARE(StartServerService(), 0);
        StartStop(page);
        QCOMPARE(page->StartStopButton()->text(), U("   Старт"));
        QVERIFY(!QFile::exists(QString::fromStdString(ServicePidFile())));
        QCOMPARE(StopServerService(), 0);
    }

    // A server run by hand on this computer's settings (as scripts/run.sh does) is the server:
    // the page shows it running, no second one is started beside it, and Стоп ends it.
    void serverRunByHandIsSeenRunningAndStopped() {
        // The page looks only when shown: the server below starts after that look, so the page
        // still shows it stopped when "Старт" is pressed, however slow the run.
        const long follow = Timeout("manager.service_follow", std::chrono::milliseconds(1000)).count();
        SetTimeout("manager.service_follow", 3600000);
        struct Restore {
            long follow;
            ~Restore() { SetTimeout("manager.service_follow", follow); }
        } restore{follow};
        PassedPoint looked("manager.service_probe");
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPage();
        QVERIFY(looked.Passed(1, std::chrono::seconds(10)));
        QCoreApplication::processEvents();   // what it saw reaches the page
        QCOMPARE(page->StartStopButton()->text(), U("   Старт"));
        // Detached from this test, as from a terminal: it is no child of the manager.
        ProcessResult launched =
            RunProcess({"/bin/sh", "-c", "setsid \"$0\" </dev/null >/dev/null 2>&1 &", ServerProgram()});
        QCOMPARE(launched.exitCode, 0);
        const std::string log = Cp1251ToUtf8(app->Config().logFile);
        QVERIFY(WaitUntil([&] { return ReadText(log).find("Cервер загружен") != std::string::npos; }));
        const pid_t hand = InstanceLockHolder();
        QVERIFY(hand > 0);
        QVERIFY(ServerServiceRunning());

        // "Старт" on a page that was shown before: nothing is started beside it.
        StartStop(page);
        QCOMPARE(page->StartStopButton()->text(), U("   Стоп"));
        QCOMPARE(InstanceLockHolder(), hand);
        QVERIFY(!QFile::exists(QString::fromStdString(ServicePidFile())));
        QTest::qWait(300);
        QCOMPARE(QString::fromStdString(ReadText(log)).count(U("Загрузка сервера")), 1);

        // A page made now sees it running at once; its "Стоп" ends it.
        Navigate(1);
        page = ConfigPage();
        QCOMPARE(page->StartStopButton()->text(), U("   Стоп"));
        SaveScreenshot(app->MainFrame(), "config_page_hand_run");
        StartStop(page);
        QCOMPARE(page->StartStopButton()->text(), U("   Старт"));
        QCOMPARE(InstanceLockHolder(), pid_t(0));
        QVERIFY(Ended(hand));
    }

    // The page follows the server while it is shown: one started from a terminal and stopped
    // with a signal, behind the page's back, turns Старт into Стоп and back within two seconds.
    void serverStartedAndStoppedElsewhereShowsOnThePage() {
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPage();
        QVERIFY(page && page->isVisible());
        QCOMPARE(page->StartStopButton()->text(), U("   Старт"));
        ProcessResult launched =
            RunProcess({"/bin/sh", "-c", "setsid \"$0\" </dev/null >/dev/null 2>&1 &", ServerProgram()});
        QCOMPARE(launched.exitCode, 0);
        QVERIFY(WaitUntil([] { return InstanceLockHolder() > 0; }, 20000));
        const pid_t server = InstanceLockHolder();
        QVERIFY2(WaitUntil([&] { return page->StartStopButton()->text() == U("   Стоп"); }, 2000),
                 "a server started elsewhere is not shown");
        ShootAtBothSizes("config_page_followed_start");

        QCOMPARE(::kill(server, SIGTERM), 0);
        QVERIFY(WaitUntil([&] { return InstanceLockHolder() == 0 && Ended(server); }, 20000));
        QVERIFY2(WaitUntil([&] { return page->StartStopButton()->text() == U("   Старт"); }, 2000),
                 "a server stopped elsewhere is not shown");
        QVERIFY(page->StartStopButton()->isEnabled());
    }

    // With a change not applied the navigation pane is disabled, and it looks it; a click on an
    // entry asks the question Ctrl+digit asks: Отмена keeps the page, Нет drops the change and
    // goes where the click pointed.
    void disabledNavigationLooksItAndAClickAsks() {
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPage();
        CMenuListBox* nav = app->MainFrame()->Navigation()->List();
        const QImage enabled = nav->grab().toImage();
        const int serverId = app->Config().serverId;
        EditRow(page->List(), 1, QString::number(serverId + 1));
        QVERIFY(page->HasPendingEdits());
        QVERIFY(!app->MainFrame()->Navigation()->isEnabled());
        QVERIFY2(nav->grab().toImage() != enabled, "the disabled pane is drawn as the enabled one");
        ShootAtBothSizes("config_page_navigation_disabled");

        const QPoint goods = nav->visualItemRect(nav->item(2)).center();
        for (QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::No}) {
            ModalAnswerer answer;
            answer.Then(Shot(QString("navigation_click_question_%1").arg(int(b)), [b](QWidget* m) { Press(m, b); }));
            QTest::mouseClick(nav->viewport(), Qt::LeftButton, {}, goods);
            QVERIFY(WaitUntil([&] { return answer.Done(); }, 5000));
            QCOMPARE(answer.texts.at(0), U("Изменения не применены.\nПрименить их?"));
            QTest::qWait(30);
            if (b == QMessageBox::Cancel) {
                QVERIFY(qobject_cast<CViewConfig*>(app->MainFrame()->RightView()));
                QVERIFY(page->HasPendingEdits());
                QCOMPARE(nav->currentRow(), 0);
            }
        }
        QVERIFY(qobject_cast<CViewPlu*>(app->MainFrame()->RightView()));
        QCOMPARE(nav->currentRow(), 2);
        QVERIFY(app->MainFrame()->Navigation()->isEnabled());
        QCOMPARE(app->Config().serverId, serverId);   // the change was dropped
    }

    // The server runs as root and the manager as a shop's user of the server's group, who may
    // read the settings but not signal the server: its stop is refused as access denied, the
    // answer the page retries through the privileged helper, not an error it shows. (The service
    // functions as that user gets them, through the helper's own switch, which prints the result.)
    void aStopWithoutTheRightToSignalTheServerIsAccessDenied() {
        if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
            QSKIP("needs root and setpriv: the server and the manager run as two users");
        START(SqlBackend::Sqlite);
        ProcessResult launched =
            RunProcess({"/bin/sh", "-c", "setsid \"$0\" </dev/null >/dev/null 2>&1 &", ServerProgram()});
        QCOMPARE(launched.exitCode, 0);
        QVERIFY(WaitUntil([] { return InstanceLockHolder() > 0; }));
        const pid_t server = InstanceLockHolder();
        const std::string nobody = "65534";   // user and group "nobody"/"nogroup"
        const std::string etc = root->Path() + "/etc";
        QCOMPARE(::chmod(root->Path().c_str(), 0711), 0);
        QCOMPARE(::chown(etc.c_str(), uid_t(-1), gid_t(65534)), 0);
        QCOMPARE(::chmod(etc.c_str(), 0750), 0);
        const std::string manager = QCoreApplication::applicationDirPath().toStdString() + "/ravlmanager";
        ProcessResult stop = RunProcess({"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups",
                                         manager, "/controlservice", std::to_string(kServiceStopCode)});
        QCOMPARE(stop.exitCode, 0);
        QCOMPARE(std::atoi(stop.out.c_str()), EACCES);
        QCOMPARE(InstanceLockHolder(), server);   // still running
        QCOMPARE(StopServerService(), 0);          // as root, as the helper does it
        QVERIFY(Ended(server));
    }

    void stalePidFileNeverSignalsAnotherProcess() {
        START(SqlBackend::Sqlite);
        // Our own pid in the file: not the server, so a stop leaves us alone and clears the file.
        const std::string pidFile = ServicePidFile();
        QDir().mkpath(QFileInfo(QString::fromStdString(pidFile)).path());
        std::ofstream(pidFile) << getpid() << "\n";
        QVERIFY(!ServerServiceRunning());
        QCOMPARE(StopServerService(), 0);
        QVERIFY(!QFile::exists(QString::fromStdString(pidFile)));
    }

    void serverThatEndsAtOnceShowsItsExitCode() {
        START(SqlBackend::Sqlite);
        const QString script = QString::fromStdString(root->Path()) + "/fails.sh";
        {
            QFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\nexit 3\n");
        }
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("RAVLEN_SERVER", script.toUtf8());
        CDlgConfig* page = ConfigPage();
        ModalAnswerer answer;
        answer.Then(Shot("service_error", [](QWidget* m) { Press(m, QMessageBox::Ok); }));
        StartStop(page, true);
        QVERIFY(WaitUntil([&] { return answer.Done(); }));
        QCOMPARE(answer.texts.at(0), U("Служба \"Ravlen\" завершилась с ошибкой.\nКод возврата: 3"));
        QCOMPARE(page->StartStopButton()->text(), U("   Старт"));
        // The texts of the other results.
        QCOMPARE(ServiceResultText(kServiceExitBase), U("Системная ошибка. Код ошибки: 1000000"));
        QVERIFY(!ServiceResultText(ENOENT).isEmpty());
    }

    // ------------------------------------------------------------ configuration page

    // No row name is cut, on a small screen or a large one, and the values keep room to show.
    void configPageShowsWholeRowNames() {
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        app->MainFrame()->setWindowState(Qt::WindowNoState);
        QTRY_VERIFY(!(app->MainFrame()->windowState() & Qt::WindowMaximized));
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            app->MainFrame()->resize(size);
            QTest::qWait(30);
            QCOMPARE(app->MainFrame()->size(), size);
            CPropListBox* list = page->List();
            const QFontMetrics fm(list->font());
            int named = 0;
            for (int row = 0; row < list->RowCount(); ++row) {
                const CPropListItem* item = list->Item(row);
                if (item->m_nKind == PLK_GROUP || item->m_nKind == PLK_CHECKGROUP) continue;
                ++named;
                // Value rows draw the name from x = 40 up to 2 pixels before the column line.
                QVERIFY2(40 + fm.horizontalAdvance(item->m_strName) <= list->NameWidth() - 2,
                         qPrintable(item->m_strName));
            }
            QVERIFY(named > 5);
            QVERIFY2(list->viewport()->width() - list->NameWidth() >= 200,
                     qPrintable(QString("%1 of %2").arg(list->NameWidth()).arg(list->viewport()->width())));
            SaveScreenshot(app->MainFrame(), QString("config_page_%1x%2").arg(size.width()).arg(size.height()));
        }
    }

    void configPageAppliesAndDiscardsAgainstTheServer() {
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);
        CPropListBox* list = page->List();

        // "Сервер ID" is row 1: edit it to 7 as a user would.
        auto edit = [&](int row, const QString& text) { EditRow(list, row, text); };
        edit(1, "7");
        QCOMPARE(app->Config().serverId, 7);
        QVERIFY(page->ApplyButton()->isEnabled());
        QVERIFY(page->DiscardButton()->isEnabled());
        QVERIFY(!page->StartStopButton()->isEnabled());
        QVERIFY(!app->MainFrame()->Navigation()->isEnabled());
        SaveScreenshot(app->MainFrame(), "config_page_edited");
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QVERIFY(!page->ApplyButton()->isEnabled());
        QVERIFY(app->MainFrame()->Navigation()->isEnabled());
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.GetServerId(), std::string("7"));

        // A change discarded: the server's value comes back.
        edit(1, "9");
        QCOMPARE(app->Config().serverId, 9);
        QTest::mouseClick(page->DiscardButton(), Qt::LeftButton);
        QCOMPARE(app->Config().serverId, 7);
        QCOMPARE(list->Item(1)->FormatValue(), QString("7"));
        QVERIFY(!page->DiscardButton()->isEnabled());
        QVERIFY(page->StartStopButton()->isEnabled());
    }

    // What the server refuses is never stored: with the server running its reason is shown; with
    // it stopped the manager runs the server's own checks. Neither the settings file, the server's
    // GET_V32CONFIG nor the config row changes. A port or server number the server would refuse
    // is refused in its row already, by the row's name and range, and never reaches Применить.
    void configPageNeverStoresWhatTheServerRefuses() {
        START(SqlBackend::Sqlite);
        // A folder the exchange once had: taken while the exchange is off.
        const std::string gone = root->Path() + "/exchange-gone";
        QCOMPARE(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "CommandFilePath", gone), RegStatus::Ok);
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);
        CPropListBox* list = page->List();
        auto rowOf = [&](const char* name) { return RowOf(list, name); };
        CRegConfig before;
        QVERIFY(before.Load());
        const auto historyDays = [&] { return Cp1251ToUtf8(QueryText(*conn, "SELECT historyDays FROM config")); };
        const std::string days = historyDays();
        auto serverText = [&] {
            std::string reply;
            return app->Link().Execute("GET_V32CONFIG\r", reply, false) ? reply : "no answer: " + reply;
        };
        const std::string served = serverText();
        struct Case {
            const char* value;    // the setting named by the refusal
            std::string shown;    // and what the refusal shows of it
            std::function<void()> edit;
        };
        const Case cases[] = {
            // The exchange switched on over a folder that is not there.
            {"CommandFilePath", gone, [&] { list->BeginEdit(rowOf("Использовать командный файл")); }},
        };
        const std::pair<const char*, const char*> numbers[] = {
            {"TCP/IP порт", "99999"}, {"Сервер ID", "300"}, {"TCP/IP порт", "0"}};
        for (const auto& [row, typed] : numbers) {
            ModalAnswerer refused;
            refused.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            EditRow(list, rowOf(row), U(typed));
            QVERIFY(WaitUntil([&] { return refused.Done(); }));
            QCOMPARE(refused.texts.at(0), QString(U("В поле «%1» введите целое число от %2.")
                                                      .arg(U(row), QString(row[0] == 'T' ? "1 до 65535" : "0 до 255"))));
            QTest::keyClick(list->EditBox(), Qt::Key_Escape);
            QVERIFY(!page->ApplyButton()->isEnabled());
        }
        CMainFrame* frame = app->MainFrame();
        frame->setWindowState(Qt::WindowNoState);
        frame->resize(1024, 768);
        for (bool running : {true, false}) {
            if (!running) {
                StartStop(page);
                QVERIFY(!ServerServiceRunning());
            }
            for (const Case& c : cases) {
                EditRow(list, rowOf("Хранить историю продаж (дней)"), "77");
                c.edit();
                QTest::qWait(50);
                ModalAnswerer answer;
                // A wait window a loaded machine shows before the refusal ends by itself.
                answer.LetGo([](QWidget* m) { return qobject_cast<QProgressDialog*>(m) != nullptr; });
                const QString shot = QString("config_refused_%1_%2").arg(running ? "by_server" : "here").arg(c.value);
                answer.Then([&](QWidget* m) {
                    // The refusal over the page, as the user sees it at 1024x768.
                    QPixmap screen = frame->grab();
                    const QPixmap box = m->grab();
                    QPainter painter(&screen);
                    painter.drawPixmap((screen.width() - box.width()) / 2, (screen.height() - box.height()) / 2, box);
                    painter.end();
                    screen.save(OutputDir() + "/" + shot + "_1024x768.png");
                    Press(m, QMessageBox::Ok);
                });
                QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
                QVERIFY(WaitUntil([&] { return answer.Done(); }));
                const QString text = answer.texts.at(0);
                QVERIFY2(text.startsWith(U("Ошибка записи конфигурации\n")), qPrintable(text));
                QVERIFY2(text.contains(U(c.value)) && text.contains(QString::fromStdString(c.shown)), qPrintable(text));
                QVERIFY(page->ApplyButton()->isEnabled());   // still edited
                CRegConfig stored;
                QVERIFY(stored.Load());
                QCOMPARE(stored.FormatText(), before.FormatText());
                QCOMPARE(historyDays(), days);
                if (running) QCOMPARE(serverText(), served);
                QTest::mouseClick(page->DiscardButton(), Qt::LeftButton);
            }
        }
    }

    // "********" in Пароль stands for the stored password as the server judges it. On the embedded
    // database, which takes no password, with none stored it is that empty one for any login (another
    // user, another database name): the page refused it itself before anything was sent ("введите
    // пароль"). With one stored it goes with its own login only: refused by name, nothing stored;
    // typed again, the new login is. Judged by the running server, and with it stopped by the same
    // checks run here.
    void configPageJudgesAHiddenPasswordAsTheServerDoes_data() {
        QTest::addColumn<bool>("running");
        QTest::newRow("server stopped") << false;
        QTest::newRow("server running") << true;
    }
    void configPageJudgesAHiddenPasswordAsTheServerDoes() {
        QFETCH(bool, running);
        START(SqlBackend::Sqlite);
        CDlgConfig* page = running ? ConfigPageOfRunningServer() : ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        const auto edit = [&](const char* row, const QString& text) { EditRow(list, RowOf(list, row), text); };
        const auto stored = [](CRegConfig::Value v) {
            CRegConfig c;
            return c.Load() ? c.Get(v) : std::string("unread");
        };
        const auto storedText = [] {
            CRegConfig c;
            return c.Load() ? c.FormatText() : std::string("unread");
        };
        // Применить; `told`: what the one box it shows says, none when empty.
        const auto apply = [&](const QStringList& told) {
            ModalAnswerer answer;
            // The write's wait window, which a loaded machine shows past manager.wait_note, ends by itself.
            answer.LetGo([](QWidget* m) { return qobject_cast<QProgressDialog*>(m) != nullptr; });
            answer.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            const int boxes = told.isEmpty() ? 0 : 1;
            QVERIFY(WaitUntil([&] { return answer.Answered() >= boxes; }, 30000));
            QTest::qWait(50);
            QCOMPARE(answer.Answered(), boxes);
            for (const QString& part : told) QVERIFY2(answer.texts.at(0).contains(part), qPrintable(answer.texts.at(0)));
        };
        const QString hidden = QString::fromLatin1(CRegConfig::kHiddenPassword);
        QCOMPARE(stored(CRegConfig::SQLServerPassword), std::string());

        edit("Пользователь", "cashier");
        edit("Пароль", hidden);
        apply({});
        QVERIFY(!page->ApplyButton()->isEnabled());
        QCOMPARE(stored(CRegConfig::SQLServerUser), std::string("cashier"));
        QCOMPARE(stored(CRegConfig::SQLServerPassword), std::string());

        edit("Пароль", "s3cret");
        apply({});
        QCOMPARE(stored(CRegConfig::SQLServerPassword), std::string("s3cret"));
        const std::string before = storedText();
        edit("Пользователь", "clerk");
        edit("Пароль", hidden);
        apply({U("Ошибка записи конфигурации\n"), U("SQLServerPassword")});
        QVERIFY(page->ApplyButton()->isEnabled());   // still edited
        QCOMPARE(storedText(), before);
        edit("Пароль", "n3w");
        apply({});
        QCOMPARE(stored(CRegConfig::SQLServerUser), std::string("clerk"));
        QCOMPARE(stored(CRegConfig::SQLServerPassword), std::string("n3w"));

        // Another database (a copy of this one), none stored again.
        edit("Пароль", "");
        apply({});
        QCOMPARE(stored(CRegConfig::SQLServerPassword), std::string());
        const std::string name = stored(CRegConfig::SQLDatabaseName), copyName = name + "2";
        std::string path = ISqlDbLib::SqliteFilePath(db->ConfigSettings());
        path.replace(path.size() - name.size() - 3, name.size(), copyName);
        QVERIFY(Run("VACUUM INTO '" + path + "'"));
        edit("База данных", QString::fromStdString(copyName));
        edit("Пароль", hidden);
        apply({});
        QCOMPARE(stored(CRegConfig::SQLDatabaseName), copyName);
        QCOMPARE(stored(CRegConfig::SQLServerPassword), std::string());
    }

    // A setting with a character the code page lacks is refused by name as it is typed, the
    // character selected: the user was stored and sent as "sa?" before. Nothing changes, and
    // Применить has nothing to write.
    void configPageRefusesACharacterTheCodePageLacks() {
        START(SqlBackend::Sqlite);
        CRegConfig before;
        QVERIFY(before.Load());
        const std::string user = app->Config().sqlUser;
        CDlgConfig page;
        page.OnInitDialog();
        page.resize(1000, 700);
        page.show();
        CPropListBox* list = page.List();
        ModalAnswerer answer;
        answer.Then(Shot("config_user_refused", [&](QWidget* m) { Press(m, QMessageBox::Ok); }));
        EditRow(list, RowOf(list, "Пользователь"), U("sa☺"));
        QVERIFY(WaitUntil([&] { return answer.Done(); }));
        QCOMPARE(answer.texts, (std::vector<QString>{U("Символ «☺» нельзя сохранить: его нет в кодовой странице "
                                                       "настроек сервера (1251).\nУдалите или замените его.")}));
        QVERIFY(list->EditBox()->isVisible());
        QCOMPARE(list->EditBox()->selectedText(), U("☺"));
        QTest::keyClick(list->EditBox(), Qt::Key_Escape);
        QCOMPARE(app->Config().sqlUser, user);
        QVERIFY(!page.ApplyButton()->isEnabled());
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.FormatText(), before.FormatText());
    }

    // The configuration page asks before it is left with a change not applied: another tab, or
    // the end of the program (Отмена stays, Нет drops the change, Да applies it).
    void configPageAsksBeforeItsChangeIsLeft() {
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPage();
        CPropListBox* list = page->List();
        CViewForm* view = app->MainFrame()->RightView();
        const auto change = [&](int id) {
            list->Item(1)->ParseValue(QString::number(id));
            emit list->Notify(PLN_VALUECHANGED, list->Item(1)->GetValuePtr());
            QTest::qWait(20);
            QVERIFY(page->HasPendingEdits());
        };
        const auto stored = [] {
            CRegConfig c;
            return c.Load() ? c.GetServerId() : std::string("?");
        };
        const std::string before = stored();

        change(7);
        ModalAnswerer cancel;
        cancel.Then([&](QWidget* m) { Press(m, QMessageBox::Cancel); });
        view->Tabs()->setCurrentIndex(1);   // "Лог файл"
        QCOMPARE(cancel.Answered(), 1);
        QCOMPARE(view->CurrentTab(), 0);
        QVERIFY(page->HasPendingEdits());
        QCOMPARE(stored(), before);

        ModalAnswerer yes;
        yes.Then([&](QWidget* m) { Press(m, QMessageBox::Yes); });
        view->Tabs()->setCurrentIndex(1);
        QCOMPARE(yes.Answered(), 1);
        QCOMPARE(view->CurrentTab(), 1);
        QCOMPARE(stored(), std::string("7"));

        view->SelectTab(0);
        change(9);
        for (QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::No}) {
            ModalAnswerer answer;
            answer.Then([b](QWidget* m) { Press(m, b); });
            QCOMPARE(app->MainFrame()->close(), b == QMessageBox::No);
            QCOMPARE(answer.Answered(), 1);
        }
        QCOMPARE(stored(), std::string("7"));
    }

    // Another workplace saves the settings while this page is open, both databases: Применить of
    // this page's own change keeps the other's, and the page then shows it. A value both changed
    // is asked about by the page's name for it; Нет keeps the stored value and writes the page's
    // other change. Screenshots of the question over the window at both sizes.
    void configPageKeepsAnotherWorkplacesSettings_data() { SelectBackend(); }
    void configPageKeepsAnotherWorkplacesSettings() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        InstallQtTranslations();
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        const auto saveElsewhere = [](int days) {
            FakeUi ui;
            CRavlConfig other(ui);
            QVERIFY(other.LoadConfig());
            other.historyDays = days;
            QVERIFY(other.SaveConfig());
        };
        const auto days = [&] { return QueryText(*conn, "SELECT historyDays FROM config"); };
        const auto serverId = [] {
            CRegConfig c;
            return c.Load() ? c.GetServerId() : std::string("?");
        };
        const int daysRow = RowOf(list, "Хранить историю продаж (дней)");

        saveElsewhere(30);
        EditRow(list, RowOf(list, "Сервер ID"), "7");
        {
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            QCOMPARE(none.Answered(), 0);
        }
        QVERIFY(!page->ApplyButton()->isEnabled());
        QCOMPARE(days(), std::string("30"));
        QCOMPARE(serverId(), std::string("7"));
        QCOMPARE(list->Item(daysRow)->FormatValue(), QString("30"));

        saveElsewhere(40);
        EditRow(list, daysRow, "50");
        EditRow(list, RowOf(list, "Сервер ID"), "8");
        ModalAnswerer no;
        QString details;
        no.Then([&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            if (!box) return Unexpected(m);
            details = box->informativeText();
            ShootOverFrame({m}, "config_changed_elsewhere");
            Press(m, QMessageBox::No);
        });
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QCOMPARE(no.Answered(), 1);
        QCOMPARE(no.texts, std::vector<QString>{U("Настройки изменены на другом рабочем месте.")});
        QCOMPARE(ChangedRows(details), QStringList{U("Хранить историю продаж (дней) | 40 | 50")});
        QVERIFY(!page->ApplyButton()->isEnabled());
        QCOMPARE(days(), std::string("40"));
        QCOMPARE(serverId(), std::string("8"));
        QCOMPARE(list->Item(daysRow)->FormatValue(), QString("40"));
    }

    // The page shows the values in force whenever it is shown: another workplace saves the
    // history's days and the DBF code page while this one is on another page, and coming back
    // shows them. An edit not saved yet stays as typed when the page is shown again. Before, the
    // page kept what it read when it was made (45 days and 1251 while 34 and 866 were in force).
    void configPageShowsTheValuesInForceWheneverItIsShown_data() { SelectBackend(); }
    void configPageShowsTheValuesInForceWheneverItIsShown() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        const int daysRow = RowOf(list, "Хранить историю продаж (дней)");
        const int codePageRow = RowOf(list, "Кодовая страница DBF файлов");
        QVERIFY(daysRow >= 0 && codePageRow >= 0);
        const auto saveElsewhere = [](int days, const char* codePage) {
            FakeUi ui;
            CRavlConfig other(ui);
            QVERIFY(other.LoadConfig());
            other.historyDays = days;
            other.dbfCodePage = codePage;
            QVERIFY(other.SaveConfig());
        };
        // The page is made again for each visit; what it shows is what the program holds.
        const auto comeBack = [&] {
            Navigate(1);
            page = ConfigPage();
            QVERIFY(page);
            list = page->List();
        };
        saveElsewhere(45, "1251");
        comeBack();
        QTRY_COMPARE(list->Item(daysRow)->FormatValue(), QString("45"));

        // Saved elsewhere while this workplace shows another page.
        Navigate(1);
        saveElsewhere(34, "866");
        comeBack();
        QTRY_COMPARE(list->Item(daysRow)->FormatValue(), QString("34"));
        QTRY_COMPARE(list->Item(codePageRow)->FormatValue(), QString("866"));
        QVERIFY(!page->ApplyButton()->isEnabled());
        ShootAtBothSizes("config_values_in_force_on_show");

        // An edit not saved yet is the user's: shown again, the page keeps it.
        EditRow(list, daysRow, "50");
        QVERIFY(page->ApplyButton()->isEnabled());
        page->hide();
        saveElsewhere(60, "1251");
        page->show();
        QTest::qWait(50);
        QCOMPARE(list->Item(daysRow)->FormatValue(), QString("50"));
        QVERIFY(page->ApplyButton()->isEnabled());
    }

    // The server refuses the settings while another workplace saves the config row (while the
    // server is asked): the page wrote nothing of its own. A flag the other workplace set stays
    // set; a value both changed keeps the other's. Both databases.
    void configPageKeepsAnotherWorkplacesRowWhenTheServerRefuses_data() { SelectBackend(); }
    void configPageKeepsAnotherWorkplacesRowWhenTheServerRefuses() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        std::unique_ptr<ISqlDbLib> elsewhere = db->Connect();   // the other workplace
        QVERIFY(elsewhere && elsewhere->Connected());
        std::string between;   // what the other workplace saves while this one's save is on the wire
        std::thread saving;
        const auto join = qScopeGuard([&] {
            if (saving.joinable()) saving.join();
        });
        sim::ControlPeer server([&](const std::string& line) -> sim::Script {
            if (line.rfind("SET_V32CONFIG:", 0) == 0 && !between.empty())
                saving = std::thread([&elsewhere, text = between] { Exec(*elsewhere, text); });
            return {sim::SendBytes("ERROR:refused\r")};
        });
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        const std::string days = QueryText(*conn, "SELECT historyDays FROM config");
        QVERIFY(days != "77" && days != "90");
        struct Case {
            const char* meanwhile;
            std::string credit, days;   // the row afterwards
        };
        const Case cases[] = {
            {"UPDATE config SET enableCredit = 1", "1", days},
            {"UPDATE config SET enableCredit = 0, historyDays = 90", "0", "90"},
        };
        for (const Case& c : cases) {
            between = c.meanwhile;
            // The page's reload points the link at the stored port again.
            app->Link().SetServer("127.0.0.1", server.Port());
            EditRow(list, RowOf(list, "Хранить историю продаж (дней)"), "77");
            ModalAnswerer refused;
            refused.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            QVERIFY(WaitUntil([&] { return refused.Done(); }));
            QCOMPARE(refused.texts, std::vector<QString>{U("Ошибка записи конфигурации\nrefused\nНастройки не сохранены: "
                                                           "действуют прежние значения, изменения остались на странице.")});
            QVERIFY(page->ApplyButton()->isEnabled());   // still edited
            QVERIFY(saving.joinable());
            saving.join();
            QCOMPARE(QueryText(*conn, "SELECT enableCredit FROM config"), c.credit);
            QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), c.days);
            QTest::mouseClick(page->DiscardButton(), Qt::LeftButton);
        }
    }

    // Whatever way a save ends, the page, the config row and the running server agree afterwards,
    // and a save that did not get through says that the values before it are in force: the server
    // refuses a value; the database refuses the row (the server writes it with the settings, and
    // stores neither); another workplace saves the days while this save is under way and the
    // question is answered Да, Нет or Вернуться; the connection to the server is lost after it took
    // the save (sent again, it finds its own values and is merged and sent once more). The page
    // talks to the real server through the test's relay (the road of a server elsewhere), which can
    // save on another workplace in the middle of the save, or drop the connection.
    void aSettingsSaveIsOneSaveWhateverItsEnd_data() {
        QTest::addColumn<int>("backend");
        QTest::addColumn<int>("end");
        const std::pair<const char*, SaveEnd> ends[] = {
            {"refused", SaveEnd::Refused},       {"row refused", SaveEnd::RowRefused}, {"asked, yes", SaveEnd::AskedYours},
            {"asked, no", SaveEnd::AskedStored}, {"asked, back", SaveEnd::AskedBack},  {"reply lost", SaveEnd::ReplyLost},
        };
        for (SqlBackend backend : {SqlBackend::Sqlite, SqlBackend::PostgreSql})
            for (const auto& [name, end] : ends) {
                const char* db = backend == SqlBackend::Sqlite ? "SQLite" : "PostgreSQL";
                QTest::newRow(qPrintable(QString("%1, %2").arg(db, name))) << int(backend) << int(end);
            }
    }
    void aSettingsSaveIsOneSaveWhateverItsEnd() {
        QFETCH(int, backend);
        QFETCH(int, end);
        const auto how = static_cast<SaveEnd>(end);
        START(static_cast<SqlBackend>(backend));
        // A folder the exchange once had: the server refuses to switch the exchange on over it.
        if (how == SaveEnd::Refused)
            QCOMPARE(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "CommandFilePath", root->Path() + "/exchange-gone"),
                     RegStatus::Ok);
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);
        const bool pg = backend == int(SqlBackend::PostgreSql);
        const auto days = [&] { return QueryText(*conn, "SELECT historyDays FROM config"); };
        const std::string daysBefore = days();
        CRegConfig before;
        QVERIFY(before.Load());
        const std::string idBefore = before.GetServerId();
        QVERIFY(daysBefore != "40" && daysBefore != "77" && idBefore != "7");

        // The relay: every line goes on to the server, its answer back.
        CRavlSocket toServer;
        QVERIFY(toServer.Open());
        toServer.SetServer("127.0.0.1", port);
        std::unique_ptr<ISqlDbLib> elsewhere = db->Connect();   // the other workplace
        QVERIFY(elsewhere && elsewhere->Connected());
        std::atomic<bool> saveElsewhere{false}, dropAfterSet{false};
        sim::ControlPeer relay([&](const std::string& line) -> sim::Script {
            // The save reads what is stored: the other workplace's save lands just after.
            if (line == "GET_V32CONFIG" && saveElsewhere.exchange(false)) Exec(*elsewhere, "UPDATE config SET historyDays = 40");
            const bool set = line.rfind("SET_V32CONFIG:", 0) == 0 && line.size() > 14;
            std::string reply;
            const bool ok = toServer.Execute(Cp1251ToUtf8(line) + "\r", reply, false);
            if (set && dropAfterSet.exchange(false))
                return {sim::CloseConnection()};
            return {sim::SendBytes(Utf8ToCp1251(ok ? "OK:" + reply : reply) + "\r")};
        });
        app->Config().remote = true;
        app->Config().serverHost = "127.0.0.1";
        app->Link().SetServer("127.0.0.1", relay.Port());

        std::string refuse = "77";
        switch (how) {
        case SaveEnd::RowRefused:
            QVERIFY(pg ? Run("CREATE FUNCTION refuse_days() RETURNS trigger AS $$ BEGIN IF NEW.historyDays = 77 THEN "
                             "RAISE EXCEPTION 'days refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql") &&
                             Run("CREATE TRIGGER refuse_days BEFORE UPDATE ON config FOR EACH ROW EXECUTE FUNCTION "
                                 "refuse_days()")
                       : Run("CREATE TRIGGER refuse_days BEFORE UPDATE ON config WHEN NEW.historyDays = 77 BEGIN "
                             "SELECT RAISE(ABORT, 'days refused'); END"));
            break;
        case SaveEnd::AskedYours:
        case SaveEnd::AskedStored:
        case SaveEnd::AskedBack: saveElsewhere = true; break;
        case SaveEnd::ReplyLost: dropAfterSet = true; break;
        default: break;
        }

        CPropListBox* list = page->List();
        const int daysRow = RowOf(list, "Хранить историю продаж (дней)");
        const int idRow = RowOf(list, "Сервер ID");
        const std::string mineDays = how == SaveEnd::AskedYours || how == SaveEnd::AskedStored || how == SaveEnd::AskedBack ? "50" : refuse;
        EditRow(list, daysRow, QString::fromStdString(mineDays));
        EditRow(list, idRow, "7");
        if (how == SaveEnd::Refused) {
            list->BeginEdit(RowOf(list, "Использовать командный файл"));
            QTest::qWait(50);
        }

        std::vector<QString> told;
        QString asked;
        ModalAnswerer answer;
        answer.Then([&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            if (!box) return Unexpected(m);
            const bool question = box->text() == U("Настройки изменены на другом рабочем месте.");
            const QString shot = QString("config_save_end_%1_%2").arg(pg ? "pg" : "sqlite").arg(end);
            ShootOverFrame({m}, shot);
            if (!question) {
                told.push_back(box->text());
                return Press(m, QMessageBox::Ok);
            }
            asked = box->informativeText();
            if (how == SaveEnd::AskedYours) return Press(m, QMessageBox::Yes);
            if (how == SaveEnd::AskedStored) return Press(m, QMessageBox::No);
            box->escapeButton()->click();
        });
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QTest::qWait(100);
        const bool asks = how == SaveEnd::AskedYours || how == SaveEnd::AskedStored || how == SaveEnd::AskedBack;
        if (asks) QCOMPARE(ChangedRows(asked), QStringList{U("Хранить историю продаж (дней) | 40 | 50")});

        // What is in force afterwards, and whether the page holds a change still to be saved.
        struct After {
            std::string days, id;
            bool edited;
            QString told;   // a part of the one box told (none when empty)
        };
        const QString oldKept = U("Настройки не сохранены: действуют прежние значения, изменения остались на странице.");
        After want;
        switch (how) {
        case SaveEnd::Refused: want = {daysBefore, idBefore, true, U("CommandFilePath")}; break;
        case SaveEnd::RowRefused: want = {daysBefore, idBefore, true, U("Строка config не записана: ")}; break;
        case SaveEnd::AskedYours: want = {"50", "7", false, {}}; break;
        case SaveEnd::AskedStored: want = {"40", "7", false, {}}; break;
        case SaveEnd::AskedBack: want = {"40", idBefore, true, {}}; break;
        case SaveEnd::ReplyLost: want = {"77", "7", false, {}}; break;
        }
        // The row, the server's settings as stored and as it answers, and the page.
        QCOMPARE(days(), want.days);
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.GetServerId(), want.id);
        std::string served;
        QVERIFY(toServer.Execute("GET_V32CONFIG\r", served, false));
        QCOMPARE(served.substr(0, served.find('\t')), want.id);
        QCOMPARE(page->ApplyButton()->isEnabled(), want.edited);
        if (!want.edited) {
            QCOMPARE(list->Item(daysRow)->FormatValue(), QString::fromStdString(want.days));
            QCOMPARE(list->Item(idRow)->FormatValue(), QString::fromStdString(want.id));
        }
        if (want.told.isEmpty()) {
            QCOMPARE(told.size(), size_t(0));
        } else {
            QCOMPARE(told.size(), size_t(1));
            QVERIFY2(told[0].contains(want.told) && told[0].endsWith(oldKept), qPrintable(told[0]));
        }
        // A change not saved is still on the page; what is in force shows once it is discarded.
        app->Config().remote = false;
        QTest::mouseClick(page->DiscardButton(), Qt::LeftButton);
        QCOMPARE(list->Item(daysRow)->FormatValue(), QString::fromStdString(want.days));
        QCOMPARE(list->Item(idRow)->FormatValue(), QString::fromStdString(want.id));
    }

    // A setting the server refuses reaches no one, for no length of time. This page sets the sales
    // history to one day with a log file outside the log folder; the server refuses the log file.
    // While the refusal is on the screen, another workplace saves a flag of its own, which makes the
    // server reload and purge (the test waits for the watchdog's pass that did both). The config row
    // holds the history's days as they were all the while, so the sales of 10 and 30 days ago stay;
    // the other workplace's flag is stored, this page's values nowhere, and the page stays edited.
    // Both databases, the real server.
    void aRefusedSettingNeverReachesAnotherWorkplace_data() { SelectBackend(); }
    void aRefusedSettingNeverReachesAnotherWorkplace() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        // The server marks each pass of its watchdog in this file.
        const std::string passes = root->Path() + "/watchdog-passes";
        qputenv("RAVLEN_FAULT", QByteArray::fromStdString("watchdog.pass=mark:" + passes));
        const auto unarm = qScopeGuard([] { qunsetenv("RAVLEN_FAULT"); });
        const std::string log = Cp1251ToUtf8(app->Config().logFile);
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);
        const auto passCount = [&] { return ReadText(passes).size(); };
        const auto reloads = [&] { return ReloadsLogged(log); };
        const ISqlDialect& d = conn->Dialect();
        for (int age : {10, 30}) {
            const QDate day = QDate::currentDate().addDays(-age);
            QVERIFY(Run("INSERT INTO history (eqId, hDate, sectionId, plu, summa) VALUES (1, " +
                        d.TimestampLiteral(day.year(), day.month(), day.day(), 12, 0, 0) + ", '', '4600123456789', 99.5)"));
        }
        const auto days = [&] { return QueryText(*conn, "SELECT historyDays FROM config"); };
        const std::string daysBefore = days();
        QVERIFY(std::stoi(daysBefore) > 30);
        CRegConfig before;
        QVERIFY(before.Load());

        // The other workplace: the same database, a link of its own to the same server.
        CRavlSocket otherLink;
        QVERIFY(otherLink.Open());
        FakeUi otherUi;
        CRavlConfig other(otherUi, &otherLink);
        other.SetServer("127.0.0.1", port);
        QVERIFY(other.LoadConfig());

        CPropListBox* list = page->List();
        EditRow(list, RowOf(list, "Хранить историю продаж (дней)"), "1");
        const QString outside = QString::fromStdString(root->Path()) + "/elsewhere";
        QDir().mkpath(outside);
        {
            ModalAnswerer files;
            files.Then([&](QWidget* m) {
                auto* fd = qobject_cast<QFileDialog*>(m);
                if (!fd) return Unexpected(m);
                fd->setDirectory(outside);
                fd->selectFile(outside + "/ravlen.log");
                static_cast<QDialog*>(fd)->accept();
            });
            list->setCurrentRow(RowOf(list, "Лог файл"));
            list->BeginEdit(RowOf(list, "Лог файл"));
            QCOMPARE(files.Answered(), 1);
            QTest::qWait(50);   // the change is posted to the page
        }
        QVERIFY(QString::fromStdString(Cp1251ToUtf8(app->Config().logFile)).startsWith(outside + "/"));

        std::string rowWhileTold;
        bool otherSaved = false, purged = false;
        ModalAnswerer refused;
        refused.Then([&](QWidget* m) {
            rowWhileTold = days();
            other.enableCredit = 1;
            const size_t passesBefore = passCount(), reloadsBefore = reloads();
            otherSaved = other.SaveConfig();
            // The second pass after the save began after the server took it: it reloaded, then purged.
            purged = WaitUntil([&] { return passCount() >= passesBefore + 2 && reloads() > reloadsBefore; });
            ShootOverFrame({m}, "config_refused_while_another_saves");
            Press(m, QMessageBox::Ok);
        });
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QVERIFY(WaitUntil([&] { return refused.Done(); }));
        QCOMPARE(rowWhileTold, daysBefore);
        QVERIFY(otherSaved);
        QVERIFY(otherUi.messages.empty());
        QVERIFY(purged);
        QCOMPARE(Count("history"), 2L);
        QCOMPARE(days(), daysBefore);
        // The refusal names the setting as the page does too.
        const QString text = refused.texts.at(0);
        QVERIFY2(text.startsWith(U("Ошибка записи конфигурации\n")) && text.contains(U("LogFile («Лог файл»)")),
                 qPrintable(text));
        QCOMPARE(QueryText(*conn, "SELECT enableCredit FROM config"), std::string("1"));
        QCOMPARE(other.historyDays, std::stoi(daysBefore));
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.GetLogFile(), before.GetLogFile());
        QVERIFY(page->ApplyButton()->isEnabled());   // still edited
        QTest::mouseClick(page->DiscardButton(), Qt::LeftButton);
    }

    // A save waiting for the server's answer holds nobody: while the page's SET_V32CONFIG is held
    // at the test's relay, the server loads goods from a command file, a sale is stored as a
    // register's is (another connection's insert), and another workplace saves its own settings
    // and row and reads the goods, each at once; the page's window goes on being drawn (its event
    // loop turns). Released, the page's save finds the other's save since it read, reads again and
    // stores its own change with it; the server answers with both. Both databases, the real server
    // with its command-file exchange on. Before, the page held the database (on SQLite its write
    // lock, on PostgreSQL the row) until the answer came, and all of that waited for it.
    void aSaveWaitingForTheServerHoldsNobody_data() { SelectBackend(); }
    void aSaveWaitingForTheServerHoldsNobody() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        const std::string exchange = root->Path() + "/exchange";
        QVERIFY(QDir().mkpath(QString::fromStdString(exchange)));
        for (const auto& [name, value] : {std::pair<const char*, std::string>{"DBFCommands", "1"},
                                          {"DBFCodePage", "866"}, {"CommandFilePath", exchange}})
            QCOMPARE(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, name, value), RegStatus::Ok);
        qputenv("RAVLEN_TIMEOUTS", "cmdfile.poll=20");
        const auto unset = qScopeGuard([] { qunsetenv("RAVLEN_TIMEOUTS"); });
        // The window a long wait shows is another test's: on a loaded machine the other
        // workplace's load outlasts it, and answering it would give the save up.
        SetTimeout("manager.wait_note", 600000);
        const auto noNote = qScopeGuard([] { SetTimeout("manager.wait_note", 2000); });
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);
        CRegConfig before;
        QVERIFY(before.Load());
        const std::string codePage = before.GetDBFCodePage() == "866" ? "1251" : "866";   // the other one
        const long sales = Count("history"), goods = Count("plu");

        // The relay holds the page's save until the other workplace is done (at most 30 s, scaled).
        CRavlSocket toServer;
        QVERIFY(toServer.Open());
        toServer.SetServer("127.0.0.1", port);
        std::mutex mutex;
        std::condition_variable released;
        bool held = false, done = false, doneWhileHeld = false;
        sim::ControlPeer relay([&](const std::string& line) -> sim::Script {
            if (line.rfind("SET_V32CONFIG:", 0) == 0 && line.size() > 14) {
                std::unique_lock lock(mutex);
                if (!held) {
                    held = true;
                    released.notify_all();
                    released.wait_for(lock, std::chrono::milliseconds(ScaledMs(30000)), [&] { return done; });
                    doneWhileHeld = done;
                }
            }
            std::string reply;
            const bool ok = toServer.Execute(Cp1251ToUtf8(line) + "\r", reply, false);
            return {sim::SendBytes(Utf8ToCp1251(ok ? "OK:" + reply : reply) + "\r")};
        });
        app->Config().remote = true;
        app->Config().serverHost = "127.0.0.1";
        app->Link().SetServer("127.0.0.1", relay.Port());

        // The other workplace: the same database, a link of its own to the server.
        CRavlSocket otherLink;
        QVERIFY(otherLink.Open());
        FakeUi otherUi;
        CRavlConfig other(otherUi, &otherLink);
        other.SetServer("127.0.0.1", port);
        QVERIFY(other.LoadConfig());
        std::unique_ptr<ISqlDbLib> writer = db->Connect();   // as the server's sale and goods writers
        QVERIFY(writer && writer->Connected());
        const ISqlDialect& d = writer->Dialect();
        const QDate today = QDate::currentDate();
        bool otherSaved = false, browsed = false, sold = false;
        std::string loaded;
        std::thread elsewhere([&] {
            {
                std::unique_lock lock(mutex);
                if (!released.wait_for(lock, std::chrono::milliseconds(ScaledMs(30000)), [&] { return held; })) return;
            }
            // The exchange's outside program gives the server a goods file to load (command 10).
            const auto peer = [](std::vector<std::string> args) {
                args.insert(args.begin(), {"/usr/bin/python3", qEnvironmentVariable("RAVLEN_SOURCE_DIR").toStdString() +
                                                          "/tests/server/exchange/cmdfile_peer.py"});
                const ChildResult r = RunChild({args, std::nullopt, ""});
                return r.exitCode == 0 ? r.out : "failed: " + r.out + r.err;
            };
            peer({"table", exchange + "/goods.dbf", "plu C(18); pluName C(60); price N(13,2); q N(13,3)", "cp866",
                  R"([["9001", "Кефир", 3.5, 10]])"});
            peer({"command", exchange, R"([{"rowId": 1, "serverId": 1, "commandId": 10, "fileName": "goods", )"
                                       R"("password": "", "eqId": 0, "flag": 0}])"});
            loaded = peer({"wait", exchange, "[1]", std::to_string(ScaledMs(20000) / 1000)});
            sold = Exec(*writer, "INSERT INTO history (eqId, hDate, sectionId, plu, summa) VALUES (1, " +
                                     d.TimestampLiteral(today.year(), today.month(), today.day(), 12, 0, 0) +
                                     ", '', '4600123456789', 99.5)");
            other.enableCredit = 1;
            other.dbfCodePage = codePage;
            otherSaved = other.SaveConfig();
            browsed = QueryCount(*other.Database(), "plu") == goods + 1;
            std::lock_guard lock(mutex);
            done = true;
            released.notify_all();
        });
        const auto join = qScopeGuard([&] {
            if (elsewhere.joinable()) elsewhere.join();
        });
        int turned = 0;
        QTimer ticks;
        connect(&ticks, &QTimer::timeout, [&] { ++turned; });
        ticks.start(20);

        CPropListBox* list = page->List();
        EditRow(list, RowOf(list, "Хранить историю продаж (дней)"), "17");
        {
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            QCOMPARE(none.Answered(), 0);
        }
        elsewhere.join();
        QVERIFY(held);
        QVERIFY(doneWhileHeld);
        QVERIFY2(loaded.find("\"flag\": 1") != std::string::npos, loaded.c_str());
        QVERIFY(otherSaved && browsed && sold);
        QVERIFY(otherUi.messages.empty());
        QVERIFY2(turned > 5, qPrintable(QString::number(turned)));
        QVERIFY(!page->ApplyButton()->isEnabled());
        // Both saves are stored and in force, and the page shows them.
        QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), std::string("17"));
        QCOMPARE(QueryText(*conn, "SELECT enableCredit FROM config"), std::string("1"));
        CodePageInForce(toServer, codePage);
        QCOMPARE(list->Item(RowOf(list, "Кодовая страница DBF файлов"))->FormatValue(), QString::fromStdString(codePage));
        QCOMPARE(Count("history"), sales + 1);
        QCOMPARE(Count("plu"), goods + 1);
        QCOMPARE(QueryText(*conn, "SELECT pluName FROM plu WHERE plu = '9001'"), Utf8ToCp1251("Кефир"));
        app->Config().remote = false;
    }

    // The manager pointed at a database host that takes the connection and never answers stays
    // responsive: the login waits off the interface thread (the event loop turns, the busy pointer
    // shows), a window over the page says what is waited for, and Отмена gives the login up at
    // once; a box says so, the page stays as edited and nothing is stored. Left alone, the login ends within
    // "sql.try" and the refusal names the row. Before, the window froze for the driver's login
    // time-out (300 s) with no pointer of its own.
    void aSilentDatabaseHostLeavesTheWindowResponsive() {
        START(SqlBackend::PostgreSql);
        // Taken by the system and never answered: a listener nobody accepts from.
        const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(silent >= 0);
        const auto closeSilent = qScopeGuard([&] { ::close(silent); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(silent, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(silent, 8) == 0 &&
                ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        const QString host = QString("127.0.0.1:%1").arg(ntohs(address.sin_port));
        SetTimeout("manager.wait_note", 300);
        const auto restore = qScopeGuard([] {
            SetTimeout("manager.wait_note", 2000);
            SetTimeout("sql.try", 30000);
        });
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        CRegConfig before;
        QVERIFY(before.Load());
        EditRow(list, RowOf(list, "Имя SQL сервера"), host);

        int turned = 0;
        QTimer ticks;
        connect(&ticks, &QTimer::timeout, [&] { ++turned; });
        ticks.start(20);
        for (bool cancel : {true, false}) {
            // Given up, the login could go on far longer than the window takes to come back; left
            // alone, it ends within its bound.
            const qint64 bound = cancel ? 12000 : 3000;
            SetTimeout("sql.try", int(bound));
            turned = 0;
            bool busyPointer = false;
            QString note;
            QElapsedTimer clock;
            qint64 took = -1;   // from the click (or the cancel) to the box that ends the wait
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                auto* wait = qobject_cast<QProgressDialog*>(m);
                if (!wait) return Unexpected(m);
                note = wait->labelText();
                if (cancel) ShootOverFrame({m}, "config_silent_database_host");
                if (cancel) {
                    clock.start();
                    wait->cancel();
                }
            });
            answer.Then([&](QWidget* m) {
                took = clock.elapsed();
                if (cancel) ShootOverFrame({m}, "config_login_cancelled");
                Press(m, QMessageBox::Ok);
            });
            QTimer pointer;
            connect(&pointer, &QTimer::timeout, [&] {
                const QCursor* c = QApplication::overrideCursor();
                busyPointer = busyPointer || (c && c->shape() == Qt::WaitCursor);
            });
            pointer.start(50);
            clock.start();
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            QVERIFY(WaitUntil([&] { return answer.Done(); }, 10000));
            QVERIFY2(took >= 0 && took < (cancel ? bound / 2 : bound + 5000), qPrintable(QString::number(took)));
            QVERIFY(busyPointer);
            QVERIFY2(turned > 5, qPrintable(QString::number(turned)));
            QVERIFY2(note.contains(host), qPrintable(note));
            QCOMPARE(answer.texts.size(), size_t(1));
            const QString text = answer.texts.at(0);
            const QString why = cancel ? U("Подключение к базе данных отменено.\n") : U("«Имя SQL сервера»");
            QVERIFY2(text.contains(why) &&
                         text.endsWith(U("Настройки не сохранены: действуют прежние значения, изменения остались на странице.")),
                     qPrintable(text));
            QVERIFY(page->ApplyButton()->isEnabled());   // still edited
            CRegConfig stored;
            QVERIFY(stored.Load());
            QCOMPARE(stored.FormatText(), before.FormatText());
        }
        QTest::mouseClick(page->DiscardButton(), Qt::LeftButton);
    }

    // A command waiting for the server's answer can be given up: while the test's relay holds the
    // page's SET_V32CONFIG, the window keeps drawing under the busy pointer, a window over the page
    // names the server, and its Отмена ends the wait at once. The line went out, so the page asks
    // the server which values are in force and the box says so: held before the server saw it,
    // the previous ones (the page stays as edited, nothing is written); held after the server took
    // it, the new ones (the page is saved, and the config row and the server hold them). A server
    // value is told by GET_V32CONFIG, a config row value alone by the row. The held answer, sent
    // after the cancel, is read by nobody: a save left to do is the same save again, which gets the
    // server's own answer. The link's wait touches no database: SQLite alone. Before, every cancel
    // said "not saved".
    void aCommandWaitingForTheServerCanBeGivenUp() {
        START(SqlBackend::Sqlite);
        SetTimeout("manager.wait_note", 300);
        const auto restore = qScopeGuard([] { SetTimeout("manager.wait_note", 2000); });
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);

        CRavlSocket toServer;
        QVERIFY(toServer.Open());
        toServer.SetServer("127.0.0.1", port);
        std::mutex mutex, forwarding;
        std::condition_variable changed;
        // Under mutex: hold the next save's answer, forwarded to the server first when afterServer.
        bool hold = false, afterServer = false, held = false, released = false, answeredLate = false;
        const std::string late = Utf8ToCp1251("ERROR:Значение не принято");
        const auto forward = [&](const std::string& line) {
            std::lock_guard one(forwarding);
            std::string reply;
            const bool ok = toServer.Execute(Cp1251ToUtf8(line) + "\r", reply, false);
            return Utf8ToCp1251(ok ? "OK:" + reply : reply) + "\r";
        };
        sim::ControlPeer relay([&](const std::string& line) -> sim::Script {
            bool holdThis = false, after = false;
            if (line.rfind("SET_V32CONFIG:", 0) == 0 && line.size() > 14) {
                std::lock_guard lock(mutex);
                holdThis = std::exchange(hold, false);
                after = afterServer;
            }
            if (!holdThis) return {sim::SendBytes(forward(line))};
            const std::string answer = after ? forward(line) : late + "\r";
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
            answeredLate = true;
            changed.notify_all();
            return {sim::SendBytes(answer)};
        });
        const auto release = qScopeGuard([&] {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        });
        app->Config().remote = true;
        app->Config().serverHost = "127.0.0.1";
        app->Link().SetServer("127.0.0.1", relay.Port());
        const QString server = QString("127.0.0.1:%1").arg(relay.Port());
        CPropListBox* list = page->List();

        struct Case {
            const char* row;
            bool afterServer;
            const char* box;
        };
        const char* const taken = "Ожидание ответа от сервера отменено, но сервер уже сохранил настройки: действуют новые значения.";
        const char* const notTaken = "Ожидание ответа от сервера отменено. Сервер к этому моменту настройки не сохранил: "
                                     "действуют прежние значения, изменения остались на странице.";
        const char* const daysRow = "Хранить историю продаж (дней)";
        for (const Case& c : {Case{daysRow, false, notTaken}, Case{daysRow, true, taken},
                              Case{"Кодовая страница DBF файлов", false, notTaken},
                              Case{"Кодовая страница DBF файлов", true, taken}}) {
            const QString label = QString("%1, %2").arg(U(c.row)).arg(c.afterServer ? "after the server" : "before it");
            const bool days = c.row == daysRow;
            CRegConfig before;
            QVERIFY(before.Load());
            const std::string daysBefore = QueryText(*conn, "SELECT historyDays FROM config");
            const std::string value = days ? (daysBefore == "17" ? "18" : "17") : (before.GetDBFCodePage() == "866" ? "1251" : "866");
            {
                std::lock_guard lock(mutex);
                hold = true;
                afterServer = c.afterServer;
                held = released = answeredLate = false;
            }
            WaitWatch watch;
            if (days)
                EditRow(list, RowOf(list, c.row), QString::fromStdString(value));
            else
                ChooseRow(list, RowOf(list, c.row), QString::fromStdString(value));
            QString note;
            QElapsedTimer clock;
            qint64 took = -1;   // from the cancel to the box that ends the wait
            // The save's window is given up while the server's answer is held. A loaded machine
            // shows windows before it too (the settings in force read first, the server's store
            // before the relay holds its answer): they end by themselves.
            WaitCanceller cancel(
                [&] {
                    std::lock_guard lock(mutex);
                    return held;
                },
                [&](QProgressDialog* wait) {
                    note = wait->labelText();
                    if (c.afterServer && days) ShootOverFrame({wait}, "config_waiting_for_the_server");
                    clock.start();
                });
            ModalAnswerer answer;
            answer.LetGo(WaitCanceller::IsWait);
            answer.Then([&](QWidget* m) {
                took = clock.elapsed();
                if (days) ShootOverFrame({m}, c.afterServer ? "config_given_up_taken" : "config_given_up_not_taken");
                Press(m, QMessageBox::Ok);
            });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            QVERIFY2(WaitUntil([&] { return answer.Done(); }, 30000), qPrintable(label));
            QVERIFY2(cancel.Cancelled(), qPrintable(label));
            // Only Отмена ends the wait before the answer is let go (after the box): no speed bound.
            QVERIFY2(took >= 0 && took < ScaledMs(5000), qPrintable(label + ": " + QString::number(took)));
            QVERIFY(watch.busyPointer);
            QVERIFY2(watch.turned > 5, qPrintable(QString::number(watch.turned)));
            QVERIFY2(note.contains(server), qPrintable(note));
            QCOMPARE(answer.texts.size(), size_t(1));
            QVERIFY2(answer.texts.at(0).contains(U(c.box)), qPrintable(label + ": " + answer.texts.at(0)));
            // The page, the config row and the server agree with what the box said.
            QCOMPARE(page->ApplyButton()->isEnabled(), !c.afterServer);
            QCOMPARE(list->Item(RowOf(list, c.row))->FormatValue(), QString::fromStdString(value));
            const bool codePageNew = c.afterServer && !days;
            CodePageInForce(toServer, codePageNew ? value : before.GetDBFCodePage());
            QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), c.afterServer && days ? value : daysBefore);

            // The held answer goes out now, to a connection the manager no longer reads.
            {
                std::unique_lock lock(mutex);
                released = true;
                changed.notify_all();
                QVERIFY(changed.wait_for(lock, std::chrono::seconds(10), [&] { return answeredLate; }));
            }
            if (c.afterServer) continue;
            // Applied again: no box (nor the wait's window on a loaded machine).
            SetTimeout("manager.wait_note", 600000);
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            SetTimeout("manager.wait_note", 300);
            QCOMPARE(none.Answered(), 0);
            QVERIFY(!page->ApplyButton()->isEnabled());
            QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), days ? value : daysBefore);
            CodePageInForce(toServer, days ? before.GetDBFCodePage() : value);
        }
        app->Config().remote = false;
    }

    // Another workplace's settings save held at the config row's commit (a database host that
    // stops answering then) holds nobody else: this workplace's settings page, shown anew while
    // the save waits, reads the settings in force from the server at once and shows them, and
    // shown once more after the save, shows the saved values.
    void aSaveHeldAtItsCommitLeavesAnotherWorkplacesPageAnswering_data() { SelectBackend(); }
    void aSaveHeldAtItsCommitLeavesAnotherWorkplacesPageAnswering() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        const std::string committing = root->Path() + "/save-committing";
        qputenv("RAVLEN_FAULT", QByteArray::fromStdString("config.commit=hold:" + committing));
        const auto unarm = qScopeGuard([&] {
            qunsetenv("RAVLEN_FAULT");
            std::remove(committing.c_str());
        });
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);
        // This workplace reads the settings as from a server elsewhere: over the control port.
        app->Config().remote = true;
        app->Config().serverHost = "127.0.0.1";
        const auto local = qScopeGuard([&] { app->Config().remote = false; });
        const int daysRow = RowOf(page->List(), "Хранить историю продаж (дней)");
        const std::string daysBefore = QueryText(*conn, "SELECT historyDays FROM config");
        QVERIFY(daysBefore != "34");

        const int codePageRow = RowOf(page->List(), "Кодовая страница DBF файлов");
        QCOMPARE(page->List()->Item(codePageRow)->FormatValue(), QString("1251"));

        // The other workplace stores the code page 866 (no row: nothing holds it), then saves
        // the days, as its page sends them.
        CRavlSocket other;
        QVERIFY(other.Open());
        other.SetServer("127.0.0.1", port);
        std::string served;
        QVERIFY(other.Execute("GET_V32CONFIG\r", served, false));
        std::string text = Utf8ToCp1251(served);
        const size_t codePage = text.find("\t1251\t");
        QVERIFY(codePage != std::string::npos);
        text.replace(codePage, 6, "\t866\t");
        std::string reply;
        QVERIFY(other.Execute(Cp1251ToUtf8("SET_V32CONFIG:" + text + "\r"), reply, false));
        SettingsSave save;
        save.text = text;
        save.readDigest = SettingsDigest(save.text);
        bool found = false;
        QVERIFY(CTableConfig(*conn).Read(save.rowRead, found) && found);
        save.withRow = true;
        save.rowWanted = save.rowRead;
        save.rowWanted.historyDays = 34;
        std::atomic<bool> answered{false}, stored{false};
        std::thread saving([&] {
            stored = other.Execute(Cp1251ToUtf8("SET_V32CONFIG:" + FormatSettingsSave(save) + "\r"), reply, false);
            answered = true;
        });
        const auto join = qScopeGuard([&] {
            std::remove(committing.c_str());
            saving.join();
        });
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(committing)); }, ScaledMs(10000)));

        // Shown anew while the save waits at its commit: the values in force, without a wait.
        ModalAnswerer none;
        none.Then([](QWidget* m) { Unexpected(m); });
        Navigate(1);
        page = ConfigPage();
        QVERIFY(page);
        QTRY_COMPARE(page->List()->Item(codePageRow)->FormatValue(), QString("866"));
        QCOMPARE(page->List()->Item(daysRow)->FormatValue(), QString::fromStdString(daysBefore));
        QTest::qWait(100);
        QCOMPARE(none.Answered(), 0);
        QVERIFY(QFile::exists(QString::fromStdString(committing)));
        ShootAtBothSizes("config_page_while_another_save_commits");

        std::remove(committing.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(answered, ScaledMs(10000));
        QVERIFY2(stored, reply.c_str());
        Navigate(1);
        page = ConfigPage();
        QTRY_COMPARE(page->List()->Item(daysRow)->FormatValue(), QString("34"));
    }

    // A settings save given up while the server judges it is never stored: the page changes the
    // server number and the history's days and applies while another connection holds the config
    // row (SQLite: the database's write lock; PostgreSQL: the row's lock), so the server's write of
    // the row waits. Once the server is in that check (a fault point marks it), Отмена: the box says
    // the previous values are in force. The hold then ends and the server's save goes on to its end,
    // where it finds its requester gone and stores nothing: the box, the page (still edited), the
    // config row, hklm.reg and GET_V32CONFIG agree, and no reload comes. Applied again, the same
    // change is stored without a conflict box. Before, the server stored the cancelled save as soon
    // as the hold ended, after the box had said the previous values were in force.
    void aCancelledSaveIsNeverStoredAfterTheBox_data() { SelectBackend(); }
    void aCancelledSaveIsNeverStoredAfterTheBox() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        const bool pg = backend == int(SqlBackend::PostgreSql);
        const std::string judged = root->Path() + "/save-judged";
        qputenv("RAVLEN_FAULT", QByteArray::fromStdString("config.check=mark:" + judged));
        const auto unarm = qScopeGuard([] { qunsetenv("RAVLEN_FAULT"); });
        SetTimeout("manager.wait_note", 300);
        const auto restore = qScopeGuard([] { SetTimeout("manager.wait_note", 2000); });
        CDlgConfig* page = ConfigPageOfRunningServer();
        QVERIFY(page);
        const std::string log = Cp1251ToUtf8(app->Config().logFile);
        const auto days = [&] { return QueryText(*conn, "SELECT historyDays FROM config"); };
        const std::string daysBefore = days();
        CRegConfig before;
        QVERIFY(before.Load());
        const std::string idBefore = before.GetServerId();
        QVERIFY(daysBefore != "7" && idBefore != "2");
        CRavlSocket toServer;
        QVERIFY(toServer.Open());
        toServer.SetServer("127.0.0.1", port);
        // The server number as the server answers it, and as hklm.reg holds it.
        const auto idServed = [&] {
            std::string served;
            return toServer.Execute("GET_V32CONFIG\r", served, false) ? served.substr(0, served.find('\t')) : served;
        };
        const auto idStored = [] {
            CRegConfig stored;
            return stored.Load() ? stored.GetServerId() : std::string("unread");
        };
        const size_t reloadsBefore = ReloadsLogged(log);

        // Another connection holds the row until the box has been answered.
        std::unique_ptr<ISqlDbLib> holder = db->Connect();
        QVERIFY(holder && holder->Connected() && holder->BeginTransaction());
        QVERIFY(Exec(*holder, "UPDATE config SET historyDays = historyDays"));
        const auto release = qScopeGuard([&] { holder->Rollback(); });

        CPropListBox* list = page->List();
        const int daysRow = RowOf(list, "Хранить историю продаж (дней)");
        const int idRow = RowOf(list, "Сервер ID");
        EditRow(list, idRow, "2");
        EditRow(list, daysRow, "7");
        // Given up once the server judged the save (the settings in force, read first, may show a
        // window of their own on a loaded machine: it ends by itself).
        WaitCanceller cancel([&] { return !ReadText(judged).empty(); });
        ModalAnswerer answer;
        answer.LetGo(WaitCanceller::IsWait);
        answer.Then([&](QWidget* m) {
            ShootOverFrame({m}, QString("config_cancelled_while_judged_%1").arg(pg ? "pg" : "sqlite"));
            Press(m, QMessageBox::Ok);
        });
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QVERIFY(WaitUntil([&] { return answer.Done(); }, 15000));
        QVERIFY(cancel.Cancelled());
        QCOMPARE(answer.texts.size(), size_t(1));
        QCOMPARE(answer.texts.at(0), U("Ожидание ответа от сервера отменено. Сервер к этому моменту настройки не сохранил: "
                                       "действуют прежние значения, изменения остались на странице."));

        // The hold ends; the server's save ends too, storing nothing.
        holder->Rollback();
        QVERIFY(WaitUntil([&] { return ReadText(log).find("Клиент прервал соединение, не дождавшись ответа") != std::string::npos; }));
        QCOMPARE(days(), daysBefore);
        QCOMPARE(idStored(), idBefore);
        QCOMPARE(idServed(), idBefore);
        QCOMPARE(ReloadsLogged(log), reloadsBefore);
        QVERIFY(page->ApplyButton()->isEnabled());
        QCOMPARE(list->Item(idRow)->FormatValue(), QString("2"));
        QCOMPARE(list->Item(daysRow)->FormatValue(), QString("7"));

        // Applied again: stored, with no box (nor the wait's window on a loaded machine).
        SetTimeout("manager.wait_note", 600000);
        ModalAnswerer none;
        none.Then([](QWidget* m) { Unexpected(m); });
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QCOMPARE(none.Answered(), 0);
        QVERIFY(!page->ApplyButton()->isEnabled());
        QCOMPARE(days(), std::string("7"));
        QCOMPARE(idStored(), std::string("2"));
        QCOMPARE(idServed(), std::string("2"));
    }

    // A server number or port stored as a text that is no number (a hand-edited settings file)
    // is read by the strict reader: the load tells it with the page's names, the page shows it
    // as stored, and no save sends a number read out of it. Another change is refused by the
    // server's checks naming the value, nothing stored; numbers typed on the rows are stored.
    // Before, "7x" was the server 7 and "abc" the port 0, shown and stored so without a word.
    void configPageShowsAStoredNumberThatDoesNotReadAsStored() {
        START(SqlBackend::Sqlite);
        const int freePort = FreeTcpPort();
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "ServerId", "7x");
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", "abc");
        // A flag the server reads as on (it starts with no '0'), though no number reads out of it.
        const std::string exchange = root->Path() + "/exchange";
        QVERIFY(QDir().mkpath(QString::fromStdString(exchange)));
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "CommandFilePath", exchange);
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommands", "y");
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        {
            ModalAnswerer told;
            told.Then([&](QWidget* m) {
                ShootOverFrame({m}, "config_number_unread");
                Press(m, QMessageBox::Ok);
            });
            SendToDescendants(app->MainFrame(), 2042);   // the pages load the settings again
            QCOMPARE(told.Answered(), 1);
            const QString text = told.texts.at(0);
            QVERIFY2(text.startsWith(U("Настройки сервера содержат значения, которые он не примет:\n")) &&
                         text.contains(U("ServerId («Сервер ID»)")) && text.contains(U("\"7x\"")) &&
                         text.contains(U("TCPPort («TCP/IP порт»)")) && text.contains(U("\"abc\"")),
                     qPrintable(text));
        }
        CPropListBox* list = page->List();
        QCOMPARE(list->Item(RowOf(list, "Сервер ID"))->FormatValue(), U("7x"));
        QCOMPARE(list->Item(RowOf(list, "TCP/IP порт"))->FormatValue(), U("abc"));
        QVERIFY(list->Item(RowOf(list, "Использовать командный файл"))->IsChecked());
        ShootAtBothSizes("config_number_shown_as_stored");
        const std::string days = QueryText(*conn, "SELECT historyDays FROM config");
        QVERIFY(days != "17");

        EditRow(list, RowOf(list, "Хранить историю продаж (дней)"), "17");
        {
            ModalAnswerer refused;
            refused.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            QVERIFY(WaitUntil([&] { return refused.Done(); }));
            const QString text = refused.texts.at(0);
            QVERIFY2(text.startsWith(U("Ошибка записи конфигурации\n")) && text.contains(U("ServerId («Сервер ID»)")),
                     qPrintable(text));
        }
        QVERIFY(page->ApplyButton()->isEnabled());   // still edited
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.GetServerId(), std::string("7x"));
        QCOMPARE(stored.GetTCPPort(), std::string("abc"));
        QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), days);

        EditRow(list, RowOf(list, "Сервер ID"), "7");
        EditRow(list, RowOf(list, "TCP/IP порт"), QString::number(freePort));
        ModalAnswerer none;
        none.Then([](QWidget* m) { Unexpected(m); });
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QCOMPARE(none.Answered(), 0);
        QVERIFY(!page->ApplyButton()->isEnabled());
        QVERIFY(stored.Load());
        QCOMPARE(stored.GetServerId(), std::string("7"));
        QCOMPARE(stored.GetTCPPort(), std::to_string(freePort));
        QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), std::string("17"));
    }

    // A password pasted longer than its row (20 characters) is refused whole: the row keeps what it
    // held and the refusal is told under it with the row's name. It was cut to its first 20
    // characters, and Применить stored a password nobody typed. One that fits goes in whole.
    void configPageRefusesAPasteLongerThanItsRow() {
        START(SqlBackend::Sqlite);
        CRegConfig before;
        QVERIFY(before.Load());
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        const int row = RowOf(list, "Пароль");
        const auto paste = [&](const QString& text) {
            list->setCurrentRow(row);
            list->BeginEdit(row);
            QVERIFY(list->EditBox() && list->EditBox()->isVisible());
            list->EditBox()->selectAll();
            QToolTip::hideText();
            QApplication::clipboard()->setText(text);
            QTest::keyClick(list->EditBox(), Qt::Key_V, Qt::ControlModifier);
        };
        paste(U("Сб0рка-Кассы№7_Зал2_Ю"));   // 21 characters
        paste(U("Kx7#pQ2!mZ9$wR4^tY6&vB1@n"));   // 25
        QCOMPARE(list->EditBox()->text(), QString::fromStdString(Cp1251ToUtf8(app->Config().sqlPassword)));
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), U("В поле «Пароль» введите не более 20 символов."));
        CMainFrame* frame = app->MainFrame();
        frame->setWindowState(Qt::WindowNoState);
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            frame->resize(size);
            QTest::qWait(30);
            paste(U("Kx7#pQ2!mZ9$wR4^tY6&vB1@n"));
            GrabWithTip(frame).save(OutputDir() + QString("/config_password_paste_refused_%1x%2.png")
                                                      .arg(size.width())
                                                      .arg(size.height()));
        }
        QTest::keyClick(list->EditBox(), Qt::Key_Return);
        QTest::qWait(50);
        QVERIFY(!page->ApplyButton()->isEnabled());
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.FormatText(), before.FormatText());

        paste(U("Kx7#pQ2!mZ9$wR4^tY6&"));   // 20
        QCOMPARE(list->EditBox()->text(), U("Kx7#pQ2!mZ9$wR4^tY6&"));
        QTest::keyClick(list->EditBox(), Qt::Key_Return);
        QTest::qWait(50);
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        QVERIFY(!page->ApplyButton()->isEnabled());
        QVERIFY(stored.Load());
        QCOMPARE(stored.GetSQLServerPassword(), std::string("Kx7#pQ2!mZ9$wR4^tY6&"));
    }

    // Every row keeps its own limit whatever row was edited before it. Once a number row's edit
    // had been open, the next text row was shown with that number's limit, and Qt then judged no
    // paste: 30 characters pasted into База данных stayed whole and Применить cut them to 20.
    // After each number row's edit, a paste past each text row's limit is refused by that row's
    // name, the row keeps what it held, and nothing is stored; the number rows' own tips name
    // the row and its range. On either database.
    void configPageRowsKeepTheirOwnLimitAfterANumberRow_data() { AddBackendRows(); }
    void configPageRowsKeepTheirOwnLimitAfterANumberRow() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        CRegConfig before;
        QVERIFY(before.Load());
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        const auto paste = [&](const char* row, const QString& text) {
            const int r = RowOf(list, row);
            list->setCurrentRow(r);
            list->BeginEdit(r);
            QVERIFY2(list->EditBox()->isVisible(), row);
            list->EditBox()->selectAll();
            QToolTip::hideText();
            QApplication::clipboard()->setText(text);
            QTest::keyClick(list->EditBox(), Qt::Key_V, Qt::ControlModifier);
        };
        struct NumberRow { const char* name; const char* tooLong; const char* told; };
        const NumberRow numbers[] = {
            {"Сервер ID", "1234", "В поле «Сервер ID» введите целое число от 0 до 255."},
            {"Хранить историю продаж (дней)", "12345", "В поле «Хранить историю продаж (дней)» введите целое число "
                                                       "от 0 до 9999."},
            {"TCP/IP порт", "123456", "В поле «TCP/IP порт» введите целое число от 1 до 65535."},
        };
        struct TextRow { const char* name; int limit; };
        const TextRow texts[] = {{"Имя SQL сервера", 40}, {"База данных", 20}, {"Пользователь", 20}, {"Пароль", 20}};
        for (const NumberRow& number : numbers) {
            paste(number.name, U(number.tooLong));
            QVERIFY2(QToolTip::isVisible(), number.name);
            QCOMPARE(QToolTip::text(), U(number.told));
            QTest::keyClick(list->EditBox(), Qt::Key_Escape);
            for (const TextRow& text : texts) {
                const QString held = list->Item(RowOf(list, text.name))->FormatValue();
                paste(text.name, QString(text.limit + 10, QLatin1Char('d')));
                const QString where = QString("%1 after %2").arg(U(text.name), U(number.name));
                QVERIFY2(QToolTip::isVisible(), qPrintable(where));
                QCOMPARE(QToolTip::text(), U("В поле «%1» введите не более %2 символов.").arg(U(text.name)).arg(text.limit));
                QCOMPARE(list->EditBox()->text(), held);
                QTest::keyClick(list->EditBox(), Qt::Key_Return);
                QTest::qWait(20);
                QVERIFY2(!page->ApplyButton()->isEnabled(), qPrintable(where));
            }
        }
        // The tip of Пользователь stands over no other row where the page leaves it room beside
        // the row, never over the value being typed, and a click where it stands goes through to
        // what lies under it: a paste meant for Пароль went into Пользователь.
        paste("Пользователь", QString(25, QLatin1Char('u')));
        QWidget* tip = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
        QVERIFY(tip);
        QVERIFY(tip->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
        const QRect tipRect(tip->mapToGlobal(QPoint()), tip->size());
        QVERIFY(!tipRect.intersects(QRect(list->EditBox()->mapToGlobal(QPoint()), list->EditBox()->size())));
        for (int r = 0; r < list->RowCount(); ++r) {
            if (r == RowOf(list, "Пользователь")) continue;
            const QRect rowRect(list->viewport()->mapToGlobal(list->visualItemRect(list->item(r)).topLeft()),
                                list->visualItemRect(list->item(r)).size());
            QVERIFY2(!rowRect.intersects(tipRect), qPrintable(list->Item(r)->m_strName));
        }
        const int password = RowOf(list, "Пароль");
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(list->NameWidth() + 20, list->visualItemRect(list->item(password)).center().y()));
        QCOMPARE(list->EditedRow(), password);
        QTest::keyClick(list->EditBox(), Qt::Key_Escape);

        CMainFrame* frame = app->MainFrame();
        frame->setWindowState(Qt::WindowNoState);
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            frame->resize(size);
            QTest::qWait(30);
            paste("Хранить историю продаж (дней)", U("12345"));
            GrabWithTip(frame).save(OutputDir() + QString("/config_days_tip_%1x%2.png").arg(size.width()).arg(size.height()));
            QTest::keyClick(list->EditBox(), Qt::Key_Escape);
            paste("База данных", U("Магазин_Центральный_Склад_2024"));
            GrabWithTip(frame).save(OutputDir() + QString("/config_database_paste_refused_%1x%2.png")
                                                      .arg(size.width())
                                                      .arg(size.height()));
            QTest::keyClick(list->EditBox(), Qt::Key_Escape);
        }
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(stored.FormatText(), before.FormatText());
    }

    // PostgreSQL refuses a login changed on the page, or a host where nothing listens: the refusal
    // names the rows changed as the page names them, says why in Russian, gives the driver's own
    // text beside it, and ends saying that the values before the save are in force. It showed the
    // driver's English alone, and then without the values in force. Nothing is stored and the page
    // stays edited.
    void configPageNamesTheLoginTheDatabaseRefuses() {
        START(SqlBackend::PostgreSql);
        CRegConfig before;
        QVERIFY(before.Load());
        const std::string rowBefore = QueryText(*conn, "SELECT historyDays FROM config");
        CDlgConfig* page = ConfigPage();
        QVERIFY(page);
        CPropListBox* list = page->List();
        struct Case {
            std::vector<std::pair<const char*, QString>> rows;
            QString names, driver;
        };
        const Case cases[] = {
            {{{"Пользователь", "kassir"}, {"Пароль", "Zal2-kassa"}}, U("Значения «Пользователь», «Пароль»"),
             "authentication failed"},
            {{{"Имя SQL сервера", QString("127.0.0.1:%1").arg(FreeTcpPort())}}, U("Значение «Имя SQL сервера»"),
             "Connection refused"},
        };
        for (const Case& c : cases) {
            EditRow(list, RowOf(list, "Хранить историю продаж (дней)"), "7");
            for (const auto& [row, value] : c.rows) EditRow(list, RowOf(list, row), value);
            ModalAnswerer refused;
            refused.Then([&](QWidget* m) {
                ShootOverFrame({m}, "config_login_refused");
                Press(m, QMessageBox::Ok);
            });
            QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
            QVERIFY(WaitUntil([&] { return refused.Done(); }));
            const QString text = refused.texts.at(0);
            QVERIFY2(text.startsWith(U("Ошибка записи конфигурации\n") + c.names +
                                     U(": база данных не принимает подключение (")) &&
                         text.contains(c.driver) &&
                         text.endsWith(U(")\nНастройки не сохранены: действуют прежние значения, изменения остались на "
                                         "странице.")),
                     qPrintable(text));
            QVERIFY(page->ApplyButton()->isEnabled());   // still edited
            CRegConfig stored;
            QVERIFY(stored.Load());
            QCOMPARE(stored.FormatText(), before.FormatText());
            QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), rowBefore);
            QTest::mouseClick(page->DiscardButton(), Qt::LeftButton);
        }
    }

    void commandFileRowFollowsItsCheck() {
        START(SqlBackend::Sqlite);
        CDlgConfig* page = ConfigPage();
        CPropListBox* list = page->List();
        int group = -1;
        for (int r = 0; r < list->RowCount(); ++r)
            if (list->Item(r)->m_strName == U("Использовать командный файл")) group = r;
        QVERIFY(group >= 0);
        const int rows = list->RowCount();
        const bool checked = list->Item(group)->IsChecked();
        list->Item(group)->SetCheck(checked ? 0 : 1);
        QCOMPARE(list->RowCount(), checked ? rows - 1 : rows + 1);
        list->Item(group)->SetCheck(checked ? 1 : 0);
        QCOMPARE(list->RowCount(), rows);
    }

    // ------------------------------------------------------------ log page

    void logPageFetchesTheLogInChunks() {
        START(SqlBackend::Sqlite);
        // Several chunks' worth of lines before the server adds its own.
        const std::string log = Cp1251ToUtf8(app->Config().logFile);
        QDir().mkpath(QFileInfo(QString::fromStdString(log)).path());
        {
            std::ofstream out(log, std::ios::app);
            for (int i = 0; i < 300; ++i) out << "12.12.26 10:00:00 строка журнала " << i << "\r\n";
        }
        QVERIFY(StartServerService() == 0);
        QVERIFY(WaitUntil([&] { return ReadText(log).find("Cервер загружен") != std::string::npos; }));
        QVERIFY(ServerRoad(true));
        CDlgLogFile* page = LogPage();
        QVERIFY(page);
        QTest::mouseClick(page->RefreshButton(), Qt::LeftButton);
        QListWidget* list = page->List();
        QVERIFY(list->count() > 300);
        QVERIFY(list->item(0)->text().contains(U("строка журнала 0")));
        // The newest line is the file's last and is in view.
        QString lastLine;
        for (const QString& l : QString::fromStdString(ReadText(log)).split("\r\n", Qt::SkipEmptyParts)) lastLine = l;
        QCOMPARE(list->item(list->count() - 1)->text(), lastLine);
        QVERIFY(list->visualItemRect(list->item(list->count() - 1)).intersects(list->viewport()->rect()));
        SaveScreenshot(app->MainFrame(), "log_page_remote");
    }

    // A missing log is told when its page is shown or refreshed, never over the configuration
    // tab the server view opens with.
    void missingLogIsToldOnlyOnTheLogPage() {
        START(SqlBackend::Sqlite);
        const QString log = QString::fromStdString(Cp1251ToUtf8(app->Config().logFile));
        QFile::remove(log);
        {
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            Navigate(1);
            CDlgConfig* config = ConfigPage();   // the server view anew, on its first tab
            QVERIFY(config);
            SendToDescendants(app->MainFrame(), 2042);   // a reload with the log page hidden
            QTest::qWait(50);
            QCOMPARE(none.Answered(), 0);
        }
        ModalAnswerer answer;
        answer.Then(Shot("log_page_missing", [](QWidget* m) { Press(m, QMessageBox::Ok); }))
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        CDlgLogFile* page = LogPage();
        QVERIFY(WaitUntil([&] { return answer.Answered() == 1; }));
        QCOMPARE(answer.texts.at(0), U("Файл %1 не найден.").arg(log));
        QTest::mouseClick(page->RefreshButton(), Qt::LeftButton);
        QVERIFY(answer.Done());
    }

    void logPageReadsTheLocalFile() {
        START(SqlBackend::Sqlite);
        const std::string log = Cp1251ToUtf8(app->Config().logFile);
        QVERIFY2(!log.empty() && !app->Config().remote, log.c_str());
        QDir().mkpath(QFileInfo(QString::fromStdString(log)).path());
        std::ofstream(log, std::ios::trunc) << "первая\r\nвторая\r\n";
        QVERIFY(QFile::exists(QString::fromStdString(log)));
        CDlgLogFile* page = LogPage();
        QTest::mouseClick(page->RefreshButton(), Qt::LeftButton);
        QCOMPARE(page->List()->count(), 2);
        QCOMPARE(page->List()->item(1)->text(), U("вторая"));
        std::ofstream(log, std::ios::trunc).flush();
        QTest::mouseClick(page->RefreshButton(), Qt::LeftButton);
        QCOMPARE(page->List()->count(), 0);
        SaveScreenshot(app->MainFrame(), "log_page_local");

        // A log that is missing or cannot be read as a file: the file-error box (a warning with
        // the program's name), then an empty list.
        const QString path = QString::fromStdString(log);
        struct Case {
            const char* what;
            bool directory;
            QString text;
        };
        const Case cases[] = {
            {"missing", false, U("Файл %1 не найден.").arg(path)},
            {"a folder", true, U("Ошибка при чтении файла %1.").arg(path)},
        };
        for (const Case& c : cases) {
            QFile::remove(path);
            if (c.directory) QVERIFY(QDir().mkpath(path));
            page->List()->addItem(U("старая строка"));
            QMessageBox::Icon icon = QMessageBox::NoIcon;
            ModalAnswerer answer;
            answer.Then(Shot(QString("log_page_error_%1").arg(c.directory), [&](QWidget* m) {
                if (auto* box = qobject_cast<QMessageBox*>(m)) icon = box->icon();
                Press(m, QMessageBox::Ok);
            }));
            QTest::mouseClick(page->RefreshButton(), Qt::LeftButton);
            QVERIFY2(answer.Done(), c.what);
            QCOMPARE(answer.texts.at(0), c.text);
            QCOMPARE(answer.captions.at(0), U("RavlManager"));
            QCOMPARE(icon, QMessageBox::Warning);
            QCOMPARE(page->List()->count(), 0);
            if (c.directory) QVERIFY(QDir(path).removeRecursively());
        }
    }

    // ------------------------------------------------------------ users and rights

    void rightsHideCommandsAndPasswordsStayUnique() {
        START(SqlBackend::Sqlite);
        CRavlAcl& acl = app->Acl();
        CRavlUser boss, clerk;
        boss.m_nNumber = 1;
        boss.m_strName = u"Директор";
        boss.m_strPassword = u"boss";
        for (const RightInfo& r : kRights) boss.m_mapRights[r.key] = 1;
        clerk.m_nNumber = 2;
        clerk.m_strName = u"Кассир";
        clerk.m_strPassword = u"clerk";
        acl.m_arrUsers = {boss, clerk};
        CConfigAclStorage storage(*app->Database(), app.get());
        QVERIFY(acl.SaveAcl(storage));

        QVERIFY(acl.Login(u"clerk", app->CurrentUser()));
        SendToDescendants(app->MainFrame(), 2046);
        app->MainFrame()->UpdateCommands();
        for (int id : {CMainFrame::ID_RESTORE, CMainFrame::ID_CLEAR_DATA, CMainFrame::ID_USERS})
            QVERIFY2(!app->MainFrame()->Action(id)->isEnabled(), qPrintable(QString::number(id)));
        QVERIFY(app->MainFrame()->Action(CMainFrame::ID_BACKUP)->isEnabled());
        CDlgConfig* page = ConfigPage();
        page->List()->BeginEdit(1);
        QCOMPARE(page->List()->EditedRow(), -1);   // read only without right 1
        SaveScreenshot(app->MainFrame(), "config_page_read_only");

        QVERIFY(acl.Login(u"BOSS ", app->CurrentUser()));
        SendToDescendants(app->MainFrame(), 2046);
        app->MainFrame()->UpdateCommands();
        QVERIFY(app->MainFrame()->Action(CMainFrame::ID_USERS)->isEnabled());
        page->List()->BeginEdit(1);
        QCOMPARE(page->List()->EditedRow(), 1);
        page->List()->CancelEdit();

        // A new user whose password another user has (in another letter case) is refused
        // without naming anyone; a fresh password is taken, trimmed.
        CDlgAdmin dlg(0, app->MainFrame());
        ModalAnswerer answer;
        std::vector<QMessageBox::Icon> icons;
        const auto pressOk = [&icons](QWidget* m) {
            if (auto* box = qobject_cast<QMessageBox*>(m)) icons.push_back(box->icon());
            Press(m, QMessageBox::Ok);
        };
        answer
            .Then(Shot("user_edit", [](QWidget* m) {
                auto* edit = qobject_cast<CDlgUserEdit*>(m);
                edit->NameBox()->setText(U("Кладовщик"));
                edit->PasswordBox()->setText("store");
                edit->ConfirmBox()->setText("stor");
                edit->SaveButton()->click();
            }))
            .Then(Shot("password_mismatch", pressOk))
            .Then([](QWidget* m) {
                auto* edit = qobject_cast<CDlgUserEdit*>(m);
                if (!edit || !edit->PasswordBox()->text().isEmpty()) return Unexpected(m);
                edit->PasswordBox()->setText("Clerk");
                edit->ConfirmBox()->setText("clerk ");
                edit->SaveButton()->click();
            })
            .Then(pressOk)
            .Then([](QWidget* m) {
                auto* edit = qobject_cast<CDlgUserEdit*>(m);
                if (!edit || !edit->PasswordBox()->text().isEmpty()) return Unexpected(m);
                edit->PasswordBox()->setText(" store");
                edit->ConfirmBox()->setText("STORE");
                edit->SaveButton()->click();
            });
        dlg.show();
        dlg.OnAdd();
        QVERIFY(answer.Done());
        QCOMPARE(answer.texts.at(0), U("Несовпадение паролей"));
        QVERIFY(!answer.texts.at(1).contains(U("Кассир")));
        // Refusals of what was typed are warnings.
        QCOMPARE(icons, std::vector<QMessageBox::Icon>(2, QMessageBox::Warning));
        QCOMPARE(acl.m_arrUsers.size(), size_t(3));
        QCOMPARE(acl.m_arrUsers[2].m_nNumber, uint8_t(3));
        QVERIFY(acl.m_arrUsers[2].CheckPassword(u"store"));
        SaveScreenshot(&dlg, "users_dialog");
        dlg.OnSave();
        auto stored = CRavlAcl::LoadAcl(storage);
        QVERIFY(stored);
        QCOMPARE(stored->m_arrUsers.size(), size_t(3));
        QVERIFY(stored->m_arrUsers[2].PasswordIsHashed());
    }

    // The new user's fields are wide enough for a long double-barrelled name, the password
    // fields as wide as the name's.
    void userEditFieldsHoldALongName() {
        START(SqlBackend::Sqlite);
        CDlgUserEdit dlg(-1, true, app->MainFrame());
        dlg.m_strTitle = U("Новый пользователь");
        dlg.show();
        QTest::qWait(20);
        const QString name = U("Кассир Иванова-Петровская");
        dlg.NameBox()->setFocus();
        TypeText(dlg.NameBox(), name);
        TypeText(dlg.PasswordBox(), "1234567890");
        const QFontMetrics fm(dlg.NameBox()->font());
        // The line edit's frame and its text margins take 4 pixels on each side.
        for (QLineEdit* field : {dlg.NameBox(), dlg.PasswordBox(), dlg.ConfirmBox()})
            QVERIFY2(field->width() >= fm.horizontalAdvance(name) + 8,
                     qPrintable(QString("%1 px for %2 px").arg(field->width()).arg(fm.horizontalAdvance(name))));
        QVERIFY(name.startsWith(dlg.NameBox()->text()));
        SaveScreenshot(&dlg, "user_edit_long_name");
        dlg.reject();
    }

    // A user list in which nobody may change the users is never stored: the first user added
    // without rights (the case that once greyed "Локальные пользователи" for good), the only
    // administrator's right taken away, the only administrator deleted. The dialog says why and
    // stays open with the edit; the stored list stays as it was.
    void aUserListWithNobodyToAdministerItIsNotSaved() {
        START(SqlBackend::Sqlite);
        CMainFrame* frame = app->MainFrame();
        CConfigAclStorage storage(*app->Database(), app.get());
        const QString refusal =
            U("Ни у одного пользователя нет права \"Локальные пользователи\": после сохранения список пользователей "
              "никто не сможет изменить.\nОтметьте это право хотя бы у одного пользователя.");
        const auto usersRow = [](CDlgAdmin* dlg) { return RowOf(dlg->Rights(), "Локальные пользователи"); };
        const auto treeNames = [](CDlgAdmin* dlg) {
            QStringList names;
            QTreeWidgetItem* root = dlg->Tree()->topLevelItem(0);
            for (int i = 0; i < root->childCount(); ++i) names << root->child(i)->text(0);
            return names;
        };
        // Toggles the selected user's "Локальные пользователи" as a user does: the row, then Enter.
        const auto toggleUsersRight = [&](CDlgAdmin* dlg) {
            dlg->Rights()->setFocus();
            dlg->Rights()->setCurrentRow(usersRow(dlg));
            QTest::keyClick(dlg->Rights(), Qt::Key_Return);
            QTest::qWait(30);   // the change is posted to the dialog
        };
        QVERIFY(!storage.ReadAcl() || storage.ReadAcl()->empty());
        QVERIFY(app->Acl().m_arrUsers.empty());

        // No users yet: one added without rights is refused; with the right it is stored.
        ModalAnswerer first;
        first
            .Then([&](QWidget* m) {
                auto* dlg = qobject_cast<CDlgAdmin*>(m);
                if (!dlg) return Unexpected(m);
                dlg->AddButton()->click();
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) {
                auto* edit = qobject_cast<CDlgUserEdit*>(m);
                if (!edit) return Unexpected(m);
                edit->NameBox()->setFocus();
                TypeText(edit->NameBox(), U("Кассир Иванова"));
                edit->PasswordBox()->setFocus();
                TypeText(edit->PasswordBox(), U("касса1"));
                edit->ConfirmBox()->setFocus();
                TypeText(edit->ConfirmBox(), U("касса1"));
                edit->SaveButton()->click();
            })
            .Then(Shot("users_no_administrator", [&](QWidget* m) {
                SaveScreenshot(QApplication::activeModalWidget()->parentWidget(), "users_dialog_refused_save");
                Press(m, QMessageBox::Ok);
            }))
            .Then([&](QWidget* m) {
                // The dialog is still open, with its user and the change not stored.
                auto* dlg = qobject_cast<CDlgAdmin*>(m);
                if (!dlg) return Unexpected(m);
                QCOMPARE(treeNames(dlg), QStringList{U("Кассир Иванова")});
                QVERIFY(dlg->SaveButton()->isEnabled());
                QVERIFY(!storage.ReadAcl() || storage.ReadAcl()->empty());
                toggleUsersRight(dlg);
                dlg->SaveButton()->click();
            });
        frame->Action(CMainFrame::ID_USERS)->trigger();
        QCOMPARE(first.texts, std::vector<QString>{refusal});
        QVERIFY(first.Done());
        {
            auto stored = CRavlAcl::LoadAcl(storage);
            QVERIFY(stored);
            QCOMPARE(stored->m_arrUsers.size(), size_t(1));
            QVERIFY(stored->m_arrUsers[0].HasRight(kRightUsers));
        }
        // That user can come back to the users later.
        ModalAnswerer login;
        login.Then([](QWidget* m) {
            auto* dlg = qobject_cast<CDlgPassword*>(m);
            if (!dlg) return Unexpected(m);
            dlg->Edit()->setFocus();
            TypeText(dlg->Edit(), U("касса1"));
            QTest::keyClick(dlg->Edit(), Qt::Key_Return);
        });
        frame->Action(CMainFrame::ID_CHANGE_USER)->trigger();
        QVERIFY(login.Done());
        QVERIFY(frame->Action(CMainFrame::ID_USERS)->isEnabled());

        // A second user without rights; then the only administrator's right taken away, or the
        // administrator deleted: refused, the stored bytes unchanged, Отменить reads them back.
        {
            CRavlUser clerk;
            clerk.m_nNumber = 2;
            clerk.m_strName = u"Кладовщик";
            clerk.m_strPassword = u"склад";
            app->Acl().m_arrUsers.push_back(clerk);
            QVERIFY(app->Acl().SaveAcl(storage));
        }
        const std::optional<std::vector<uint8_t>> before = storage.ReadAcl();
        for (bool remove : {false, true}) {
            CDlgAdmin dlg(0, frame);
            dlg.show();
            dlg.SelectUser(0);
            if (remove) {
                ModalAnswerer yes;
                yes.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
                dlg.DeleteButton()->click();
                QVERIFY(yes.Done());
            } else {
                toggleUsersRight(&dlg);
                QVERIFY(!app->Acl().m_arrUsers[0].HasRight(kRightUsers));
            }
            const QStringList shown = treeNames(&dlg);
            ModalAnswerer refused;
            refused.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            dlg.SaveButton()->click();
            QVERIFY(refused.Done());
            QCOMPARE(refused.texts, std::vector<QString>{refusal});
            QVERIFY(dlg.isVisible());
            QCOMPARE(treeNames(&dlg), shown);
            QCOMPARE(shown.size(), remove ? 1 : 2);
            QCOMPARE(storage.ReadAcl(), before);
            dlg.CancelButton()->click();
            QCOMPARE(app->Acl().m_arrUsers.size(), size_t(2));
            QVERIFY(app->Acl().m_arrUsers[0].HasRight(kRightUsers));
        }
    }

    // Two workplaces on one users list, both databases. Another workplace adds "Админ" (no. 3) and
    // takes a right from the director while this one's dialog is open; this one deletes the
    // trainee (no. 2), then adds a cashier whose name and password hold characters code page 1251
    // lacks, and takes another right from the director. Сохранить asks nothing and stores both
    // edits: nobody's user is lost, the deleted one stays deleted, and the cashier takes no
    // number either workplace held (the dialog takes 4: "Админ" is stored with 3 by then). Then
    // both change the director's name, and this one deletes "Админ" whose password the other
    // changed: the box names each by the dialog's words; Вернуться stores nothing and the dialog
    // stays; Да stores this one's.
    void twoWorkplacesEditTheUsersListTogether_data() { SelectBackend(); }
    void twoWorkplacesEditTheUsersListTogether() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        InstallQtTranslations();
        CConfigAclStorage storage(*app->Database(), app.get());
        CConfigAclStorage elsewhere(*conn);   // the other workplace's connection
        app->Acl().m_arrUsers = {UserOf(1, u"Директор", u"boss", true), UserOf(2, u"Стажёр", u"trainee", false)};
        QVERIFY(app->Acl().SaveAcl(storage));
        // The other workplace saves the list as its own dialog leaves it.
        const auto saveElsewhere = [&](const std::function<void(CRavlAcl&)>& change) {
            std::unique_ptr<CRavlAcl> list = CRavlAcl::LoadAcl(elsewhere);
            QVERIFY(list);
            change(*list);
            QVERIFY(list->SaveAcl(elsewhere));
        };
        const auto stored = [&] {
            QStringList out;
            const std::unique_ptr<CRavlAcl> list = CRavlAcl::LoadAcl(storage);
            for (const CRavlUser& u : list->m_arrUsers)
                out << QString("%1 %2%3%4").arg(u.m_nNumber).arg(QString::fromStdU16String(u.m_strName))
                           .arg(u.HasRight(kRightPlu) ? "+" : "-").arg(u.HasRight(kRightClearData) ? "+" : "-");
            return out;
        };
        const auto toggle = [](CDlgAdmin& dlg, const char* right) {
            dlg.Rights()->setFocus();
            dlg.Rights()->setCurrentRow(RowOf(dlg.Rights(), right));
            QTest::keyClick(dlg.Rights(), Qt::Key_Return);
            QTest::qWait(30);
        };

        {
            CDlgAdmin dlg(0, app->MainFrame());
            dlg.show();
            saveElsewhere([&](CRavlAcl& list) {
                list.m_arrUsers[0].m_mapRights[kRightPlu] = 0;
                list.m_arrUsers.push_back(UserOf(3, u"Админ", u"adm", true));
            });
            ModalAnswerer answers;
            answers.Then([](QWidget* m) { Press(m, QMessageBox::Yes); })   // "Удалить пользователя?"
                .Then([](QWidget* m) {
                    auto* edit = qobject_cast<CDlgUserEdit*>(m);
                    if (!edit) return Unexpected(m);
                    edit->NameBox()->setFocus();
                    TypeText(edit->NameBox(), U("Łucja Kasjer"));
                    edit->PasswordBox()->setFocus();
                    TypeText(edit->PasswordBox(), U("kasa☺"));
                    edit->ConfirmBox()->setFocus();
                    TypeText(edit->ConfirmBox(), U("kasa☺"));
                    edit->SaveButton()->click();
                })
                .Then([](QWidget* m) { Unexpected(m); });
            dlg.SelectUser(1);
            dlg.OnDelete();
            dlg.OnAdd();
            dlg.SelectUser(0);
            toggle(dlg, "Очистка данных");
            dlg.SaveButton()->click();
            QTest::qWait(50);
            QCOMPARE(answers.Answered(), 2);
            QVERIFY(!dlg.isVisible());
        }
        QCOMPARE(stored(), (QStringList{U("1 Директор--"), U("3 Админ++"), U("4 Łucja Kasjer--")}));
        QCOMPARE(app->Acl().m_arrUsers.size(), size_t(3));
        CRavlUser cashier;
        QVERIFY(CRavlAcl::LoadAcl(storage)->Login(u"KASA☺", cashier));
        QCOMPARE(QString::fromStdU16String(cashier.m_strName), U("Łucja Kasjer"));

        CDlgAdmin dlg(0, app->MainFrame());
        dlg.show();
        saveElsewhere([&](CRavlAcl& list) {
            list.m_arrUsers[0].m_strName = u"Директор Б.";
            list.m_arrUsers[1].m_strPassword = u"adm2";
        });
        ModalAnswerer edit;
        edit.Then([](QWidget* m) {
                auto* e = qobject_cast<CDlgUserEdit*>(m);
                if (!e) return Unexpected(m);
                e->NameBox()->setFocus();
                e->NameBox()->selectAll();
                TypeText(e->NameBox(), U("Директор А."));
                e->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        dlg.SelectUser(0);
        dlg.OnChange();
        dlg.SelectUser(1);
        dlg.OnDelete();
        QCOMPARE(edit.Answered(), 2);
        QStringList asked;
        const auto answer = [&](const char* text, const QString& shot) {
            return [&, text, shot](QWidget* m) {
                auto* box = qobject_cast<QMessageBox*>(m);
                if (!box) return Unexpected(m);
                asked << ChangedRows(box->informativeText()).join('\n');
                if (!shot.isEmpty()) {
                    SaveScreenshot(m, shot);
                    SaveScreenshot(&dlg, shot + "_dialog");
                }
                for (QAbstractButton* b : box->buttons())
                    if (b->text().remove('&') == U(text)) return b->click();
                Unexpected(m);
            };
        };
        {
            ModalAnswerer back;
            back.Then(answer("Вернуться", "users_changed_elsewhere")).Then([](QWidget* m) { Unexpected(m); });
            dlg.SaveButton()->click();
            QTest::qWait(50);
            QCOMPARE(back.Answered(), 1);
        }
        QVERIFY(dlg.isVisible());
        QCOMPARE(stored(), (QStringList{U("1 Директор Б.--"), U("3 Админ++"), U("4 Łucja Kasjer--")}));
        {
            ModalAnswerer yes;
            yes.Then(answer("Да", {})).Then([](QWidget* m) { Unexpected(m); });
            dlg.SaveButton()->click();
            QTest::qWait(50);
            QCOMPARE(yes.Answered(), 1);
        }
        const QString rows = U("Директор А.: Пользователь | Директор Б. | Директор А.\nАдмин | (изменён) | (удалён)");
        QCOMPARE(asked, (QStringList{rows, rows}));
        QVERIFY(!dlg.isVisible());
        QCOMPARE(stored(), (QStringList{U("1 Директор А.--"), U("4 Łucja Kasjer--")}));
    }

    // Another workplace deletes Пётр (no. 3) and adds Яков, who gets no. 3 there, while this
    // workplace's users dialog is open; this one ticks "Изменение клиентов" for Пётр and saves.
    // Яков is somebody else: whatever the answer he keeps his own rights, and the box asks about
    // Пётр by name as deleted there. Вернуться stores nothing and the dialog stays; Нет lets Пётр
    // go; Да adds him anew with a number nobody held. Renamed there with his password kept, Пётр is
    // still Пётр: the right goes to him without a question. Both databases.
    void aUserDeletedElsewhereIsNotTheNewUserWithHisNumber_data() { SelectBackend(); }
    void aUserDeletedElsewhereIsNotTheNewUserWithHisNumber() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        InstallQtTranslations();
        CConfigAclStorage storage(*app->Database(), app.get());
        CConfigAclStorage elsewhere(*conn);   // the other workplace's connection
        const auto user = [](uint8_t number, const char16_t* name, const char16_t* password,
                             std::initializer_list<int32_t> rights) {
            CRavlUser u;
            u.m_nNumber = number;
            u.m_strName = name;
            u.m_strPassword = password;
            for (const RightInfo& r : kRights) u.m_mapRights[r.key] = 0;
            for (int32_t key : rights) u.m_mapRights[key] = 1;
            return u;
        };
        // Users as "number name client-right goods-right".
        const auto stored = [&] {
            QStringList out;
            const std::unique_ptr<CRavlAcl> list = CRavlAcl::LoadAcl(storage);
            for (const CRavlUser& u : list->m_arrUsers)
                out << QString("%1 %2 %3%4").arg(u.m_nNumber).arg(QString::fromStdU16String(u.m_strName))
                           .arg(u.HasRight(kRightClient) ? "+" : "-").arg(u.HasRight(kRightPlu) ? "+" : "-");
            return out;
        };
        const CRavlUser jakov = user(3, u"Яков Ковальчук-Белый", u"jakov", {kRightPlu});
        const auto replace = [&](CRavlAcl& list) {
            list.m_arrUsers.pop_back();
            list.m_arrUsers.push_back(jakov);
        };
        const auto rename = [](CRavlAcl& list) { list.m_arrUsers[1].m_strName = u"Пётр Сидоренко-Ким"; };
        struct Case {
            const char* answer;   // nullptr: nothing is asked
            std::function<void(CRavlAcl&)> there;
            QStringList after;
        };
        const QString anna = U("1 Анна Владимировна ++");
        const Case cases[] = {
            {"Вернуться", replace, {anna, U("3 Яков Ковальчук-Белый -+")}},
            {"Нет", replace, {anna, U("3 Яков Ковальчук-Белый -+")}},
            {"Да", replace, {anna, U("3 Яков Ковальчук-Белый -+"), U("4 Пётр Сидоренко +-")}},
            {nullptr, rename, {anna, U("3 Пётр Сидоренко-Ким +-")}},
        };
        for (const Case& c : cases) {
            const QString name = c.answer ? U(c.answer) : U("renamed");
            app->Acl().m_arrUsers = {user(1, u"Анна Владимировна", u"anna", {kRightUsers, kRightClient, kRightPlu}),
                                     user(3, u"Пётр Сидоренко", u"petr", {})};
            QVERIFY(app->Acl().SaveAcl(storage));
            CDlgAdmin dlg(0, app->MainFrame());
            dlg.show();
            {
                std::unique_ptr<CRavlAcl> list = CRavlAcl::LoadAcl(elsewhere);
                QVERIFY(list);
                c.there(*list);
                QVERIFY(list->SaveAcl(elsewhere));
            }
            dlg.SelectUser(1);
            dlg.Rights()->setFocus();
            dlg.Rights()->setCurrentRow(RowOf(dlg.Rights(), "Изменение клиентов"));
            QTest::keyClick(dlg.Rights(), Qt::Key_Return);
            QTest::qWait(30);
            QStringList asked;
            ModalAnswerer answers;
            if (c.answer) {
                answers.Then([&](QWidget* m) {
                    auto* box = qobject_cast<QMessageBox*>(m);
                    if (!box) return Unexpected(m);
                    asked << box->text() << ChangedRows(box->informativeText());
                    if (name == U("Да")) ShootOverFrame({&dlg, m}, "users_deleted_elsewhere");
                    for (QAbstractButton* b : box->buttons())
                        if (b->text().remove('&') == name) return b->click();
                    Unexpected(m);
                });
            }
            answers.Then([](QWidget* m) { Unexpected(m); });
            dlg.SaveButton()->click();
            QTest::qWait(50);
            QCOMPARE(answers.Answered(), c.answer ? 1 : 0);
            if (c.answer)
                QCOMPARE(asked, (QStringList{U("Список пользователей изменён на другом рабочем месте."),
                                             U("Пётр Сидоренко | (удалён) | (изменён)")}));
            QCOMPARE(stored(), c.after);
            QCOMPARE(dlg.isVisible(), name == U("Вернуться"));
            if (dlg.isVisible()) dlg.reject();
        }
    }

    // ------------------------------------------------------------ users known through a change

    // The users dialog as a person works it: the user at `index` changed through "Изменить"
    // (a new name and password typed in; an empty text leaves that box as it is).
    void ChangeUser(CDlgAdmin& dlg, int index, const QString& name, const QString& password) {
        ModalAnswerer edit;
        edit.Then([&](QWidget* m) {
                auto* e = qobject_cast<CDlgUserEdit*>(m);
                if (!e) return Unexpected(m);
                if (!name.isEmpty()) {
                    e->NameBox()->setFocus();
                    e->NameBox()->selectAll();
                    TypeText(e->NameBox(), name);
                }
                if (!password.isEmpty()) {
                    for (QLineEdit* box : {e->PasswordBox(), e->ConfirmBox()}) {
                        box->setFocus();
                        box->selectAll();
                        TypeText(box, password);
                    }
                }
                QTest::mouseClick(e->SaveButton(), Qt::LeftButton);
            })
            .Then([](QWidget* m) { Unexpected(m); });
        dlg.SelectUser(index);
        QTest::mouseClick(dlg.ChangeButton(), Qt::LeftButton);
        QCOMPARE(edit.Answered(), 1);
    }

    // A user with every right or none.
    static CRavlUser UserOf(uint8_t number, const char16_t* name, const char16_t* password, bool all) {
        CRavlUser u;
        u.m_nNumber = number;
        u.m_strName = name;
        u.m_strPassword = password;
        for (const RightInfo& r : kRights) u.m_mapRights[r.key] = all ? 1 : 0;
        return u;
    }

    // Deletes the user at `index` through "Удалить", answering Да.
    void DeleteUser(CDlgAdmin& dlg, int index) {
        ModalAnswerer yes;
        yes.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        dlg.SelectUser(index);
        QTest::mouseClick(dlg.DeleteButton(), Qt::LeftButton);
        QVERIFY(yes.Done());
    }

    // Ticks or clears a right of the user at `index`: the row, then Enter.
    void ToggleRight(CDlgAdmin& dlg, int index, const char* right) {
        dlg.SelectUser(index);
        dlg.Rights()->setFocus();
        dlg.Rights()->setCurrentRow(RowOf(dlg.Rights(), right));
        QTest::keyClick(dlg.Rights(), Qt::Key_Return);
        QTest::qWait(30);   // the change is posted to the dialog
    }

    // The stored users as "number name clients-right", and who each password logs in as ("-":
    // nobody).
    static QStringList StoredUsers(IAclStorage& storage, const QStringList& passwords = {}) {
        QStringList out;
        const std::unique_ptr<CRavlAcl> list = CRavlAcl::LoadAcl(storage);
        if (!list) return {"no list"};
        for (const CRavlUser& u : list->m_arrUsers)
            out << QString("%1 %2 %3").arg(u.m_nNumber).arg(QString::fromStdU16String(u.m_strName))
                       .arg(u.HasRight(kRightClient) ? "+" : "-");
        for (const QString& p : passwords) {
            CRavlUser who;
            out << p + " > " + (list->Login(p.toStdU16String(), who) ? QString::fromStdU16String(who.m_strName) : "-");
        }
        return out;
    }

    // Workplace B renames users and gives them new passwords in one edit; workplace A, whose list
    // was read before, changes the same users under their old names. Each is still the same user:
    // a right given on A goes to him without a question, a password changed on both sides is
    // asked about as the password (Да: A's), a user A deletes is asked about as changed there (Нет:
    // kept as B has him). Nobody is added twice, and no replaced password logs in again. The list
    // is first one an older manager stored (no numbering mark), then one this dialog stored.
    // Both databases.
    void aUserRenamedAndGivenANewPasswordElsewhereIsStillHim_data() { SelectBackend(); }
    void aUserRenamedAndGivenANewPasswordElsewhereIsStillHim() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        InstallQtTranslations();
        CConfigAclStorage storage(*app->Database(), app.get());
        app->Acl().m_arrUsers = {UserOf(1, u"Анна Ковалёва-Штерн", u"anna-1970", true),
                                 UserOf(2, u"Пётр Сидоренко", u"petr", false),
                                 UserOf(3, u"Ольга Кузнецова", u"olga", false)};
        QVERIFY(app->Acl().SaveAcl(storage));
        QStringList asked;
        // Saves A's dialog, answering the question (if any) with `answer`.
        const auto save = [&](CDlgAdmin& dlg, const char* answer, const QString& shot) {
            ModalAnswerer answers;
            if (answer) {
                answers.Then([&, answer](QWidget* m) {
                    auto* box = qobject_cast<QMessageBox*>(m);
                    if (!box) return Unexpected(m);
                    asked << ChangedRows(box->informativeText());
                    ShootOverFrame({&dlg, m}, shot);
                    for (QAbstractButton* b : box->buttons())
                        if (b->text().remove('&') == U(answer)) return b->click();
                    Unexpected(m);
                });
            }
            answers.Then([](QWidget* m) { Unexpected(m); });
            QTest::mouseClick(dlg.SaveButton(), Qt::LeftButton);
            QCOMPARE(answers.Answered(), answer ? 1 : 0);
            QVERIFY(!dlg.isVisible());
        };

        // Round one, on the list an older manager stored. A read it at its start.
        const CRavlAcl readOnA = *CRavlAcl::LoadAcl(storage);
        {
            CDlgAdmin b(0, app->MainFrame());
            b.show();
            ChangeUser(b, 1, U("Пётр Сидоренко-Ким"), U("Пётр-2026"));
            ChangeUser(b, 2, U("Ольга Белова-Кузнец"), U("olga-b"));
            save(b, nullptr, {});
        }
        app->Acl() = readOnA;
        {
            CDlgAdmin a(0, app->MainFrame());
            a.show();
            QTreeWidgetItem* root = a.Tree()->topLevelItem(0);
            QCOMPARE(root->child(2)->text(0), U("Пётр Сидоренко"));   // as A read him
            ToggleRight(a, 1, "Изменение клиентов");
            ToggleRight(a, 2, "Изменение клиентов");
            ChangeUser(a, 2, {}, U("Ольга-А"));
            save(a, "Да", "users_renamed_elsewhere");
        }
        QCOMPARE(asked, QStringList{U("Ольга Кузнецова: Пароль | (скрыт) | (скрыт)")});
        QCOMPARE(StoredUsers(storage, {"petr", U("Пётр-2026"), "olga", "olga-b", U("ольга-а")}),
                 (QStringList{U("1 Анна Ковалёва-Штерн +"), U("2 Пётр Сидоренко-Ким +"), U("3 Ольга Белова-Кузнец +"),
                              U("petr > -"), U("Пётр-2026 > Пётр Сидоренко-Ким"), U("olga > -"), U("olga-b > -"),
                              U("ольга-а > Ольга Белова-Кузнец")}));

        // Round two, on the list this dialog stored: B renames Пётр and gives him a new password
        // again; A, whose list is the one it saved, deletes him and keeps him on Нет.
        const CRavlAcl savedOnA = app->Acl();
        {
            CDlgAdmin b(0, app->MainFrame());
            b.show();
            ChangeUser(b, 1, U("Пётр Ким"), U("ким-2027"));
            save(b, nullptr, {});
        }
        app->Acl() = savedOnA;
        asked.clear();
        {
            CDlgAdmin a(0, app->MainFrame());
            a.show();
            DeleteUser(a, 1);
            save(a, "Нет", "users_deleted_here_renamed_elsewhere");
        }
        QCOMPARE(asked, QStringList{U("Пётр Сидоренко-Ким | (изменён) | (удалён)")});
        QCOMPARE(StoredUsers(storage, {"petr", U("Пётр-2026"), U("ким-2027")}),
                 (QStringList{U("1 Анна Ковалёва-Штерн +"), U("2 Пётр Ким +"), U("3 Ольга Белова-Кузнец +"), U("petr > -"),
                              U("Пётр-2026 > -"), U("ким-2027 > Пётр Ким")}));
    }

    // A number once given is never given again. B deletes the user with the highest number,
    // saves, opens the dialog again and adds a user: he gets the next number, not the deleted
    // one's. A new user the dialog was left without gives his number back. While the new-user
    // dialog is open, another workplace adds a user of its own: each keeps the number its dialog
    // showed. Only when the stored list held nobody to take a number in does the save give
    // another one, and then it says so. Both databases.
    void aNumberOnceGivenIsNeverGivenAgain_data() { SelectBackend(); }
    void aNumberOnceGivenIsNeverGivenAgain() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        CConfigAclStorage storage(*app->Database(), app.get());
        CConfigAclStorage elsewhere(*conn);   // the other workplace's connection
        // The other workplace adds a user as its users dialog does: the number taken in the
        // stored list, then its edit merged with the list stored by then. Its number; 0: failed.
        const auto addElsewhere = [&](const char16_t* name) -> int {
            const std::unique_ptr<CRavlAcl> read = CRavlAcl::LoadAcl(elsewhere);
            const CRavlAcl began = read ? *read : CRavlAcl();
            std::vector<uint8_t> known;
            for (const CRavlUser& u : began.m_arrUsers) known.push_back(u.m_nNumber);
            NewNumber number;
            if (!TakeNewNumber(elsewhere, known, number)) return 0;
            CRavlAcl mine = began;
            CRavlUser u;
            u.m_nNumber = number.number;
            u.m_strName = name;
            u.m_mapRights[kRightUsers] = 1;
            if (number.stamp) u.m_mapRights[kNumberMarkKey] = *number.stamp;
            mine.m_arrUsers.push_back(u);
            for (;;) {
                const std::optional<std::vector<uint8_t>> bytes = elsewhere.ReadAcl();
                const std::optional<CRavlAcl> stored =
                    bytes && !bytes->empty() ? CRavlAcl::Deserialize(*bytes) : std::optional<CRavlAcl>(CRavlAcl());
                CRavlAcl merged = MergeAcl(began, mine, *stored).merged;
                bool kept = true;
                if (!merged.SaveAclIf(elsewhere, bytes, kept)) return 0;
                if (kept) return number.number;
            }
        };
        // Adds a user through "Добавить"; the number the new-user dialog showed.
        const auto add = [&](CDlgAdmin& dlg, const QString& name, const QString& password,
                             const std::function<void(CDlgUserEdit*)>& meanwhile = {}) {
            QString shown;
            ModalAnswerer edit;
            edit.Then([&](QWidget* m) {
                    auto* e = qobject_cast<CDlgUserEdit*>(m);
                    if (!e) return Unexpected(m);
                    shown = e->NumberBox()->text();
                    e->NameBox()->setFocus();
                    TypeText(e->NameBox(), name);
                    for (QLineEdit* box : {e->PasswordBox(), e->ConfirmBox()}) {
                        box->setFocus();
                        TypeText(box, password);
                    }
                    if (meanwhile) meanwhile(e);
                    QTest::mouseClick(e->SaveButton(), Qt::LeftButton);
                })
                .Then([](QWidget* m) { Unexpected(m); });
            QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
            return edit.Answered() == 1 ? shown : QString("not shown");
        };
        const auto save = [&](CDlgAdmin& dlg) {
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            QTest::mouseClick(dlg.SaveButton(), Qt::LeftButton);
            QCOMPARE(none.Answered(), 0);
            QVERIFY(!dlg.isVisible());
        };
        app->Acl().m_arrUsers = {UserOf(1, u"Анна Ковалёва-Штерн", u"anna-1970", true),
                                 UserOf(2, u"Борис Гольдман", u"boris", false),
                                 UserOf(3, u"Вера Никифорова", u"vera", false)};
        QVERIFY(app->Acl().SaveAcl(storage));

        // Vera, no. 3, is deleted and the list saved; the dialog opened again gives no. 4.
        {
            CDlgAdmin dlg(0, app->MainFrame());
            dlg.show();
            DeleteUser(dlg, 2);
            save(dlg);
        }
        {
            CDlgAdmin dlg(0, app->MainFrame());
            dlg.show();
            // Left without saving: the number goes back, and the next new user gets it.
            ModalAnswerer leave;
            leave.Then([](QWidget* m) { qobject_cast<QDialog*>(m)->reject(); });
            QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
            QVERIFY(leave.Done());
            const QString shown = add(dlg, U("Галина Петренко-Ким"), U("галя-2026"), [&](CDlgUserEdit* e) {
                ShootOverFrame({&dlg, e}, "user_new_number");
            });
            QCOMPARE(shown, QString("4"));
            save(dlg);
        }
        QCOMPARE(StoredUsers(storage), (QStringList{U("1 Анна Ковалёва-Штерн +"), U("2 Борис Гольдман -"),
                                                    U("4 Галина Петренко-Ким -")}));

        // Another workplace adds a user while this one's new-user dialog is open.
        int there = 0;
        {
            CDlgAdmin dlg(0, app->MainFrame());
            dlg.show();
            const QString shown = add(dlg, U("Дмитрий Ященко"), U("dima-77"),
                                      [&](CDlgUserEdit*) { there = addElsewhere(u"Евгения Шевчук-Рот"); });
            QCOMPARE(shown, QString("5"));
            save(dlg);
        }
        QCOMPARE(there, 6);
        QCOMPARE(StoredUsers(storage), (QStringList{U("1 Анна Ковалёва-Штерн +"), U("2 Борис Гольдман -"),
                                                    U("4 Галина Петренко-Ким -"), U("6 Евгения Шевчук-Рот -"),
                                                    U("5 Дмитрий Ященко -")}));

        // A list with nobody in it: the number rests on this workplace alone. The other workplace
        // stores its first user meanwhile; the save gives this one the next number and says so.
        QVERIFY(storage.WriteAcl({}));
        app->Acl().m_arrUsers.clear();
        CDlgAdmin dlg(0, app->MainFrame());
        dlg.show();
        const QString shown = add(dlg, U("Жанна Орлова-Лебедь"), U("жанна"),
                                  [&](CDlgUserEdit*) { there = addElsewhere(u"Зиновий Арсеньев"); });
        QCOMPARE(shown, QString("1"));
        QCOMPARE(there, 1);
        ToggleRight(dlg, 0, "Локальные пользователи");
        ModalAnswerer told;
        told.Then([&](QWidget* m) {
                ShootOverFrame({&dlg, m}, "user_number_given_elsewhere");
                Press(m, QMessageBox::Ok);
            })
            .Then([](QWidget* m) { Unexpected(m); });
        QTest::mouseClick(dlg.SaveButton(), Qt::LeftButton);
        QCOMPARE(told.texts, std::vector<QString>{U("Номер 1 занят на другом рабочем месте: пользователь «Жанна "
                                                     "Орлова-Лебедь» сохранён под номером 2.")});
        QVERIFY(!dlg.isVisible());
        QCOMPARE(StoredUsers(storage), (QStringList{U("1 Зиновий Арсеньев -"), U("2 Жанна Орлова-Лебедь -")}));
    }

    void usersDialogCancelDropsEveryChange() {
        START(SqlBackend::Sqlite);
        CRavlUser one;
        one.m_nNumber = 1;
        one.m_strName = u"Один";
        one.m_strPassword = u"1";
        app->Acl().m_arrUsers = {one};
        CConfigAclStorage storage(*app->Database(), app.get());
        QVERIFY(app->Acl().SaveAcl(storage));
        CDlgAdmin dlg(0, app->MainFrame());
        dlg.show();
        ModalAnswerer yes;
        yes.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        dlg.SelectUser(0);
        dlg.OnDelete();
        QVERIFY(dlg.SaveButton()->isEnabled());
        QCOMPARE(dlg.Tree()->topLevelItem(0)->childCount(), 0);
        // The root selected: nothing to change or delete, and nothing fails.
        QVERIFY(!dlg.ChangeButton()->isEnabled());
        dlg.OnChange();
        dlg.OnDelete();
        dlg.reject();
        QCOMPARE(app->Acl().m_arrUsers.size(), size_t(1));
        QVERIFY(!app->Acl().m_arrUsers[0].m_bDeleted);
    }

    // ------------------------------------------------------------ clear data

    void clearDataEmptiesTheChosenTablesTogether_data() { SelectBackend(); }
    void clearDataEmptiesTheChosenTablesTogether() {
        QFETCH(int, backend);
        START(SqlBackend(backend));
        QVERIFY(FillShop());
        CDlgClearData dlg(app->MainFrame());
        dlg.show();
        SaveScreenshot(&dlg, "clear_data");
        ModalAnswerer answer;
        answer.Then(Shot("clear_data_none", [](QWidget* m) { Press(m, QMessageBox::Ok); }))
            .Then(Shot("clear_data_question", [](QWidget* m) { Press(m, QMessageBox::No); }))
            .Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        dlg.OnClear();   // nothing chosen
        QCOMPARE(answer.texts.at(0), U("Необходимо выбрать таблицу"));
        dlg.Box("plu")->setChecked(true);
        dlg.Box("client")->setChecked(true);
        dlg.OnClear();   // No
        QCOMPARE(Count("plu"), 30L);
        QVERIFY(dlg.isVisible());
        QVERIFY(dlg.Box("plu")->isChecked());
        dlg.OnClear();   // Yes
        QVERIFY(answer.Done());
        QCOMPARE(Count("plu"), 0L);
        QCOMPARE(Count("client"), 0L);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }

    void clearDataKeepsEverythingWhenOneTableFails() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillShop());
        QVERIFY(!app->Config().ClearTables({"plu", "nosuchtable"}));
        QCOMPARE(Count("plu"), 30L);
        // A deletion the database refuses: a trigger aborts the clients' one, after the goods'.
        QVERIFY(Run("CREATE TRIGGER keep BEFORE DELETE ON client BEGIN SELECT RAISE(ABORT, 'kept'); END"));
        ModalAnswerer box;
        box.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QVERIFY(!app->Config().ClearTables({"plu", "client"}));
        QCOMPARE(Count("plu"), 30L);
        QCOMPARE(Count("client"), 5L);
    }

    // ------------------------------------------------------------ server list file

    void serverListReadsUtf8AndCp1251Alike_data() {
        QTest::addColumn<QByteArray>("bytes");
        const std::string text = "[SERVERS]\r\nСклад = 10.0.0.5:6000\r\n";
        QTest::newRow("UTF-8") << QByteArray::fromStdString(text);
        QTest::newRow("CP1251") << QByteArray::fromStdString(Utf8ToCp1251(text));
    }
    void serverListReadsUtf8AndCp1251Alike() {
        QFETCH(QByteArray, bytes);
        START(SqlBackend::Sqlite);
        const QString path = QString::fromStdString(root->Path()) + "/RavlManager.ini";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        CDlgServers dlg(app->Config(), path.toStdString());
        QVERIFY(!dlg.findChildren<QListWidget*>().isEmpty());
        QListWidget* list = dlg.findChildren<QListWidget*>().first();
        QVERIFY(!list->findItems(U("склад"), Qt::MatchFixedString).isEmpty());
    }

    // ------------------------------------------------------------ backup and restore

    void backupThenRestoreBringsTheRowsBack_data() { SelectBackend(); }
    void backupThenRestoreBringsTheRowsBack() {
        QFETCH(int, backend);
        START_AS(SqlBackend(backend), ReadmeName());
        QVERIFY(FillShop());
        const std::string before = Goods();
        const QString file = QString::fromStdString(root->Path()) + "/копия's.dat";
        ModalAnswerer answer;
        answer.Then(Shot("backup_done", [](QWidget* m) { Press(m, QMessageBox::Ok); }))
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })   // a second backup over the first
            .Then(Shot("restore_done", [](QWidget* m) { Press(m, QMessageBox::Ok); }));
        QVERIFY(BackupTo(app->MainFrame(), file));
        QVERIFY(BackupTo(app->MainFrame(), file));
        QVERIFY(Run("DELETE FROM plu WHERE plu <> '5'"));
        QVERIFY(Run("UPDATE plu SET pluName = 'Хлеб' WHERE plu = '5'"));
        QCOMPARE(Count("plu"), 1L);
        QVERIFY(CloseOwnConnection());
        const bool restored = RestoreFrom(app->MainFrame(), file);
        QVERIFY2(restored, qPrintable(answer.texts.empty() ? QString() : answer.texts.back()));
        QCOMPARE(answer.texts.at(0), U("База данных сохранена успешно"));
        QCOMPARE(answer.texts.at(2), U("База данных восстановлена успешно"));
        conn = db->Connect();
        QCOMPARE(Count("plu"), 30L);   // the deleted rows are back
        QCOMPARE(Goods(), before);
        QCOMPARE(Count("client"), 5L);
    }

    // The box shows the client program's own error: on a computer whose locale is not installed
    // the programs' wrapper warns about it first, and a database name in mixed case and Cyrillic
    // is named as the connection names it (PostgreSQL folds only the Latin letters).
    void backupFailureShowsTheToolsOwnError() {
        START_AS(SqlBackend::PostgreSql, ReadmeName());
        struct Locale {
            const char* name;
            QByteArray saved;
            bool had;
        } locales[] = {{"LC_ALL", {}, false}, {"LANG", {}, false}, {"LANGUAGE", {}, false}};
        for (Locale& l : locales) {
            l.had = qEnvironmentVariableIsSet(l.name);
            l.saved = qgetenv(l.name);
        }
        qputenv("LC_ALL", "xx_XX.UTF-8");
        qputenv("LANG", "xx_XX.UTF-8");
        qputenv("LANGUAGE", "ru");
        const std::string saved = app->Config().sqlDatabase;
        app->Config().sqlDatabase = Utf8ToCp1251("Склад_Nord");
        const QString file = QString::fromStdString(root->Path()) + "/склад.dat";
        ModalAnswerer answer;
        answer.Then(Shot("backup_error", [](QWidget* m) { Press(m, QMessageBox::Ok); }));
        const bool done = BackupTo(app->MainFrame(), file);
        app->Config().sqlDatabase = saved;
        for (const Locale& l : locales) {
            if (l.had) qputenv(l.name, l.saved);
            else qunsetenv(l.name);
        }
        QVERIFY(!done);
        QCOMPARE(answer.texts.size(), size_t(1));
        const QString text = answer.texts.at(0);
        QVERIFY2(text.startsWith("pg_dump: error: "), qPrintable(text));
        QVERIFY2(text.contains(U("database \"Склад_nord\" does not exist")), qPrintable(text));
        QVERIFY2(!text.contains("perl") && !text.contains("locale"), qPrintable(text));
        QVERIFY(!QFile::exists(file));
        QVERIFY(!QFile::exists(file + ".part"));
    }

    // A backup is the whole database: whatever the umask, it is no more readable than the
    // database (the SQLite file's own 0640; PostgreSQL's files are its owner's alone), also when
    // it replaces a file that everyone could read.
    void backupIsNoMoreReadableThanTheDatabase_data() { SelectBackend(); }
    void backupIsNoMoreReadableThanTheDatabase() {
        QFETCH(int, backend);
        START_AS(SqlBackend(backend), ReadmeName());
        QVERIFY(FillShop());
        mode_t expected = 0600;
        if (SqlBackend(backend) == SqlBackend::Sqlite) {
            struct stat db {};
            QCOMPARE(::stat(this->db->File().c_str(), &db), 0);
            QCOMPARE(db.st_mode & 07777, mode_t(0640));
            expected = 0640;
        }
        const std::string file = root->Path() + "/копия.dat";
        std::ofstream(file) << "an older copy";
        QCOMPARE(::chmod(file.c_str(), 0666), 0);
        const mode_t umaskBefore = ::umask(0);
        ModalAnswerer answer;
        answer.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        const bool done = BackupTo(app->MainFrame(), QString::fromStdString(file));
        ::umask(umaskBefore);
        QVERIFY2(done, qPrintable(answer.texts.empty() ? QString() : answer.texts.back()));
        struct stat st {};
        QCOMPARE(::stat(file.c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, expected);
        QVERIFY(st.st_size > 1000);
        QVERIFY(!QFile::exists(QString::fromStdString(file + ".part")));
    }

    void restoreIsRefusedForAFileThatIsNoBackupAndWhileInUse_data() { SelectBackend(); }
    void restoreIsRefusedForAFileThatIsNoBackupAndWhileInUse() {
        QFETCH(int, backend);
        START_AS(SqlBackend(backend), ReadmeName());
        QVERIFY(FillShop());
        const std::string before = Goods();
        const QString junk = QString::fromStdString(root->Path()) + "/junk.dat";
        {
            QFile f(junk);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("this is not a database at all, only text\n");
        }
        const QString file = QString::fromStdString(root->Path()) + "/shop.dat";
        ModalAnswerer answer;
        answer.Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then(Shot("restore_not_backup", [](QWidget* m) { Press(m, QMessageBox::Ok); }))
            .Then(Shot("restore_in_use", [](QWidget* m) { Press(m, QMessageBox::Ok); }));
        QVERIFY(BackupTo(app->MainFrame(), file));
        QVERIFY(CloseOwnConnection());
        QVERIFY(!RestoreFrom(app->MainFrame(), junk));
        QCOMPARE(answer.texts.at(1), U("Файл не является копией базы данных"));
        // The server of this computer holds the database.
        QCOMPARE(StartServerService(), 0);
        QVERIFY(!RestoreFrom(app->MainFrame(), file));
        QVERIFY(answer.texts.at(2).startsWith(U("База данных используется")));
        QCOMPARE(StopServerService(), 0);
        conn = db->Connect();
        QCOMPARE(Goods(), before);
    }
};

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    AdminTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "admin_test.moc"
