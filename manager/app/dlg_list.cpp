/*
 * Runs a page made of a grid and a column of command buttons, leaving the record work to hooks
 * such as AddRecord, EditRecord and InitPage. Button clicks and the grid's keys meet in
 * RunCommand, while private messages from the grid, the program and the worker thread arrive in
 * event. Most hooks run inside Guarded, which turns an exception into a report and a false result.
 * Export and import hand the grid's rowset to a worker in StartJob, and OnJobDone takes it back on
 * the GUI thread. OnInitDialog has to follow construction, since it installs the key filters and
 * calls InitPage.
 */
#include "manager/app/dlg_list.h"

#include <QApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <atomic>

#include "common/text.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/view_form.h"
#include "manager/data/table_export.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/file_dialog.h"

namespace {
QString U(const char* text) { return QString::fromUtf8(text); }

constexpr int kRowHeight = 20;

QString AskFile(QWidget* parent, bool save, const QString& name, const QString& filter) {
    return save ? AskSaveFileName(parent, name, filter) : AskOpenFileName(parent, name, filter);
}

// One chooser shared by all pages, made at the first call, so replacing it through SetFileChooser
// changes the dialogs of pages that already exist.
CDlgList::FileChooser& Chooser() {
    static CDlgList::FileChooser chooser = AskFile;
    return chooser;
}

// The worker's progress: the bar lives on the GUI thread, so every change is queued to it (and
// dropped once the bar is gone).
class CQueuedProgress : public IRowProgress {
public:
    explicit CQueuedProgress(QProgressBar* bar) : m_bar(bar) {}
    // The queued call captures the bar and not this object, which lives on the worker's stack and
    // may be gone by the time the GUI thread runs the call.
    void SetRange(int lower, int upper) override {
        QProgressBar* bar = m_bar;
        QMetaObject::invokeMethod(bar, [bar, lower, upper] { bar->setRange(lower, upper); }, Qt::QueuedConnection);
    }
    // Answers from its own count, because the bar may be touched only on the GUI thread and may
    // lag behind the queued steps.
    int GetPos() override { return m_pos.load(); }
    void StepIt() override {
        // The new position travels by value, so each queued call sets the count of its own step
        // even if later steps have already been made.
        int pos = ++m_pos;
        QProgressBar* bar = m_bar;
        QMetaObject::invokeMethod(bar, [bar, pos] { bar->setValue(pos); }, Qt::QueuedConnection);
    }

private:
    QProgressBar* m_bar;
    std::atomic<int> m_pos{0};
};

// Takes what follows the last dot, in the case it was typed: "list.old.DBF" gives "DBF", so a
// caller that compares it has to lower it first.
QString Extension(const QString& path) { return QFileInfo(path).suffix(); }
}  // namespace

// The button column, top to bottom; a negative top counts from the page's bottom edge.
struct CDlgList::ButtonInfo {
    // A single bit, tested against the constructor's controls mask.
    Control control;
    const char* text;
    int icon, size;
    CButtonCtrl::Placement placement;
    int top, height;
};

// A button's position in this table is also its index in m_buttons. Help hangs from the bottom
// edge: on a page 600 high its top is 600 - 35 = 565, and its height of 30 leaves a margin of 5.
const CDlgList::ButtonInfo CDlgList::kButtons[] = {
    {CDlgList::kRefresh, "Обновить", 151, 48, CButtonCtrl::IconAbove, 11, 90},
    {CDlgList::kAdd, "Добавить", 184, 16, CButtonCtrl::IconLeft, 106, 30},
    {CDlgList::kEdit, "Изменить", 185, 16, CButtonCtrl::IconLeft, 141, 30},
    {CDlgList::kDelete, "Удалить", 152, 16, CButtonCtrl::IconLeft, 176, 30},
    {CDlgList::kFilter, "Фильтр", 208, 16, CButtonCtrl::IconLeft, 211, 30},
    {CDlgList::kFind, "Поиск", 213, 16, CButtonCtrl::IconLeft, 246, 30},
    {CDlgList::kHelp, "Помощь", 149, 16, CButtonCtrl::IconLeft, -35, 30},
};

