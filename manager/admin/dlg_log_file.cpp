/*
 * Shows the server's log as rows with the newest at the bottom, in a page that registers itself
 * for the CViewConfig view. Reading is put off through m_stale: OnInitDialog, or a reload that
 * finds the page hidden, sets the flag, and showEvent turns it into one FillList. FillList takes
 * the text from the link or from the disk file, as the configuration's remote setting says. Disk
 * errors end in a message box worded by LogFileErrorText.
 */
#include "manager/admin/dlg_log_file.h"

#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScrollBar>

#include "common/text.h"
#include "manager/admin/dlg_config.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/page_catalogue.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/view_form.h"
#include "manager/shell/shell_icons.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
CRavlManagerApp& App() { return *CRavlManagerApp::Instance(); }

const CPageRegistrar<CViewConfig> kLogPage(1, []() -> std::unique_ptr<QWidget> {
    auto page = std::make_unique<CDlgLogFile>();
    page->OnInitDialog();
    return page;
});

}  // namespace

// The group box is made before the list because the two are siblings: the later child is drawn
// over the earlier one.
CDlgLogFile::CDlgLogFile(QWidget* parent) : QWidget(parent) {
    m_group = new QGroupBox(U("Просмотр содержимого лог файла"), this);
    m_list = new QListWidget(this);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_refresh = new CButtonCtrl(U("Обновить"), this);
    m_help = new CButtonCtrl(U("Помощь"), this);
    m_picture = new CPicture(this);
    connect(m_refresh, &QPushButton::clicked, this, &CDlgLogFile::FillList);
    connect(m_help, &QPushButton::clicked, this, [] {
        if (CMainFrame* frame = App().MainFrame()) frame->OnHelp();
    });
}

void CDlgLogFile::OnInitDialog() {
    setWindowTitle(U("Лог файл"));
    m_picture->SetIcon(ShellIcon(189), 70, 190);
    m_refresh->SetIcon(151, 151, 48, CButtonCtrl::IconAbove);
    m_help->SetIcon(149, 149, 16, CButtonCtrl::IconLeft);
    m_stale = true;
}

void CDlgLogFile::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_stale) FillList();
}

// m_stale is cleared before the read, so a failed read is not repeated at each show; the button or
// a reload tries again. The old rows go first too, so a failure does not leave an outdated log on
// view.
void CDlgLogFile::FillList() {
    m_stale = false;
    m_list->clear();
    const CRavlConfig& config = App().Config();
    QStringList rows;
    if (config.remote) {
        std::string text;
        if (!App().Link().GetLogFile(text)) return;   // the link has shown its own error
        // A final newline adds no empty row: "a\r\nb\r\n" gives the two rows a and b.
        for (const QString& piece : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts))
            rows << (piece.endsWith('\r') ? piece.chopped(1) : piece);
    } else {
        // The log on disk is UTF-8; the server keeps writing it while we read.
        QFile file(QString::fromStdString(Cp1251ToUtf8(config.logFile)));
        if (!file.open(QIODevice::ReadOnly)) {
            ShowFileError(file);
            return;
        }
        while (!file.atEnd()) {
            QByteArray line = file.readLine();
            // readLine returns an empty array on failure, so the file's error state is what tells
            // a failed read.
            if (file.error() != QFileDevice::NoError) {
                // What was read so far stays in the list.
                m_list->addItems(rows);
                ShowFileError(file);
                return;
            }
            while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
            rows << QString::fromUtf8(line);
        }
    }
    m_list->addItems(rows);
    if (m_list->count() > 0) m_list->scrollToItem(m_list->item(m_list->count() - 1), QAbstractItemView::PositionAtTop);
}

// Absence is tested first, since a missing file is also unreadable and would otherwise get the
// access text.
QString LogFileErrorText(const QFile& file) {
    const QString name = file.fileName();
    if (!file.exists()) return U("Файл %1 не найден.").arg(name);
    if (file.error() == QFileDevice::OpenError && !QFileInfo(file).isReadable())
        return U("Нет доступа к файлу %1.").arg(name);
    return U("Ошибка при чтении файла %1.").arg(name);
}

void CDlgLogFile::ShowFileError(const QFile& file) {
    QMessageBox::warning(App().BoxOwner(), U("RavlManager"), LogFileErrorText(file));
}

bool CDlgLogFile::event(QEvent* event) {
    if (CPrivateMessage::MessageOf(event) == WM_RELOAD) {
        // Hidden, it is read again when it is shown.
        if (isVisible())
            FillList();
        else
            m_stale = true;
        static_cast<CPrivateMessage*>(event)->result = 1;
        return true;
    }
    return QWidget::event(event);
}

// Enter and Escape stop here: without the call to the base class the event stays accepted and does
// not go on to the parent.
void CDlgLogFile::keyPressEvent(QKeyEvent* event) {
    if (ServerPageHotKey(this, event)) return;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) return;
    QWidget::keyPressEvent(event);
}

// On a page of 800 by 600 the group ends at x 687, the buttons take 695 to 795 and the picture
// starts at y (600 - 146) / 2 + 11 = 238.
void CDlgLogFile::resizeEvent(QResizeEvent*) {
    const int cx = width(), cy = height();
    m_group->setGeometry(5, 5, cx - 118, cy - 10);
    m_list->setGeometry(10, 22, cx - 128, cy - 32);
    m_refresh->setGeometry(cx - 105, 11, 100, 90);
    m_help->setGeometry(cx - 105, cy - 35, 100, 30);
    m_picture->setGeometry(cx - 90, (cy - 146) / 2 + 11, 70, 190);
}
