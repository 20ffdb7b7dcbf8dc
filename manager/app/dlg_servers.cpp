#include "manager/app/dlg_servers.h"

#include <QStringDecoder>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "common/ini_file.h"
#include "common/text.h"
#include "manager/data/ravl_config.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
// A section read whole must fit the profile buffer of 32767 characters; a longer one is ignored.
constexpr size_t kSectionTooLong = 32765;

QString U(const char* text) { return QString::fromUtf8(text); }

// How servers get into the list; the file's path is the one read.
QString HintText(const std::string& path, bool empty) {
    QString text = empty ? U("Список серверов пуст.\n") : QString();
    return text + U("Серверы берутся из раздела [SERVERS] файла %1, по строке на сервер: "
                    "имя = адрес[:порт] (без порта — 6666).")
                      .arg(QString::fromStdString(path));
}
}  // namespace

CDlgServers::CDlgServers(CRavlConfig& config, QWidget* parent) : CDlgServers(config, ServerListPath(), parent) {}

CDlgServers::CDlgServers(CRavlConfig& config, const std::string& path, QWidget* parent)
    : QDialog(parent), m_config(config) {
    setWindowTitle(U("Выберите сервер"));
    setWindowIcon(ShellIcon(201));
    m_list = new QListWidget(this);
    m_list->setSortingEnabled(true);
    m_hint = new QLabel(this);
    m_hint->setWordWrap(true);
    m_hint->setTextFormat(Qt::PlainText);   // a path is shown, never rendered
    m_open = new CButtonCtrl(U("Открыть"), this);
    m_open->SetIcon(148, 148, 16, CButtonCtrl::IconLeft);
    m_cancel = new CButtonCtrl(U("Отмена"), this);
    m_cancel->SetIcon(153, 153, 16, CButtonCtrl::IconLeft);
    for (CButtonCtrl* b : {m_open, m_cancel}) b->setMinimumWidth(120);
    connect(m_open, &QPushButton::clicked, this, [this] { Apply(); });
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_open);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_hint);
    layout->addLayout(buttons);
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] { Apply(); });
    LoadList(path);
    m_hint->setText(HintText(path, m_list->count() == 0));
    m_open->setEnabled(m_list->count() > 0);
    FitList();
    resize(std::max(sizeHint().width(), 380), std::max(sizeHint().height(), 300));
}

void CDlgServers::FitList() {
    int widest = 0;
    for (int i = 0; i < m_list->count(); ++i)
        widest = std::max(widest, m_list->fontMetrics().horizontalAdvance(m_list->item(i)->text()));
    // The frame, the item's margins and a scroll bar that a long list shows.
    const int chrome = 2 * m_list->frameWidth() + 16 + m_list->verticalScrollBar()->sizeHint().width();
    const QScreen* screen = this->screen() ? this->screen() : QApplication::primaryScreen();
    const int most = screen ? screen->availableGeometry().width() * 3 / 4 : 1000;
    m_list->setMinimumWidth(std::min(widest + chrome, most));
}

void CDlgServers::LoadList(const std::string& path) {
    CIniFile ini;
    if (!ini.Load(path)) return;
    std::vector<std::string> lines = ini.SectionLines(kServerListSection);
    size_t size = 0;
    for (const std::string& l : lines) size += l.size() + 1;
    if (lines.empty() || size >= kSectionTooLong) return;   // missing, empty or too long
    // The file may come from a Linux editor in UTF-8 or from the old program in code page 1251.
    // Cyrillic 1251 text is practically never valid UTF-8, so valid UTF-8 is taken as UTF-8.
    bool utf8 = true;
    for (const std::string& l : lines) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        (void)QString(decoder(QByteArrayView(l.data(), qsizetype(l.size()))));
        if (decoder.hasError()) utf8 = false;
    }
    if (utf8)
        for (std::string& l : lines) l = Utf8ToCp1251(l);
    m_servers.Parse(lines);
    for (const auto& entry : m_servers.hosts)
        m_list->addItem(QString::fromStdString(Cp1251ToUtf8(entry.first)));
    if (m_list->count() > 0) m_list->setCurrentRow(0);
}

void CDlgServers::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Apply();
        return;
    }
    QDialog::keyPressEvent(event);   // Esc cancels
}

void CDlgServers::Apply() {
    std::string host;
    int port = 0;
    if (QListWidgetItem* item = m_list->currentItem()) {
        std::string name = Utf8ToCp1251(item->text().toStdString());
        // An entry that names no server opens nothing; the list stays for another choice.
        if (std::string problem = m_servers.Problem(name); !problem.empty()) {
            QMessageBox::warning(this, QString::fromUtf8("Ошибка"), QString::fromStdString(problem));
            return;
        }
        if (m_servers.Lookup(name, host, port)) m_config.SetServer(host, port);
    }
    accept();
}
