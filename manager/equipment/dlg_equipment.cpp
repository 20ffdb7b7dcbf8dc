#include "manager/equipment/dlg_equipment.h"

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>

#include "common/equipment_models.h"
#include "common/format.h"
#include "common/text.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/page_catalogue.h"
#include "manager/app/view_form.h"
#include "manager/data/column_limits.h"
#include "manager/data/table_discounts.h"
#include "manager/reports/list_report.h"
#include "manager/equipment/dlg_model.h"
#include "manager/equipment/eq_catalogue.h"
#include "manager/equipment/eq_dialogs.h"
#include "manager/equipment/eq_icons.h"
#include "manager/equipment/eq_updater.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/prop_list_box.h"
#include "manager/shell/qt_text.h"
#include "manager/shell/write_wait.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

using T = CTableEquipment;

const CPageRegistrar<CViewEquipment> kPage(0, ListPageMaker<CDlgEquipment>("Оборудование", "", CDlgList::kOfferReport));

// What the server logged last about a device's serial port, for a test that found it off.
QString LoggedPortReason(CRavlSocket& link, const QString& serialPort) {
    // The log rotates past 40000 bytes, so 64 chunks of 1000 hold all of it; the reason is an
    // extra: a log the server cannot serve leaves it out without a word.
    constexpr int kLogChunks = 64;
    std::string log;
    if (serialPort.isEmpty() || !link.GetLogFile(log, false, kLogChunks)) return QString();
    return PortLogLines(QString::fromStdString(log), serialPort).join('\n');
}

}  // namespace

