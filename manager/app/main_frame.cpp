/*
 * Runs the main window: a navigation list on the left, one page on the right, and menus whose
 * commands act on that page or on the application. Choosing an entry leads through ShowView, which
 * asks the shown page whether it may be left, to ReplaceView, which builds the new page and has
 * the frame re-evaluate its commands. The page itself is the shared state: the list, the menus and
 * the close handling find it through RightView instead of keeping pointers to it. Changing the
 * server or the user goes through the frame, which then refreshes the title and the commands.
 */
#include "manager/app/main_frame.h"
#include "manager/app/page_catalogue.h"

#include <QAction>
#include <QCloseEvent>
#include <QSignalBlocker>
#include <QApplication>
#include <QSysInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "common/text.h"
#include "manager/app/dlg_servers.h"
#include "manager/app/manager_messages.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/reports/table_reports.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_password.h"
#include "manager/shell/lock_keys.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shell_icons.h"

namespace {
QString U(const char* text) { return QString::fromUtf8(text); }

constexpr int kFrameWidth = 795, kFrameHeight = 565;
const QColor kNavBackground(177, 173, 165);
// The palette's disabled text is too pale to read on that background.
const QColor kNavDisabledText(100, 98, 94);

}  // namespace

// ------------------------------------------------------------------ CPicture

void CPicture::SetIcon(const QIcon& icon, int width, int height) {
    setFixedSize(width, height);
    setAlignment(Qt::AlignCenter);  // a square icon in an oblong box sits in its middle
    setPixmap(icon.pixmap(width, height));
}

// ------------------------------------------------------------------ CMenuListBox

CMenuListBox::CMenuListBox(QWidget* parent) : QListWidget(parent) {
    // Without tracking, move events come only while a button is held, and the hot entry could not
    // follow the pointer.
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Mouse, keyboard and SelectItem all meet here when they change the current row. A row whose
    // entry has no view type can be selected but shows nothing.
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < ItemCount() && m_items[row].view.type) ShowView(m_items[row].view);
    });
}

void CMenuListBox::AddItem(const QString& text, int iconId, ViewClass view) {
    // m_items and the widget's rows run in parallel: row i is drawn from and opens m_items[i], so
    // the two may grow only together and in the same order.
    m_items.push_back({false, false, std::move(view), text, ShellIcon(iconId)});
    auto* item = new QListWidgetItem(text, this);
    item->setSizeHint(QSize(0, kItemHeight));
}

void CMenuListBox::SelectItem(int index) {
    if (index < 0 || index >= ItemCount()) return;
    for (CMenuListItem& i : m_items) i.selected = false;
    m_items[index].selected = true;
    // Setting the row that is already current emits no signal, so that case is noted beforehand
    // and the view is shown directly below.
    bool same = currentRow() == index;
    setCurrentRow(index);   // a change shows the view through the selection notice
    if (same && m_items[index].view.type) ShowView(m_items[index].view);
}

void CMenuListBox::ShowView(const ViewClass& view) {
    // The list sits in the menu pane and the pane in the splitter, hence two steps up. Another
    // nesting makes the cast give null, and selecting an entry then changes no page.
    auto* splitter = qobject_cast<CMainSplitter*>(parentWidget() ? parentWidget()->parentWidget() : nullptr);
    if (!splitter) return;
    CViewForm* shown = splitter->RightView();
    // A page of the chosen kind is kept with its state and merely gets the focus; it is neither
    // asked to be left nor built again.
    if (!view.Matches(shown)) {
        if (shown && !shown->ConfirmLeave()) {
            // The selection went ahead of the view: it comes back to the view still shown, now
            // and once more after the click being handled has selected what it pressed.
            SelectShownView();
            QMetaObject::invokeMethod(this, [this] { SelectShownView(); }, Qt::QueuedConnection);
            return;
        }
        splitter->ReplaceView(view);
    }
    if (CViewForm* right = splitter->RightView()) right->setFocus();
}

