#include "manager/app/ravl_manager_app.h"

#include <clocale>
#include <exception>

#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>

#include "common/text.h"
#include "manager/app/app_look.h"
#include "manager/app/dlg_login.h"
#include "manager/app/dlg_servers.h"
#include "manager/app/main_frame.h"
#include "manager/shell/busy_wait.h"
#include "manager/app/manager_messages.h"
#include "manager/data/grid_rowset.h"
#include "manager/data/table_config.h"
#include "manager/shell/error_box.h"
#include "manager/shell/row_changed_box.h"
#include "manager/shell/write_wait.h"
#include "manager/shell/qt_text.h"

namespace {
CRavlManagerApp* g_app = nullptr;


QMessageBox::Icon BoxIcon(IManagerUi::Icon icon) {
    switch (icon) {
    case IManagerUi::Icon::Error: return QMessageBox::Critical;
    case IManagerUi::Icon::Warning: return QMessageBox::Warning;
    case IManagerUi::Icon::Question: return QMessageBox::Question;
    case IManagerUi::Icon::None: break;
    }
    return QMessageBox::NoIcon;
}
}  // namespace

CRavlManagerApp::CRavlManagerApp() : m_config(*this, &m_link, &m_elevator), m_acl(std::make_unique<CRavlAcl>()) {
    g_app = this;
    m_link.SetErrorBox(this);
    m_link.SetWaiter(this);
    if (!m_link.Open())
        QMessageBox::information(nullptr, QString(), QString::fromUtf8("Ошибка открытия сокета."));
}

CRavlManagerApp::~CRavlManagerApp() {
    m_frame.reset();
    m_link.SetErrorBox(nullptr);
    m_link.SetWaiter(nullptr);
    // A login given up still runs: it ends within its bound, before the connections' library goes.
    JoinAbandonedWaits();
    g_app = nullptr;
}

CRavlManagerApp* CRavlManagerApp::Instance() { return g_app; }

std::string CRavlManagerApp::PickSqlDriver() const { return m_config.sqlDriver; }

QWidget* CRavlManagerApp::BoxOwner() const {
    // A box belongs to the dialog whose work it reports (a device error under a service dialog):
    // owned by the main window, the window manager would raise that window over the dialog.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return m_frame.get();
}

bool CRavlManagerApp::InitInstance(const QStringList& /*arguments*/) {
    // The store value SQLDriver; unset, the load takes the server's own on this computer.
    m_config.ownSqlDriver = ManagerSqlDriver();
    if (!m_config.LoadConfig()) return false;
    if (!LoadUsers()) return false;
    m_frame = std::make_unique<CMainFrame>(*this);
    m_frame->showMaximized();
    return true;
}

bool CRavlManagerApp::LoadUsers() {
    m_acl.reset();
    if (ISqlDbLib* db = m_config.Database()) {
        // Off the interface thread, as the settings row's read before it. A list not read is no
        // empty list (that gives the guest every right): the manager does not start then.
        const QString notStarted = QString::fromUtf8("Список пользователей не прочитан: программа не запущена.");
        std::string failure;
        try {
            ReadWaiting(BoxOwner(), *db, ReadFor::Look, [&](ISqlDbLib& own) {
                CConfigAclStorage storage(own);
                m_acl = CRavlAcl::LoadAcl(storage);
                if (storage.ReadFailed()) failure = own.LastDiagnostic().message;
                if (storage.ReadFailed() && failure.empty()) failure = LastSqlError();
            });
        } catch (const CReadGivenUp& e) {
            QMessageBox box(QMessageBox::Information, QString::fromUtf8("Чтение отменено"),
                            QString::fromStdString(Cp1251ToUtf8(e.what())) + "\n" + notStarted, QMessageBox::Ok,
                            BoxOwner());
            box.exec();
            return false;
        } catch (const CDBException& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            ReportError(BoxOwner(), FromCp1251(failure) + "\n\n" + notStarted);
            return false;
        }
    }
    if (!m_acl) m_acl = std::make_unique<CRavlAcl>();
    m_user = CRavlUser();
    m_acl->Login(u"", m_user);   // with users defined nobody matches: the guest stays
    return true;
}

std::unique_ptr<QProgressBar> CRavlManagerApp::CreateStatusProgress(bool marquee) {
    if (!m_frame) return nullptr;
    QStatusBar* bar = m_frame->statusBar();
    bar->clearMessage();
    QRect pane = m_frame->MessagePaneRect();
    auto progress = std::make_unique<QProgressBar>(bar);
    progress->setTextVisible(false);
    progress->setGeometry(pane.adjusted(5, 1, -5, -2));
    progress->setRange(0, marquee ? 0 : 100);
    progress->setValue(0);
    progress->show();
    // The idle text stays off the pane while the bar lies over it.
    CMainFrame* frame = m_frame.get();
    frame->ShowIdleText(false);
    QObject::connect(progress.get(), &QObject::destroyed, frame->IdleLabel(), [frame] { frame->ShowIdleText(true); });
    return progress;
}

