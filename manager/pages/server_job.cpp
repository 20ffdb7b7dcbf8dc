/*
 * Fills a combo box with the server's devices, and runs one server command on a worker thread
 * while the main window is disabled. Start saves the status text, sets up a progress bar, disables
 * the window and launches the worker; however the command ends, the worker queues Finish to the
 * GUI thread. Finish joins the worker, undoes what Start set up and calls the page's callback.
 * Apart from reading the owner pointer, the worker uses captured copies and reaches widgets
 * through queued calls.
 */
#include "manager/pages/server_job.h"

#include <QComboBox>
#include <QProgressBar>
#include <QStatusBar>

#include "common/equipment_models.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/ravl_config.h"
#include "manager/pages/page_sql.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/write_wait.h"

namespace {
// Progress lines move the bar on the GUI thread.
class CQueuedBar : public IRavlProgress {
public:
    explicit CQueuedBar(QProgressBar* bar) : m_bar(bar) {}
    void SetRange(int low, int high) override {
        // The queued call captures the widget pointer, not this: the CQueuedBar is a local of the
        // worker and may be gone before the GUI thread gets to the call.
        QProgressBar* bar = m_bar;
        QMetaObject::invokeMethod(bar, [bar, low, high] { bar->setRange(low, high); }, Qt::QueuedConnection);
    }
    void SetPos(int pos) override {
        QProgressBar* bar = m_bar;
        QMetaObject::invokeMethod(bar, [bar, pos] { bar->setValue(pos); }, Qt::QueuedConnection);
    }
    // The maximum is read when the queued call runs, not when Full is called, so ranges queued
    // earlier are already applied: after SetRange(0, 40) the bar ends at 40.
    void Full() {
        QProgressBar* bar = m_bar;
        QMetaObject::invokeMethod(bar, [bar] { bar->setValue(bar->maximum()); }, Qt::QueuedConnection);
    }

private:
    QProgressBar* m_bar;
};

void EnableMainWindow(QWidget* page, bool enabled) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    QWidget* main = app && app->MainFrame() ? static_cast<QWidget*>(app->MainFrame()) : page->window();
    main->setEnabled(enabled);
}
}  // namespace

void FillDeviceCombo(QComboBox& combo, bool (*listed)(int category)) {
    combo.clear();
    combo.addItem(QStringLiteral("[ID = 0] Не выбрано"), 0);
    struct Device {
        std::string id, type, port, section, prim;
    };
    std::vector<Device> devices;
    // Read off the interface thread; the combo is filled here.
    ReadWaiting(&combo, AppDatabase(), ReadFor::List, [&](ISqlDbLib& db) {
        try {
            const ISqlDialect& d = db.Dialect();
            SqlFragment q;
            q.Add("SELECT " + d.Ident("eqId") + ", " + d.Ident("eqType") + ", " + d.Ident("portNumber") + ", " +
                  d.Ident("sectionId") + ", " + d.Ident("prim") + " FROM " + d.Table("equipment") + " WHERE " +
                  d.Ident("serverId") + " = ")
                .Put(SqlValue::Int(AppConfig().serverId))
                .Add(" ORDER BY " + d.Ident("eqId"));
            RunSql(db, q);
            // One Device is reused for all rows, so a column for which GetText returns false has
            // to be reset, or it would keep the previous row's value.
            Device r;
            while (db.Fetch()) {
                if (!db.GetText(1, r.id)) continue;
                if (!db.GetText(2, r.type)) r.type = "0";
                if (!db.GetText(3, r.port)) r.port.clear();
                if (!db.GetText(4, r.section)) r.section.clear();
                if (!db.GetText(5, r.prim)) r.prim.clear();
                devices.push_back(r);
            }
            db.CloseCursor();
        } catch (...) {
            db.CloseCursor();
            throw;
        }
    });
    for (const Device& r : devices) {
        const int eqType = std::atoi(r.type.c_str());
        if (!listed(EqModelCategory(eqType))) continue;
        const QString text = FromCp1251(r.prim).trimmed();
        const QString note = text.isEmpty() ? QString() : "(" + text + ")";
        const char* model = EqModelName(eqType);
        // The arg overload with several strings substitutes them in one pass, so a percent sign
        // and digit inside a port or note text is not taken for a placeholder.
        combo.addItem(QStringLiteral("[ID = %1, Порт: %2]  %3 %4")
                          .arg(QString::fromStdString(r.id), FromCp1251(r.port).trimmed(),
                               FromCp1251(model ? model : ""), note),
                      std::atoi(r.id.c_str()));
        combo.setItemData(combo.count() - 1, FromCp1251(r.section).trimmed(), Qt::UserRole + 1);
    }
    combo.setCurrentIndex(0);
}