void CMenuListBox::SelectShownView() {
    auto* splitter = qobject_cast<CMainSplitter*>(parentWidget() ? parentWidget()->parentWidget() : nullptr);
    CViewForm* shown = splitter ? splitter->RightView() : nullptr;
    if (!shown) return;
    // Without the blocker, moving the selection back would emit currentRowChanged and enter
    // ShowView again, in the middle of handling the refusal.
    QSignalBlocker block(this);
    for (int i = 0; i < ItemCount(); ++i)
        if (m_items[i].view.Matches(shown)) {
            setCurrentRow(i, QItemSelectionModel::ClearAndSelect);
            break;
        }
    viewport()->update();
}

// A disabled list would ignore the mouse, but the viewport's events still arrive here first. A
// left press on an entry is passed to the frame as a wish to change pages, so the shown page gets
// its ConfirmLeave question; other presses are swallowed.
bool CMenuListBox::viewportEvent(QEvent* event) {
    if (isEnabled() || event->type() != QEvent::MouseButtonPress) return QListWidget::viewportEvent(event);
    auto* press = static_cast<QMouseEvent*>(event);
    const QModelIndex at = indexAt(press->position().toPoint());
    if (press->button() == Qt::LeftButton && at.isValid())
        if (auto* frame = qobject_cast<CMainFrame*>(window())) frame->SelectNavigationItem(at.row());
    return true;
}

void CMenuListBox::mouseMoveEvent(QMouseEvent* event) {
    m_tracking = true;
    // Testing each row's rectangle also clears the entry the pointer has just left, so no separate
    // record of the last hot row is needed.
    for (int i = 0; i < ItemCount(); ++i) m_items[i].hot = visualItemRect(item(i)).contains(event->pos());
    viewport()->update();
}

void CMenuListBox::leaveEvent(QEvent* event) {
    for (CMenuListItem& i : m_items) i.hot = false;
    m_tracking = false;
    viewport()->update();
    QListWidget::leaveEvent(event);
}

// The second press of a double click counts as an ordinary press, so quick clicking on entries
// loses none.
void CMenuListBox::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

// Accepting the event without acting on it keeps the list from scrolling and the wheel from
// reaching the parent widgets.
void CMenuListBox::wheelEvent(QWheelEvent* event) { event->accept(); }

// Replaces the list's own drawing altogether. Each entry is composed in a pixmap of its row's size
// and copied to the screen in one step, which avoids flicker.
void CMenuListBox::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), kNavBackground);
    // Disabled, the entries are drawn greyed, as the pane's state is.
    const bool enabled = isEnabled();
    const QIcon::Mode iconMode = enabled ? QIcon::Normal : QIcon::Disabled;
    const QColor textColor = enabled ? QColor(Qt::black) : kNavDisabledText;
    for (int i = 0; i < ItemCount(); ++i) {
        QRect r = visualItemRect(item(i));
        CMenuListItem& it = m_items[i];
        // The widget's selection is what counts: the flag is taken from it at each paint, which
        // also covers selections made by keyboard or by SelectShownView.
        it.selected = item(i)->isSelected();
        QPixmap buffer(r.size());
        buffer.fill(kNavBackground);
        {
            QPainter b(&buffer);
            // The icon is centred across the row: in a row 80 pixels wide it starts at (80 - 32) /
            // 2 = 24.
            b.drawPixmap(QRect((r.width() - 32) / 2, 7, 32, 32), it.icon.pixmap(32, 32, iconMode));
            QColor dark(130, 130, 130), light(230, 230, 230);
            if (it.selected || it.hot) {
                // Dark above and light below looks pressed in, the reverse looks raised. Selected
                // wins over hot, so the selected entry stays pressed under the pointer.
                QColor topLeft = it.selected ? dark : light, bottomRight = it.selected ? light : dark;
                QRect f = buffer.rect().adjusted(0, 0, -1, -1);
                b.setPen(topLeft);
                b.drawLine(f.topLeft(), f.topRight());
                b.drawLine(f.topLeft(), f.bottomLeft());
                b.setPen(bottomRight);
                b.drawLine(f.bottomLeft(), f.bottomRight());
                b.drawLine(f.topRight(), f.bottomRight());
            }
            b.setPen(textColor);
            b.drawText(buffer.rect().adjusted(0, 0, 0, -7), Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine,
                       it.text);
        }
        p.drawPixmap(r.topLeft(), buffer);
    }
}

