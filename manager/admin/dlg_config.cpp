#include "manager/admin/dlg_config.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fault_point.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/page_catalogue.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/view_form.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/service_control.h"
#include "manager/shell/qt_text.h"
#include "manager/shell/shell_icons.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

CRavlManagerApp& App() { return *CRavlManagerApp::Instance(); }

// A row's name, as the configuration's questions name the value too.
QString Name(ConfigValue value) { return FromCp1251(ConfigValueName(value)); }

const CPageRegistrar<CViewConfig> kConfigPage(0, []() -> std::unique_ptr<QWidget> {
    auto page = std::make_unique<CDlgConfig>();
    page->OnInitDialog();
    return page;
});

}  // namespace

QString ServiceResultText(int result) {
    if (result == 0) return {};
    if (result > kServiceExitBase)
        return U("Служба \"Ravlen\" завершилась с ошибкой.\nКод возврата: %1").arg(result - kServiceExitBase);
    const char* text = result > 0 && result < 4096 ? std::strerror(result) : nullptr;
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return U("Системная ошибка. Код ошибки: %1").arg(static_cast<unsigned>(result));
    return QString::fromLocal8Bit(text);
}

CDlgConfig::CDlgConfig(QWidget* parent) : QWidget(parent) {
    m_group = new QGroupBox(U("Основные параметры сервера"), this);
    m_list = new CPropListBox(this);
    m_list->SetCodePageMessage(CodePageSettingsMessage);
    m_apply = new CButtonCtrl(U("Применить"), this);
    m_discard = new CButtonCtrl(U("Отменить"), this);
    m_help = new CButtonCtrl(U("Помощь"), this);
    m_startStop = new CButtonCtrl(this);
    m_picture = new CPicture(this);
    m_apply->setEnabled(false);
    m_discard->setEnabled(false);
    connect(m_apply, &QPushButton::clicked, this, &CDlgConfig::OnApply);
    connect(m_discard, &QPushButton::clicked, this, &CDlgConfig::OnDiscard);
    connect(m_startStop, &QPushButton::clicked, this, &CDlgConfig::OnStartStop);
    connect(m_help, &QPushButton::clicked, this, [] {
        if (CMainFrame* frame = App().MainFrame()) frame->OnHelp();
    });
    connect(m_list, &CPropListBox::Notify, this, [this](int message, void*) {
        if (message == PLN_VALUECHANGED) OnValueChanged();
    });
    m_follow.setInterval(Timeout("manager.service_follow", std::chrono::milliseconds(1000)));
    connect(&m_follow, &QTimer::timeout, this, &CDlgConfig::FollowServiceState);
}

CDlgConfig::~CDlgConfig() {
    if (m_worker.joinable()) m_worker.join();
    if (m_probe.joinable()) m_probe.join();
}

void CDlgConfig::OnInitDialog() {
    setWindowTitle(U("Конфигурация"));
    m_picture->SetIcon(ShellIcon(192), 96, 96);
    m_apply->SetIcon(148, 150, 48, CButtonCtrl::IconAbove);
    m_discard->SetIcon(153, 153, 16, CButtonCtrl::IconLeft);
    m_help->SetIcon(149, 149, 16, CButtonCtrl::IconLeft);
    UpdateServiceButton();
    // Made on a visit (the main window up): the values in force, not those read at the start.
    if (CMainFrame* frame = App().MainFrame(); frame && frame->isVisible()) App().Config().ReadInForce();
    FetchValues();
    m_list->LoadIcons();
    AddItems();
    m_list->FitNameWidth(220);
    m_list->setCurrentRow(1);
    m_list->EnableEditing(App().HasRight(kRightConfig) ? 1 : 0);
}