CButtonCtrl* PageButton(QWidget* parent, const char* text, const char* id, int icon) {
    auto* b = new CButtonCtrl(QString::fromUtf8(text), parent);
    b->setObjectName(QString::fromLatin1(id));
    b->SetIcon(icon, icon, 16, CButtonCtrl::IconLeft);
    return b;
}

CServerJob::CServerJob(QWidget* owner) : m_owner(owner) {}

CServerJob::~CServerJob() {
    // Destroying a std::thread that is still joinable ends the program, so the destructor blocks
    // until the command is over.
    if (m_worker.joinable()) m_worker.join();
}

bool CServerJob::Start(const std::string& line, bool follow, std::function<void(bool failed)> done) {
    if (m_running) return false;   // one job at a time
    if (m_worker.joinable()) m_worker.join();
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    m_statusText.clear();
    m_progress.reset();
    if (app && app->MainFrame()) {
        m_statusText = app->MainFrame()->statusBar()->currentMessage();
        m_progress = app->CreateStatusProgress(false);
    }
    if (!m_progress) m_progress = std::make_unique<QProgressBar>();
    m_done = std::move(done);
    m_running = true;
    EnableMainWindow(m_owner, false);
    CRavlSocket* link = app ? &app->Link() : nullptr;
    QProgressBar* progress = m_progress.get();
    m_worker = std::thread([this, line, follow, link, progress] {
        // Starts as failed, so a throw before the link has answered counts as a failure.
        bool failed = true;
        QString error;
        // Nothing may leave the thread: the page must get its end to give the window back.
        try {
            if (!link) throw std::runtime_error("Ошибка связи с Ravl сервером");
            CQueuedBar bar(progress);
            // The link is given a pointer to a local of this block, so it is cleared again on
            // success and in both handlers.
            link->SetProgress(&bar);
            std::string reply;
            failed = follow ? !link->Follow(line, reply, true) : !link->Execute(line, reply, true);
            link->SetProgress(nullptr);
            if (!failed) bar.Full();
        } catch (const std::exception& e) {
            if (link) link->SetProgress(nullptr);
            error = QString::fromUtf8(e.what());
        } catch (...) {
            if (link) link->SetProgress(nullptr);
        }
        // The owner is the context object: if the page is destroyed first, Qt drops the call.
        QMetaObject::invokeMethod(m_owner, [this, failed, error] { Finish(failed, error); }, Qt::QueuedConnection);
    });
    return true;
}

void CServerJob::Finish(bool failed, const QString& error) {
    // Queuing this call is the worker's last step, so the join is short; after it nothing on the
    // worker uses the bar that is deleted below.
    if (m_worker.joinable()) m_worker.join();
    if (!m_running) return;
    m_running = false;
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    if (app && app->MainFrame()) app->MainFrame()->statusBar()->showMessage(m_statusText);
    m_progress.reset();
    EnableMainWindow(m_owner, true);
    if (!error.isEmpty()) ReportError(m_owner, error);
    // The callback is moved to a local and m_running is already false, so it may call Start again,
    // which sets m_done anew.
    std::function<void(bool)> done = std::move(m_done);
    m_done = nullptr;
    if (done) done(failed);
}