// ------------------------------------------------------------------ CMainSplitter, CViewMenu

CMainSplitter::CMainSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    setChildrenCollapsible(false);
    setHandleWidth(2);
}

// Swaps the page without asking, so a caller whose user may have unsaved work must call
// ConfirmLeave beforehand. A view class that creates nothing leaves the right pane empty.
void CMainSplitter::ReplaceView(const ViewClass& view) {
    if (count() > 1) {
        QWidget* old = widget(1);
        old->hide();
        // Deletion waits for the event loop, because the call may come from a handler further up
        // the stack that still uses the old page. Taking away the parent removes it from the
        // splitter at once, so that index 1 is free and RightView no longer finds it.
        old->deleteLater();
        old->setParent(nullptr);
    }
    CViewForm* created = view.create ? view.create(this) : nullptr;
    auto* frame = qobject_cast<CMainFrame*>(window());
    if (created) {
        insertWidget(1, created);
        setStretchFactor(1, 1);
        created->show();
        // The divider is fixed: the handle takes no mouse.
        if (QSplitterHandle* h = handle(1)) h->setEnabled(false);
        // The page tells the frame when its offers change, for instance after its rows did. The
        // connection ends with either object, so replacing a page needs no disconnect.
        if (frame) connect(created, &CViewForm::DataCommandsChanged, frame, [frame] { frame->UpdateCommands(); });
    }
    // Also with the pane left empty: the Data commands follow the view that is there now.
    if (frame) frame->UpdateCommands();
}

CViewForm* CMainSplitter::RightView() const { return count() > 1 ? qobject_cast<CViewForm*>(widget(1)) : nullptr; }

CViewMenu::CViewMenu(CMainSplitter* splitter) : QWidget(splitter) {
    m_list = new CMenuListBox(this);
    // Equal minimum and maximum fix the pane's width; when the window grows, the page takes the
    // extra space.
    setMinimumWidth(85);
    setMaximumWidth(85);
    setFocusPolicy(Qt::StrongFocus);
}

void CViewMenu::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_list->setGeometry(5, 2, width() - 5, height() - 7);
}

// The pane keeps no focus for itself but hands it to the page, so that keys reach the page's
// controls.
void CViewMenu::focusInEvent(QFocusEvent*) {
    if (auto* splitter = qobject_cast<CMainSplitter*>(parentWidget()))
        if (CViewForm* right = splitter->RightView()) right->setFocus();
}

// ------------------------------------------------------------------ CMainFrame

CMainFrame::CMainFrame(CRavlManagerApp& app) : m_app(app) {
    setMinimumSize(kFrameWidth, kFrameHeight);
    resize(kFrameWidth, kFrameHeight);
    setWindowIcon(ShellIcon(IDI_MANAGER));
    // The menus must exist before the first ReplaceView below: it calls UpdateCommands, which
    // dereferences the actions registered here without a null check.
    BuildMenus();
    BuildStatusBar();

    m_splitter = new CMainSplitter(this);
    m_menuView = new CViewMenu(m_splitter);
    m_splitter->addWidget(m_menuView);
    // The first page is in place before the list has entries.
    m_splitter->ReplaceView(ViewClassOf<CViewConfig>());
    setCentralWidget(m_splitter);

    CMenuListBox* list = m_menuView->List();
    list->AddItem(U("Сервер"), 141, ViewClassOf<CViewConfig>());
    list->AddItem(U("Устройства"), 144, ViewClassOf<CViewEquipment>());
    list->AddItem(U("Товары"), 143, ViewClassOf<CViewPlu>());
    list->AddItem(U("Продажи"), 145, ViewClassOf<CViewHistory>());
    list->AddItem(U("Клиенты"), 146, ViewClassOf<CViewClient>());
    // The server page is already shown and matches this entry, so the call marks the entry and
    // sets the focus without building the page a second time.
    list->SelectItem(0);
    UpdateTitle();
    UpdateCommands();
}

