#include "manager/app/dlg_servers.h"

#include <QStringDecoder>

#include <QKeyEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QVBoxLayout>

#include "common/ini_file.h"
#include "common/text.h"
#include "manager/data/ravl_config.h"
#include "manager/shell/shell_icons.h"

namespace {
// A section read whole must fit the profile buffer of 32767 characters; a longer one is ignored.
constexpr size_t kSectionTooLong = 32765;
}  // namespace

CDlgServers::CDlgServers(CRavlConfig& config, QWidget* parent) : CDlgServers(config, ServerListPath(), parent) {}

CDlgServers::CDlgServers(CRavlConfig& config, const std::string& path, QWidget* parent)
    : QDialog(parent), m_config(config) {
    setWindowTitle(QString::fromUtf8("Выберите сервер"));
    setWindowIcon(ShellIcon(201));
    m_list = new QListWidget(this);
    m_list->setSortingEnabled(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    resize(260, 220);
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] { Apply(); });
    LoadList(path);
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