void CDlgConfig::AddItems() {
    using V = ConfigValue;
    const QString logFilter = U("Лог файлы (*.log)|*.log|");
    m_list->AddGroup(U("Настройки сервера"));
    // The server's numbers are refused in the row as the server would refuse them, by the row's
    // name and range (the days are what four digits hold).
    m_serverIdItem = m_list->AddUIntItem(nullptr, Name(V::ServerId), &m_serverId, 3);
    m_serverIdItem->m_dLowest = 0;
    m_serverIdItem->m_dHighest = 255;
    m_list->AddFilePathItem(nullptr, Name(V::LogFile), &m_logFile, "log", logFilter);
    m_list->AddUIntItem(nullptr, Name(V::HistoryDays), &m_historyDays, 4);
    m_tcpPortItem = m_list->AddUIntItem(nullptr, Name(V::TcpPort), &m_tcpPort, 5);
    m_tcpPortItem->m_dLowest = 1;
    m_tcpPortItem->m_dHighest = 65535;
    m_list->AddCheckItem(nullptr, Name(V::Penny), &m_penny);
    CPropListItem* codePage = m_list->AddItem(nullptr, Name(V::DbfCodePage), PLK_CHOICE, PLV_STRING);
    codePage->AddChoice("1251", "1251");
    codePage->AddChoice("866", "866");
    codePage->BindString(&m_dbfCodePage);
    m_list->AddGroup(U("Контроль значений"));
    m_list->AddCheckItem(nullptr, Name(V::EnableQuantity), &m_enableQuantity);
    m_list->AddCheckItem(nullptr, Name(V::EnableSection), &m_enableSection);
    m_list->AddCheckItem(nullptr, Name(V::EnableCredit), &m_enableCredit);
    m_list->AddGroup(U("Настройки SQL сервера"));
    m_list->AddStringItem(nullptr, Name(V::SqlServer), &m_sqlServer, 40);
    m_list->AddStringItem(nullptr, Name(V::SqlDatabase), &m_sqlDatabase, 20);
    m_list->AddStringItem(nullptr, Name(V::SqlUser), &m_sqlUser, 20);
    CPropListItem* password = m_list->AddItem(nullptr, Name(V::SqlPassword), PLK_PASSWORD, PLV_STRING);
    password->BindString(&m_sqlPassword);
    password->m_nMaxLength = 20;
    CPropListItem* commands = m_list->AddItem(nullptr, Name(V::DbfCommands), PLK_CHECKGROUP, PLV_FLAG);
    commands->m_pFlag = &m_dbfCommands;
    m_list->AddFileNameItem(commands, Name(V::CommandFilePath), &m_commandFilePath, "command.dbf",
                            U("Командный файл|*.dbf|"));
    commands->SetCheck(m_dbfCommands);
    ShowUnreadNumbers();
}

std::array<CDlgConfig::NumberRow, 2> CDlgConfig::NumberRows() {
    return {{{m_serverIdItem, ConfigValue::ServerId, &m_serverId}, {m_tcpPortItem, ConfigValue::TcpPort, &m_tcpPort}}};
}

void CDlgConfig::ShowUnreadNumbers() {
    for (const NumberRow& row : NumberRows())
        if (row.item) row.item->m_strUnread = FromCp1251(App().Config().Unread(row.value));
}

void CDlgConfig::FetchValues() {
    const CRavlConfig& c = App().Config();
    // A number that did not read (-1) is shown as stored instead (ShowUnreadNumbers).
    m_serverId = static_cast<unsigned>(std::max(c.serverId, 0));
    m_logFile = FromCp1251(c.logFile);
    m_historyDays = static_cast<unsigned>(c.historyDays);
    m_tcpPort = static_cast<unsigned>(std::max(c.tcpPort, 0));
    m_penny = c.penny;
    m_dbfCodePage = FromCp1251(c.dbfCodePage);
    m_enableQuantity = c.enableQuantity;
    m_enableSection = c.enableSection;
    m_enableCredit = c.enableCredit;
    m_sqlServer = FromCp1251(c.sqlServer);
    m_sqlDatabase = FromCp1251(c.sqlDatabase);
    m_sqlUser = FromCp1251(c.sqlUser);
    m_sqlPassword = FromCp1251(c.sqlPassword);
    m_dbfCommands = c.dbfCommands;
    m_commandFilePath = FromCp1251(c.commandFilePath);
    ShowUnreadNumbers();
}