CMainFrame::~CMainFrame() = default;

QAction* CMainFrame::AddCommand(QMenu* menu, int id, const char* text, const char* prompt) {
    QAction* a = menu->addAction(U(text));
    a->setStatusTip(U(prompt));
    // The map is how the rest of the frame reaches an action by command number; an id used twice
    // would leave the first action unreachable and never updated.
    m_actions[id] = a;
    return a;
}

// Gives null for an id that was not registered. UpdateCommands and the connections in BuildMenus
// use the result unchecked, so an id named there needs its AddCommand call first.
QAction* CMainFrame::Action(int command) const {
    auto it = m_actions.find(command);
    return it == m_actions.end() ? nullptr : it->second;
}

void CMainFrame::BuildMenus() {
    QMenu* server = menuBar()->addMenu(U("&Сервер"));
    QAction* openServer = AddCommand(server, ID_FILE_OPEN, "&Открыть", "Открыть сервер");
    connect(openServer, &QAction::triggered, this, &CMainFrame::OnOpenServer);
    server->addSeparator();
    QAction* quit = AddCommand(server, ID_APP_EXIT, "&Выход", "Закрыть программу");
    connect(quit, &QAction::triggered, this, &QWidget::close);

    // The Data commands act only when the current page can do them now (a key or a stale menu
    // may still trigger them).
    QMenu* data = menuBar()->addMenu(U("&Данные"));
    QAction* load = AddCommand(data, ID_DATA_LOAD, "&Загрузить", "Загрузить данные из файла");
    connect(load, &QAction::triggered, this, [this] {
        if (CViewForm* v = RightView(); v && v->ImportEnabled()) v->OnImport();
    });
    QAction* saveAs = AddCommand(data, ID_DATA_SAVE_AS, "&Сохранить как...", "Сохранить данные как ...");
    connect(saveAs, &QAction::triggered, this, [this] {
        if (CViewForm* v = RightView(); v && v->ExportEnabled()) v->OnExport();
    });
    data->addSeparator();
    QAction* print = AddCommand(data, ID_FILE_PRINT, "&Печать", "Напечатать данные");
    connect(print, &QAction::triggered, this, [this] {
        if (CViewForm* v = RightView(); v && v->PrintEnabled()) v->OnPrint(false);
    });
    QAction* preview = AddCommand(data, ID_FILE_PRINT_PREVIEW, "П&редварительный просмотр",
                                  "Показать страницы так, как они будут напечатаны");
    connect(preview, &QAction::triggered, this, [this] {
        if (CViewForm* v = RightView(); v && v->PrintEnabled()) v->OnPrint(true);
    });

    // Backup, restore, clear data and the users dialog come with their own dialogs.
    QMenu* tools = menuBar()->addMenu(U("&Инструменты"));
    // The menu shows the key as it is labelled: Qt would name it "Ctrl+Num++".
    QAction* backup =
        AddCommand(tools, ID_BACKUP, "&Создать копию базы данных\tCtrl+Num +", "Сохранить копию базы данных в файл");
    backup->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Plus)));
    AddCommand(tools, ID_RESTORE, "&Восстановить базу данных", "Восстановить базу данных из копии");
    tools->addSeparator();
    AddCommand(tools, ID_CLEAR_DATA, "&Очистить данные", "Удалить все данные из выбранных таблиц");

    QMenu* admin = menuBar()->addMenu(U("&Администрирование"));
    AddCommand(admin, ID_USERS, "&Локальные пользователи", "Изменить пользователей и их права");
    QAction* changeUser = AddCommand(admin, ID_CHANGE_USER, "&Смена пользователя", "Войти под другим пользователем");
    connect(changeUser, &QAction::triggered, this, &CMainFrame::OnChangeUser);

    QMenu* help = menuBar()->addMenu(U("&Помощь"));
    QAction* contents = AddCommand(help, ID_HELP_FINDER, "&Содержание", "Показать содержание справки");
    contents->setShortcut(QKeySequence(Qt::Key_F1));
    connect(contents, &QAction::triggered, this, &CMainFrame::OnHelp);
    QAction* about = AddCommand(help, ID_APP_ABOUT, "&О программе...", "Показать сведения о программе и её версии");
    connect(about, &QAction::triggered, this, &CMainFrame::OnAbout);

    for (int id : {int(ID_BACKUP), int(ID_RESTORE), int(ID_CLEAR_DATA), int(ID_USERS)})
        connect(Action(id), &QAction::triggered, this, [this, id] {
            // A shortcut can trigger the action without its menu having been opened, so the
            // enabled state is brought up to date and tested before the command runs.
            UpdateCommands();
            if (!Action(id)->isEnabled()) return;
            RunCommand(id, this);
            UpdateCommands();   // the dialog may have changed the data, the users or their rights
        });
    for (QMenu* m : {server, data, tools, admin, help}) {
        // Opening a menu refreshes the commands, so a change nobody announced still shows
        // correctly. The event filter adds the prompts of disabled items, and hiding the menu
        // removes the last of them.
        connect(m, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);
        m->installEventFilter(this);
        connect(m, &QMenu::aboutToHide, this, &CMainFrame::ClearDisabledPrompt);
    }
}

