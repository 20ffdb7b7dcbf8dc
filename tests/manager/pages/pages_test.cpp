// The manager's data pages inside the real application on the offscreen platform, over real
// SQLite and PostgreSQL databases filled with 100,000 Cyrillic goods and history rows: each
// page's commands as a user gives them (keys and clicks), the dialogs' checks with their texts,
// the filters checked against the rows shown, the fiscal mark on a filtered history. Modal
// windows are answered as they come up; screenshots land in the output folder for review.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QDateEdit>
#include <QDir>
#include <QProcess>
#include <QPrintPreviewDialog>
#include <QProgressDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QPushButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QScopeGuard>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolTip>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/dbf_folder.h"
#include "common/fault_point.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "manager/admin/dlg_admin.h"
#include "manager/admin/dlg_config.h"
#include "manager/app/app_look.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/table_config.h"
#include "manager/equipment/dlg_equipment.h"
#include "manager/equipment/dlg_service_params.h"
#include "manager/data/ravl_config.h"
#include "manager/data/sql_fragment.h"
#include "manager/pages/dlg_client_discount.h"
#include "manager/pages/dlg_client_edit.h"
#include "manager/pages/dlg_clients.h"
#include "manager/pages/dlg_column_filter.h"
#include "manager/pages/dlg_discount.h"
#include "manager/pages/dlg_events.h"
#include "manager/pages/dlg_history.h"
#include "manager/pages/dlg_label.h"
#include "manager/pages/dlg_label_edit.h"
#include "manager/pages/dlg_period_filter.h"
#include "manager/pages/dlg_markers.h"
#include "manager/pages/dlg_offline_client.h"
#include "manager/pages/dlg_offline_edit.h"
#include "manager/pages/dlg_offline_filter.h"
#include "manager/pages/dlg_offline_pick.h"
#include "manager/pages/dlg_offline_plu.h"
#include "manager/pages/dlg_plu.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/pages/dlg_plu_filter.h"
#include "manager/pages/dlg_rule_filter.h"
#include "manager/pages/dlg_ticket_view.h"
#include "manager/pages/page_sql.h"
#include "manager/data/table_client.h"
#include "manager/data/table_discounts.h"
#include "manager/data/table_offline.h"
#include "manager/data/table_plu.h"
#include "manager/reports/report_printer.h"
#include "sql/schema.h"
#include "manager/shell/busy_wait.h"
#include "manager/shell/field_label.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_itog.h"
#include "tests/manager/pages/suite_util.h"
#include "tests/support/manager/app_start.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/wait_watch.h"
#include "tests/support/manager/qt_backend.h"
#include "tests/support/manager/test_bounds.h"

namespace {

// What the window of a write waiting for another connection's lock says.
const QString kLockNote = QString::fromUtf8("Ожидание базы данных: запись занята другим подключением…");

// A number field's refusal in a box: its range after the field's name.
QString InField(const char* name, const char* message) {
    return U("В поле «%1» в").arg(U(name)) + U(message).mid(1);
}

void SaveScreenshot(const QPixmap& shot, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_pages_output");
    QDir().mkpath(dir);
    shot.save(dir + "/" + name + ".png");
}

void SaveScreenshot(QWidget* widget, const QString& name) { SaveScreenshot(widget->grab(), name); }

// The main window at the two screen sizes the manager is tried on, with the given windows over
// it, each centred on the one before (a dialog on the window, its message box on the dialog), as
// the user sees them: the offscreen platform grabs one window at a time.
void SaveScreenshotsOverFrame(QWidget* frame, const QList<QWidget*>& windows, const QString& name,
                              const QList<QSize>& sizes = {QSize(1024, 768), QSize(1600, 1000)}) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_pages_output");
    QDir().mkpath(dir);
    const QSize before = frame->size();
    for (QSize size : sizes) {
        frame->resize(size);
        QTest::qWait(30);
        GrabOver(frame, windows).save(QString("%1/%2_%3x%4.png").arg(dir, name).arg(size.width()).arg(size.height()));
    }
    frame->resize(before);
}

// The edit dialogs on the pages that write their rows.
enum class Editor { Goods, Client, GoodsDiscount, ClientDiscount, Marker };

// The table each of them writes.
const char* EditorTable(Editor editor) {
    switch (editor) {
    case Editor::Goods: return "plu";
    case Editor::Client: return "client";
    case Editor::GoodsDiscount: return "discounts";
    case Editor::ClientDiscount: return "clientDiscount";
    case Editor::Marker: return "markers";
    }
    return "";
}

// A window with the message box that stands over it, drawn where it stands.
void SaveScreenshotWithBox(QWidget* window, QWidget* box, const QString& name) {
    QPixmap shot = window->grab();
    QPainter painter(&shot);
    painter.drawPixmap(box->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)), box->grab());
    painter.end();
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_pages_output");
    QDir().mkpath(dir);
    shot.save(dir + "/" + name + ".png");
}

// The page's report as a PDF in the output folder, and its text (pdftotext keeps the layout).
QString PrintedText(CDlgList* page, const QString& name, bool frozen = false) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_pages_output");
    QDir().mkpath(dir);
    const QString pdf = dir + "/" + name + ".pdf";
    QString error;
    if (!PrintReportToPdf([page, frozen](QPaintDevice* device) {
            return frozen ? page->MakeReport(device) : page->CreateReport(device);
        }, pdf, &error))
        return "print failed: " + error;
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    text.waitForFinished(30000);
    return QString::fromUtf8(text.readAllStandardOutput());
}

constexpr int kRows = 100000;
enum Navigation { kNavGoods = 2, kNavHistory = 3, kNavClients = 4 };

QString BackendName(SqlBackend b) { return QString::fromStdString(BackendLabel(b)); }

// Presses keys on a page's grid and gives how many windows came up (each closed as unexpected).
int WindowsFromKeys(QWidget* grid, std::initializer_list<Qt::Key> keys, int waitMs = 80) {
    ModalAnswerer none;
    none.Then([](QWidget* m) { Unexpected(m); });
    grid->setFocus();
    for (auto key : keys) QTest::keyClick(grid, key);
    QTest::qWait(waitMs);
    return none.Answered();
}

// The list pages whose rows a dialog edits.
enum class ListPage { Goods, Markers, GoodsDiscounts, Labels, DeviceGoods, Clients, ClientDiscounts, DeviceClients };

// A rule filter's period, 1 to 31 March 2024, and its window, 08:00 to windowEnd, each ticked or not.
void SetRuleTimes(CDlgRuleFilter* dlg, bool period, bool window, QTime windowEnd) {
    dlg->PeriodBox()->setChecked(period);
    dlg->Date(false)->setDate(QDate(2024, 3, 1));
    dlg->Date(true)->setDate(QDate(2024, 3, 31));
    dlg->TimeBox()->setChecked(window);
    dlg->Time(false)->setTime(QTime(8, 0));
    dlg->Time(true)->setTime(windowEnd);
}


// A TCP relay on loopback to the test cluster that passes every connection on as it is, until a
// connection taken after Arm sends the marker's bytes: those still go on to the database, and from
// then on nothing more passes that connection either way (a host that took the statement and went
// silent) until Answer. Then it passes again, its end included. Its threads are its own: the
// destructor ends them before it closes what they use.
class StallingRelay {
public:
    explicit StallingRelay(int target) : m_target(target) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_accepting = std::thread([this] { Accept(); });
    }
    ~StallingRelay() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_accepting.joinable()) m_accepting.join();
        for (std::thread& t : m_pumps) t.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }
    // Connections taken from now on stall at the marker (none: empty); the host is silent again.
    // A connection that stalled before and was answered stays answered: it passes on, its end
    // included, however late its thread sees the answer.
    void Arm(std::string marker) {
        std::lock_guard lock(m_mutex);
        m_marker = std::move(marker);
        ++m_arming;
        m_stalled = m_answered = m_clientLeft = m_frozen = false;
    }
    // The host goes silent as a whole: from now on nothing passes any connection, open or taken
    // later, until Answer.
    void FreezeAll() {
        m_answered = false;
        m_frozen = true;
    }
    bool Stalled() const { return m_stalled; }
    // The stalled connection's client has closed it (the host still silent).
    bool ClientLeft() const { return m_clientLeft; }
    bool Answered() const { return m_answered; }
    void Answer() {
        m_answeredArming = m_arming.load();
        m_answered = true;
    }
    // A slow host that answers: from now on every piece a client sends reaches the database ms
    // later (0: at once).
    void Delay(int ms) { m_delay = ms; }
    // Connections passed on and still open.
    int Open() const { return m_open; }

private:
    void Accept() {
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || m_stop) {
                if (client >= 0) ::close(client);
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(m_target));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                ::close(client), ::close(server);
                continue;
            }
            std::lock_guard lock(m_mutex);
            ++m_open;
            m_pumps.emplace_back([this, client, server, marker = m_marker, arming = m_arming.load()] {
                Pump(client, server, marker, arming);
            });
        }
    }
    void Pump(int client, int server, const std::string& marker, int arming) {
        std::string seen;   // what the client sent, its last bytes: the marker may come split
        bool stalled = false;
        char buffer[16384];
        while (!m_stop) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            const bool held = stalled && !m_answered && arming > m_answeredArming;
            if (held || (m_frozen && !m_answered)) {
                // Nothing is read meanwhile; only the client's end is seen.
                pollfd end{client, POLLRDHUP, 0};
                if (::poll(&end, 1, 10) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR))) m_clientLeft = true;
                continue;
            }
            if (::poll(fds, 2, 20) <= 0) continue;
            bool ended = false;
            for (int i = 0; i < 2 && !ended; ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                const int to = i == 0 ? server : client;
                if (i == 0 && m_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_delay.load()));
                (void)::send(to, buffer, size_t(n), MSG_NOSIGNAL);
                if (i == 0 && !marker.empty() && !stalled) {
                    seen.append(buffer, size_t(n));
                    if (seen.find(marker) != std::string::npos) stalled = m_stalled = true;
                    if (seen.size() > marker.size()) seen.erase(0, seen.size() - marker.size());
                }
            }
            if (ended) break;
        }
        ::close(client);
        ::close(server);
        --m_open;
    }

    const int m_target;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false}, m_stalled{false}, m_answered{false}, m_clientLeft{false}, m_frozen{false};
    std::atomic<int> m_open{0}, m_delay{0};
    std::atomic<int> m_arming{0};            // Arm's count: which arming a connection was taken under
    std::atomic<int> m_answeredArming{-1};   // the last arming Answer answered for good
    std::mutex m_mutex;
    std::string m_marker;
    std::thread m_accepting;
    std::vector<std::thread> m_pumps;
};
}  // namespace

// How long a host stays silent before a test gives it back (HostRescue, the save tests' safety):
// nothing but Отмена ends a wait on it sooner, so a box that comes while it is still silent shows
// that the wait did not hold the window. Long against a loaded machine's slowness, scaled.
std::chrono::milliseconds SilentHostRescue() { return std::chrono::milliseconds(ScaledMs(20000)); }

// Whether a box came soon enough after its wait's Отмена: at once on a quiet machine, and well
// before the host is given back or any time-out of the manager's own would end the wait (sql.try,
// sql.login, sql.silent_peer; on SQLite sql.sqlite_busy). What shows that the window was not held
// is the host still silent (or the lock still held) when the box came, which each test checks;
// this only keeps a wait that ended some other way from passing. Scaled.
bool ToldAtOnce(qint64 took) { return took >= 0 && took < ScaledMs(5000); }

// At a silent-host test's end, however it ends: the host answers, the waits given up meanwhile are
// joined, and the wait note is the suite's again.
auto AnswerAtEnd(StallingRelay& relay) {
    return qScopeGuard([&relay] {
        relay.Answer();
        JoinAbandonedWaits();
        SetTimeout("manager.wait_note", 2000);
    });
}

// Gives a silent relay its host back after a while unless stopped first, from a thread of its own:
// a build whose interface thread waits on the host fails instead of hanging.
class HostRescue {
public:
    explicit HostRescue(StallingRelay& relay, std::chrono::milliseconds after = SilentHostRescue())
        : m_thread([this, &relay, after] {
        std::unique_lock lock(m_mutex);
        if (!m_stopped.wait_for(lock, after, [this] { return m_stop; })) relay.Answer();
    }) {}
    ~HostRescue() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_thread;
};

// The wait windows shown while it lives, each showing counted (the same window shown again
// included) with what it said then; a message box shown is kept, and closed unless another
// answers it.
class WaitWindowsShown : public QObject {
public:
    explicit WaitWindowsShown(bool closeBoxes = true) : m_closeBoxes(closeBoxes) { qApp->installEventFilter(this); }
    ~WaitWindowsShown() override { qApp->removeEventFilter(this); }
    int shown = 0;
    std::vector<QString> notes, boxes;
    // Called at the first showing, from the event loop.
    std::function<void(QProgressDialog*)> first;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        if (auto* wait = qobject_cast<QProgressDialog*>(watched)) {
            notes.push_back(wait->labelText());
            if (++shown == 1 && first) QTimer::singleShot(0, wait, [this, wait] { first(wait); });
        } else if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            boxes.push_back(box->text());
            if (m_closeBoxes) QTimer::singleShot(0, box, [box] { box->reject(); });
        }
        return false;
    }

private:
    const bool m_closeBoxes;
};

// Types input into field (pastes it when longer than one character) and gives the tip then
// shown, if any.
static QWidget* TipAfterEntering(QLineEdit* field, const QString& input)
{
    field->setFocus();
    field->end(false);
    if (input.size() > 1) {
        field->selectAll();
        QApplication::clipboard()->setText(input);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    } else {
        TypeText(field, input);
    }
    QWidget* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
    return tip;
}

class PagesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<ManagerTestDb> db;
    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ISqlDbLib> conn;   // the test's own connection (8-bit text)

    // A fresh root and database with its schema, and the application started on it.
    bool Start(SqlBackend backend) {
        FreshManagerRoot(app, conn, db, root);
        db = std::make_unique<ManagerTestDb>(backend);
        db->WriteServerSettings();
        return StartManagerApp(*db, app, conn);
    }

    const ISqlDialect& Dialect() const { return conn->Dialect(); }

    // The same with the database named by a long folder, as a shop may name its server: on SQLite
    // the file's, on PostgreSQL its socket's (a local login is trusted there). link is that name, a
    // link to the folder, for the caller to remove.
    bool StartWithLongPlace(SqlBackend backend, std::string& link) {
        FreshManagerRoot(app, conn, db, root);
        db = std::make_unique<ManagerTestDb>(backend);
        db->WriteServerSettings();
        std::string target = db->ConfigSettings().serverName, port;
        if (backend == SqlBackend::PostgreSql) {
            target = QueryText(*db->Connect(), "SHOW unix_socket_directories");
            port = "," + qEnvironmentVariable("RAVLEN_PG_PORT").toStdString();
        }
        // As long as SQLServerName takes (40 characters).
        link = ("/tmp/r" + std::to_string(::getpid()) + "-sklad-centralnyj.magazin-na-leninskom").substr(0, 40 - port.size());
        ::unlink(link.c_str());
        CRegConfig config;
        return !target.empty() && ::symlink(target.c_str(), link.c_str()) == 0 && config.Load() &&
               config.Set(CRegConfig::SQLServerName, link + port) && config.Save() && StartManagerApp(*db, app, conn);
    }


    // Runs one statement written in UTF-8 on the test's connection.
    bool Run(const std::string& utf8) { return Exec(*conn, Utf8ToCp1251(utf8)); }
    long Count(const std::string& utf8Where, const std::string& table = "plu") {
        const std::string sql = "SELECT COUNT(*) FROM " + table + (utf8Where.empty() ? "" : " WHERE " + utf8Where);
        return std::stol(QueryText(*conn, Utf8ToCp1251(sql)));
    }
    std::string Text(const std::string& utf8) { return Cp1251ToUtf8(QueryText(*conn, Utf8ToCp1251(utf8))); }

    // Many rows in one transaction, from a recursive row source 1..n.
    bool Fill(const std::string& insertInto, const std::string& select, int n) {
        const std::string sql = insertInto + " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(n) + ") " + select + " FROM n";
        return conn->BeginTransaction() && Run(sql) && conn->Commit();
    }

    // History rows from a row source 1..n: `select` gives eqId, hDate, sectionId, plu, price, q,
    // summa, operationType, department, paymentType, documentType, operator, ticketNumber,
    // factoryNumber and clientCode.
    bool FillHistory(const std::string& select, int n) {
        return Fill("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, department, "
                    "paymentType, documentType, operator, ticketNumber, factoryNumber, clientCode)",
                    select, n);
    }

    // Goods 1..n: names "Молоко i", "Хлеб i", "Сыр i", "Кефир i" by i % 4, prices (i % 1000) + 0.5.
    // Answers the goods dialog and the wait its Сохранить begins: `typed` as the name and Сохранить
    // (safety started); then the wait's window once `waiting` holds and it says `note`, which
    // `said` takes; `shot` names its screenshots (none: empty); `giveUp` presses its Отмена; then
    // the box that tells of it with `told`, and the dialog open again with `reopened`.
    ModalAnswerer& SaveGoodsUntilWindow(ModalAnswerer& edit, const QString& typed, QTimer* safety,
                                        const std::function<bool()>& waiting, const QString& note, QString* said,
                                        const QString& shot, const std::function<void(QProgressDialog*)>& giveUp,
                                        const ModalAnswerer::Handler& told, const ModalAnswerer::Handler& reopened,
                                        const std::function<void()>& beforeSave = {}) {
        // Until the dialog is up, the first time and again after the box, the host answers.
        const EarlyWaits early(edit);
        return edit
                .Then(early.Opened([typed, safety, beforeSave](QWidget* m) {
                    auto* dlg = As<CDlgPluEdit>(m);
                    if (!dlg) return;
                    Type(dlg->Field("edit1075"), typed);
                    if (beforeSave) beforeSave();
                    safety->start(int(SilentHostRescue().count()));
                    dlg->SaveButton()->click();
                }))
                .Then([this, waiting, note, said, shot, giveUp](QWidget* m) {
                    auto* wait = qobject_cast<QProgressDialog*>(m);
                    if (!wait) return Unexpected(m);
                    QVERIFY(QTest::qWaitFor(waiting, 5000));
                    QTRY_COMPARE(wait->labelText(), note);
                    *said = wait->labelText();
                    if (!shot.isEmpty()) SaveScreenshotsOverFrame(app->MainFrame(), {m}, shot);
                    giveUp(wait);
                })
                .Then(early.Reopening(told))
                .Then(early.Opened(reopened));
    }

    bool FillGoods(int n) {
        return Fill("INSERT INTO plu (sectionId, plu, barcode, pluName, price, department, q, sq, dq, lockPlu, isMarkers, "
                    "typeMarker)",
                    "SELECT '', CAST(i AS VARCHAR(18)), CAST(4600000000000 + i AS VARCHAR(18)), "
                    "CASE i % 4 WHEN 0 THEN 'Молоко ' WHEN 1 THEN 'Хлеб ' WHEN 2 THEN 'Сыр ' ELSE 'Кефир ' END || "
                    "CAST(i AS VARCHAR(18)), (i % 1000) + 0.5, 1 + i % 5, i % 7, 0, 0, CASE WHEN i % 50 = 0 THEN 1 ELSE 0 "
                    "END, 0, 0",
                    n);
    }

    std::string Stamp(const QDateTime& t) const {
        const QDate d = t.date();
        const QTime c = t.time();
        return Dialect().TimestampLiteral(d.year(), d.month(), d.day(), c.hour(), c.minute(), c.second());
    }

    CViewForm* Navigate(int item) {
        app->MainFrame()->SelectNavigationItem(item);
        app->MainFrame()->resize(1150, 720);
        QTest::qWait(30);
        return app->MainFrame()->RightView();
    }

    void SelectBackend() { AddBackendRows(); }

    // Three goods (q: 1, 2, 3) saved from the goods page as plu.dbf of the root, the file the file
    // chooser gives from now on; null when a step failed.
    CDlgPlu* GoodsSavedAsDbf(QString& file) {
        if (!FillGoods(3)) return nullptr;
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        if (!page) return nullptr;
        file = QString::fromStdString(root->Path()) + "/plu.dbf";
        CDlgList::SetFileChooser([file](QWidget*, bool, const QString&, const QString&) { return file; });
        app->MainFrame()->Action(CMainFrame::ID_DATA_SAVE_AS)->trigger();
        return QTest::qWaitFor([page] { return !page->JobRunning(); }, 30000) ? page : nullptr;
    }

    // The load's options box answered as a user adding the file's quantities does.
    static void AddQuantitiesAndContinue(QWidget* m) {
        auto* dlg = As<CDlgPluLoad>(m);
        qobject_cast<QRadioButton*>(dlg->Choice(1))->click();
        QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
    }

    // The grid of the page whose edit dialog the editor is.
    CGrid* EditorGrid(Editor editor) {
        switch (editor) {
        case Editor::Goods: return dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu])->Grid();
        case Editor::Client: return ClientsPage()->Grid();
        case Editor::GoodsDiscount: return GoodsDiscountPage()->Grid();
        case Editor::ClientDiscount: return ClientDiscountPage()->Grid();
        case Editor::Marker: {
            CViewForm* view = Navigate(kNavGoods);
            view->SelectTab(CViewPlu::kMarkers);
            return dynamic_cast<CDlgMarkers*>(view->Pages()[CViewPlu::kMarkers])->Grid();
        }
        }
        return nullptr;
    }
#define START(backend)             \
    do {                           \
        QREQUIRE_BACKEND(backend); \
        QVERIFY(Start(backend));   \
    } while (0)

private slots:
    void cleanup() {
        app.reset();
        conn.reset();
        db.reset();
        root.reset();
    }

    // ------------------------------------------------------------ refusal tips

    // A refused key's or paste's tip in the goods dialog never stands over the field it speaks
    // of: at 1024x768 the tip of Отдел, moved left to stay on the screen, came over Отдел, and the
    // tip of Название товара over its label and text. The tips are drawn with long real values in
    // the fields, on the screens the manager is tried on (manager_pages_tips_1024x768 and
    // _1600x1000 run this on such screens; smaller ones are skipped).
    void goodsDialogTipsStandClearOfTheirFields() {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        if (screen.width() < 1024 || screen.height() < 768) QSKIP("a screen of 1024x768 or more");
        START(SqlBackend::Sqlite);
        QVERIFY(FillGoods(3));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        // As a maximised window stands on the screen.
        app->MainFrame()->setGeometry(screen);
        QTest::qWait(30);
        struct Case {
            const char* field;
            QString input;   // typed; a paste when longer than one character
            QString told;
        };
        const Case cases[] = {
            {"edit1072", U("x"), U("В поле «Отдел» введите целое число от 1 до 255.")},
            {"edit1075", QString(61, QChar(0x0436)), U("В поле «Название товара» введите не более 60 символов.")},
            {"edit1070", U("4607001234567890123"), U("В поле «Код товара» введите не более 18 символов.")},
            {"edit1071", U("12345"), U("В поле «Секция» введите не более 4 символов.")},
            {"edit1081", U("x"), U("В поле «Налоговая группа» введите целое число от 0 до 255.")},
            {"edit1165", U("x"), U("В поле «Признак маркировки» введите целое число от 0 до 3.")},
        };
        QStringList failures;
        ModalAnswerer edit;
        edit.Then([&](QWidget* m) {
            auto* dlg = As<CDlgPluEdit>(m);
            if (!dlg) return;
            Type(dlg->Field("edit1075"), U("Колбаса сырокопчёная «Брауншвейгская» в/у, нарезка 300 г"));
            Type(dlg->Field("edit1073"), U("4607001234567"));
            Type(dlg->Field("edit1072"), U("12"));
            const QString size = QString("%1x%2").arg(screen.width()).arg(screen.height());
            for (const Case& c : cases) {
                QLineEdit* field = dlg->Field(c.field);
                QToolTip::hideText();
                QTRY_VERIFY(!QToolTip::isVisible());
                QWidget* tip = TipAfterEntering(field, c.input);
                if (!tip || QToolTip::text() != c.told) {
                    failures << QString("%1: tip \"%2\"").arg(c.field, QToolTip::text());
                    continue;
                }
                const QRect at(tip->mapToGlobal(QPoint()), tip->size());
                const QRect own(field->mapToGlobal(QPoint()), field->size());
                if (at.intersects(own)) failures << QString("%1: the tip covers its field").arg(c.field);
                if (!screen.contains(at)) failures << QString("%1: the tip leaves the screen").arg(c.field);
                SaveScreenshot(GrabWithTip(dlg), QString("goods_tip_%1_%2").arg(c.field, size));
            }
            dlg->reject();
        });
        page->Grid()->SelectRow(0);
        page->Grid()->setFocus();
        QTest::keyClick(page->Grid(), Qt::Key_Return);
        QCOMPARE(edit.Answered(), 1);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("; ")));
    }

    // Every refusal tip of the client dialog names its field and hides neither it nor another
    // field; at 1600x1000 it hides no label either. At 1024x768 the dialog's full-width fields
    // leave no such place on the screen: the tips then stand over their fields' own labels, whose
    // names they say, never over another's. Before, the name's and the note's tips said only "Введите не
    // более 40 символов." (manager_pages_client_tips_1024x768 and _1600x1000 run this on such
    // screens).
    void clientDialogTipsNameTheirFieldsAndHideNoLabel() {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        if (screen.width() < 1024 || screen.height() < 768) QSKIP("a screen of 1024x768 or more");
        START(SqlBackend::Sqlite);
        QVERIFY(FillClients(3));
        CDlgClients* page = ClientsPage();
        QVERIFY(page);
        app->MainFrame()->setGeometry(screen);
        QTest::qWait(30);
        struct Case {
            const char* field;
            QString input;   // typed; a paste when longer than one character
            QString told;
            QString smallScreenLabel;   // the one label it may hide below 1600x1000 (empty: none)
        };
        const bool small = screen.width() < 1600;
        const Case cases[] = {
            {"edit1090", QString(41, QChar(0x0436)), U("В поле «Название клиента» введите не более 40 символов."),
             U("Название клиента:")},
            {"edit1152", QString(101, QChar(0x0436)), U("В поле «Примечание» введите не более 100 символов."),
             U("Примечание")},
            {"edit1163", QString(41, QChar('7')), U("В поле «Дорожка 2» введите не более 40 символов."), U("Дорожка 2:")},
            {"edit1091", U("46070012345678"), U("В поле «Код клиента» введите не более 13 символов."), {}},
        };
        QStringList failures;
        ModalAnswerer edit;
        edit.Then([&](QWidget* m) {
            auto* dlg = As<CDlgClientEdit>(m);
            if (!dlg) return;
            Type(dlg->Field("edit1090"), U("ООО «Торговый дом Северное сияние», Петрозаводск"));
            Type(dlg->Field("edit1152"), U("Постоянный покупатель: скидка по карте, доставка по средам"));
            const QString size = QString("%1x%2").arg(screen.width()).arg(screen.height());
            for (const Case& c : cases) {
                QLineEdit* field = dlg->Field(c.field);
                QToolTip::hideText();
                QTRY_VERIFY(!QToolTip::isVisible());
                QWidget* tip = TipAfterEntering(field, c.input);
                if (!tip || QToolTip::text() != c.told) {
                    failures << QString("%1: tip \"%2\"").arg(c.field, QToolTip::text());
                    continue;
                }
                const QRect at(tip->mapToGlobal(QPoint()), tip->size());
                if (at.intersects(QRect(field->mapToGlobal(QPoint()), field->size())))
                    failures << QString("%1: the tip covers its field").arg(c.field);
                for (const QWidget* w : dlg->findChildren<QWidget*>()) {
                    if (!w->isVisible() || w->isWindow() || w == field || !at.intersects(QRect(w->mapToGlobal(QPoint()), w->size())))
                        continue;
                    const auto* label = qobject_cast<const QLabel*>(w);
                    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractButton*>(w))
                        failures << QString("%1: the tip covers another field").arg(c.field);
                    else if (label && !(small && label->text() == c.smallScreenLabel))
                        failures << QString("%1: the tip covers \"%2\"").arg(c.field, label->text());
                }
                if (!screen.contains(at)) failures << QString("%1: the tip leaves the screen").arg(c.field);
                SaveScreenshot(GrabWithTip(dlg), QString("client_tip_%1_%2").arg(c.field, size));
            }
            dlg->reject();
        });
        page->Grid()->SelectRow(0);
        page->Button(CDlgList::kEdit)->click();
        QCOMPARE(edit.Answered(), 1);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("; ")));
    }

    // ------------------------------------------------------------ label text

    void labelTextOpensAsFourteenLinesAndJoinsBack_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("saved");
        auto lines = [](QStringList l) {
            while (l.size() < kLabelLines) l << QString();
            return l;
        };
        QTest::newRow("empty line inside") << U("Молоко\r\rжирность 3,2%") << lines({U("Молоко"), " ", U("жирность 3,2%")})
                                           << U("Молоко\r \rжирность 3,2%");
        QTest::newRow("leading breaks") << U("\r\rСыр") << lines({" ", U("Сыр")}) << U("Сыр");
        QStringList sixteen;
        for (int i = 1; i <= 16; ++i) sixteen << QString::number(i);
        QTest::newRow("sixteen lines") << sixteen.join('\r') << sixteen.mid(0, 14) << sixteen.mid(0, 14).join('\r');
        QTest::newRow("empty") << QString() << lines({}) << QString();
    }
    void labelTextOpensAsFourteenLinesAndJoinsBack() {
        QFETCH(QString, stored);
        QFETCH(QStringList, shown);
        QFETCH(QString, saved);
        QCOMPARE(SplitLabelText(stored), shown);
        QCOMPARE(JoinLabelLines(shown), saved);
    }

    // ------------------------------------------------------------ goods

    void goodsPageAddsEditsFindsFiltersAndTotals_data() { SelectBackend(); }
    void goodsPageAddsEditsFindsFiltersAndTotals() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(kRows));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), kRows);
        QCOMPARE(grid->CellText(0, CDlgPlu::kColCode), U("1"));
        QCOMPARE(grid->CellText(0, CDlgPlu::kColName), U("Хлеб 1"));
        QCOMPARE(grid->CellText(0, CDlgPlu::kColPrice), U("1.50"));   // penny on: two decimals
        QCOMPARE(grid->CellText(0, CDlgPlu::kColDiscount), U("-"));
        QCOMPARE(page->GroupBox()->title(), U("Список товаров"));
        grid->scrollTo(grid->model()->index(kRows - 1, 0));
        QTRY_COMPARE(grid->CellText(kRows - 1, CDlgPlu::kColName), U("Молоко 100000"));
        grid->SelectRow(0);
        SaveScreenshot(app->MainFrame(), "goods_page_" + BackendName(b));

        // Insert: refused three times with the dialog's texts, then stored.
        ModalAnswerer add;
        add.Then([&](QWidget* m) {
               auto* dlg = As<CDlgPluEdit>(m);
               Type(dlg->Field("edit1075"), U("Творог 9%"));
               SaveScreenshot(dlg, "goods_edit_" + BackendName(b));
               dlg->SaveButton()->click();
           })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1070"), U("  1 "));   // taken by goods 1
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1070"), U("200001"));
                Type(dlg->Field("edit1163"), U("2"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1165"), U("1"));
                Type(dlg->Field("edit1076"), U("12,5"));
                Type(dlg->Field("edit1218"), U("48"));
                dlg->SaveButton()->click();
            });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(add.Answered(), 7);
        QCOMPARE(add.texts, (std::vector<QString>{U("Введите код товара."), U("Совпадение кода товара"),
                                                  U("Введите признак маркировки.")}));
        QCOMPARE(add.captions, (std::vector<QString>{U("Ошибка"), U("Внимание"), U("Ошибка")}));
        QCOMPARE(grid->ItemCount(), kRows + 1);
        QCOMPARE(Text("SELECT pluName FROM plu WHERE plu = '200001'"), std::string("Творог 9%"));
        QCOMPARE(Count("plu = '200001' AND discount IS NULL AND bDate IS NULL AND bHours = 48 AND price = 12.5 AND "
                       "isMarkers = 2 AND typeMarker = 1"),
                 1L);
        const int added = grid->CurrentRow();
        QCOMPARE(grid->CellText(added, CDlgPlu::kColCode), U("200001"));
        QCOMPARE(grid->CellText(added, CDlgPlu::kColDiscount), U("-"));

        // Enter: a new name keeps the row; a new code with an expiry date moves to it; the label
        // text goes through its dialog; atr is cleared.
        QVERIFY(Run("UPDATE plu SET atr = 'x' WHERE plu = '200001'"));
        ModalAnswerer rename;
        rename.Then([](QWidget* m) {
            auto* dlg = As<CDlgPluEdit>(m);
            Type(dlg->Field("edit1075"), U("Творог 5%"));
            dlg->SaveButton()->click();
        });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(rename.Answered(), 1);
        QCOMPARE(grid->CurrentRow(), added);
        QCOMPARE(grid->CellText(added, CDlgPlu::kColName), U("Творог 5%"));
        QCOMPARE(Count("plu = '200001' AND (atr IS NULL OR atr = '')"), 1L);

        ModalAnswerer recode;
        recode
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1070"), U("200002"));
                dlg->ExpiryBox()->click();
                dlg->ExpiryDate()->setDate(QDate(2027, 1, 15));
                dlg->LabelButton()->click();
                dlg->SaveButton()->click();
            })
            .Then([&](QWidget* m) {
                auto* label = As<CDlgPluLabelEdit>(m);
                Type(label->Line(0), U("Творог"));
                Type(label->Line(2), U("Хранить при +4"));
                SaveScreenshot(label, "goods_label_" + BackendName(b));
                label->accept();
            });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(recode.Answered(), 2);
        QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgPlu::kColCode), U("200002"));
        QCOMPARE(Count("plu = '200002' AND bHours IS NULL AND bDate = " + Stamp(QDateTime(QDate(2027, 1, 15), QTime(0, 0)))),
                 1L);
        QCOMPARE(Text("SELECT info FROM plu WHERE plu = '200002'"), std::string("Творог\r\rХранить при +4"));

        // F7: the find dialog by name (Tab to the second sort choice), Enter picks the row.
        ModalAnswerer find;
        find.Then([&](QWidget* m) {
            auto* dlg = As<CDlgPluFind>(m);
            QTest::keyClick(dlg->SearchEdit(), Qt::Key_Tab);
            QCOMPARE(dlg->SearchBox()->title(), U("По названию"));
            TypeText(dlg->SearchEdit(), U("сыр 5000"));
            QTRY_COMPARE(dlg->Grid()->ItemCount(), 2);   // "Сыр 50002" and "Сыр 50006"
            SaveScreenshot(dlg, "goods_find_" + BackendName(b));
            QTest::keyClick(dlg->SearchEdit(), Qt::Key_Return);
        });
        QTest::keyClick(grid, Qt::Key_F7);
        QCOMPARE(find.Answered(), 1);
        QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgPlu::kColName), U("Сыр 50002"));

        // F8: a filter on name and price; the rows shown are the rows the condition selects.
        ModalAnswerer filter;
        filter.Then([&](QWidget* m) {
            auto* dlg = As<CDlgPluFilter>(m);
            Type(dlg->Field("pluName"), U("Молоко%"));
            Type(dlg->Field("price"), U(">=990"));
            SaveScreenshot(dlg, "goods_filter_" + BackendName(b));
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        });
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(filter.Answered(), 1);
        const long filtered = Count("pluName LIKE 'Молоко%' AND price >= 990");
        QVERIFY(filtered > 0);
        QCOMPARE(grid->ItemCount(), int(filtered));
        for (int row = 0; row < grid->ItemCount(); row += 7) {
            QVERIFY(grid->CellText(row, CDlgPlu::kColName).startsWith(U("Молоко")));
            QVERIFY(grid->CellText(row, CDlgPlu::kColPrice).toDouble() >= 990);
        }
        QCOMPARE(page->GroupBox()->title(), U("Список товаров  (ФИЛЬТР)"));
        QCOMPARE(page->Filter().GetFilterText(), U("Название: Молоко%; Цена: >=990"));
        SaveScreenshot(app->MainFrame(), "goods_filtered_" + BackendName(b));
        const QString printed = PrintedText(page, "goods_report_" + BackendName(b));
        QVERIFY2(printed.contains(U("(Название: Молоко%; Цена: >=990)")), qPrintable(printed.left(400)));
        QVERIFY(printed.contains(U("Молоко 992")) && !printed.contains(U("Хлеб ")));

        // Totals of the filtered rows.
        ModalAnswerer totals;
        totals.Then([&](QWidget* m) {
            auto* box = As<CDlgItog>(m);
            QCOMPARE(box->m_strCount, FormatNumber(filtered, 0, ' ', true, false));
            QCOMPARE(box->m_strQuantity,
                     FormatNumber(std::stod(Text("SELECT SUM(q) FROM plu WHERE pluName LIKE 'Молоко%' AND price >= 990")),
                                  3, ' ', true, false));
            SaveScreenshot(box, "goods_totals_" + BackendName(b));
            box->accept();
        });
        page->TotalsButton()->click();
        QCOMPARE(totals.Answered(), 1);

        // "Отменить" takes the filter off; Delete asks and removes the current row.
        ModalAnswerer reset;
        reset.Then([](QWidget* m) { QTest::mouseClick(m->findChild<QWidget*>("button1102"), Qt::LeftButton); });
        page->Button(CDlgList::kFilter)->click();
        QCOMPARE(grid->ItemCount(), kRows + 1);
        QCOMPARE(page->GroupBox()->title(), U("Список товаров"));
        grid->SelectRow(2);
        const QString doomed = grid->CellText(2, CDlgPlu::kColCode);
        ModalAnswerer yes;
        yes.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Delete);
        QCOMPARE(yes.texts.at(0), U("Удалить запись?"));
        QCOMPARE(grid->ItemCount(), kRows);
        QCOMPARE(Count("plu = '" + doomed.toStdString() + "'"), 0L);
    }

    // A goods item added without a barcode stores empty texts; a row that holds NULL ones (older
    // data, another program) is found by the barcode search and filter all the same.
    void goodsWithoutBarcodeAreFoundByBarcodeSearchAndFilter_data() { SelectBackend(); }
    void goodsWithoutBarcodeAreFoundByBarcodeSearchAndFilter() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        QVERIFY(Run("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
                    "VALUES ('', '900', 'Сметана из старой базы', 1, 1, 0, 0, 0, 0, 0)"));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        ModalAnswerer add;
        add.Then([](QWidget* m) {
            auto* dlg = As<CDlgPluEdit>(m);
            Type(dlg->Field("edit1070"), U("901"));
            Type(dlg->Field("edit1075"), U("Творог без штрих-кода"));
            dlg->SaveButton()->click();
        });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(add.Answered(), 1);
        QCOMPARE(Count("plu = '901' AND barCode = '' AND info = '' AND atr = ''"), 1L);
        QCOMPARE(Count("plu = '900' AND barCode IS NULL AND info IS NULL AND atr IS NULL"), 1L);

        // F7, Tab to "По штрих-коду": every row with nothing typed, the barcodes typed for.
        ModalAnswerer find;
        find.Then([&](QWidget* m) {
            auto* dlg = As<CDlgPluFind>(m);
            for (int i = 0; i < 3; ++i) QTest::keyClick(dlg->SearchEdit(), Qt::Key_Tab);
            QCOMPARE(dlg->SearchBox()->title(), U("По штрих-коду"));
            QTRY_COMPARE(dlg->Grid()->ItemCount(), 5);
            SaveScreenshot(dlg, "goods_find_barcode_" + BackendName(b));
            TypeText(dlg->SearchEdit(), U("46"));
            QTRY_COMPARE(dlg->Grid()->ItemCount(), 3);
            dlg->reject();
        });
        QTest::keyClick(grid, Qt::Key_F7);
        QCOMPARE(find.Answered(), 1);

        // The filter's barcode field: "%" any, "^%" none, "<46" below every barcode typed.
        const struct {
            const char* typed;
            int rows;
        } filters[] = {{"%", 5}, {"^%", 2}, {"<46", 2}, {"%3", 1}};
        for (const auto& f : filters) {
            ModalAnswerer filter;
            filter.Then([&](QWidget* m) {
                auto* dlg = As<CDlgPluFilter>(m);
                Type(dlg->Field("barCode"), U(f.typed));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            });
            QTest::keyClick(grid, Qt::Key_F8);
            QCOMPARE(filter.Answered(), 1);
            QVERIFY2(grid->ItemCount() == f.rows, f.typed);
        }
    }

    // A row another workplace deleted: Изменить and Удалить say it is gone and show the list as
    // stored, also when it went while its edit dialog was open.
    void aRowDeletedElsewhereIsReportedAndTheListRefreshed_data() { SelectBackend(); }
    void aRowDeletedElsewhereIsReportedAndTheListRefreshed() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(1000));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        const QString gone = U("Запись уже удалена из базы данных.\nСписок обновлён.");
        int rows = 1000;
        auto deleteElsewhere = [&](int row) {
            const QString code = grid->CellText(row, CDlgPlu::kColCode);
            return Run("DELETE FROM plu WHERE plu = '" + code.toStdString() + "'");
        };

        // Изменить on a row deleted elsewhere, at two window sizes; the last row as well.
        const struct {
            QSize size;
            int row;
        } cases[] = {{{1024, 768}, 2}, {{1600, 1000}, 7}, {{1024, 768}, -1}};
        for (const auto& c : cases) {
            app->MainFrame()->resize(c.size);
            QTest::qWait(30);
            const int row = c.row < 0 ? rows - 1 : c.row;
            grid->SelectRow(row);
            grid->scrollTo(grid->model()->index(row, 0));
            const QString next = grid->CellText(row + 1, CDlgPlu::kColCode);
            QVERIFY(deleteElsewhere(row));
            ModalAnswerer told;
            told.Then([&](QWidget* m) {
                SaveScreenshotWithBox(app->MainFrame(), m,
                                      QString("goods_row_gone_%1x%2_%3_")
                                              .arg(c.size.width())
                                              .arg(c.size.height())
                                              .arg(c.row < 0 ? QString("last") : QString::number(c.row)) +
                                          BackendName(b));
                Press(m, QMessageBox::Ok);
            });
            page->Button(CDlgList::kEdit)->click();
            QCOMPARE(told.Answered(), 1);
            QCOMPARE(told.texts.at(0), gone);
            QCOMPARE(told.captions.at(0), U("Внимание"));
            QCOMPARE(grid->ItemCount(), --rows);
            if (c.row >= 0) QCOMPARE(grid->CellText(row, CDlgPlu::kColCode), next);
        }

        // Deleted while its dialog was open: the change finds no row, and the user is told.
        grid->SelectRow(4);
        ModalAnswerer meanwhile;
        meanwhile
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                QVERIFY(deleteElsewhere(4));
                Type(dlg->Field("edit1075"), U("Кефир обезжиренный 0,5% 900 г"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        page->Button(CDlgList::kEdit)->click();
        QCOMPARE(meanwhile.Answered(), 2);
        QCOMPARE(meanwhile.texts.at(0), gone);
        QCOMPARE(grid->ItemCount(), --rows);
        QCOMPARE(Count("pluName LIKE 'Кефир обезжиренный%'"), 0L);

        // Удалить on a row deleted elsewhere asks nothing.
        grid->SelectRow(0);
        QVERIFY(deleteElsewhere(0));
        ModalAnswerer removed;
        removed.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Delete);
        QCOMPARE(removed.Answered(), 1);
        QCOMPARE(removed.texts.at(0), gone);
        QCOMPARE(grid->ItemCount(), --rows);
        QCOMPARE(Count(""), long(rows));
    }

    // A save or a delete that waits for another connection's lock (on SQLite the database's write
    // lock, on PostgreSQL the row's, each held by the test's open transaction) waits off the
    // interface thread: the event loop turns under the busy pointer, a window over the page says
    // so, and its Отмена gives the wait up at once: within a second the user is told plainly, and the
    // main window takes a click while the lock is still held. The goods dialog
    // opens again with the user's values, and nothing is written; saved again once the lock is
    // gone, the change is stored. Before, the window froze for the lock (on SQLite up to
    // sql.sqlite_busy, on PostgreSQL without bound).
    void aWriteWaitingForAnotherConnectionsLockCanBeGivenUp_data() { SelectBackend(); }
    void aWriteWaitingForAnotherConnectionsLockCanBeGivenUp() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        SetTimeout("manager.wait_note", 300);
        const auto restore = qScopeGuard([] { SetTimeout("manager.wait_note", 2000); });
        QVERIFY(FillGoods(30));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        grid->SelectRow(3);
        const std::string code = grid->CellText(3, CDlgPlu::kColCode).toStdString();
        const std::string where = " WHERE plu = '" + code + "'", byCode = " FROM plu" + where;
        const std::string nameBefore = Text("SELECT pluName" + byCode);
        std::unique_ptr<ISqlDbLib> holder = db->Connect();
        QVERIFY(holder && holder->Connected());
        const auto hold = [&] { return holder->BeginTransaction() && Exec(*holder, "UPDATE plu SET q = q" + where); };
        QVERIFY(hold());
        const auto rollback = qScopeGuard([&] { holder->Rollback(); });

        WaitWatch watch;
        QElapsedTimer clock;
        qint64 tookToCancel = -1;
        QStringList notes;
        std::string nameWhenTold;
        // The wait's window, shot at both sizes and given up; then what the user is told.
        const auto giveUp = [&](const QString& shot) {
            return [&, shot](QWidget* m) {
                auto* wait = qobject_cast<QProgressDialog*>(m);
                if (!wait) return Unexpected(m);
                // The window follows the wait: its login and first statement, then the lock.
                (void)QTest::qWaitFor([&] { return wait->labelText() == kLockNote; }, 3000);
                notes << wait->labelText();
                for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
                    app->MainFrame()->resize(size);
                    QTest::qWait(30);
                    SaveScreenshotWithBox(app->MainFrame(), m,
                                          QString("%1_%2x%3_%4").arg(shot).arg(size.width()).arg(size.height()).arg(BackendName(b)));
                }
                clock.start();
                wait->cancel();
            };
        };
        const auto told = [&](QWidget* m) {
            tookToCancel = clock.elapsed();
            nameWhenTold = Text("SELECT pluName" + byCode);
            Press(m, QMessageBox::Ok);
        };

        const QString typed = U("Кефир обезжиренный 0,5% «Домик в деревне» 900 г");
        QString reopenedWith;
        ModalAnswerer edit;
        const EarlyWaits early(edit);
        edit.Then(early.Opened([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                if (!dlg) return;
                Type(dlg->Field("edit1075"), typed);
                dlg->SaveButton()->click();
            }))
            .Then(giveUp("goods_save_waits_for_a_lock"))
            .Then(early.Reopening(told))
            .Then(early.Opened([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                if (!dlg) return;
                reopenedWith = dlg->Field("edit1075")->text();
                // The lock goes: the same save gets through.
                holder->Rollback();
                dlg->SaveButton()->click();
            }));
        page->Button(CDlgList::kEdit)->click();
        QCOMPARE(edit.Answered(), 4);
        QCOMPARE(edit.texts.at(0), U("Ожидание базы данных отменено: её держит другое подключение. Ничего не записано."));
        QCOMPARE(edit.captions.at(0), U("Запись отменена"));
        QVERIFY2(ToldAtOnce(tookToCancel), qPrintable(QString::number(tookToCancel)));
        QCOMPARE(nameWhenTold, nameBefore);
        QCOMPARE(reopenedWith, typed);
        QCOMPARE(Text("SELECT pluName" + byCode), typed.toStdString());
        QVERIFY(watch.busyPointer);
        QVERIFY2(watch.turned > 5, qPrintable(QString::number(watch.turned)));
        QCOMPARE(notes, QStringList{kLockNote});

        // Удалить while the row is held: given up, the row stays.
        QVERIFY(hold());
        grid->SelectRow(3);
        ModalAnswerer remove;
        remove.Then([](QWidget* m) { Press(m, QMessageBox::Yes); })
            .Then(giveUp("goods_delete_waits_for_a_lock"))
            .Then(told);
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Delete);
        QCOMPARE(remove.Answered(), 3);
        QCOMPARE(remove.captions.at(1), U("Запись отменена"));
        QVERIFY2(ToldAtOnce(tookToCancel), qPrintable(QString::number(tookToCancel)));
        QCOMPARE(nameWhenTold, typed.toStdString());
        // The lock still held, the main window takes a click: another row is chosen.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(12, 0)).center());
        QCOMPARE(grid->CurrentRow(), 12);
        QVERIFY(holder->Rollback());
        QCOMPARE(Count("plu = '" + code + "'"), 1L);
        QCOMPARE(grid->ItemCount(), 30);
    }

    // The list shows what is stored: a price typed in the goods dialog, and a new goods row, stay
    // out of the list while their write waits for another connection's lock (on SQLite the
    // database's write lock, on PostgreSQL the row's or the table's) and behind the box that tells
    // the wait was given up; the dialog opened again still has the user's values. Once the lock
    // is gone the same save commits, and the list shows the new price. Before, the row showed the
    // typed price while the write waited and behind its box.
    void theListShowsATypedValueOnlyOnceItsWriteHasCommitted_data() { SelectBackend(); }
    void theListShowsATypedValueOnlyOnceItsWriteHasCommitted() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        SetTimeout("manager.wait_note", 300);
        const auto restore = qScopeGuard([] { SetTimeout("manager.wait_note", 2000); });
        QVERIFY(FillGoods(30));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        const int row = 3;
        grid->SelectRow(row);
        const std::string code = grid->CellText(row, CDlgPlu::kColCode).toStdString();
        const std::string where = " WHERE plu = '" + code + "'";
        const QString storedPrice = grid->CellText(row, CDlgPlu::kColPrice);
        const std::string storedInDb = Text("SELECT price FROM plu" + where);
        const QString firstName = grid->CellText(0, CDlgPlu::kColName);
        std::unique_ptr<ISqlDbLib> holder = db->Connect();
        QVERIFY(holder && holder->Connected());
        const auto rollback = qScopeGuard([&] { holder->Rollback(); });

        // What the list shows at each window: [0] the price, [1] the first row's name.
        struct Seen {
            QString price, first;
        };
        std::vector<Seen> seen;
        const auto look = [&] { seen.push_back({grid->CellText(row, CDlgPlu::kColPrice), grid->CellText(0, CDlgPlu::kColName)}); };
        const ModalAnswerer::Handler giveUp = [&](QWidget* m) {
            auto* wait = qobject_cast<QProgressDialog*>(m);
            if (!wait) return Unexpected(m);
            (void)QTest::qWaitFor([&] { return wait->labelText() == kLockNote; }, 3000);
            QCOMPARE(wait->labelText(), kLockNote);
            look();
            wait->cancel();
        };
        const ModalAnswerer::Handler told = [&](QWidget* m) {
            QTest::qWait(30);   // the list paints behind the box
            look();
            Press(m, QMessageBox::Ok);
        };

        // Изменить: a new price, held by the row's lock.
        QVERIFY(holder->BeginTransaction() && Exec(*holder, "UPDATE plu SET q = q" + where));
        QString reopenedWith;
        ModalAnswerer edit;
        const EarlyWaits early(edit);
        edit.Then(early.Opened([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                if (!dlg) return;
                Type(dlg->Field("edit1076"), U("21.50"));
                dlg->SaveButton()->click();
            }))
            .Then(giveUp)
            .Then(early.Reopening(told))
            .Then(early.Opened([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                if (!dlg) return;
                reopenedWith = dlg->Field("edit1076")->text();
                look();
                QVERIFY(holder->Rollback());
                dlg->SaveButton()->click();
            }));
        page->Button(CDlgList::kEdit)->click();
        QCOMPARE(edit.Answered(), 4);
        QCOMPARE(edit.texts.at(0), U("Ожидание базы данных отменено: её держит другое подключение. Ничего не записано."));
        QCOMPARE(reopenedWith, U("21.5"));
        QCOMPARE(int(seen.size()), 3);
        for (const Seen& s : seen) QCOMPARE(s.price, storedPrice);
        QVERIFY(storedPrice != U("21.50"));
        QCOMPARE(Text("SELECT price FROM plu" + where).substr(0, 4), std::string("21.5"));
        QCOMPARE(grid->CellText(row, CDlgPlu::kColPrice), U("21.50"));

        // Добавить: the new row goes into the window's first slot for its write; the first row
        // shows its own name meanwhile.
        seen.clear();
        QVERIFY(holder->BeginTransaction() &&
                Exec(*holder, b == SqlBackend::PostgreSql ? "LOCK TABLE plu IN EXCLUSIVE MODE" : "UPDATE plu SET q = q" + where));
        ModalAnswerer add;
        const EarlyWaits earlyAdd(add);
        add.Then(earlyAdd.Opened([&](QWidget* m) {
               auto* dlg = As<CDlgPluEdit>(m);
               if (!dlg) return;
               Type(dlg->Field("edit1070"), U("990001"));
               Type(dlg->Field("edit1075"), U("Сметана 20% «Простоквашино» 300 г"));
               Type(dlg->Field("edit1076"), U("99.90"));
               dlg->SaveButton()->click();
           }))
            .Then(giveUp)
            .Then(told);
        page->Button(CDlgList::kAdd)->click();
        QCOMPARE(add.Answered(), 3);
        QCOMPARE(int(seen.size()), 2);
        for (const Seen& s : seen) QCOMPARE(s.first, firstName);
        QVERIFY(holder->Rollback());
        QCOMPARE(Count("plu = '990001'"), 0L);
        QCOMPARE(grid->CellText(0, CDlgPlu::kColName), firstName);
    }

    // A goods save whose own connection waits where no lock is involved is given up with Отмена
    // at once, and nothing is written: its login held (a host that takes the connection and does
    // not answer) and answering only after Отмена; the statements done and the database's answer
    // to them, held just before the commit, coming after Отмена. The window names what is waited
    // for and the database; after the box, the main window takes a click while the login is still
    // held. Before, Отмена left the window blocked until the login ended, and the write went on and
    // was stored.
    void aWriteGivenUpWhileItsOwnConnectionWaitsWritesNothing_data() { SelectBackend(); }
    void aWriteGivenUpWhileItsOwnConnectionWaitsWritesNothing() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        std::string longPlace;
        const auto unlink = qScopeGuard([&] {
            if (!longPlace.empty()) ::unlink(longPlace.c_str());
        });
        QVERIFY(StartWithLongPlace(b, longPlace));
        SetTimeout("manager.wait_note", 300);
        const std::string held = root->Path() + "/write_held";
        const auto restore = qScopeGuard([&] {
            ArmFaultPoint("");
            std::remove(held.c_str());
            JoinAbandonedWaits();
            SetTimeout("manager.wait_note", 2000);
        });
        QVERIFY(FillGoods(30));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        const QString place = QString::fromStdString(
                Cp1251ToUtf8(DatabasePlace(app->Database()->Settings(), app->Database()->Dialect().Backend())));
        QVERIFY2(place.contains(QString::fromStdString(longPlace)), qPrintable(place));
        const auto isHeld = [&] { return QFile::exists(QString::fromStdString(held)); };
        // Never left waiting: a build where Отмена does not end the wait goes on after 5 s.
        QTimer safety;
        safety.setSingleShot(true);
        connect(&safety, &QTimer::timeout, [&] { std::remove(held.c_str()); });

        const struct {
            const char* name;
            const char* point;
            QString note, told;
        } cases[] = {
            {"login", "manager.write_login", U("Ожидание базы данных: подключение не завершено…\n") + place,
             U("Ожидание базы данных отменено: подключение к ней не завершено. Ничего не записано.")},
            {"answer", "manager.write_commit", U("Ожидание ответа базы данных…\n") + place,
             U("Ожидание базы данных отменено до её ответа. Ничего не записано.")},
        };
        int row = 3;
        for (const auto& c : cases) {
            ++row;
            grid->SelectRow(row);
            const std::string byCode = " FROM plu WHERE plu = '" + grid->CellText(row, CDlgPlu::kColCode).toStdString() + "'";
            const std::string nameBefore = Text("SELECT pluName" + byCode);
            ArmFaultPoint(std::string(c.point) + "=hold:" + held);
            const QString typed = U("Кефир обезжиренный 0,5% «Домик в деревне» 900 г");
            QString note, reopenedWith;
            std::string nameWhenTold;
            bool heldWhenTold = false;
            ModalAnswerer edit;
            SaveGoodsUntilWindow(edit, typed, &safety, isHeld, c.note, &note,
                                 QString("goods_save_waits_for_%1_%2").arg(c.name, BackendName(b)),
                                 [&](QProgressDialog* wait) {
                                     wait->cancel();
                                     // The database answers after Отмена: the statements' end comes once the window is given up.
                                     if (QString(c.point) == "manager.write_commit")
                                         QTimer::singleShot(100, [&] { std::remove(held.c_str()); });
                                 },
                                 [&](QWidget* m) {
                                     heldWhenTold = isHeld();
                                     nameWhenTold = Text("SELECT pluName" + byCode);
                                     Press(m, QMessageBox::Ok);
                                 },
                                 [&](QWidget* m) {
                                     auto* dlg = As<CDlgPluEdit>(m);
                                     if (!dlg) return;
                                     reopenedWith = dlg->Field("edit1075")->text();
                                     dlg->reject();
                                 });
            page->Button(CDlgList::kEdit)->click();
            QVERIFY(QTest::qWaitFor([&] { return edit.Done(); }, 10000));
            QCOMPARE(edit.Answered(), 4);
            QCOMPARE(note, c.note);
            QCOMPARE(edit.texts.at(0), c.told);
            QCOMPARE(edit.captions.at(0), U("Запись отменена"));
            QCOMPARE(reopenedWith, typed);
            QCOMPARE(nameWhenTold, nameBefore);
            if (QString(c.point) == "manager.write_login") {
                // The login still waits, and the main window takes a click: another row is chosen.
                QVERIFY(heldWhenTold);
                QVERIFY(isHeld());
                const int other = row + 10;
                QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                                  grid->visualRect(grid->model()->index(other, 0)).center());
                QCOMPARE(grid->CurrentRow(), other);
                QVERIFY(isHeld());
                // The host answers now: the login ends, and its connection closes unused.
                std::remove(held.c_str());
                JoinAbandonedWaits();
            }
            safety.stop();
            ArmFaultPoint("");
            QCOMPARE(Text("SELECT pluName" + byCode), nameBefore);
            QCOMPARE(grid->CellText(row, CDlgPlu::kColName), QString::fromStdString(nameBefore));
        }
        // Nothing stays in the way: the same save gets through.
        grid->SelectRow(row);
        ModalAnswerer again;
        const EarlyWaits early(again);
        again.Then(early.Opened([&](QWidget* m) {
            auto* dlg = As<CDlgPluEdit>(m);
            if (!dlg) return;
            Type(dlg->Field("edit1075"), U("Хлеб бородинский"));
            dlg->SaveButton()->click();
        }));
        page->Button(CDlgList::kEdit)->click();
        QCOMPARE(again.Answered(), 1);
        QCOMPARE(Text("SELECT pluName FROM plu WHERE plu = '" + grid->CellText(row, CDlgPlu::kColCode).toStdString() + "'"),
                 std::string("Хлеб бородинский"));
    }

    // A goods save whose own connection has sent its statement, or its commit, to a database host
    // that then goes silent (the test's relay takes the bytes on and passes nothing more) is left
    // with Отмена at once: the save's own connection is cut, the window says so within a second and
    // the main window takes a click while the host is still silent. Cut before its commit, nothing
    // is written, also when the host answers again just after Отмена; the page's own connection,
    // through the same relay, is never cut. Cut while its commit waits for the answer, the user is
    // told the database may have taken it (it has: the relay passed the commit on). Before, Отмена
    // left the window blocked until the host answered.
    void aWriteGivenUpWhileItsHostIsSilentIsCut() {
        const SqlBackend b = SqlBackend::PostgreSql;
        QREQUIRE_BACKEND(b);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        QVERIFY(FillGoods(30));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        const QString place = QString::fromStdString(
                Cp1251ToUtf8(DatabasePlace(app->Database()->Settings(), app->Database()->Dialect().Backend())));
        const std::string pageBackend = QueryText(*app->Database(), "SELECT pg_backend_pid()");
        const int openBefore = relay.Open();
        QVERIFY(openBefore >= 1);
        // Never left waiting: a build where Отмена does not end the wait goes on once the host answers.
        QTimer safety;
        safety.setSingleShot(true);
        connect(&safety, &QTimer::timeout, [&] { relay.Answer(); });

        const struct {
            const char* name;
            const char* marker;   // what the host goes silent after (null: the database's name in the
                                  // login; empty: the typed name)
            bool answersAtOnce;   // the host answers just after Отмена
            QString note, told;
            bool written;
        } cases[] = {
            {"login", nullptr, false, U("Ожидание базы данных: подключение не завершено…\n") + place,
             U("Ожидание базы данных отменено: подключение к ней не завершено. Ничего не записано."), false},
            {"statement", "", false, U("Ожидание ответа базы данных…\n") + place,
             U("Ожидание базы данных отменено до её ответа. Ничего не записано."), false},
            {"statement_answered", "", true, U("Ожидание ответа базы данных…\n") + place,
             U("Ожидание базы данных отменено до её ответа. Ничего не записано."), false},
            {"commit", "COMMIT", false, U("Ожидание подтверждения записи базой данных…\n") + place,
             U("Ожидание базы данных отменено, когда запись уже была ей отправлена: записана ли она, "
               "станет видно в списке после ответа базы данных."),
             true},
        };
        int row = 3;
        for (const auto& c : cases) {
            ++row;
            grid->SelectRow(row);
            const std::string byCode = " FROM plu WHERE plu = '" + grid->CellText(row, CDlgPlu::kColCode).toStdString() + "'";
            const std::string nameBefore = Text("SELECT pluName" + byCode);
            const QString typed = U("Кефир обезжиренный 0,5% «Домик в деревне» 900 г, ряд %1").arg(row);
            // Armed once the dialog is open: the reads that open it log in on connections of their own.
            const std::string marker =
                    !c.marker ? db->Settings().databaseName : *c.marker ? std::string(c.marker) : typed.toStdString();
            QString note;
            QElapsedTimer clock;
            qint64 tookToCancel = -1;
            bool silentWhenClicked = false;
            int clickedRow = -1;
            ModalAnswerer edit;
            SaveGoodsUntilWindow(edit, typed, &safety, [&] { return relay.Stalled(); }, c.note, &note,
                                 c.answersAtOnce ? QString() : QString("goods_save_silent_host_%1").arg(c.name),
                                 [&](QProgressDialog* wait) {
                                     clock.start();
                                     wait->cancel();
                                     if (c.answersAtOnce) relay.Answer();
                                 },
                                 [&](QWidget* m) {
                                     tookToCancel = clock.elapsed();
                                     if (c.written)
                                         SaveScreenshotsOverFrame(app->MainFrame(), {m}, "goods_save_given_up_at_commit");
                                     Press(m, QMessageBox::Ok);
                                 },
                                 [&](QWidget* m) {
                                     if (auto* dlg = As<CDlgPluEdit>(m)) dlg->reject();
                                 },
                                 [&] { relay.Arm(marker); });
            // Held at a login, the save's code check is what waits for it; the look-up whether the
            // row is still there, as the dialog closes, logs in too and is given up the same way.
            const bool atLogin = !c.marker;
            if (atLogin)
                edit.Then([](QWidget* m) { qobject_cast<QProgressDialog*>(m)->cancel(); })
                    .Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            page->Button(CDlgList::kEdit)->click();
            QVERIFY2(QTest::qWaitFor([&] { return edit.Done(); }, 10000),
                     qPrintable(edit.texts.empty() ? QString("no box") : edit.texts.back()));
            QCOMPARE(edit.Answered(), atLogin ? 6 : 4);
            QCOMPARE(note, c.note);
            QCOMPARE(edit.texts.at(0), c.told);
            QCOMPARE(edit.captions.at(0), U("Запись отменена"));
            QVERIFY2(ToldAtOnce(tookToCancel), qPrintable(QString::number(tookToCancel)));
            // The main window takes a click, the host still silent where it was to stay so.
            silentWhenClicked = !relay.Answered();
            const int other = row + 10;
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(other, 0)).center());
            clickedRow = grid->CurrentRow();
            QCOMPARE(clickedRow, other);
            QCOMPARE(silentWhenClicked, !c.answersAtOnce);
            // The save's own connection was closed by the cut, not left to wait for the host.
            if (!c.answersAtOnce) QTRY_VERIFY_WITH_TIMEOUT(relay.ClientLeft() && !relay.Answered(), 1000);
            if (!c.written) QCOMPARE(grid->CellText(row, CDlgPlu::kColName), QString::fromStdString(nameBefore));
            safety.stop();
            // The host answers: the cut connection ends, and the database with it what it held.
            relay.Answer();
            QVERIFY(QTest::qWaitFor([&] { return relay.Open() == openBefore; }, 10000));
            QCOMPARE(Text("SELECT pluName" + byCode), c.written ? typed.toStdString() : nameBefore);
            page->Button(CDlgList::kRefresh)->click();
            QCOMPARE(grid->CellText(row, CDlgPlu::kColName), c.written ? typed : QString::fromStdString(nameBefore));
            // The page's own connection was never cut (a renewed one would be another backend).
            QCOMPARE(QueryText(*app->Database(), "SELECT pg_backend_pid()"), pageBackend);
            relay.Arm("");
        }
    }

    // The application on PostgreSQL through relay, its wait windows shown after 300 ms.
    bool StartBehindRelay(StallingRelay& relay) {
        if (relay.Port() <= 0) return false;
        FreshManagerRoot(app, conn, db, root);
        db = std::make_unique<ManagerTestDb>(SqlBackend::PostgreSql);
        db->WriteServerSettings();
        CRegConfig config;
        if (!config.Load() || !config.Set(CRegConfig::SQLServerName, "127.0.0.1," + std::to_string(relay.Port())) ||
            !config.Save() || !StartManagerApp(*db, app, conn))
            return false;
        SetTimeout("manager.wait_note", 300);
        return true;
    }

private:
    // The database as the wait windows name it.
    QString DatabaseShown() const {
        return QString::fromStdString(
                Cp1251ToUtf8(DatabasePlace(app->Database()->Settings(), app->Database()->Dialect().Backend())));
    }

    // The settings page's row of the history days.
    static int DaysRow(CDlgConfig* settings) {
        for (int i = 0; i < settings->List()->RowCount(); ++i)
            if (CPropListItem* item = settings->List()->Item(i); item && item->m_strName == U("Хранить историю продаж (дней)"))
                return i;
        return -1;
    }

    // The texts of the wait windows over the test's database and of the boxes of a wait given up.
    struct WaitTexts {
        QString place, loginNote, answerNote, lookTold, readCaption;
    };
    WaitTexts Texts() const {
        const QString place = DatabaseShown();
        return {place, U("Ожидание базы данных: подключение не завершено…\n") + place,
                U("Ожидание ответа базы данных…\n") + place, U("Ожидание базы данных отменено до её ответа."),
                U("Чтение отменено")};
    }

    // Paints a grid until the rows it shows are read (a scroll's rows come off the interface thread,
    // with a later paint); false when a read did not end.
    static bool Painted(CGrid* grid) {
        grid->grab();
        for (int i = 0; i < 10 && grid->Fetching(); ++i) {
            if (!QTest::qWaitFor([&] { return !grid->Fetching(); }, ScaledMs(10000))) return false;
            grid->grab();
        }
        return true;
    }

    // The wait windows of reads and writes over a silent relay, each given up: their texts, and how
    // long each box took after Отмена.
    struct SilentWaits {
        StallingRelay& relay;
        QWidget* frame;
        std::vector<QString> notes;
        std::vector<qint64> tookToCancel;
        QElapsedTimer clock;
        // The wait window: with `freeze`, its statement has gone out and the host goes silent only
        // now; with `shot`, screenshots of it; its text kept, Отмена.
        std::function<void(QWidget*)> Cancel(bool freeze, QString shot = {}) {
            return [this, freeze, shot](QWidget* m) {
                auto* wait = qobject_cast<QProgressDialog*>(m);
                if (!wait) return Unexpected(m);
                if (freeze) {
                    QVERIFY(QTest::qWaitFor([&] { return relay.Stalled(); }, ScaledMs(5000)));
                    relay.FreezeAll();
                }
                Shoot(m, shot);
                notes.push_back(wait->labelText());
                clock.start();
                wait->cancel();
            };
        }
        // The box after it: timed before its screenshots, whose own time is not the wait's; OK.
        std::function<void(QWidget*)> Told(QString shot = {}) {
            return [this, shot](QWidget* m) {
                tookToCancel.push_back(clock.elapsed());
                Shoot(m, shot);
                Press(m, QMessageBox::Ok);
            };
        }
        // Over the main window at both sizes; without one (the start), the window alone.
        void Shoot(QWidget* m, const QString& shot) {
            if (shot.isEmpty()) return;
            if (frame)
                SaveScreenshotsOverFrame(frame, {m}, shot);
            else
                SaveScreenshot(m, shot);
        }
        // The wait given up as it should be: `answers` windows answered (its own and the box), no
        // more, the host still silent, the window's one note, the box's caption and text, each box
        // at once after Отмена. Each difference is told.
        bool GivenUp(const ModalAnswerer& a, int answers, const QString& note, const QString& caption,
                     const QString& text) {
            bool ok = QTest::qWaitFor([&] { return a.Answered() >= answers; }, ScaledMs(10000));
            QTest::qWait(200);
            const auto told = [&](bool same, const QString& what) {
                if (!same) qWarning("%s", qPrintable(what)), ok = false;
            };
            told(a.Answered() == answers, QString("windows answered: %1").arg(a.Answered()));
            told(!relay.Answered(), "the host answered");
            told(notes == std::vector<QString>{note}, "wait window: " + (notes.empty() ? QString("none") : notes.back()));
            told(!a.captions.empty() && a.captions.back() == caption, "box caption: " + (a.captions.empty() ? QString("none") : a.captions.back()));
            told(!a.texts.empty() && a.texts.back() == text, "box text: " + (a.texts.empty() ? QString("none") : a.texts.back()));
            told(AllQuick(), "a box came late");
            return ok;
        }
        bool AllQuick() const {
            for (qint64 took : tookToCancel)
                if (!ToldAtOnce(took)) return false;
            return !tookToCancel.empty();
        }
        void Fresh() {
            notes.clear(), tookToCancel.clear();
            relay.Arm("");
        }
    };

private slots:

    // A database host gone silent as a whole (every connection of the manager stops, the page's
    // own included) never holds the window: each read it waits for (a save's code check, the list
    // read again after a write's box, whether the row is still there, a refresh, a page opened)
    // runs off the interface thread, past manager.wait_note a window names the wait with Отмена,
    // and Отмена ends it within a second with a box of its own; the grid takes a click meanwhile.
    // The host goes silent before the wait window (at the code check) and after it (while the
    // write's window is up). Nothing is written, and once the host answers the list shows what is
    // stored. Before, the interface thread waited in the driver until the host answered.
    void aHostGoneSilentAsAWholeNeverHoldsTheWindow() {
        const SqlBackend b = SqlBackend::PostgreSql;
        QREQUIRE_BACKEND(b);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        QVERIFY(FillGoods(30));
        QVERIFY(FillClients(10));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        const QString place = QString::fromStdString(
                Cp1251ToUtf8(DatabasePlace(app->Database()->Settings(), app->Database()->Dialect().Backend())));
        // Each read logs in on a connection of its own: with the host silent, that login is waited for.
        const QString readNote = U("Ожидание базы данных: подключение не завершено…\n") + place;
        const QString answerNote = U("Ожидание ответа базы данных…\n") + place;
        const QString lookTold = U("Ожидание базы данных отменено до её ответа.");
        const QString listTold = U("Ожидание базы данных отменено до её ответа: список не прочитан. «Обновить» прочитает его снова.");
        const QString saveTold = U("Ожидание базы данных отменено: подключение к ней не завершено. Ничего не записано.");

        // Each wait window: its text kept, Отмена pressed; each box after it: how long it took, OK.
        std::vector<QString> notes;
        std::vector<qint64> tookToCancel;
        QElapsedTimer clock;
        const auto cancelWait = [&](QWidget* m) {
            auto* wait = qobject_cast<QProgressDialog*>(m);
            if (!wait) return Unexpected(m);
            notes.push_back(wait->labelText());
            clock.start();
            wait->cancel();
        };
        const auto boxTold = [&](QWidget* m) {
            tookToCancel.push_back(clock.elapsed());
            Press(m, QMessageBox::Ok);
        };
        const auto allQuick = [&] {
            for (qint64 took : tookToCancel)
                if (!ToldAtOnce(took)) return false;
            return !tookToCancel.empty();
        };
        // The grid takes a click on a row it shows, the host still silent.
        const auto clickTaken = [&](int other) {
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(other, 0)).center());
            return grid->CurrentRow() == other;
        };

        // 1. Silent before the wait window: the host stops as Сохранить is clicked.
        int row = 4;
        grid->SelectRow(row);
        std::string byCode = " FROM plu WHERE plu = '" + grid->CellText(row, CDlgPlu::kColCode).toStdString() + "'";
        std::string nameBefore = Text("SELECT pluName" + byCode);
        QString typed = U("Кефир обезжиренный 0,5% «Домик в деревне» 900 г, ряд %1").arg(row);
        QString kept;
        {
            HostRescue rescue(relay);
            ModalAnswerer edit;
            // The host answers the reads that open the dialog.
            const EarlyWaits early(edit);
            edit.Then(early.Opened([&](QWidget* m) {
                    auto* dlg = As<CDlgPluEdit>(m);
                    if (!dlg) return;
                    Type(dlg->Field("edit1075"), typed);
                    relay.FreezeAll();
                    dlg->SaveButton()->click();
                }))
                .Then(cancelWait)
                .Then(boxTold)
                .Then([&](QWidget* m) {
                    // The dialog stays with the user's values, to be saved again.
                    auto* dlg = As<CDlgPluEdit>(m);
                    kept = dlg->Field("edit1075")->text();
                    dlg->reject();
                })
                // Whether the row is still there, asked as the dialog closes.
                .Then(cancelWait)
                .Then(boxTold);
            page->Button(CDlgList::kEdit)->click();
            QVERIFY2(QTest::qWaitFor([&] { return edit.Done(); }, 10000),
                     qPrintable(edit.texts.empty() ? QString("no box") : edit.texts.back()));
            QVERIFY(!relay.Answered());
            QCOMPARE(edit.Answered(), 6);
            QCOMPARE(notes, (std::vector<QString>{readNote, readNote}));
            QCOMPARE(edit.texts, (std::vector<QString>{saveTold, lookTold}));
            QCOMPARE(edit.captions, (std::vector<QString>{U("Запись отменена"), U("Чтение отменено")}));
            QCOMPARE(kept, typed);
            QVERIFY2(allQuick(), qPrintable(QString::number(tookToCancel.front())));
            QVERIFY(clickTaken(row + 10));

            // Обновить, the host still silent: the list is not read, and says so.
            notes.clear(), tookToCancel.clear();
            ModalAnswerer refresh;
            refresh.Then(cancelWait).Then([&](QWidget* m) {
                tookToCancel.push_back(clock.elapsed());
                SaveScreenshotsOverFrame(app->MainFrame(), {m}, "list_refresh_silent_host");
                Press(m, QMessageBox::Ok);
            });
            page->Button(CDlgList::kRefresh)->click();
            QVERIFY(QTest::qWaitFor([&] { return refresh.Done(); }, 10000));
            QCOMPARE(notes, std::vector<QString>{readNote});
            QCOMPARE(refresh.texts, std::vector<QString>{listTold});
            QVERIFY(allQuick());
            QCOMPARE(grid->ItemCount(), 0);

            // Another view opened for the first time reads the lists of its pages as one step:
            // one window, one Отмена and one box give the switch up, every page left unread.
            notes.clear(), tookToCancel.clear();
            {
                // Its answers end with the switch: the reads after the host answers may show a wait
                // window of their own on a loaded machine, which ends by itself.
                ModalAnswerer open;
                for (int page = 0; page < 8; ++page) open.Then(cancelWait).Then(boxTold);
                CViewForm* opened = Navigate(kNavClients);
                QTest::qWait(200);
                QCOMPARE(open.Answered(), 2);
                QCOMPARE(notes, std::vector<QString>{readNote});
                QCOMPARE(open.texts, std::vector<QString>{listTold});
                QVERIFY(opened && opened->Pages().size() > CViewClient::kClients);
                for (QWidget* shown : opened->Pages())
                    if (auto* list = dynamic_cast<CDlgList*>(shown); list && list->Grid())
                        QCOMPARE(list->Grid()->ItemCount(), 0);
                QVERIFY(allQuick());
                QVERIFY(!relay.Answered());
            }
            // The host answers: the lists read what is stored, nothing of the save among it.
            relay.Answer();
            CViewForm* clients = Navigate(kNavClients);
            QVERIFY(clients && clients->Pages().size() > CViewClient::kClients);
            auto* clientPage = dynamic_cast<CDlgList*>(clients->Pages()[CViewClient::kClients]);
            QVERIFY(clientPage);
            clientPage->Button(CDlgList::kRefresh)->click();
            QCOMPARE(clientPage->Grid()->ItemCount(), 10);
        }
        // A view left is made anew when it is shown again.
        page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        grid = page->Grid();
        QCOMPARE(grid->ItemCount(), 30);
        QCOMPARE(Text("SELECT pluName" + byCode), nameBefore);
        QCOMPARE(grid->CellText(row, CDlgPlu::kColName), QString::fromStdString(nameBefore));

        // 2. Silent after the wait window: the write's own connection waits for its answer, then
        // every connection stops; Отмена, then the list read again after the box.
        row = 6;
        grid->SelectRow(row);
        byCode = " FROM plu WHERE plu = '" + grid->CellText(row, CDlgPlu::kColCode).toStdString() + "'";
        nameBefore = Text("SELECT pluName" + byCode);
        typed = U("Кефир обезжиренный 0,5% «Домик в деревне» 900 г, ряд %1").arg(row);
        relay.Arm(typed.toStdString());
        notes.clear(), tookToCancel.clear();
        {
            HostRescue rescue(relay);
            ModalAnswerer edit;
            // The host answers the reads that open the dialog.
            const EarlyWaits early(edit);
            edit.Then(early.Opened([&](QWidget* m) {
                    auto* dlg = As<CDlgPluEdit>(m);
                    if (!dlg) return;
                    Type(dlg->Field("edit1075"), typed);
                    dlg->SaveButton()->click();
                }))
                .Then([&](QWidget* m) {
                    QVERIFY(QTest::qWaitFor([&] { return relay.Stalled(); }, ScaledMs(5000)));
                    relay.FreezeAll();
                    // The window follows the wait: its login is done once the statement went out.
                    if (auto* wait = qobject_cast<QProgressDialog*>(m))
                        (void)QTest::qWaitFor([&] { return wait->labelText() == answerNote; }, ScaledMs(5000));
                    cancelWait(m);
                })
                .Then(boxTold)
                // The list read again after the box.
                .Then(cancelWait)
                .Then(boxTold)
                .Then([&](QWidget* m) {
                    auto* dlg = As<CDlgPluEdit>(m);
                    kept = dlg->Field("edit1075")->text();
                    dlg->reject();
                })
                .Then(cancelWait)
                .Then(boxTold);
            page->Button(CDlgList::kEdit)->click();
            QVERIFY2(QTest::qWaitFor([&] { return edit.Done(); }, 15000),
                     qPrintable(edit.texts.empty() ? QString("no box") : edit.texts.back()));
            QVERIFY(!relay.Answered());
            QCOMPARE(edit.Answered(), 8);
            QCOMPARE(notes, (std::vector<QString>{answerNote, readNote, readNote}));
            QCOMPARE(edit.texts, (std::vector<QString>{U("Ожидание базы данных отменено до её ответа. Ничего не записано."),
                                                       listTold, lookTold}));
            QCOMPARE(edit.captions, (std::vector<QString>{U("Запись отменена"), U("Чтение отменено"), U("Чтение отменено")}));
            QCOMPARE(kept, typed);
            QVERIFY(allQuick());
            relay.Answer();
        }
        relay.Arm("");
        page->Button(CDlgList::kRefresh)->click();
        QCOMPARE(grid->ItemCount(), 30);
        QCOMPARE(Text("SELECT pluName" + byCode), nameBefore);
        QCOMPARE(grid->CellText(row, CDlgPlu::kColName), QString::fromStdString(nameBefore));
    }

    // The same for the settings page, the users list and the equipment page: the settings page
    // shown again and saved, the users list saved and left, the equipment page's row opened and a
    // port checked each read the database off the interface thread. With the host silent before
    // the wait window (the read's login waits) or after it (its statement went out), Отмена ends
    // the wait within a second with its box, nothing is written, what the user typed stays, and
    // once the host answers the pages show what is stored. Before, each waited in the driver on
    // the interface thread until the host answered.
    void aHostGoneSilentNeverHoldsTheSettingsUsersOrEquipmentPages() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        const std::string server = std::to_string(app->Config().serverId);
        // A register on COM3 and one on COM4, with a payment terminal among the devices.
        for (const auto& [eqId, eqType, port] : {std::tuple{31, 1, "COM3"}, {32, 1, "COM4"}, {33, 56, "TCP/IP"}})
            QVERIFY(Run("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, "
                        "factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, "
                        "paymTermId, videoTermId, lockNal, prim) VALUES (" +
                        std::to_string(eqId) + ", " + server + ", '', " + std::to_string(eqType) + ", 0, " +
                        (eqType == 56 ? "6, 1" : "1, 0") + ", 0, '', '', '" + port +
                        "', 9600, 0, 8, 0, 0, '', 0, 0, 0, 'касса " + std::to_string(eqId) + "')"));
        const auto [place, loginNote, answerNote, lookTold, readCaption] = Texts();
        const QString saveToldAtLogin = U("Ожидание базы данных отменено: подключение к ней не завершено. Ничего не записано.");
        const QString saveToldAtAnswer = U("Ожидание базы данных отменено до её ответа. Ничего не записано.");
        const QString writeCaption = U("Запись отменена");

        std::vector<QString> notes;
        std::vector<qint64> tookToCancel;
        QElapsedTimer clock;
        // The wait window: with `freeze`, its read's statement has gone out and the host goes
        // silent only now; its text kept, Отмена.
        const auto cancelWait = [&](bool freeze) {
            return [&, freeze](QWidget* m) {
                auto* wait = qobject_cast<QProgressDialog*>(m);
                if (!wait) return Unexpected(m);
                if (freeze) {
                    QVERIFY(QTest::qWaitFor([&] { return relay.Stalled(); }, ScaledMs(5000)));
                    relay.FreezeAll();
                    // The window follows the wait: its login is done once the statement went out.
                    (void)QTest::qWaitFor([&] { return wait->labelText() == answerNote; }, ScaledMs(5000));
                }
                notes.push_back(wait->labelText());
                clock.start();
                wait->cancel();
            };
        };
        const auto boxTold = [&](QWidget* m) {
            tookToCancel.push_back(clock.elapsed());
            Press(m, QMessageBox::Ok);
        };
        const auto allQuick = [&] {
            for (qint64 took : tookToCancel)
                if (!ToldAtOnce(took)) return false;
            return !tookToCancel.empty();
        };
        const auto fresh = [&] {
            notes.clear(), tookToCancel.clear();
            relay.Arm("");
        };
        // What the statements of these reads carry on the wire.
        const std::string configRead = "historyDays, acl FROM", aclRead = "SELECT acl FROM", portCheck = "IN (0, 2)";

        // 1. The settings page, shown again with the host silent: its values stay as shown.
        auto* settings = dynamic_cast<CDlgConfig*>(Navigate(0)->CurrentPage());
        QVERIFY(settings);
        const int daysRow = DaysRow(settings);
        QVERIFY(daysRow >= 0);
        const std::string daysStored = QueryText(*conn, "SELECT historyDays FROM config");
        QCOMPARE(settings->List()->Item(daysRow)->FormatValue(), QString::fromStdString(daysStored));
        {
            HostRescue rescue(relay);
            fresh();
            relay.FreezeAll();
            ModalAnswerer shown;
            shown.Then(cancelWait(false)).Then(boxTold);
            Navigate(1);
            // The equipment page's list and row are read as it is made: each given up the same way.
            for (int i = 0; i < 8; ++i) shown.Then(cancelWait(false)).Then(boxTold);
            settings = dynamic_cast<CDlgConfig*>(Navigate(0)->CurrentPage());
            QVERIFY(settings);
            QVERIFY(QTest::qWaitFor([&] { return !shown.texts.empty() && shown.texts.back() == lookTold; }, ScaledMs(5000)));
            QVERIFY(!relay.Answered());
            QVERIFY2(shown.Answered() >= 2 && shown.Answered() % 2 == 0, qPrintable(QString::number(shown.Answered())));
            QCOMPARE(notes.back(), loginNote);
            QCOMPARE(shown.captions.back(), readCaption);
            QCOMPARE(shown.texts.back(), lookTold);
            QVERIFY(allQuick());
            QCOMPARE(settings->List()->Item(daysRow)->FormatValue(), QString::fromStdString(daysStored));
            relay.Answer();
        }

        // 2. The settings page saved: the host silent after the wait window, at the config row's
        // read; the edit stays on the page, nothing is written.
        const QString typedDays = daysStored == "61" ? "62" : "61";
        CPropListItem* days = settings->List()->Item(daysRow);
        days->ParseValue(typedDays);
        emit settings->List()->Notify(PLN_VALUECHANGED, days->GetValuePtr());
        QVERIFY(settings->ApplyButton()->isEnabled());
        {
            HostRescue rescue(relay);
            fresh();
            relay.Arm(configRead);
            ModalAnswerer save;
            save.Then(cancelWait(true)).Then([&](QWidget* m) {
                // Timed before the screenshots, whose own time is not the wait's.
                tookToCancel.push_back(clock.elapsed());
                SaveScreenshotsOverFrame(app->MainFrame(), {m}, "settings_save_silent_host");
                Press(m, QMessageBox::Ok);
            });
            settings->ApplyButton()->click();
            QVERIFY2(QTest::qWaitFor([&] { return save.Done(); }, 10000),
                     qPrintable(save.texts.empty() ? QString("no box") : save.texts.back()));
            QVERIFY(!relay.Answered());
            QCOMPARE(notes, std::vector<QString>{answerNote});
            QCOMPARE(save.captions, std::vector<QString>{writeCaption});
            QCOMPARE(save.texts, std::vector<QString>{saveToldAtAnswer});
            QVERIFY(allQuick());
            QVERIFY(settings->ApplyButton()->isEnabled());
            QCOMPARE(settings->List()->Item(daysRow)->FormatValue(), typedDays);
            relay.Answer();
        }
        relay.Arm("");
        QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), daysStored);
        // Отменить: the page shows what is stored. The host answers: a read slower than the note
        // (a loaded machine) must not put a wait window where none is awaited.
        {
            SetTimeout("manager.wait_note", 600000);
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            settings->DiscardButton()->click();
            QTest::qWait(100);
            SetTimeout("manager.wait_note", 300);
            QCOMPARE(none.Answered(), 0);
        }
        QCOMPARE(settings->List()->Item(daysRow)->FormatValue(), QString::fromStdString(daysStored));

        // 3. The users list: a user added (the host answering), then Сохранить with the host
        // silent before the wait window and after it; then the list left with the host silent.
        {
            CDlgAdmin users(0, app->MainFrame());
            ModalAnswerer add;
            add.Then([](QWidget* m) {
                auto* edit = qobject_cast<CDlgUserEdit*>(m);
                if (!edit) return Unexpected(m);
                edit->NameBox()->setText(U("Старший кассир Иванова"));
                edit->PasswordBox()->setText("kassa7");
                edit->ConfirmBox()->setText("kassa7");
                edit->SaveButton()->click();
            });
            users.show();
            users.OnAdd();
            QVERIFY(add.Done());
            QVERIFY(users.SaveButton()->isEnabled());
            const std::string aclBefore = QueryText(*conn, "SELECT acl FROM config");
            for (bool after : {false, true}) {
                HostRescue rescue(relay);
                fresh();
                if (after)
                    relay.Arm(aclRead);
                else
                    relay.FreezeAll();
                ModalAnswerer save;
                save.Then(cancelWait(after)).Then(boxTold);
                users.SaveButton()->click();
                QVERIFY2(QTest::qWaitFor([&] { return save.Done(); }, 10000),
                         qPrintable(save.texts.empty() ? QString("no box") : save.texts.back()));
                QVERIFY(!relay.Answered());
                QCOMPARE(notes, std::vector<QString>{after ? answerNote : loginNote});
                QCOMPARE(save.captions, std::vector<QString>{writeCaption});
                QCOMPARE(save.texts, std::vector<QString>{after ? saveToldAtAnswer : saveToldAtLogin});
                QVERIFY(allQuick());
                // The dialog stays with the user's list, to be saved again.
                QVERIFY(users.isVisible());
                QVERIFY(users.SaveButton()->isEnabled());
                QCOMPARE(app->Acl().m_arrUsers.size(), size_t(1));
                relay.Answer();
            }
            relay.Arm("");
            QCOMPARE(QueryText(*conn, "SELECT acl FROM config"), aclBefore);
            // Left with the host silent: the list as the dialog began with it, nobody added.
            {
                HostRescue rescue(relay);
                fresh();
                relay.FreezeAll();
                ModalAnswerer leave;
                leave.Then(cancelWait(false)).Then(boxTold);
                users.CancelButton()->click();
                QVERIFY(QTest::qWaitFor([&] { return leave.Done(); }, 10000));
                QVERIFY(!relay.Answered());
                QCOMPARE(leave.captions, std::vector<QString>{readCaption});
                QCOMPARE(leave.texts, std::vector<QString>{lookTold});
                QVERIFY(allQuick());
                QVERIFY(!users.isVisible());
                QVERIFY(app->Acl().m_arrUsers.empty());
                relay.Answer();
            }
        }
        relay.Arm("");

        // 4. The equipment page: a row opened with the host silent before the wait window, and a
        // port checked with the host silent after it.
        auto* equipment = dynamic_cast<CDlgEquipment*>(Navigate(1)->CurrentPage());
        QVERIFY(equipment);
        CGrid* grid = equipment->Grid();
        QTRY_COMPARE(grid->ItemCount(), 3);
        {
            HostRescue rescue(relay);
            fresh();
            relay.FreezeAll();
            ModalAnswerer open;
            open.Then(cancelWait(false)).Then(boxTold);
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(1, 0)).center());
            QVERIFY(QTest::qWaitFor([&] { return open.Done(); }, 10000));
            QVERIFY(!relay.Answered());
            QCOMPARE(notes, std::vector<QString>{loginNote});
            QCOMPARE(open.captions, std::vector<QString>{readCaption});
            QCOMPARE(open.texts, std::vector<QString>{lookTold});
            QVERIFY(allQuick());
            // Nothing of the row is shown that was not read.
            QVERIFY(!equipment->FindProperty(U("Порт")));
            relay.Answer();
        }
        relay.Arm("");
        {
            // The host answering: the row opens, its terminal list read (no window, however slow a
            // loaded machine makes the read).
            SetTimeout("manager.wait_note", 600000);
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            grid->SelectRow(0);
            QTest::qWait(50);
            grid->SelectRow(1);
            QTRY_COMPARE(equipment->RowBuffer().eqId, 32);
            SetTimeout("manager.wait_note", 300);
            QCOMPARE(none.Answered(), 0);
        }
        QVERIFY(equipment->FindProperty(U("Платежный терминал"))->m_arrChoices.contains(U("[ID = 33] ПТ \"TR-POS32\"")));
        {
            HostRescue rescue(relay);
            fresh();
            relay.Arm(portCheck);
            QString portShownUnderBox;
            ModalAnswerer check;
            check.Then(cancelWait(true)).Then([&](QWidget* m) {
                // Behind the box the port is shown as stored already.
                portShownUnderBox = equipment->FindProperty(U("Порт"))->FormatValue();
                // Timed before the screenshots, whose own time is not the wait's.
                tookToCancel.push_back(clock.elapsed());
                SaveScreenshotsOverFrame(app->MainFrame(), {m}, "equipment_port_check_silent_host");
                Press(m, QMessageBox::Ok);
            });
            CPropListItem* port = equipment->FindProperty(U("Порт"));
            QVERIFY(port);
            port->ParseValue("COM3");
            emit equipment->PropertyList()->Notify(PLN_VALUECHANGED, port->GetValuePtr());
            QVERIFY(QTest::qWaitFor([&] { return check.Done(); }, 10000));
            QVERIFY(!relay.Answered());
            QCOMPARE(notes, std::vector<QString>{answerNote});
            QCOMPARE(check.captions, std::vector<QString>{readCaption});
            QCOMPARE(check.texts, std::vector<QString>{lookTold});
            QVERIFY(allQuick());
            // The change is not taken: the port as stored, nothing pending.
            QCOMPARE(std::string(equipment->RowBuffer().portNumber), std::string("COM4"));
            QCOMPARE(portShownUnderBox, QString("COM4"));
            QVERIFY(!equipment->HasPendingEdits());
            relay.Answer();
        }
        relay.Arm("");
        QCOMPARE(QueryText(*conn, "SELECT portNumber FROM equipment WHERE eqId = 32"), std::string("COM4"));
    }

    // A report and the find dialog's search read the database off the interface thread too, on
    // connections of their own: the report's rows window by window (more than one window here)
    // into a file of its own before anything is drawn, the search's list as the grid reads it.
    // With the host silent as a whole before the wait window (the read's login waits) or after it
    // (its statement went out), the window shows, Отмена ends the wait within a second with the
    // look-up's box, and nothing of the report is shown or printed (no preview, no PDF file); the
    // find dialog keeps its text, its list and its current row. Once the host answers, the report
    // holds every stored row in order and the find finds the row. Before, each read waited in the
    // driver on the interface thread until the host answered.
    void aHostGoneSilentNeverHoldsAReportOrTheFind() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        constexpr int kGoods = 1230;  // three of the report's windows of 500 rows
        QVERIFY(FillGoods(kGoods));
        QVERIFY(Run("UPDATE plu SET pluName = CASE CAST(plu AS INTEGER) % 3 WHEN 0 THEN "
                    "'Кефир 0,5% «Домик в деревне» 900 г, партия ' WHEN 1 THEN "
                    "'Сыр «Российский» 50%, головка 2,5 кг, партия ' ELSE "
                    "'Хлеб «Бородинский» нарезка 400 г, партия ' END || plu"));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), kGoods);
        const auto [place, loginNote, answerNote, lookTold, readCaption] = Texts();
        // The third window of the report's read seeks past the 1000th row in the list's order: its
        // code is in that statement alone.
        const std::string thirdWindow = Text("SELECT plu FROM plu ORDER BY length(plu), plu LIMIT 1 OFFSET 999");
        QVERIFY(!thirdWindow.empty());
        const QString shownName = grid->ShownText(5, CDlgPlu::kColName);
        QVERIFY(shownName.contains(U(", партия ")));

        std::vector<QString> notes;
        std::vector<qint64> tookToCancel;
        QElapsedTimer clock;
        // The host goes silent as a whole, before the wait window or once the marked statement went out.
        const auto silence = [&](bool after) {
            if (after) QVERIFY(QTest::qWaitFor([&] { return relay.Stalled(); }, ScaledMs(5000)));
            relay.FreezeAll();
        };
        // With the host silent after the marked statement, the wait that is up once it stalled is
        // given up: a loaded machine may have shown it for a read before (longer than
        // manager.wait_note), and one window stays up over the reads after it.
        const auto stalledWait = [&](bool after) {
            return std::make_unique<WaitCanceller>([&relay, after] { return after && relay.Stalled(); },
                                                   [&](QProgressDialog* wait) {
                                                       relay.FreezeAll();
                                                       notes.push_back(wait->labelText());
                                                       clock.start();
                                                   });
        };
        // under: the windows the shot shows beneath the wait window or the box.
        const auto cancelWait = [&](QWidget* m, bool after, const QString& shot, QList<QWidget*> under = {}) {
            auto* wait = qobject_cast<QProgressDialog*>(m);
            if (!wait) return Unexpected(m);
            silence(after);
            // The window follows the wait: shown during a slow login, it names the answer once
            // the statement went out.
            if (after) (void)QTest::qWaitFor([&] { return wait->labelText() == answerNote; }, ScaledMs(5000));
            notes.push_back(wait->labelText());
            if (!shot.isEmpty()) SaveScreenshotsOverFrame(app->MainFrame(), under << m, shot);
            clock.start();
            wait->cancel();
        };
        const auto boxTold = [&](QWidget* m, const QString& shot, QList<QWidget*> under = {}) {
            tookToCancel.push_back(clock.elapsed());
            if (!shot.isEmpty()) SaveScreenshotsOverFrame(app->MainFrame(), under << m, shot);
            Press(m, QMessageBox::Ok);
        };
        const auto quick = [&] {
            return tookToCancel.size() == 1 && ToldAtOnce(tookToCancel.front());
        };
        const auto maker = [page](QPaintDevice* device) { return page->MakeReport(device); };
        const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_pages_output");
        QDir().mkpath(dir);

        for (const bool after : {false, true}) {
            const QString when = after ? "after" : "before";
            // The preview: the wait window over the main window, Отмена, the box; no preview.
            notes.clear(), tookToCancel.clear();
            {
                HostRescue rescue(relay);
                if (after) relay.Arm(thirdWindow);
                else relay.FreezeAll();
                bool previewed = false;
                const auto stalled = stalledWait(after);
                ModalAnswerer preview;
                if (after)
                    preview.LetGo(WaitCanceller::IsWait);
                else
                    preview.Then([&](QWidget* m) { cancelWait(m, false, "report_wait_silent_host"); });
                preview.Then([&](QWidget* m) { boxTold(m, after ? "" : "report_given_up_box"); })
                    .Then([&](QWidget* m) {
                        previewed = true;
                        Unexpected(m);
                    });
                RunReportJob(app->MainFrame(), maker, true);
                QTest::qWait(100);
                QVERIFY2(!relay.Answered(), qPrintable(when));
                QCOMPARE(preview.Answered(), after ? 1 : 2);
                QCOMPARE(stalled->Cancelled(), after);
                QVERIFY(!previewed);
                QCOMPARE(notes, std::vector<QString>{after ? answerNote : loginNote});
                QCOMPARE(preview.texts, std::vector<QString>{lookTold});
                QCOMPARE(preview.captions, std::vector<QString>{readCaption});
                QVERIFY2(quick(), qPrintable(QString::number(tookToCancel.empty() ? -1 : tookToCancel.front())));
                // The list shows the rows it showed, and takes a click, the host still silent.
                QCOMPARE(grid->ShownText(5, CDlgPlu::kColName), shownName);
                QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(3, 0)).center());
                QCOMPARE(grid->CurrentRow(), 3);
                relay.Answer();
            }
            // Printed to a file: given up, no file is left.
            relay.Arm("");
            notes.clear(), tookToCancel.clear();
            {
                HostRescue rescue(relay);
                if (after) relay.Arm(thirdWindow);
                else relay.FreezeAll();
                const QString pdf = dir + "/report_given_up_" + when + ".pdf";
                QFile::remove(pdf);
                const auto stalled = stalledWait(after);
                ModalAnswerer wait;
                if (after)
                    wait.LetGo(WaitCanceller::IsWait);
                else
                    wait.Then([&](QWidget* m) { cancelWait(m, false, ""); });
                QString error, told;
                try {
                    PrintReportToPdf(maker, pdf, &error);
                } catch (const CReadGivenUp& e) {
                    tookToCancel.push_back(clock.elapsed());
                    told = QString::fromStdString(Cp1251ToUtf8(e.what()));
                }
                QVERIFY(!relay.Answered());
                QCOMPARE(wait.Answered(), after ? 0 : 1);
                QCOMPARE(stalled->Cancelled(), after);
                QCOMPARE(told, lookTold);
                QVERIFY(quick());
                QVERIFY(!QFile::exists(pdf) || QFileInfo(pdf).size() == 0);
                relay.Answer();
            }
            relay.Arm("");
        }

        // The host answers: every stored row, in the list's order, on pages of their own.
        const QString printed = PrintedText(page, "report_after_silent_host", true);
        int listed = 0;
        for (const QString& line : printed.split('\n'))
            if (line.contains(U(", партия "))) ++listed;
        QCOMPARE(listed, kGoods);
        const auto nameAt = [&](int row) {
            return QString::fromStdString(
                    Text("SELECT pluName FROM plu ORDER BY length(plu), plu LIMIT 1 OFFSET " + std::to_string(row)));
        };
        for (int row : {0, 499, 500, 999, 1000, kGoods - 1})
            QVERIFY2(printed.contains(nameAt(row) + '\n'), qPrintable(QString::number(row)));
        QVERIFY(printed.indexOf(nameAt(499) + '\n') < printed.indexOf(nameAt(500) + '\n'));
        QProcess pages;
        pages.start(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"),
                                                  QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"),
                                                  QStringLiteral("2"), dir + "/report_after_silent_host.pdf",
                                                  dir + "/report_after_silent_host_page"});
        pages.waitForFinished(30000);
        // And its preview, drawn from the rows read once.
        {
            ModalAnswerer preview;
            // Its reads may outlast manager.wait_note on a loaded machine: that window ends by itself.
            preview.LetGo(WaitCanceller::IsWait).Then([&](QWidget* m) {
                if (!qobject_cast<QPrintPreviewDialog*>(m)) return Unexpected(m);
                SaveScreenshotsOverFrame(app->MainFrame(), {m}, "report_preview_after_silent_host");
                qobject_cast<QDialog*>(m)->reject();
            });
            RunReportJob(app->MainFrame(), maker, true);
            QCOMPARE(preview.Answered(), 1);
        }

        // The find dialog: by code, "12" typed; then "5" more with the host silent before the wait
        // window and after it. Given up, the text, the list and its current row stay.
        relay.Arm("");
        notes.clear(), tookToCancel.clear();
        bool kept = true;
        int keptCount = -1, keptRow = -1;
        QString keptText, keptCode;
        ModalAnswerer find;
        HostRescue rescue(relay);
        CDlgPluFind* dlg = nullptr;
        // The reads of an answering host (those that open the dialog, the searches typed while it
        // answers) may outlast manager.wait_note on a loaded machine: those windows end by
        // themselves. Only the host silenced here has its wait window answered.
        bool silent = false;
        find.LetGo([&silent](QWidget* m) { return !silent && WaitCanceller::IsWait(m); });
        find.Then([&](QWidget* m) {
                dlg = As<CDlgPluFind>(m);
                if (!dlg) return;
                TypeText(dlg->SearchEdit(), U("12"));
                QTRY_VERIFY(dlg->Grid()->ItemCount() > 10);
                dlg->Grid()->SelectRow(3);
                keptCount = dlg->Grid()->ItemCount();
                keptRow = dlg->Grid()->CurrentRow();
                keptCode = dlg->Grid()->CellText(3, 1);
                for (const bool after : {false, true}) {
                    tookToCancel.clear();
                    silent = true;
                    if (after) relay.Arm("^125.*$");  // the search's pattern as the statement carries it
                    else relay.FreezeAll();
                    TypeText(dlg->SearchEdit(), U("5"));
                    QTest::qWait(50);
                    kept = kept && dlg->SearchEdit()->text() == U("12") && dlg->Grid()->ItemCount() == keptCount &&
                           dlg->Grid()->CurrentRow() == keptRow && dlg->Grid()->ShownText(3, 1) == keptCode && quick();
                    relay.Answer();
                    relay.Arm("");
                    silent = false;
                }
                keptText = dlg->SearchEdit()->text();
                TypeText(dlg->SearchEdit(), U("5"));
                QTRY_VERIFY(dlg->Grid()->ItemCount() > 0);
                SaveScreenshot(dlg, "find_after_silent_host");
                QTest::keyClick(dlg->SearchEdit(), Qt::Key_Return);
            })
            .Then([&](QWidget* m) { cancelWait(m, false, "find_wait_silent_host", {dlg}); })
            .Then([&](QWidget* m) { boxTold(m, "find_given_up_box", {dlg}); })
            .Then([&](QWidget* m) { cancelWait(m, true, ""); })
            .Then([&](QWidget* m) { boxTold(m, ""); });
        page->Button(CDlgList::kFind)->click();
        QVERIFY(QTest::qWaitFor([&] { return find.Done(); }, 20000));
        QCOMPARE(find.Answered(), 5);
        QCOMPARE(notes, (std::vector<QString>{loginNote, answerNote}));
        QCOMPARE(find.texts, (std::vector<QString>{lookTold, lookTold}));
        QCOMPARE(find.captions, (std::vector<QString>{readCaption, readCaption}));
        QVERIFY(kept);
        QCOMPARE(keptText, U("12"));
        // The row found is the page's current row.
        QVERIFY(grid->CellText(grid->CurrentRow(), CDlgPlu::kColCode).startsWith(U("125")));
    }

    // A page's look at its current row when the list's window does not hold it (the events
    // page's row, whether it offers Просмотр, and the receipt Просмотр opens; the equipment page's
    // pane after the list scrolled off its row), over a host gone silent as a whole: each read
    // waits off the interface thread, past manager.wait_note a window with Отмена shows, Отмена
    // frees the window within a second with "Чтение отменено", and the step is not taken (no
    // Просмотр, no receipt view, an empty pane, nothing written). The host silent before the wait
    // window (the read's login waits) and after it (its statement went out). Once the host
    // answers, the pages show what is stored. Before, the events page's and the equipment page's
    // look read on the page's own connection, on the interface thread, until the host answered,
    // and a receipt given up opened empty under the list's box.
    void aHostGoneSilentNeverHoldsAPagesLookAtItsRow() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        const std::string me = std::to_string(app->Config().serverId);
        // 400 receipts of one register today, each with its number, and the lines of one of them.
        QVERIFY(InsertRow(*conn, "equipment", {{"serverId", me}, {"prim", "'касса 1, зал самообслуживания'"}}));
        const std::string eq = QueryText(*conn, "SELECT eqId FROM equipment WHERE serverId = " + me);
        const QDateTime at(QDate::currentDate(), QTime(12, 30, 15));
        QVERIFY(Fill("INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber)",
                     "SELECT 3, " + Stamp(at) + ", " + eq + ", '0012345678', CAST(100000 + i AS VARCHAR(20))", 400));

        const auto [place, loginNote, answerNote, lookTold, readCaption] = Texts();
        SilentWaits waits{relay, app->MainFrame()};
        const auto clickRow = [](CGrid* grid, int row) {
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(row, 0)).center());
        };
        // Scrolled to the middle with the host silent: the rows shown are not read ("…").
        const auto scrolledOff = [](CGrid* grid) {
            grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum() / 2);
            grid->grab();
            const int top = grid->rowAt(0);
            return top > 100 && grid->ShownText(top + 1, 0) == CGridModel::kRowComing ? top + 1 : -1;
        };

        // 1. The events page: a click on a row not read, the host silent before the wait window.
        CViewForm* view = Navigate(kNavHistory);
        view->SelectTab(CViewHistory::kEvents);
        auto* events = dynamic_cast<CDlgEvents*>(view->Pages()[CViewHistory::kEvents]);
        QVERIFY(events);
        CGrid* grid = events->Grid();
        QCOMPARE(grid->ItemCount(), 400);
        int row = -1;
        {
            HostRescue rescue(relay);
            waits.Fresh();
            relay.FreezeAll();
            row = scrolledOff(grid);
            QVERIFY(row > 0);
            ModalAnswerer look;
            look.Then(waits.Cancel(false, "events_look_wait_silent_host")).Then(waits.Told("events_look_box_silent_host"));
            clickRow(grid, row);
            QVERIFY(waits.GivenUp(look, 2, loginNote, readCaption, lookTold));
            QCOMPARE(grid->CurrentRow(), row);
            // Nothing read, nothing offered.
            QVERIFY(events->ViewButton()->isHidden());
            relay.Answer();
        }
        // The host answers: the row is read as it is chosen, and offers its receipt.
        relay.Arm("");
        {
            SetTimeout("manager.wait_note", 600000);
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            grid->SelectRow(250);
            QTRY_VERIFY(!events->ViewButton()->isHidden());
            SetTimeout("manager.wait_note", 300);
            QCOMPARE(none.Answered(), 0);
        }
        // The lines of that row's receipt.
        const std::string ticket = grid->CellText(250, 5).section(U("№ "), 1).trimmed().toStdString();
        QVERIFY(!ticket.empty());
        QVERIFY(Run("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, department, "
                    "ticketNumber) VALUES (" + eq + ", " + Stamp(at) + ", '', '4607001771234', 1249.90, 2.125, 2656.04, 1, 3, '" +
                    ticket + "'), (" + eq + ", " + Stamp(at) + ", '', '2000000012345', 89.5, 1, 89.5, 1, 3, '" + ticket + "')"));
        // 2. Просмотр, the host silent after the wait window, at the receipt's lines: no view opens.
        {
            HostRescue rescue(relay);
            waits.Fresh();
            relay.Arm("\"hdate\"");
            ModalAnswerer open;
            open.Then(waits.Cancel(true, "events_receipt_wait_silent_host"))
                .Then(waits.Told("events_receipt_box_silent_host"))
                .Then([](QWidget* m) { Unexpected(m); });
            events->ViewButton()->click();
            QVERIFY(waits.GivenUp(open, 2, answerNote, readCaption, lookTold));
            relay.Answer();
        }
        relay.Arm("");
        {
            // The host answers: the lines are read without a wait window, however slow the machine.
            SetTimeout("manager.wait_note", 600000);
            ModalAnswerer show;
            int lines = -1;
            QString code;
            show.Then([&](QWidget* m) {
                auto* receipt = As<CDlgTicketView>(m);
                if (!receipt) return;
                lines = receipt->Grid()->ItemCount();
                code = receipt->Grid()->CellText(0, 0);
                receipt->reject();
            });
            events->ViewButton()->click();
            SetTimeout("manager.wait_note", 300);
            QCOMPARE(show.Answered(), 1);
            QCOMPARE(lines, 2);
            QCOMPARE(code, QString("4607001771234"));
        }

        // 3. The equipment page: its pane on a row the list then scrolled off; a change made with
        // the host silent before the wait window.
        QVERIFY(Fill("INSERT INTO equipment (serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber, "
                     "compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId, "
                     "lockNal, prim)",
                     "SELECT " + me + ", '', 1, 0, 1, 0, 0, '', '', 'COM' || CAST(i % 8 + 1 AS VARCHAR(10)), 9600, 0, 8, 0, 0, "
                     "'', 0, 0, 0, 'касса ' || CAST(i AS VARCHAR(10)) || ', торговый зал №2, линия у входа'", 300));
        auto* equipment = dynamic_cast<CDlgEquipment*>(Navigate(1)->CurrentPage());
        QVERIFY(equipment);
        grid = equipment->Grid();
        QTRY_COMPARE(grid->ItemCount(), 301);
        grid->SelectRow(250);
        QTRY_VERIFY(equipment->FindProperty(U("Примечание")));
        const long long shown = equipment->RowBuffer().eqId;
        const std::string primStored = QueryText(*conn, "SELECT prim FROM equipment WHERE eqId = " + std::to_string(shown));
        {
            HostRescue rescue(relay);
            waits.Fresh();
            relay.FreezeAll();
            QVERIFY(scrolledOff(grid) > 0);
            ModalAnswerer change;
            bool emptyUnderBox = false;
            change.Then(waits.Cancel(false, "equipment_look_wait_silent_host")).Then([&](QWidget* m) {
                emptyUnderBox = !equipment->FindProperty(U("Примечание"));
                waits.Told("equipment_look_box_silent_host")(m);
            });
            CPropListItem* prim = equipment->FindProperty(U("Примечание"));
            QVERIFY(prim);
            prim->ParseValue(U("касса сменена, склад"));
            emit equipment->PropertyList()->Notify(PLN_VALUECHANGED, prim->GetValuePtr());
            QVERIFY(waits.GivenUp(change, 2, loginNote, readCaption, lookTold));
            // The change is not taken: the pane is empty (behind the box already), nothing pending.
            QVERIFY(emptyUnderBox);
            QVERIFY(!equipment->FindProperty(U("Примечание")));
            QVERIFY(!equipment->HasPendingEdits());
            relay.Answer();
        }
        relay.Arm("");
        QCOMPARE(QueryText(*conn, "SELECT prim FROM equipment WHERE eqId = " + std::to_string(shown)), primStored);
        grid->SelectRow(249);
        grid->SelectRow(250);
        QTRY_COMPARE(equipment->RowBuffer().eqId, shown);
        QCOMPARE(equipment->FindProperty(U("Примечание"))->FormatValue(), QString::fromStdString(Cp1251ToUtf8(primStored)));
    }

    // A save over a row another workplace changed, the host silent as a whole when the row-changed
    // box is answered Да: the row is looked at again only when the list's window no longer holds
    // it, and then off the interface thread, past manager.wait_note with its window and Отмена.
    // Given up, the look's box comes with the host still silent, nothing is written, the dialog
    // opens again with what the user typed, and once the host answers Обновить shows the price the
    // other workplace stored. The window held, nothing is read: the wait is the write's own, and
    // its box says so. A repaint never moves the window while a box is up (the view's reads wait
    // for the windows over it), so the test moves it through the rowset, as a read of another
    // window would. Before, the look read on the page's connection on the interface thread until
    // the host answered.
    void aHostGoneSilentAfterTheRowChangedBoxNeverHoldsTheWindow() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        InstallQtTranslations();   // the box's buttons as the program names them (Да, Нет)
        const int goods = 300;
        QVERIFY(FillGoods(goods));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), goods);
        const WaitTexts t = Texts();
        struct Case {
            const char* how;
            bool moved;          // the window moved off the row while the box was up
            int row;
            double elsewhere;    // the price the other workplace saves
            QString caption, told, shot;
        };
        const Case cases[] = {
            {"window moved", true, 1, 7, t.readCaption, t.lookTold, "row_changed_look"},
            {"window held", false, 2, 8, U("Запись отменена"),
             U("Ожидание базы данных отменено: подключение к ней не завершено. Ничего не записано."), {}},
        };
        const auto painted = [&] { return Painted(grid); };
        for (const Case& c : cases) {
            relay.Answer();
            relay.Arm("");
            page->Button(CDlgList::kRefresh)->click();
            grid->scrollToTop();
            QVERIFY2(painted(), c.how);
            const QString code = grid->CellText(c.row, CDlgPlu::kColCode).trimmed();
            const std::string byCode = " FROM plu WHERE plu = '" + code.toStdString() + "'";
            QString typedKept;
            bool heldAtAnswer = true, silentAtBox = false;
            {
                HostRescue rescue(relay);
                SilentWaits waits{relay, app->MainFrame()};
                ModalAnswerer edit;
                // The host answers the reads that open the dialog.
                const EarlyWaits early(edit);
                edit.Then(early.Opened([&](QWidget* w) {
                        auto* dlg = As<CDlgPluEdit>(w);
                        if (!dlg) return;
                        // Another workplace saves the row's price meanwhile.
                        std::unique_ptr<CGridRowset> rs = std::make_unique<CTablePlu>(*conn);
                        QVERIFY(SaveElsewhere(*rs, CTablePlu::kPlu, code, [&](RowValues& slot) {
                            slot[CTablePlu::kPrice].d = c.elsewhere;
                            if (slot[CTablePlu::kDiscount].null) slot[CTablePlu::kDiscount].d = -200;
                        }));
                        Type(dlg->Field("edit1076"), "9");
                        QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
                    }))
                    .Then([&](QWidget* w) {
                        if (c.moved) grid->Rowset()->FetchWindow(goods - 1);
                        heldAtAnswer = grid->Rowset()->HeldIndex(c.row) >= 0;
                        relay.FreezeAll();
                        Press(w, QMessageBox::Yes);
                    })
                    .Then(waits.Cancel(false, c.shot.isEmpty() ? QString() : c.shot + "_wait_silent_host"))
                    .Then([&](QWidget* w) {
                        // Nothing but Отмена ended the wait. The host answers now: what comes after
                        // the box (the list read again after a write) reads without a window.
                        silentAtBox = !relay.Answered();
                        SetTimeout("manager.wait_note", 600000);
                        relay.Answer();
                        waits.Told(c.shot.isEmpty() ? QString() : c.shot + "_box_silent_host")(w);
                    })
                    .Then([&](QWidget* w) {
                        // The edit goes on with the user's price, to be saved again or left.
                        auto* dlg = As<CDlgPluEdit>(w);
                        typedKept = dlg->Field("edit1076")->text();
                        dlg->reject();
                    })
                    .Then([](QWidget* m) { Unexpected(m); });
                grid->SelectRow(c.row);
                page->Button(CDlgList::kEdit)->click();
                QVERIFY2(QTest::qWaitFor([&] { return edit.Answered() >= 5; }, ScaledMs(20000)), c.how);
                QTest::qWait(200);
                QVERIFY2(edit.Answered() == 5, c.how);
                QCOMPARE(heldAtAnswer, !c.moved);
                QVERIFY2(silentAtBox, c.how);
                QCOMPARE(waits.notes, std::vector<QString>{t.loginNote});
                QCOMPARE(edit.captions.at(1), c.caption);
                QCOMPARE(edit.texts.at(1), c.told);
                QVERIFY2(waits.AllQuick(), c.how);
                SetTimeout("manager.wait_note", 2000);
            }
            QCOMPARE(typedKept, QString("9"));
            QCOMPARE(std::stod(QueryText(*conn, "SELECT price" + byCode)), c.elsewhere);
            page->Button(CDlgList::kRefresh)->click();
            grid->scrollToTop();
            QVERIFY2(painted(), c.how);
            QCOMPARE(grid->ShownText(c.row, CDlgPlu::kColPrice).trimmed(), QString::number(c.elsewhere, 'f', 2));
        }
    }

    // The users list read at the start, before the main window: off the interface thread, with the
    // wait window and Отмена once the host goes silent; given up, the manager does not start (a
    // list not read is never taken as an empty one, which gives every right) and its box says so.
    // Once the host answers, the manager starts with the stored users, the guest without rights.
    // Before, the read waited on the interface thread until the host answered.
    void aHostGoneSilentAtTheUsersListLeavesTheManagerUnstarted() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        {
            CRavlAcl acl;
            CRavlUser user;
            user.m_strName = u"Старший кассир Иванова Мария Петровна";
            user.m_strPassword = u"kassa7";
            acl.m_arrUsers.push_back(user);
            CConfigAclStorage storage(*conn);
            QVERIFY(acl.SaveAcl(storage));
        }
        const QString place = DatabaseShown();
        app.reset();
        QVERIFY(!QApplication::activeModalWidget());
        {
            HostRescue rescue(relay);
            relay.Arm("SELECT acl FROM");
            SilentWaits waits{relay, nullptr};
            ModalAnswerer start;
            start.Then(waits.Cancel(true, "users_list_start_wait")).Then(waits.Told("users_list_start_box"));
            app = std::make_unique<CRavlManagerApp>();
            QVERIFY(!app->InitInstance({}));
            QVERIFY(!app->MainFrame());
            QVERIFY(waits.GivenUp(start, 2, U("Ожидание ответа базы данных…\n") + place, U("Чтение отменено"),
                                  U("Ожидание базы данных отменено до её ответа.\n"
                                    "Список пользователей не прочитан: программа не запущена.")));
            relay.Answer();
        }
        relay.Arm("");
        app.reset();
        app = std::make_unique<CRavlManagerApp>();
        QVERIFY(app->InitInstance({}));
        QCOMPARE(app->Acl().m_arrUsers.size(), size_t(1));
        QVERIFY(app->CurrentUser().m_strName != u"Тарвис");
    }

    // A settings save stored on this computer while its server cannot be reached writes the
    // config row the writes' way: past manager.wait_note a window with Отмена, which frees the
    // window within a second once the host went silent at the row's write, with its one box;
    // nothing is written, the page keeps the typed value to be saved again, and once the host
    // answers that save stores it. Before, the row was written in the store step under the busy
    // pointer without a window, until its connection was cut after sql.connect_try.
    void aHostGoneSilentAtALocalSettingsSaveLeavesItUnwritten() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        const QString place = DatabaseShown();
        auto* settings = dynamic_cast<CDlgConfig*>(Navigate(0)->CurrentPage());
        QVERIFY(settings);
        const int daysRow = DaysRow(settings);
        QVERIFY(daysRow >= 0);
        const std::string daysStored = QueryText(*conn, "SELECT historyDays FROM config");
        const QString typedDays = daysStored == "61" ? "62" : "61";
        CPropListItem* days = settings->List()->Item(daysRow);
        days->ParseValue(typedDays);
        emit settings->List()->Notify(PLN_VALUECHANGED, days->GetValuePtr());
        QVERIFY(settings->ApplyButton()->isEnabled());
        {
            HostRescue rescue(relay);
            relay.Arm("UPDATE ");
            SilentWaits waits{relay, app->MainFrame()};
            ModalAnswerer save;
            save.Then(waits.Cancel(true, "settings_local_save_wait_silent_host"))
                .Then(waits.Told("settings_local_save_box_silent_host"))
                .Then([](QWidget* m) { Unexpected(m); });
            settings->ApplyButton()->click();
            QVERIFY(waits.GivenUp(save, 2, U("Ожидание ответа базы данных…\n") + DatabaseShown(), U("Запись отменена"),
                                  U("Ожидание базы данных отменено до её ответа. Ничего не записано.")));
            // The edit stays on the page, to be saved again.
            QVERIFY(settings->ApplyButton()->isEnabled());
            QCOMPARE(settings->List()->Item(daysRow)->FormatValue(), typedDays);
            relay.Answer();
        }
        relay.Arm("");
        QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), daysStored);
        // The host answers: the same save stores it, with no box (nor the wait's window on a
        // loaded machine).
        {
            SetTimeout("manager.wait_note", 600000);
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            settings->ApplyButton()->click();
            QTest::qWait(100);
            SetTimeout("manager.wait_note", 2000);
            QCOMPARE(none.Answered(), 0);
        }
        QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), typedDays.toStdString());
        QVERIFY(!settings->ApplyButton()->isEnabled());
        QCOMPARE(settings->List()->Item(daysRow)->FormatValue(), typedDays);
    }

    // A view shown for the first time reads its pages' lists (and their device lists) as one step
    // under one wait window, through clicks on the navigation list: goods (five pages), sales and
    // clients. A slow host that answers, each read longer than manager.wait_note: the window shows
    // once, stays over every read, and goes; no box; every page shows its stored rows. The host
    // slow, then silent as a whole at a later page's read: Отмена on that one window, one box, no
    // other window; the pages read before show their rows. Silent from the switch on: one window,
    // one Отмена, one box. Given up, the pages not read are empty with nothing pending and the
    // view's tabs take clicks; once the host answers, «Обновить» reads each page and the switch
    // reads them all. Before, the slow host showed a window per read in turn (goods: seven).
    void aViewsFirstSwitchWaitsForItsPagesUnderOneWindow() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        QVERIFY(FillGoods(40));
        QVERIFY(FillGoodsRules());
        QVERIFY(Run("INSERT INTO markers (plu, mark1, mark2) VALUES ('100', 'M1-Ж', 'U1'), ('101', 'M22-Б', NULL)"));
        QVERIFY(FillClients(12));
        QVERIFY(FillClientRules());
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        const std::string today = Stamp({QDate::currentDate(), QTime(9, 30)});
        QVERIFY(FillHistory("SELECT " + eq[0] + ", " + today + ", '', CAST(i AS VARCHAR(18)), 10, 1, 10, 1, 1, 0, 0, 1, "
                                    "CAST(i AS VARCHAR(10)), 'ЗН1', ''",
                            25));
        QVERIFY(Fill("INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber)",
                     "SELECT 3, " + today + ", " + eq[0] + ", '0012345678', CAST(100000 + i AS VARCHAR(20))", 25));
        const auto [place, loginNote, answerNote, lookTold, readCaption] = Texts();
        const QString listTold = U("Ожидание базы данных отменено до её ответа: список не прочитан. «Обновить» прочитает его снова.");
        CMenuListBox* nav = app->MainFrame()->Navigation()->List();
        const auto show = [&](int item) {
            QTest::mouseClick(nav->viewport(), Qt::LeftButton, {}, nav->visualItemRect(nav->item(item)).center());
            return app->MainFrame()->RightView();
        };
        const auto clickTab = [](CViewForm* view, int tab) {
            QTabBar* bar = view->Tabs()->tabBar();
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center());
            return view->CurrentTab() == tab;
        };
        // The rows each page shows (-1: a page without a list).
        const auto rows = [](CViewForm* view) {
            std::vector<int> n;
            for (QWidget* page : view->Pages()) {
                auto* list = dynamic_cast<CDlgList*>(page);
                n.push_back(list && list->Grid() ? list->Grid()->ItemCount() : -1);
            }
            return n;
        };
        const auto text = [](const std::vector<int>& n) {
            QStringList l;
            for (int i : n) l << QString::number(i);
            return l.join(',');
        };
        // Given up, the pages from `unread` on are empty, nothing is pending anywhere, and the
        // view's tabs take clicks with the host still silent.
        const auto leftUsable = [&](CViewForm* view, const std::vector<int>& stored, size_t unread) {
            const std::vector<int> now = rows(view);
            for (size_t i = 0; i < now.size(); ++i)
                if (now[i] != (i < unread ? stored[i] : std::min(stored[i], 0))) return "rows " + text(now);
            for (QWidget* page : view->Pages())
                if (auto* edits = dynamic_cast<IPendingEdits*>(page); edits && edits->HasPendingEdits())
                    return QString("an edit pending");
            if (!clickTab(view, 1) || !clickTab(view, 0)) return QString("a tab not taken");
            return QString();
        };

        const struct {
            int item;
            const char* name;
            const char* late;   // the table a later page reads
            size_t lateTab;     // that page
        } views[] = {{kNavGoods, "goods", "discounts", CViewPlu::kDiscount},
                     {kNavHistory, "sales", "events", CViewHistory::kEvents},
                     {kNavClients, "clients", "clientDiscount", CViewClient::kClientDiscount}};
        for (const auto& v : views) {
            // What the pages show with the host answering at once.
            const std::vector<int> stored = rows(show(v.item));
            QVERIFY2(stored.at(0) > 0 && stored.at(v.lateTab) > 0, qPrintable(text(stored)));
            show(0);

            // 1. Slow: every piece the manager sends reaches the database 200 ms late, so each read
            // (a login, then its statements) takes longer than the window's 300 ms.
            {
                relay.Delay(200);
                WaitWindowsShown waits;
                if (v.item == kNavGoods)
                    waits.first = [&](QProgressDialog* m) { SaveScreenshotsOverFrame(app->MainFrame(), {m}, "view_switch_wait_slow_host"); };
                CViewForm* view = show(v.item);
                relay.Delay(0);
                QVERIFY(view);
                QCOMPARE(waits.shown, 1);
                QVERIFY2(waits.notes.front() == loginNote || waits.notes.front() == answerNote, qPrintable(waits.notes.front()));
                QCOMPARE(waits.boxes, std::vector<QString>{});
                QVERIFY(QTest::qWaitFor([] { return !QApplication::activeModalWidget(); }, ScaledMs(1000)));
                QCOMPARE(rows(view), stored);
            }
            show(0);

            // 2. Slow, then silent as a whole once the later page's statement went out: Отмена on
            // the window shown since the first read.
            {
                HostRescue rescue(relay);
                SilentWaits waits{relay, app->MainFrame()};
                waits.Fresh();
                relay.Arm(conn->Dialect().Table(v.late));
                relay.Delay(200);
                WaitWindowsShown shown(false);
                QTimer cut;
                QObject::connect(&cut, &QTimer::timeout, [&] {
                    if (!relay.Stalled()) return;
                    relay.FreezeAll();
                    relay.Delay(0);
                    auto* wait = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
                    if (!wait || wait->labelText() != answerNote) return;
                    cut.stop();
                    waits.Cancel(false, v.item == kNavGoods ? "view_switch_wait_silent_later" : "")(wait);
                });
                cut.start(20);
                ModalAnswerer given;
                given.Then([](QWidget* m) { QVERIFY(qobject_cast<QProgressDialog*>(m)); })
                    .Then(waits.Told(v.item == kNavGoods ? "view_switch_box_silent_later" : ""))
                    .Then([](QWidget* m) { Unexpected(m); });
                CViewForm* view = show(v.item);
                QVERIFY(view);
                QVERIFY(waits.GivenUp(given, 2, answerNote, readCaption, listTold));
                QCOMPARE(shown.shown, 1);
                const QString left = leftUsable(view, stored, v.lateTab);
                QVERIFY2(left.isEmpty(), qPrintable(left));
                QCOMPARE(given.Answered(), 2);
                QVERIFY(!relay.Answered());
                relay.Answer();
            }
            relay.Arm("");
            show(0);

            // 3. Silent before the first read's window: one Отмена gives the switch up.
            CViewForm* view = nullptr;
            {
                HostRescue rescue(relay);
                SilentWaits waits{relay, app->MainFrame()};
                waits.Fresh();
                relay.FreezeAll();
                const bool shot = v.item == kNavGoods;
                ModalAnswerer given;
                given.Then(waits.Cancel(false, shot ? "view_switch_wait_silent_host" : ""))
                    .Then(waits.Told(shot ? "view_switch_box_silent_host" : ""))
                    .Then([](QWidget* m) { Unexpected(m); });
                view = show(v.item);
                QVERIFY(view);
                QVERIFY(waits.GivenUp(given, 2, loginNote, readCaption, listTold));
                const QString left = leftUsable(view, stored, 0);
                QVERIFY2(left.isEmpty(), qPrintable(left));
                QCOMPARE(given.Answered(), 2);
                QVERIFY(!relay.Answered());
                relay.Answer();
            }
            relay.Arm("");
            // The host answers: «Обновить» reads each page, a switch all of them. No read waits
            // past the window's moment, made long here: what is waited for now is only slowness.
            SetTimeout("manager.wait_note", ScaledMs(10000));
            {
                WaitWindowsShown waits;
                for (size_t tab = 0; tab < view->Pages().size(); ++tab) {
                    auto* list = dynamic_cast<CDlgList*>(view->Pages()[tab]);
                    if (!list || !list->Grid() || !list->Grid()->Rowset()) continue;
                    QVERIFY(clickTab(view, int(tab)));
                    QTest::mouseClick(list->Button(CDlgList::kRefresh), Qt::LeftButton);
                    QCOMPARE(list->Grid()->ItemCount(), stored[tab]);
                }
                show(0);
                QCOMPARE(rows(show(v.item)), stored);
                QCOMPARE(waits.shown, 0);
                QCOMPARE(waits.boxes, std::vector<QString>{});
            }
            SetTimeout("manager.wait_note", 300);
            show(0);
        }
    }

    // A settings save that moves to another database (the server's name typed on the page), stored
    // on this computer while its server cannot be reached: that database's row is written off the
    // interface thread on a connection of its own, with the window and Отмена, its host silent as
    // a whole before the window (at the write's login) and after it (the statement out, the host
    // silent once the window shows): one box each, nothing written, the page keeps the typed
    // values; once the host answers, the same save stores the settings and the row, its host
    // going silent again after the row's commit held nothing. Before, the store step tried the
    // new login again under the busy pointer, with no window and no Отмена.
    void aHostGoneSilentAtASaveMovingToAnotherDatabaseLeavesItUnwritten() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(relay.Port() > 0);
        QVERIFY(Start(SqlBackend::PostgreSql));
        SetTimeout("manager.wait_note", 300);
        const std::string held = root->Path() + "/row_login_held";
        const auto disarm = qScopeGuard([&] {
            ArmFaultPoint("");
            std::remove(held.c_str());
        });
        const auto restore = AnswerAtEnd(relay);
        CRegConfig before;
        QVERIFY(before.Load());
        const std::string serverBefore = before.Get(CRegConfig::SQLServerName);
        // The same server's database reached through the relay: another database to the settings.
        const QString typedServer = QString("127.0.0.1,%1").arg(relay.Port());
        SqlSettings moved = app->Database()->Settings();
        moved.serverName = typedServer.toStdString();
        const QString place = QString::fromStdString(Cp1251ToUtf8(DatabasePlace(moved, SqlBackend::PostgreSql)));

        auto* settings = dynamic_cast<CDlgConfig*>(Navigate(0)->CurrentPage());
        QVERIFY(settings);
        CPropListBox* list = settings->List();
        const auto rowNamed = [&](const QString& name) -> CPropListItem* {
            for (int i = 0; i < list->RowCount(); ++i)
                if (CPropListItem* item = list->Item(i); item && item->m_strName == name) return item;
            return nullptr;
        };
        const auto typeInto = [&](CPropListItem* item, const QString& text) {
            list->scrollToItem(list->item(item->m_nPosition));
            const QRect r = list->visualItemRect(list->item(item->m_nPosition));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.topLeft() + QPoint(list->NameWidth() + 30, r.height() / 2));
            QTRY_VERIFY(list->EditBox()->isVisible());
            list->EditBox()->selectAll();
            TypeText(list->EditBox(), text);
            QTest::keyClick(list->EditBox(), Qt::Key_Return);
        };
        CPropListItem* server = rowNamed(U("Имя SQL сервера"));
        CPropListItem* days = rowNamed(U("Хранить историю продаж (дней)"));
        QVERIFY(server && days);
        const std::string daysStored = QueryText(*conn, "SELECT historyDays FROM config");
        const QString typedDays = daysStored == "61" ? "62" : "61";
        typeInto(server, typedServer);
        typeInto(days, typedDays);
        QCOMPARE(server->FormatValue(), typedServer);
        QCOMPARE(days->FormatValue(), typedDays);
        QTRY_VERIFY(settings->ApplyButton()->isEnabled());

        const auto isHeld = [&] { return QFile::exists(QString::fromStdString(held)); };
        const struct {
            const char* name;
            bool atLogin;   // silent before the window, as the row's connection logs in
            QString note, told;
        } cases[] = {
            {"login", true, U("Ожидание базы данных: подключение не завершено…\n") + place,
             U("Ожидание базы данных отменено: подключение к ней не завершено. Ничего не записано.")},
            {"answer", false, U("Ожидание ответа базы данных…\n") + place,
             U("Ожидание базы данных отменено до её ответа. Ничего не записано.")},
        };
        for (const auto& c : cases) {
            {
                HostRescue rescue(relay);
                SilentWaits waits{relay, app->MainFrame()};
                QTimer freeze;
                if (c.atLogin) {
                    // At the row's login the host stops as a whole, before any window.
                    ArmFaultPoint("manager.write_login=hold:" + held);
                    connect(&freeze, &QTimer::timeout, [&] {
                        if (!isHeld()) return;
                        freeze.stop();
                        relay.FreezeAll();
                        std::remove(held.c_str());
                    });
                    freeze.start(5);
                } else {
                    relay.Arm("UPDATE ");
                }
                ModalAnswerer save;
                save.Then(waits.Cancel(!c.atLogin, QString("settings_move_save_wait_%1").arg(c.name)))
                    .Then(waits.Told(QString("settings_move_save_box_%1").arg(c.name)))
                    .Then([](QWidget* m) { Unexpected(m); });
                QTest::mouseClick(settings->ApplyButton(), Qt::LeftButton);
                QVERIFY2(waits.GivenUp(save, 2, c.note, U("Запись отменена"), c.told), c.name);
                // The edit stays on the page, to be saved again.
                QVERIFY(settings->ApplyButton()->isEnabled());
                QCOMPARE(server->FormatValue(), typedServer);
                QCOMPARE(days->FormatValue(), typedDays);
                relay.Answer();
            }
            ArmFaultPoint("");
            JoinAbandonedWaits();
            relay.Arm("");
            QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), daysStored);
            CRegConfig stored;
            QVERIFY(stored.Load());
            QCOMPARE(stored.Get(CRegConfig::SQLServerName), serverBefore);
        }
        // The host answers: the same save stores the settings and that database's row (no window
        // for a loaded machine's slowness). The host goes silent again once the row is committed,
        // as the settings are judged: nothing waits for it there (the row's login was the trial
        // of the new login), and the settings are stored with the host still silent.
        SetTimeout("manager.wait_note", 600000);
        {
            HostRescue rescue(relay);
            const std::string judged = root->Path() + "/settings_judged";
            ArmFaultPoint("config.check=hold:" + judged);
            QTimer freeze;
            connect(&freeze, &QTimer::timeout, [&] {
                if (!QFile::exists(QString::fromStdString(judged))) return;
                freeze.stop();
                relay.FreezeAll();
                std::remove(judged.c_str());
            });
            freeze.start(5);
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            QTest::mouseClick(settings->ApplyButton(), Qt::LeftButton);
            QTest::qWait(100);
            QCOMPARE(none.Answered(), 0);
            QVERIFY(!freeze.isActive());
            QVERIFY(!relay.Answered());
            relay.Answer();
            ArmFaultPoint("");
        }
        QCOMPARE(QueryText(*conn, "SELECT historyDays FROM config"), typedDays.toStdString());
        CRegConfig stored;
        QVERIFY(stored.Load());
        QCOMPARE(QString::fromStdString(stored.Get(CRegConfig::SQLServerName)), typedServer);
        QVERIFY(!settings->ApplyButton()->isEnabled());
        QCOMPARE(server->FormatValue(), typedServer);
        QCOMPARE(days->FormatValue(), typedDays);
    }

    // A scroll past the rows read, over a host gone silent as a whole: the list scrolls on by the
    // bar, the wheel and the keys, the rows not read show "…", a click on a row is taken, and
    // Обновить waits with Отмена and its box; once the host answers, the rows scrolled to show
    // what is stored. Before, the paint read the rows on the page's connection and the window
    // stopped until the host answered.
    void aScrollOverASilentHostNeverHoldsTheWindow() {
        QREQUIRE_BACKEND(SqlBackend::PostgreSql);
        StallingRelay relay(qEnvironmentVariableIntValue("RAVLEN_PG_PORT"));
        QVERIFY(StartBehindRelay(relay));
        const auto restore = AnswerAtEnd(relay);
        const int goods = 3000;
        QVERIFY(FillGoods(goods));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), goods);
        const auto painted = [&] { return Painted(grid); };
        QVERIFY(painted());
        const auto storedName = [&](int row) {
            return QString::fromStdString(
                    Text("SELECT pluName FROM plu WHERE plu = '" + grid->ShownText(row, CDlgPlu::kColCode).toStdString() + "'"));
        };

        struct Move {
            const char* how;
            std::function<void()> scroll;
        };
        const std::vector<Move> moves = {
            {"bar", [&] { grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum() / 2); }},
            {"wheel", [&] {
                 const QPointF at(60, 60);
                 for (int i = 0; i < 80; ++i) {
                     QWheelEvent wheel(at, grid->viewport()->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton,
                                       Qt::NoModifier, Qt::NoScrollPhase, false);
                     QApplication::sendEvent(grid->viewport(), &wheel);
                 }
             }},
            {"keys", [&] {
                 grid->setFocus();
                 grid->SelectRow(grid->rowAt(0));
                 for (int i = 0; i < 20; ++i) QTest::keyClick(grid, Qt::Key_PageDown);
                 QTest::keyClick(grid, Qt::Key_End);
             }},
        };
        const QString listTold = U("Ожидание базы данных отменено до её ответа: список не прочитан. «Обновить» прочитает его снова.");
        for (const Move& m : moves) {
            relay.Answer();
            page->Button(CDlgList::kRefresh)->click();
            grid->scrollToTop();
            QVERIFY(painted());
            QCOMPARE(grid->ShownText(0, CDlgPlu::kColName), storedName(0));
            {
                HostRescue rescue(relay);
                relay.FreezeAll();
                m.scroll();
                grid->grab();
                QVERIFY2(grid->Fetching(), m.how);
                const int top = grid->rowAt(0);
                QVERIFY2(top > 200, qPrintable(QString::number(top)));
                QCOMPARE(grid->ShownText(top, CDlgPlu::kColName), CGridModel::kRowComing);
                // The window answers: a click on a row it shows is taken, the host still silent.
                const int other = top + 2;
                QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                                  grid->visualRect(grid->model()->index(other, 0)).center());
                QCOMPARE(grid->CurrentRow(), other);
                // Обновить waits off the interface thread, and its Отмена says the list was not read.
                QString note;
                ModalAnswerer refresh;
                refresh.Then([&](QWidget* w) {
                           auto* wait = qobject_cast<QProgressDialog*>(w);
                           if (!wait) return Unexpected(w);
                           note = wait->labelText();
                           if (QString(m.how) == QLatin1String("bar"))
                               SaveScreenshotsOverFrame(app->MainFrame(), {w}, "scroll_silent_host_wait");
                           wait->cancel();
                       })
                       .Then([&](QWidget* w) { Press(w, QMessageBox::Ok); });
                page->Button(CDlgList::kRefresh)->click();
                QVERIFY(QTest::qWaitFor([&] { return refresh.Done(); }, 10000));
                QVERIFY2(!relay.Answered(), m.how);
                QVERIFY2(note.startsWith(U("Ожидание базы данных: подключение не завершено…")), qPrintable(note));
                QCOMPARE(refresh.texts, std::vector<QString>{listTold});
                QCOMPARE(refresh.captions, std::vector<QString>{U("Чтение отменено")});
            }
            // The host answers: the rows scrolled to show what is stored.
            relay.Answer();
            page->Button(CDlgList::kRefresh)->click();
            QCOMPARE(grid->ItemCount(), goods);
            QVERIFY(painted());
            m.scroll();
            QVERIFY(painted());
            const int top = grid->rowAt(0), bottom = grid->rowAt(grid->viewport()->height() - 1);
            QVERIFY2(top > 200, qPrintable(QString::number(top)));
            for (int row : {top, bottom < 0 ? goods - 1 : bottom}) {
                QVERIFY(grid->ShownText(row, CDlgPlu::kColName) != CGridModel::kRowComing);
                QCOMPARE(grid->ShownText(row, CDlgPlu::kColName), storedName(row));
            }
        }
    }

    // The other writes of the manager wait for another connection's lock off the interface
    // thread the same way: the lists of a device (replaced by Выбрать все, marked by a filtered
    // Передать, emptied by Очистить), the label queue's Очистить, a service dialog's Установить
    // and the users' Сохранить. With the lock held (on SQLite the database's write lock, on
    // PostgreSQL the rows), the event loop turns under the busy pointer, the window says so, and
    // Отмена gives the write up at once with nothing of it stored; a dialog keeps what the user
    // typed. Once the lock is gone the same action writes. Before, each froze the window for the
    // lock (on SQLite up to sql.sqlite_busy, on PostgreSQL without bound).
    void everyWriteWaitingForAnotherConnectionsLockCanBeGivenUp_data() { SelectBackend(); }
    void everyWriteWaitingForAnotherConnectionsLockCanBeGivenUp() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        const auto restore = qScopeGuard([] { SetTimeout("manager.wait_note", 2000); });
        QVERIFY(FillGoods(5));
        QVERIFY(FillClients(10));   // client i has discount i
        const std::string server = std::to_string(app->Config().serverId);
        // A register (goods and clients lists), a label printer and an Aclas scale of this server.
        for (const auto& [eqId, eqType] : {std::pair{21, 1}, {22, 26}, {23, 61}})
            QVERIFY(Run("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, "
                        "factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, "
                        "paymTermId, videoTermId, lockNal, prim) VALUES (" +
                        std::to_string(eqId) + ", " + server + ", '', " + std::to_string(eqType) +
                        ", 0, 1, 0, 0, '', '', 'COM" + std::to_string(eqId) + "', 9600, 0, 8, 0, 0, '', 0, 0, 0, '')"));
        QVERIFY(Run("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (21, 1, '1', 0), (21, 2, '2', 0)"));
        QVERIFY(Run("INSERT INTO offlineclient (eqId, npp, code, flag) VALUES (21, 1, '1', 0), (21, 2, '2', 0), "
                    "(21, 3, '3', 0)"));
        QVERIFY(Run("INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (22, 1, '1', 'Хлеб 1', 1.5, 1), (22, 2, '2', 'Сыр 2', 2.5, 1)"));
        // A filtered send goes to no server once marked: its port refuses at once.
        app->Link().SetServer("127.0.0.1", 1);

        std::unique_ptr<ISqlDbLib> holder = db->Connect();
        QVERIFY(holder && holder->Connected());
        const auto rollback = qScopeGuard([&] { holder->Rollback(); });

        WaitWatch watch;
        QElapsedTimer clock;
        qint64 tookToCancel = -1;
        QStringList notes;
        std::string storedWhenTold;
        std::function<std::string()> stored;
        QString shot;   // the case's screenshots, on SQLite (the windows look the same on both)
        // The windows as the user sees them: the dialog the window stands over, when it is not the main one.
        const auto shoot = [&](QWidget* m, const QString& name) {
            if (shot.isEmpty()) return;
            QList<QWidget*> over;
            QWidget* under = m->parentWidget() ? m->parentWidget()->window() : nullptr;
            if (under && under != app->MainFrame()) over << under;
            SaveScreenshotsOverFrame(app->MainFrame(), over << m, name + "_" + shot, {QSize(1024, 768)});
        };
        // The wait's window, given up; then what the user is told, while the lock is still held.
        const ModalAnswerer::Handler giveUp = [&](QWidget* m) {
            auto* wait = qobject_cast<QProgressDialog*>(m);
            if (!wait) return Unexpected(m);
            (void)QTest::qWaitFor([&] { return wait->labelText() == kLockNote; }, 3000);
            notes << wait->labelText();
            shoot(m, "write_waits_for_a_lock");
            clock.start();
            wait->cancel();
        };
        const ModalAnswerer::Handler told = [&](QWidget* m) {
            tookToCancel = clock.elapsed();
            storedWhenTold = stored();
            shoot(m, "write_given_up");
            Press(m, QMessageBox::Ok);
        };
        const auto clickSet = [](QDialog* dlg) {
            for (auto* button : dlg->findChildren<QPushButton*>())
                if (button->text() == U("Установить")) return button->click();
            QFAIL("no Установить");
        };

        struct Case {
            const char* name;
            const char* held;   // the other connection's write: it holds the rows (SQLite: the database)
            std::function<std::string()> stored;
            std::string written;   // stored once the same action got through
            // Runs the action while the lock is held, answering its windows with giveUp and told;
            // a dialog left open with the user's values calls release and writes again in it.
            // Without a dialog, the action runs again after release.
            std::function<void(ModalAnswerer&, const std::function<void()>& release, bool again)> act;
        };
        const auto flags = [&] { return Text("SELECT SUM(flag) FROM offlineclient WHERE eqId = 21"); };
        const auto goodsList = [&] {
            return Text("SELECT COUNT(*) FROM offlineplu WHERE eqId = 21") + " rows";
        };
        const Case cases[] = {
            {"device goods: Добавить, Выбрать все", "UPDATE offlineplu SET flag = flag", goodsList, "5 rows",
             [&](ModalAnswerer& modals, const std::function<void()>&, bool again) {
                 auto* page = dynamic_cast<CDlgOfflinePlu*>(OpenListPage(ListPage::DeviceGoods, 21));
                 QVERIFY(page);
                 const EarlyWaits early(modals);
                 modals.Then(early.Opened([](QWidget* m) {
                     auto* pick = qobject_cast<CDlgOfflinePluPick*>(m);
                     if (!pick) return Unexpected(m);
                     pick->SelectAllButton()->click();
                 }));
                 if (!again) modals.Then(giveUp).Then(told);
                 page->Button(CDlgList::kAdd)->click();
             }},
            {"device clients: Передать, filtered", "UPDATE offlineclient SET flag = flag", flags, "1",
             [&](ModalAnswerer& modals, const std::function<void()>&, bool again) {
                 auto* page = dynamic_cast<CDlgOfflineClient*>(OpenListPage(ListPage::DeviceClients, 21));
                 QVERIFY(page);
                 page->Filter().Field("edit1077")->setText(QStringLiteral("2"));
                 page->Filter().OnApply();
                 page->Grid()->SetFilter(page->Filter().m_ListCondition);
                 if (!again) modals.Then(giveUp).Then(told);
                 else modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });   // no server: the send fails
                 page->SendButton()->click();
                 QVERIFY(QTest::qWaitFor([&] { return modals.Done() && app->MainFrame()->isEnabled(); }, 20000));
             }},
            {"device goods: Очистить", "UPDATE offlineplu SET flag = flag", goodsList, "0 rows",
             [&](ModalAnswerer& modals, const std::function<void()>&, bool again) {
                 auto* page = dynamic_cast<CDlgOfflinePlu*>(OpenListPage(ListPage::DeviceGoods, 21));
                 QVERIFY(page);
                 modals.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
                 if (!again) modals.Then(giveUp).Then(told);
                 page->ClearButton()->click();
             }},
            {"label queue: Очистить", "UPDATE label SET q = q", [&] { return Text("SELECT COUNT(*) FROM label WHERE eqId = 22"); }, "0",
             [&](ModalAnswerer& modals, const std::function<void()>&, bool again) {
                 auto* page = dynamic_cast<CDlgLabel*>(OpenListPage(ListPage::Labels, 22));
                 QVERIFY(page);
                 modals.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
                 if (!again) modals.Then(giveUp).Then(told);
                 page->ClearButton()->click();
             }},
            {"equipment: Сервис, Установить", "UPDATE equipment SET prim = prim",
             [&] { return Text("SELECT eqInfo FROM equipment WHERE eqId = 23"); }, "00\t00\t7\t5",
             [&](ModalAnswerer& modals, const std::function<void()>& release, bool) {
                 app->MainFrame()->SelectNavigationItem(1);
                 QTest::qWait(30);
                 auto* page = dynamic_cast<CDlgEquipment*>(app->MainFrame()->RightView()->CurrentPage());
                 QVERIFY(page);
                 page->Grid()->SelectRow(2);   // eqId 23
                 const EarlyWaits early(modals);
                 modals.Then(early.Opened([&](QWidget* m) {
                     auto* dlg = qobject_cast<CDlgServiceParams*>(m);
                     if (!dlg) return Unexpected(m);
                     // A check that fails leaves no dialog waiting.
                     const auto close = qScopeGuard([dlg] {
                         if (dlg->isVisible()) dlg->reject();
                     });
                     QLineEdit* label = nullptr;   // Номер этикетки: the one field outside the barcode's group
                     for (auto* edit : dlg->findChildren<QLineEdit*>())
                         if (edit->parentWidget() == dlg) label = edit;
                     QVERIFY(label);
                     Type(label, QStringLiteral("5"));
                     clickSet(dlg);
                     // Given up: the dialog stays with the number typed, and sets it once the lock is gone.
                     QVERIFY(dlg->isVisible());
                     QCOMPARE(label->text(), QStringLiteral("5"));
                     release();
                     clickSet(dlg);
                 })).Then(giveUp).Then(told);
                 page->ServiceButton()->click();
             }},
            {"users: Сохранить", "UPDATE config SET acl = acl", [&] { return Text("SELECT COUNT(*) FROM config WHERE acl IS NOT NULL"); }, "1",
             [&](ModalAnswerer& modals, const std::function<void()>& release, bool) {
                 const EarlyWaits early(modals);
                 modals
                     .Then(early.Opened([&](QWidget* m) {
                         auto* dlg = qobject_cast<CDlgAdmin*>(m);
                         if (!dlg) return Unexpected(m);
                         const auto close = qScopeGuard([dlg] {
                             if (dlg->isVisible()) dlg->reject();
                         });
                         dlg->AddButton()->click();
                         CPropListBox* rights = dlg->Rights();
                         for (int r = 0; r < rights->RowCount(); ++r)
                             if (rights->Item(r)->m_strName == U("Локальные пользователи")) rights->setCurrentRow(r);
                         rights->setFocus();
                         QTest::keyClick(rights, Qt::Key_Return);
                         QTest::qWait(30);   // the change is posted to the dialog
                         dlg->SaveButton()->click();
                         // Given up: the dialog stays with the user added, to be saved again.
                         QVERIFY(dlg->isVisible());
                         QCOMPARE(dlg->Tree()->topLevelItem(0)->childCount(), 1);
                         QVERIFY(dlg->SaveButton()->isEnabled());
                         release();
                         dlg->SaveButton()->click();
                     }))
                     .Then([](QWidget* m) {
                         auto* edit = qobject_cast<CDlgUserEdit*>(m);
                         if (!edit) return Unexpected(m);
                         edit->NameBox()->setFocus();
                         TypeText(edit->NameBox(), U("Кассир Иванова-Петровская"));
                         edit->PasswordBox()->setFocus();
                         TypeText(edit->PasswordBox(), U("касса1"));
                         edit->ConfirmBox()->setFocus();
                         TypeText(edit->ConfirmBox(), U("касса1"));
                         edit->SaveButton()->click();
                     })
                     .Then(giveUp)
                     .Then(told);
                 app->MainFrame()->Action(CMainFrame::ID_USERS)->trigger();
             }},
        };
        for (const Case& c : cases) {
            shot = b == SqlBackend::Sqlite ? QString::number(&c - cases) : QString();
            stored = c.stored;
            const std::string before = c.stored();
            QVERIFY2(holder->BeginTransaction(), c.name);
            QVERIFY2(Exec(*holder, c.held), c.name);
            bool released = false;
            const auto release = [&] {
                released = true;
                holder->Rollback();
            };
            notes.clear();
            tookToCancel = -1;
            watch.turned = 0;
            watch.busyPointer = false;
            SetTimeout("manager.wait_note", 300);
            ModalAnswerer modals;
            c.act(modals, release, false);
            QVERIFY2(QTest::qWaitFor([&] { return modals.Done(); }, 20000), c.name);
            QCOMPARE(notes, QStringList{kLockNote});
            QVERIFY2(modals.texts.size() >= 1, c.name);
            const auto at = std::find(modals.captions.begin(), modals.captions.end(), U("Запись отменена"));
            QVERIFY2(at != modals.captions.end(), c.name);
            QCOMPARE(modals.texts.at(at - modals.captions.begin()),
                     U("Ожидание базы данных отменено: её держит другое подключение. Ничего не записано."));
            QVERIFY2(ToldAtOnce(tookToCancel), qPrintable(QString::number(tookToCancel)));
            QCOMPARE(storedWhenTold, before);
            QVERIFY2(watch.busyPointer, c.name);
            QVERIFY2(watch.turned > 5, qPrintable(QString::number(watch.turned)));
            if (!released) {
                QCOMPARE(c.stored(), before);
                release();
                // Nothing waits now; a login slower than the note (a loaded machine) must not
                // put a wait window where the send's box is awaited.
                SetTimeout("manager.wait_note", 600000);
                ModalAnswerer again;
                c.act(again, release, true);
                QVERIFY2(QTest::qWaitFor([&] { return again.Done(); }, 20000), c.name);
            }
            const std::string now = c.stored();
            QVERIFY2(now == c.written, qPrintable(QString("%1: %2").arg(U(c.name), U(now.c_str()))));
        }
    }

    // Поиск on a list read before another workplace added a row in front of the one sought, or
    // deleted one: the row found is selected by its key (the list read again), and Enter opens
    // that row's dialog, not the dialog of the row now at its old place. Goods and clients, both
    // databases.
    void findOpensTheRowFoundOnAListNotRefreshed_data() { SelectBackend(); }
    void findOpensTheRowFoundOnAListNotRefreshed() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(200));
        QVERIFY(FillClients(200));
        struct Side {
            Editor editor;
            int codeColumn;
            const char* codeField;
            std::string add, remove;   // another workplace's change of the list: a row before 31
        };
        const Side sides[] = {
            {Editor::Goods, CDlgPlu::kColCode, "edit1070",
             "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
             "VALUES ('', '2A', 'Квас хлебный', 45, 1, 0, 0, 0, 0, 0)",
             "DELETE FROM plu WHERE plu IN ('2A', '10')"},
            {Editor::Client, CDlgClients::kColCode, "edit1091",
             "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) "
             "VALUES ('2A', 'Кузнецова 2A', 0, 0, 0, '')",
             "DELETE FROM client WHERE code IN ('2A', '10')"},
        };
        for (const Side& side : sides) {
            CGrid* grid = EditorGrid(side.editor);
            QVERIFY(grid);
            for (const std::string& change : {side.add, side.remove}) {
                const std::string where = EditorTable(side.editor) + std::string(": ") + change;
                grid->SelectRow(0);
                QVERIFY2(Run(change), where.c_str());
                // F7, 31 typed, Enter picks it; Enter on the list opens the row selected. The row lies
                // in the list's window as read.
                ModalAnswerer find;
                find.Then([](QWidget* m) {
                    auto* dlg = qobject_cast<CDlgFind*>(m);
                    if (!dlg) return Unexpected(m);
                    TypeText(dlg->SearchEdit(), U("31"));
                    QTest::keyClick(dlg->SearchEdit(), Qt::Key_Return);
                });
                grid->setFocus();
                QTest::keyClick(grid, Qt::Key_F7);
                QVERIFY2(find.Done(), where.c_str());
                const QString selected = grid->CellText(grid->CurrentRow(), side.codeColumn).trimmed();
                QVERIFY2(selected == U("31"), qPrintable(selected + " selected on " + QString::fromStdString(where)));
                QString opened;
                ModalAnswerer edit;
                edit.Then([&](QWidget* m) {
                    auto* dlg = qobject_cast<CDlgEdit*>(m);
                    if (!dlg) return Unexpected(m);
                    opened = dlg->findChild<QLineEdit*>(side.codeField)->text();
                    dlg->reject();
                });
                grid->setFocus();
                QTest::keyClick(grid, Qt::Key_Return);
                QVERIFY2(edit.Done(), where.c_str());
                QCOMPARE(opened, U("31"));
            }
        }
    }

    void goodsFilterRefusesWhatItCannotReadAndDescribesInItsOrder() {
        START(SqlBackend::Sqlite);
        CDlgPluFilter dlg(Dialect());
        struct Case {
            const char* column;
            const char* typed;
        };
        // Typed out of order; described in the dialog's order, the marking type after the lock.
        for (const Case& c : {Case{"price", "10-20"}, Case{"isMarkers", "1"}, Case{"plu", "1,2"}})
            dlg.Field(c.column)->setText(U(c.typed));
        dlg.BlockedBox()->setChecked(true);
        dlg.OnApply();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(dlg.GetFilterText(), U("Код товара: 1,2; Цена: 10-20; Товар заблокирован; Тип маркировки: 1"));
        QVERIFY(QString::fromStdString(dlg.Condition().text).startsWith(QString::fromStdString(ColumnRef(Dialect(), "lockPlu")) + ">0 AND "));
        // The codes travel as bound values, never in the text.
        QCOMPARE(dlg.Condition().params, (std::vector<std::string>{"1", "2"}));

        dlg.Field("price")->setText(U("abc"));
        ModalAnswerer box;
        box.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        dlg.setResult(0);
        dlg.OnApply();
        QCOMPARE(box.texts.at(0), U("Условие в поле «Цена» не понято.\nЗдесь — число от -99999999999.99 до 99999999999.99, не более трёх знаков после точки; условия: 5, >5, <=5, 5-10, 5,7,9, ^% (пусто)."));
        QVERIFY(dlg.Condition().Empty());
        QCOMPARE(dlg.result(), 0);
    }

    void goodsCommandsFollowTheUsersRights() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillGoods(3));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        app->CurrentUser().m_mapRights = {{kRightHistory, 1}};
        page->OnRightsChanged();
        for (auto c : {CDlgList::kAdd, CDlgList::kEdit, CDlgList::kDelete}) QVERIFY(!page->Button(c)->isEnabled());
        QVERIFY(page->Button(CDlgList::kFilter)->isEnabled());
        // The keys do nothing while their buttons are off.
        QCOMPARE(WindowsFromKeys(page->Grid(), {Qt::Key_Insert, Qt::Key_Return, Qt::Key_Delete}), 0);
        app->CurrentUser().m_mapRights = {{kRightPlu, 1}};
        page->OnRightsChanged();
        QVERIFY(page->Button(CDlgList::kAdd)->isEnabled() && page->Button(CDlgList::kEdit)->isEnabled());
        // Clearing the goods reloads the page: no rows, nothing to edit.
        QVERIFY(app->Config().ClearDataSql("plu"));
        QCOMPARE(page->Grid()->ItemCount(), 0);
        QVERIFY(!page->Button(CDlgList::kEdit)->isEnabled());
    }

    // A label text another program stored in a form the label dialog cannot give back (one line
    // of 176 characters, 16 lines) stays as it was unless the user changes the lines; a long line
    // the user does not touch is kept whole, and lines past the fourteenth go only after a Yes.
    void goodsLabelTextIsKeptUnlessTheUserChangesIt_data() { SelectBackend(); }
    void goodsLabelTextIsKeptUnlessTheUserChangesIt() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        const QString line = U("Состав: молоко нормализованное, закваска на чистых культурах; хранить при "
                               "температуре от +2 до +6; белки 3,0 г, жиры 3,2 г, углеводы 4,7 г; ГОСТ 31454-2012; "
                               "годен 10 суток с даты изготовления")
                                 .left(176);
        QCOMPARE(line.size(), 176);
        QStringList sixteen;
        for (int i = 1; i <= 16; ++i) sixteen << U("Строка %1 текста этикетки").arg(i);
        const auto addGoods = [&](const char* code, const QString& info) {
            return Run("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, info, isMarkers, "
                       "typeMarker) VALUES ('', '" + std::string(code) + "', 'Кефир 3,2% 900 г', 89.9, 1, 0, 0, 0, '" +
                       info.toStdString() + "', 0, 0)");
        };
        QVERIFY(addGoods("700", line));
        QVERIFY(addGoods("701", sixteen.join('\r')));
        const auto stored = [&](const char* code) {
            return QString::fromStdString(Text("SELECT info FROM plu WHERE plu = '" + std::string(code) + "'"));
        };
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        // Изменить on the goods, Этикетка, the lines handled by `lines`, then Сохранить.
        const auto editLabel = [&](const char* code, const ModalAnswerer::Handler& lines,
                                   const std::vector<ModalAnswerer::Handler>& more = {}) -> std::vector<QString> {
            ModalAnswerer answer;
            answer.Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                if (!dlg) return;
                dlg->LabelButton()->click();
                dlg->SaveButton()->click();
            });
            answer.Then(lines);
            for (const auto& h : more) answer.Then(h);
            grid->SelectRow(page->FindRow(U(code), QString()));
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Return);
            return answer.Done() ? answer.texts : std::vector<QString>{U("(a window not answered)")};
        };
        const auto ok = [](CDlgPluLabelEdit* label) {
            QTest::mouseClick(label->findChild<QWidget*>("button1015"), Qt::LeftButton);
        };

        // OK untouched: all 176 characters stay.
        QString shown;
        int cursor = -1;
        QCOMPARE(editLabel("700", [&](QWidget* m) {
            auto* label = As<CDlgPluLabelEdit>(m);
            if (!label) return;
            shown = label->Line(0)->text();
            cursor = label->Line(0)->cursorPosition();
            SaveScreenshot(label, "goods_label_long_line_" + BackendName(b));
            ok(label);
        }), std::vector<QString>{});
        QCOMPARE(shown, line);
        QCOMPARE(cursor, 0);   // shown from its start
        QCOMPARE(stored("700"), line);

        // Another line typed: the long line is still whole.
        QCOMPARE(editLabel("700", [&](QWidget* m) {
            auto* label = As<CDlgPluLabelEdit>(m);
            if (!label) return;
            Type(label->Line(2), U("Хранить при +4"));
            ok(label);
        }), std::vector<QString>{});
        QCOMPARE(stored("700"), line + U("\r\rХранить при +4"));

        // Sixteen lines: untouched they all stay; changed, the question comes first: Нет keeps the
        // lines dialog open and the text as stored, Да drops the lines past the fourteenth.
        QCOMPARE(editLabel("701", [&](QWidget* m) {
            if (auto* label = As<CDlgPluLabelEdit>(m)) ok(label);
        }), std::vector<QString>{});
        QCOMPARE(stored("701"), sixteen.join('\r'));
        const QString question = U("Строки текста этикетки после 14-й (2) будут удалены.\nСохранить изменения?");
        for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
            bool stayedOpen = false;
            const std::vector<QString> asked = editLabel(
                "701",
                [&](QWidget* m) {
                    auto* label = As<CDlgPluLabelEdit>(m);
                    if (!label) return;
                    Type(label->Line(0), U("Кефир"));
                    ok(label);
                    stayedOpen = label->isVisible();
                    if (stayedOpen) label->reject();
                },
                {[&](QWidget* m) {
                    SaveScreenshot(m, "goods_label_lines_past_14_" + BackendName(b));
                    Press(m, answer);
                }});
            QCOMPARE(asked, std::vector<QString>{question});
            QCOMPARE(stayedOpen, answer == QMessageBox::No);
            QCOMPARE(stored("701"), answer == QMessageBox::No
                                        ? sixteen.join('\r')
                                        : (QStringList{U("Кефир")} + sixteen.mid(1, 13)).join('\r'));
        }
    }

    // The goods label text is stored as lines joined by CR: a line refuses a CR (or a TAB) pasted
    // into it, by name, so no line splits in two and pushes the others down; typed, Enter moves
    // to the next line. The text stored opens again as the lines it was saved from.
    void aLabelLineTakesNoLineBreak_data() { SelectBackend(); }
    void aLabelLineTakesNoLineBreak() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        const int row = RowShowing(grid, CDlgPlu::kColCode, "2");
        QVERIFY(row >= 0);
        QStringList tips, reopened;
        const auto paste = [&](QLineEdit* line, const QString& text) {
            QToolTip::hideText();
            line->setFocus();
            QApplication::clipboard()->setText(text);
            QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
            tips << (QToolTip::isVisible() ? QToolTip::text() : QString());
        };
        // Изменить, Этикетка, the lines handled by `lines`, OK, Сохранить.
        const auto editLines = [&](const std::function<void(CDlgPluLabelEdit*)>& lines) {
            ModalAnswerer answer;
            answer.Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                if (!dlg) return;
                dlg->LabelButton()->click();
                dlg->SaveButton()->click();
            });
            answer.Then([&](QWidget* m) {
                auto* label = As<CDlgPluLabelEdit>(m);
                if (!label) return;
                lines(label);
                QTest::mouseClick(label->findChild<QWidget*>("button1015"), Qt::LeftButton);
            });
            answer.Then([](QWidget* m) { Unexpected(m); });
            grid->SelectRow(row);
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Return);
            QTest::qWait(50);
            return answer.Answered();
        };
        QCOMPARE(editLines([&](CDlgPluLabelEdit* label) {
            Type(label->Line(0), U("Сыр российский"));
            QTest::keyClick(label->Line(0), Qt::Key_Return);   // to the next line
            QVERIFY(label->Line(1)->hasFocus());
            paste(label->Line(1), U("Строка1\rСтрока2"));
            TypeText(label->Line(1), U("весовой"));
            paste(label->Line(2), U("Жирность\t45%"));
            SaveScreenshot(GrabWithTip(label), "goods_label_line_refused_" + BackendName(b));
            SaveScreenshotsOverFrame(app->MainFrame(), {label->parentWidget(), label},
                                     "goods_label_lines_" + BackendName(b));
            QApplication::clipboard()->setText(U("Жирность 45%"));
            QTest::keyClick(label->Line(2), Qt::Key_V, Qt::ControlModifier);
        }), 2);
        QCOMPARE(tips, (QStringList{U("Символ CR (возврат каретки) нельзя сохранить в однострочном поле."),
                                    U("Символ TAB (табуляция) нельзя сохранить в однострочном поле.")}));
        QCOMPARE(QString::fromStdString(Text("SELECT info FROM plu WHERE plu = '2'")),
                 U("Сыр российский\rвесовой\rЖирность 45%"));
        QCOMPARE(editLines([&](CDlgPluLabelEdit* label) {
            for (int i = 0; i < kLabelLines; ++i) reopened << label->Line(i)->text();
        }), 2);
        QCOMPARE(reopened.mid(0, 4), (QStringList{U("Сыр российский"), U("весовой"), U("Жирность 45%"), QString()}));
    }

    // The goods page's columns were fitted to the first hundred rows: a price and a section wider
    // than those, further down, widen their columns once scrolled to, and are not cut.
    void goodsColumnsGrowToTheRowsShown() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillGoods(300));
        QVERIFY(Run("INSERT INTO plu (sectionId, plu, barcode, pluName, price, department, q, sq, dq, lockPlu, isMarkers, "
                    "typeMarker) VALUES ('ЖЖЖЖ', '123456789012300085', '4600000099999', 'Икра лососевая зернистая "
                    "«Камчатская» ж/б 140 г, высший сорт', 9000000000, 5, 123456.789, 0, 0, 0, 0, 0)"));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        const auto fits = [grid](int column, const QString& text) {
            return grid->fontMetrics().horizontalAdvance(text) + 12 <= grid->horizontalHeader()->sectionSize(column);
        };
        const QString price = U("9 000 000 000.00"), section = U("ЖЖЖЖ");
        QVERIFY(!fits(CDlgPlu::kColPrice, price) && !fits(CDlgPlu::kColSection, section));
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            app->MainFrame()->resize(size);
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Home);
            QTest::keyClick(grid, Qt::Key_End);
            const int last = grid->ItemCount() - 1;
            QTRY_COMPARE(grid->CellText(last, CDlgPlu::kColPrice), price);
            QTRY_VERIFY(fits(CDlgPlu::kColPrice, price));
            QTRY_VERIFY(fits(CDlgPlu::kColSection, section));
            SaveScreenshot(app->MainFrame(), QString("goods_page_grown_%1x%2").arg(size.width()).arg(size.height()));
        }
    }

    // The goods, client and marking code edit dialogs open their long fields at the start of
    // the text.
    void editDialogsShowLongFieldsFromTheirStart() {
        START(SqlBackend::Sqlite);
        const QString name = U("Шоколад горький «Шедевр» ШШШ ЖЖЖ 75% какао, 100 г, Ш Ш Ш Ш Ш");
        const QString note = U("7 ") + U("Ш ").repeated(48) + U("ШШ");
        // 83-character marks as scanners read them: GTIN, serial, check key and crypto tail.
        const QString mark1 = U("010460406000600021N4N57RSCBUZTQ240640291EE0792YaSfUZ8Q0c2JSqV5XrDk5S9kGsVdBI2KG+xmq");
        const QString mark2 = U("УКЗ-") + U("0123456789").repeated(7) + U("АБВГДЕЖЗИ");
        QCOMPARE(name.size(), 60);
        QCOMPARE(note.size(), 100);
        QCOMPARE(mark1.size(), 83);
        QCOMPARE(mark2.size(), 83);
        QVERIFY(Run("INSERT INTO markers (plu, mark1, mark2, dtSold, priceSold, percDiscountSold) VALUES ('4600000000017', '" +
                    mark1.toStdString() + "', '" + mark2.toStdString() + "', " +
                    Stamp({QDate::currentDate(), QTime(9, 15)}) + ", 1999.99, 5)"));
        QVERIFY(Run("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
                    "VALUES ('', '123456789012300085', '" + name.toStdString() + "', 99999999999.99, 1, 123456.789, 0, "
                    "0, 0, 0)"));
        QVERIFY(Run("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES "
                    "('1234567890123', 'Константинопольская-Светлогорская Ж. Ж.', 5, 9999999999999.99, 0, '', '" +
                    note.toStdString() + "')"));
        // Each long field's text starts at its left edge: the view stands at the start.
        const auto fromStart = [](QLineEdit* field, const QString& text) {
            QCOMPARE(field->text(), text);
            QVERIFY2(field->fontMetrics().horizontalAdvance(text) > field->width(), "the field holds the text whole");
            QCOMPARE(field->cursorPosition(), 0);
        };
        // Изменить on the page's first row: the field shows the text from its start.
        const auto editFirstRow = [&](CGrid* grid, const std::function<QLineEdit*(QWidget*)>& field,
                                      const QString& text, const QString& shot) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                QLineEdit* edit = field(m);
                if (!edit) return;
                fromStart(edit, text);
                SaveScreenshotsOverFrame(app->MainFrame(), {m}, shot);
                qobject_cast<QDialog*>(m)->reject();
            });
            grid->SelectRow(0);
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Return);
            QVERIFY(answer.Done());
        };
        auto* goods = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(goods);
        editFirstRow(goods->Grid(), [](QWidget* m) {
            auto* dlg = As<CDlgPluEdit>(m);
            return dlg ? dlg->Field("edit1075") : nullptr;
        }, name, "goods_edit_long_name");
        CDlgClients* clients = ClientsPage();
        QVERIFY(clients);
        editFirstRow(clients->Grid(), [](QWidget* m) {
            auto* dlg = As<CDlgClientEdit>(m);
            return dlg ? dlg->Field("edit1152") : nullptr;
        }, note, "client_edit_long_note");
        // The marking codes page opens on today's sales: the row sold today is its first.
        for (const auto& [id, mark] : {std::pair{"edit1073", mark1}, std::pair{"edit1074", mark2}})
            editFirstRow(EditorGrid(Editor::Marker), [id](QWidget* m) {
                auto* dlg = As<CDlgMarkersEdit>(m);
                return dlg ? dlg->Field(id) : nullptr;
            }, mark, QString("markers_edit_long_%1").arg(id));
    }

    // ------------------------------------------------------------ numbers and their columns

    // Every number field of the row editors against what its column holds (numeric(p, s), tinyint,
    // int) and what the command-file export writes of it, on both databases: a value too large,
    // also one that reaches the limit only when it is rounded to the column's decimals, is refused
    // with the field's message before anything is written, and the dialog stays open with what
    // was typed.
    void numberFieldsRefuseWhatTheirColumnCannotHold_data() { SelectBackend(); }
    void numberFieldsRefuseWhatTheirColumnCannotHold() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        QVERIFY(FillClients(3));
        struct Case {
            Editor editor;
            const char* field;
            const char* typed;
            const char* message;
            const char* name;   // the field's label, which the refusal names
        };
        // Bounded by the export where it has the field (PRICE N(13,2), SQ N(5,3), DQ N(6,3), Q
        // N(13,3), SUMMA and CREDIT N(15,2)), by the column where it has none.
        const char* const kPrice = "Введите число от 0 до 9999999999.99.";
        const char* const kSum = "Введите число от -9999999999999.99 до 9999999999999.99.";
        const char* const kSentSum = "Введите число от 0 до 999999999999.99.";
        const char* const kQuantity = "Введите число от -99999999.999 до 999999999.999.";
        const Case cases[] = {
            {Editor::Goods, "edit1076", "1000000000000", kPrice, "Цена"},            // numeric(13,2)
            {Editor::Goods, "edit1076", "9999999999.995", kPrice, "Цена"},           // 10000000000.00 once rounded
            {Editor::Goods, "edit1076", "100000000000", kPrice, "Цена"},
            {Editor::Goods, "edit1083", "10000000000", kQuantity, "Кол-во"},         // numeric(13,3)
            {Editor::Goods, "edit1084", "1000", "Введите число от 0 до 9.999.", "Дискретность количества"},   // numeric(6,3)
            {Editor::Goods, "edit1087", "99.9995", "Введите число от 0 до 99.999.", "Допуск"},   // numeric(6,3)
            {Editor::Goods, "edit1218", "2147483648", "Введите целое число от 0 до 2147483647.", "Срок годности (часов)"},   // int
            {Editor::Goods, "edit1081", "256", "Введите целое число от 0 до 255.", "Налоговая группа"},   // tinyint
            {Editor::Goods, "edit1077", "100.005", "Введите число от -100 до 100.", "Скидка"},   // numeric(5,2)
            {Editor::Client, "edit1095", "10000000000000", "Введите число от -99999999999.99 до 999999999999.99.", "Кредит"},
            {Editor::Client, "edit1078", "9999999999999.995", kSum, "Накопленная сумма"},
            {Editor::Client, "edit1077", "-100.005", "Введите число от -100 до 100.", "Скидка"},
            {Editor::GoodsDiscount, "edit1076", "1000000000000", kPrice, "Цена больше"},
            {Editor::GoodsDiscount, "edit1083", "10000000000", "Введите число от 0 до 999999999.999.", "Кол-во больше"},
            {Editor::GoodsDiscount, "edit1078", "10000000000000", kSentSum, "Сумма больше"},
            {Editor::GoodsDiscount, "edit1162", "2147483648", "Введите целое число от 0 до 1000000000.", "Тов. группа"},
            {Editor::GoodsDiscount, "edit1077", "100.005", "Введите число от -100 до 100.", "Процент скидки (надбавки)"},
            {Editor::ClientDiscount, "edit1078", "10000000000000", kSentSum, "Сумма больше"},
            {Editor::ClientDiscount, "edit1077", "-100.005", "Введите число от -100 до 100.", "Процент скидки (надбавки)"},
            {Editor::Marker, "edit1076", "1000000000000", "Введите число от 0 до 99999999999.99.", "Цена"},   // not exported
        };
        bool shot = false;
        for (const Case& c : cases) {
            const QString where = QString("%1 %2 %3").arg(EditorTable(c.editor), c.field, c.typed);
            CGrid* grid = EditorGrid(c.editor);
            QVERIFY2(grid, qPrintable(where));
            const long before = Count("", EditorTable(c.editor));
            bool open = false;
            QString shown;
            ModalAnswerer add;
            add.Then([&](QWidget* m) {
                   auto* dlg = qobject_cast<CDlgEdit*>(m);
                   if (!dlg) return Unexpected(m);
                   if (c.editor == Editor::Marker) As<CDlgMarkersEdit>(m)->SoldBox()->click();
                   QLineEdit* field = dlg->findChild<QLineEdit*>(c.field);
                   if (!field) return Unexpected(m);
                   if (c.editor == Editor::Goods && !field->isEnabled())   // Скидка: behind its box
                       dlg->findChild<QCheckBox*>("check1161")->click();
                   Type(field, U(c.typed));
                   QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                   open = dlg->isVisible();
                   shown = field->text();
                   dlg->reject();
               })
                .Then([&](QWidget* m) {
                    if (!shot) {
                        SaveScreenshotsOverFrame(app->MainFrame(), {m->parentWidget(), m},
                                                 "refusal_goods_price_" + BackendName(b));
                        shot = true;
                    }
                    Press(m, QMessageBox::Ok);
                });
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Insert);
            QVERIFY2(add.Answered() == 2, qPrintable(where));
            QCOMPARE(add.texts, (std::vector<QString>{InField(c.name, c.message)}));
            QCOMPARE(add.captions, (std::vector<QString>{U("Ошибка")}));
            QVERIFY2(open, qPrintable(where));
            QCOMPARE(shown, U(c.typed));
            QVERIFY2(Count("", EditorTable(c.editor)) == before, qPrintable(where));
        }
    }

    // A value with more decimals than its column keeps is stored as its list shows it: rounded
    // with halves away from zero, on both databases (SQLite would keep every decimal typed).
    void numberFieldsStoreWhatTheListShows_data() { SelectBackend(); }
    void numberFieldsStoreWhatTheListShows() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        struct Case {
            const char* field;
            const char* typed;
            const char* condition;   // on the stored row
            int column;              // of the goods list
            const char* shown;
        };
        const Case cases[] = {
            {"edit1076", "12.345", "price = 12.35", CDlgPlu::kColPrice, "12.35"},
            {"edit1083", "-12,3455", "q = -12.346", CDlgPlu::kColQuantity, "-12.346"},
            {"edit1076", "9999999999.994", "price = 9999999999.99", CDlgPlu::kColPrice, "9 999 999 999.99"},
            {"edit1076", "0.004", "price = 0", CDlgPlu::kColPrice, "0.00"},
            {"edit1083", "1.0005", "q = 1.001", CDlgPlu::kColQuantity, "1.001"},
            {"edit1084", "0.0125", "sq = 0.013", CDlgPlu::kColStep, "0.013"},
        };
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        int n = 0;
        for (const Case& c : cases) {
            const QString code = QString("R%1").arg(++n);
            ModalAnswerer add;
            add.Then([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                if (!dlg) return;
                Type(dlg->Field("edit1070"), code);
                Type(dlg->Field("edit1075"), U("Округление ") + U(c.typed));
                Type(dlg->Field(c.field), U(c.typed));
                dlg->SaveButton()->click();
            });
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Insert);
            QCOMPARE(add.Answered(), 1);
            QVERIFY2(Count("plu = '" + code.toStdString() + "' AND " + c.condition) == 1, c.condition);
            QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgPlu::kColCode), code);
            QCOMPARE(grid->CellText(grid->CurrentRow(), c.column), U(c.shown));
        }
        // The client's money and the discount rules' percentage round the same way.
        CDlgClients* clients = ClientsPage();
        QVERIFY(clients);
        ModalAnswerer client;
        client.Then([](QWidget* m) {
            auto* dlg = As<CDlgClientEdit>(m);
            if (!dlg) return;
            Type(dlg->Field("edit1091"), U("77"));
            Type(dlg->Field("edit1090"), U("Округление"));
            Type(dlg->Field("edit1077"), U("2.345"));
            Type(dlg->Field("edit1095"), U("0.005"));
            Type(dlg->Field("edit1078"), U("-9999999999999.985"));
            dlg->SaveButton()->click();
        });
        clients->Grid()->setFocus();
        QTest::keyClick(clients->Grid(), Qt::Key_Insert);
        QCOMPARE(client.Answered(), 1);
        QCOMPARE(Count("code = '77' AND discount = 2.35 AND credit = 0.01 AND accumSumma = -9999999999999.99", "client"),
                 1L);
    }

    // Итоги of sums past 10^13, where a double keeps 15 or 16 digits: every kopeck shown.
    void totalsAreExactToTheKopeck_data() { SelectBackend(); }
    void totalsAreExactToTheKopeck() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        const std::string now = Stamp({QDate::currentDate(), QTime(9, 30)});
        // 30 x 9 999 999 999 999.99 + 8 989 500 074 627.91 = 308 989 500 074 627.61
        QVERIFY(FillHistory("SELECT " + eq[0] + ", " + now + ", '', '123456789012300085', 81000000.00, 123456.789, "
                            "CASE WHEN i = 31 THEN 8989500074627.91 ELSE 9999999999999.99 END, 1, 1, 0, 0, 1, "
                            "CAST(i AS VARCHAR(10)), 'ЗН1', ''",
                            31));
        // 99 999 999 999.99 x 123 456.789 + 123.45 x 2.005 + 0.15 x 0.5 = 12 345 678 899 999 013.02436
        const char* goods[][3] = {{"1", "99999999999.99", "123456.789"}, {"2", "123.45", "2.005"}, {"3", "0.15", "0.5"}};
        for (auto& g : goods)
            QVERIFY(Run(std::string("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                                    "typeMarker) VALUES ('', '") + g[0] + "', 'Товар', " + g[1] + ", 1, " + g[2] +
                        ", 0, 0, 0, 0)"));
        const auto totals = [&](QPushButton* button, const QString& shot) {
            QStringList texts;
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                auto* box = As<CDlgItog>(m);
                if (!box) return;
                for (const char* id : {"edit1078", "edit1083"}) {
                    auto* field = box->findChild<QLineEdit*>(id);
                    texts << field->text();
                    QVERIFY2(field->fontMetrics().horizontalAdvance(field->text()) < field->width(), id);
                }
                SaveScreenshot(box, shot);
                box->accept();
            });
            button->click();
            return answer.Done() ? texts : QStringList{"no box"};
        };
        auto* history = dynamic_cast<CDlgHistory*>(Navigate(kNavHistory)->Pages()[CViewHistory::kHistory]);
        QVERIFY(history);
        QCOMPARE(history->Grid()->ItemCount(), 31);
        QCOMPARE(totals(history->TotalsButton(), "history_totals_exact_" + BackendName(b)),
                 (QStringList{U("308 989 500 074 627.61"), U("3 827 160.459")}));
        auto* plu = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(plu);
        QCOMPARE(totals(plu->TotalsButton(), "goods_totals_exact_" + BackendName(b)),
                 (QStringList{U("12 345 678 899 999 013.02"), U("123 459.294")}));
    }

    void goodsImportAddsQuantitiesInTheChosenMode() {
        START(SqlBackend::Sqlite);
        QString file;
        CDlgPlu* page = GoodsSavedAsDbf(file);
        QVERIFY(page);
        ModalAnswerer load;
        load.Then(AddQuantitiesAndContinue);
        app->MainFrame()->UpdateCommands();
        app->MainFrame()->Action(CMainFrame::ID_DATA_LOAD)->trigger();
        QCOMPARE(load.Answered(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning(), 30000);
        CDlgList::SetFileChooser(nullptr);
        QCOMPARE(Text("SELECT SUM(q) FROM plu"), std::string("12"));   // 1+2+3, twice
    }

    // The import's options box: Enter presses Продолжить with the choice made (also from a radio
    // button, where the dialogs' Enter would only move the focus); Отмена loads nothing, not
    // even a file is asked for.
    void goodsImportOptionsGoOnWithEnterAndCancel() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillGoods(3));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        int filesAsked = 0, mode = -1;
        CDlgList::SetFileChooser([&](QWidget*, bool, const QString&, const QString&) {
            ++filesAsked;
            return QString();
        });
        ModalAnswerer answer;
        answer
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgPluLoad>(m);
                SaveScreenshot(dlg, "goods_load_options");
                auto* cancel = dlg->findChild<QWidget*>("button2");   // the dialog's cancel, as a template names it
                if (!cancel) return Unexpected(m);
                QVERIFY(cancel->isVisible());
                QTest::mouseClick(cancel, Qt::LeftButton);
            })
            .Then([&mode](QWidget* m) {
                auto* dlg = As<CDlgPluLoad>(m);
                auto* add = qobject_cast<QRadioButton*>(dlg->Choice(1));
                QTest::mouseClick(add, Qt::LeftButton);
                QVERIFY(add->hasFocus() && add->isChecked());
                QTest::keyClick(add, Qt::Key_Return);
                if (dlg->isVisible()) {
                    dlg->reject();
                    QFAIL("Enter left the box open");
                }
                mode = dlg->result() == QDialog::Accepted ? dlg->m_nMode : -1;
            });
        app->MainFrame()->UpdateCommands();
        app->MainFrame()->Action(CMainFrame::ID_DATA_LOAD)->trigger();
        QCOMPARE(answer.Answered(), 1);
        QCOMPARE(filesAsked, 0);
        app->MainFrame()->Action(CMainFrame::ID_DATA_LOAD)->trigger();
        QVERIFY(answer.Done());
        QCOMPARE(filesAsked, 1);   // Продолжить: the file is asked for next
        QCOMPARE(mode, 1);
        CDlgList::SetFileChooser(nullptr);
    }

    // A goods file whose header counts fewer records than it holds (a writer that died before it
    // wrote the count) is refused with the reason, and nothing of it is loaded.
    void goodsImportOfAFileHoldingRecordsPastItsCountLoadsNothing() {
        START(SqlBackend::Sqlite);
        QString file;
        CDlgPlu* page = GoodsSavedAsDbf(file);
        QVERIFY(page);
        std::string bytes = ReadFile(file.toStdString());
        bytes[4] = 2;   // of 3
        WriteFile(file.toStdString(), bytes);
        ModalAnswerer load;
        load.Then(AddQuantitiesAndContinue);
        load.Then([](QWidget* m) {
            SaveScreenshot(m, "import_refused_box");
            qobject_cast<QMessageBox*>(m)->accept();
        });
        app->MainFrame()->UpdateCommands();
        app->MainFrame()->Action(CMainFrame::ID_DATA_LOAD)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning() && load.Done(), 30000);
        CDlgList::SetFileChooser(nullptr);
        QCOMPARE(load.texts.size(), size_t(1));
        QCOMPARE(load.texts[0], U("Файл 'plu.dbf' длиннее, чем указано в заголовке: записей в заголовке 2, полных "
                                  "записей в файле 3"));
        QCOMPARE(Text("SELECT SUM(q) FROM plu"), std::string("6"));
    }

    // A load whose record holds a number or a time its column cannot take as written is refused
    // in a box naming the record, the field and the value as the file has it. The goods before
    // that record are loaded; the client discounts, replaced whole, stay as they were.
    void importRefusalNamesTheRecordTheFieldAndTheValue() {
        START(SqlBackend::Sqlite);
        QVERIFY(Fill("INSERT INTO plu (sectionId, plu, barcode, pluName, price, department, q, sq, dq, isMarkers, "
                     "typeMarker)",
                     "SELECT '', CAST(4600000000000 + i AS VARCHAR(18)), CAST(4600000000000 + i AS VARCHAR(18)), "
                     "CASE i % 3 WHEN 0 THEN 'Сыр полутвёрдый «Луговой» выдержанный 45% весовой ' WHEN 1 THEN "
                     "'Колбаса варёная «Докторская» высший сорт в оболочке ' ELSE 'Печенье сахарное «Юбилейное» "
                     "с глазурью 250 г ' END || CAST(i AS VARCHAR(18)), 99999999.99 - i, 1 + i % 5, 123456.789, 0, 0, 0, 0",
                     60));
        QVERIFY(FillClients(30));
        QVERIFY(FillClientRules());
        // Files another program wrote: the numbers and times as texts.
        const std::string folder = root->Path();
        auto write = [&](const std::string& table, const std::vector<DbfField>& fields,
                         const std::vector<std::vector<const char*>>& rows) {
            CDbfFolder out(folder, 1251);
            DbfError e;
            QVERIFY2(out.CreateTable(table, fields, 1251, e), e.message.c_str());
            for (const auto& row : rows) {
                std::vector<DbfAssign> set;
                for (size_t i = 0; i < fields.size(); ++i) set.push_back({fields[i].name, Utf8ToCp1251(row[i])});
                QVERIFY2(out.Insert(table, set, e), e.message.c_str());
            }
        };
        write("goods", {{"PLU", 'C', 18}, {"PLUNAME", 'C', 60}, {"PRICE", 'C', 16}, {"Q", 'C', 16}},
              {{"4610000000001", "Масло сливочное «Крестьянское» 72,5% 180 г", "1234.50", "12.5"},
               {"4610000000002", "Кефир «Утренний» 2,5% 930 мл", "89.905", "24"},
               {"4610000000003", "Сметана «Заречная» 20% 315 г", "112,35", "6"},
               {"4610000000004", "Творог зернёный 5% 350 г", "149.00", "3"}});
        write("rules", {{"DISCOUNT", 'C', 8}, {"CODE", 'C', 13}, {"TIMEFROM", 'C', 8}, {"TIMETO", 'C', 8}},
              {{"7.5", "42", "08:00", "21:00"}, {"3", "7", "9.30", "18:00"}});

        const auto load = [&](CDlgList* page, const char* file, bool asksMode, const QString& shot) {
            CDlgList::SetFileChooser([file = QString::fromStdString(folder + "/" + file)](
                                         QWidget*, bool, const QString&, const QString&) { return file; });
            ModalAnswerer answer;
            if (asksMode) answer.Then(AddQuantitiesAndContinue);
            answer.Then([&](QWidget* m) {
                SaveScreenshotsOverFrame(app->MainFrame(), {m}, shot);
                Press(m, QMessageBox::Ok);
            });
            app->MainFrame()->UpdateCommands();
            app->MainFrame()->Action(CMainFrame::ID_DATA_LOAD)->trigger();
            const bool done = QTest::qWaitFor([&] { return !page->JobRunning() && answer.Done(); }, 30000);
            CDlgList::SetFileChooser(nullptr);
            return done && answer.captions.size() == 1 && answer.captions[0] == U("Ошибка") ? answer.texts[0]
                                                                                              : QString("no box");
        };

        auto* goods = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(goods);
        QCOMPARE(load(goods, "goods.dbf", true, "import_refused_number"),
                 U("Запись 3: Значение \"112,35\" поля PRICE не является числом"));
        QCOMPARE(Count("plu LIKE '461%'"), 2L);
        QCOMPARE(Text("SELECT price FROM plu WHERE plu = '4610000000001'"), std::string("1234.5"));
        // A third decimal is rounded to the column's two, halves away from zero, as the server's loads do.
        QCOMPARE(Text("SELECT price FROM plu WHERE plu = '4610000000002'"), std::string("89.91"));
        QCOMPARE(goods->Grid()->ItemCount(), 62);   // refreshed: the two loaded goods are listed

        CDlgClientDiscount* rules = ClientDiscountPage();
        QVERIFY(rules);
        QCOMPARE(load(rules, "rules.dbf", false, "import_refused_time"),
                 U("Запись 2: Значение \"9.30\" поля TIMEFROM не является временем ЧЧ:ММ или ЧЧ:ММ:СС"));
        QCOMPARE(Count("", "clientDiscount"), 4L);
        QCOMPARE(rules->Grid()->ItemCount(), 4);
    }

    // "Сохранить как..." with the program's own file dialog: "plu" typed with the Excel filter
    // chosen is saved as plu.xls, not refused for lacking an extension.
    void saveAsAddsTheChosenFiltersExtension() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillGoods(3));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        const QString folder = QString::fromStdString(root->Path());
        ModalAnswerer answer;
        answer.Then([folder](QWidget* m) {
            auto* dialog = qobject_cast<QFileDialog*>(m);
            if (!dialog) return Unexpected(m);
            dialog->setDirectory(folder);
            auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
            types->setCurrentIndex(1);
            emit types->activated(1);   // "Книга Microsoft Excel", as the user picks it
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            name->clear();
            TypeText(name, "plu");
            SaveScreenshot(dialog, "save_as_dialog");
            QTest::keyClick(name, Qt::Key_Return);
        });
        answer.Then([](QWidget* m) { Unexpected(m); });   // "Указанный формат не поддерживается"
        app->MainFrame()->Action(CMainFrame::ID_DATA_SAVE_AS)->trigger();
        QCOMPARE(answer.Answered(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning(), 30000);
        QVERIFY(QFile::exists(folder + "/plu.xls"));
        QVERIFY(!QFile::exists(folder + "/plu"));
    }

    // ------------------------------------------------------------ sales history

    // This server's two devices and one of another server; their eqIds.
    std::vector<std::string> AddDevices() {
        const std::string me = std::to_string(app->Config().serverId);
        const std::string other = std::to_string(app->Config().serverId + 1);
        for (const std::string& server : {me, me, other})
            if (!InsertRow(*conn, "equipment", {{"serverId", server}})) return {};
        std::vector<std::string> ids;
        for (const char* pick : {"MIN", "MAX"})
            ids.push_back(QueryText(*conn, std::string("SELECT ") + pick + "(eqId) FROM equipment WHERE serverId = " + me));
        ids.push_back(QueryText(*conn, "SELECT eqId FROM equipment WHERE serverId = " + other));
        return ids;
    }

    // A pattern finds Cyrillic text whatever its case, on every backend: in the goods, the
    // clients and the history filters.
    void filtersFindCyrillicTextInAnyCase_data() { SelectBackend(); }
    void filtersFindCyrillicTextInAnyCase() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(56));     // 14 of them "Сыр i"
        QVERIFY(FillClients(30));   // 10 of them "Иванов i"
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        const std::string today = Stamp({QDate::currentDate(), QTime(9, 30)});
        QVERIFY(FillHistory("SELECT " + eq[0] + ", " + today + ", '', CAST(i AS VARCHAR(18)), 10, 1, 10, 1, 1, 0, 0, "
                            "1, CAST(i AS VARCHAR(10)), 'ЗН1', ''",
                            40));   // goods 1..40: 10 sales of "Сыр"
        const QStringList patterns = {U("%сыр%"), U("%СЫР%"), U("%Сыр%"), U("сЫр 5%")};
        const QList<int> goodsRows = {14, 14, 14, 2}, historyRows = {10, 10, 10, 0};

        // F8 on the page's grid, the pattern typed into the dialog's field: the rows shown (-1: no dialog).
        const auto filterBy = [](CGrid* grid, const std::function<QLineEdit*(QWidget*)>& field, const QString& pattern) {
            ModalAnswerer filter;
            filter.Then([&](QWidget* m) {
                QLineEdit* edit = field(m);
                edit->clear();
                Type(edit, pattern);
                QTest::mouseClick(m->findChild<QWidget*>("button1015"), Qt::LeftButton);
            });
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_F8);
            return filter.Answered() == 1 ? grid->ItemCount() : -1;
        };
        auto* goods = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(goods);
        for (int i = 0; i < patterns.size(); ++i) {
            const auto name = [](QWidget* m) { return As<CDlgPluFilter>(m)->Field("pluName"); };
            QVERIFY2(filterBy(goods->Grid(), name, patterns[i]) == goodsRows[i], qPrintable(patterns[i]));
            if (goodsRows[i] > 0) QVERIFY(goods->Grid()->CellText(0, CDlgPlu::kColName).startsWith(U("Сыр ")));
        }
        SaveScreenshot(app->MainFrame(), "goods_filtered_lower_case_" + BackendName(b));

        CDlgClients* clients = ClientsPage();
        QVERIFY(clients);
        for (const QString& pattern : {U("%иванов%"), U("%ИВАНОВ%"), U("%Иванов%")}) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                auto* dlg = As<CDlgColumnFilter>(m);
                dlg->Edit("clientName")->setText(pattern);
                dlg->OnSet();
            });
            QVERIFY(clients->OnFilter());
            QCOMPARE(answer.Answered(), 1);
            QVERIFY2(clients->Grid()->ItemCount() == 10, qPrintable(pattern));
        }

        auto* history = dynamic_cast<CDlgHistory*>(Navigate(kNavHistory)->Pages()[CViewHistory::kHistory]);
        QVERIFY(history);
        QCOMPARE(history->Grid()->ItemCount(), 40);
        for (int i = 0; i < patterns.size(); ++i) {
            const auto name = [](QWidget* m) { return As<CDlgHistoryFilter>(m)->Field("plu.pluName"); };
            QVERIFY2(filterBy(history->Grid(), name, patterns[i]) == historyRows[i], qPrintable(patterns[i]));
        }
    }

    void historyPageFiltersTotalsAndMarksOnlyTheRowsItShows_data() { SelectBackend(); }
    void historyPageFiltersTotalsAndMarksOnlyTheRowsItShows() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(1000));
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        const QDate today = QDate::currentDate();
        const std::string t0 = Stamp({today, QTime(8, 15)}), t1 = Stamp({today, QTime(12, 40, 30)}),
                          t2 = Stamp({today, QTime(19, 5)}), t3 = Stamp({today.addDays(-1), QTime(10, 0)}),
                          t4 = Stamp({today.addDays(-3), QTime(16, 20)});
        QVERIFY(FillHistory("SELECT CASE WHEN i % 50 = 0 THEN " + eq[2] + " WHEN i % 2 = 0 THEN " + eq[0] +
                                " ELSE " + eq[1] + " END, CASE i % 10 WHEN 0 THEN " + t0 + " WHEN 1 THEN " + t1 +
                                " WHEN 2 THEN " + t2 + " WHEN 3 THEN " + t3 + " WHEN 4 THEN " + t3 + " WHEN 5 THEN " +
                                t3 + " ELSE " + t4 +
                                " END, '', CAST(1 + i % 1000 AS VARCHAR(18)), (i % 100) + 0.25, 1 + i % 3, "
                                "((i % 100) + 0.25) * (1 + i % 3), 1, i % 4, 0, 0, 1, CAST(i / 4 AS VARCHAR(10)), "
                                "'ЗН' || CAST(i % 7 AS VARCHAR(8)), ''",
                            kRows));
        const std::string mine = "eqId IN (" + eq[0] + ", " + eq[1] + ")";
        auto* page = dynamic_cast<CDlgHistory*>(Navigate(kNavHistory)->Pages()[CViewHistory::kHistory]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        // Today's rows of this server's devices.
        const long todays = Count(mine + " AND hDate IN (" + t0 + ", " + t1 + ", " + t2 + ")", "history");
        QCOMPARE(grid->ItemCount(), int(todays));
        QCOMPARE(page->GroupBox()->title(), U("Список истории продаж  (ФИЛЬТР)"));
        QCOMPARE(grid->CellText(0, 0), today.toString("dd.MM.yyyy"));
        QCOMPARE(grid->CellText(0, 1), U("08:15"));
        QVERIFY(grid->CellText(0, 4).startsWith(U("Хлеб ")) || grid->CellText(0, 4).startsWith(U("Кефир ")) ||
                grid->CellText(0, 4).startsWith(U("Сыр ")) || grid->CellText(0, 4).startsWith(U("Молоко ")));
        QVERIFY(page->SetFlagButton()->isEnabled());
        SaveScreenshot(app->MainFrame(), "history_page_" + BackendName(b));

        // A wrong price is refused and Esc keeps the filter the page shows.
        ModalAnswerer wrong;
        wrong.Then([](QWidget* m) {
                 auto* dlg = As<CDlgHistoryFilter>(m);
                 Type(dlg->Field("history.price"), U("abc"));
                 QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
             })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) { QTest::keyClick(m, Qt::Key_Escape); });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(wrong.Answered(), 3);
        QCOMPARE(wrong.texts, std::vector<QString>{U("Условие в поле «Цена» не понято.\nЗдесь — число от -99999999999.99 до 99999999999.99, не более трёх знаков после точки; условия: 5, >5, <=5, 5-10, 5,7,9, ^% (пусто).")});
        QCOMPARE(grid->ItemCount(), int(todays));
        QVERIFY(!page->Filter().Condition().Empty());
        QVERIFY(!page->Filter().GetDescription().contains(U("abc")));

        // Any day, 08:00 to 12:45, price 10 to 20.
        ModalAnswerer filter;
        filter.Then([&](QWidget* m) {
            auto* dlg = As<CDlgHistoryFilter>(m);
            dlg->PeriodBox()->click();
            dlg->TimeBox()->click();
            QVERIFY(!dlg->PeriodDate(false)->isEnabled() && dlg->DayTime(true)->isEnabled());
            dlg->DayTime(false)->setTime(QTime(8, 0));
            dlg->DayTime(true)->setTime(QTime(12, 45));
            Type(dlg->Field("history.price"), U("10-20"));
            SaveScreenshot(dlg, "history_filter_" + BackendName(b));
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        });
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(filter.Answered(), 1);
        const std::string shown = mine + " AND hDate IN (" + t0 + ", " + t1 + ", " + t3 + ") AND price BETWEEN 10 AND 20";
        const long expected = Count(shown, "history");
        QVERIFY(expected > 0);
        QCOMPARE(grid->ItemCount(), int(expected));
        QCOMPARE(page->Filter().GetDescription(), U("Время с: 08:00:00 по 12:45:00; Цена: 10-20"));
        for (int row = 0; row < grid->ItemCount(); row += 97) {
            const QTime at = QTime::fromString(grid->CellText(row, 1), "HH:mm");
            QVERIFY2(at >= QTime(8, 0) && at <= QTime(12, 45), qPrintable(grid->CellText(row, 1)));
            const double price = grid->CellText(row, 5).remove(' ').toDouble();
            QVERIFY(price >= 10 && price <= 20);
        }
        SaveScreenshot(app->MainFrame(), "history_filtered_" + BackendName(b));

        // Totals: records, sum, quantity and receipts (device, time and number) of those rows.
        ModalAnswerer totals;
        totals.Then([&](QWidget* m) {
            auto* box = As<CDlgItog>(m);
            const QChar blank(' ');
            QCOMPARE(box->m_strCount, FormatNumber(expected, 0, blank, true, false));
            QCOMPARE(box->m_strSum, FormatNumber(std::stod(Text("SELECT SUM(summa) FROM history WHERE " + shown)), 2, blank,
                                                 true, false));
            QCOMPARE(box->m_strReceipts,
                     FormatNumber(std::stod(Text("SELECT COUNT(*) FROM (SELECT DISTINCT eqId, hDate, ticketNumber FROM "
                                                 "history WHERE " + shown + ") r")),
                                  0, blank, true, false));
            SaveScreenshot(box, "history_totals_" + BackendName(b));
            box->accept();
        });
        page->TotalsButton()->click();
        QCOMPARE(totals.Answered(), 1);

        // The mark goes on exactly the rows shown, and off again.
        ModalAnswerer set;
        set.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        page->SetFlagButton()->click();
        QCOMPARE(set.texts.at(0),
                 U("Данная операция установит флаг ФР \nна все отобранные записи таблицы.\nПродолжить операцию?"));
        QCOMPARE(Count("flag = '*'", "history"), expected);
        QCOMPARE(Count("flag = '*' AND " + shown, "history"), expected);
        QCOMPARE(grid->CellText(0, 17), U("*"));
        ModalAnswerer no;
        no.Then([](QWidget* m) { Press(m, QMessageBox::No); });
        page->ClearFlagButton()->click();
        QCOMPARE(Count("flag = '*'", "history"), expected);
        ModalAnswerer clear;
        clear.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        page->ClearFlagButton()->click();
        QCOMPARE(Count("flag IS NOT NULL", "history"), 0L);
        QCOMPARE(grid->CellText(0, 17), QString());

        // Without right 11 the mark buttons are off, rows or not.
        app->CurrentUser().m_mapRights = {{kRightPlu, 1}};
        page->OnRightsChanged();
        QVERIFY(!page->SetFlagButton()->isEnabled() && !page->ClearFlagButton()->isEnabled());

        // "Отменить": every row of this server's devices.
        ModalAnswerer reset;
        reset.Then([](QWidget* m) { QTest::mouseClick(m->findChild<QWidget*>("button1102"), Qt::LeftButton); });
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(grid->ItemCount(), int(Count(mine, "history")));
        QCOMPARE(page->GroupBox()->title(), U("Список истории продаж"));

        // Clearing this server's history reloads the page; the other server's rows stay.
        QVERIFY(app->Config().ClearDataSql("history"));
        QCOMPARE(grid->ItemCount(), 0);
        QCOMPARE(Count("eqId = " + eq[2], "history"), long(kRows / 50));
    }

    void aMarkTheDatabaseRefusesForOneRowMarksNone() {
        START(SqlBackend::Sqlite);
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        const std::string now = Stamp({QDate::currentDate(), QTime(10, 0)});
        for (const char* plu : {"1", "2", "3"})
            QVERIFY(Run("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa) VALUES (" + eq[0] + ", " + now +
                        ", '', '" + plu + "', 1, 1, 1)"));
        QVERIFY(Run("CREATE TRIGGER refuse_mark BEFORE UPDATE ON history WHEN NEW.plu = '3' BEGIN "
                    "SELECT RAISE(ABORT, 'mark refused'); END"));
        auto* page = dynamic_cast<CDlgHistory*>(Navigate(kNavHistory)->Pages()[CViewHistory::kHistory]);
        QVERIFY(page);
        QCOMPARE(page->Grid()->ItemCount(), 3);
        ModalAnswerer answers;
        answers.Then([](QWidget* m) { Press(m, QMessageBox::Yes); }).Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        page->SetFlagButton()->click();
        QCOMPARE(answers.Answered(), 2);
        QVERIFY2(answers.texts.at(1).contains(U("mark refused")), qPrintable(answers.texts.at(1)));
        QCOMPARE(Count("flag IS NOT NULL", "history"), 0L);
        QCOMPARE(page->Grid()->ItemCount(), 3);
    }

    // With sections on, a device's goods list joins the goods of its section through a bound
    // value of its own: the rows marked for a filtered send are those the list shows, whatever
    // the filter binds after it.
    void aFilteredSendMarksTheRowsTheSectionListShows_data() { SelectBackend(); }
    void aFilteredSendMarksTheRowsTheSectionListShows() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        QVERIFY(Run("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, lockPlu, isMarkers, typeMarker)"
                    " VALUES ('2', '100', 'Булка', 1, 1, 0, 0, 0, 0, 0, 0), ('2', '200', 'Молоко', 1, 1, 0, 0, 0, 0, 0, 0),"
                    " ('3', '100', 'Молоко', 1, 1, 0, 0, 0, 0, 0, 0), ('3', '200', 'Булка', 1, 1, 0, 0, 0, 0, 0, 0)"));
        QVERIFY(Run("INSERT INTO offlineplu (eqId, npp, plu, q) VALUES (5, 1, '100', 1), (5, 2, '200', 1), (6, 1, '100', 1)"));
        CTableOfflinePlu rs(*conn, true);
        rs.m_nEqId = 5;
        rs.m_strSectionId = "2";
        QVERIFY(rs.SetCondition({ColumnRef(Dialect(), "plu.pluName") + " LIKE ?", {SqlValue::Text(Utf8ToCp1251("Б%"))}}));
        QVERIFY(rs.Open());
        QCOMPARE(rs.m_nRowCount, 1L);
        const std::vector<long long> keys = FilteredKeys(rs);
        QCOMPARE(keys.size(), size_t(1));
        QCOMPARE(Text("SELECT plu FROM offlineplu WHERE pluId = " + std::to_string(keys[0])), std::string("100"));
    }

    void historyFilterBuildsItsConditionFromTheDialog() {
        START(SqlBackend::Sqlite);
        const ISqlDialect& d = Dialect();
        CDlgHistoryFilter dlg(d, QDate(2024, 3, 5));
        QCOMPARE(QString::fromStdString(dlg.Condition().text),
                 QString::fromStdString(ColumnRef(d, "hDate") + " BETWEEN " + d.TimestampLiteral(2024, 3, 5, 0, 0, 0) +
                                        " AND " + d.TimestampLiteral(2024, 3, 5, 23, 59, 59)));
        QCOMPARE(dlg.GetDescription(), U("Период с: 05.03.2024 00:00:00 по 05.03.2024 23:59:59"));
        // Period and time of day joined by " AND " and described with "; "; a list of prices bound.
        dlg.TimeBox()->setChecked(true);
        dlg.DayTime(false)->setTime(QTime(8, 0));
        dlg.DayTime(true)->setTime(QTime(12, 30));
        dlg.Field("history.price")->setText("1,2");
        dlg.Field("history.ticketNumber")->setText("15");
        dlg.OnApply();
        const QString sql = QString::fromStdString(dlg.Condition().text);
        QVERIFY2(sql.contains(" AND (") && sql.contains(") BETWEEN 28800 AND 45000"), qPrintable(sql));
        QVERIFY2(sql.contains(QString::fromStdString(ColumnRef(d, "history.price")) + " IN (1,2)"), qPrintable(sql));
        QCOMPARE(dlg.Condition().params, std::vector<std::string>{"15"});
        QCOMPARE(dlg.GetDescription(), U("Период с: 05.03.2024 00:00:00 по 05.03.2024 23:59:59; Время с: 08:00:00 по "
                                         "12:30:00; Номер чека: 15; Цена: 1,2"));
    }

    // ------------------------------------------------------------ marking codes

    void markersFilterTestsThePeriodThenDiscountAndPriceThenCodeAndMarks() {
        START(SqlBackend::Sqlite);
        const ISqlDialect& d = Dialect();
        CDlgMarkersFilter dlg(d, QDate(2024, 3, 5));
        const std::string period = ColumnRef(d, "dtSold") + " BETWEEN " + d.TimestampLiteral(2024, 3, 5, 0, 0, 0) +
                                   " AND " + d.TimestampLiteral(2024, 3, 5, 23, 59, 59);
        QCOMPARE(dlg.Condition().text, period);
        QVERIFY(dlg.TimeBox()->isHidden());
        dlg.Field("mark1")->setText(U("M%"));
        dlg.Field("plu")->setText("100");
        dlg.Field("percDiscountSold")->setText("<5");
        dlg.OnApply();
        QCOMPARE(dlg.Condition().text, period + " AND (" + ColumnRef(d, "percDiscountSold") + "<5 OR " +
                                           ColumnRef(d, "percDiscountSold") + " IS NULL) AND " + ColumnRef(d, "plu") +
                                           "=? AND " + ColumnRef(d, "mark1") + " GLOB ?");
        QCOMPARE(dlg.Condition().params, (std::vector<std::string>{"100", "[Mm]*"}));
    }

    void markersPageOpensOnTodaysSalesAndChecksItsEdits_data() { SelectBackend(); }
    void markersPageOpensOnTodaysSalesAndChecksItsEdits() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        const QDate today = QDate::currentDate();
        const std::string now = Stamp({today, QTime(9, 0)}), later = Stamp({today, QTime(11, 30)}),
                          before = Stamp({today.addDays(-1), QTime(9, 0)});
        QVERIFY(Run("INSERT INTO markers (plu, mark1, mark2, dtSold, priceSold, percDiscountSold) VALUES "
                    "('100', 'M1-Ж', 'U1', " + now + ", 1500.5, NULL), ('101', 'M22-Б', NULL, " + later + ", 99, 5), "
                    "('102', 'M3', 'U3', " + before + ", 10, NULL), ('103', 'M4', NULL, NULL, NULL, NULL), "
                    "('104', 'M5', 'U5', NULL, NULL, NULL)"));
        auto* page = dynamic_cast<CDlgMarkers*>(Navigate(kNavGoods)->Pages()[CViewPlu::kMarkers]);
        QVERIFY(page);
        app->MainFrame()->RightView()->SelectTab(CViewPlu::kMarkers);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), 2);
        QCOMPARE(page->GroupBox()->title(), U("Список маркировок (ФИЛЬТР)"));
        QCOMPARE(grid->CellText(0, 1), U("M1-Ж"));
        QCOMPARE(grid->CellText(0, 4), U("09:00"));
        QCOMPARE(grid->CellText(0, 5), U("1 500.50"));
        QCOMPARE(grid->CellText(0, 6), U("-"));
        QCOMPARE(grid->CellText(1, 6), U("5"));
        QVERIFY(page->Button(CDlgList::kFind) == nullptr);

        ModalAnswerer reset;
        reset.Then([](QWidget* m) { QTest::mouseClick(m->findChild<QWidget*>("button1102"), Qt::LeftButton); });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(grid->ItemCount(), 5);
        QCOMPARE(page->GroupBox()->title(), U("Список маркировок"));

        // Refusals in the order the dialog checks, then a sold code stored without its zero discount.
        ModalAnswerer add;
        add.Then([&](QWidget* m) {
               auto* dlg = As<CDlgMarkersEdit>(m);
               Type(dlg->Field("edit1073"), U("M1-Ж"));
               QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
           })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgMarkersEdit>(m);
                Type(dlg->Field("edit1070"), U(" 100 "));
                Type(dlg->Field("edit1073"), QString());
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgMarkersEdit>(m);
                Type(dlg->Field("edit1073"), U("M1-Ж"));   // code 100 has it, and no second mark
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgMarkersEdit>(m);
                Type(dlg->Field("edit1073"), U("M6-Ё"));
                dlg->SoldBox()->click();
                Type(dlg->Field("edit1076"), U("10"));
                SaveScreenshot(dlg, "markers_edit_" + BackendName(b));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            });
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(add.Answered(), 7);
        QCOMPARE(add.texts, (std::vector<QString>{U("Введите код товара."), U("Введите маркировку товара."),
                                                  U("Совпадение маркировки")}));
        QCOMPARE(add.captions, (std::vector<QString>{U("Ошибка"), U("Ошибка"), U("Внимание")}));
        QCOMPARE(Count("plu = '100' AND mark1 = 'M6-Ё' AND mark2 IS NULL AND dtSold IS NOT NULL AND priceSold = 10 AND "
                       "percDiscountSold IS NULL",
                       "markers"),
                 1L);
        QCOMPARE(grid->CellText(grid->CurrentRow(), 1), U("M6-Ё"));
        QCOMPARE(grid->CellText(grid->CurrentRow(), 6), U("-"));

        // A new mark moves the row in the order; the page follows it.
        ModalAnswerer edit;
        edit.Then([](QWidget* m) {
            auto* dlg = As<CDlgMarkersEdit>(m);
            Type(dlg->Field("edit1073"), U("A"));
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(edit.Answered(), 1);
        QCOMPARE(grid->CurrentRow(), 0);
        QCOMPARE(grid->CellText(0, 1), U("A"));
        SaveScreenshot(app->MainFrame(), "markers_page_" + BackendName(b));

        // Without the goods right nothing can be added, changed or deleted.
        app->CurrentUser().m_mapRights = {{kRightHistory, 1}};
        page->OnRightsChanged();
        for (auto c : {CDlgList::kAdd, CDlgList::kEdit, CDlgList::kDelete}) QVERIFY(!page->Button(c)->isEnabled());
    }

    // ------------------------------------------------------------ receipt view

    void receiptViewShowsOneDevicesLinesAtOneMoment() {
        START(SqlBackend::Sqlite);
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        const QDateTime when(QDate(2026, 3, 5), QTime(14, 7, 9));
        const std::string at = Stamp(when), second = Stamp(when.addSecs(1));
        const std::string row = "INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, "
                                "department, ticketNumber) VALUES ";
        QVERIFY(Run(row + "(" + eq[0] + ", " + at + ", '', '1', 12.5, 2, 25, 1, 3, '77'), (" + eq[0] + ", " + at +
                    ", '', '2', 3, 1.5, 4.5, 1, NULL, '77'), (" + eq[0] + ", " + at + ", '', '3', 1, 1, 1, 4, 1, '77'), (" +
                    eq[0] + ", " + second + ", '', '4', 1, 1, 1, 1, 1, '77'), (" + eq[1] + ", " + at +
                    ", '', '5', 1, 1, 1, 1, 1, '77')"));
        CDlgTicketView view(std::stoi(eq[0]), U("  77 "), when);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        CGrid* grid = view.Grid();
        QCOMPARE(grid->ItemCount(), 3);
        QCOMPARE(view.Box()->title(), U("Чек № 77 от 05.03.2026 (14:07:09)"));
        QStringList first, second_;
        for (int c = 0; c < 6; ++c) {
            first << grid->CellText(0, c);
            second_ << grid->CellText(1, c);
        }
        QCOMPARE(first, QStringList({"1", "12.50", "2.000", "25.00", "3", "1"}));
        QCOMPARE(second_, QStringList({"2", "3.00", "1.500", "4.50", "0", "1"}));
        SaveScreenshot(&view, "receipt_view");
    }

    void eventsPageOpensTheReceiptOfAReceiptEvent_data() { SelectBackend(); }
    void eventsPageOpensTheReceiptOfAReceiptEvent() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        const QDate today = QDate::currentDate();
        const QDateTime receipt(today, QTime(14, 7, 9));
        const std::string at = Stamp(receipt);
        auto event = [&](const char* kind, const std::string& when, const std::string& device, const char* ticket) {
            return "(" + std::string(kind) + ", " + when + ", " + device + ", '00123', " + ticket + ")";
        };
        QVERIFY(Run("INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber) VALUES " +
                    event("1", Stamp({today, QTime(9, 0)}), eq[0], "NULL") + ", " + event("3", at, eq[0], "' 77'") + ", " +
                    event("7", Stamp({today, QTime(16, 0)}), eq[1], "NULL") + ", " +
                    event("3", Stamp({today.addDays(-1), QTime(9, 0)}), eq[0], "'5'") + ", " +
                    event("3", at, eq[2], "'77'")));
        QVERIFY(Run("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, ticketNumber) VALUES (" + eq[0] +
                    ", " + at + ", '', '1', 1.5, 2, 3, '77'), (" + eq[0] + ", " + at + ", '', '2', 2.5, 1, 2.5, '77'), (" +
                    eq[1] + ", " + at + ", '', '3', 1, 1, 1, '77')"));
        CViewForm* view = Navigate(kNavHistory);
        view->SelectTab(CViewHistory::kEvents);
        auto* page = dynamic_cast<CDlgEvents*>(view->Pages()[CViewHistory::kEvents]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), 3);   // today's, of this server's devices
        QCOMPARE(page->GroupBox()->title(), U("Список событий  (ФИЛЬТР)"));
        const QStringList descriptions{grid->CellText(0, 5), grid->CellText(1, 5), grid->CellText(2, 5)};
        QCOMPARE(descriptions, QStringList({U("Отмена или сторно в незакрытом чеке"), U("Ошибка суммы по чеку № 77"), ""}));
        QVERIFY(page->ViewButton()->isHidden());
        SaveScreenshot(app->MainFrame(), "events_page_" + BackendName(b));
        const QString printed = PrintedText(page, "events_report_" + BackendName(b));
        QVERIFY2(printed.contains(U("Ошибка суммы по чеку № 77")) && printed.contains(U("(Период с: ")),
                 qPrintable(printed.left(600)));

        // Enter on a cancellation does nothing; on the receipt's event it shows that receipt.
        QCOMPARE(WindowsFromKeys(grid, {Qt::Key_Return}, 60), 0);
        QTest::keyClick(grid, Qt::Key_Down);
        QCOMPARE(grid->CurrentRow(), 1);
        QVERIFY(!page->ViewButton()->isHidden());
        ModalAnswerer show;
        show.Then([&](QWidget* m) {
            auto* receiptView = As<CDlgTicketView>(m);
            QCOMPARE(receiptView->Grid()->ItemCount(), 2);
            QCOMPARE(receiptView->Box()->title(), U("Чек № 77 от ") + receipt.toString("dd.MM.yyyy (HH:mm:ss)"));
            SaveScreenshot(receiptView, "events_receipt_" + BackendName(b));
            receiptView->reject();
        });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(show.Answered(), 1);
    }

    // ------------------------------------------------------------ clients

    // Clients 1..n: codes i, names "Иванов i", "Петров i", "Сидорова i" by i % 3, discount i % 11,
    // credit (i % 4) * 12.5, a note on every tenth.
    bool FillClients(int n) {
        return Fill("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim)",
                    "SELECT CAST(i AS VARCHAR(13)), CASE i % 3 WHEN 0 THEN 'Иванов ' WHEN 1 THEN 'Петров ' ELSE "
                    "'Сидорова ' END || CAST(i AS VARCHAR(13)), i % 11, (i % 4) * 12.5, i * 1000.5, '', CASE WHEN i % "
                    "10 = 0 THEN 'пост.' ELSE NULL END",
                    n);
    }

    CDlgClients* ClientsPage() {
        return dynamic_cast<CDlgClients*>(Navigate(kNavClients)->Pages()[CViewClient::kClients]);
    }

    void clientsPageAddsChangesFiltersFindsAndPrints_data() { SelectBackend(); }
    void clientsPageAddsChangesFiltersFindsAndPrints() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        constexpr int kClients = 2000;
        QVERIFY(FillClients(kClients));
        CDlgClients* page = ClientsPage();
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), kClients);
        // The codes right-aligned: 2 before 10 before 100.
        QCOMPARE(grid->CellText(1, CDlgClients::kColCode), U("2"));
        QCOMPARE(grid->CellText(9, CDlgClients::kColCode), U("10"));
        QCOMPARE(grid->CellText(99, CDlgClients::kColCode), U("100"));
        QCOMPARE(grid->CellText(9, CDlgClients::kColDiscount), U("10"));        // trimmed
        QCOMPARE(grid->CellText(9, CDlgClients::kColCredit), U("25.00"));       // penny on
        QCOMPARE(grid->CellText(1233, CDlgClients::kColSum), U("1 234 617.00"));
        QCOMPARE(grid->CellText(9, CDlgClients::kColNote), U("пост."));
        QCOMPARE(page->GroupBox()->title(), U("Список клиентов"));
        SaveScreenshot(app->MainFrame(), "clients_page_" + BackendName(b));

        // Insert: the edit dialog's refusals, then a client stored without the blanks typed.
        ModalAnswerer add;
        add.Then([&](QWidget* m) {
               auto* dlg = As<CDlgClientEdit>(m);
               QCOMPARE(dlg->windowTitle(), U(" Введите параметры клиента"));
               Type(dlg->Field("edit1090"), U("Кузнецова"));   // no code: the code message only
               dlg->SaveButton()->click();
           })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgClientEdit>(m);
                Type(dlg->Field("edit1091"), U(" 10 "));   // client 10's code
                Type(dlg->Field("edit1077"), U("100,5"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgClientEdit>(m);
                Type(dlg->Field("edit1077"), U("-100"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgClientEdit>(m);
                Type(dlg->Field("edit1091"), U(" 4'2 "));   // a quote is a character of the code
                Type(dlg->Field("edit1095"), U("-15,5"));
                Type(dlg->Field("edit1163"), U(" ;4'2=1? "));
                SaveScreenshot(dlg, "client_edit_" + BackendName(b));
                dlg->SaveButton()->click();
            });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(add.Answered(), 7);
        QCOMPARE(add.texts, (std::vector<QString>{U("Введите код клиента."), InField("Скидка", "Введите число от -100 до 100."),
                                                  U("Совпадение кода клиента")}));
        QCOMPARE(add.captions, (std::vector<QString>{U("Ошибка"), U("Ошибка"), U("Внимание")}));
        QCOMPARE(grid->ItemCount(), kClients + 1);
        QCOMPARE(Count("code = '4''2' AND clientName = 'Кузнецова' AND discount = -100 AND credit = -15.5 AND "
                       "track2 = ';4''2=1?' AND prim IS NULL",
                       "client"),
                 1L);
        QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgClients::kColCode), U("4'2"));

        // Enter on client 5: a new name keeps the row; then the code 5 becomes 50000 and the list
        // follows it; another client's code is refused in change mode, its own is not.
        grid->SelectRow(4);
        QCOMPARE(grid->CellText(4, CDlgClients::kColCode), U("5"));
        ModalAnswerer rename;
        rename.Then([](QWidget* m) {
            auto* dlg = As<CDlgClientEdit>(m);
            QCOMPARE(dlg->windowTitle(), U(" Изменение параметров клиента"));
            QCOMPARE(dlg->Field("edit1091")->text(), U("5"));
            Type(dlg->Field("edit1090"), U("Петрова 5"));
            dlg->SaveButton()->click();
        });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(rename.Answered(), 1);
        QCOMPARE(grid->CurrentRow(), 4);
        QCOMPARE(grid->CellText(4, CDlgClients::kColName), U("Петрова 5"));
        ModalAnswerer recode;
        recode
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgClientEdit>(m);
                Type(dlg->Field("edit1091"), U("6"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgClientEdit>(m);
                Type(dlg->Field("edit1091"), U("50000"));
                dlg->SaveButton()->click();
            });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(recode.texts, (std::vector<QString>{U("Совпадение кода клиента")}));
        QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgClients::kColCode), U("50000"));
        QCOMPARE(grid->CurrentRow(), kClients);   // the longest code: the last row
        QCOMPARE(Count("code = '5'", "client"), 0L);

        // F8: name and discount; the rows shown are the rows the condition selects.
        ModalAnswerer filter;
        filter.Then([&](QWidget* m) {
            auto* dlg = As<CDlgColumnFilter>(m);
            Type(dlg->Edit("clientName"), U("Иванов%"));
            Type(dlg->Edit("discount"), U(">8"));
            SaveScreenshot(dlg, "client_filter_" + BackendName(b));
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        });
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(filter.Answered(), 1);
        const long filtered = Count("clientName LIKE 'Иванов%' AND discount > 8", "client");
        QVERIFY(filtered > 0);
        QCOMPARE(grid->ItemCount(), int(filtered));
        for (int row = 0; row < grid->ItemCount(); row += 5) {
            QVERIFY(grid->CellText(row, CDlgClients::kColName).startsWith(U("Иванов")));
            QVERIFY(grid->CellText(row, CDlgClients::kColDiscount).toDouble() > 8);
        }
        QCOMPARE(page->GroupBox()->title(), U("Список клиентов  (ФИЛЬТР)"));
        SaveScreenshot(app->MainFrame(), "clients_filtered_" + BackendName(b));
        const QString printed = PrintedText(page, "clients_report_" + BackendName(b));
        QVERIFY2(printed.contains(U("(Название клиента: Иванов%; Скидка: >8)")), qPrintable(printed.left(400)));
        QVERIFY(!printed.contains(U("Петров ")));

        // F7 inside the filter: only filtered clients are offered; typing narrows by code.
        ModalAnswerer find;
        QString picked;
        find.Then([&](QWidget* m) {
            auto* dlg = As<CDlgClientFind>(m);
            QCOMPARE(dlg->windowTitle(), U("Поиск клиентов"));
            QCOMPARE(dlg->SearchBox()->title(), U("По коду"));
            QTRY_COMPARE(dlg->Grid()->ItemCount(), int(filtered));
            TypeText(dlg->SearchEdit(), U("19"));
            QTRY_COMPARE(dlg->Grid()->ItemCount(),
                         int(Count("clientName LIKE 'Иванов%' AND discount > 8 AND code LIKE '19%'", "client")));
            for (int row = 0; row < dlg->Grid()->ItemCount(); ++row)
                QVERIFY(dlg->Grid()->CellText(row, 0).startsWith(U("19")));
            QCOMPARE(dlg->Grid()->CellText(0, 2), U("10.00"));   // no flags: decimals kept
            dlg->Grid()->SelectRow(1);
            picked = dlg->Grid()->CellText(1, 0);
            SaveScreenshot(dlg, "client_find_" + BackendName(b));
            QTest::keyClick(dlg->SearchEdit(), Qt::Key_Return);
        });
        QTest::keyClick(grid, Qt::Key_F7);
        QCOMPARE(find.Answered(), 1);
        QVERIFY(!picked.isEmpty());
        QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgClients::kColCode), picked);

        // "Отменить" takes the filter off.
        ModalAnswerer reset;
        reset.Then([](QWidget* m) { QTest::mouseClick(m->findChild<QWidget*>("button1102"), Qt::LeftButton); });
        page->Button(CDlgList::kFilter)->click();
        QCOMPARE(grid->ItemCount(), kClients + 1);
        QCOMPARE(page->GroupBox()->title(), U("Список клиентов"));
        QVERIFY(page->Filter().GetDescription().isEmpty());
    }

    void clientFilterBuildsItsConditionInTheDialogsOrder() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillClients(120));
        QVERIFY(Run("UPDATE client SET credit = -3 WHERE code = '7'"));
        struct Case {
            const char* name;
            std::vector<std::pair<const char*, const char*>> typed;   // column, text (out of order)
            const char* description;
            std::vector<std::string> codes;   // the first few codes shown, in order
            long rows;
        };
        const Case cases[] = {
            // A range of codes compares texts: 5 is outside 1-100, 10 inside.
            {"code range", {{"code", "1-100"}}, "Код клиента: 1-100", {"1", "10", "100"}, 3},
            {"name then discount", {{"discount", ">9"}, {"clientName", "Иванов%"}},
             "Название клиента: Иванов%; Скидка: >9", {"21", "54", "87", "120"}, 4},
            {"negative credit", {{"credit", "<0"}}, "Кредит: <0", {"7"}, 1},
            {"note last", {{"prim", "пост."}, {"accumSumma", "10005-20010"}}, "Сумма: 10005-20010; Примечание: пост.",
             {"10", "20"}, 2},
            {"blanks only", {{"clientName", "   "}}, "Название клиента:    ", {"1", "2"}, 120},
        };
        CDlgClients* page = ClientsPage();
        QVERIFY(page);
        for (const Case& c : cases) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                auto* dlg = As<CDlgColumnFilter>(m);
                for (const char* column : {"code", "clientName", "discount", "credit", "accumSumma", "prim"})
                    dlg->Edit(column)->clear();
                for (const auto& [column, text] : c.typed) dlg->Edit(column)->setText(U(text));
                dlg->OnSet();
            });
            QVERIFY(page->OnFilter());
            QCOMPARE(answer.Answered(), 1);
            QVERIFY2(page->Filter().GetDescription() == U(c.description), c.name);
            QVERIFY2(page->Grid()->ItemCount() == c.rows, c.name);
            for (size_t i = 0; i < c.codes.size(); ++i)
                QVERIFY2(page->Grid()->CellText(int(i), CDlgClients::kColCode) == QString::fromStdString(c.codes[i]),
                         c.name);
        }
        // Found in the page's order, trimmed and in any case; hidden by a filter: not found.
        QCOMPARE(page->FindRowByCode(U(" 5 ")), 4);
        page->Filter().Edit("code")->setText(U("1-100"));
        page->Filter().OnSet();
        page->Grid()->SetFilter(page->Filter().Condition());
        QCOMPARE(page->FindRowByCode(U("100")), 2);
        QCOMPARE(page->FindRowByCode(U("5")), -1);

        // A value the language cannot read: the message, no condition, the dialog stays open.
        CDlgColumnFilter& dlg = page->Filter();
        dlg.Edit("accumSumma")->setText(U("abc"));
        ModalAnswerer box;
        box.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        dlg.setResult(0);
        dlg.OnSet();
        QCOMPARE(box.texts.at(0), U("Условие в поле «Сумма» не понято.\nЗдесь — число от -9999999999999.99 до 9999999999999.99, не более трёх знаков после точки; условия: 5, >5, <=5, 5-10, 5,7,9, ^% (пусто)."));
        QCOMPARE(box.captions.at(0), U("Ошибка"));
        QVERIFY(dlg.Condition().Empty());
        QCOMPARE(dlg.result(), 0);
    }

    void clientAndDiscountCommandsFollowTheRightsAndTheClearData() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillClients(3));
        QVERIFY(FillClientRules());
        QVERIFY(FillGoodsRules());
        struct Case {
            int navigation;
            int tab;
            int right;
            const char* table;
        };
        for (const Case& c : {Case{kNavClients, CViewClient::kClients, kRightClient, "client"},
                              Case{kNavClients, CViewClient::kClientDiscount, kRightClientDiscount, "clientDiscount"},
                              Case{kNavGoods, CViewPlu::kDiscount, kRightPluDiscount, "discounts"}}) {
            auto* page = dynamic_cast<CDlgList*>(Navigate(c.navigation)->Pages()[c.tab]);
            QVERIFY(page);
            const long rows = Count("", c.table);
            app->CurrentUser().m_mapRights = {{kRightPlu, 1}};
            page->OnRightsChanged();
            for (auto b : {CDlgList::kAdd, CDlgList::kEdit, CDlgList::kDelete}) QVERIFY(!page->Button(b)->isEnabled());
            QVERIFY(page->Button(CDlgList::kFilter)->isEnabled());
            QCOMPARE(WindowsFromKeys(page->Grid(), {Qt::Key_Insert, Qt::Key_Return, Qt::Key_Delete}), 0);
            QCOMPARE(Count("", c.table), rows);
            // A filter keeps the buttons as the rights say.
            QVERIFY(page->OnRefresh());
            QVERIFY(!page->Button(CDlgList::kAdd)->isEnabled());
            app->CurrentUser().m_mapRights = {{c.right, 1}};
            page->OnRightsChanged();
            QVERIFY(page->Button(CDlgList::kAdd)->isEnabled() && page->Button(CDlgList::kEdit)->isEnabled());
            // Emptied by the clear-data command: the page reloads itself.
            QVERIFY(app->Config().ClearDataSql(c.table));
            QCOMPARE(page->Grid()->ItemCount(), 0);
            QVERIFY(!page->Button(CDlgList::kEdit)->isEnabled());
        }
    }

    // ------------------------------------------------------------ client discounts

    // Four rules: 5 for everyone always; -2.5 for client 42 over 1000.5 from 5 to 7 March 2024,
    // 08:30:15 to 12:00; 10 for client 7 from February to April; 15 over 200 from 10 to 20
    // March, 07:00 to 18:00.
    bool FillClientRules() {
        auto day = [this](int m, int d, bool end) {
            return Stamp({QDate(2024, m, d), end ? QTime(23, 59, 59) : QTime(0, 0)});
        };
        auto at = [this](int h, int mi, int s) { return Stamp({QDate(2000, 1, 1), QTime(h, mi, s)}); };
        return Run("INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES "
                   "(5, NULL, NULL, NULL, NULL, NULL, NULL), (-2.5, '42', 1000.5, " +
                   day(3, 5, false) + ", " + day(3, 7, true) + ", " + at(8, 30, 15) + ", " + at(12, 0, 0) +
                   "), (10, '7', NULL, " + day(2, 1, false) + ", " + day(4, 30, true) + ", NULL, NULL), (15, NULL, 200, " +
                   day(3, 10, false) + ", " + day(3, 20, true) + ", " + at(7, 0, 0) + ", " + at(18, 0, 0) + ")");
    }

    CDlgClientDiscount* ClientDiscountPage() {
        CViewForm* view = Navigate(kNavClients);
        view->SelectTab(CViewClient::kClientDiscount);
        return dynamic_cast<CDlgClientDiscount*>(view->Pages()[CViewClient::kClientDiscount]);
    }

    QStringList Column(CGrid* grid, int column) {
        QStringList out;
        for (int row = 0; row < grid->ItemCount(); ++row) out << grid->CellText(row, column);
        return out;
    }

    void clientDiscountPageAddsAndChangesRules_data() { SelectBackend(); }
    void clientDiscountPageAddsAndChangesRules() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillClients(30));
        QVERIFY(FillClientRules());
        CDlgClientDiscount* page = ClientDiscountPage();
        QVERIFY(page);
        CGrid* grid = page->Grid();
        using P = CDlgClientDiscount;
        QCOMPARE(grid->ItemCount(), 4);
        QCOMPARE(page->GroupBox()->title(), U("Список скидок (надбавок)"));
        QCOMPARE(Column(grid, P::kColDiscount), (QStringList{"5", "-2.5", "10", "15"}));
        QCOMPARE(Column(grid, P::kColCode), (QStringList{"-", "42", "7", "-"}));
        QCOMPARE(Column(grid, P::kColSum), (QStringList{"-", "1 000.50", "-", "200.00"}));
        QCOMPARE(Column(grid, P::kColDateFrom), (QStringList{"-", "05.03.2024", "01.02.2024", "10.03.2024"}));
        QCOMPARE(Column(grid, P::kColDateTo), (QStringList{"-", "07.03.2024", "30.04.2024", "20.03.2024"}));
        QCOMPARE(Column(grid, P::kColTimeFrom), (QStringList{"-", "08:30", "-", "07:00"}));
        QCOMPARE(Column(grid, P::kColTimeTo), (QStringList{"-", "12:00", "-", "18:00"}));
        QVERIFY(!page->Button(CDlgList::kFind));
        SaveScreenshot(app->MainFrame(), "client_discounts_page_" + BackendName(b));

        // Insert: 0 and 100.5 refused; "..." picks client 12; a sum of 0 is no threshold.
        ModalAnswerer add;
        add.Then([&](QWidget* m) {
               auto* dlg = As<CDlgClientDiscountEdit>(m);
               QCOMPARE(dlg->windowTitle(), U("Параметры скидки"));
               QVERIFY(!dlg->Date(false)->isEnabled() && !dlg->Time(true)->isEnabled());
               dlg->SaveButton()->click();
           })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgClientDiscountEdit>(m);
                Type(dlg->Field("edit1077"), U("100,5"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgClientDiscountEdit>(m);
                Type(dlg->Field("edit1077"), U("100"));
                dlg->PeriodBox()->click();
                dlg->Date(false)->setDate(QDate(2024, 3, 5));
                dlg->Date(true)->setDate(QDate(2024, 3, 7));
                dlg->FindButton()->click();
            })
            .Then([&](QWidget* m) {
                auto* find = As<CDlgClientFind>(m);
                TypeText(find->SearchEdit(), U("12"));
                QTRY_COMPARE(find->Grid()->ItemCount(), 1);
                QTest::keyClick(find->SearchEdit(), Qt::Key_Return);
            })
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgClientDiscountEdit>(m);
                QCOMPARE(dlg->Field("edit1070")->text(), U("12"));
                QVERIFY(dlg->Date(false)->isEnabled());
                SaveScreenshot(dlg, "client_discount_edit_" + BackendName(b));
                dlg->SaveButton()->click();
            });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(add.Answered(), 7);
        QCOMPARE(add.texts, (std::vector<QString>{U("Введите значение скидки"),
                                                  InField("Процент скидки (надбавки)", "Введите число от -100 до 100.")}));
        QCOMPARE(grid->ItemCount(), 5);
        QCOMPARE(grid->CurrentRow(), 4);
        QCOMPARE(Count("discount = 100 AND code = '12' AND summa IS NULL AND timeFrom IS NULL AND timeTo IS NULL AND "
                       "dateFrom = " + Stamp({QDate(2024, 3, 5), QTime(0, 0)}) +
                           " AND dateTo = " + Stamp({QDate(2024, 3, 7), QTime(23, 59, 59)}),
                       "clientDiscount"),
                 1L);

        // Enter on the rule of client 7: the period ticked, the window off at its defaults; a
        // window added, the code typed by hand for no client.
        grid->SelectRow(2);
        ModalAnswerer change;
        change.Then([&](QWidget* m) {
            auto* dlg = As<CDlgClientDiscountEdit>(m);
            QCOMPARE(dlg->windowTitle(), U(" Изменение скидки "));
            QVERIFY(dlg->PeriodBox()->isChecked() && !dlg->TimeBox()->isChecked());
            QCOMPARE(dlg->Date(false)->date(), QDate(2024, 2, 1));
            QCOMPARE(dlg->Time(false)->time(), QTime(0, 0, 0));
            QCOMPARE(dlg->Time(true)->time(), QTime(23, 59, 59));
            QVERIFY(!dlg->Time(false)->isEnabled());
            dlg->TimeBox()->click();
            dlg->Time(false)->setTime(QTime(8, 30, 15));
            dlg->Time(true)->setTime(QTime(12, 0, 0));
            Type(dlg->Field("edit1070"), U(" 999 "));
            dlg->SaveButton()->click();
        });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(change.Answered(), 1);
        QCOMPARE(grid->CellText(2, P::kColTimeFrom), U("08:30"));
        QCOMPARE(Count("code = '999' AND discount = 10 AND timeFrom = " + Stamp({QDate(2000, 1, 1), QTime(8, 30, 15)}) +
                           " AND timeTo = " + Stamp({QDate(2000, 1, 1), QTime(12, 0, 0)}) + " AND dateTo = " +
                           Stamp({QDate(2024, 4, 30), QTime(23, 59, 59)}),
                       "clientDiscount"),
                 1L);

        // F8: the rules whose period covers March 2024 (or that have none).
        ModalAnswerer filter;
        filter.Then([&](QWidget* m) {
            auto* dlg = As<CDlgRuleFilter>(m);
            dlg->PeriodBox()->click();
            dlg->Date(false)->setDate(QDate(2024, 3, 1));
            dlg->Date(true)->setDate(QDate(2024, 3, 31));
            SaveScreenshot(dlg, "client_discount_filter_" + BackendName(b));
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        });
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(Column(grid, P::kColDiscount), (QStringList{"5", "10"}));
        QCOMPARE(page->GroupBox()->title(), U("Список скидок (надбавок) (ФИЛЬТР)"));
        const QString printed = PrintedText(page, "client_discounts_report_" + BackendName(b));
        QVERIFY2(printed.contains(U("(Дата: 01.03.2024 - 31.03.2024)")), qPrintable(printed.left(400)));
        ModalAnswerer reset;
        reset.Then([](QWidget* m) { QTest::mouseClick(m->findChild<QWidget*>("button1102"), Qt::LeftButton); });
        page->Button(CDlgList::kFilter)->click();
        QCOMPARE(grid->ItemCount(), 5);
        QVERIFY(!page->Filter().PeriodBox()->isChecked() && !page->Filter().Date(false)->isEnabled());
        QCOMPARE(page->GroupBox()->title(), U("Список скидок (надбавок)"));
    }

    void clientDiscountFilterCoversPeriodsWindowsAndColumns() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillClientRules());
        CDlgClientDiscount* page = ClientDiscountPage();
        QVERIFY(page);
        struct Case {
            const char* name;
            bool period, window;
            const char* code;
            const char* percent;
            QStringList shown;   // the percentages listed
            const char* description;
        };
        const Case cases[] = {
            {"period", true, false, "", "", {"5", "10"}, "Дата: 01.03.2024 - 31.03.2024"},
            {"window", false, true, "", "", {"5", "10", "15"}, "Время: 08:00:00 - 17.00.00"},
            {"both and a code", true, true, "7", "", {"10"},
             "Код клиента: 7; Дата: 01.03.2024 - 31.03.2024; Время: 08:00:00 - 17.00.00"},
            {"percentage and code", false, false, "42", "<0", {"-2.5"}, "Код клиента: 42; Скидка: <0"},
            {"a quote in the code", false, false, "4'2", "", {}, "Код клиента: 4'2"},
        };
        for (const Case& c : cases) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                auto* dlg = As<CDlgRuleFilter>(m);
                SetRuleTimes(dlg, c.period, c.window, QTime(17, 0));
                dlg->Edit("code")->setText(U(c.code));
                dlg->Edit("discount")->setText(U(c.percent));
                dlg->Edit("summa")->clear();
                dlg->OnSet();
            });
            QVERIFY(page->OnFilter());
            QVERIFY2(Column(page->Grid(), CDlgClientDiscount::kColDiscount) == c.shown, c.name);
            QVERIFY2(page->Filter().GetDescription() == U(c.description), c.name);
        }
        // The period comes first, then the window, then the fields; the code is bound.
        CDlgRuleFilter& dlg = page->Filter();
        dlg.PeriodBox()->setChecked(true);
        dlg.TimeBox()->setChecked(true);
        dlg.OnSet();
        const std::string where = dlg.Condition().text;
        QVERIFY(where.find("dateFrom") < where.find("timeFrom"));
        QVERIFY(where.find("timeFrom") < where.find("code"));
        QVERIFY(where.find("4'2") == std::string::npos);
        QCOMPARE(dlg.Condition().params, (std::vector<std::string>{"4'2"}));

        dlg.Edit("summa")->setText(U("abc"));
        ModalAnswerer box;
        box.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        dlg.setResult(0);
        dlg.OnSet();
        QCOMPARE(box.texts.at(0), U("Условие в поле «Сумма» не понято.\nЗдесь — число от -9999999999999.99 до 9999999999999.99, не более трёх знаков после точки; условия: 5, >5, <=5, 5-10, 5,7,9, ^% (пусто)."));
        QVERIFY(dlg.Condition().Empty());
        QCOMPARE(dlg.result(), 0);
    }

    // ------------------------------------------------------------ goods discounts

    // Three rules: 5 on everything always; -2.5 on goods 100 of department 2, group 7, over the
    // price 12.5, the quantity 2000 and the sum 1000.5, from 5 to 7 March 2024, 08:30:15 to 12:00;
    // 10 on goods 200 of section 1 over the price 12 and the quantity 1.5, February to April.
    bool FillGoodsRules() {
        auto day = [this](int m, int d, bool end) {
            return Stamp({QDate(2024, m, d), end ? QTime(23, 59, 59) : QTime(0, 0)});
        };
        auto at = [this](int h, int mi, int s) { return Stamp({QDate(2000, 1, 1), QTime(h, mi, s)}); };
        return Run("INSERT INTO discounts (discount, sectionId, plu, price, department, q, summa, pluGroup, dateFrom, "
                   "dateTo, timeFrom, timeTo) VALUES (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                   "NULL), (-2.5, NULL, '100', 12.5, 2, 2000, 1000.5, 7, " +
                   day(3, 5, false) + ", " + day(3, 7, true) + ", " + at(8, 30, 15) + ", " + at(12, 0, 0) +
                   "), (10, '1', '200', 12, NULL, 1.5, NULL, NULL, " + day(2, 1, false) + ", " + day(4, 30, true) +
                   ", NULL, NULL)");
    }

    CDlgDiscount* GoodsDiscountPage() {
        CViewForm* view = Navigate(kNavGoods);
        view->SelectTab(CViewPlu::kDiscount);
        return dynamic_cast<CDlgDiscount*>(view->Pages()[CViewPlu::kDiscount]);
    }

    void goodsDiscountPageAddsChangesAndFiltersRules_data() { SelectBackend(); }
    void goodsDiscountPageAddsChangesAndFiltersRules() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(20));
        QVERIFY(FillGoodsRules());
        CDlgDiscount* page = GoodsDiscountPage();
        QVERIFY(page);
        CGrid* grid = page->Grid();
        using P = CDlgDiscount;
        QCOMPARE(Column(grid, P::kColDiscount), (QStringList{"5", "-2.5", "10"}));
        QCOMPARE(Column(grid, P::kColSection), (QStringList{"-", "-", "1"}));
        QCOMPARE(Column(grid, P::kColPrice), (QStringList{"-", "12.50", "12.00"}));
        QCOMPARE(Column(grid, P::kColDepartment), (QStringList{"-", "2", "-"}));
        QCOMPARE(Column(grid, P::kColGroup), (QStringList{"-", "7", "-"}));
        QCOMPARE(Column(grid, P::kColQuantity), (QStringList{"-", "2 000", "1.5"}));
        QCOMPARE(Column(grid, P::kColDateTo), (QStringList{"-", "07.03.2024", "30.04.2024"}));
        QCOMPARE(Column(grid, P::kColTimeFrom), (QStringList{"-", "08:30", "-"}));
        QVERIFY(!page->Button(CDlgList::kFind));
        SaveScreenshot(app->MainFrame(), "goods_discounts_page_" + BackendName(b));

        // Insert: 0 and a department of 256 refused; "..." picks goods 12 and lands in the
        // department; thresholds left 0 are stored as NULL.
        ModalAnswerer add;
        add.Then([&](QWidget* m) {
               auto* dlg = As<CDlgDiscountEdit>(m);
               Type(dlg->Field("edit1072"), U("3"));
               Type(dlg->Field("edit1076"), U("99"));   // every other field filled: still refused
               dlg->SaveButton()->click();
           })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgDiscountEdit>(m);
                Type(dlg->Field("edit1077"), U("-100"));
                Type(dlg->Field("edit1072"), U("256"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) { As<CDlgDiscountEdit>(m)->FindButton()->click(); })
            .Then([&](QWidget* m) {
                auto* find = As<CDlgPluFind>(m);
                TypeText(find->SearchEdit(), U("12"));
                QTRY_COMPARE(find->Grid()->ItemCount(), 1);
                QTest::keyClick(find->SearchEdit(), Qt::Key_Return);
            })
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgDiscountEdit>(m);
                QCOMPARE(dlg->Field("edit1070")->text(), U("12"));
                QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(dlg->Field("edit1072")));
                QCOMPARE(dlg->Field("edit1072")->selectedText(), U("256"));
                Type(dlg->Field("edit1072"), U("3"));
                Type(dlg->Field("edit1076"), U("0"));
                SaveScreenshot(dlg, "goods_discount_edit_" + BackendName(b));
                dlg->SaveButton()->click();
            });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(add.Answered(), 7);
        QCOMPARE(add.texts, (std::vector<QString>{U("Введите значение скидки"), InField("Отдел", "Введите целое число от 0 до 255.")}));
        QCOMPARE(grid->CurrentRow(), 3);
        QCOMPARE(Count("discount = -100 AND plu = '12' AND sectionId IS NULL AND price IS NULL AND department = 3 AND q "
                       "IS NULL AND summa IS NULL AND pluGroup IS NULL AND dateFrom IS NULL AND timeTo IS NULL",
                       "discounts"),
                 1L);

        // Enter on the rule of goods 200: its values in the fields; a new price stored.
        grid->SelectRow(2);
        ModalAnswerer change;
        change.Then([&](QWidget* m) {
            auto* dlg = As<CDlgDiscountEdit>(m);
            QCOMPARE(dlg->windowTitle(), U(" Изменение скидки "));
            QCOMPARE(dlg->Field("edit1070")->text(), U("200"));
            QCOMPARE(dlg->Field("edit1071")->text(), U("1"));
            QCOMPARE(dlg->Field("edit1083")->text(), U("1.5"));
            QVERIFY(dlg->PeriodBox()->isChecked() && !dlg->TimeBox()->isChecked());
            Type(dlg->Field("edit1076"), U("12,5"));
            dlg->SaveButton()->click();
        });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(change.Answered(), 1);
        QCOMPARE(grid->CellText(2, P::kColPrice), U("12.50"));
        QCOMPARE(Count("plu = '200' AND price = 12.5 AND q = 1.5 AND sectionId = '1'", "discounts"), 1L);

        // The filter, checked against the rows shown, in the description's words.
        struct Case {
            const char* name;
            bool period, window;
            std::vector<std::pair<const char*, const char*>> typed;
            QStringList shown;
            const char* description;
        };
        const Case cases[] = {
            {"sum before quantity on screen", false, false, {{"summa", ">1000"}, {"q", ">1"}}, {"-2.5"},
             "Количество: >1; Сумма: >1000"},
            {"codes compare as texts", false, false, {{"plu", "100-200"}}, {"-2.5", "10", "-100"}, "Код товара: 100-200"},
            {"period and percentage", true, false, {{"discount", ">0"}}, {"5", "10"},
             "Скидка: >0; Дата: 01.03.2024 - 31.03.2024"},
            {"window", false, true, {{"discount", "5"}}, {"5"}, "Скидка: 5; Время: 08:00:00 - 10.30.00"},
            {"matches nothing", false, false, {{"department", "9"}}, {}, "Отдел: 9"},
        };
        for (const Case& c : cases) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                auto* dlg = As<CDlgRuleFilter>(m);
                for (const char* column : {"discount", "plu", "sectionId", "department", "pluGroup", "price", "q", "summa"})
                    dlg->Edit(column)->clear();
                SetRuleTimes(dlg, c.period, c.window, QTime(10, 30));
                for (const auto& [column, text] : c.typed) dlg->Edit(column)->setText(U(text));
                if (c.window) SaveScreenshot(dlg, "goods_discount_filter_" + BackendName(b));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            });
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_F8);
            QCOMPARE(answer.Answered(), 1);
            QVERIFY2(Column(grid, P::kColDiscount) == c.shown, c.name);
            QVERIFY2(page->Filter().GetDescription() == U(c.description), c.name);
            QCOMPARE(page->GroupBox()->title(), U("Список скидок (надбавок) (ФИЛЬТР)"));
        }
        QVERIFY(!page->Button(CDlgList::kEdit)->isEnabled());   // nothing listed
        const QString printed = PrintedText(page, "goods_discounts_report_" + BackendName(b));
        QVERIFY2(printed.contains(U("(Отдел: 9)")), qPrintable(printed.left(400)));
    }

    // ------------------------------------------------------------ label queue row

    void queueLabelTextKeepsFourteenLinesAcrossAnEdit_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("line1");
        QTest::addColumn<QString>("line2");
        QTest::addColumn<QString>("line3");
        QTest::addColumn<QString>("saved");
        const QString twelve(12, QLatin1Char('\r'));
        QTest::newRow("two lines") << U("A\rB") << "A" << "B" << "" << U("A\rB") + twelve;
        QTest::newRow("empty line inside") << U("A\r\rB") << "A" << " " << "B" << U("A\r \rB") + QString(11, '\r');
        QTest::newRow("first line empty") << U("\rA") << "A" << "" << "" << U("A") + QString(13, '\r');
        // Stored with thirteen breaks and opened again: the inner empty lines become blanks.
        QTest::newRow("line 1 only, stored") << U("A") + QString(13, '\r') << "A" << " " << " "
                                             << U("A") + QString("\r ").repeated(12) + "\r";
        QStringList twenty;
        for (int i = 1; i <= 20; ++i) twenty << QString::number(i);
        QTest::newRow("twenty lines") << twenty.join('\r') << "1" << "2" << "3" << twenty.mid(0, 14).join('\r');
    }
    void queueLabelTextKeepsFourteenLinesAcrossAnEdit() {
        QFETCH(QString, stored);
        QFETCH(QString, line1);
        QFETCH(QString, line2);
        QFETCH(QString, line3);
        QFETCH(QString, saved);
        const QStringList lines = SplitLabelText(stored);
        QCOMPARE(lines.size(), kLabelLines);
        QCOMPARE(lines.mid(0, 3), (QStringList{line1, line2, line3}));
        QCOMPARE(JoinQueueLabelLines(lines), saved);
        QCOMPARE(JoinQueueLabelLines(lines).count('\r'), 13);
    }

    void labelEditDialogChecksThePositionAndEditsTheLines() {
        START(SqlBackend::Sqlite);
        CDlgLabelEdit dlg;
        dlg.m_nNpp = 3;
        dlg.m_strCode = U("12");
        dlg.m_nCount = 2;
        dlg.m_dPrice = 12.5;
        dlg.m_lines = SplitLabelText(U("Молоко\rжирность 3,2%"));
        ModalAnswerer answer;
        answer
            .Then([&](QWidget* m) {
                QCOMPARE(m, static_cast<QWidget*>(&dlg));
                QCOMPARE(dlg.windowTitle(), U("Изменение данных"));
                QCOMPARE(dlg.Field("edit1075")->text(), U("Молоко"));
                QCOMPARE(dlg.Field("edit1076")->text(), U("12.50"));
                QVERIFY(dlg.Field("edit1070")->isReadOnly() && dlg.Field("edit1076")->isReadOnly());
                QVERIFY(!dlg.DateEdit()->isEnabled());
                Type(dlg.Field("edit1141"), U("0"));
                dlg.SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([&](QWidget*) {
                Type(dlg.Field("edit1141"), U("7"));
                Type(dlg.Field("edit1083"), U("5"));
                dlg.DateBox()->click();
                QVERIFY(dlg.DateEdit()->isEnabled());
                dlg.DateEdit()->setDate(QDate(2027, 2, 3));
                dlg.LinesButton()->click();
            })
            .Then([](QWidget* m) {
                auto* lines = As<CDlgPluLabelEdit>(m);
                Type(lines->Line(0), U("Молоко 2,5%"));
                lines->accept();
            })
            .Then([&](QWidget*) {
                QCOMPARE(dlg.Field("edit1075")->text(), U("Молоко 2,5%"));
                SaveScreenshot(&dlg, "label_edit");
                dlg.SaveButton()->click();
            });
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QCOMPARE(answer.texts, (std::vector<QString>{InField("№ п/п", "Введите целое число от 1 до 999999999.")}));
        QCOMPARE(dlg.m_nNpp, 7);
        QCOMPARE(dlg.m_nCount, 5);
        QVERIFY(dlg.m_bDateOn);
        QCOMPARE(dlg.m_date, QDate(2027, 2, 3));
        QCOMPARE(JoinQueueLabelLines(dlg.m_lines), U("Молоко 2,5%\rжирность 3,2%") + QString(12, '\r'));
    }

    // ------------------------------------------------------------ number forms

    void pricesFollowThePennySetting_data() {
        QTest::addColumn<int>("penny");
        QTest::addColumn<QStringList>("goodsPrices");     // 12.00, 1234.50, 0
        QTest::addColumn<QStringList>("historyPrices");   // the same prices
        QTest::addColumn<QStringList>("historySums");     // 12.00, 1234.50, 0
        QTest::newRow("penny off") << 0 << QStringList{"12", "1 234.5", "0"} << QStringList{"12", "1 234.5", ""}
                                   << QStringList{"12", "1 234.5", "0"};
        QTest::newRow("penny on") << 1 << QStringList{"12.00", "1 234.50", "0.00"}
                                  << QStringList{"12.00", "1 234.50", ""} << QStringList{"12.00", "1 234.50", "0.00"};
    }
    void pricesFollowThePennySetting() {
        QFETCH(int, penny);
        QFETCH(QStringList, goodsPrices);
        QFETCH(QStringList, historyPrices);
        QFETCH(QStringList, historySums);
        START(SqlBackend::Sqlite);
        app->Config().penny = penny;
        const std::vector<std::string> eq = AddDevices();
        QCOMPARE(eq.size(), size_t(3));
        QVERIFY(Run("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) VALUES "
                    "('', '1', 'А', 12, 1, 0, 0, 0, 0, 0), ('', '2', 'Б', 1234.5, 1, 0, 0, 0, 0, 0), "
                    "('', '3', 'В', 0, 1, 0, 0, 0, 0, 0)"));
        const std::string today = Stamp({QDate::currentDate(), QTime(10, 0)});
        QVERIFY(Run("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa) VALUES (" + eq[0] + ", " + today +
                    ", '', '1', 12, 1, 12), (" + eq[0] + ", " + today + ", '', '2', 1234.5, 1, 1234.5), (" + eq[0] +
                    ", " + today + ", '', '3', 0, 1, 0)"));
        // One view at a time: the goods view goes when the history view comes.
        auto* goods = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(goods);
        QStringList shownGoods, shownPrices, shownSums;
        for (int row = 0; row < 3; ++row) shownGoods << goods->Grid()->CellText(row, CDlgPlu::kColPrice);
        auto* history = dynamic_cast<CDlgHistory*>(Navigate(kNavHistory)->Pages()[CViewHistory::kHistory]);
        QVERIFY(history);
        for (int row = 0; row < 3; ++row) {
            shownPrices << history->Grid()->CellText(row, 5);
            shownSums << history->Grid()->CellText(row, 7);
        }
        QCOMPARE(shownGoods, goodsPrices);
        const QString printed = PrintedText(history, "history_report_penny" + QString::number(penny));
        const QString day = QDate::currentDate().toString("dd.MM.yyyy");
        QVERIFY2(printed.contains(U("(Период с: ") + day + U(" 00:00:00 по ") + day + U(" 23:59:59)")),
                 qPrintable(printed.left(600)));
        QCOMPARE(shownPrices, historyPrices);
        QCOMPARE(shownSums, historySums);
    }

    // A filter with a character the code page lacks is told by name with the character
    // selected, and nothing is filtered: the name "Сыр😀" listed "Сыр?" before. Both databases.
    void aFilterWithACharacterTheCodePageLacksIsTold_data() { SelectBackend(); }
    void aFilterWithACharacterTheCodePageLacksIsTold() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        QVERIFY(Run("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, lockPlu, isMarkers, "
                    "typeMarker) VALUES ('', '9', 'Сыр?', 1, 1, 0, 0, 0, 0, 0, 0)"));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), 4);
        bool open = false;
        QString selected;
        ModalAnswerer filter;
        filter
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgPluFilter>(m);
                Type(dlg->Field("pluName"), U("Сыр😀"));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                open = dlg->isVisible();
                selected = dlg->Field("pluName")->selectedText();
                dlg->reject();
            })
            .Then([&](QWidget* m) {
                SaveScreenshotsOverFrame(app->MainFrame(), {m->parentWidget(), m}, "filter_refused_" + BackendName(b));
                Press(m, QMessageBox::Ok);
            });
        QTest::keyClick(grid, Qt::Key_F8);
        QVERIFY(filter.Done());
        QCOMPARE(filter.texts, (std::vector<QString>{U("Символ «😀» нельзя искать: его нет в кодовой странице базы "
                                                       "данных (1251).\nУдалите или замените его.")}));
        QVERIFY(open);
        QCOMPARE(selected, U("😀"));
        QCOMPARE(grid->ItemCount(), 4);
        QCOMPARE(page->GroupBox()->title(), U("Список товаров"));
    }

    // ------------------------------------------------------------ what a field cannot keep

    // The edit dialogs' fields through their widgets, on both databases, against what they cannot
    // keep as typed: a character the database's code page (1251) lacks is refused on Сохранить,
    // named (by its code point where its glyph does not read alone) and selected, the dialog open
    // and nothing written ("€", which the page holds, is stored); a key or a paste a number field
    // does not take (a minus where negatives mean nothing, an exponent, other digits than 0-9) is
    // told at once with the field's message, and such a text that reached the field all the same
    // is refused with it on Сохранить; a text past its field's length, typed or pasted, is told
    // with the field's name (a paste is refused whole); a value the command-file export cannot
    // write is refused with the field's range; a greyed field is not checked; ticking "Годен до"
    // leaves the device goods row's other fields as typed.
    void fieldsRefuseOrTellWhatTheyCannotKeep_data() { SelectBackend(); }
    void fieldsRefuseOrTellWhatTheyCannotKeep() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        enum class Where { Goods, Client, GoodsDiscount, ClientDiscount, Marker, Label };
        enum class Expect { Named, Refused, Told, Saved };
        using Step = std::function<void(CDlgEdit*)>;
        struct Case {
            Where where;
            const char* field;
            const char* typed;
            Expect expect;
            const char* message;   // the character named, the box's or tip's text, the row saved
            // What a field that told a key holds; how a character is named; the name a refusal
            // gives the field.
            const char* shown = nullptr;
            Step before = nullptr;         // in the dialog, before the field is typed
            Step after = nullptr;          // after it, before Сохранить
            bool paste = false;            // the text pasted rather than typed
        };
        auto codePage = [](const Case& c) {
            return U("Символ %1 нельзя сохранить: его нет в кодовой странице базы данных (1251).\n"
                     "Удалите или замените его.")
                .arg(c.shown ? U(c.shown) : U("«%1»").arg(U(c.message)));
        };
        auto setText = [](const char* id, const char* text) {
            return [id, text](CDlgEdit* dlg) { dlg->findChild<QLineEdit*>(id)->setText(U(text)); };
        };
        const QString name61 = U("Сыр пошехонский выдержанный, фасованный ломтиками, вес 150 г!");
        const QByteArray long61 = name61.toUtf8(), long60 = name61.left(60).toUtf8();
        auto fill = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
            return [fields = std::vector(fields)](CDlgEdit* dlg) {
                for (const auto& [id, text] : fields) Type(dlg->findChild<QLineEdit*>(id), U(text));
            };
        };
        const Step sold = [](CDlgEdit* dlg) { dlg->findChild<QCheckBox*>("check1224")->click(); };
        const char* const kPrice = "Введите число от 0 до 9999999999.99.";
        const Case cases[] = {
            // The code page: refused before anything is written, whatever the dialog.
            {Where::Goods, "edit1070", "Э😀к", Expect::Named, "😀"},
            {Where::Goods, "edit1075", "Сыр ☺", Expect::Named, "☺"},
            {Where::Client, "edit1090", "☺ Иванов", Expect::Named, "☺"},
            {Where::GoodsDiscount, "edit1070", "😀", Expect::Named, "😀"},
            {Where::ClientDiscount, "edit1070", "1☺", Expect::Named, "☺"},
            {Where::Marker, "edit1073", "0104😀", Expect::Named, "😀"},
            {Where::Goods, "edit1075", "Сыр\u0301", Expect::Named, "\u0301", "U+0301"},
            {Where::Goods, "edit1070", "Э€к", Expect::Saved, "plu = 'Э€к'", nullptr, nullptr,
             fill({{"edit1075", "Евро"}})},
            // Digits-only fields tell the key they drop, and a paste they refuse.
            {Where::Goods, "edit1072", "1000000000000", Expect::Told, "В поле «Отдел» введите целое число от 1 до 255.", "100"},
            {Where::Goods, "edit1081", "2.5", Expect::Told, "Введите целое число от 0 до 255.", "25"},
            {Where::Goods, "edit1081", "2.5", Expect::Told, "Введите целое число от 0 до 255.", "", nullptr, nullptr,
             true},
            {Where::Goods, "edit1162", "-1", Expect::Told, "Введите целое число от 0 до 1000000000.", "1"},
            {Where::Label, "edit1083", "2.5", Expect::Told, "Введите целое число от 0 до 2147483647.", "25"},
            {Where::Label, "edit1141", "-1", Expect::Told, "Введите целое число от 1 до 999999999.", "1"},
            // Decimal notation only: no exponent, no other digits, no minus where negatives mean
            // nothing; told at the key, refused on Сохранить when the text got in all the same.
            {Where::Goods, "edit1076", "1e3", Expect::Told, kPrice, "13"},
            {Where::Goods, "edit1076", "-5", Expect::Told, "В поле «Цена» введите число от 0 до 9999999999.99.", "5"},
            {Where::Goods, "edit1076", "1e3", Expect::Told, kPrice, "", nullptr, nullptr, true},
            {Where::Goods, "edit1076", "１２", Expect::Told, kPrice, ""},
            {Where::Goods, "edit1076", "1", Expect::Refused, kPrice, "Цена", nullptr, setText("edit1076", "1e3")},
            {Where::Goods, "edit1076", "1", Expect::Refused, kPrice, "Цена", nullptr, setText("edit1076", "１２")},
            {Where::Goods, "edit1083", "1", Expect::Refused, "Введите число от -99999999.999 до 999999999.999.", "Кол-во",
             nullptr, setText("edit1083", "0x10")},
            {Where::Client, "edit1077", "1", Expect::Refused, "Введите число от -100 до 100.", "Скидка", nullptr,
             setText("edit1077", "5e1")},
            {Where::Goods, "edit1076", "-0.01", Expect::Told, kPrice, "0.01"},
            {Where::Goods, "edit1084", "-0.001", Expect::Told, "Введите число от 0 до 9.999.", "0.001"},
            {Where::Goods, "edit1087", "-1", Expect::Told, "Введите число от 0 до 99.999.", "1"},
            {Where::Goods, "edit1076", "1.2.3", Expect::Told, kPrice, "1.23"},
            // A control character in a one-line field: a TAB, CR or LF would be stored inside the
            // value and split it where the server's lines and the devices' fields are cut.
            {Where::Goods, "edit1075", "Сыр\tбелый", Expect::Told,
             "Поле «Название товара»: Символ TAB (табуляция) нельзя сохранить в однострочном поле.", "", nullptr,
             nullptr, true},
            {Where::Goods, "edit1075", "Сыр белый\n", Expect::Told,
             "Поле «Название товара»: Символ LF (перевод строки) нельзя сохранить в однострочном поле.", "", nullptr,
             nullptr, true},
            {Where::Client, "edit1152", "пост.\rклиент", Expect::Told,
             "Поле «Примечание»: Символ CR (возврат каретки) нельзя сохранить в однострочном поле.", "", nullptr,
             nullptr, true},
            // A text past its field's length is told with the field's name: typed, the key past it
            // is refused; pasted, the whole paste is (it was cut to what fits, a name nobody typed).
            {Where::Goods, "edit1075", long61.constData(), Expect::Told,
             "В поле «Название товара» введите не более 60 символов.", long60.constData()},
            {Where::Goods, "edit1075", long61.constData(), Expect::Told,
             "В поле «Название товара» введите не более 60 символов.", "", nullptr, nullptr, true},
            {Where::Client, "edit1091", "12345678901234", Expect::Told,
             "В поле «Код клиента» введите не более 13 символов.", "1234567890123"},
            {Where::Client, "edit1091", "12345678901234", Expect::Told,
             "В поле «Код клиента» введите не более 13 символов.", "", nullptr, nullptr, true},
            // Past what the export writes.
            {Where::Goods, "edit1076", "10000000000", Expect::Refused, kPrice, "Цена"},
            {Where::Goods, "edit1084", "10", Expect::Refused, "Введите число от 0 до 9.999.", "Дискретность количества"},
            {Where::Goods, "edit1087", "100", Expect::Refused, "Введите число от 0 до 99.999.", "Допуск"},
            {Where::Goods, "edit1083", "1000000000", Expect::Refused, "Введите число от -99999999.999 до 999999999.999.",
             "Кол-во"},
            {Where::Goods, "edit1083", "-5", Expect::Saved, "plu = 'Q' AND q = -5", nullptr, nullptr,
             fill({{"edit1070", "Q"}, {"edit1075", "Минус"}})},
            {Where::Marker, "edit1076", "-1", Expect::Told, "Введите число от 0 до 99999999999.99.", "1", sold},
            {Where::GoodsDiscount, "edit1076", "-1", Expect::Told, kPrice, "1"},
            {Where::GoodsDiscount, "edit1078", "-1", Expect::Told, "Введите число от 0 до 999999999999.99.", "1"},
            {Where::GoodsDiscount, "edit1083", "-1", Expect::Told, "Введите число от 0 до 999999999.999.", "1"},
            {Where::GoodsDiscount, "edit1162", "-1", Expect::Told, "Введите целое число от 0 до 1000000000.", "1"},
            {Where::ClientDiscount, "edit1078", "-1", Expect::Told, "Введите число от 0 до 999999999999.99.", "1"},
            // A greyed field is not checked: its text cannot be mended.
            {Where::Marker, "edit1076", "abc", Expect::Saved, "plu = 'M1'", nullptr, sold,
             [fill](CDlgEdit* dlg) {
                 dlg->findChild<QCheckBox*>("check1224")->click();
                 fill({{"edit1070", "M1"}, {"edit1073", "0104"}})(dlg);
             }},
        };
        const char* const kTables[] = {"plu", "client", "discounts", "clientDiscount", "markers", "label"};
        QStringList shots;
        for (const Case& c : cases) {
            const QString where = QString("%1 %2 %3").arg(kTables[int(c.where)], c.field, U(c.typed));
            const long before = c.where == Where::Label ? 0 : Count("", kTables[int(c.where)]);
            bool open = false;
            QString shown, selected, tip, fieldName;
            ModalAnswerer answers;
            answers.Then([&](QWidget* m) {
                auto* dlg = qobject_cast<CDlgEdit*>(m);
                QLineEdit* field = dlg ? dlg->findChild<QLineEdit*>(c.field) : nullptr;
                if (!field) return Unexpected(m);
                fieldName = FieldLabel(field);
                if (c.before) c.before(dlg);
                QToolTip::hideText();
                if (c.paste) {
                    Type(field, QString());
                    QApplication::clipboard()->setText(U(c.typed));
                    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
                    tip = QToolTip::isVisible() ? QToolTip::text() : QString();
                } else {
                    // A key typed ends the tip of a key before it: the last refusal's tip is kept.
                    Type(field, QString());
                    for (const char32_t code : U(c.typed).toUcs4()) {
                        TypeText(field, QString::fromUcs4(&code, 1));
                        if (QToolTip::isVisible()) tip = QToolTip::text();
                    }
                }
                shown = field->text();
                if (c.expect == Expect::Told) {
                    if (const QString name = "tip_" + QString(c.field); !shots.contains(name) && QToolTip::isVisible()) {
                        for (QWidget* w : QApplication::topLevelWidgets())
                            if (w->inherits("QTipLabel") && w->isVisible())
                                SaveScreenshotWithBox(dlg, w, name + "_" + BackendName(b));
                        SaveScreenshotsOverFrame(app->MainFrame(), {dlg}, name + "_dialog_" + BackendName(b));
                        shots << name;
                    }
                    return dlg->reject();
                }
                if (c.after) c.after(dlg);
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                open = dlg->isVisible();
                selected = field->selectedText();
                if (open) dlg->reject();
            });
            if (c.expect == Expect::Named || c.expect == Expect::Refused)
                answers.Then([&](QWidget* m) {
                    const QString name = c.expect == Expect::Named ? "code_page" : "range";
                    if (!shots.contains(name)) {
                        SaveScreenshotsOverFrame(app->MainFrame(), {m->parentWidget(), m},
                                                 "refused_" + name + "_" + BackendName(b));
                        shots << name;
                    }
                    Press(m, QMessageBox::Ok);
                });
            if (c.where == Where::Label) {
                CDlgLabelEdit dlg(app->MainFrame());
                dlg.m_nNpp = 3;
                dlg.m_nCount = 2;
                dlg.exec();
            } else {
                const Editor editor[] = {Editor::Goods, Editor::Client, Editor::GoodsDiscount, Editor::ClientDiscount,
                                         Editor::Marker};
                CGrid* grid = EditorGrid(editor[int(c.where)]);
                QVERIFY2(grid, qPrintable(where));
                grid->setFocus();
                QTest::keyClick(grid, Qt::Key_Insert);
            }
            QVERIFY2(answers.Done(), qPrintable(where));
            switch (c.expect) {
            case Expect::Named:
            case Expect::Refused: {
                const bool named = c.expect == Expect::Named;
                QCOMPARE(answers.texts, (std::vector<QString>{named ? codePage(c) : InField(c.shown, c.message)}));
                QCOMPARE(answers.captions, (std::vector<QString>{U("Ошибка")}));
                QVERIFY2(open, qPrintable(where));
                QCOMPARE(shown, U(c.typed));
                if (named) QCOMPARE(selected, U(c.message));
                QVERIFY2(Count("", kTables[int(c.where)]) == before, qPrintable(where));
                break;
            }
            case Expect::Told: {
                QVERIFY2(answers.texts.empty(), qPrintable(where));
                // A tip names its field, as its refusal in a box does.
                const bool number = QByteArray(c.message).startsWith("Введите");
                QVERIFY2(!number || !fieldName.isEmpty(), qPrintable(where));
                QCOMPARE(tip, number ? InField(fieldName.toUtf8().constData(), c.message) : U(c.message));
                QCOMPARE(shown, U(c.shown));
                break;
            }
            case Expect::Saved:
                QVERIFY2(answers.texts.empty(), qPrintable(where));
                QVERIFY2(!open, qPrintable(where));
                QVERIFY2(Count(c.message, kTables[int(c.where)]) == 1, qPrintable(where));
                break;
            }
        }

        // The device goods row: ticking "Годен до" changes the shelf life only; what is typed
        // elsewhere is checked on Сохранить, not rewritten ("00" was made 0, 12.3456 12.346).
        CDlgOfflinePluEdit row(1, QString(), app->MainFrame());
        row.m_nNpp = 4;
        row.m_dQuantity = 1;
        row.m_nDays = 5;
        QStringList kept;
        ModalAnswerer device;
        device
            .Then([&](QWidget*) {
                Type(row.NppEdit(), U("00"));
                Type(row.QuantityEdit(), U("12.3456"));
                row.ExpiryCheck()->click();
                kept << row.NppEdit()->text() << row.QuantityEdit()->text() << row.DaysEdit()->text();
                row.ExpiryCheck()->click();
                kept << row.NppEdit()->text() << row.QuantityEdit()->text();
                QTest::mouseClick(row.findChild<QWidget*>("button1015"), Qt::LeftButton);
                row.reject();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QCOMPARE(row.exec(), int(QDialog::Rejected));
        QCOMPARE(kept, (QStringList{"00", "12.3456", "0", "00", "12.3456"}));
        QCOMPARE(device.texts, (std::vector<QString>{InField("№ п/п", "Введите целое число от 1 до 999999999.")}));
    }

    // ------------------------------------------------------------ two workplaces on one row

    // Another workplace's save of one row: a rowset of its own on the test's connection, its edit
    // begun from the row as stored (the row whose column `keyField` reads `key`, trimmed), its slot
    // changed as its page's save changes it, and written; false when nothing was written.
    bool SaveElsewhere(CGridRowset& rs, int keyField, const QString& key, const std::function<void(RowValues&)>& change) {
        rs.Open();
        for (long r = 0; r < rs.m_nRowCount; ++r) {
            const FieldValue& v = rs.At(r, keyField);
            const QString text = v.null ? QString() : FromCp1251(v.s).trimmed();
            if (text != key && !(keyField == 0 && QString::number(v.i) == key)) continue;
            if (!rs.BeginEdit(r)) return false;
            change(rs.Slot(rs.GetRowIndex(r)));
            return rs.UpdateRow(r);
        }
        return false;
    }

    // The row of a grid whose column shows the text (-1: none).
    static int RowShowing(CGrid* grid, int column, const QString& text) {
        for (int r = 0; r < grid->ItemCount(); ++r)
            if (grid->CellText(r, column).trimmed() == text) return r;
        return -1;
    }

    // Opens the edit dialog of a grid's row; `inDialog` gets the dialog, then every later window
    // comes to `after` in turn, and one more is closed as unexpected. Returns how many windows
    // came up.
    int EditRow(CGrid* grid, int row, const std::function<void(CDlgEdit*)>& inDialog,
                const std::vector<std::function<void(QWidget*)>>& after = {}) {
        ModalAnswerer m;
        m.Then([&](QWidget* w) {
            auto* dlg = qobject_cast<CDlgEdit*>(w);
            if (!dlg) return Unexpected(w);
            inDialog(dlg);
        });
        for (const auto& a : after) m.Then(a);
        m.Then([](QWidget* w) { Unexpected(w); });
        grid->SelectRow(row);
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Return);
        QTest::qWait(100);
        return m.Answered();
    }

    // Workplace 1 saves the row through a rowset of its own (a fresh open, its edit begun, name
    // and number changed); workplace 2, the page, opened the row before and saves a number of its
    // own after. The page tells the number was changed on both sides, shows the stored value
    // beside its own and writes nothing unless told to; told to, it writes its number and keeps
    // workplace 1's name, which it did not change. On the goods and client pages, both databases.
    void aSaveOverARowChangedElsewhereIsToldAndWritesNothingUnasked_data() { SelectBackend(); }
    void aSaveOverARowChangedElsewhereIsToldAndWritesNothingUnasked() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        InstallQtTranslations();   // the box's buttons as the program names them (Да, Нет)
        QVERIFY(FillGoods(3));
        QVERIFY(FillClients(3));
        struct Side {
            Editor editor;
            std::function<std::unique_ptr<CGridRowset>(ISqlDbLib&)> make;
            int codeField, nameField, numberField;   // rowset columns
            int codeColumn, nameColumn, numberColumn;   // grid columns
            const char *nameEdit, *numberEdit, *nameColumnSql, *numberColumnSql;
            const char *seven, *eight, *nine;   // the numbers as the list shows them
        };
        const Side sides[] = {
            {Editor::Goods, [](ISqlDbLib& d) { return std::make_unique<CTablePlu>(d); }, CTablePlu::kPlu,
             CTablePlu::kPluName, CTablePlu::kPrice, CDlgPlu::kColCode, CDlgPlu::kColName, CDlgPlu::kColPrice, "edit1075", "edit1076",
             "pluName", "price", "7.00", "8.00", "9.00"},
            {Editor::Client, [](ISqlDbLib& d) { return std::make_unique<CTableClient>(d); }, CTableClient::kCode,
             CTableClient::kClientName, CTableClient::kDiscount, CDlgClients::kColCode, CDlgClients::kColName,
             CDlgClients::kColDiscount,
             "edit1090", "edit1077", "clientName", "discount", "7", "8", "9"},
        };
        const QString code = "2";
        for (const Side& side : sides) {
            const std::string table = EditorTable(side.editor);
            const std::string where = table == "plu" ? "plu = '2'" : "code = '2'";
            CGrid* grid = EditorGrid(side.editor);
            QVERIFY(grid);
            int row = -1;
            for (int r = 0; r < grid->ItemCount(); ++r)
                if (grid->CellText(r, side.codeColumn).trimmed() == code) row = r;
            QVERIFY(row >= 0);
            // Workplace 1: its own rowset on its own connection, the row's edit begun and saved.
            auto elsewhere = [&](const QString& name, double number) {
                std::unique_ptr<CGridRowset> rs = side.make(*conn);
                return SaveElsewhere(*rs, side.codeField, code, [&](RowValues& slot) {
                    slot[side.nameField].s = Utf8ToCp1251(name.toStdString());
                    slot[side.numberField].d = number;
                    // As the goods page writes "no discount".
                    if (side.editor == Editor::Goods && slot[CTablePlu::kDiscount].null) slot[CTablePlu::kDiscount].d = -200;
                });
            };
            auto stored = [&] {
                return Text("SELECT " + std::string(side.nameColumnSql) + " || ' ' || CAST(" + side.numberColumnSql +
                            " AS VARCHAR(30)) FROM " + table + " WHERE " + where);
            };
            // The page opens the row; workplace 1 saves it meanwhile; the page saves its number.
            QString details;   // the box's table of values and its question
            auto saveOverChange = [&](ModalAnswerer& m, const QString& name1, double number1, const QString& number2,
                                      QMessageBox::StandardButton answer, const QString& shot) {
                m.Then([&](QWidget* w) {
                     auto* dlg = qobject_cast<CDlgEdit*>(w);
                     if (!dlg) return Unexpected(w);
                     QVERIFY(elsewhere(name1, number1));
                     Type(dlg->findChild<QLineEdit*>(side.numberEdit), number2);
                     QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                 })
                    .Then([&](QWidget* w) {
                        if (auto* box = qobject_cast<QMessageBox*>(w)) details = box->informativeText();
                        if (!shot.isEmpty()) SaveScreenshotsOverFrame(app->MainFrame(), {w}, shot);
                        Press(w, answer);
                    });
                grid->SelectRow(row);
                grid->setFocus();
                QTest::keyClick(grid, Qt::Key_Return);
            };

            const QString name1 = U("Изменено на кассе 1");
            ModalAnswerer no;
            saveOverChange(no, name1, 7, "9", QMessageBox::No,
                           QString("row_changed_%1_%2").arg(QString::fromStdString(table), BackendName(b)));
            QCOMPARE(no.Answered(), 2);
            QCOMPARE(no.texts.at(0), U("Запись изменена на другом рабочем месте."));
            QCOMPARE(no.captions.at(0), U("Внимание"));
            // Only the value changed on both sides: its column, stored, the page's. The name
            // changed elsewhere only is not asked about.
            const QString number = grid->Model()->Header(side.numberColumn).trimmed();
            QCOMPARE(ChangedRows(details), QStringList{number + " | " + side.seven + " | " + side.nine});
            QVERIFY2(details.contains(U("Записать ваше значение вместо сохранённого?")), qPrintable(details));
            // Nothing of the page's was written; the list shows the row as stored.
            QVERIFY2(Count(where + " AND " + side.nameColumnSql + " = '" + name1.toStdString() + "' AND " +
                               side.numberColumnSql + " = 7",
                           table) == 1,
                     qPrintable(QString::fromStdString(stored())));
            QCOMPARE(grid->CellText(row, side.nameColumn).trimmed(), name1);

            // Told again, and told to write: the page's number goes in, workplace 1's new name stays.
            ModalAnswerer yes;
            saveOverChange(yes, U("Изменено на кассе 1 снова"), 8, "9", QMessageBox::Yes, {});
            QCOMPARE(yes.Answered(), 2);
            QCOMPARE(yes.texts.at(0), U("Запись изменена на другом рабочем месте."));
            QCOMPARE(ChangedRows(details), QStringList{number + " | " + side.eight + " | " + side.nine});
            QVERIFY2(Count(where + " AND " + side.nameColumnSql + U(" = 'Изменено на кассе 1 снова' AND ").toStdString() +
                               side.numberColumnSql + " = 9",
                           table) == 1,
                     qPrintable(QString::fromStdString(stored())));

            // A save over a row nobody else changed asks nothing, also right after a save.
            for (const char* number : {"5", "6"}) {
                ModalAnswerer plain;
                plain.Then([&](QWidget* w) {
                    auto* dlg = qobject_cast<CDlgEdit*>(w);
                    if (!dlg) return Unexpected(w);
                    Type(dlg->findChild<QLineEdit*>(side.numberEdit), U(number));
                    QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                });
                grid->SelectRow(row);
                grid->setFocus();
                QTest::keyClick(grid, Qt::Key_Return);
                QTest::qWait(100);
                QCOMPARE(plain.Answered(), 1);
                QVERIFY2(Count(where + " AND " + side.numberColumnSql + " = " + number, table) == 1,
                         qPrintable(QString::fromStdString(stored())));
            }
        }
    }

    // Two workplaces on one row, both databases, where there is nothing to decide: the other
    // workplace saves while the page's dialog is open, emptying the attribute, rounding a price,
    // changing a column the page leaves alone, or giving a stored value only the form a save
    // would (a name's trailing blank, zeros for NULL, a period's last day at 23:59:59), which
    // neither save writes; the page's save then asks nothing, keeps what is stored and writes
    // its own change.
    void aSaveAfterAnotherWorkplaceTidiedOrChangedOtherColumnsAsksNothing_data() { SelectBackend(); }
    void aSaveAfterAnotherWorkplaceTidiedOrChangedOtherColumnsAsksNothing() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        const std::string lastDay = Dialect().TimestampLiteral(2026, 12, 31, 0, 0, 0);
        QVERIFY(Run("INSERT INTO discounts (discount, plu, dateFrom, dateTo) VALUES (5, '2', " +
                    Dialect().TimestampLiteral(2026, 1, 1, 0, 0, 0) + ", " + lastDay + ")"));
        using Change = std::function<void(RowValues&)>;
        struct Case {
            const char* name;
            Editor editor;
            std::string stored;   // the row before the page's edit began (SET list)
            Change other;         // the other workplace's save, as its page changes the slot
            const char *field, *typed;   // the page's own change
            std::string expect;   // what holds for the row afterwards
        };
        auto text = [](int column, const char* utf8) {
            return [column, utf8](RowValues& r) { r[column].s = Utf8ToCp1251(utf8), r[column].null = false; };
        };
        const Change unchanged = [](RowValues&) {};
        const Case cases[] = {
            {"attribute emptied", Editor::Goods, "atr = 'X'", text(CTablePlu::kAtr, ""), "edit1083", "5",
             "COALESCE(atr, '') = '' AND q = 5"},
            {"trailing blank", Editor::Goods, "pluName = 'Сыр A4 '", text(CTablePlu::kPluName, "Сыр A4"), "edit1083", "5",
             "pluName = 'Сыр A4 ' AND q = 5"},
            {"rounded price", Editor::Goods, "price = 0.135", [](RowValues& r) { r[CTablePlu::kPrice].d = 0.14; },
             "edit1083", "5", "price = 0.14 AND q = 5"},
            {"zeros written as NULL", Editor::Goods, "bHours = 0, taxGroup = 0, pluGroup = 0", unchanged, "edit1083", "5",
             "bHours = 0 AND taxGroup = 0 AND pluGroup = 0 AND q = 5"},
            {"other columns", Editor::Goods, "", [](RowValues& r) { r[CTablePlu::kPrice].d = 25; }, "edit1075",
             "Сыр новый", "price = 25 AND pluName = 'Сыр новый'"},
            {"last day of a period", Editor::GoodsDiscount, "",
             [](RowValues& r) {
                 SqlTimestamp& t = r[CTableDiscounts::kDateTo].ts;
                 t.hour = 23, t.minute = 59, t.second = 59;
             },
             "edit1077", "7", "dateTo = " + lastDay + " AND discount = 7"},
        };
        for (const Case& c : cases) {
            const bool goods = c.editor == Editor::Goods;
            const std::string table = EditorTable(c.editor);
            if (!c.stored.empty()) QVERIFY2(Run("UPDATE " + table + " SET " + c.stored + " WHERE plu = '2'"), c.name);
            CGrid* grid = EditorGrid(c.editor);
            const int row = RowShowing(grid, goods ? CDlgPlu::kColCode : 2, "2");
            QVERIFY2(row >= 0, c.name);
            bool saved = false, closed = false;
            const int windows = EditRow(grid, row, [&](CDlgEdit* dlg) {
                std::unique_ptr<CGridRowset> rs;
                if (goods) rs = std::make_unique<CTablePlu>(*conn);
                else rs = std::make_unique<CTableDiscounts>(*conn);
                saved = SaveElsewhere(*rs, goods ? int(CTablePlu::kPlu) : int(CTableDiscounts::kPlu), "2", c.other);
                Type(dlg->findChild<QLineEdit*>(c.field), U(c.typed));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                closed = !dlg->isVisible();
            });
            QVERIFY2(saved, c.name);
            QVERIFY2(closed, c.name);
            QVERIFY2(windows == 1, c.name);   // the dialog, and no question after it
            QVERIFY2(Count("plu = '2' AND " + c.expect, table) == 1, c.name);
            // Back as it was for the next case.
            if (goods) QVERIFY(Run("UPDATE plu SET pluName = 'Сыр 2', price = 2.5, q = 2, atr = NULL WHERE plu = '2'"));
            else QVERIFY(Run("UPDATE discounts SET discount = 5, dateTo = " + lastDay));
        }
    }

    // A number stored with more decimals than its column keeps (by another program, or a sum the
    // server keeps adding to on SQLite) is shown with all of them, in the list and in the dialog
    // alike, and a save that left it alone keeps what is stored: the value as it was, or what
    // another workplace or the server made of it meanwhile, with no question. Both databases
    // (PostgreSQL's column keeps only its decimals, so there the stored value is rounded).
    void aNumberLeftAsShownKeepsWhatIsStored_data() { SelectBackend(); }
    void aNumberLeftAsShownKeepsWhatIsStored() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        QVERIFY(FillClients(3));
        const bool pg = b == SqlBackend::PostgreSql;
        struct Case {
            const char* name;
            Editor editor;
            const char* stored;      // the number's column = value, before the page's edit
            const char* meanwhile;   // another save while the dialog is open (none: nullptr)
            const char *shownSqlite, *shownPg;   // the number in the list and in the dialog
            double afterSqlite, afterPg;         // the number stored afterwards
        };
        const Case cases[] = {
            {"price left alone", Editor::Goods, "price = 0.1349", nullptr, "0.1349", "0.13", 0.1349, 0.13},
            {"price changed elsewhere", Editor::Goods, "price = 0.1349", "price = 20", "0.1349", "0.13", 20, 20},
            {"price rounded elsewhere", Editor::Goods, "price = 0.1349", "price = 0.13", "0.1349", "0.13", 0.13, 0.13},
            {"sum the server added to", Editor::Client, "accumSumma = 20.1249", "accumSumma = accumSumma + 5", "20.1249",
             "20.12", 25.1249, 25.12},
            {"sum at a half", Editor::Client, "accumSumma = 100.005", nullptr, "100.005", "100.01", 100.005, 100.01},
        };
        for (const Case& c : cases) {
            const bool goods = c.editor == Editor::Goods;
            const std::string table = EditorTable(c.editor), where = goods ? "plu = '2'" : "code = '2'";
            const std::string column = goods ? "price" : "accumSumma";
            QVERIFY2(Run("UPDATE " + table + " SET " + c.stored + " WHERE " + where), c.name);
            CGrid* grid = EditorGrid(c.editor);
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_F5);
            const int row = RowShowing(grid, goods ? int(CDlgPlu::kColCode) : int(CDlgClients::kColCode), "2");
            QVERIFY2(row >= 0, c.name);
            const QString shown = U(pg ? c.shownPg : c.shownSqlite);
            QCOMPARE(grid->CellText(row, goods ? int(CDlgPlu::kColPrice) : int(CDlgClients::kColSum)), shown);
            QString field;
            bool closed = false;
            const QString name = goods ? U("Сыр пошехонский выдержанный 45%, весовой") : U("Иванова Мария Петровна");
            const int windows = EditRow(grid, row, [&](CDlgEdit* dlg) {
                field = dlg->findChild<QLineEdit*>(goods ? "edit1076" : "edit1078")->text();
                if (c.meanwhile) QVERIFY(Run("UPDATE " + table + " SET " + c.meanwhile + " WHERE " + where));
                Type(dlg->findChild<QLineEdit*>(goods ? "edit1075" : "edit1090"), name);
                if (!c.meanwhile)
                    SaveScreenshotsOverFrame(app->MainFrame(), {dlg},
                                             QString("number_as_stored_%1_%2").arg(EditorTable(c.editor), BackendName(b)));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                closed = !dlg->isVisible();
            });
            QCOMPARE(field, shown);
            QVERIFY2(closed, c.name);
            QVERIFY2(windows == 1, c.name);   // the dialog, and no question after it
            const double after = pg ? c.afterPg : c.afterSqlite;
            const std::string holds = where + " AND " + (goods ? "pluName" : "clientName") + " = '" + name.toStdString() +
                                      "' AND ABS(" + column + " - " + QString::number(after, 'g', 15).toStdString() +
                                      ") < 0.0000001";
            QVERIFY2(Count(holds, table) == 1, c.name);
        }
    }

    // The same two workplaces where both changed a field to different values: each such field
    // is told, named as the list or the dialog names it (the shelf life in hours is no column),
    // with long real names wrapping in their columns, an empty value as "(пусто)" and a soft
    // hyphen, which shows no glyph, by its code point; Нет writes nothing. Screenshots at the
    // two screen sizes.
    void aSaveOverFieldsChangedOnBothSidesNamesEachOne_data() { SelectBackend(); }
    void aSaveOverFieldsChangedOnBothSidesNamesEachOne() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        InstallQtTranslations();
        QVERIFY(FillGoods(3));
        QVERIFY(Run("UPDATE plu SET bHours = 12 WHERE plu = '2'"));
        const char* theirs = "Сыр пошехон\xC2\xADский выдержанный, фасованный ломтиками, 150 г";
        const char* mine = "Сыр пошехонский выдержанный, брусок в вакуумной плёнке 200 г";
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            app->MainFrame()->resize(size);
            CGrid* grid = EditorGrid(Editor::Goods);
            app->MainFrame()->resize(size);
            QTest::qWait(30);
            QString details;
            const int windows = EditRow(
                grid, RowShowing(grid, CDlgPlu::kColCode, "2"),
                [&](CDlgEdit* dlg) {
                    CTablePlu rs(*conn);
                    QVERIFY(SaveElsewhere(rs, CTablePlu::kPlu, "2", [&](RowValues& r) {
                        r[CTablePlu::kPluName].s = Utf8ToCp1251(theirs);
                        r[CTablePlu::kBarCode].s.clear();
                        r[CTablePlu::kBHours].i = 24;
                    }));
                    Type(dlg->findChild<QLineEdit*>("edit1075"), U(mine));
                    Type(dlg->findChild<QLineEdit*>("edit1073"), U("4607001234567"));
                    Type(dlg->findChild<QLineEdit*>("edit1218"), U("48"));
                    QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                },
                {[&](QWidget* w) {
                    if (auto* box = qobject_cast<QMessageBox*>(w)) details = box->informativeText();
                    SaveScreenshotsOverFrame(app->MainFrame(), {w},
                                             QString("row_changed_fields_%1").arg(BackendName(b)), {size});
                    Press(w, QMessageBox::No);
                }});
            QCOMPARE(windows, 2);
            QCOMPARE(ChangedRows(details),
                     (QStringList{U("Название товара | Сыр пошехон[U+00AD]ский выдержанный, фасованный ломтиками, 150 г | ") +
                                      U(mine),
                                  U("Штрих-код | (пусто) | 4607001234567"), U("Срок годности (часов) | 24 | 48")}));
            QVERIFY2(details.contains(U("Записать ваши значения вместо сохранённых?")), qPrintable(details));
            QCOMPARE(Count("plu = '2' AND bHours = 24 AND COALESCE(barCode, '') = ''"), 1L);
            QVERIFY(Run("UPDATE plu SET pluName = 'Сыр 2', barCode = '4600000000002', bHours = 12 WHERE plu = '2'"));
        }
    }

    // Both workplaces changed the same fields to different values, and the page changed another
    // one too: the box names each field as the dialog does (not the list's "Сек", "Дискр", "НГ")
    // and offers a way back. Вернуться writes nothing and opens the dialog again with the user's
    // values; saved again, the same box comes; Нет then keeps the stored values of the fields
    // asked about and writes the user's other change, and the other workplace's own change stays.
    // Screenshots of the box at the two screen sizes.
    void anAnswerOfNoKeepsTheStoredFieldsAndWritesTheOtherChanges_data() { SelectBackend(); }
    void anAnswerOfNoKeepsTheStoredFieldsAndWritesTheOtherChanges() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        InstallQtTranslations();
        QVERIFY(FillGoods(3));
        QVERIFY(Run("UPDATE plu SET sectionId = '1', sq = 0.5, taxGroup = 1 WHERE plu = '2'"));
        CGrid* grid = EditorGrid(Editor::Goods);
        const QString name = U("Сыр пошехонский выдержанный, брусок в вакуумной плёнке 200 г");
        QStringList asked;
        auto box = [&](QMessageBox::StandardButton answer, const QString& shot) {
            return [&, answer, shot](QWidget* w) {
                auto* message = qobject_cast<QMessageBox*>(w);
                if (!message) return Unexpected(w);
                asked << ChangedRows(message->informativeText()).join(QStringLiteral("\n"));
                QVERIFY2(message->informativeText().contains(U("«Вернуться»: ничего не записывается")),
                         qPrintable(message->informativeText()));
                if (!shot.isEmpty()) SaveScreenshotsOverFrame(app->MainFrame(), {w}, shot);
                if (answer != QMessageBox::NoButton) return Press(w, answer);
                QPushButton* back = nullptr;
                for (QAbstractButton* button : message->buttons())
                    if (button->text() == U("Вернуться")) back = qobject_cast<QPushButton*>(button);
                QVERIFY(back);
                QCOMPARE(message->defaultButton(), back);
                back->click();
            };
        };
        bool reopened = false;
        const int windows = EditRow(
            grid, RowShowing(grid, CDlgPlu::kColCode, "2"),
            [&](CDlgEdit* dlg) {
                CTablePlu rs(*conn);
                QVERIFY(SaveElsewhere(rs, CTablePlu::kPlu, "2", [](RowValues& r) {
                    r[CTablePlu::kSectionId].s = "7";
                    r[CTablePlu::kSq].d = 0.125;
                    r[CTablePlu::kTaxGroup].i = 3;
                    r[CTablePlu::kPrice].d = 25;
                }));
                Type(dlg->findChild<QLineEdit*>("edit1071"), U("8"));
                Type(dlg->findChild<QLineEdit*>("edit1084"), U("0.25"));
                Type(dlg->findChild<QLineEdit*>("edit1081"), U("4"));
                Type(dlg->findChild<QLineEdit*>("edit1075"), name);
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            },
            {box(QMessageBox::NoButton, "row_changed_back_" + BackendName(b)),
             [&](QWidget* w) {
                 // Back in the dialog, with the values the user typed.
                 auto* dlg = qobject_cast<CDlgEdit*>(w);
                 if (!dlg) return Unexpected(w);
                 reopened = true;
                 QCOMPARE(dlg->findChild<QLineEdit*>("edit1071")->text(), U("8"));
                 QCOMPARE(dlg->findChild<QLineEdit*>("edit1081")->text(), U("4"));
                 QCOMPARE(dlg->findChild<QLineEdit*>("edit1075")->text(), name);
                 QCOMPARE(Count("plu = '2' AND sectionId = '7' AND taxGroup = 3 AND pluName = 'Сыр 2'"), 1L);
                 QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
             },
             box(QMessageBox::No, {})});
        QCOMPARE(windows, 4);
        QVERIFY(reopened);
        const QString rows = U("Секция | 7 | 8\nДискретность количества | 0.125 | 0.25\nНалоговая группа | 3 | 4");
        QCOMPARE(asked, (QStringList{rows, rows}));
        QCOMPARE(Count("plu = '2' AND sectionId = '7' AND sq = 0.125 AND taxGroup = 3 AND price = 25 AND pluName = '" +
                       name.toStdString() + "'"),
                 1L);
        QCOMPARE(grid->CellText(RowShowing(grid, CDlgPlu::kColCode, "2"), CDlgPlu::kColName).trimmed(), name);
    }

    // A row whose stored values lie beyond what their fields take today (a tax group of
    // 2147483647 on Скидки, a goods group as large, a goods expiry date of 1700, a credit beyond
    // the export's bound) is saved untouched, or for a change of another field: the values nobody
    // touched are not refused and stay as stored, however the dialog filled its field. Typed,
    // such a number is refused with the field's range after its name. Both databases.
    void anUntouchedValueBeyondTodaysBoundIsKept_data() { SelectBackend(); }
    void anUntouchedValueBeyondTodaysBoundIsKept() {
        QFETCH(int, backend);
        START(static_cast<SqlBackend>(backend));
        QVERIFY(FillGoods(3));
        QVERIFY(FillClients(3));
        QVERIFY(Run("INSERT INTO discounts (discount, plu, department, pluGroup) VALUES (5, '2', 3, 2147483647)"));
        // A date before the first one Qt's date field shows by default (14.09.1752).
        const std::string early = Stamp(QDateTime(QDate(1700, 3, 1), QTime(0, 0)));
        QVERIFY(Run("UPDATE plu SET pluGroup = 2147483647, bDate = " + early + " WHERE plu = '2'"));
        QVERIFY(Run("UPDATE client SET credit = 5000000000000 WHERE code = '2'"));
        struct Case {
            Editor editor;
            int codeColumn;
            const char* nameField;   // the field typed in before Сохранить (none: nothing typed)
            const char* name;
            const char* kept;        // the row afterwards
        };
        const Case cases[] = {
            {Editor::GoodsDiscount, CDlgDiscount::kColCode, nullptr, nullptr,
             "plu = '2' AND discount = 5 AND department = 3 AND pluGroup = 2147483647"},
            {Editor::GoodsDiscount, CDlgDiscount::kColCode, "edit1071", "12",
             "plu = '2' AND sectionId = '12' AND department = 3 AND pluGroup = 2147483647"},
            {Editor::Goods, CDlgPlu::kColCode, nullptr, nullptr, "plu = '2' AND pluGroup = 2147483647"},
            {Editor::Goods, CDlgPlu::kColCode, "edit1075", "Сыр российский",
             "plu = '2' AND pluName = 'Сыр российский' AND pluGroup = 2147483647"},
            {Editor::Goods, CDlgPlu::kColCode, "edit1075", "Сыр костромской", "plu = '2' AND bDate = "},
            {Editor::Client, CDlgClients::kColCode, "edit1090", "Петров Пётр Петрович",
             "code = '2' AND clientName = 'Петров Пётр Петрович' AND credit = 5000000000000"},
        };
        for (const Case& c : cases) {
            const std::string table = EditorTable(c.editor);
            CGrid* grid = EditorGrid(c.editor);
            const int row = RowShowing(grid, c.codeColumn, "2");
            QVERIFY2(row >= 0, c.kept);
            const int windows = EditRow(grid, row, [&](CDlgEdit* dlg) {
                if (c.nameField) Type(dlg->findChild<QLineEdit*>(c.nameField), U(c.name));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            });
            QVERIFY2(windows == 1, c.kept);   // the dialog, and no refusal after it
            const std::string kept = std::string(c.kept) + (std::string(c.kept).ends_with("= ") ? early : "");
            QVERIFY2(Count(kept, table) == 1, c.kept);
        }

        CGrid* grid = EditorGrid(Editor::Client);
        const int row = RowShowing(grid, CDlgClients::kColCode, "2");
        QString refusal;
        const int typed = EditRow(
            grid, row,
            [&](CDlgEdit* dlg) {
                Type(dlg->findChild<QLineEdit*>("edit1095"), U("6000000000000"));
                QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
            },
            {[&](QWidget* w) {
                 if (auto* box = qobject_cast<QMessageBox*>(w)) refusal = box->text();
                 Press(w, QMessageBox::Ok);
             },
             [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); }});
        QCOMPARE(typed, 3);   // the dialog, the refusal, the dialog again
        QCOMPARE(refusal, InField("Кредит", "Введите число от -99999999999.99 до 999999999999.99."));
        QCOMPARE(Count("code = '2' AND credit = 5000000000000", "client"), 1L);
    }

    // A device goods row whose load mark changed while its dialog was open: the server's load
    // cleared it, or another workplace's marked send set it. The save asks nothing and never
    // writes the mark it began with; the quantity typed is written. Both databases.
    void aLoadMarkChangedMeanwhileIsNoQuestion_data() { SelectBackend(); }
    void aLoadMarkChangedMeanwhileIsNoQuestion() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(3));
        QVERIFY(Run("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, "
                    "factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, "
                    "paymTermId, videoTermId, lockNal, prim) VALUES (13, 1, '', 13, 0, 0, 0, 0, '4321', '', 'COM3', "
                    "9600, 0, 8, 0, 0, '', 0, 0, 0, '')"));
        QVERIFY(Run("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (13, 1, '2', NULL)"));
        CViewForm* view = Navigate(kNavGoods);
        view->SelectTab(CViewPlu::kOfflinePlu);
        auto* page = dynamic_cast<CDlgOfflinePlu*>(view->Pages()[CViewPlu::kOfflinePlu]);
        QVERIFY(page);
        const int device = page->DeviceCombo()->findData(13);
        QVERIFY(device > 0);
        page->DeviceCombo()->setCurrentIndex(device);
        page->OnDeviceChanged(device);
        struct Case {
            const char* name;
            const char* before;   // the mark when the dialog opened
            const char* meanwhile;
            const char* after;    // the mark once saved
        };
        const Case cases[] = {
            {"cleared by a load", "1", "NULL", "flag IS NULL"},
            {"set by a marked send", "NULL", "1", "flag = 1"},
        };
        for (const Case& c : cases) {
            QVERIFY(Run(std::string("UPDATE offlineplu SET flag = ") + c.before + ", q = NULL"));
            page->Grid()->SelectRow(0);
            ModalAnswerer m;
            m.Then([&](QWidget* w) {
                auto* dlg = qobject_cast<CDlgOfflinePluEdit*>(w);
                if (!dlg) return Unexpected(w);
                QVERIFY(Run(std::string("UPDATE offlineplu SET flag = ") + c.meanwhile + " WHERE eqId = 13"));
                Type(dlg->QuantityEdit(), U("3"));
                dlg->accept();
            });
            m.Then([](QWidget* w) { Unexpected(w); });
            QVERIFY2(page->OnEdit(), c.name);
            QTest::qWait(100);
            QVERIFY2(m.Answered() == 1, c.name);
            QVERIFY2(Count(std::string("plu = '2' AND q = 3 AND ") + c.after, "offlineplu") == 1, c.name);
        }
    }

    // ------------------------------------------------------------ untouched is unchanged

    // A rule another program (or the pages' own DBF import) stored with one end of its period and
    // of its daily window: the list shows the end there is, the dialog shows the box half ticked
    // with that end and the other blank, and a save of another field keeps both halves. A click on
    // a half ticked box makes it a whole pair (the blank end today, or the end there is when today
    // lies beyond it), stored in the dialog's form; ticked off, the pair goes. Both rule pages,
    // both databases; screenshots at both screen sizes.
    void aHalfFilledPeriodOrWindowIsShownAndKeptUntilItsBoxIsClicked_data() { SelectBackend(); }
    void aHalfFilledPeriodOrWindowIsShownAndKeptUntilItsBoxIsClicked() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        const auto at = [this](int y, int mo, int d, int h, int mi) { return Stamp({QDate(y, mo, d), QTime(h, mi)}); };
        QVERIFY(Run("INSERT INTO discounts (discount, plu, dateFrom, timeFrom) VALUES (5, '4600123456789', " +
                    at(2026, 1, 1, 0, 0) + ", " + at(2000, 1, 1, 8, 30) + ")"));
        QVERIFY(Run("INSERT INTO clientDiscount (discount, code, summa, dateTo, timeTo) VALUES (3, '2000000123456', "
                    "1500, " + at(2026, 12, 31, 23, 59) + ", " + at(2000, 1, 1, 21, 0) + ")"));
        struct Case {
            Editor editor;
            int codeColumn, firstColumn;   // the code, and "Дата c" of the four dates and times
            const char* code;
            QStringList listed;            // the four as the list shows them
            bool fromEnd;                  // the end there is: the first (dateFrom, timeFrom) or the last
            std::string stored;            // the four as stored (SQL condition)
        };
        const Case cases[] = {
            {Editor::GoodsDiscount, CDlgDiscount::kColCode, CDlgDiscount::kColDateFrom, "4600123456789",
             {"01.01.2026", "-", "08:30", "-"}, true,
             "dateFrom = " + at(2026, 1, 1, 0, 0) + " AND dateTo IS NULL AND timeFrom = " + at(2000, 1, 1, 8, 30) +
                 " AND timeTo IS NULL"},
            {Editor::ClientDiscount, CDlgClientDiscount::kColCode, CDlgClientDiscount::kColDateFrom, "2000000123456",
             {"-", "31.12.2026", "-", "21:00"}, false,
             "dateFrom IS NULL AND dateTo = " + at(2026, 12, 31, 23, 59) + " AND timeFrom IS NULL AND timeTo = " +
                 at(2000, 1, 1, 21, 0)},
        };
        for (const Case& c : cases) {
            const std::string table = EditorTable(c.editor);
            const std::string key = c.editor == Editor::GoodsDiscount ? "plu" : "code";
            const std::string row = key + " = '" + c.code + "'";
            CGrid* grid = EditorGrid(c.editor);
            const int r = RowShowing(grid, c.codeColumn, U(c.code));
            QVERIFY(r >= 0);
            QStringList listed;
            for (int i = 0; i < 4; ++i) listed << grid->CellText(r, c.firstColumn + i).trimmed();
            QCOMPARE(listed, c.listed);

            // Shown half ticked; another field changed and saved: the halves stay.
            int windows = EditRow(grid, r, [&](CDlgEdit* edit) {
                const auto close = qScopeGuard([edit] {
                    if (edit->isVisible()) edit->reject();   // a failed check closes it
                });
                auto* dlg = qobject_cast<CDlgRuleEdit*>(edit);
                QVERIFY(dlg);
                for (QCheckBox* box : {dlg->PeriodBox(), dlg->TimeBox()}) QCOMPARE(box->checkState(), Qt::PartiallyChecked);
                QCOMPARE(dlg->Date(!c.fromEnd)->text(), c.listed[c.fromEnd ? 0 : 1]);
                QCOMPARE(dlg->Date(c.fromEnd)->text().trimmed(), QString());
                QCOMPARE(dlg->Time(!c.fromEnd)->text(), c.listed[c.fromEnd ? 2 : 3] + ":00");
                QCOMPARE(dlg->Time(c.fromEnd)->text().trimmed(), QString());
                QVERIFY(!dlg->Date(false)->isEnabled() && !dlg->Time(true)->isEnabled());
                SaveScreenshotsOverFrame(app->MainFrame(), {dlg},
                                         QString("rule_half_pair_%1_%2").arg(EditorTable(c.editor), BackendName(b)));
                Type(dlg->findChild<QLineEdit*>("edit1077"), U("7,5"));
                QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
            });
            QCOMPARE(windows, 1);
            QCOMPARE(Count(row + " AND discount = 7.5 AND " + c.stored, table), 1L);

            // The period's box clicked: a whole period, the blank end today; the window's box
            // clicked twice: no window.
            const QDate today = QDate::currentDate();
            windows = EditRow(grid, RowShowing(grid, c.codeColumn, U(c.code)), [&](CDlgEdit* edit) {
                const auto close = qScopeGuard([edit] {
                    if (edit->isVisible()) edit->reject();
                });
                auto* dlg = qobject_cast<CDlgRuleEdit*>(edit);
                QVERIFY(dlg);
                const auto click = [](QCheckBox* box) {
                    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
                };
                click(dlg->PeriodBox());
                QCOMPARE(dlg->PeriodBox()->checkState(), Qt::Checked);
                QVERIFY(dlg->Date(false)->isEnabled() && dlg->Date(true)->isEnabled());
                QCOMPARE(dlg->Date(c.fromEnd)->date(), today);
                click(dlg->TimeBox());
                click(dlg->TimeBox());
                QCOMPARE(dlg->TimeBox()->checkState(), Qt::Unchecked);
                QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
            });
            QCOMPARE(windows, 1);
            const QDate first = c.fromEnd ? QDate(2026, 1, 1) : std::min(today, QDate(2026, 12, 31));
            const QDate last = c.fromEnd ? std::max(today, QDate(2026, 1, 1)) : QDate(2026, 12, 31);
            // The pair made whole is the dialog's: its last day ends at 23:59:59 (it was 23:59:00).
            QCOMPARE(Count(row + " AND dateFrom = " + Stamp({first, QTime(0, 0)}) +
                               " AND dateTo = " + Stamp({last, QTime(23, 59, 59)}) +
                               " AND timeFrom IS NULL AND timeTo IS NULL",
                           table),
                     1L);
        }
    }

    // What a click on a half ticked box shows is what is stored, and what the server applies: it
    // takes a rule while now lies between dateFrom and dateTo, and the time of day on 01.01.2000
    // between timeFrom and timeTo. A period with only its last day, long passed, gets that day as
    // its first (today would end it before it starts); one with only a first day to come gets that
    // day as its last. A window with only its end, stored on 30.12.1899 by another program, and one
    // whose ends lie on two dates, are stored on 01.01.2000 as shown. Until the click the box says
    // why the server does not apply the rule. A period typed to end before it starts is refused at
    // Сохранить with its fields named, and nothing is written. Both rule pages, both databases.
    void aClickOnAHalfTickedBoxStoresWhatTheServerApplies_data() { SelectBackend(); }
    void aClickOnAHalfTickedBoxStoresWhatTheServerApplies() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        const QDate today = QDate::currentDate(), passed = today.addDays(-168), coming = today.addDays(30);
        const QString kBoth = U("Отметьте флажок, чтобы задать %1 целиком, или снимите его.");
        struct Case {
            Editor editor;
            const char* code;
            std::string dates, times;    // the columns' values as another program stored them
            QString periodNote, timeNote;
            QDate from, to;              // the period stored after the clicks
            QTime timeFrom, timeTo;      // and the window, on 01.01.2000
        };
        const QString stored = U("Сервер не применяет эту скидку: %1. ");
        const Case cases[] = {
            {Editor::ClientDiscount, "2000000123457",
             "NULL, " + Stamp({passed, QTime(23, 59, 59)}),
             "NULL, " + Stamp({QDate(1899, 12, 30), QTime(20, 0)}),
             stored.arg(U("задана только дата «по»")) + kBoth.arg(U("срок")),
             stored.arg(U("задано только время «по»")) + kBoth.arg(U("время")), passed, passed, QTime(0, 0),
             QTime(20, 0)},
            {Editor::GoodsDiscount, "4600123456780",
             Stamp({coming, QTime(0, 0)}) + ", NULL",
             Stamp({QDate(1899, 12, 30), QTime(8, 30)}) + ", " + Stamp({QDate(2000, 1, 1), QTime(21, 0)}),
             stored.arg(U("задана только дата «с»")) + kBoth.arg(U("срок")),
             stored.arg(U("время «с» и время «по» хранятся на разных датах (30.12.1899 и 01.01.2000), а сервер "
                          "сравнивает время на 01.01.2000")) + kBoth.arg(U("время")),
             coming, coming, QTime(8, 30), QTime(21, 0)},
        };
        QVERIFY(Run("INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES "
                    "(3, '2000000123457', 1500, " + cases[0].dates + ", " + cases[0].times + ")"));
        QVERIFY(Run("INSERT INTO discounts (discount, plu, dateFrom, dateTo, timeFrom, timeTo) VALUES "
                    "(5, '4600123456780', " + cases[1].dates + ", " + cases[1].times + ")"));
        const auto click = [](QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); };
        const auto note = [](CDlgEdit* dlg, const char* name) {
            auto* label = dlg->findChild<QLabel*>(name);
            return label && label->isVisible() ? label->text() : QString();
        };
        for (const Case& c : cases) {
            const std::string table = EditorTable(c.editor);
            const std::string row = (c.editor == Editor::GoodsDiscount ? "plu" : "code") + std::string(" = '") + c.code + "'";
            CGrid* grid = EditorGrid(c.editor);
            const int codeColumn = c.editor == Editor::GoodsDiscount ? int(CDlgDiscount::kColCode)
                                                                     : int(CDlgClientDiscount::kColCode);
            int windows = EditRow(grid, RowShowing(grid, codeColumn, U(c.code)), [&](CDlgEdit* edit) {
                const auto close = qScopeGuard([edit] {
                    if (edit->isVisible()) edit->reject();
                });
                auto* dlg = qobject_cast<CDlgRuleEdit*>(edit);
                QVERIFY(dlg);
                for (QCheckBox* box : {dlg->PeriodBox(), dlg->TimeBox()}) QCOMPARE(box->checkState(), Qt::PartiallyChecked);
                QCOMPARE(note(dlg, "notePeriod"), c.periodNote);
                QCOMPARE(note(dlg, "noteTime"), c.timeNote);
                SaveScreenshotsOverFrame(app->MainFrame(), {dlg},
                                         QString("rule_half_told_%1_%2").arg(table.c_str(), BackendName(b)));
                click(dlg->PeriodBox());
                click(dlg->TimeBox());
                QCOMPARE(dlg->Date(false)->date(), c.from);
                QCOMPARE(dlg->Date(true)->date(), c.to);
                QCOMPARE(dlg->Time(false)->time(), c.timeFrom);
                QCOMPARE(dlg->Time(true)->time(), c.timeTo);
                QCOMPARE(note(dlg, "notePeriod") + note(dlg, "noteTime"), QString());
                QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
            });
            QCOMPARE(windows, 1);
            const QDate day(2000, 1, 1);
            QCOMPARE(Count(row + " AND dateFrom = " + Stamp({c.from, QTime(0, 0)}) + " AND dateTo = " +
                               Stamp({c.to, QTime(23, 59, 59)}) + " AND timeFrom = " + Stamp({day, c.timeFrom}) +
                               " AND timeTo = " + Stamp({day, c.timeTo}),
                           table),
                     1L);
            // As the server looks a rule up: on the period's day, at a time inside the window.
            const QTime inside = c.timeFrom.addSecs(c.timeFrom.secsTo(c.timeTo) / 2);
            QCOMPARE(Count(row + " AND " + Stamp({c.from, QTime(12, 0)}) + " BETWEEN dateFrom AND dateTo AND " +
                               Stamp({day, inside}) + " BETWEEN timeFrom AND timeTo",
                           table),
                     1L);
        }

        // The client rule's period made to end a year before it starts, the year typed.
        const std::vector<std::string> before = StoredRow("clientDiscount", "code = '2000000123457'");
        QString told;
        CGrid* grid = EditorGrid(Editor::ClientDiscount);
        const int windows = EditRow(
            grid, RowShowing(grid, CDlgClientDiscount::kColCode, U("2000000123457")),
            [&](CDlgEdit* edit) {
                const auto close = qScopeGuard([edit] {
                    if (edit->isVisible()) edit->reject();
                });
                auto* dlg = qobject_cast<CDlgRuleEdit*>(edit);
                QVERIFY(dlg);
                QDateEdit* to = dlg->Date(true);
                to->setFocus();
                to->setSelectedSection(QDateTimeEdit::YearSection);
                QTest::keyClicks(to, QString::number(passed.year() - 1));
                QCOMPARE(to->date(), passed.addYears(-1));
                const QString problem = U("дата «по» (%1) раньше даты «с» (%2)")
                                            .arg(passed.addYears(-1).toString("dd.MM.yyyy"), passed.toString("dd.MM.yyyy"));
                QCOMPARE(note(dlg, "notePeriod"), U("Так сохранить нельзя: %1.").arg(problem));
                told = U("Поля «Срок действия с» и «Срок действия по»: %1. Такую скидку сервер не применит.").arg(problem);
                QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
                QVERIFY(dlg->isVisible());
                QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(to));
            },
            {[&](QWidget* m) {
                QCOMPARE(qobject_cast<QMessageBox*>(m) ? qobject_cast<QMessageBox*>(m)->text() : QString(), told);
                SaveScreenshotsOverFrame(app->MainFrame(), {m->parentWidget(), m},
                                         QString("rule_period_refused_%1").arg(BackendName(b)));
                Press(m, QMessageBox::Ok);
            }});
        QCOMPARE(windows, 2);
        QCOMPARE(StoredRow("clientDiscount", "code = '2000000123457'"), before);
    }

private:
    // A row of a table as text, every column of the schema named with its value ("NULL"): what a
    // save must leave as it is.
    std::vector<std::string> StoredRow(const std::string& table, const std::string& utf8Where) {
        std::vector<std::string> out;
        const std::vector<tagTableColumn>* columns = SchemaTableColumns(table);
        if (!columns) return out;
        std::string list;
        for (const tagTableColumn& c : *columns) list += (list.empty() ? "" : ", ") + Dialect().Ident(c.name);
        const bool found = conn->ExecuteSql(Utf8ToCp1251("SELECT " + list + " FROM " + Dialect().Table(table) +
                                                         " WHERE " + utf8Where)) &&
                           conn->Fetch();
        for (size_t i = 0; found && i < columns->size(); ++i) {
            std::string v;
            out.push_back((*columns)[i].name + "=" + (conn->GetText(int(i) + 1, v) ? Cp1251ToUtf8(v) : "NULL"));
        }
        conn->CloseCursor();
        return out;
    }

    // A list page as a user opens it: its view and tab, every row of the list shown (the marking
    // codes open on today's sales; their filter is taken off), its device chosen.
    CDlgList* OpenListPage(ListPage page, int eqId) {
        const bool clients = page == ListPage::Clients || page == ListPage::ClientDiscounts || page == ListPage::DeviceClients;
        CViewForm* view = Navigate(clients ? kNavClients : kNavGoods);
        int tab = 0;
        switch (page) {
        case ListPage::Goods: tab = CViewPlu::kPlu; break;
        case ListPage::Markers: tab = CViewPlu::kMarkers; break;
        case ListPage::GoodsDiscounts: tab = CViewPlu::kDiscount; break;
        case ListPage::Labels: tab = CViewPlu::kLabel; break;
        case ListPage::DeviceGoods: tab = CViewPlu::kOfflinePlu; break;
        case ListPage::Clients: tab = CViewClient::kClients; break;
        case ListPage::ClientDiscounts: tab = CViewClient::kClientDiscount; break;
        case ListPage::DeviceClients: tab = CViewClient::kOfflineClient; break;
        }
        view->SelectTab(tab);
        auto* list = dynamic_cast<CDlgList*>(view->Pages()[tab]);
        if (!list) return nullptr;
        if (auto* labels = dynamic_cast<CDlgLabel*>(list)) {
            labels->DeviceCombo()->setCurrentIndex(labels->DeviceCombo()->findData(eqId));
            labels->OnDeviceChange(labels->DeviceCombo()->currentIndex());
        } else if (auto* devices = dynamic_cast<CDlgOfflineList*>(list)) {
            devices->DeviceCombo()->setCurrentIndex(devices->DeviceCombo()->findData(eqId));
            devices->OnDeviceChanged(devices->DeviceCombo()->currentIndex());
        } else if (page == ListPage::Markers) {
            ModalAnswerer reset;
            reset.Then([](QWidget* m) { QTest::mouseClick(m->findChild<QWidget*>("button1102"), Qt::LeftButton); });
            list->Grid()->setFocus();
            QTest::keyClick(list->Grid(), Qt::Key_F8);
            if (reset.Answered() != 1) return nullptr;
        }
        list->Grid()->setFocus();
        QTest::keyClick(list->Grid(), Qt::Key_F5);
        return list;
    }

private slots:
    // A row holding the widest and oddest values its columns take (set by another program, the
    // server or a DBF import), opened in its page's dialog and saved with nothing typed: every
    // column keeps what it held, byte for byte, on both databases. Half filled periods and daily
    // windows, '' beside NULL, zeros stored instead of NULL, times inside dates, blanks around
    // texts, texts as long as their columns, more decimals than a column shows, a label text of
    // sixteen lines with empty ones, both shelf lives at once. The only writes are the rules of an
    // edit: the goods attribute is emptied and a device list's load mark is cleared.
    void anUntouchedSaveOnEveryListPageChangesNothing_data() { SelectBackend(); }
    void anUntouchedSaveOnEveryListPageChangesNothing() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        const std::string server = std::to_string(app->Config().serverId);
        // A register (goods and clients lists) and a label printer of this server.
        const auto device = [&](int eqId, int eqType) {
            return Run("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, "
                       "factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, "
                       "paymTermId, videoTermId, lockNal, prim) VALUES (" +
                       std::to_string(eqId) + ", " + server + ", '', " + std::to_string(eqType) +
                       ", 0, 1, 0, 0, '', '', 'COM" + std::to_string(eqId) + "', 9600, 0, 8, 0, 0, '', 0, 0, 0, '')");
        };
        QVERIFY(device(21, 1));
        QVERIFY(device(22, 26));
        const auto at = [&](int y, int mo, int d, int h, int mi, int sec) {
            return Dialect().TimestampLiteral(y, mo, d, h, mi, sec);
        };
        const QDate today = QDate::currentDate();
        const std::string soldToday = at(today.year(), today.month(), today.day(), 10, 15, 30);
        const std::string longName = "Сыр «Российский» молодой 50%, весовой, Алтайский край (ГОСТ)";   // 60
        const std::string sixteenLines = "Сыр «Российский»\r\rмолодой 50%\r\r\rСостав: молоко, соль, закваска\r"
                                         "4\r5\r6\r7\r8\r9\r10\r11\r12\r13\r14\r15\r16\r";
        const std::string goods = "(sectionId, plu, barcode, pluName, price, department, discount, q, sq, dq, info, "
                                  "bHours, bDate, taxGroup, pluGroup, lockPlu, atr, isMarkers, typeMarker) VALUES ";
        const std::string rules = "(discount, sectionId, plu, price, department, q, summa, pluGroup, dateFrom, dateTo, "
                                  "timeFrom, timeTo) VALUES ";
        struct Case {
            const char* name;
            ListPage page;
            const char* table;
            std::string insert;   // the odd row: "(columns) VALUES (values)"
            int column;           // the list's column and what it shows on the row
            const char* shows;
            std::map<std::string, std::string> designed;   // what an edit writes by rule
        };
        const Case cases[] = {
            {"goods: NULLs", ListPage::Goods, "plu",
             goods + "('', 'G1', NULL, '" + longName +
                 "', 0, 1, NULL, 0, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0)",
             CDlgPlu::kColCode, "G1", {}},
            {"goods: empty texts and zeros that are not NULL", ListPage::Goods, "plu",
             goods + "('', 'G2', '', 'Хлеб', 0, 1, -200, 0, 0, 0, '', 0, "
             "NULL, 0, 0, 0, '', 0, 0)",
             CDlgPlu::kColCode, "G2", {}},
            {"goods: blanks, a time in the date beside hours, sixteen lines, four decimals", ListPage::Goods, "plu",
             goods + "('', 'G3', ' 4600000000003 ', '  Сыр  пошехонский ', "
             "0.1349, 255, 12.345, -12345.678, 0.005, 0.001, '" + sixteenLines + "', 48, " + at(2026, 3, 5, 8, 30, 0) +
                 ", 20, 1000000, 1, 'X', 2, 1)",
             CDlgPlu::kColCode, "G3", {{"atr", ""}}},
            {"marking codes: an empty second mark, a long first one", ListPage::Markers, "markers",
             "(plu, mark1, mark2, dtSold, priceSold, percDiscountSold) VALUES ('M1', '" + std::string(120, 'M') + "Ж" +
                 std::string(134, '7') + "', '', " + soldToday + ", 0, NULL)",
             1, nullptr, {}},
            {"marking codes: a price without a date of sale", ListPage::Markers, "markers",
             "(plu, mark1, mark2, dtSold, priceSold, percDiscountSold) VALUES ('M2', NULL, ' 010460043993125621JgXJ5.T ', "
             "NULL, 150.5, 5)",
             0, "M2", {}},
            {"goods discounts: the first day and the start of the window only", ListPage::GoodsDiscounts, "discounts",
             rules + "(5, NULL, 'D1', NULL, NULL, NULL, NULL, NULL, " + at(2026, 1, 1, 0, 0, 0) + ", NULL, " +
                 at(2000, 1, 1, 8, 30, 0) + ", NULL)",
             CDlgDiscount::kColCode, "D1", {}},
            {"goods discounts: the last day and the end of the window only, zeros and ''", ListPage::GoodsDiscounts,
             "discounts",
             rules + "(-2.5, '', 'D2', 0, 0, 0, 0, 0, NULL, " + at(2026, 12, 31, 23, 59, 59) + ", NULL, " +
                 at(2000, 1, 1, 21, 0, 0) + ")",
             CDlgDiscount::kColCode, "D2", {}},
            {"goods discounts: times inside the dates", ListPage::GoodsDiscounts, "discounts",
             rules + "(7.77, ' 1 ', 'D3', 99999999999.99, 255, 0.001, 0.5, 1000000000, " + at(2026, 1, 1, 8, 30, 0) +
                 ", " + at(2026, 1, 31, 12, 0, 0) + ", " + at(2026, 5, 5, 8, 30, 15) + ", " + at(2026, 5, 5, 20, 0, 0) + ")",
             CDlgDiscount::kColCode, "D3", {}},
            {"label queue: a time in the best-before date, sixteen lines", ListPage::Labels, "label",
             "(eqId, npp, plu, pluInfo, price, q, bDate) VALUES (22, 7, 'L1', '" + sixteenLines + "', 0.1349, 0, " +
                 at(2026, 3, 5, 14, 45, 0) + ")",
             CDlgLabel::kColCode, "L1", {}},
            {"label queue: an empty text", ListPage::Labels, "label",
             "(eqId, npp, plu, pluInfo, price, q, bDate) VALUES (22, 8, ' L2', '', 12.5, 3, NULL)", CDlgLabel::kColCode,
             "L2", {}},
            {"device goods: a date with a time beside days, a load mark", ListPage::DeviceGoods, "offlineplu",
             "(eqId, npp, plu, q, bDate, bDays, flag) VALUES (21, 3, 'O1', NULL, " + at(2026, 3, 5, 8, 30, 0) + ", 5, 1)",
             CDlgOfflinePlu::kColCode, "O1", {{"flag", "NULL"}}},
            {"device goods: zeros that are not NULL", ListPage::DeviceGoods, "offlineplu",
             "(eqId, npp, plu, q, bDate, bDays, flag) VALUES (21, 4, 'O2', 0, NULL, 0, 0)", CDlgOfflinePlu::kColCode, "O2",
             {}},
            {"clients: an empty note, a long name", ListPage::Clients, "client",
             "(code, clientName, discount, credit, accumSumma, track2, prim) VALUES ('C1', "
             "'Общество с ограниченной ответственностью ', 0, 0, 0, '', '')",
             CDlgClients::kColCode, "C1", {}},
            {"clients: blanks, four decimals, no note", ListPage::Clients, "client",
             "(code, clientName, discount, credit, accumSumma, track2, prim) VALUES ('C2', '  Иванова Мария  ', 2.5, "
             "-3.5, 20.1249, ' ;7788990011223344=2512? ', NULL)",
             CDlgClients::kColCode, "C2", {}},
            {"client discounts: the first day and the start of the window only", ListPage::ClientDiscounts,
             "clientDiscount",
             "(discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES (5, 'CD1', NULL, " +
                 at(2026, 1, 1, 0, 0, 0) + ", NULL, " + at(2000, 1, 1, 8, 30, 0) + ", NULL)",
             CDlgClientDiscount::kColCode, "CD1", {}},
            {"client discounts: the last day only, a zero sum, times inside the dates", ListPage::ClientDiscounts,
             "clientDiscount",
             "(discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES (3, 'CD2', 0, NULL, " +
                 at(2026, 12, 31, 18, 0, 0) + ", " + at(2026, 5, 5, 8, 0, 0) + ", " + at(2026, 5, 5, 9, 0, 0) + ")",
             CDlgClientDiscount::kColCode, "CD2", {}},
            {"device clients: a load mark, a code with blanks", ListPage::DeviceClients, "offlineclient",
             "(eqId, npp, code, flag) VALUES (21, 2, ' OC1 ', 1)", CDlgOfflineClient::kColCode, "OC1", {{"flag", "NULL"}}},
            {"device clients: a zero mark", ListPage::DeviceClients, "offlineclient",
             "(eqId, npp, code, flag) VALUES (21, 3, 'OC2', 0)", CDlgOfflineClient::kColCode, "OC2", {}},
            // Numbers beyond what their fields take today.
            {"bounds: goods", ListPage::Goods, "plu",
             goods + "('', 'B1', '', 'Хлеб', 1, 0, 150, 0, 0, 0, '', -5, "
             "NULL, 300, 2147483647, 0, '', 9, 9)",
             CDlgPlu::kColCode, "B1", {}},
            {"bounds: goods discounts", ListPage::GoodsDiscounts, "discounts",
             rules + "(150, NULL, 'B2', NULL, 300, NULL, NULL, 2147483647, NULL, NULL, NULL, NULL)",
             CDlgDiscount::kColCode, "B2", {}},
            {"bounds: clients", ListPage::Clients, "client",
             "(code, clientName, discount, credit, accumSumma, track2, prim) VALUES ('B3', 'Петров', 150, 0, 0, '', NULL)",
             CDlgClients::kColCode, "B3", {}},
            {"bounds: client discounts", ListPage::ClientDiscounts, "clientDiscount",
             "(discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES (150, 'B4', -5, NULL, NULL, NULL, NULL)",
             CDlgClientDiscount::kColCode, "B4", {}},
            {"bounds: label queue", ListPage::Labels, "label",
             "(eqId, npp, plu, pluInfo, price, q, bDate) VALUES (22, 0, 'B5', 'Сыр', 1, -1, NULL)", CDlgLabel::kColCode,
             "B5", {}},
            {"bounds: device goods", ListPage::DeviceGoods, "offlineplu",
             "(eqId, npp, plu, q, bDate, bDays, flag) VALUES (21, 0, 'B6', NULL, NULL, 1000, NULL)",
             CDlgOfflinePlu::kColCode, "B6", {}},
            {"bounds: device clients", ListPage::DeviceClients, "offlineclient",
             "(eqId, npp, code, flag) VALUES (21, -1, 'B7', NULL)", CDlgOfflineClient::kColCode, "B7", {}},
            {"bounds: marking codes", ListPage::Markers, "markers",
             "(plu, mark1, mark2, dtSold, priceSold, percDiscountSold) VALUES ('B8', 'B8', NULL, " + soldToday +
                 ", -1, 150)",
             0, "B8", {}},
        };
        QStringList changed;
        for (const Case& c : cases) {
            QVERIFY2(Run("INSERT INTO " + std::string(c.table) + " " + c.insert), c.name);
            const std::string key = QueryText(*conn, "SELECT MAX(" + SchemaTableColumns(c.table)->front().name +
                                                         ") FROM " + Dialect().Table(c.table));
            const std::string where = SchemaTableColumns(c.table)->front().name + " = " + key;
            std::vector<std::string> expected = StoredRow(c.table, where);
            QVERIFY2(!expected.empty(), c.name);
            for (std::string& value : expected)
                for (const auto& [column, after] : c.designed)
                    if (value.rfind(column + "=", 0) == 0) value = column + "=" + after;
            CDlgList* page = OpenListPage(c.page, c.page == ListPage::Labels ? 22 : 21);
            QVERIFY2(page, c.name);
            // The row by what its list shows, or the one row of the marks whose code column is a mark.
            const int row = c.shows ? RowShowing(page->Grid(), c.column, U(c.shows))
                                    : RowShowing(page->Grid(), 0, U("M1"));
            QVERIFY2(row >= 0, c.name);
            // Сохранить; a refusal is told and the dialog closed.
            QString refused;
            EditRow(
                page->Grid(), row,
                [](CDlgEdit* dlg) {
                    QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
                    if (dlg->isVisible()) dlg->reject();
                },
                {[&](QWidget* m) {
                    if (auto* box = qobject_cast<QMessageBox*>(m)) refused = box->text();
                    Press(m, QMessageBox::Ok);
                }});
            const std::vector<std::string> after = StoredRow(c.table, where);
            if (!refused.isEmpty() || after != expected) {
                QStringList differ;
                for (size_t i = 0; i < std::min(after.size(), expected.size()); ++i)
                    if (after[i] != expected[i])
                        differ << QString::fromStdString(expected[i] + " -> " + after[i]);
                if (!refused.isEmpty()) differ << U("refused: ") + refused;
                changed << U(c.name) + ": " + differ.join("; ");
            }
        }
        QVERIFY2(changed.isEmpty(), qPrintable("\n" + changed.join("\n")));
    }
};

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    PagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "pages_test.moc"
