// What the equipment page stores, the server makes a device of: every model the model picker
// offers, every interface, mode and serial-line choice of its property list, the protocol, port
// and terminal choices, and every choice of its parameter and queue dialogs, set the way a user
// sets them (the property list's items and the dialogs' own controls), applied to a real SQLite
// database by the page, read back by the server's own equipment reader and given to the server's
// own device factory. No device talks: making the device object is what is checked.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "common/equipment_models.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "manager/app/app_look.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/dlg_eq_info.h"
#include "manager/equipment/dlg_equipment.h"
#include "manager/equipment/dlg_model.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/prop_list_box.h"
#include "server/control/device_factory.h"
#include "server/device/cash_reg.h"
#include "server/device/sql_manager.h"
#include "server/sql/server_sql_flags.h"
#include "server/sql/sql_records.h"
#include "sql/sql_db_lib.h"
#include "tests/sim/control/control_peer.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/pick_model.h"
#include "tests/support/test_support.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

void AnswerYes(QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Yes)->click();
}

// Closes every message box that comes up while it lives, keeping its text: a dialog that refuses
// a value says so in a box.
class BoxCloser {
public:
    BoxCloser() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text());
                box->done(QMessageBox::Ok);
            }
        });
        m_timer.start(10);
    }
    QStringList texts;

private:
    QTimer m_timer;
};

// The labels of the list's items that pass a test.
QStringList Labels(CDlgEquipment& page, const std::function<bool(const CPropListItem&)>& wanted) {
    QStringList labels;
    CPropListBox* list = page.PropertyList();
    for (int i = 0; i < list->RowCount(); ++i)
        if (CPropListItem* item = list->Item(i); item && wanted(*item)) labels << item->m_strName;
    return labels;
}

// The choice items a user picks from (the model and the interface are walked on their own).
QStringList ChoiceLabels(CDlgEquipment& page) {
    return Labels(page, [](const CPropListItem& item) {
        return item.m_nKind == PLK_CHOICE && !item.m_arrChoices.isEmpty() && item.m_strName != U("Интерфейс связи");
    });
}

// The dialog items of the list (parameters, configuration, print queue).
QStringList DialogLabels(CDlgEquipment& page) {
    return Labels(page, [](const CPropListItem& item) {
        return item.m_nKind == PLK_DIALOG && dynamic_cast<CEqRowDialog*>(item.m_pDialog) != nullptr;
    });
}

// The choices of a port list worth trying: no port, the first and the last.
QStringList Sampled(const QStringList& choices) {
    if (choices.size() <= 6) return choices;
    return {choices.front(), choices.at(1), choices.back()};
}

}  // namespace

class RoadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ManagerTestDb> db;
    std::unique_ptr<sim::ControlPeer> peer;
    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<CSqlManager> server;
    std::unique_ptr<CDlgEquipment> page;
    std::string logPath;

    // One case tried: what was set, and why the server made no device (empty when it made one).
    struct Outcome {
        QString what;
        QString refusal;       // the server's
        QString pageRefusal;   // the page's or the dialog's box, when it stored nothing
        bool mustTake = false; // a value the device takes: the page must store it
        QString label;         // the item typed into
    };
    std::vector<Outcome> outcomes;
    int walkedRow = -1;

    void Fresh() {
        page.reset();
        server.reset();
        app.reset();
        db.reset();
        root.reset();
        root = std::make_unique<TempRoot>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root->Path() + "/home"));
        db = std::make_unique<ManagerTestDb>(SqlBackend::Sqlite);
        db->WriteServerSettings();
        db->Drop();
        peer = std::make_unique<sim::ControlPeer>();
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", std::to_string(peer->Port()));
        ModalSequence modals;
        modals.Then(AnswerYes);  // "create the database?"
        app = std::make_unique<CRavlManagerApp>();
        app->Config().sqlDriver = PickSqlDriver();
        QVERIFY(app->Config().LoadConfig());
        app->LoadUsers();
        // The server's side: its equipment reader over the same database, for this server.
        ServerSqlFlags flags;
        flags.serverId = app->Config().serverId;
        SetServerSqlFlags(flags);
        SetSqlSettings(db->Settings());
        server = std::make_unique<CSqlManager>(db->Settings());
        QVERIFY(server->IsConnected());
        logPath = root->Path() + "/road.log";
        SetLogger(std::make_unique<CLogger>(logPath));
        page = std::make_unique<CDlgEquipment>();
        page->m_strCaption = U("Оборудование");
        page->OnInitDialog();
        page->resize(900, 640);
        page->show();
        QCoreApplication::processEvents();
    }

    size_t LogSize() const {
        std::ifstream in(logPath, std::ios::binary | std::ios::ate);
        return in ? size_t(in.tellg()) : 0;
    }

    QString LogSince(size_t from) const {
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        return from < all.size() ? QString::fromStdString(all.substr(from)).trimmed() : QString();
    }

    // Adds a row of a model through the page's Add button and its model picker.
    void AddModel(int type) {
        ModalSequence modals;
        modals.Then([type](QWidget* m) { PickModel(m, type); });
        page->Button(CDlgList::kAdd)->click();
        QCoreApplication::processEvents();
        QVERIFY(page->EditedRow() >= 0);
        QCOMPARE(page->RowBuffer().eqType, type);
    }

    // The row as the server reads it, given to the server's factory: empty when a device is made,
    // else what the server logged (or that no constructor took it).
    QString ServerRefusal(int eqId) {
        EquipmentRecord row;
        if (server->GetEquipment(&row, eqId) != CSqlManager::RowRead::Row) return U("the server reads no row");
        EquipmentRecord none;
        while (server->GetEquipment(&none, eqId) == CSqlManager::RowRead::Row) {
        }
        const size_t mark = LogSize();
        bool made = false;
        if (EqRowColumnsFit(row)) {
            if (DeviceConstructor ctor = FindDeviceConstructor(row.eqType)) made = ctor(row, 0) != nullptr;
        }
        if (made) return QString();
        const QString logged = LogSince(mark);
        return logged.isEmpty() ? U("no device, nothing logged") : logged;
    }

    QString Describe(const QString& step) const {
        const CEqRow& r = page->RowBuffer();
        return QString("%1 %2 [iface %3 mode %4 port %5 baud %6 %7.%8.%9.%10 version %11 eqInfo \"%12\"]: %13")
            .arg(r.eqType)
            .arg(QString::fromStdString(Cp1251ToUtf8(EqModelName(r.eqType))))
            .arg(r.iface)
            .arg(r.mode)
            .arg(QString::fromStdString(Cp1251ToUtf8(r.portNumber)))
            .arg(r.baudRate)
            .arg(r.parity)
            .arg(r.dataBit)
            .arg(r.stopBit)
            .arg(r.flowControl)
            .arg(r.version)
            .arg(QString::fromStdString(Cp1251ToUtf8(r.eqInfo)).replace('\t', "\\t"))
            .arg(step);
    }

    // Applies the page's pending change and asks the server to make the row's device.
    void ApplyAndCheck(const QString& step) {
        const QString what = Describe(step);
        page->OnApply();
        QCoreApplication::processEvents();
        QVERIFY2(!page->HasPendingEdits(), qPrintable("not applied: " + what));
        outcomes.push_back({what, ServerRefusal(page->RowBuffer().eqId)});
    }

    void Notify(void* value) {
        emit page->PropertyList()->Notify(PLN_VALUECHANGED, value);
        QCoreApplication::processEvents();
    }

    void SetChoice(const QString& label, const QString& choice) {
        CPropListItem* item = page->FindProperty(label);
        QVERIFY2(item, qPrintable(label));
        item->ParseValue(choice);
        Notify(item->GetValuePtr());
    }

    // Each choice of each combo box and each check of a dialog, one at a time, saved with the
    // dialog's OK; a value the dialog refuses stays out of the row.
    void WalkDialog(const QString& label) {
        auto dialogOf = [&]() -> CEqRowDialog* {
            CPropListItem* item = page->FindProperty(label);
            return item ? dynamic_cast<CEqRowDialog*>(item->m_pDialog) : nullptr;
        };
        CEqRowDialog* first = dialogOf();
        QVERIFY(first);
        first->show();
        const int combos = int(first->findChildren<QComboBox*>().size());
        const int checks = int(first->findChildren<QCheckBox*>().size());
        const int lines = int(first->findChildren<QLineEdit*>().size());
        first->hide();
        auto save = [&](const QString& step, const std::function<void(CEqRowDialog&)>& set) {
            CEqRowDialog* d = dialogOf();
            QVERIFY(d);
            d->show();
            QCoreApplication::processEvents();
            set(*d);
            BoxCloser boxes;
            d->OnSave();
            QCoreApplication::processEvents();
            if (d->isVisible()) {   // refused by the dialog, by name
                d->reject();
                outcomes.push_back({Describe(step), QString(), boxes.texts.join(' '), false, QString()});
                return;
            }
            CPropListItem* item = page->FindProperty(label);
            Notify(item->GetValuePtr());
            if (page->HasPendingEdits()) ApplyAndCheck(step);
        };
        for (int c = 0; c < combos; ++c) {
            CEqRowDialog* d = dialogOf();
            d->show();
            QComboBox* combo = d->findChildren<QComboBox*>().at(c);
            const int count = combo->count();
            QStringList texts;
            for (int i = 0; i < count; ++i) texts << combo->itemText(i);
            d->hide();
            for (int i = 0; i < count; ++i)
                save(QString("%1: %2 = %3").arg(label).arg(c).arg(texts.at(i)),
                     [c, i](CEqRowDialog& dlg) { dlg.findChildren<QComboBox*>().at(c)->setCurrentIndex(i); });
        }
        // A text line typed in (a number where the line takes one: what every line takes).
        for (int k = 0; k < lines; ++k)
            save(QString("%1: line %2 typed").arg(label).arg(k), [k](CEqRowDialog& dlg) {
                QLineEdit* line = dlg.findChildren<QLineEdit*>().at(k);
                if (line->isVisible() && line->isEnabled() && !line->isReadOnly()) line->setText("1");
            });
        for (int k = 0; k < checks; ++k) {
            for (int pass = 0; pass < 2; ++pass)
                save(QString("%1: %2 toggled").arg(label).arg(k),
                     [k](CEqRowDialog& dlg) { dlg.findChildren<QCheckBox*>().at(k)->toggle(); });
        }
    }

    // Types a text into an edit item of the list as a user does, and Return; what the page
    // refuses stays out of the row.
    void TypeInto(const QString& label, const QString& text, bool mustTake) {
        CPropListItem* item = page->FindProperty(label);
        QVERIFY2(item, qPrintable(label));
        CPropListBox* list = page->PropertyList();
        list->setCurrentRow(item->m_nPosition);
        list->BeginEdit(item->m_nPosition);
        QVERIFY2(list->EditBox()->isVisible(), qPrintable(label));
        list->EditBox()->setText(text);
        const QString step = QString("%1 typed \"%2\"").arg(label, text);
        BoxCloser boxes;
        QTest::keyClick(list->EditBox(), Qt::Key_Return);
        QCoreApplication::processEvents();
        if (!boxes.texts.isEmpty()) {
            QTest::keyClick(list->EditBox(), Qt::Key_Escape);
            QCoreApplication::processEvents();
            outcomes.push_back({Describe(step), QString(), boxes.texts.join(' '), mustTake, label});
            return;
        }
        if (page->HasPendingEdits()) {
            ApplyAndCheck(step);
            outcomes.back().mustTake = mustTake;
            outcomes.back().label = label;
        }
    }

    // The edit items of the list: each bound at its ends and just beyond; a text setting also
    // with letters, and with the most digits it holds.
    void WalkTyped() {
        CPropListBox* list = page->PropertyList();
        std::vector<CPropListItem*> items;
        for (int i = 0; i < list->RowCount(); ++i) {
            CPropListItem* item = list->Item(i);
            if (item && (item->m_nKind == PLK_EDIT || item->m_nKind == PLK_PASSWORD)) items.push_back(item);
        }
        std::vector<std::pair<QString, std::vector<std::pair<QString, bool>>>> plan;
        for (CPropListItem* item : items) {
            if (item->m_strName == U("Примечание") || item->m_strName == U("Секция")) continue;
            std::vector<std::pair<QString, bool>> values;
            double lo = 0, hi = 0;
            if (!item->HoldsText() && item->Bounds(lo, hi)) {
                values = {{QString::number(qint64(lo)), true}, {QString::number(qint64(hi)), true},
                          {QString::number(qint64(hi) + 1), false}};
            } else if (item->HoldsText() && item->m_nTextNumber == 1) {
                lo = item->m_dLowest;
                hi = item->m_dHighest;
                values = {{QString::number(qint64(lo)), true}, {QString::number(qint64(hi)), true},
                          {QString::number(qint64(hi) + 1), false}, {"abc", false}, {" 7", false}, {"", true}};
            } else if (item->HoldsText() && item->m_nTextNumber == 2) {
                values = {{"0.50", true}, {"-1", false}, {"abc", false}, {"", true}};
            } else if (item->HoldsText()) {
                values = {{"abc", false}, {"9999999999", false}, {"", true}};
            }
            plan.push_back({item->m_strName, values});
        }
        for (const auto& [label, values] : plan)
            for (const auto& [text, mustTake] : values) TypeInto(label, text, mustTake);
    }

    // Every model, interface and choice of the page on one row.
    void WalkEveryModel() {
        // The terminals a register may be linked with.
        AddModel(32);   // ПТ "Lanecom", a payment terminal
        AddModel(34);   // ВТ "POS-Интеллект", a video terminal
        AddModel(28);   // ЧП "Posiflex PP-7000" as a kitchen printer, for the registers' printer lists
        SetChoice(U("Режим работы"), U("Кухонный принтер"));
        ApplyAndCheck("kitchen printer");
        AddModel(1);
        walkedRow = page->EditedRow();
        for (const EqModel& model : EqModels()) {
            page->RowBuffer().eqType = model.eqType;
            Notify(&page->RowBuffer().eqType);
            ApplyAndCheck("new model");
            for (int iface : model.interfaces.codes) {
                if (iface != page->RowBuffer().iface) {
                    page->RowBuffer().iface = static_cast<unsigned char>(iface);
                    Notify(&page->RowBuffer().iface);
                    ApplyAndCheck(QString("Интерфейс связи = %1").arg(iface));
                }
                for (const QString& label : ChoiceLabels(*page)) {
                    CPropListItem* item = page->FindProperty(label);
                    const QStringList choices = Sampled(item->m_arrChoices);
                    for (const QString& choice : choices) {
                        SetChoice(label, choice);
                        if (page->HasPendingEdits()) ApplyAndCheck(label + " = " + choice);
                    }
                }
                for (const QString& label : DialogLabels(*page)) WalkDialog(label);
                WalkTyped();
            }
        }
    }

    // A label printer's row with the free layout: its parameter text starts with -1.
    static bool FreeLabelLayout(const Outcome& o) {
        const int type = o.what.section(' ', 0, 0).toInt();
        return (type == 26 || type == 63 || type == 68) && o.what.contains(U("eqInfo \"-1"));
    }

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        InstallQtTranslations();
        Fresh();
        WalkEveryModel();
        qInfo("%d rows tried", int(outcomes.size()));
        if (qEnvironmentVariableIsSet("RAVLEN_ROAD_LIST"))
            for (const Outcome& o : outcomes)
                qInfo("%s%s%s", qPrintable(o.what), o.refusal.isEmpty() ? "" : " REFUSED",
                      qPrintable(o.pageRefusal.isEmpty() ? QString() : " PAGE: " + o.pageRefusal));
    }

    // Every model the picker offers is walked, each of its interfaces and choices.
    void everyModelAndChoiceIsTried() {
        std::set<int> types;
        for (const Outcome& o : outcomes) types.insert(o.what.section(' ', 0, 0).toInt());
        QCOMPARE(int(types.size()), kLastEqModel - kFirstEqModel + 1);
    }

    // The server makes a device of every row the page stores.
    void theServerMakesADeviceOfEveryRowThePageStores() {
        QStringList refused;
        for (const Outcome& o : outcomes)
            if (!o.refusal.isEmpty() && !FreeLabelLayout(o)) refused << o.what + "\n    " + o.refusal;
        for (const QString& r : refused) qWarning("%s", qPrintable(r));
        QVERIFY2(refused.isEmpty(), qPrintable(refused.join('\n')));
    }

    // A value typed into a setting the server reads as a number is refused by the page, by name,
    // when the device could not take it; one the device takes is stored.
    void aTypedValueTheDeviceCannotTakeIsRefusedByName() {
        QStringList wrong;
        int typed = 0;
        for (const Outcome& o : outcomes) {
            if (o.label.isEmpty()) continue;
            ++typed;
            if (!o.pageRefusal.isEmpty() && o.mustTake) wrong << o.what + "\n    refused: " + o.pageRefusal;
            if (!o.pageRefusal.isEmpty() && !o.pageRefusal.contains(o.label))
                wrong << o.what + "\n    refused without its name: " + o.pageRefusal;
        }
        QVERIFY(typed > 100);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    }

    // The free layout of the Zebra, Argox and Godex dialogs ("Произвольная", stored as -1) is the
    // printer's template: the server takes it as it takes 255.
    void theServerTakesTheFreeLabelLayoutTheDialogStores() {
        QStringList refused;
        int tried = 0;
        for (const Outcome& o : outcomes) {
            if (!FreeLabelLayout(o)) continue;
            ++tried;
            if (!o.refusal.isEmpty()) refused << o.what + "\n    " + o.refusal;
        }
        for (const QString& r : refused) qWarning("%s", qPrintable(r));
        QVERIFY(tried >= 3);
        QVERIFY2(refused.isEmpty(), qPrintable(refused.join('\n')));
    }

    void cleanupTestCase() {
        page.reset();
        server.reset();
        app.reset();
        SetLogger(nullptr);
    }
};

QTEST_MAIN(RoadTest)
#include "road_test.moc"