void CMainFrame::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    // The idle text is a normal status bar widget: a prompt or message covers it while shown and
    // it comes back by itself when the message is cleared.
    m_idle = new QLabel(IdleText(), bar);
    m_idle->setObjectName("idleText");
    m_idle->setContentsMargins(4, 0, 0, 0);   // where the status bar draws its messages
    bar->addWidget(m_idle, 1);
    m_lockKeys = new CLockKeyPanes(bar);
}

// Calling the menu's event() directly bypasses event filters, so it does not come back here. The
// cast to QObject is needed because event() is protected in QMenu. The final true stops the normal
// delivery, which would handle the same move twice and wipe the prompt just shown.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    auto* menu = qobject_cast<QMenu*>(watched);
    if (!menu || event->type() != QEvent::MouseMove) return QMainWindow::eventFilter(watched, event);
    // The menu's own hover first: it shows an enabled item's prompt and clears the bar on a
    // disabled one; then the disabled item's prompt over that.
    static_cast<QObject*>(menu)->event(event);
    QAction* item = menu->actionAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    if (item && !item->isSeparator() && !item->isEnabled() && !item->menu()) {
        m_disabledPrompt = item->statusTip();
        statusBar()->showMessage(m_disabledPrompt);
    } else {
        ClearDisabledPrompt();
    }
    return true;
}

void CMainFrame::ClearDisabledPrompt() {
    // A null string means that no prompt of a disabled item is pending. This runs on each mouse
    // move over a menu and must leave other messages alone.
    if (m_disabledPrompt.isNull()) return;
    // Only while no enabled item's prompt has replaced it.
    if (statusBar()->currentMessage() == m_disabledPrompt) statusBar()->clearMessage();
    m_disabledPrompt = QString();
}

QString CMainFrame::IdleText() { return U("Готово"); }

// Only the text goes: whether the label shows is the status bar's business (messages cover it).
void CMainFrame::ShowIdleText(bool shown) { m_idle->setText(shown ? IdleText() : QString()); }

// The part of the bar left for messages ends 4 pixels before the leftmost visible lock-key pane.
// With a pane starting at 700 the rectangle is 696 wide; with none visible in a bar of 795 it is
// 791. A very narrow bar gives width 0, not a negative one.
QRect CMainFrame::MessagePaneRect() const {
    QStatusBar* bar = statusBar();
    int right = bar->width();
    for (QLabel* label : m_lockKeys->Panes())
        if (label->isVisible()) right = std::min(right, label->geometry().left());
    return QRect(0, 0, std::max(0, right - 4), bar->height());
}