// Gives -1 for a control bit that has no row in the table, such as the group box or the picture.
int CDlgList::ButtonIndex(Control which) {
    for (std::size_t i = 0; i < std::size(kButtons); ++i)
        if (kButtons[i].control == which) return static_cast<int>(i);
    return -1;
}

// An empty function brings the standard file dialogs back.
void CDlgList::SetFileChooser(FileChooser chooser) {
    Chooser() = chooser ? std::move(chooser) : FileChooser(AskFile);
}

// m_buttons starts full of nulls and only the controls asked for in the mask are filled in, so its
// users test each entry for null.
CDlgList::CDlgList(QWidget* parent, unsigned controls) : QWidget(parent), m_buttons(std::size(kButtons), nullptr) {
    if (controls & kGroupBox) m_group = new QGroupBox(this);
    m_grid = new CGrid(this);
    m_grid->SetRowHeight(kRowHeight);
    for (std::size_t i = 0; i < std::size(kButtons); ++i)
        if (controls & kButtons[i].control) m_buttons[i] = MakeButton(kButtons[i]);
    if (controls & kPicture) {
        m_picture = new QLabel(this);
        m_picture->setGeometry(width() - 100, 300, 96, 96);
    }
    // The row is sent as a message, so a selection change reaches the page through event like the
    // other notices; a negative row survives the trip because OnGridSelChangeMessage casts it back
    // through the signed type.
    connect(m_grid, &CGrid::CurrentRowChanged, this,
            [this](int row) { SendPrivateMessage(this, WM_GRID_SELCHANGE, static_cast<quintptr>(row)); });
}

// A joinable std::thread must not be destroyed, and the worker still uses m_job and this page, so
// the wait comes before the members go.
CDlgList::~CDlgList() {
    if (m_worker.joinable()) m_worker.join();
}

CButtonCtrl* CDlgList::MakeButton(const ButtonInfo& info) {
    auto* button = new CButtonCtrl(U(info.text), this);
    button->SetIcon(info.icon, info.icon, info.size, info.placement);
    connect(button, &QPushButton::clicked, this, [this, c = info.control] { RunCommand(c); });
    return button;
}

// Delete, Add and Refresh can change whether there are rows, so the buttons are set again after
// them, whatever the command returned. OnEdit does this itself when it finds the row gone.
void CDlgList::RunCommand(Control which) {
    switch (which) {
    case kDelete: OnDelete(); UpdateButtons(); break;
    case kAdd: OnAdd(); UpdateButtons(); break;
    case kEdit: OnEdit(); break;
    case kRefresh: OnRefresh(); UpdateButtons(); break;
    case kFilter: OnFilter(); break;
    case kFind: OnFind(); break;
    case kHelp:
        if (CRavlManagerApp* app = CRavlManagerApp::Instance(); app && app->MainFrame()) app->MainFrame()->OnHelp();
        break;
    default: break;
    }
}

CButtonCtrl* CDlgList::Button(Control which) const {
    int i = ButtonIndex(which);
    return i < 0 ? nullptr : m_buttons[i];
}

// A button the page was made without counts as disabled, so its key does nothing either.
bool CDlgList::Enabled(Control which) const {
    CButtonCtrl* b = Button(which);
    return b && b->isEnabled();
}

// False means either that the step said so or that it threw, and in the second case the user has
// already been told. Steps that have no result of their own return true. ReportCurrentException
// has to be called inside the catch block, where the exception is still current.
bool CDlgList::Guarded(const std::function<bool()>& step) {
    try {
        return step();
    } catch (...) {
        ReportCurrentException(this);
        return false;
    }
}

void CDlgList::OnInitDialog() {
    setWindowTitle(m_strCaption);
    m_grid->installEventFilter(this);
    for (CButtonCtrl* b : m_buttons)
        if (b) b->installEventFilter(this);
    // The page filters its own events too, because PreTranslateMessage accepts keys that reach the
    // page while the grid has the focus.
    installEventFilter(this);
    Guarded([this] {
        InitPage();
        return true;
    });
}

bool CDlgList::OnAdd() {
    CGridRowset* rs = m_grid->Rowset();
    if (!rs || !rs->IsOpen()) return false;
    return Guarded([this] { return AddRecord(); });
}