CDlgEquipment::CDlgEquipment(QWidget* parent) : CDlgList(parent, kGroupBox | kAdd | kDelete | kHelp | kPicture) {
    m_config = new QGroupBox(U("Конфигурация оборудования"), this);
    GroupBox()->setTitle(U("Установленное оборудование"));
    m_list = new CPropListBox(this);
    m_apply = new CButtonCtrl(U("Применить"), this);
    m_cancel = new CButtonCtrl(U("Отменить"), this);
    m_test = new CButtonCtrl(U("Тест   "), this);
    m_service = new CButtonCtrl(U("Сервис "), this);
    m_apply->SetIcon(EqIcon(kEqIconApply), EqIcon(kEqIconApplyOff), 48, CButtonCtrl::IconAbove);
    m_cancel->SetIcon(EqIcon(kEqIconCancel), EqIcon(kEqIconCancel), 16, CButtonCtrl::IconLeft);
    m_test->SetIcon(EqIcon(kEqIconTest), EqIcon(kEqIconTest), 16, CButtonCtrl::IconLeft);
    m_service->SetIcon(EqIcon(kEqIconService), EqIcon(kEqIconService), 16, CButtonCtrl::IconLeft);
    m_apply->setEnabled(false);
    m_cancel->setEnabled(false);
    connect(m_apply, &QPushButton::clicked, this, [this] { OnApply(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancelEdit(); });
    connect(m_test, &QPushButton::clicked, this, [this] { OnTest(); });
    connect(m_service, &QPushButton::clicked, this, [this] { OnService(); });
    connect(m_list, &CPropListBox::Notify, this, [this](int message, void* value) { OnListNotify(message, value); });
    SetReloadMessage(WM_TABLE_EQUIPMENT);
    m_model = std::make_unique<CDlgModel>(this);
    m_updater = std::make_unique<CEqUpdater>([](int eqId) {
        CRavlManagerApp* app = CRavlManagerApp::Instance();
        if (!app) return;
        std::string reply;
        app->Link().Execute(Format("EQ_UPDATE:%d\r", eqId), reply, false);
    }, [] {
        if (CRavlManagerApp* app = CRavlManagerApp::Instance()) app->Link().Abandon(kLinkLostText);
    });
}

CDlgEquipment::~CDlgEquipment() {
    m_updater.reset();
    // The items point into the dialogs: the list goes first.
    m_list->RemoveAll();
}

CTableEquipment* CDlgEquipment::Rowset() const { return dynamic_cast<CTableEquipment*>(m_grid->Rowset()); }

int CDlgEquipment::ServerId() const {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    return app ? app->Config().serverId : 0;
}

bool CDlgEquipment::HasRight() const {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    return !app || app->HasRight(kRightEquipment);
}

void CDlgEquipment::WaitForServerUpdates() { m_updater->Drain(); }

// ------------------------------------------------------------------ start-up

void CDlgEquipment::InitPage() {
    Picture()->setPixmap(EqIcon(kEqIconPage).pixmap(96, 96));
    Picture()->resize(96, 96);
    m_list->SetNameWidth(180);
    m_list->LoadIcons();

    tagColumn& id = m_grid->AddColumn(0, U("ID"), Align::Centre, 40, Align::Left);
    id.type = tagColumn::Type::Integer;
    id.field = T::kEqId;
    tagColumn& model = m_grid->AddColumn(1, U("Модель"), Align::Centre, 70, Align::Left);
    model.type = tagColumn::Type::Integer;
    model.field = T::kEqType;
    model.format = [](const GridValue& v, CGridRowset&, int) { return ModelName(v.number); };
    tagColumn& prim = m_grid->AddColumn(2, U("Примечание"), Align::Centre, 70, Align::Left);
    prim.type = tagColumn::Type::Text;
    prim.field = T::kPrim;
    tagColumn& port = m_grid->AddColumn(3, U("Порт"), Align::Centre, 65, Align::Left);
    port.type = tagColumn::Type::Text;
    port.field = T::kPortNumber;
    // The note is free text: it takes what the others leave.
    m_grid->SetStretchColumn(2);

    CRavlManagerApp* app = CRavlManagerApp::Instance();
    if (app && app->Database()) m_grid->SetRowset(std::make_unique<CTableEquipment>(*app->Database(), ServerId()));
    CGridRowset* rs = m_grid->Rowset();
    if (rs && rs->IsOpen() && rs->m_nRowCount > 0) {
        m_grid->SelectRow(0);
        if (m_nRow != 0) FillPropertyList(0, 0, 0);
    } else {
        EmptyPropertyList();
    }
    UpdateButtons();
}

// ------------------------------------------------------------------ list page operations

void CDlgEquipment::SelectionChanged(int row) {
    CGridRowset* rs = m_grid->Rowset();
    if (rs && rs->IsOpen() && rs->m_nRowCount > 0 && row >= 0)
        FillPropertyList(row, 0, 0);
    else
        EmptyPropertyList();
}

bool CDlgEquipment::AddRecord() {
    CTableEquipment* rs = Rowset();
    int chosen = 0;
    m_model->SetValue(&chosen);
    bool picked = m_model->exec() == QDialog::Accepted;
    m_model->SetValue(nullptr);
    if (!picked) return true;

    // The new row is made in the first slot with every default of its model.
    CEqRow fresh;
    fresh.serverId = ServerId();
    fresh.eqType = chosen;
    eqrules::Reset(fresh, false);
    RowValues& slot = rs->Slot(0);
    fresh.Store(slot);
    slot[T::kEqData] = FieldValue{};
    if (!m_grid->AddRow()) {
        Requery();
        return false;
    }
    int last = static_cast<int>(rs->m_nRowCount) - 1;
    // The new row's look and the server's note of it are one step: one Отмена leaves both.
    CReadStep step;
    m_grid->SelectRow(last);
    if (m_nRow != last) FillPropertyList(last, 0, 0);
    PostUpdate(last);
    return true;
}

bool CDlgEquipment::EditRecord(int) {
    m_list->setFocus();
    return true;
}

bool CDlgEquipment::DeleteRecord(int row) {
    int eqId = 0;
    try {
        eqId = static_cast<int>(Rowset()->At(row, T::kEqId).i);
    } catch (const std::exception&) {
    }
    if (!CDlgList::DeleteRecord(row)) return false;
    if (eqId != 0) m_updater->Post(eqId);
    SelectionChanged(m_grid->CurrentRow());
    return true;
}

void CDlgEquipment::Refreshed() { SelectionChanged(m_grid->CurrentRow()); }

void CDlgEquipment::UpdatePageButtons(bool rows) {
    bool allowed = HasRight() && !m_bPending;
    if (CButtonCtrl* b = Button(kAdd)) b->setEnabled(allowed);
    if (CButtonCtrl* b = Button(kDelete)) b->setEnabled(allowed && rows);
}

std::shared_ptr<CReportTemplate> CDlgEquipment::CreateReport(QPaintDevice* device) {
    CTableEquipment* rs = Rowset();
    if (!rs || !rs->IsOpen()) return nullptr;
    return CreateListReport(*rs, device, [](int eqType) { return ModelName(eqType); });
}

bool CDlgEquipment::event(QEvent* e) {
    // A new user may lose or gain the right to edit: the list is built again for them first.
    if (CPrivateMessage::MessageOf(e) == WM_RIGHTS_CHANGED) SelectionChanged(m_grid->CurrentRow());
    return CDlgList::event(e);
}

// ------------------------------------------------------------------ the property list

void CDlgEquipment::EmptyPropertyList() {
    m_list->RemoveAll();
    m_info.reset();
    m_driver.reset();
    m_nRow = -1;
    m_test->setEnabled(false);
    m_service->setEnabled(false);
}

// The pane's row is looked at in the window; a window moved meanwhile is read again off the
// interface thread (CGrid::LookSlot).
void CDlgEquipment::LoadRow() {
    CTableEquipment* rs = Rowset();
    int slot = m_grid->LookSlot(m_nRow);
    if (slot >= 0) m_row.Load(rs->Slot(slot));
}

bool CDlgEquipment::StoreRow() {
    CTableEquipment* rs = Rowset();
    if (!rs || m_nRow < 0) return true;
    try {
        int slot = m_grid->LookSlot(m_nRow);
        if (slot >= 0) m_row.Store(rs->Slot(slot));
        return true;
    } catch (const CDBException& e) {
        // The change has nowhere to go: the pane empties before the box, nothing pending.
        EmptyPropertyList();
        if (m_bPending) SetEditPending(false);
        ReportDbError(this, e);
        return false;
    }
}

void CDlgEquipment::FillPropertyList(int row, int reset, int keepInterface) {
    EmptyPropertyList();
    CTableEquipment* rs = Rowset();
    if (row < 0 || !rs) return;
    try {
        m_nRow = row;
        // A row loaded afresh (not rebuilt for a new model or interface) begins its edit here,
        // as stored now: Apply then tells a row another workplace changed meanwhile.
        // Off the interface thread: a host gone silent holds nothing, and Отмена leaves the pane empty.
        if (!reset) m_grid->Read(ReadFor::Look, [row](CGridRowset& r) { r.BeginEdit(row); });
        LoadRow();
    } catch (const CDBException& e) {
        m_nRow = -1;
        ReportDbError(this, e);
        return;
    }
    // A row as stored is shown as it is: only a new model or interface writes into it. The
    // dialogs made below read the row from the recordset: it holds the new values first.
    if (reset) {
        eqrules::Reset(m_row, keepInterface != 0);
        StoreRow();
    }
    AddItems(reset != 0);
    NameFields();
    // The labels differ by model ("Платежный терминал" is wider than the laid-out column).
    m_list->FitNameWidth(180);
    m_list->setCurrentRow(1);
    if (!HasRight()) m_list->EnableEditing(0);
    EnableDeviceButtons();
}

void CDlgEquipment::NameFields() {
    const int t = m_row.eqType;
    // The line settings hold the address on a network interface; the parameter text is edited
    // under another name on some interfaces.
    const bool network = m_row.iface == 1 || m_row.iface == 5;
    QString info = U("Дополнительно");
    switch (m_row.iface) {
    case 3: info = U("Имя DLL библиотеки"); break;
    case 4: info = FindProperty(U("Конфигурация")) ? U("Конфигурация") : U("Каталог обмена"); break;
    case 7: info = U("ProgId OLE-объекта"); break;
    default: break;
    }
    const QString octet = U("IP адрес (%1-й байт)");
    const std::pair<QString, int> fields[] = {
        {U("Модель"), T::kEqType},
        {U("Секция"), T::kSectionId},
        {eqrules::HasVersion(t) ? VersionLabel(t) : U("Версия"), T::kVersion},
        {U("Режим работы"), T::kMode},
        {U("Интерфейс связи"), T::kInterface},
        {FactoryNumberLabel(t), T::kFactoryNumber},
        {eqrules::HasNetNumber(t) ? NetNumberLabel(t) : U("Сетевой номер"), T::kNetNumber},
        {eqrules::HasPassword(t) ? PasswordLabel(t) : U("Пароль"), T::kCompsw},
        {network ? U("Протокол") : U("Порт"), T::kPortNumber},
        {network ? U("Порт") : U("Скорость"), T::kBaudRate},
        {network ? octet.arg(1) : U("Паритет"), T::kParity},
        {network ? octet.arg(2) : U("Данные"), T::kDataBit},
        {network ? octet.arg(3) : U("Стоп-бит"), T::kStopBit},
        {network ? octet.arg(4) : U("Протокол"), T::kFlowControl},
        {info, T::kEqInfo},
        {U("Платежный терминал"), T::kPaymTermId},
        {U("Видео терминал"), T::kVideoTermId},
        {U("Продажи только по коду"), T::kLockNal},
        {U("Примечание"), T::kPrim},
        {U("Формат этикетки"), T::kEqData},
    };
    for (const auto& [name, field] : fields) {
        tagColumn c;   // read as the column's kind reads
        c.field = field;
        m_grid->NameField(name, c);
    }
}

void CDlgEquipment::EnableDeviceButtons() {
    bool row = m_nRow >= 0;
    m_service->setEnabled(row && !m_bPending && HasServiceDialog(m_row.eqType));
    m_test->setEnabled(row && !m_bPending && HasDeviceTest(m_row.eqType));
}

namespace {
// A number typed into the list is refused unless its column holds it (the byte edits hold
// three digits, up to 999).
void BoundByColumn(CPropListItem* item, const char* column) {
    const ColumnLimits limits = NumberColumnLimits("equipment", column);
    item->m_dLowest = std::max(0.0, limits.lowest);   // the list's number edits take no sign
    item->m_dHighest = limits.highest;
}

// A text setting the server reads as a number: a value it would refuse (and then make no device)
// is refused by name where it is typed.
void BoundByRule(CPropListItem* item, const EqNumberRule& rule) {
    if (rule.kind == EqNumberRule::kFree) return;
    item->m_nTextNumber = rule.kind == EqNumberRule::kWhole ? 1 : 2;
    item->m_dLowest = double(rule.lo);
    item->m_dHighest = rule.kind == EqNumberRule::kWhole ? double(rule.hi) : double(rule.lo);
    if (rule.maxChars > 0) item->m_nMaxLength = std::min(item->m_nMaxLength, rule.maxChars);
}
}  // namespace

void CDlgEquipment::AddItems(bool) {
    const int t = m_row.eqType;
    CTableEquipment& rs = *Rowset();
    CPropListItem* main = m_list->AddGroup(U("Основные параметры"));
    m_list->AddDialogItem(main, U("Модель"), m_model.get(), &m_row.eqType);
    if (eqrules::HasVersion(t))
        FillVersionChoices(t, m_list->AddByteChoiceItem(main, VersionLabel(t), &m_row.version));
    FillInterfaceChoices(t, m_list->AddByteChoiceItem(main, U("Интерфейс связи"), &m_row.iface));
    FillModeChoices(t, m_list->AddByteChoiceItem(main, U("Режим работы"), &m_row.mode));
    if (eqrules::HasFactoryNumber(t))
        BoundByRule(m_list->AddTextItem(main, FactoryNumberLabel(t), m_row.factoryNumber, 10), EqFactoryNumberRule(t));
    if (eqrules::HasNetNumber(t)) {
        CPropListItem* item = m_list->AddItem(main, NetNumberLabel(t), PLK_EDIT, PLV_BYTE);
        item->m_pByte = &m_row.netNumber;
        item->m_nMaxLength = 3;
        BoundByColumn(item, "netNumber");
        // Some registers carry fewer bits or digits of it than the byte holds.
        item->m_dHighest = std::min(item->m_dHighest, double(EqNetNumberMax(t)));
    }
    if (eqrules::HasPassword(t)) {
        CPropListItem* item = m_list->AddTextItem(main, PasswordLabel(t), m_row.compsw, 10);
        BoundByRule(item, EqCompswRule(t));
        // A device password is edited and shown masked; the same column holds plain settings
        // (a host number, a time-out) for other models.
        if (EqCompswIsSecret(t)) item->m_nKind = PLK_PASSWORD;
    }
    if (eqrules::HasLockNal(t)) m_list->AddCheckItem(main, U("Продажи только по коду"), &m_row.lockNal);
    if (eqrules::HasInfoItem(t, m_row.iface)) {
        m_info = CreateInfoDialog(rs, m_nRow);
        if (m_info) m_list->AddDialogItem(main, U("Дополнительно"), m_info.get(), &m_dialogValue);
    }
    m_list->AddTextItem(main, U("Секция"), m_row.sectionId, 4);
    // One read for both terminal lists.
    std::optional<std::vector<EqDeviceBrief>> devices;
    if (eqrules::HasPaymentTerminal(t) || eqrules::HasVideoTerminal(t)) devices = ConnectedDevices();
    if (eqrules::HasPaymentTerminal(t))
        FillTerminalChoices(m_list->AddIntChoiceItem(main, U("Платежный терминал"), &m_row.paymTermId), 6, devices);
    if (eqrules::HasVideoTerminal(t))
        FillTerminalChoices(m_list->AddIntChoiceItem(main, U("Видео терминал"), &m_row.videoTermId), 7, devices);
    m_list->AddTextItem(main, U("Примечание"), m_row.prim, 60);
    AddInterfaceItems();
}

void CDlgEquipment::AddInterfaceItems() {
    const int t = m_row.eqType;
    CTableEquipment& rs = *Rowset();
    CPropListItem* g = m_list->AddGroup(U("Параметры интерфейса связи"));
    switch (m_row.iface) {
    case 0:
        FillComPortChoices(m_list->AddTextChoiceItem(g, U("Порт"), m_row.portNumber, 10));
        FillBaudRateChoices(t, m_list->AddIntChoiceItem(g, U("Скорость"), &m_row.baudRate));
        FillDataBitsChoices(t, m_list->AddByteChoiceItem(g, U("Данные"), &m_row.dataBit));
        FillStopBitsChoices(t, m_list->AddByteChoiceItem(g, U("Стоп-бит"), &m_row.stopBit));
        FillParityChoices(t, m_list->AddByteChoiceItem(g, U("Паритет"), &m_row.parity));
        FillFlowControlChoices(t, m_list->AddByteChoiceItem(g, U("Протокол"), &m_row.flowControl));
        break;
    case 1:
    case 5:
        FillProtocolChoices(t, m_list->AddTextChoiceItem(g, U("Протокол"), m_row.portNumber, 10));
        if (eqrules::HasAddress(t)) {
            CPropListItem* ip = m_list->AddItem(g, U("IP адрес"), PLK_IPADDRESS, PLV_IPADDRESS);
            ip->m_pIp[0] = &m_row.parity;
            ip->m_pIp[1] = &m_row.dataBit;
            ip->m_pIp[2] = &m_row.stopBit;
            ip->m_pIp[3] = &m_row.flowControl;
        }
        if (eqrules::HasNetPort(t)) {
            // The number the device opens is 16 bits: a wider one would be another port, which
            // the duplicate-port check below would not see. 0, a new row's, stays until changed.
            CPropListItem* port = m_list->AddUIntItem(g, U("Порт"), reinterpret_cast<unsigned*>(&m_row.baudRate), 9);
            port->m_dLowest = 1;
            port->m_dHighest = UINT16_MAX;
        }
        break;
    case 2: FillLptPortChoices(m_list->AddTextChoiceItem(g, U("Порт"), m_row.portNumber, 10)); break;
    case 3:
        m_list->AddFilePathItemA(g, U("Имя DLL библиотеки"), m_row.eqInfo, 250, QString(),
                                 U("Dinamic Link Library (*.dll)|*.dll|"));
        break;
    case 4:
        m_info = CreateInfoDialog(rs, m_nRow);
        if (m_info)
            m_list->AddDialogItem(g, U("Конфигурация"), m_info.get(), &m_dialogValue);
        else
            m_list->AddTextItem(g, U("Каталог обмена"), m_row.eqInfo, 250);
        break;
    case 6:
        m_driver = CreateDriverDialog(rs, m_nRow);
        if (m_driver) m_list->AddDialogItem(g, U("Устройство"), m_driver.get(), &m_dialogValue);
        break;
    case 7:
        FillProgIdChoices(t, m_list->AddTextChoiceItem(g, U("ProgId OLE-объекта"), m_row.eqInfo, 250));
        break;
    default: break;
    }
}

std::optional<std::vector<EqDeviceBrief>> CDlgEquipment::ConnectedDevices() {
    CTableEquipment* rs = Rowset();
    std::vector<EqDeviceBrief> devices;
    bool read = false;
    try {
        if (rs) ReadWaiting(this, rs->Database(), ReadFor::Look, [&](ISqlDbLib& own) {
            read = ReadServerDevices(own, ServerId(), devices);
        });
    } catch (const CDBException& e) {
        ReportDbError(this, e);
        return std::nullopt;
    }
    if (!read) {
        QMessageBox::critical(this, U("Ошибка"), U("Ошибка чтения информации о\nприсоединенном оборудовании"));
        return std::nullopt;
    }
    return devices;
}

void CDlgEquipment::FillTerminalChoices(CPropListItem* item, int mode,
                                        const std::optional<std::vector<EqDeviceBrief>>& devices) {
    item->AddChoice(U("Отсутствует"), "0");
    if (!devices) return;
    for (const EqDeviceBrief& d : *devices)
        if (d.mode == mode)
            item->AddChoice(U("[ID = %1] %2").arg(d.eqId).arg(ModelName(d.eqType)), QString::number(d.eqId));
}

CPropListItem* CDlgEquipment::FindProperty(const QString& label) const {
    for (int i = 0; i < m_list->RowCount(); ++i)
        if (CPropListItem* item = m_list->Item(i); item && item->m_strName == label) return item;
    return nullptr;
}

// ------------------------------------------------------------------ changes

void CDlgEquipment::OnListNotify(int message, void* value) {
    switch (message) {
    case PLN_BEGINEDIT: m_grid->setEnabled(false); break;
    case PLN_ENDEDIT:
    case PLN_CANCELEDIT: m_grid->setEnabled(!m_apply->isEnabled()); break;
    case PLN_VALUECHANGED: OnPropertyChanged(value); break;
    default: break;
    }
}

std::optional<bool> CDlgEquipment::FindsRow(const SqlFragment& query) {
    bool found = false;
    try {
        ReadWaiting(this, Rowset()->Database(), ReadFor::Look, [&](ISqlDbLib& own) {
            found = ExecuteBound(own, query) && own.Fetch();
            own.CloseCursor();
        });
    } catch (const CReadGivenUp& e) {
        // The change that could not be checked is not taken, and the pane shows so before the
        // box: the row's slot still holds the value before it (every change before it is stored there).
        try {
            LoadRow();
        } catch (const CDBException&) {
        }
        m_list->viewport()->update();
        ReportDbError(this, e);
        return std::nullopt;
    } catch (const CDBException&) {
        // A login that failed is a failed query: the value stays, as it does for one refused.
        return false;
    }
    return found;
}

CDlgEquipment::PortCheck CDlgEquipment::SerialPortTaken() {
    if (EqualsNoCase1251(m_row.portNumber, EqNoPort())) return PortCheck::Free;
    ISqlDbLib& db = Rowset()->Database();
    const ISqlDialect& d = db.Dialect();
    SqlFragment q;
    q.Add("SELECT " + d.Ident("portNumber") + " FROM " + d.Table("equipment") + " WHERE " + d.Ident("serverId") +
          " = ")
        .Put(SqlValue::Int(ServerId()))
        .Add(" AND " + d.Ident("portNumber") + " = ")
        .Put(SqlValue::Text(m_row.portNumber))
        .Add(" AND " + d.Ident("eqId") + " <> ")
        .Put(SqlValue::Int(m_row.eqId))
        .Add(" AND " + d.Ident("interface") + " IN (0, 2)");
    const std::optional<bool> found = FindsRow(q);
    if (!found) return PortCheck::Unknown;
    if (!*found) return PortCheck::Free;
    QMessageBox::information(this, U("Внимание"), U("Порт \"%1\" уже используется.").arg(FromCp1251(m_row.portNumber)));
    SetText(m_row.portNumber, EqNoPort());
    return PortCheck::Taken;
}

CDlgEquipment::PortCheck CDlgEquipment::NetworkPortTaken() {
    ISqlDbLib& db = Rowset()->Database();
    const ISqlDialect& d = db.Dialect();
    SqlFragment q;
    q.Add("SELECT " + d.Ident("portNumber") + ", " + d.Ident("baudRate") + " FROM " + d.Table("equipment") +
          " WHERE " + d.Ident("serverId") + " = ")
        .Put(SqlValue::Int(ServerId()))
        .Add(" AND " + d.Ident("portNumber") + " = ")
        .Put(SqlValue::Text(m_row.portNumber))
        .Add(" AND " + d.Ident("baudRate") + " = ")
        .Put(SqlValue::Int(m_row.baudRate))
        .Add(" AND " + d.Ident("eqId") + " <> ")
        .Put(SqlValue::Int(m_row.eqId))
        .Add(" AND " + d.Ident("interface") + " = 5");
    const std::optional<bool> found = FindsRow(q);
    if (!found) return PortCheck::Unknown;
    if (!*found) return PortCheck::Free;
    QMessageBox::information(this, U("Внимание"),
                             U("%1 порт \"%2\" уже используется.").arg(FromCp1251(m_row.portNumber)).arg(m_row.baudRate));
    m_row.baudRate = 0;
    return PortCheck::Taken;
}

void CDlgEquipment::OnPropertyChanged(void* value) {
    if (m_nRow < 0 || !Rowset()) return;
    // The row's slot is looked at first (read again when the window moved off it): given up, the
    // change is not taken and the pane stays empty, one box told for the step.
    CReadStep step;
    if (value == &m_row.eqType || value == &m_row.iface) {
        if (!StoreRow()) return;
        FillPropertyList(m_nRow, 1, value == &m_row.iface);
    } else if (value == &m_dialogValue) {
        // The parameter dialogs write the row in the recordset.
        try {
            LoadRow();
        } catch (const CDBException& e) {
            ReportDbError(this, e);
        }
    } else {
        bool port = value == m_row.portNumber;
        PortCheck check = PortCheck::Free;
        if (port && (m_row.iface == 0 || m_row.iface == 2))
            check = SerialPortTaken();
        else if ((port || value == &m_row.baudRate) && m_row.iface == 5 && m_row.baudRate != 0)
            check = NetworkPortTaken();
        if (check != PortCheck::Free) m_list->viewport()->update();
        // A port that could not be checked was taken back (FindsRow): nothing changed.
        if (check == PortCheck::Unknown) return;
        if (!StoreRow()) return;
    }
    m_grid->viewport()->update();
    SetEditPending(true);
}

void CDlgEquipment::SetEditPending(bool pending) {
    m_bPending = pending;
    HoldNavigation(this, pending);
    m_grid->setEnabled(!pending);
    m_apply->setEnabled(pending);
    m_cancel->setEnabled(pending);
    if (CButtonCtrl* b = Button(kAdd)) b->setEnabled(!pending && HasRight());
    if (CButtonCtrl* b = Button(kDelete)) {
        CGridRowset* rs = m_grid->Rowset();
        b->setEnabled(!pending && HasRight() && rs && rs->m_nRowCount > 0);
    }
    EnableDeviceButtons();
}

bool CDlgEquipment::Requery() { return m_grid->Refresh(); }

void CDlgEquipment::PostUpdate(int row) {
    try {
        const int slot = m_grid->LookSlot(row);
        if (slot >= 0) m_updater->Post(static_cast<int>(Rowset()->Slot(slot)[T::kEqId].i));
    } catch (const CDBException& e) {
        // Given up, the server is not told: the box says the look was left (once per step).
        ReportDbError(this, e);
    } catch (const std::exception&) {
        // The row is gone: there is nothing for the server to build.
    }
}

void CDlgEquipment::OnApply() {
    CTableEquipment* rs = Rowset();
    if (!rs || !rs->IsOpen()) return;
    const long long key = m_row.eqId;
    if (!StoreRow()) return;
    switch (m_grid->SaveRow()) {
    case CGrid::Save::Written: break;
    // Nothing written: the pane keeps the user's values, still to be applied or cancelled.
    case CGrid::Save::Back: return;
    case CGrid::Save::Failed:
        // Another workplace deleted the row: its changes have nowhere to go, so they end, and
        // the list is read again as the lists do.
        if (!RowKept(key)) {
            SetEditPending(false);
            RowGone();
        }
        return;
    }
    if (!Requery()) return;
    if (int current = m_grid->CurrentRow(); current >= 0) {
        // The pane shows the row as stored: another workplace's changes the save kept, and the
        // stored values of fields the user chose to leave, included (another workplace may have
        // changed the model too).
        m_bPending = false;
        FillPropertyList(current, 0, 0);
        m_list->viewport()->update();
        PostUpdate(current);
        SetEditPending(false);
    }
}

bool CDlgEquipment::ApplyPendingEdits() {
    OnApply();
    return !m_bPending;
}

void CDlgEquipment::OnCancelEdit() {
    CTableEquipment* rs = Rowset();
    if (!rs || !rs->IsOpen() || !Requery()) return;
    if (int current = m_grid->CurrentRow(); current >= 0) {
        // Leaving the pending state first lets the rebuilt list enable the row's buttons.
        m_bPending = false;
        FillPropertyList(current, 0, 0);
        m_list->viewport()->update();
        SetEditPending(false);
    }
}

void CDlgEquipment::OnService() {
    if (m_grid->CurrentRow() < 0) {
        QMessageBox::warning(this, U("Внимание"), U("Выберите запись"));
        return;
    }
    CTableEquipment* rs = Rowset();
    if (!rs || !rs->IsOpen()) return;
    std::unique_ptr<QDialog> dialog = CreateServiceDialog(*rs, m_grid->CurrentRow());
    if (!dialog) return;
    // The dialog writes the row through the list's recordset on a thread of its own
    // (CDlgServiceParams::SaveInfo): the list neither reads nor moves it meanwhile.
    const bool frozen = m_grid->RowsetBusy();
    m_grid->SetRowsetBusy(true);
    dialog->exec();
    if (!frozen) m_grid->SetRowsetBusy(false);
}

void CDlgEquipment::OnTest() {
    if (m_grid->CurrentRow() < 0) {
        QMessageBox::warning(this, U("Внимание"), U("Выберите запись"));
        return;
    }
    CTableEquipment* rs = Rowset();
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    if (!rs || !rs->IsOpen() || !app) return;
    int eqId = 0;
    QString serialPort;
    try {
        const int row = m_grid->CurrentRow();
        eqId = static_cast<int>(rs->At(row, T::kEqId).i);
        if (rs->At(row, T::kInterface).i == 0) serialPort = FromCp1251(rs->At(row, T::kPortNumber).s);
    } catch (const CDBException& e) {
        ReportDbError(this, e);
        return;
    }
    CDlgTest dialog(this);
    std::string reply;
    if (!app->Link().Execute(Format("GET_INFO:%d\r", eqId), reply, true)) return;
    DeviceInfo info = ParseDeviceInfo(QString::fromStdString(reply));
    dialog.m_strInfo = info.info;
    dialog.m_strModel = info.model;
    dialog.m_strState = info.working ? U("Оборудование работает") : U("Оборудование выключено");
    if (!info.working) dialog.m_strReason = LoggedPortReason(app->Link(), serialPort);
    dialog.exec();
}

// ------------------------------------------------------------------ layout

void CDlgEquipment::LayoutPage(int cx, int cy) {
    GroupBox()->setGeometry(5, 5, cx - 118, 206);
    m_config->setGeometry(5, 211, cx - 118, cy - 216);
    m_grid->setGeometry(10, 22, cx - 128, 184);
    m_list->setGeometry(10, 228, cx - 128, cy - 238);
    const int x = cx - 105;
    m_apply->setGeometry(x, 11, 100, 90);
    m_cancel->setGeometry(x, 106, 100, 30);
    if (CButtonCtrl* add = Button(kAdd)) add->setGeometry(x, 141, 100, 30);
    if (CButtonCtrl* remove = Button(kDelete)) remove->setGeometry(x, 176, 100, 30);
    m_test->setGeometry(x, 211, 100, 30);
    m_service->setGeometry(x, 246, 100, 30);
    Picture()->setGeometry(cx - 100, (cy - 321) / 2 + 233, 96, 96);
}