// Data commands follow the shown page and are off without one; restoring, clearing and user
// editing follow the current user's rights; changing the user needs a user list. Backup is not
// touched here and keeps its state. Call this after a change to any of these.
void CMainFrame::UpdateCommands() {
    CViewForm* view = RightView();
    Action(ID_DATA_LOAD)->setEnabled(view && view->ImportEnabled());
    Action(ID_DATA_SAVE_AS)->setEnabled(view && view->ExportEnabled());
    Action(ID_FILE_PRINT)->setEnabled(view && view->PrintEnabled());
    Action(ID_FILE_PRINT_PREVIEW)->setEnabled(view && view->PrintEnabled());
    Action(ID_RESTORE)->setEnabled(m_app.HasRight(kRightRestoreDb));
    Action(ID_CLEAR_DATA)->setEnabled(m_app.HasRight(kRightClearData));
    Action(ID_USERS)->setEnabled(m_app.HasRight(kRightUsers));
    Action(ID_CHANGE_USER)->setEnabled(!m_app.Acl().m_arrUsers.empty());
}

void CMainFrame::SelectNavigationItem(int index) {
    CMenuListBox* list = m_menuView->List();
    // A press on the entry that is already current is ignored, so the page is not asked to be left
    // for its own sake.
    if (list->currentRow() != index) list->SelectItem(index);
}