// Checks the row before and after the dialog. The stored key is read first and kept, because after
// a cancelled or failed edit the row number alone could not tell whether the same record is still
// there.
bool CDlgList::OnEdit() {
    int row = m_grid->CurrentRow();
    if (row < 0) {
        QMessageBox::warning(this, U("Внимание"), U("Выберите запись"));
        return false;
    }
    CGridRowset* rs = m_grid->Rowset();
    if (!rs || !rs->IsOpen() || rs->m_nRowCount == 0) return false;
    std::optional<long long> key;
    // False is a failed look, which ends the command; an empty key after a successful look means
    // the record was deleted.
    if (!StoredKey(*rs, row, key)) return false;
    if (!key) return RowGone();
    // The dialog opens on the row as stored now, and its save tells a row that another
    // workplace changed while the dialog was open.
    bool began = false;
    if (!Guarded([&] {
            m_grid->Read(ReadFor::Look, [&](CGridRowset& r) { began = r.BeginEdit(row); });
            return true;
        }))
        return false;
    if (!began) return RowGone();
    const bool saved = Guarded([this, row] { return EditRecord(row); });
    // Writes after the dialog (a marking pass) are the list's own, not this edit's.
    if (CGridRowset* now = m_grid->Rowset()) now->EndEdit();
    if (saved) return true;
    CheckRowKept(*key);
    return false;
}

// The result says whether the look worked, and key says what it found. A rowset that is no longer
// the grid's gives false without a message.
bool CDlgList::StoredKey(CGridRowset& rs, int row, std::optional<long long>& key) {
    return Guarded([&] {
        if (m_grid->Rowset() != &rs) return false;
        m_grid->Read(ReadFor::Look, [&](CGridRowset& r) { key = r.StoredKey(row); });
        return true;
    });
}

// Repeats dialog and save until the row is written, the user cancels or the save fails. For
// example, if the first save answers Back, run is called again, and a cancel there returns
// Cancelled with nothing written.
CDlgList::EditEnd CDlgList::RunRowEdit(int row, const std::function<bool()>& run,
                                       const std::function<void(RowValues&)>& store) {
    // What the page writes for its dialog as it opens: what the user leaves alone stays as stored.
    CGridRowset* began = m_grid->Rowset();
    // Has to be taken before run: it is the baseline StoreEdit gets to tell the user's changes
    // from values that were merely shown.
    const RowValues opened = began ? began->OpenedRow(store) : RowValues();
    for (;;) {
        if (!run()) return EditEnd::Cancelled;
        CGridRowset* rs = m_grid->Rowset();
        if (!rs) return EditEnd::Failed;
        // The window may have moved while the dialog was open: the slot is looked up again.
        rs->StoreEdit(row, store, opened);
        // The continue goes to the outer loop, while the break leaves only the switch and falls to
        // the refresh and Failed below.
        switch (m_grid->SaveRow()) {
        case CGrid::Save::Written: return EditEnd::Written;
        case CGrid::Save::Back: continue;
        case CGrid::Save::Failed: break;
        }
        m_grid->Refresh();
        return EditEnd::Failed;
    }
}

// The list is read again before the box opens, so the text about the updated list is already true
// behind it. The constant false lets callers return this call directly.
bool CDlgList::RowGone() {
    OnRefresh();
    UpdateButtons();
    QMessageBox::warning(this, U("Внимание"), U("Запись уже удалена из базы данных.\nСписок обновлён."));
    return false;
}

void CDlgList::CheckRowKept(long long key) {
    // The dialog ran modally: another workplace may have deleted the row while it was open.
    if (!RowKept(key)) RowGone();
}

// Starts from true, so a closed rowset or a failed look counts as kept: the row is called deleted
// only when a look really did not find its key.
bool CDlgList::RowKept(long long key) {
    bool kept = true;
    Guarded([&] {
        CGridRowset* rs = m_grid->Rowset();
        if (rs && rs->IsOpen()) m_grid->Read(ReadFor::Look, [&](CGridRowset& r) { kept = r.HasKey(key); });
        return true;
    });
    return kept;
}