void CDlgConfig::StoreValues() {
    CRavlConfig& c = App().Config();
    // A number shown as stored stays so until one is typed over it.
    for (const NumberRow& row : NumberRows())
        if (row.item && row.item->m_strUnread.isEmpty()) c.SetNumber(row.value, static_cast<int>(*row.bound));
    c.logFile = ToCp1251(m_logFile);
    c.historyDays = static_cast<int>(m_historyDays);
    c.penny = m_penny;
    c.dbfCodePage = ToCp1251(m_dbfCodePage);
    c.enableQuantity = m_enableQuantity;
    c.enableSection = m_enableSection;
    c.enableCredit = m_enableCredit;
    c.sqlServer = ToCp1251(m_sqlServer);
    c.sqlDatabase = ToCp1251(m_sqlDatabase);
    c.sqlUser = ToCp1251(m_sqlUser);
    c.sqlPassword = ToCp1251(m_sqlPassword);
    c.dbfCommands = m_dbfCommands;
    c.commandFilePath = ToCp1251(m_commandFilePath);
}

void CDlgConfig::OnValueChanged() {
    StoreValues();
    m_apply->setEnabled(true);
    m_discard->setEnabled(true);
    m_startStop->setEnabled(false);
    HoldNavigation(this, true);
}

void CDlgConfig::AfterSaveOrLoad() {
    m_list->viewport()->update();
    m_apply->setEnabled(false);
    m_discard->setEnabled(false);
    m_startStop->setEnabled(true);
    HoldNavigation(this, false);
}

void CDlgConfig::OnApply() {
    StoreValues();
    // A password shown hidden stands for the stored one as the server judges it (for its own
    // login; on a driver that takes none, with none stored, for any): the save's own road asks
    // the server, or runs its checks here, and nothing is stored when they refuse.
    if (!App().Config().SaveConfig()) {
        // It has told the user which values are in force; the rows show them, the change still
        // to be saved.
        FetchValues();
        m_list->viewport()->update();
        return;
    }
    // The rows show what is stored now: values another workplace changed meanwhile included.
    FetchValues();
    AfterSaveOrLoad();
}

bool CDlgConfig::ApplyPendingEdits() {
    OnApply();
    return !m_apply->isEnabledTo(this);
}

bool CDlgConfig::Reload() {
    if (!App().Config().LoadConfig()) return false;
    FetchValues();
    AfterSaveOrLoad();
    return true;
}

void CDlgConfig::OnDiscard() { Reload(); }

void CDlgConfig::UpdateServiceButton() { ShowServiceState(ServerServiceRunning()); }

void CDlgConfig::ShowServiceState(bool running) {
    const bool changed = m_bRunning != (running ? 1 : 0) || m_startStop->text().isEmpty();
    m_bRunning = running ? 1 : 0;
    if (!changed) return;
    if (m_bRunning) {
        m_startStop->setText(U("   Стоп"));
        m_startStop->SetIcon(266, 266, 16, CButtonCtrl::IconLeft);
    } else {
        m_startStop->setText(U("   Старт"));
        m_startStop->SetIcon(265, 265, 16, CButtonCtrl::IconLeft);
    }
}

void CDlgConfig::FollowServiceState() {
    if (m_probe.joinable() || m_worker.joinable()) return;
    m_probe = std::thread([target = static_cast<QObject*>(this), since = m_jobEdges] {
        const bool running = ServerServiceRunning();
        QCoreApplication::postEvent(target, new CPrivateMessage(WM_SERVICE_STATE, running ? 1 : 0, since));
        FaultPoint("manager.service_probe");   // a test waits until the page has looked
    });
}

void CDlgConfig::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FollowServiceState();
    m_follow.start();
    // Shown again (its tab chosen again), the page shows the values in force: another workplace
    // may have saved since it read them. An edit not saved yet stays as the user left it (its
    // save merges it with what is stored then). Read once the show is done, never inside it, and
    // not while a window of another task is up. A page made anew reads them as it is made.
    if (!std::exchange(m_shown, true)) return;
    QTimer::singleShot(0, this, [this] {
        if (isVisible() && !m_apply->isEnabled() && !QApplication::activeModalWidget() &&
            App().Config().ReadInForce()) {
            FetchValues();
            m_list->viewport()->update();
        }
    });
}

void CDlgConfig::hideEvent(QHideEvent* event) {
    m_follow.stop();
    QWidget::hideEvent(event);
}