void CRavlManagerApp::ShowMessage(const std::string& text, const std::string& caption, Icon icon) {
    QMessageBox box(BoxIcon(icon), FromCp1251(caption), FromCp1251(text), QMessageBox::Ok, BoxOwner());
    box.setTextFormat(Qt::PlainText);   // names from files and servers are shown, never rendered
    box.exec();
}

bool CRavlManagerApp::AskYesNo(const std::string& text, const std::string& caption, Icon icon, bool defaultNo) {
    QMessageBox box(BoxIcon(icon), FromCp1251(caption), FromCp1251(text), QMessageBox::Yes | QMessageBox::No,
                    BoxOwner());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultNo ? QMessageBox::No : QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void CRavlManagerApp::ShowDbError(const std::string& text) {
    // The data layer's database errors look like every other page's.
    ReportError(BoxOwner(), FromCp1251(text));
}

bool CRavlManagerApp::PickServer(CRavlConfig& config) {
    CDlgServers dlg(config, BoxOwner());
    return dlg.exec() == QDialog::Accepted;
}

int CRavlManagerApp::AskLogin(LoginDetails& details) {
    CDlgLogin dlg(BoxOwner());
    dlg.m_strServer = FromCp1251(details.server);
    dlg.m_strUser = FromCp1251(details.user);
    dlg.m_strPassword = FromCp1251(details.password);
    dlg.m_strDatabase = FromCp1251(details.database);
    dlg.m_strError = FromCp1251(details.error);
    if (dlg.exec() != QDialog::Accepted) return LoginCancel;
    details.server = ToCp1251(dlg.m_strServer);
    details.user = ToCp1251(dlg.m_strUser);
    details.password = ToCp1251(dlg.m_strPassword);
    details.database = ToCp1251(dlg.m_strDatabase);
    return LoginOk;
}

void CRavlManagerApp::TableCleared(int message) { SendToDescendants(m_frame.get(), message); }

WriteOverAnswer CRavlManagerApp::AskWriteOver(const std::string& message, const std::vector<ChangedValue>& values) {
    return AskWriteOverValues(BoxOwner(), message, values);
}

void CRavlManagerApp::ShowError(const std::string& textUtf8) {
    // The link also runs on worker threads: the box belongs to the GUI thread.
    if (QThread::currentThread() != qApp->thread()) {
        QMetaObject::invokeMethod(qApp, [this, textUtf8] { ShowError(textUtf8); }, Qt::BlockingQueuedConnection);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8("Ошибка"), QString::fromStdString(textUtf8),
                    QMessageBox::Ok, BoxOwner());
    CBusyCursorPause pointer;   // the request that failed may still be waited for
    box.exec();
}

bool CRavlManagerApp::Wait(const std::function<bool()>& request) { return RunWhileBusy(request); }

bool CRavlManagerApp::WaitForServer(const std::string& noteUtf8, const std::function<bool()>& request,
                                    const std::function<void()>& giveUp) {
    bool result = false;
    std::exception_ptr failure;
    // Given up, the request ends with the link's own outcome, which the caller reads as it is.
    RunCancellable(BoxOwner(), QString::fromStdString(noteUtf8), [&] {
        try {
            result = request();
        } catch (...) {
            failure = std::current_exception();
        }
    }, giveUp);
    if (failure) std::rethrow_exception(failure);
    return result;
}

bool CRavlManagerApp::WaitOrCancel(const std::string& note, std::function<void()> work) {
    return RunCancellable(BoxOwner(), FromCp1251(note), std::move(work));
}

void CRavlManagerApp::ReadAside(ISqlDbLib& like, ReadFor why, const std::function<void(ISqlDbLib& own)>& read) {
    try {
        ReadWaiting(BoxOwner(), like, why, read);
    } catch (const CReadGivenUp& e) {
        ReportDbError(BoxOwner(), e);
        throw;
    }
}

void CRavlManagerApp::WriteAside(ISqlDbLib& like, const std::function<void(ISqlDbLib& own)>& write) {
    TellGivenUp([&] { WriteWaiting(BoxOwner(), like, write); });
}

void CRavlManagerApp::WriteAside(const SqlSettings& settings, bool utf8, const std::function<void(ISqlDbLib& own)>& write) {
    TellGivenUp([&] { WriteWaiting(BoxOwner(), settings, utf8, write); });
}

void CRavlManagerApp::TellGivenUp(const std::function<void()>& write) {
    try {
        write();
    } catch (const CWriteGivenUp& e) {
        ReportDbError(BoxOwner(), e);
        throw;
    }
}

int RunManagerGui(int argc, char** argv) {
    QApplication qt(argc, argv);
    // Qt takes the user's locale for everything; numbers written into SQL text and files must
    // keep the '.' decimal point whatever the desktop's language.
    std::setlocale(LC_NUMERIC, "C");
    ApplyManagerLook();
    CRavlManagerApp app;
    if (!app.InitInstance(QApplication::arguments())) return 1;
    return QApplication::exec();
}