// The key is looked up before the question, so the user is not asked about a record that is
// already gone. When the deletion fails, the key shows whether someone else removed the record in
// the meantime.
bool CDlgList::OnDelete() {
    int row = m_grid->CurrentRow();
    if (row < 0) {
        QMessageBox::warning(this, U("Внимание"), U("Выберите запись"));
        return false;
    }
    CGridRowset* rs = m_grid->Rowset();
    if (!rs || !rs->IsOpen() || rs->m_nRowCount == 0) return false;
    std::optional<long long> key;
    if (!StoredKey(*rs, row, key)) return false;
    if (!key) return RowGone();
    QMessageBox box(QMessageBox::Question, U("Внимание"), U("Удалить запись?"), QMessageBox::Yes | QMessageBox::No,
                    this);
    // Enter pressed out of habit answers No.
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return false;
    if (Guarded([this, row] { return DeleteRecord(row); })) return true;
    CheckRowKept(*key);
    return false;
}

// The default ignores the index and deletes the grid's current row, which is the row OnDelete has
// just asked about.
bool CDlgList::DeleteRecord(int) { return m_grid->DeleteCurrentRow(); }

// The Refreshed hook runs only after a successful read, so it can count on fresh rows.
bool CDlgList::OnRefresh() {
    if (!m_grid->Refresh()) return false;
    return Guarded([this] {
        Refreshed();
        return true;
    });
}

bool CDlgList::OnFilter() {
    return Guarded([this] { return FilterRecords(); });
}

bool CDlgList::OnFind() {
    return Guarded([this] { return FindRecord(); });
}

bool CDlgList::OffersExport() const { return !m_strExportName.isEmpty() && m_grid && m_grid->Peek(); }

bool CDlgList::OffersImport() const { return (m_nOffers & kOfferImport) != 0 && m_grid && m_grid->Peek(); }

bool CDlgList::OffersReport() const { return (m_nOffers & kOfferReport) != 0 && m_grid && m_grid->Peek(); }

// Without a rowset the buttons keep their state, but StateChanged still goes out for those who
// follow the page. Otherwise Edit and Delete need at least one row and Add does not.
// UpdatePageButtons comes last, so a page can override these defaults.
void CDlgList::UpdateButtons() {
    const CGridRowset* rs = m_grid->Peek();
    if (!rs) {
        emit StateChanged();
        return;
    }
    bool rows = rs->IsOpen() && rs->m_nRowCount > 0;
    if (CButtonCtrl* b = Button(kEdit)) b->setEnabled(rows);
    if (CButtonCtrl* b = Button(kDelete)) b->setEnabled(rows);
    if (CButtonCtrl* b = Button(kAdd)) b->setEnabled(true);
    Guarded([this, rows] {
        UpdatePageButtons(rows);
        return true;
    });
    emit StateChanged();
}

std::shared_ptr<CReportTemplate> CDlgList::CreateReport(QPaintDevice*) { return nullptr; }

// The report comes back through the captured variable, since the work is done in a callback. There
// is no Guarded here, so an exception from CreateReport is not reported by this method.
std::shared_ptr<CReportTemplate> CDlgList::MakeReport(QPaintDevice* device) {
    std::shared_ptr<CReportTemplate> report;
    if (m_grid) m_grid->Frozen([&] { report = CreateReport(device); });
    else report = CreateReport(device);
    return report;
}

qintptr CDlgList::OnReloadMessage() {
    OnRefresh();
    UpdateButtons();
    return 1;
}

qintptr CDlgList::OnGridSelChangeMessage(quintptr wParam, qintptr) {
    // Undoes the constructor's cast: -1 was sent as the largest unsigned value and becomes -1
    // again through qintptr.
    const int row = static_cast<int>(static_cast<qintptr>(wParam));
    Guarded([this, row] {
        SelectionChanged(row);
        return true;
    });
    return 1;
}

qintptr CDlgList::OnRightsChanged() {
    UpdateButtons();
    return 1;
}