void CDlgConfig::OnStartStop() {
    if (m_worker.joinable()) return;
    CMainFrame* frame = App().MainFrame();
    if (frame) frame->setEnabled(false);
    ++m_jobEdges;
    auto* job = new tagServiceJob;   // owned by the completion message; freed in OnJobDone
    job->action = m_bRunning ? 0 : 1;
    if (frame) job->statusText = frame->statusBar()->currentMessage();
    job->progress = App().CreateStatusProgress(true);
    m_worker = std::thread([job, target = static_cast<QObject*>(this)] {
        const int code = job->action ? kServiceStartCode : kServiceStopCode;
        int result = job->action ? StartServerService() : StopServerService();
        // Refused for lack of rights: once more through the privileged helper; a declined
        // elevation leaves 0 (nothing shown).
        if (result == EACCES) result = ControlServiceElevated(code);
        QCoreApplication::postEvent(target, new CPrivateMessage(WM_SERVICE_JOB_DONE, reinterpret_cast<quintptr>(job),
                                                                result));
    });
}

void CDlgConfig::OnJobDone(tagServiceJob* job, int result) {
    if (m_worker.joinable()) m_worker.join();
    ++m_jobEdges;
    std::unique_ptr<tagServiceJob> owned(job);
    owned->progress.reset();
    CMainFrame* frame = App().MainFrame();
    if (frame) frame->statusBar()->showMessage(owned->statusText);
    UpdateServiceButton();
    if (frame) frame->setEnabled(true);
    if (result != 0) QMessageBox::critical(App().BoxOwner(), U("RavlManager"), ServiceResultText(result));
}

bool CDlgConfig::event(QEvent* event) {
    switch (CPrivateMessage::MessageOf(event)) {
    case WM_SERVICE_JOB_DONE: {
        auto* m = static_cast<CPrivateMessage*>(event);
        OnJobDone(reinterpret_cast<tagServiceJob*>(m->WParam()), static_cast<int>(m->LParam()));
        return true;
    }
    case WM_SERVICE_STATE: {
        auto* m = static_cast<CPrivateMessage*>(event);
        if (m_probe.joinable()) m_probe.join();
        if (!m_worker.joinable() && static_cast<unsigned>(m->LParam()) == m_jobEdges) ShowServiceState(m->WParam() != 0);
        return true;
    }
    case WM_RELOAD:
        static_cast<CPrivateMessage*>(event)->result = Reload() ? 1 : 0;
        return true;
    case WM_RIGHTS_CHANGED:
        m_list->EnableEditing(App().HasRight(kRightConfig) ? 1 : 0);
        m_list->viewport()->update();
        return true;
    default:
        return QWidget::event(event);
    }
}

// The server pages' hot keys: Ctrl+1..9 pick a navigation entry, Ctrl+Left/Right a tab.
bool ServerPageHotKey(QWidget* page, QKeyEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) return false;
    const int key = event->key();
    if (key >= Qt::Key_1 && key <= Qt::Key_9) {
        if (CMainFrame* frame = App().MainFrame()) frame->SelectNavigationItem(key - Qt::Key_1);
        return true;
    }
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
        for (QWidget* w = page->parentWidget(); w; w = w->parentWidget())
            if (auto* view = qobject_cast<CViewForm*>(w)) {
                view->SelectTab(view->CurrentTab() + (key == Qt::Key_Right ? 1 : -1));
                break;
            }
        return true;
    }
    return false;
}

void CDlgConfig::keyPressEvent(QKeyEvent* event) {
    if (ServerPageHotKey(this, event)) return;
    // Enter and Escape do nothing on this page.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) return;
    QWidget::keyPressEvent(event);
}

void CDlgConfig::resizeEvent(QResizeEvent*) {
    const int cx = width(), cy = height();
    m_group->setGeometry(5, 5, cx - 118, cy - 10);
    m_list->setGeometry(10, 22, cx - 128, cy - 32);
    m_apply->setGeometry(cx - 105, 11, 100, 90);
    m_discard->setGeometry(cx - 105, 106, 100, 30);
    m_startStop->setGeometry(cx - 105, cy - 200, 100, 30);
    m_help->setGeometry(cx - 105, cy - 35, 100, 30);
    m_picture->setGeometry(cx - 105, (cy - 346) / 2 + 93, 96, 96);
}