void CMainFrame::UpdateTitle() {
    // The name the equipment list prints as well.
    const QString computer = CReportEquipment::ComputerName().left(49);
    CRavlConfig& config = m_app.Config();
    // The trimmed name is written back to the configuration, not just shown, so later users of
    // serverHost get it too. The detour through QString is for trimming, as the field holds code
    // page 1251: " shop1 " is stored as "shop1" and titled SHOP1.
    config.serverHost = Utf8ToCp1251(QString::fromStdString(Cp1251ToUtf8(config.serverHost)).trimmed().toStdString());
    QString host = QString::fromStdString(Cp1251ToUtf8(config.serverHost));
    // For the local machine the title names the computer, since "localhost" would look the same at
    // each workplace.
    QString name = host.compare("localhost", Qt::CaseInsensitive) == 0 ? computer : host;
    QString user = QString::fromStdU16String(m_app.CurrentUser().m_strName);
    setWindowTitle(U("Тарвис. Менеджер сервера торгового оборудования (Сервер: ") + name.toUpper() +
                   U("; Пользователь: ") + user + ")");
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // The exit command also ends in close(), so leaving by menu and by the window's own button ask
    // the same question. Ignoring the event keeps the window open.
    if (CViewForm* view = RightView(); view && !view->ConfirmLeave(true)) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

// Switches servers in steps that can be undone: ask the page, remember the old server, let the
// user choose, read the new settings, then rebuild the pages. Up to the first ReplaceView a
// failure leaves the shown page untouched; after it the old configuration is loaded again and the
// server page is opened either way.
void CMainFrame::OnOpenServer() {
    if (CViewForm* view = RightView(); view && !view->ConfirmLeave()) return;
    CRavlConfig& config = m_app.Config();
    // Copied before the dialog runs, because accepting it writes the chosen server straight into
    // the configuration. Cancelling changes nothing there, so that path needs no restoring.
    std::string host = config.serverHost;
    int port = config.tcpPort;
    bool remote = config.remote;
    const int otherPortHere = config.otherPortHere;
    const auto backToPrevious = [&] {
        config.serverHost = host;
        config.tcpPort = port;
        config.remote = remote;
        config.otherPortHere = otherPortHere;
        // The link is set back along with the configuration, or the two would name different
        // servers. It takes the host in UTF-8, while the configuration keeps it in code page 1251.
        m_app.Link().SetServer(Cp1251ToUtf8(host), port);
    };
    CDlgServers dlg(config, this);
    if (dlg.exec() != QDialog::Accepted) return;
    // The chosen server's settings first: one it cannot give them (unreachable, refused) leaves
    // the pages as they are, with the one box that says why.
    if (!config.LoadSettings()) {
        backToPrevious();
        return;
    }
    {
        QSignalBlocker block(m_menuView->List());   // no view change from this selection
        m_menuView->List()->setCurrentRow(0);
    }
    m_splitter->ReplaceView(ViewClassOf<CViewForm>());   // the open pages and recordsets close
    // By now the old page is gone, so returning early would leave the window without its server
    // page. The previous server is put back and its configuration loaded, and the code below then
    // runs for both outcomes.
    if (!config.LoadFromSettings()) {
        backToPrevious();
        config.LoadConfig();
    }
    m_splitter->ReplaceView(ViewClassOf<CViewConfig>());
    UpdateTitle();
}

void CMainFrame::OnChangeUser() {
    if (m_app.Acl().m_arrUsers.empty()) return;
    CDlgPassword dlg(this);
    MarkUnicodeField(dlg.Edit());
    // Three outcomes: a password that logs in makes its user current, a refused one leaves an
    // empty user in place of the former, and Cancel keeps the former user.
    if (dlg.exec() == QDialog::Accepted && !m_app.Acl().Login(dlg.m_strPassword.toStdU16String(), m_app.CurrentUser()))
        m_app.CurrentUser() = CRavlUser();
    UpdateTitle();
    // The pages hear of the new rights before the commands are updated, since the Data commands
    // depend on what the page then offers.
    SendToDescendants(this, WM_RIGHTS_CHANGED);
    UpdateCommands();
}

void CMainFrame::OnHelp() {
    // No help file is part of this system.
    QMessageBox::information(this, U("Помощь"), U("Справка не установлена."));
}

void CMainFrame::OnAbout() {
    CDlgAbout dlg(this);
    dlg.exec();
}

// ------------------------------------------------------------------ CDlgAbout

CDlgAbout::CDlgAbout(QWidget* parent) : QDialog(parent) {
    setWindowTitle(U("О программе..."));
    setWindowIcon(ShellIcon(IDI_MANAGER));
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setHorizontalSpacing(16);
    auto* icon = new CPicture(this);
    icon->SetIcon(ShellIcon(IDI_MANAGER), 48, 48);
    layout->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    auto* name = new QLabel(U("RavlManager"), this);
    name->setObjectName("name");
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.4);
    name->setFont(bold);
    layout->addWidget(name, 0, 1);
    layout->addWidget(new QLabel(U("Менеджер сервера торгового оборудования"), this), 1, 1);
    // A version that cannot be shown as four numbers comes back empty, and its line is left out.
    if (QString version = AboutVersion(QApplication::applicationVersion()); !version.isEmpty()) {
        auto* line = new QLabel(U("RavlManager v ") + version, this);
        line->setObjectName("version");
        layout->addWidget(line, 2, 1);
    }
    auto* picture = new CPicture(this);
    picture->SetIcon(ShellIcon(IDI_ABOUT_PICTURE), 75, 30);
    layout->addWidget(picture, 3, 0, Qt::AlignLeft | Qt::AlignBottom);
    auto* ok = new CButtonCtrl(QString::fromLatin1("OK"), this);
    ok->setMinimumSize(100, 30);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 3, 1, Qt::AlignRight | Qt::AlignBottom);
    // The dialog takes the size its contents need and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// The version line shows four numbers; the build's version has up to four, the rest are 0.
QString AboutVersion(const QString& version) {
    if (version.isEmpty()) return {};
    const QStringList given = version.split(QLatin1Char('.'));
    if (given.size() > 4) return {};
    QStringList parts;
    for (const QString& part : given) {
        bool ok = false;
        const uint n = part.toUInt(&ok);
        if (!ok) return {};
        parts << QString::number(n);
    }
    while (parts.size() < 4) parts << QStringLiteral("0");
    return parts.join(QLatin1Char('.'));
}

// For a page that must not be left at the moment. Holding is a plain on/off state, not a count:
// one release ends it however often it was set. A page outside the main frame has no navigation,
// and the call does nothing.
void HoldNavigation(QWidget* page, bool held) {
    if (auto* frame = qobject_cast<CMainFrame*>(page->window())) frame->Navigation()->setEnabled(!held);
}
