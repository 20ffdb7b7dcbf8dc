/*
 * Turns three buttons into text commands that the manager's server link passes on for one device.
 * X and Z reports share one path, which confirms a Z report and prompts for a password where the
 * type needs one; date and time take a path of their own with two requests in a row. Both disable
 * the buttons before a nested dialog opens, read the row through ReadRow, format a line starting
 * with SERVICE and the eqId, and enable the buttons again before returning. Cancelling a prompt
 * sends nothing.
 */
#include "manager/equipment/dlg_service_fr.h"

#include <QDate>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTime>

#include "common/format.h"
#include "common/text.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/eq_icons.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_date_time.h"
#include "manager/shell/dlg_password.h"
#include "manager/shell/error_box.h"
#include "sql/sql_db_lib.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

// Registers whose devices take no password for a report.
bool TakesNoPassword(int eqType) { return eqType == 15 || eqType == 24; }

// False also when no application object exists; the answer text is dropped and only the outcome of
// the call is returned.
bool Send(const std::string& line) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    if (!app) return false;
    std::string answer;
    return app->Link().Execute(line, answer, true);
}

}  // namespace

// The rowset is held by reference and must outlive the dialog. The row number is fixed here, so it
// must go on naming the same device while the dialog is open.
CDlgServiceFR::CDlgServiceFR(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgEdit(parent), m_rowset(rowset), m_nRow(row) {
    setWindowTitle(U("Сервис фискального регистратора"));
    setWindowIcon(EqIcon(kEqIconServiceDialog));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    struct ButtonLook {
        const char* text;
        int icon;
    };
    const ButtonLook looks[3] = {{"X - отчет", kEqIconXReport}, {"Z - отчет", kEqIconZReport}, {"Дата и время", kEqIconClock}};
    for (int i = 0; i < 3; ++i) {
        m_buttons[i] = new CButtonCtrl(U(looks[i].text), this);
        QIcon icon = EqIcon(looks[i].icon);
        m_buttons[i]->SetIcon(icon, icon, 48, CButtonCtrl::IconAbove);
        m_buttons[i]->setFixedSize(100, 90);
        layout->addWidget(m_buttons[i]);
    }
    connect(m_buttons[0], &QPushButton::clicked, this, [this] { OnXReport(); });
    connect(m_buttons[1], &QPushButton::clicked, this, [this] { OnZReport(); });
    connect(m_buttons[2], &QPushButton::clicked, this, [this] { OnDateTime(); });
}

void CDlgServiceFR::EnableButtons(bool enable) {
    for (CButtonCtrl* b : m_buttons) b->setEnabled(enable);
    // Disabling the focused button takes the focus off it, so the dialog itself gets the focus
    // back.
    if (enable) setFocus();
}

bool CDlgServiceFR::ReadRow(int& eqId, int& eqType) {
    try {
        eqId = static_cast<int>(m_rowset.At(m_nRow, CTableEquipment::kEqId).i);
        eqType = static_cast<int>(m_rowset.At(m_nRow, CTableEquipment::kEqType).i);
        return true;
    } catch (const CDBException& e) {
        ReportDbError(this, e);
        return false;
    }
}

void CDlgServiceFR::Report(const char* command) {
    EnableButtons(false);
    int eqId = 0, eqType = 0;
    if (!ReadRow(eqId, eqType)) {
        EnableButtons(true);
        return;
    }
    // A Z report closes the shift on the register for good.
    if (std::string_view(command) == "Z_REPORT" &&
        QMessageBox::question(this, U("Внимание"), U("Снять Z-отчет и закрыть смену?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        EnableButtons(true);
        return;
    }
    QString password;
    if (!TakesNoPassword(eqType)) {
        CDlgPassword prompt(this);
        if (prompt.exec() != QDialog::Accepted) {
            EnableButtons(true);
            return;
        }
        password = prompt.m_strPassword;
    }
    // The device reads the fields as tokens where a run of TABs is one separator: an empty
    // password goes as one blank so the report type keeps its place.
    const std::string ansi = Utf8ToCp1251(password.toStdString());
    // The cut to 10 works on CP1251, one byte per character, so it cannot split a letter as a cut
    // in UTF-8 could. For eqId 7 and password 1234 an X report goes as SERVICE:7;X_REPORT:1234, a
    // TAB, 0 and a carriage return.
    const std::string field = ansi.empty() ? std::string(1, ' ') : ansi.substr(0, 10);
    Send(Format("SERVICE:%d;%s:%s\t%u\r", eqId, command, Cp1251ToUtf8(field).c_str(), 0u));
    EnableButtons(true);
}

void CDlgServiceFR::OnDateTime() {
    EnableButtons(false);
    CDlgDateTime picker(this);
    picker.m_date = picker.m_time = QDateTime::currentDateTime();
    int eqId = 0, eqType = 0;
    if (picker.exec() == QDialog::Accepted && ReadRow(eqId, eqType)) {
        const QDate date = picker.m_date.toLocalTime().date();
        const QTime time = picker.m_time.toLocalTime().time();
        const bool dateOk = date.isValid(), timeOk = time.isValid();
        // An invalid date goes as three zeros, an invalid time as three -1, because 0 is a real
        // hour, minute and second.
        const int day = dateOk ? date.day() : 0, month = dateOk ? date.month() : 0, year = dateOk ? date.year() : 0;
        const int hour = timeOk ? time.hour() : -1, minute = timeOk ? time.minute() : -1,
                  second = timeOk ? time.second() : -1;
        // The time is sent only after the date request succeeded, and success is announced only
        // when both did.
        if (Send(Format("SERVICE:%d;SET_DATE:%d\t%d\t%d\r", eqId, day, month, year)) &&
            Send(Format("SERVICE:%d;SET_TIME:%d\t%d\t%d\r", eqId, hour, minute, second)))
            QMessageBox::information(this, U("Внимание"), U("Дата и время установлены успешно"));
    }
    EnableButtons(true);
}
