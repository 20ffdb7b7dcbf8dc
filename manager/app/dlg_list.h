#pragma once
// The base of every data page: a grid over one table with a column of command buttons, the
// page's hot keys, the delete question, the private messages of the manager, the report hook,
// and the export and import of the page's table on a worker thread.
//
// A page builds its controls in its constructor through the base, then in OnInitDialog creates
// its rowset, adds its columns (m_grid->AddColumn) and binds the rowset (m_grid->SetRowset). It overrides the
// virtual operations it needs; OnAdd, OnEdit and OnDelete overrides call the base first and go
// on only when it returns true.
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>

#include "manager/shell/grid.h"

class CButtonCtrl;
class CReportTemplate;
class QGroupBox;
class QLabel;
class QProgressBar;

// One export or import job: made by the page, used by the worker, finished by the page.
struct tagListJob {
    int refresh = 0;         // import: the import mode, then 1; export: 0
    QString extension;       // "dbf" or "xlsx"
    QString path;
    QString title;
    QString statusText;      // the status bar's text before the job
    QString error;           // empty, or what ended the job
    std::unique_ptr<QProgressBar> progress;
    CGridRowset* rowset = nullptr;
};

class CDlgList : public QWidget {
    Q_OBJECT
public:
    // Controls a page has (its "template").
    enum Control : unsigned {
        kGroupBox = 1, kRefresh = 2, kAdd = 4, kEdit = 8, kDelete = 16, kFilter = 32, kFind = 64, kHelp = 128,
        kPicture = 256, kAllControls = 511,
    };

    explicit CDlgList(QWidget* parent = nullptr, unsigned controls = kAllControls);
    ~CDlgList() override;

    // The caption (window text) and the export file name, set by the view before OnInitDialog.
    QString m_strCaption;
    QString m_strExportName;

    // Call once after construction (the view does): captions, icons, then the page's own set-up.
    virtual void OnInitDialog();

    virtual bool OnAdd();
    virtual bool OnEdit();
    virtual bool OnDelete();
    virtual bool OnRefresh();
    virtual bool OnFilter() { return true; }
    virtual bool OnFind() { return true; }
    virtual void OnSelChange(int /*row*/) {}
    virtual void UpdateButtons();
    // The page's report for a device (none: nothing is printed).
    virtual std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device);
    virtual qintptr OnReloadMessage();
    virtual qintptr OnGridSelChangeMessage(quintptr wParam, qintptr lParam);
    virtual bool OnExport();
    virtual bool OnImport(int mode);
    virtual qintptr OnRightsChanged();
    // The completion of the running job (message 11126).
    qintptr OnJobDone();

    // The device of a local goods or clients page (0: none chosen).
    virtual int DeviceId() const { return 0; }

    CGrid* Grid() const { return m_grid; }
    CButtonCtrl* Button(Control which) const;
    QLabel* Picture() const { return m_picture; }
    QGroupBox* GroupBox() const { return m_group; }
    bool JobRunning() const { return m_job != nullptr; }

    // The file dialogs of export and import: (parent, save, proposed name, filter) -> path, or
    // empty for Cancel. Replaceable for tests (an empty chooser restores the file dialogs).
    using FileChooser = std::function<QString(QWidget*, bool, const QString&, const QString&)>;
    static void SetFileChooser(FileChooser chooser);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    CGrid* m_grid = nullptr;

private:
    CButtonCtrl* MakeButton(unsigned control, const char* text, int icon, int size, int placement);
    // Ctrl keys anywhere on the page, the command keys on the grid; true when consumed.
    bool PreTranslateMessage(QObject* watched, QKeyEvent* key);
    bool Enabled(Control which) const;
    void StartJob(std::unique_ptr<tagListJob> job, bool import, int mode);
    void SetMainWindowEnabled(bool enabled);

    QGroupBox* m_group = nullptr;
    QLabel* m_picture = nullptr;
    CButtonCtrl* m_buttons[7] = {};
    std::unique_ptr<tagListJob> m_job;
    std::thread m_worker;
};