bool CDlgList::event(QEvent* e) {
    auto* m = dynamic_cast<CPrivateMessage*>(e);
    if (!m) return QWidget::event(e);
    // This message number is set at run time, so it cannot be a case label; 0 means the page has
    // none. Private messages the switch does not know are still consumed, with their result left
    // as it was.
    if (m_nClearMessage != 0 && m->Message() == m_nClearMessage) {
        m->result = OnReloadMessage();
        return true;
    }
    switch (m->Message()) {
    case WM_GRID_SELCHANGE: m->result = OnGridSelChangeMessage(m->WParam(), m->LParam()); break;
    case WM_RELOAD: m->result = OnReloadMessage(); break;
    case WM_RIGHTS_CHANGED: m->result = OnRightsChanged(); break;
    case WM_LIST_EXPORT: m->result = OnExport(); break;
    case WM_LIST_IMPORT: m->result = OnImport(static_cast<int>(m->WParam())); break;
    case WM_LIST_JOB_DONE: m->result = OnJobDone(); break;
    default: break;
    }
    return true;
}

// ------------------------------------------------------------------ keys

bool CDlgList::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress && PreTranslateMessage(watched, static_cast<QKeyEvent*>(e))) return true;
    return QWidget::eventFilter(watched, e);
}

// True keeps the key from the watched widget. The Ctrl keys work from the grid, the buttons and
// the page, while the command keys need the grid's focus, so Enter on a button stays with that
// button.
bool CDlgList::PreTranslateMessage(QObject* watched, QKeyEvent* key) {
    if (key->modifiers() & Qt::ControlModifier) {
        int k = key->key();
        if (k >= Qt::Key_1 && k <= Qt::Key_9) {
            CRavlManagerApp* app = CRavlManagerApp::Instance();
            // Key codes of digits follow one another, so Ctrl+3 gives index 2.
            if (app && app->MainFrame()) app->MainFrame()->SelectNavigationItem(k - Qt::Key_1);
            return true;
        }
        if (k == Qt::Key_Right || k == Qt::Key_Left) {
            // Climbs to the nearest enclosing view, since other widgets may lie between it and the
            // page.
            for (QWidget* w = parentWidget(); w; w = w->parentWidget())
                if (auto* view = qobject_cast<CViewForm*>(w)) {
                    int next = view->CurrentTab() + (k == Qt::Key_Right ? 1 : -1);
                    view->SelectTab(next);
                    break;
                }
            return true;
        }
    }
    // The grid posts a double click to the page as Enter while it has the focus.
    if (watched != m_grid && !(watched == this && m_grid->hasFocus())) return false;
    // Only a starting value: each key that gets past the switch replaces it.
    Control which = kHelp;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: which = kEdit; break;
    case Qt::Key_Insert: which = kAdd; break;
    case Qt::Key_Delete: which = kDelete; break;
    case Qt::Key_F5: which = kRefresh; break;
    case Qt::Key_F7: which = kFind; break;
    case Qt::Key_F8: which = kFilter; break;
    default: return false;
    }
    // A command key is the page's even while its button is disabled: it then does nothing.
    if (Enabled(which)) RunCommand(which);
    return true;
}

// ------------------------------------------------------------------ layout

void CDlgList::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    int cx = width(), cy = height();
    if (m_group) m_group->setGeometry(5, 5, cx - 118, cy - 10);
    m_grid->setGeometry(10, 22, cx - 128, cy - 32);
    int x = cx - 105;
    for (std::size_t i = 0; i < std::size(kButtons); ++i) {
        const ButtonInfo& b = kButtons[i];
        if (m_buttons[i]) m_buttons[i]->setGeometry(x, b.top < 0 ? cy + b.top : b.top, 100, b.height);
    }
    // Keeps the picture 5 above Help but not higher than 5 below Find, which ends at 246 + 30 =
    // 276. With a picture 96 high, a page of 600 gives 600 - 35 - 96 - 5 = 464, while a page of
    // 400 gives 264 and so uses 281.
    if (m_picture) m_picture->move(x + 2, std::max(281, cy - 35 - m_picture->height() - 5));
    // Comes last, so a page can move what was placed above.
    LayoutPage(cx, cy);
}

// ------------------------------------------------------------------ export and import

bool CDlgList::OnExport() {
    QString path = Chooser()(this, true, m_strExportName,
                             U("DBF файл (*.DBF *.dbf);;Книга Microsoft Excel (*.XLS *.xls)"));
    if (path.isEmpty()) return false;
    QString ext = Extension(path).toLower();
    // The format follows the typed extension and not the chosen filter, so a name without one is
    // refused as well.
    if (ext != "dbf" && ext != "xls") {
        QMessageBox::critical(this, U("Ошибка"), U("Указанный формат не поддерживается"));
        return false;
    }
    if (!m_grid->Rowset()) return true;
    auto job = std::make_unique<tagListJob>();
    job->extension = ext;
    job->path = path;
    StartJob(std::move(job), false, 0);
    // True says the job was handed over, not that the file is written: the worker is still running
    // and its error appears in OnJobDone.
    return true;
}

bool CDlgList::OnImport(int mode) {
    std::optional<int> chosen;
    // An empty choice makes the step false, and the import ends before a file is asked for.
    if (!Guarded([&] {
            chosen = ChooseImportMode(mode);
            return chosen.has_value();
        }))
        return false;
    mode = *chosen;
    QString path = Chooser()(this, false, QString(), U("DBF файл (*.dbf)"));
    if (path.isEmpty()) return false;
    if (!m_grid->Rowset()) return true;
    auto job = std::make_unique<tagListJob>();
    job->refresh = mode;
    job->extension = "dbf";
    job->path = path;
    StartJob(std::move(job), true, mode);
    return true;
}

void CDlgList::SetMainWindowEnabled(bool enabled) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    // Without a main frame the page's own top-level window is blocked instead.
    QWidget* main = app && app->MainFrame() ? static_cast<QWidget*>(app->MainFrame()) : window();
    main->setEnabled(enabled);
}

void CDlgList::StartJob(std::unique_ptr<tagListJob> job, bool import, int mode) {
    if (m_job) return;   // one job at a time
    // Assigning to a std::thread that is still joinable would end the program.
    if (m_worker.joinable()) m_worker.join();
    job->title = QFileInfo(job->path).completeBaseName();
    job->rowset = m_grid->Rowset();
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    if (app && app->MainFrame()) {
        job->statusText = app->MainFrame()->statusBar()->currentMessage();
        job->progress = app->CreateStatusProgress(false);
    }
    // A bar of its own, not placed in any window, gives the worker a valid target when there is no
    // status bar.
    if (!job->progress) job->progress = std::make_unique<QProgressBar>();
    m_job = std::move(job);
    m_grid->SetRowsetBusy(true);   // the worker owns the rowset until the job is done
    SetMainWindowEnabled(false);
    // The raw pointer stays good for the whole run, because m_job is released only after the
    // worker has been joined.
    tagListJob* j = m_job.get();
    // The destructor joins the worker, so the page outlives the post (a pending event dies with it).
    m_worker = std::thread([j, import, mode, self = this] {
        std::string error;
        // Nothing may leave the thread: the page must get its done message to give the window back.
        try {
            CQueuedProgress progress(j->progress.get());
            std::string path = j->path.toStdString();
            error = import ? ImportFromFile(*j->rowset, path, &progress, mode) : ExportToFile(*j->rowset, path, &progress);
        } catch (...) {
            error = CurrentExceptionText();
        }
        j->error = QString::fromStdString(Cp1251ToUtf8(error));
        // Set for a failed import as well, since some rows may have been stored before the error.
        j->refresh = import ? 1 : 0;
        // Posted last, after the job's fields are filled; the join in OnJobDone then makes them
        // visible to the GUI thread.
        QCoreApplication::postEvent(self, new CPrivateMessage(WM_LIST_JOB_DONE, reinterpret_cast<quintptr>(j)));
    });
}

qintptr CDlgList::OnJobDone() {
    // The wait is short, as posting the message was the worker's last step.
    if (m_worker.joinable()) m_worker.join();
    if (!m_job) return 1;
    std::unique_ptr<tagListJob> job = std::move(m_job);
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    if (app && app->MainFrame()) app->MainFrame()->statusBar()->showMessage(job->statusText);
    // The bar dies on the GUI thread, which owns it, and its queued updates are dropped with it.
    job->progress.reset();
    QString error = job->error;
    int refresh = job->refresh;
    job.reset();
    // The rowset and the window are given back before the error box and the refresh: the box needs
    // a window that takes input, and OnRefresh needs a rowset that is no longer busy.
    m_grid->SetRowsetBusy(false);
    SetMainWindowEnabled(true);
    if (!error.isEmpty()) ReportError(this, error);
    if (refresh) {
        OnRefresh();
        UpdateButtons();
    }
    return 1;
}
