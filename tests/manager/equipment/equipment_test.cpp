// The equipment page and its dialogs on the offscreen platform over real SQLite databases: what
// the property editor writes into a row, adding, applying and the port checks (the server link
// answered by a scripted control peer), the model picker, the parameter and label-printer
// dialogs, and the page driving a real ravlen that serves a simulated register behind one device.
#include <atomic>
#include <thread>
#include <future>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QScreen>
#include <QToolTip>
#include <QTreeWidget>

#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "manager/app/app_look.h"
#include "manager/app/main_frame.h"
#include "manager/app/page_catalogue.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/view_form.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/dlg_eq_info.h"
#include "manager/equipment/dlg_eq_label.h"
#include "manager/equipment/dlg_equipment.h"
#include "manager/equipment/dlg_model.h"
#include "manager/equipment/eq_catalogue.h"
#include "manager/equipment/eq_dialogs.h"
#include "manager/equipment/eq_row.h"
#include "manager/reports/report_printer.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/prop_list_box.h"
#include "tests/sim/ams100f/ams100_sim.h"
#include "tests/sim/control/control_peer.h"
#include "tests/support/line_client.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/pick_model.h"
#include "tests/support/manager/qt_backend.h"
#include "tests/support/manager/test_bounds.h"
#include "tests/support/print/print_server.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
std::string Ansi(const char* utf8) { return Utf8ToCp1251(utf8); }

void SaveShot(const QPixmap& shot, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_equipment_output");
    QDir().mkpath(dir);
    shot.save(dir + "/" + name + ".png");
}

void SaveShot(QWidget* widget, const QString& name) { SaveShot(widget->grab(), name); }

// A dialog centred over the window under it, as the user sees them, at the two screen sizes the
// manager is tried on.
void SaveShotsOver(QWidget* under, QWidget* dialog, const QString& name) {
    const QSize before = under->size();
    for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
        under->resize(size);
        QTest::qWait(30);
        SaveShot(GrabOver(under, {dialog}), QString("%1_%2x%3").arg(name).arg(size.width()).arg(size.height()));
    }
    under->resize(before);
}

using Modals = ModalSequence;

void ClickOk(QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Ok)->click();
}

void AnswerYes(QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Yes)->click();
}

// Enter on a control of a modal dialog, with the focus where a user's click would put it.
void PressEnter(QWidget* control) {
    QWidget* dialog = control->window();
    QApplication::setActiveWindow(dialog);
    control->setFocus();
    QTest::keyClick(control, Qt::Key_Return);
}

// Hides from a widget that its window lost the activation.
class KeepActivation : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        return event->type() == QEvent::FocusOut &&
               static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason;
    }
};

// The row buffer of an equipment row as the database holds it.
struct DbRow {
    std::map<std::string, std::string> v;
    const std::string& operator[](const char* c) const { return v.at(c); }
};

DbRow ReadRow(ISqlDbLib& db, int eqId) {
    DbRow r;
    const char* cols[] = {"eqType", "interface", "mode", "portNumber", "baudRate", "parity", "dataBit", "stopBit",
                          "flowControl", "eqInfo", "netNumber", "version", "prim", "serverId"};
    for (const char* c : cols)
        r.v[c] = QueryText(db, Format("SELECT %s FROM equipment WHERE eqId = %d", c, eqId));
    return r;
}

// Sets a property the way the list does after an edit: the item parses the text into its bound
// value, and the list reports the change.
void SetProperty(CDlgEquipment& page, const char* label, const QString& text) {
    CPropListItem* item = page.FindProperty(U(label));
    QVERIFY2(item, label);
    item->ParseValue(text);
    emit page.PropertyList()->Notify(PLN_VALUECHANGED, item->GetValuePtr());
    QCoreApplication::processEvents();
}

// Types over a number item of the list as the user does: its edit opened, the text selected and
// typed over, Return.
void TypeIntoItem(CPropListBox& list, CPropListItem& item, const QString& text) {
    list.setCurrentRow(item.m_nPosition);
    list.BeginEdit(item.m_nPosition);
    QVERIFY(list.EditBox()->isVisible());
    list.EditBox()->selectAll();
    TypeText(list.EditBox(), text);
    QTest::keyClick(list.EditBox(), Qt::Key_Return);
    QCoreApplication::processEvents();
}

// A label printer's settings item "Дополнительно" opened on the page's row: `inDialog` acts in the
// layout dialog, Формат opens the template editor, `inEditor` acts in it, Esc, OK. Any other
// window that `modals` meets after them is unexpected.
void ThroughTheLabelDialog(CDlgEquipment& page, ModalAnswerer& modals,
                           const std::function<void(CDlgEqInfoEtiketka*)>& inDialog,
                           const std::function<void(QPlainTextEdit*)>& inEditor) {
    CPropListItem* item = page.FindProperty(U("Дополнительно"));
    QVERIFY(item);
    modals.Then([inDialog](QWidget* m) {
        auto* dlg = qobject_cast<CDlgEqInfoEtiketka*>(m);
        if (!dlg) return Unexpected(m);
        inDialog(dlg);
        QTest::mouseClick(dlg->FormatButton(), Qt::LeftButton);
        dlg->OkButton()->click();
    });
    modals.Then([inEditor](QWidget* m) {
        auto* editor = qobject_cast<CDlgEqDataEtiketka*>(m);
        if (!editor) return Unexpected(m);
        QApplication::setActiveWindow(editor);
        inEditor(editor->Edit());
        QTest::keyClick(editor, Qt::Key_Escape);
    });
    modals.Then([](QWidget* m) { Unexpected(m); });
    page.PropertyList()->setCurrentRow(item->m_nPosition);
    page.PropertyList()->BeginEdit(item->m_nPosition);
    QTRY_COMPARE(modals.Answered(), 2);
    QCoreApplication::processEvents();   // the list's change notice
}

}  // namespace

// A fresh installation of the real server on SQLite, with an AMS-100F simulator (net number 9,
// factory number 87654321) behind COM4 and the manager's own settings in a folder of their own.
struct AmsInstall {
    ServerInstall install{SqlBackend::Sqlite};
    TempDir home;
    sim::PtyPair pty;
    sim::Ams100Sim reg{pty, 9, 2};
    AmsInstall() {
        install.AddTimeouts("ams100f.event=500,ams100f.phase_switch=10,ams100f.wait=1000");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.Path()));
        install.MapSerialPort("COM4", pty.SlavePath());
        reg.SetIdentity("87654321", "123456");
    }
};

class EquipmentTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ManagerTestDb> db;
    std::unique_ptr<sim::ControlPeer> peer;
    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<ISqlDbLib> conn;

    // A fresh installation: a new SQLite database with its schema, the server link pointed at a
    // scripted control peer, and the application loaded without its main window.
    void Fresh(SqlBackend backend = SqlBackend::Sqlite) {
        app.reset();
        conn.reset();
        db.reset();
        root.reset();   // before the next root takes the variable
        root = std::make_unique<TempRoot>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root->Path() + "/home"));
        db = std::make_unique<ManagerTestDb>(backend);
        db->WriteServerSettings();
        db->Drop();  // the manager creates it, with its schema and config row
        peer = std::make_unique<sim::ControlPeer>();
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", std::to_string(peer->Port()));
        Modals modals;
        modals.Then(AnswerYes);  // "create the database?"
        app = std::make_unique<CRavlManagerApp>();
        app->Config().sqlDriver = PickSqlDriver();  // as the start-up picks it
        QVERIFY(app->Config().LoadConfig());
        app->LoadUsers();
        conn = db->Connect();
    }

    int ServerId() const { return app->Config().serverId; }

    // An equipment row of this server; the other columns take their defaults.
    // Values are SQL literals of the test's own: texts come quoted.
    int AddRow(std::map<std::string, std::string> values) {
        values.emplace("serverId", std::to_string(ServerId()));
        for (const char* text : {"portNumber", "prim", "eqInfo"})
            if (auto it = values.find(text); it != values.end()) it->second = "'" + it->second + "'";
        EXPECT_TRUE(InsertRow(*conn, "equipment", values));
        return std::atoi(QueryText(*conn, "SELECT MAX(eqId) FROM equipment").c_str());
    }

    // The manager as it starts against an installed server.
    void StartManager() {
        Modals start;
        start.Then(AnswerYes);  // a schema upgrade question, should the manager ask one
        app = std::make_unique<CRavlManagerApp>();
        QVERIFY(app->Config().LoadConfig());
        app->LoadUsers();
    }

    std::unique_ptr<CDlgEquipment> OpenPage() {
        auto page = std::make_unique<CDlgEquipment>();
        page->m_strCaption = U("Оборудование");
        page->OnInitDialog();
        page->resize(900, 640);
        page->show();
        QCoreApplication::processEvents();
        return page;
    }

    // The main window at 1024 x 768 with the equipment view; its page (null when it is not there).
    static CDlgEquipment* ShowPage(CMainFrame& frame) {
        frame.resize(1024, 768);
        frame.show();
        frame.SelectNavigationItem(1);
        return dynamic_cast<CDlgEquipment*>(frame.RightView()->CurrentPage());
    }

    std::vector<std::string> UpdatesSent(CDlgEquipment& page) {
        page.WaitForServerUpdates();
        std::vector<std::string> out;
        for (const std::string& line : peer->Lines())
            if (line.rfind("EQ_UPDATE:", 0) == 0) out.push_back(line);
        return out;
    }

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        InstallQtTranslations();   // menus and buttons as the program shows them
    }

    // ---------------------------------------------------------------- what a new model writes

    void aNewModelOrInterfaceWritesTheModelsDefaultsAndClearsWhatItDoesNotUse_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("iface");
        QTest::addColumn<bool>("keepInterface");
        QTest::addColumn<QString>("expected");  // "iface mode port baud p d s f version eqInfo eqData-null"
        // A new DIGI scale: a client socket, protocol and address set, no port of its own.
        QTest::newRow("new DIGI SM-300") << 21 << 0 << false << "1 0 TCP/IP 0 192 168 1 1 0 - null";
        // Type 17 defaults to 4800 b/s and type 13 to parity 4, type 14 to two stop bits.
        QTest::newRow("new Shtrih-FR-F") << 17 << 0 << false << "0 2 ОТКЛ. 4800 0 8 0 0 0 - null";
        QTest::newRow("new Massa-K") << 13 << 0 << false << "0 0 ОТКЛ. 9600 4 8 0 0 0 - null";
        QTest::newRow("new Mera") << 14 << 0 << false << "0 0 ОТКЛ. 19200 0 8 2 0 0 - null";
        // Type 11 stores the code of "ПО версии 3.1", not its position.
        QTest::newRow("new AMS-100F") << 11 << 0 << false << "0 1 ОТКЛ. 9600 0 8 0 0 2 - null";
        // Only the interface changed: it stays, everything else takes the defaults for it.
        QTest::newRow("Zebra to the driver") << 26 << 6 << true << "6 3 DRIVER 9600 0 0 0 0 0 - null";
        QTest::newRow("Ecsat to its DLL") << 38 << 3 << true << "3 6 DLL 9600 0 0 0 0 0 Mets32.dll null";
    }

    void aNewModelOrInterfaceWritesTheModelsDefaultsAndClearsWhatItDoesNotUse() {
        QFETCH(int, type);
        QFETCH(int, iface);
        QFETCH(bool, keepInterface);
        QFETCH(QString, expected);
        CEqRow row;
        row.eqType = type;
        row.iface = static_cast<unsigned char>(iface);
        row.mode = 7;
        SetText(row.portNumber, "LPT1");
        row.baudRate = 9600;
        row.parity = 10, row.dataBit = 0, row.stopBit = 0, row.flowControl = 7;
        if (type == 26) row.dataBit = 8, row.parity = 0, row.flowControl = 0, row.mode = 3;
        SetText(row.eqInfo, "1\t\t\tq");
        SetText(row.prim, "note");
        SetText(row.sectionId, "1");
        SetText(row.factoryNumber, "123");
        SetText(row.compsw, "pw");
        row.netNumber = 5;
        row.paymTermId = 4;
        row.eqDataNull = false;
        eqrules::Reset(row, keepInterface);
        QString got = QString("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                          .arg(row.iface)
                          .arg(row.mode)
                          .arg(QString::fromStdString(Cp1251ToUtf8(row.portNumber)))
                          .arg(row.baudRate)
                          .arg(row.parity)
                          .arg(row.dataBit)
                          .arg(row.stopBit)
                          .arg(row.flowControl)
                          .arg(row.version);
        got += " " + (row.eqInfo[0] ? QString::fromStdString(Cp1251ToUtf8(row.eqInfo)) : QString("-"));
        got += row.eqDataNull ? " null" : " data";
        QCOMPARE(got, expected);
        // A new model empties the section, the note and every column of a property it may lack.
        QCOMPARE(row.sectionId[0], '\0');
        QCOMPARE(row.prim[0], '\0');
        QCOMPARE(row.factoryNumber[0], '\0');
        QCOMPARE(row.compsw[0], '\0');
        QCOMPARE(int(row.netNumber), 0);
        QCOMPARE(row.paymTermId, 0);
    }

    // A row whose model does not use some columns (another program keeps its settings there: a
    // parameter text, a factory number, a password, a terminal, a label template), on either
    // database: the page shows the row without them, and Применить of a changed note writes the
    // note alone. Those columns keep what is stored, also a value another program put there
    // while the change was under way, and nothing is asked.
    void aChangeOfTheRowLeavesTheColumnsTheModelDoesNotShow_data() { AddBackendRows(); }
    void aChangeOfTheRowLeavesTheColumnsTheModelDoesNotShow() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        Fresh(b);
        // An AMS-100F register has none of these properties.
        const int eqId = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"prim", "one"}, {"mode", "1"},
                                 {"version", "2"}, {"baudRate", "9600"}, {"dataBit", "8"}, {"eqInfo", "X"},
                                 {"factoryNumber", "'00123'"}, {"compsw", "'pw'"}, {"paymTermId", "5"},
                                 {"videoTermId", "6"}});
        QVERIFY(Exec(*conn, Format("UPDATE equipment SET eqData = %s WHERE eqId = %d",
                                   b == SqlBackend::PostgreSql ? "'\\x0102'::bytea" : "X'0102'", eqId)));
        const auto stored = [&] {
            return QueryText(*conn, Format("SELECT eqInfo || '|' || factoryNumber || '|' || compsw || '|' || "
                                           "CAST(paymTermId AS VARCHAR(10)) || '|' || CAST(videoTermId AS VARCHAR(10)) || "
                                           "'|' || prim FROM equipment WHERE eqId = %d", eqId));
        };
        const auto hasTemplate = [&] {
            return QueryText(*conn, Format("SELECT COUNT(*) FROM equipment WHERE eqId = %d AND eqData IS NOT NULL", eqId));
        };
        auto page = OpenPage();
        QCOMPARE(page->RowBuffer().eqId, eqId);
        QVERIFY(!page->FindProperty(U("Дополнительно")));
        QVERIFY(!page->FindProperty(U("Заводской номер")));
        QVERIFY(!page->FindProperty(U("Платежный терминал")));
        SetProperty(*page, "Примечание", U("касса у входа"));
        // Another program sets the parameter text meanwhile.
        QVERIFY(Exec(*conn, Format("UPDATE equipment SET eqInfo = 'Y' WHERE eqId = %d", eqId)));
        ModalAnswerer none;
        none.Then([](QWidget* m) { Unexpected(m); });
        page->ApplyButton()->click();
        QTest::qWait(50);
        QCOMPARE(none.Answered(), 0);
        QVERIFY(!page->HasPendingEdits());
        QCOMPARE(stored(), Ansi("Y|00123|pw|5|6|касса у входа"));
        QCOMPARE(hasTemplate(), std::string("1"));
        // Once more with nobody else at work: the columns stay as they are.
        SetProperty(*page, "Примечание", U("касса у окна"));
        page->ApplyButton()->click();
        QCOMPARE(stored(), Ansi("Y|00123|pw|5|6|касса у окна"));
        QCOMPARE(hasTemplate(), std::string("1"));
    }

    // A parameter dialog closed with OK as it opened writes nothing: its text keeps a printer
    // the dialog cannot list and another workplace's change made meanwhile, with no question.
    // A dialog whose field the user changed writes its text.
    void aParameterDialogLeftAsItOpenedWritesNothing() {
        Fresh();
        const int eqId = AddRow({{"eqType", "1"}, {"portNumber", "COM1"}, {"eqInfo", "9\t2"}});
        auto page = OpenPage();
        QCOMPARE(page->RowBuffer().eqId, eqId);
        QVERIFY(page->FindProperty(U("Дополнительно")));
        const auto openDialog = [&](const std::function<void(CDlgEqInfoPos6200*)>& inDialog) {
            // The list is built anew after every Применить: the item is looked up each time.
            CPropListItem* info = page->FindProperty(U("Дополнительно"));
            QVERIFY(info);
            Modals modals;
            modals.Then([&](QWidget* m) {
                auto* dlg = qobject_cast<CDlgEqInfoPos6200*>(m);
                if (!dlg) return Unexpected(m);
                inDialog(dlg);
                dlg->OkButton()->click();
            });
            page->PropertyList()->setCurrentRow(info->m_nPosition);
            page->PropertyList()->BeginEdit(info->m_nPosition);
            QCoreApplication::processEvents();
            QVERIFY(modals.Done());
        };
        const auto stored = [&] { return QueryText(*conn, Format("SELECT eqInfo FROM equipment WHERE eqId = %d", eqId)); };
        // A printer that is no device now stays chosen, as stored.
        openDialog([](CDlgEqInfoPos6200* dlg) { QCOMPARE(dlg->PrinterList(0)->currentData().toInt(), 9); });
        SetProperty(*page, "Примечание", U("касса 1"));
        QVERIFY(Exec(*conn, Format("UPDATE equipment SET eqInfo = '9\t3' WHERE eqId = %d", eqId)));
        {
            ModalAnswerer none;
            none.Then([](QWidget* m) { Unexpected(m); });
            page->ApplyButton()->click();
            QTest::qWait(50);
            QCOMPARE(none.Answered(), 0);
        }
        QCOMPARE(stored(), std::string("9\t3"));

        openDialog([](CDlgEqInfoPos6200* dlg) {
            dlg->DepartmentEdit(0)->setFocus();
            dlg->DepartmentEdit(0)->selectAll();
            TypeText(dlg->DepartmentEdit(0), "4");
        });
        page->ApplyButton()->click();
        QCOMPARE(stored(), std::string("9\t4\t0\t0\t0\t0"));
    }

    // The printer/department pairs are kept by position, as the server reads them, whatever is
    // empty, and only the field the user changed is written: an empty printer field shifted
    // every pair after it, and a stored department "7x" left alone went back as 7. The tip of a
    // refused key names its field, never stands over it, and over no other field where the screen
    // leaves it room beside the field.
    void theKitchenPrinterPairsKeepTheirPlaces() {
        Fresh();
        const int eqId = AddRow({{"eqType", "1"}, {"portNumber", "COM1"}, {"eqInfo", "9\t7x\t\t4\t0\t300"}});
        auto page = OpenPage();
        QCOMPARE(page->RowBuffer().eqId, eqId);
        CPropListItem* info = page->FindProperty(U("Дополнительно"));
        QVERIFY(info);
        Modals modals;
        QString tip;
        bool tipOverAnother = true;
        modals.Then([&](QWidget* m) {
            auto* dlg = qobject_cast<CDlgEqInfoPos6200*>(m);
            if (!dlg) return Unexpected(m);
            QCOMPARE(dlg->DepartmentEdit(0)->text(), U("7x"));
            QCOMPARE(dlg->DepartmentEdit(1)->text(), U("4"));
            QCOMPARE(dlg->PrinterList(1)->currentData().toInt(), 0);
            QCOMPARE(dlg->DepartmentEdit(2)->text(), U("300"));
            QLineEdit* second = dlg->DepartmentEdit(1);
            second->setFocus();
            second->selectAll();
            QToolTip::hideText();
            TypeText(second, U("x"));   // refused: digits only
            tip = QToolTip::isVisible() ? QToolTip::text() : QString();
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QTipLabel") && w->isVisible()) {
                    const QRect at(w->mapToGlobal(QPoint()), w->size());
                    const QRect own(second->mapToGlobal(QPoint()), second->size());
                    const QWidget* next = dlg->PrinterList(2);
                    // Never over its own field; over no other where the screen leaves room beside it.
                    const QRect screen = second->screen()->availableGeometry();
                    const bool room = own.right() + 4 + at.width() <= screen.right() ||
                                      own.left() - 4 - at.width() >= screen.left();
                    tipOverAnother = at.intersects(own) ||
                                     (room && at.intersects(QRect(next->mapToGlobal(QPoint()), next->size()))) ||
                                     !w->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput);
                }
            SaveShot(GrabWithTip(dlg), "kitchen_printer_department_tip");
            TypeText(second, U("5"));
            dlg->OkButton()->click();
        });
        page->PropertyList()->setCurrentRow(info->m_nPosition);
        page->PropertyList()->BeginEdit(info->m_nPosition);
        QCoreApplication::processEvents();
        QVERIFY(modals.Done());
        QCOMPARE(tip, U("В поле «Отдел 2» введите целое число от 0 до 255."));
        QVERIFY(!tipOverAnother);
        page->ApplyButton()->click();
        QCOMPARE(QueryText(*conn, Format("SELECT eqInfo FROM equipment WHERE eqId = %d", eqId)),
                 std::string("9\t7x\t\t5\t0\t300"));
    }

    // A parameter dialog whose controls cannot take a stored value (a department past 255, a
    // printer that is no kitchen printer, digits past 99 or no number at all, a rule or a label
    // size its list lacks) shows it as stored, and a change of another control writes it back
    // as it was. A value typed
    // past the bound is refused with the field's name.
    void aParameterDialogKeepsWhatItsControlsCannotTake() {
        struct Case {
            const char* type;
            const char* info;
            std::function<void(QDialog*)> change;
            const char* stored;   // eqInfo after OK and Применить
        };
        const auto type = [](QLineEdit* edit, const char* text) {
            edit->setFocus();
            edit->selectAll();
            TypeText(edit, U(text));
        };
        const Case cases[] = {
            {"1", "9\t300\t0\t2",
             [&](QDialog* d) {
                 auto* dlg = qobject_cast<CDlgEqInfoPos6200*>(d);
                 QCOMPARE(dlg->DepartmentEdit(0)->text(), U("300"));
                 type(dlg->DepartmentEdit(1), "5");
             },
             "9\t300\t0\t5\t0\t0"},
            {"46", "150\t5",
             [&](QDialog* d) {
                 auto* dlg = qobject_cast<CDlgEqInfoOrion*>(d);
                 QCOMPARE(dlg->DigitsEdit()->text(), U("150"));
                 QCOMPARE(dlg->RuleList()->currentIndex(), -1);
                 type(dlg->DigitsEdit(), "3");
             },
             "3\t5"},
            {"46", "150\t5", [&](QDialog* d) { qobject_cast<CDlgEqInfoOrion*>(d)->RuleList()->setCurrentIndex(0); },
             "150\t0"},
            // Digits that are no number go back as stored, not as the number they begin with.
            {"46", "7x\t1",
             [&](QDialog* d) {
                 auto* dlg = qobject_cast<CDlgEqInfoOrion*>(d);
                 QCOMPARE(dlg->DigitsEdit()->text(), U("7x"));
                 dlg->RuleList()->setCurrentIndex(2);
             },
             "7x\t2"},
            {"27", "25\tabc\t\tq", [&](QDialog* d) { type(d->findChildren<QLineEdit*>().at(0), "Fresh"); },
             "25\tFresh\t\tq"},
            // A layout that is no number went back as the number it begins with; an empty layout
            // moved every field after it up a place.
            {"27", "7x\tabc\t\tq",
             [&](QDialog* d) {
                 auto* dlg = qobject_cast<CDlgEqInfoEtiketka*>(d);
                 QCOMPARE(dlg->LayoutList()->currentIndex(), -1);
                 type(dlg->Text1(), "Fresh");
             },
             "7x\tFresh\t\tq"},
            {"27", "\tabc\tdef\tq",
             [&](QDialog* d) {
                 auto* dlg = qobject_cast<CDlgEqInfoEtiketka*>(d);
                 QCOMPARE(dlg->Text1()->text(), U("abc"));
                 type(dlg->Text2(), "New");
             },
             "\tabc\tNew\tq"},
            // A rounding flag that is no number is neither choice, and its item says what is stored.
            {"7", "7x",
             [&](QDialog* d) {
                 auto* dlg = qobject_cast<CDlgEqInfoEkr3110*>(d);
                 QVERIFY(!dlg->OnButton()->isChecked() && !dlg->OffButton()->isChecked());
                 QCOMPARE(dlg->GetValueText(nullptr), U("7x"));
                 dlg->OnButton()->setChecked(true);
             },
             "1"},
            // Caching flags by position: "7x" and an empty field stay in their places when
            // another flag changes; they became 0 and the fields after them moved up.
            {"41", "7x\t\t0\t9",
             [&](QDialog* d) {
                 auto* dlg = qobject_cast<CDlgEqInfoVM8117*>(d);
                 QVERIFY(!dlg->Box(0)->isChecked());
                 dlg->Box(1)->setChecked(true);
             },
             "7x\t1\t0\t9"},
        };
        for (const Case& c : cases) {
            Fresh();
            const int eqId = AddRow({{"eqType", c.type}, {"portNumber", "COM1"}, {"eqInfo", c.info}});
            auto page = OpenPage();
            CPropListItem* info = page->FindProperty(U("Дополнительно"));
            QVERIFY2(info, c.type);
            if (QByteArray(c.type) == "7") QCOMPARE(info->FormatValue(), U("7x"));
            Modals modals;
            modals.Then([&](QWidget* m) {
                auto* dlg = qobject_cast<QDialog*>(m);
                c.change(dlg);
                SaveShotsOver(page.get(), dlg, QString("kept_%1_%2").arg(c.type).arg(eqId));
                dlg->findChild<CButtonCtrl*>()->click();
            });
            page->PropertyList()->setCurrentRow(info->m_nPosition);
            page->PropertyList()->BeginEdit(info->m_nPosition);
            QCoreApplication::processEvents();
            QVERIFY2(modals.Done(), c.type);
            QVERIFY2(modals.boxTexts.isEmpty(), c.type);
            page->ApplyButton()->click();
            QCOMPARE(QueryText(*conn, Format("SELECT eqInfo FROM equipment WHERE eqId = %d", eqId)), std::string(c.stored));
        }

        // Typed past the bound: refused by the field's name, nothing written.
        Fresh();
        const int eqId = AddRow({{"eqType", "46"}, {"portNumber", "COM1"}, {"eqInfo", "2\t1"}});
        auto page = OpenPage();
        CPropListItem* info = page->FindProperty(U("Дополнительно"));
        QVERIFY(info);
        ModalAnswerer answers;   // its handlers answer a box that comes up inside another's click
        answers.Then([&](QWidget* m) {
            auto* dlg = qobject_cast<CDlgEqInfoOrion*>(m);
            if (!dlg) return Unexpected(m);
            type(dlg->DigitsEdit(), "150");
            dlg->OkButton()->click();
            SaveShot(dlg, "orion_digits_refused");
            dlg->reject();
        });
        answers.Then([&](QWidget* m) {
            SaveShot(m, "orion_digits_refused_box");
            Press(m, QMessageBox::Ok);
        });
        page->PropertyList()->setCurrentRow(info->m_nPosition);
        page->PropertyList()->BeginEdit(info->m_nPosition);
        QCoreApplication::processEvents();
        QVERIFY(answers.Done());
        QCOMPARE(answers.texts, std::vector<QString>{U("В поле «Кол-во разрядов округления» введите целое число от 0 до 99.")});
        QCOMPARE(QueryText(*conn, Format("SELECT eqInfo FROM equipment WHERE eqId = %d", eqId)), std::string("2\t1"));
    }

    // ---------------------------------------------------------------- the page

    void anEmptyTableShowsNoPropertiesAndAddMakesTheModelsRowAndTellsTheServer() {
        Fresh();
        auto page = OpenPage();
        QCOMPARE(page->PropertyList()->RowCount(), 0);
        QVERIFY(!page->TestButton()->isEnabled());
        QVERIFY(!page->ServiceButton()->isEnabled());
        QVERIFY(page->Button(CDlgList::kAdd)->isEnabled());
        SaveShot(page.get(), "page_empty");

        // Add, then Cancel in the picker: nothing changes.
        {
            Modals modals;
            modals.Then([](QWidget* m) { qobject_cast<QDialog*>(m)->reject(); });
            QVERIFY(page->OnAdd());
            QVERIFY(modals.Done());
        }
        QCOMPARE(QueryCount(*conn, "equipment"), 0L);

        Modals modals;
        modals.Then([](QWidget* m) { PickModel(m, 21); });
        QVERIFY(page->OnAdd());
        QVERIFY(modals.Done());
        QCOMPARE(QueryCount(*conn, "equipment"), 1L);
        int eqId = std::atoi(QueryText(*conn, "SELECT eqId FROM equipment").c_str());
        DbRow r = ReadRow(*conn, eqId);
        QCOMPARE(r["eqType"], std::string("21"));
        QCOMPARE(r["interface"], std::string("1"));
        QCOMPARE(r["portNumber"], std::string("TCP/IP"));
        QCOMPARE(r["parity"] + "." + r["dataBit"] + "." + r["stopBit"] + "." + r["flowControl"],
                 std::string("192.168.1.1"));
        QCOMPARE(r["baudRate"], std::string("0"));
        QCOMPARE(r["serverId"], std::to_string(ServerId()));
        // The server hears of the new device at once, before it is configured.
        QCOMPARE(UpdatesSent(*page), std::vector<std::string>{Format("EQ_UPDATE:%d", eqId)});
        // Its list: the model, its interface items, no "Порт" for the DIGI scale; its test and
        // service buttons follow the model.
        QVERIFY(page->FindProperty(U("Модель")));
        QCOMPARE(page->FindProperty(U("Модель"))->FormatValue(), U("Весы \"DIGI SM-300\""));
        QVERIFY(page->FindProperty(U("IP адрес")));
        QVERIFY(!page->FindProperty(U("Порт")));
        QVERIFY(page->TestButton()->isEnabled());
        QVERIFY(page->ServiceButton()->isEnabled());
        QCOMPARE(page->Grid()->CellText(0, 1), U("Весы \"DIGI SM-300\""));
        SaveShot(page.get(), "page_new_digi");

        // Deleting the last row empties the list and tells the server to drop the device.
        modals.Then(AnswerYes);
        QVERIFY(page->OnDelete());
        QCOMPARE(QueryCount(*conn, "equipment"), 0L);
        QCOMPARE(page->PropertyList()->RowCount(), 0);
        QVERIFY(!page->TestButton()->isEnabled());
        QCOMPARE(UpdatesSent(*page).back(), Format("EQ_UPDATE:%d", eqId));
    }

    // Leaving the page with a change not applied asks first: Отмена stays with the change, Нет
    // drops it, Да writes it; closing the program asks the same.
    void leavingWithAChangeNotAppliedAsksWhetherToApplyIt() {
        Fresh();
        const int eqId = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"prim", Ansi("касса 1")}, {"mode", "1"},
                                 {"baudRate", "9600"}, {"dataBit", "8"}});
        CMainFrame frame(*app);
        frame.resize(1024, 768);
        frame.show();
        frame.SelectNavigationItem(1);
        const auto prim = [&] { return Cp1251ToUtf8(QueryText(*conn, Format("SELECT prim FROM equipment WHERE eqId = %d", eqId))); };
        struct Case {
            QMessageBox::StandardButton answer;
            const char* stored;   // the row's note afterwards
            bool left;            // the goods view came
        };
        const Case cases[] = {{QMessageBox::Cancel, "касса 1", false},
                              {QMessageBox::No, "касса 1", true},
                              {QMessageBox::Yes, "касса у входа, правая от окна выдачи заказов", true}};
        for (const Case& c : cases) {
            frame.SelectNavigationItem(1);
            auto* page = dynamic_cast<CDlgEquipment*>(frame.RightView()->CurrentPage());
            QVERIFY(page);
            SetProperty(*page, "Примечание", U("касса у входа, правая от окна выдачи заказов"));
            QVERIFY(page->HasPendingEdits());
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                if (c.answer == QMessageBox::Cancel) {
                    SaveShot(m, "leave_question");
                    SaveShot(&frame, "leave_question_page");
                }
                Press(m, c.answer);
            });
            answer.Then([](QWidget* m) { ClickOk(m); });   // a surprise fails below, never hangs
            frame.SelectNavigationItem(2);
            QCOMPARE(answer.Answered(), 1);
            QCOMPARE(answer.texts, std::vector<QString>{U("Изменения не применены.\nПрименить их?")});
            QCOMPARE(prim(), std::string(c.stored));
            QCOMPARE(typeid(*frame.RightView()) == typeid(CViewPlu), c.left);
            QCOMPARE(frame.Navigation()->List()->currentRow(), c.left ? 2 : 1);
            if (!c.left) {
                QVERIFY(page->HasPendingEdits());
                QCOMPARE(page->Grid()->CellText(0, 2), U("касса у входа, правая от окна выдачи заказов"));
                page->OnCancelEdit();
            }
        }

        // Closing the program: Отмена keeps it open with the change, Да writes it and closes.
        frame.SelectNavigationItem(1);
        auto* page = dynamic_cast<CDlgEquipment*>(frame.RightView()->CurrentPage());
        QVERIFY(page);
        SetProperty(*page, "Примечание", U("касса 2"));
        for (QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::Yes}) {
            ModalAnswerer answer;
            answer.Then([b](QWidget* m) { Press(m, b); });
            QCOMPARE(frame.close(), b == QMessageBox::Yes);
            QCOMPARE(answer.Answered(), 1);
            QCOMPARE(frame.isVisible(), b != QMessageBox::Yes);
        }
        QCOMPARE(prim(), std::string("касса 2"));
    }

    // While a change waits for Применить the navigation pane is greyed, as the configuration
    // page does it; a click on it still asks, and the pane comes back once the change is
    // applied or dropped.
    void aChangeNotAppliedGreysTheNavigationUntilItIsAppliedOrDropped() {
        Fresh();
        const int eqId = AddRow({{"eqType", "55"}, {"portNumber", "COM5"}, {"prim", Ansi("весы в отделе сыров и колбас")},
                                 {"mode", "0"}, {"baudRate", "9600"}, {"dataBit", "8"}});
        CMainFrame frame(*app);
        CDlgEquipment* page = ShowPage(frame);
        QVERIFY(page);
        CMenuListBox* nav = frame.Navigation()->List();
        QTest::qWait(30);
        const QImage enabled = nav->grab().toImage();
        QVERIFY(frame.Navigation()->isEnabled());

        SetProperty(*page, "Примечание", U("весы у входа, справа от окна выдачи заказов"));
        QVERIFY(page->HasPendingEdits());
        QVERIFY(!frame.Navigation()->isEnabled());
        QVERIFY2(nav->grab().toImage() != enabled, "the greyed pane is drawn as the enabled one");
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            frame.resize(size);
            QTest::qWait(30);
            SaveShot(&frame, QString("equipment_navigation_greyed_%1x%2").arg(size.width()).arg(size.height()));
        }
        // A click on the greyed goods entry asks; Отмена keeps the page, its change and the grey.
        ModalAnswerer cancel;
        cancel.Then([](QWidget* m) { Press(m, QMessageBox::Cancel); });
        QTest::mouseClick(nav->viewport(), Qt::LeftButton, {}, nav->visualItemRect(nav->item(2)).center());
        QTRY_COMPARE(cancel.Answered(), 1);
        QCOMPARE(cancel.texts, std::vector<QString>{U("Изменения не применены.\nПрименить их?")});
        QVERIFY(page->HasPendingEdits());
        QVERIFY(!frame.Navigation()->isEnabled());

        page->OnCancelEdit();
        QVERIFY(frame.Navigation()->isEnabled());
        SetProperty(*page, "Примечание", U("весы у входа"));
        QVERIFY(!frame.Navigation()->isEnabled());
        page->ApplyButton()->click();
        QVERIFY(!page->HasPendingEdits());
        QVERIFY(frame.Navigation()->isEnabled());
        QCOMPARE(Cp1251ToUtf8(QueryText(*conn, Format("SELECT prim FROM equipment WHERE eqId = %d", eqId))),
                 std::string("весы у входа"));
    }

    // A row added with Добавить shows its whole model at once, as the rows there before do.
    void aNewRowShowsItsWholeModelRightAfterAdd() {
        Fresh();
        AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"mode", "1"}, {"baudRate", "9600"}, {"dataBit", "8"},
                {"prim", Ansi("касса у входа, правая от окна выдачи заказов")}});
        AddRow({{"eqType", "11"}, {"portNumber", "COM2"}, {"mode", "1"}, {"baudRate", "9600"}, {"dataBit", "8"}});
        CMainFrame frame(*app);
        CDlgEquipment* page = ShowPage(frame);
        QVERIFY(page);
        QTest::qWait(30);
        CGrid* grid = page->Grid();
        const QString model = U("Весы \"Масса-К\" (ВПМ)");
        const auto needed = [&] { return grid->fontMetrics().horizontalAdvance(model) + 12; };
        QVERIFY2(grid->horizontalHeader()->sectionSize(1) < needed(), "the column was wide enough before the add");
        Modals modals;
        modals.Then([](QWidget* m) { PickModel(m, 55); });
        page->Button(CDlgList::kAdd)->click();
        QVERIFY(modals.Done());
        QCOMPARE(grid->ItemCount(), 3);
        QCOMPARE(grid->CellText(2, 1), model);
        QTRY_VERIFY2(grid->horizontalHeader()->sectionSize(1) >= needed(),
                     qPrintable(QString("%1 px for %2 px").arg(grid->horizontalHeader()->sectionSize(1)).arg(needed())));
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            frame.resize(size);
            QTest::qWait(30);
            SaveShot(&frame, QString("equipment_new_vpm_%1x%2").arg(size.width()).arg(size.height()));
        }
    }

    // A stored value that is none of the model's choices is shown as it is, marked, and saving
    // the row without touching it keeps it.
    void aStoredValueOutsideTheChoicesIsShownAndKept() {
        Fresh();
        const int eqId = AddRow({{"eqType", "13"}, {"portNumber", "COM3"}, {"prim", Ansi("весы в отделе сыров и колбас")},
                                 {"mode", "1"}, {"baudRate", "4800"}, {"parity", "2"}, {"dataBit", "8"}});
        auto page = OpenPage();
        QCOMPARE(page->FindProperty(U("Скорость"))->FormatValue(), U("4800 (нет в списке)"));
        QCOMPARE(page->FindProperty(U("Паритет"))->FormatValue(), U("2 (нет в списке)"));
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            page->resize(size);
            QCoreApplication::processEvents();
            SaveShot(page.get(), QString("page_value_not_in_choices_%1").arg(size.width()));
        }
        SetProperty(*page, "Примечание", U("весы у окна"));
        page->OnApply();
        const DbRow r = ReadRow(*conn, eqId);
        QCOMPARE(r["baudRate"], std::string("4800"));
        QCOMPARE(r["parity"], std::string("2"));
        // A choice made from the list replaces it as usual.
        const QString first = page->FindProperty(U("Скорость"))->m_arrChoices.value(0);
        QVERIFY(!first.isEmpty());
        SetProperty(*page, "Скорость", first);
        QCOMPARE(page->FindProperty(U("Скорость"))->FormatValue(), first);
    }

    // The IP address of a network scale pasted into the property list as a user pastes it: with a
    // part selected or the cursor inside a part, by the field's menu, the keys or the middle
    // button. A dotted address fills all four parts, a number the part, anything else changes
    // nothing; Enter and Применить then store exactly what the fields show.
    void anAddressPastedIntoTheIpFieldFillsItsFourPartsOrNothing_data() {
        QTest::addColumn<QString>("way");        // "menu", "ctrl+v", "shift+insert", "middle"
        QTest::addColumn<QString>("where");      // "selected": part 2 selected; "cursor": after the first digit of part 2
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("stored");     // the row's address afterwards
        QTest::newRow("menu, part selected") << "menu" << "selected" << "127.0.0.54" << "127.0.0.54";
        QTest::newRow("menu, cursor in part") << "menu" << "cursor" << " 127.0.0.54\n" << "127.0.0.54";
        QTest::newRow("menu, a number into the part") << "menu" << "selected" << "42" << "127.42.2.3";
        QTest::newRow("menu, a number at the cursor") << "menu" << "cursor" << "5" << "127.151.2.3";
        QTest::newRow("menu, three parts") << "menu" << "cursor" << "127.0.0" << "127.11.2.3";
        QTest::newRow("menu, a part above 255") << "menu" << "selected" << "127.0.0.256" << "127.11.2.3";
        QTest::newRow("menu, words") << "menu" << "selected" << U("адрес весов") << "127.11.2.3";
        QTest::newRow("Ctrl+V, cursor in part") << "ctrl+v" << "cursor" << "127.0.0.54" << "127.0.0.54";
        QTest::newRow("Shift+Insert, part selected") << "shift+insert" << "selected" << "127.0.0.54" << "127.0.0.54";
        QTest::newRow("Shift+Insert, five parts") << "shift+insert" << "cursor" << "127.0.0.5.4" << "127.11.2.3";
        QTest::newRow("middle button, cursor in part") << "middle" << "cursor" << "127.0.0.54" << "127.0.0.54";
    }

    void anAddressPastedIntoTheIpFieldFillsItsFourPartsOrNothing() {
        QFETCH(QString, way);
        QFETCH(QString, where);
        QFETCH(QString, clipboard);
        QFETCH(QString, stored);
        Fresh();
        const int eqId = AddRow({{"eqType", "21"}, {"interface", "1"}, {"portNumber", "TCP/IP"}, {"parity", "127"},
                                 {"dataBit", "11"}, {"stopBit", "2"}, {"flowControl", "3"}, {"baudRate", "5001"}});
        auto page = OpenPage();
        QApplication::setActiveWindow(page.get());
        QVERIFY(QTest::qWaitForWindowActive(page.get()));
        CPropListBox* list = page->PropertyList();
        CPropListItem* item = page->FindProperty(U("IP адрес"));
        QVERIFY(item);
        QCOMPARE(item->FormatValue(), QString("127.11.2.3"));
        list->scrollToItem(list->item(item->m_nPosition));
        const QRect row = list->visualItemRect(list->item(item->m_nPosition));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.topLeft() + QPoint(list->NameWidth() + 30, row.height() / 2));
        CPropListIPEdit* ip = list->IPEdit();
        QVERIFY(ip->isVisible());
        QCOMPARE(QApplication::focusWidget(), ip->Field(0));

        // Into part 2 by its point, as a user types along; it comes all selected.
        QTest::keyClick(ip->Field(0), Qt::Key_Period);
        QLineEdit* part = ip->Field(1);
        QCOMPARE(QApplication::focusWidget(), part);
        QCOMPARE(part->selectedText(), QString("11"));
        if (where == "cursor") {
            QTest::keyClick(part, Qt::Key_Home);
            QTest::keyClick(part, Qt::Key_Right);
            QVERIFY(!part->hasSelectedText());
            QCOMPARE(part->cursorPosition(), 1);
        }
        const QPoint inPart = part->rect().center();
        const bool selectionPaste = way == "middle";
        if (selectionPaste && !QApplication::clipboard()->supportsSelection()) {
            // The platform keeps no selection (offscreen): the button pastes nothing, as in any field.
            QTest::mouseClick(part, Qt::MiddleButton, {}, inPart);
            stored = "127.11.2.3";
        } else if (selectionPaste) {
            QApplication::clipboard()->setText(clipboard, QClipboard::Selection);
            QTest::mouseClick(part, Qt::MiddleButton, {}, inPart);
        } else {
            QApplication::clipboard()->setText(clipboard);
        }
        if (way == "ctrl+v") QTest::keyClick(part, Qt::Key_V, Qt::ControlModifier);
        if (way == "shift+insert") QTest::keyClick(part, Qt::Key_Insert, Qt::ShiftModifier);
        if (way == "menu") {
            // A right click opens the field's menu; Вставить is clicked in it. The offscreen
            // platform takes the activation from the page when the menu closes, which no desktop
            // does; that focus loss would cancel the edit, so the fields do not hear of it.
            KeepActivation keep;
            for (int i = 0; i < 4; ++i) ip->Field(i)->installEventFilter(&keep);
            QString chosen;
            QTimer::singleShot(0, [&chosen] {
                QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                for (QAction* action : menu->actions()) {
                    if (action->text().remove('&').section('\t', 0, 0) != U("Вставить")) continue;
                    chosen = action->text();
                    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                    return;
                }
                menu->close();
            });
            QWindow* window = page->windowHandle();
            QTest::mouseClick(window, Qt::RightButton, {}, part->mapTo(page.get(), inPart));
            QTRY_VERIFY(!QApplication::activePopupWidget());
            QVERIFY2(!chosen.isEmpty(), "the menu has no Вставить");
            QApplication::setActiveWindow(page.get());
        }
        if (QString(QTest::currentDataTag()) == "menu, part selected") {
            // The field as the user sees it after the paste, at both window sizes.
            for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
                page->resize(size);
                QCoreApplication::processEvents();
                SaveShot(page.get(), QString("ip_pasted_%1").arg(size.width()));
            }
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!ip->isVisible());
        QCOMPARE(item->FormatValue(), stored);
        QCOMPARE(QString("%1.%2.%3.%4")
                     .arg(page->RowBuffer().parity)
                     .arg(page->RowBuffer().dataBit)
                     .arg(page->RowBuffer().stopBit)
                     .arg(page->RowBuffer().flowControl),
                 stored);
        if (stored == "127.11.2.3") return;
        QTRY_VERIFY(page->ApplyButton()->isEnabled());
        QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
        const DbRow r = ReadRow(*conn, eqId);
        QCOMPARE(QString::fromStdString(r["parity"] + "." + r["dataBit"] + "." + r["stopBit"] + "." + r["flowControl"]),
                 stored);
    }

    void aChangeLocksTheGridUntilApplyWritesTheRowOrCancelRestoresIt() {
        Fresh();
        int first = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"prim", "one"}, {"mode", "1"}, {"version", "2"},
                            {"baudRate", "9600"}, {"dataBit", "8"}});
        AddRow({{"eqType", "2"}, {"portNumber", "COM2"}, {"mode", "1"}, {"baudRate", "9600"}, {"dataBit", "8"}});
        auto page = OpenPage();
        QCOMPARE(page->EditedRow(), 0);
        SetProperty(*page, "Примечание", U("касса у входа"));
        QVERIFY(!page->Grid()->isEnabled());
        QVERIFY(page->ApplyButton()->isEnabled());
        QVERIFY(page->CancelButton()->isEnabled());
        QVERIFY(!page->Button(CDlgList::kAdd)->isEnabled());
        QVERIFY(!page->TestButton()->isEnabled());
        QCOMPARE(page->Grid()->CellText(0, 2), U("касса у входа"));
        SaveShot(page.get(), "page_pending");

        page->OnCancelEdit();
        QVERIFY(page->Grid()->isEnabled());
        QVERIFY(!page->ApplyButton()->isEnabled());
        QCOMPARE(page->Grid()->CellText(0, 2), U("one"));
        QCOMPARE(QueryText(*conn, Format("SELECT prim FROM equipment WHERE eqId = %d", first)), std::string("one"));
        QVERIFY(UpdatesSent(*page).empty());

        SetProperty(*page, "Примечание", U("касса у входа"));
        SetProperty(*page, "Сетевой номер", "9");
        page->OnApply();
        QVERIFY(page->Grid()->isEnabled());
        QVERIFY(!page->ApplyButton()->isEnabled());
        QVERIFY(page->TestButton()->isEnabled());
        QCOMPARE(QueryText(*conn, Format("SELECT prim FROM equipment WHERE eqId = %d", first)),
                 Ansi("касса у входа"));
        QCOMPARE(QueryText(*conn, Format("SELECT netNumber FROM equipment WHERE eqId = %d", first)), std::string("9"));
        QCOMPARE(UpdatesSent(*page), std::vector<std::string>{Format("EQ_UPDATE:%d", first)});

        // A new model rewrites the row's defaults at once.
        page->RowBuffer().eqType = 17;
        page->OnPropertyChanged(&page->RowBuffer().eqType);
        QCOMPARE(page->RowBuffer().baudRate, 4800);
        QCOMPARE(page->RowBuffer().prim[0], '\0');
        // A device password is never shown in the clear.
        QVERIFY(page->FindProperty(U("Пароль сис. администр.")));
        QCOMPARE(page->FindProperty(U("Пароль сис. администр."))->m_nKind, int(PLK_PASSWORD));
        QVERIFY(page->ServiceButton()->isEnabled() == false);  // pending
        page->OnCancelEdit();
        QCOMPARE(page->RowBuffer().eqType, 11);
    }

    // A number typed into the list that its column cannot hold (a net number is a tinyint, the
    // edit takes three digits) is refused with the field's message before anything changes; the
    // edit stays open with what was typed, on either database.
    void aNumberItsColumnCannotHoldIsRefusedInTheList_data() { AddBackendRows(); }
    void aNumberItsColumnCannotHoldIsRefusedInTheList() {
        QFETCH(int, backend);
        QREQUIRE_BACKEND(static_cast<SqlBackend>(backend));
        Fresh(static_cast<SqlBackend>(backend));
        const int eqId = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"mode", "1"}, {"version", "2"},
                                 {"baudRate", "9600"}, {"dataBit", "8"}, {"netNumber", "5"}});
        auto page = OpenPage();
        CPropListBox* list = page->PropertyList();
        CPropListItem* net = page->FindProperty(U("Сетевой номер"));
        QVERIFY(net);
        const auto type = [&](const QString& text) { TypeIntoItem(*list, *net, text); };
        Modals modals;
        modals.Then([&](QWidget* m) {
            SaveShot(page.get(), "net_number_refused_page");
            SaveShot(m, "net_number_refused_box");
            Press(m, QMessageBox::Ok);
        });
        type(U("256"));
        QVERIFY(modals.Done());
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QCOMPARE(modals.boxTexts, QStringList{U("В поле «Сетевой номер» введите целое число от 0 до 255.")});
        QVERIFY(list->EditBox()->isVisible());
        QCOMPARE(list->EditBox()->text(), U("256"));
        QCOMPARE(int(page->RowBuffer().netNumber), 5);   // not 256 & 0xFF
        QVERIFY(!page->ApplyButton()->isEnabled());
        // Another row is not edited while the refused number stands: the user is told again.
        list->BeginEdit(page->FindProperty(U("Примечание"))->m_nPosition);
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.size(), 2);
        QCOMPARE(list->EditBox()->text(), U("256"));
        QCOMPARE(int(page->RowBuffer().netNumber), 5);
        // A number that fits ends the edit and reaches the row with Apply.
        list->EditBox()->selectAll();
        TypeText(list->EditBox(), U("255"));
        QTest::keyClick(list->EditBox(), Qt::Key_Return);
        QCoreApplication::processEvents();
        QVERIFY(!list->EditBox()->isVisible());
        QCOMPARE(int(page->RowBuffer().netNumber), 255);
        QCOMPARE(QueryText(*conn, Format("SELECT netNumber FROM equipment WHERE eqId = %d", eqId)), std::string("5"));
        page->OnApply();
        QCOMPARE(QueryText(*conn, Format("SELECT netNumber FROM equipment WHERE eqId = %d", eqId)), std::string("255"));
        QCOMPARE(modals.boxTexts.size(), 2);
    }

    // A network row's port is the 16-bit number the device opens: 70000 typed into "Порт" is
    // refused with the field's range before anything changes (it would open 4464, which the
    // duplicate-port check never compares with); a new row's 0 shows as it stands, the widest
    // port reaches the table with Apply, and 0 typed over a port is refused too. On either
    // database, with screenshots of the refusal over a page of real-looking rows at both screen
    // sizes.
    void aNetworkPortBeyondSixteenBitsIsRefusedInTheList_data() { AddBackendRows(); }
    void aNetworkPortBeyondSixteenBitsIsRefusedInTheList() {
        QFETCH(int, backend);
        QREQUIRE_BACKEND(static_cast<SqlBackend>(backend));
        Fresh(static_cast<SqlBackend>(backend));
        AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"mode", "1"}, {"version", "2"}, {"baudRate", "9600"},
                {"dataBit", "8"}, {"netNumber", "5"},
                {"prim", Ansi("Касса 1 у входа, справа от окна выдачи заказов")}});
        AddRow({{"eqType", "50"}, {"interface", "5"}, {"portNumber", "TCP/IP"}, {"mode", "0"}, {"baudRate", "6001"},
                {"prim", Ansi("Прайс-чекер в молочном отделе, стойка 4")}});
        const int eqId = AddRow({{"eqType", "32"}, {"interface", "1"}, {"portNumber", "TCP/IP"}, {"mode", "6"},
                                 {"baudRate", "0"}, {"parity", "192"}, {"dataBit", "168"}, {"stopBit", "10"},
                                 {"flowControl", "21"}, {"prim", Ansi("Платежный терминал кассы 1 (банк-эквайер)")}});
        CMainFrame frame(*app);
        CDlgEquipment* page = ShowPage(frame);
        QVERIFY(page);
        page->Grid()->SelectRow(2);
        QCoreApplication::processEvents();
        QCOMPARE(page->RowBuffer().eqId, eqId);
        CPropListBox* list = page->PropertyList();
        CPropListItem* port = page->FindProperty(U("Порт"));
        QVERIFY(port);
        QCOMPARE(port->FormatValue(), U("0"));
        const auto type = [&](const QString& text) { TypeIntoItem(*list, *port, text); };
        const QString refusal = U("В поле «Порт» введите целое число от 1 до 65535.");
        const auto refused = [&](const char* text, int kept, const QString& shot) {
            Modals modals;
            modals.Then([&](QWidget* m) {
                if (!shot.isEmpty()) SaveShotsOver(&frame, m, shot);
                Press(m, QMessageBox::Ok);
            });
            type(U(text));
            QVERIFY2(modals.Done(), text);
            QCOMPARE(modals.boxTexts, QStringList{refusal});
            QCOMPARE(list->EditBox()->text(), U(text));
            QCOMPARE(page->RowBuffer().baudRate, kept);
            QVERIFY(!page->ApplyButton()->isEnabled());
        };
        refused("70000", 0, "network_port_refused");
        refused("65536", 0, QString());
        type(U("65535"));
        QVERIFY(!list->EditBox()->isVisible());
        QCOMPARE(page->RowBuffer().baudRate, 65535);
        page->OnApply();
        const std::string stored = QueryText(*conn, Format("SELECT baudRate FROM equipment WHERE eqId = %d", eqId));
        QCOMPARE(stored, std::string("65535"));
        // Apply built the list again from the row as stored: the item typed into before is gone.
        port = page->FindProperty(U("Порт"));
        QVERIFY(port);
        // 0 stands for a new row's port until one is given; typed, it is no port to open.
        refused("0", 65535, QString());
    }

    // Every text row of the list keeps its own limit whatever row was edited before it: after the
    // Порт edit a 300-character Примечание was held whole, and stored as its first 60 with no
    // word. On a serial and a network row, after each number row's edit (its tip naming the row
    // and its range), a paste past each text row's limit is refused by that row's name, the row
    // keeps what it held and nothing is pending or stored. On either database.
    void everyTextRowKeepsItsLimitAfterANumberRow_data() { AddBackendRows(); }
    void everyTextRowKeepsItsLimitAfterANumberRow() {
        QFETCH(int, backend);
        QREQUIRE_BACKEND(static_cast<SqlBackend>(backend));
        Fresh(static_cast<SqlBackend>(backend));
        const std::string prim = Ansi("Касса 1 у входа");
        AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"mode", "1"}, {"version", "2"}, {"baudRate", "9600"},
                {"dataBit", "8"}, {"netNumber", "5"}, {"prim", prim}});
        AddRow({{"eqType", "32"}, {"interface", "1"}, {"portNumber", "TCP/IP"}, {"mode", "6"}, {"baudRate", "6001"},
                {"parity", "127"}, {"dataBit", "0"}, {"stopBit", "0"}, {"flowControl", "5"}, {"prim", prim}});
        const std::string before = QueryText(*conn, "SELECT COUNT(*) FROM equipment WHERE prim = '" + prim + "'");
        QCOMPARE(before, std::string("2"));
        auto page = OpenPage();
        CPropListBox* list = page->PropertyList();
        const auto paste = [&](CPropListItem* item, const QString& text) {
            list->setCurrentRow(item->m_nPosition);
            list->BeginEdit(item->m_nPosition);
            QVERIFY2(list->EditBox()->isVisible(), qPrintable(item->m_strName));
            list->EditBox()->selectAll();
            QToolTip::hideText();
            QApplication::clipboard()->setText(text);
            QTest::keyClick(list->EditBox(), Qt::Key_V, Qt::ControlModifier);
        };
        struct Told { const char* row; const char* tip; };
        const Told numberTips[] = {{"Сетевой номер", "В поле «Сетевой номер» введите целое число от 0 до 255."},
                                   {"Номер терминала", "В поле «Номер терминала» введите целое число от 0 до 255."},
                                   {"Порт", "В поле «Порт» введите целое число от 1 до 65535."}};
        int numbersTried = 0;
        for (int row = 0; row < 2; ++row) {
            page->Grid()->SelectRow(row);
            QCoreApplication::processEvents();
            std::vector<CPropListItem*> numbers, texts;
            for (int r = 0; r < list->RowCount(); ++r) {
                CPropListItem* item = list->Item(r);
                if (item->m_nKind != PLK_EDIT && item->m_nKind != PLK_PASSWORD) continue;
                (item->HoldsText() ? texts : numbers).push_back(item);
            }
            QVERIFY(!numbers.empty() && texts.size() >= 2);
            for (CPropListItem* number : numbers) {
                ++numbersTried;
                paste(number, QString(number->m_nMaxLength + 1, QLatin1Char('9')));
                const auto told = std::find_if(std::begin(numberTips), std::end(numberTips),
                                               [&](const Told& t) { return number->m_strName == U(t.row); });
                QVERIFY2(told != std::end(numberTips), qPrintable(number->m_strName));
                QVERIFY(QToolTip::isVisible());
                QCOMPARE(QToolTip::text(), U(told->tip));
                if (numbersTried == 3)
                    for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
                        page->resize(size);
                        QTest::qWait(30);
                        paste(number, QString(number->m_nMaxLength + 1, QLatin1Char('9')));
                        SaveShot(GrabWithTip(page.get()),
                                 QString("equipment_port_tip_%1x%2").arg(size.width()).arg(size.height()));
                    }
                QTest::keyClick(list->EditBox(), Qt::Key_Escape);
                for (CPropListItem* text : texts) {
                    const QString where = text->m_strName + " after " + number->m_strName;
                    const QString held = text->FormatValue();
                    paste(text, QString(300, QLatin1Char('x')));
                    QVERIFY2(QToolTip::isVisible(), qPrintable(where));
                    QCOMPARE(QToolTip::text(), U("В поле «%1» введите не более %2 символов.")
                                                   .arg(text->m_strName)
                                                   .arg(text->m_nMaxLength));
                    QCOMPARE(list->EditBox()->text(), held);
                    QTest::keyClick(list->EditBox(), Qt::Key_Return);
                    QCoreApplication::processEvents();
                    QVERIFY2(!page->HasPendingEdits(), qPrintable(where));
                }
            }
        }
        QCOMPARE(numbersTried, 3);
        QCOMPARE(QueryText(*conn, "SELECT COUNT(*) FROM equipment WHERE prim = '" + prim + "'"), before);
    }

    // What the property list cannot keep as typed, on either database: a character the code page
    // lacks is refused by name with the character selected (the list showed "Весы ??" and Apply
    // stored it); a number in other than decimal notation (a paste of "1e1") is refused with the
    // field's range (it was read as 1); a text past the item's length is told. Nothing reaches the
    // row or the table.
    void whatTheListCannotKeepIsRefusedOrTold_data() { AddBackendRows(); }
    void whatTheListCannotKeepIsRefusedOrTold() {
        QFETCH(int, backend);
        QREQUIRE_BACKEND(static_cast<SqlBackend>(backend));
        Fresh(static_cast<SqlBackend>(backend));
        const int eqId = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"mode", "1"}, {"version", "2"},
                                 {"baudRate", "9600"}, {"dataBit", "8"}, {"netNumber", "5"}, {"prim", "one"}});
        auto page = OpenPage();
        CPropListBox* list = page->PropertyList();
        struct Case {
            const char* item;
            const char* text;
            bool paste;
            const char* box;   // the refusal (empty: none)
            const char* tip;   // what is told at the key (empty: nothing)
            const char* selected;
        };
        const Case cases[] = {
            {"Примечание", "Весы 😀☺", false,
             "Символ «😀» нельзя сохранить: его нет в кодовой странице базы данных (1251).\nУдалите или замените его.", "",
             "😀"},
            {"Сетевой номер", "1e1", true, "В поле «Сетевой номер» введите целое число от 0 до 255.", "", "1e1"},
            {"Примечание", "Касса у входа, справа от окна выдачи заказов, третья по счёту", false, "",
             "В поле «Примечание» введите не более 60 символов.", ""},
        };
        for (const Case& c : cases) {
            CPropListItem* item = page->FindProperty(U(c.item));
            QVERIFY2(item, c.item);
            list->setCurrentRow(item->m_nPosition);
            list->BeginEdit(item->m_nPosition);
            QVERIFY(list->EditBox()->isVisible());
            list->EditBox()->selectAll();
            QToolTip::hideText();
            if (c.paste) {
                QApplication::clipboard()->setText(U(c.text));
                QTest::keyClick(list->EditBox(), Qt::Key_V, Qt::ControlModifier);
            } else {
                TypeText(list->EditBox(), U(c.text));
            }
            const QString tip = QToolTip::isVisible() ? QToolTip::text() : QString();
            QString selected;
            Modals modals;
            if (*c.box)
                modals.Then([&](QWidget* m) {
                    selected = list->EditBox()->selectedText();
                    SaveShot(m, QString("list_refused_%1").arg(item->m_nPosition));
                    Press(m, QMessageBox::Ok);
                });
            QTest::keyClick(list->EditBox(), Qt::Key_Return);
            QCoreApplication::processEvents();
            QVERIFY2(modals.Done(), c.text);
            QCOMPARE(modals.boxTexts, *c.box ? QStringList{U(c.box)} : QStringList{});
            QCOMPARE(tip, U(c.tip));
            if (*c.box) {
                QVERIFY2(list->EditBox()->isVisible(), c.text);   // the edit stays for the user to mend
                QCOMPARE(list->EditBox()->selectedText(), U(c.selected));
                QTest::keyClick(list->EditBox(), Qt::Key_Escape);
            }
            QCOMPARE(QString::fromStdString(Cp1251ToUtf8(page->RowBuffer().prim)),
                     *c.tip ? U(c.text).left(60) : U("one"));
            QCOMPARE(int(page->RowBuffer().netNumber), 5);
            page->OnCancelEdit();
        }
        QCOMPARE(QueryText(*conn, Format("SELECT prim FROM equipment WHERE eqId = %d", eqId)), std::string("one"));
        QCOMPARE(QueryText(*conn, Format("SELECT netNumber FROM equipment WHERE eqId = %d", eqId)), std::string("5"));
    }

    // The label printer's layout dialog refuses a bottom line, and a label template, with a
    // character the code page lacks, by name: the parameter text and the template stay as they
    // were (the line "Низ 😀" was stored as "Низ ?").
    void theLabelDialogRefusesACharacterTheCodePageLacks() {
        Fresh();
        AddRow({{"eqType", "26"}, {"eqInfo", "-1\tTop\t\t"}});
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        auto dialog = CreateInfoDialog(rs, 0);
        auto* z = dynamic_cast<CDlgEqInfoEtiketka*>(dialog.get());
        QVERIFY(z);
        z->show();
        const QString told = U("Символ «😀» нельзя сохранить: его нет в кодовой странице базы данных (1251).\n"
                               "Удалите или замените его.");
        Modals modals;
        modals.Then([&](QWidget* m) {
            SaveShot(m, "label_line_refused");
            Press(m, QMessageBox::Ok);
        });
        z->Text2()->setText(U("Низ 😀"));
        z->OnSave();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts, QStringList{told});
        QVERIFY(z->isVisible());
        QCOMPARE(z->Text2()->selectedText(), U("😀"));
        QCOMPARE(rs.At(0, CTableEquipment::kEqInfo).s, std::string("-1\tTop\t\t"));

        // The template the same way: nothing of it, nor of the lines, is written.
        z->Text2()->setText(U("Низ"));
        modals.Then([&](QWidget* m) {
            auto* editor = qobject_cast<CDlgEqDataEtiketka*>(m);
            QVERIFY(editor);
            editor->Edit()->setPlainText(U("A10,10,0,3,1,1,N,\"😀\""));
            editor->reject();
        });
        z->OnEditTemplate();
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        z->LayoutList()->setCurrentIndex(2);
        z->OnSave();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts, (QStringList{told, told}));
        QCOMPARE(rs.At(0, CTableEquipment::kEqInfo).s, std::string("-1\tTop\t\t"));
        QVERIFY(rs.At(0, CTableEquipment::kEqData).null);
    }

    // A paste that would make a field longer than it takes is refused whole, the field keeping
    // what it held, and the tip names the field: the digit fields kept the part that fit (1234 in
    // a department of three digits was 123) and the label template editor cut the text at its
    // column's length. A paste that fits goes in whole.
    void aPastePastAFieldsLengthIsRefusedWhole() {
        Fresh();
        struct Case {
            const char* type;
            const char* info;
            std::function<QLineEdit*(QDialog*)> field;
            const char* held;
            const char* tip;
        };
        const Case cases[] = {
            {"1", "9\t2", [](QDialog* d) { return qobject_cast<CDlgEqInfoPos6200*>(d)->DepartmentEdit(0); }, "2",
             "В поле «Отдел 1» введите целое число от 0 до 255."},
            {"46", "3\t1", [](QDialog* d) { return qobject_cast<CDlgEqInfoOrion*>(d)->DigitsEdit(); }, "3",
             "В поле «Кол-во разрядов округления» введите целое число от 0 до 99."},
        };
        const auto paste = [](QWidget* field, const QString& text) {
            QToolTip::hideText();
            QApplication::clipboard()->setText(text);
            QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        };
        for (const Case& c : cases) {
            Fresh();
            AddRow({{"eqType", c.type}, {"portNumber", "COM1"}, {"eqInfo", c.info}});
            CTableEquipment rs(*app->Database(), ServerId());
            rs.Open();
            auto dialog = CreateInfoDialog(rs, 0);
            QVERIFY(dialog);
            dialog->show();
            QLineEdit* field = c.field(dialog.get());
            QCOMPARE(field->text(), U(c.held));
            field->setFocus();
            for (const char* pasted : {"1234", "00000"}) {
                field->selectAll();
                paste(field, U(pasted));
                QCOMPARE(field->text(), U(c.held));
                QVERIFY(QToolTip::isVisible());
                QCOMPARE(QToolTip::text(), U(c.tip));
            }
            SaveShot(GrabWithTip(dialog.get()), QString("paste_refused_type%1").arg(c.type));
            CMainFrame frame(*app);
            SaveShotsOver(&frame, dialog.get(), QString("paste_refused_type%1").arg(c.type));
            field->selectAll();
            paste(field, U("12"));
            QCOMPARE(field->text(), U("12"));
        }

        // The template editor: the column holds 131072 characters of it.
        CDlgEqDataEtiketka editor;
        editor.show();
        QString text;
        for (int i = 0; i < 1023; ++i) text += QString(127, u'A') + u'\n';
        text += QString(126, u'B');   // 131070
        editor.Edit()->setPlainText(text);
        editor.Edit()->moveCursor(QTextCursor::End);
        editor.Edit()->setFocus();
        paste(editor.Edit(), U("XYZ"));
        QCOMPARE(editor.Edit()->toPlainText().size(), text.size());
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), U("В поле «Формат этикетки» введите не более 131072 символов."));
        SaveShot(GrabWithTip(&editor), "template_paste_refused");
        CMainFrame frame(*app);
        SaveShotsOver(&frame, &editor, "template_paste_refused");
        paste(editor.Edit(), U("XY"));
        QCOMPARE(editor.Edit()->toPlainText(), text + U("XY"));
        QToolTip::hideText();
        QTest::keyClick(editor.Edit(), Qt::Key_Z);   // a key past it is refused too
        QCOMPARE(editor.Edit()->toPlainText(), text + U("XY"));
        QVERIFY(QToolTip::isVisible());
        QTest::keyClick(editor.Edit(), Qt::Key_Backspace);   // shortening is always taken
        QCOMPARE(editor.Edit()->toPlainText(), text + U("X"));
    }

    void aPortAlreadyUsedByAnotherDeviceOfThisServerIsRefused_data() {
        QTest::addColumn<int>("otherInterface");
        QTest::addColumn<QString>("otherPort");
        QTest::addColumn<int>("otherBaud");
        QTest::addColumn<int>("myInterface");
        QTest::addColumn<QString>("chosen");  // "Порт" text, or the network port number
        QTest::addColumn<bool>("refused");
        QTest::newRow("serial against serial") << 0 << "COM3" << 9600 << 0 << "COM3" << true;
        QTest::newRow("serial against parallel") << 2 << "COM3" << 0 << 0 << "COM3" << true;
        QTest::newRow("another port") << 0 << "COM4" << 9600 << 0 << "COM3" << false;
        QTest::newRow("no port never checked") << 0 << U("ОТКЛ.") << 9600 << 0 << U("ОТКЛ.") << false;
        QTest::newRow("a client socket takes no part") << 1 << "COM3" << 9600 << 0 << "COM3" << false;
        QTest::newRow("listening port taken") << 5 << "TCP/IP" << 5001 << 5 << "5001" << true;
        QTest::newRow("listening on another port") << 5 << "TCP/IP" << 5002 << 5 << "5001" << false;
    }

    void aPortAlreadyUsedByAnotherDeviceOfThisServerIsRefused() {
        QFETCH(int, otherInterface);
        QFETCH(QString, otherPort);
        QFETCH(int, otherBaud);
        QFETCH(int, myInterface);
        QFETCH(QString, chosen);
        QFETCH(bool, refused);
        Fresh();
        // Type 41 listens (interface 5) or talks on a serial line; the other row is type 1.
        int mine = AddRow({{"eqType", "41"}, {"interface", std::to_string(myInterface)},
                           {"portNumber", myInterface == 5 ? "TCP/IP" : Ansi("ОТКЛ.")}});
        AddRow({{"eqType", "1"}, {"interface", std::to_string(otherInterface)},
                {"portNumber", Utf8ToCp1251(otherPort.toStdString())}, {"baudRate", std::to_string(otherBaud)}});
        auto page = OpenPage();
        QCOMPARE(page->RowBuffer().eqId, mine);
        Modals modals;
        modals.Then([](QWidget* m) {
            SaveShot(m, "port_conflict_box");
            ClickOk(m);
        });
        if (myInterface == 5) {
            // The listening protocol of type 41 is UDP only; the other row speaks TCP/IP.
            SetText(page->RowBuffer().portNumber, "TCP/IP");
            SetProperty(*page, "Порт", chosen);
        } else {
            SetProperty(*page, "Порт", chosen);
        }
        QCOMPARE(modals.Done(), refused);
        if (myInterface == 5) {
            QCOMPARE(page->RowBuffer().baudRate, refused ? 0 : chosen.toInt());
            if (refused) QCOMPARE(modals.boxTexts.value(0), U("TCP/IP порт \"5001\" уже используется."));
        } else {
            QString port = QString::fromStdString(Cp1251ToUtf8(page->RowBuffer().portNumber));
            QCOMPARE(port, refused ? U("ОТКЛ.") : chosen);
            if (refused) QCOMPARE(modals.boxTexts.value(0), U("Порт \"COM3\" уже используется."));
        }
        // Either way the change is pending.
        QVERIFY(page->ApplyButton()->isEnabled());
    }

    void aUserWithoutTheEquipmentRightSeesTheDevicesButCannotChangeThem() {
        Fresh();
        AddRow({{"eqType", "11"}, {"portNumber", "COM1"}});
        CRavlUser cashier;
        cashier.m_nNumber = 1;
        cashier.m_mapRights[kRightClient] = 1;
        app->CurrentUser() = cashier;
        auto page = OpenPage();
        QVERIFY(!page->Button(CDlgList::kAdd)->isEnabled());
        QVERIFY(!page->Button(CDlgList::kDelete)->isEnabled());
        QVERIFY(page->TestButton()->isEnabled());
        QVERIFY(page->PropertyList()->RowCount() > 0);
        for (int i = 0; i < page->PropertyList()->RowCount(); ++i)
            QVERIFY(page->PropertyList()->Item(i)->m_bReadOnly);
    }

    void connectedTerminalsAreTheRowsInPaymentOrVideoMode() {
        Fresh();
        int mine = AddRow({{"eqType", "1"}, {"mode", "6"}});  // a register that is (oddly) in terminal mode
        int terminal = AddRow({{"eqType", "56"}, {"mode", "6"}, {"interface", "1"}});
        AddRow({{"eqType", "34"}, {"mode", "7"}, {"interface", "1"}});
        auto page = OpenPage();
        CPropListItem* pay = page->FindProperty(U("Платежный терминал"));
        QVERIFY(pay);
        QCOMPARE(pay->m_arrChoices, (QStringList{U("Отсутствует"), U("[ID = %1] КСА \"Fasy Pos6200\"").arg(mine),
                                                 U("[ID = %1] ПТ \"TR-POS32\"").arg(terminal)}));
        CPropListItem* video = page->FindProperty(U("Видео терминал"));
        QVERIFY(video);
        QCOMPARE(video->m_arrChoices.size(), 2);
        SaveShot(page.get(), "page_register");
    }

    void thePagesQueriesRunOnEitherDatabase_data() { AddBackendRows(); }

    // The port check, the terminal lists, the model names of rows outside the fetched window and
    // Apply, on each backend.
    void thePagesQueriesRunOnEitherDatabase() {
        QFETCH(int, backend);
        QREQUIRE_BACKEND(SqlBackend(backend));
        Fresh(SqlBackend(backend));
        AddRow({{"eqType", "1"}, {"portNumber", "COM3"}});
        int terminal = AddRow({{"eqType", "56"}, {"mode", "6"}, {"interface", "1"}, {"portNumber", "TCP/IP"}});
        int mine = AddRow({{"eqType", "41"}, {"portNumber", Ansi("ОТКЛ.")}});

        // Enough rows behind them that the last lies outside the first fetched window.
        for (int i = 0; i < 120; ++i) AddRow({{"eqType", "53"}});
        int last = AddRow({{"eqType", "74"}});
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        QCOMPARE(rs.m_nLastRow - rs.m_nFirstRow + 1, long(CGridRowset::kDefaultRowsetSize));
        QCOMPARE(ModelName(-1, &rs, 123), U("ИК \"Newland NQuire\""));
        QCOMPARE(rs.At(123, CTableEquipment::kEqId).i, (long long)last);
        QCOMPARE(ModelName(-1, &rs, 2), U("КСА \"ВМ 8117\""));
        QCOMPARE(ModelName(-1), U("Неизвестная"));

        auto page = OpenPage();
        page->Grid()->SelectRow(2);
        QCOMPARE(page->RowBuffer().eqId, mine);
        QVERIFY(page->FindProperty(U("Платежный терминал"))->m_arrChoices.contains(
            U("[ID = %1] ПТ \"TR-POS32\"").arg(terminal)));
        Modals modals;
        modals.Then(ClickOk);
        SetProperty(*page, "Порт", "COM3");
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.value(0), U("Порт \"COM3\" уже используется."));
        SetProperty(*page, "Порт", "COM5");
        SetProperty(*page, "Платежный терминал", U("[ID = %1] ПТ \"TR-POS32\"").arg(terminal));
        page->OnApply();
        QCOMPARE(QueryText(*conn, Format("SELECT portNumber FROM equipment WHERE eqId = %d", mine)), std::string("COM5"));
        QCOMPARE(QueryText(*conn, Format("SELECT paymTermId FROM equipment WHERE eqId = %d", mine)),
                 std::to_string(terminal));
        QCOMPARE(UpdatesSent(*page), std::vector<std::string>{Format("EQ_UPDATE:%d", mine)});
    }

    void theEquipmentViewShowsThePageAndItPrintsTheDeviceList() {
        Fresh();
        AddRow({{"eqType", "11"}, {"mode", "1"}, {"portNumber", "COM1"}, {"prim", Ansi("касса 1")}});
        AddRow({{"eqType", "21"}, {"interface", "1"}, {"portNumber", "TCP/IP"}});
        std::unique_ptr<QWidget> made = MakePage(typeid(CViewEquipment), 0);
        auto* page = dynamic_cast<CDlgEquipment*>(made.get());
        QVERIFY(page);
        QCOMPARE(page->windowTitle(), U("Оборудование"));
        QCOMPARE(page->Grid()->ItemCount(), 2);

        const QString pdf = QString::fromStdString(root->Path() + "/equipment.pdf");
        QString error;
        QVERIFY2(PrintReportToPdf([page](QPaintDevice* device) { return page->CreateReport(device); }, pdf, &error),
                 qPrintable(error));
        QProcess text;
        text.start("pdftotext", {"-layout", pdf, "-"});
        QVERIFY(text.waitForFinished(20000));
        const QString printed = QString::fromUtf8(text.readAllStandardOutput());
        QVERIFY2(printed.contains(U("Список оборудования,")), qPrintable(printed));
        QVERIFY2(printed.contains(U("КСА \"АМС-100Ф\"")), qPrintable(printed));
        QVERIFY2(printed.contains(U("Весы \"DIGI SM-300\"")), qPrintable(printed));
        QVERIFY2(printed.contains(U("касса 1")), qPrintable(printed));
        const QString out = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_equipment_output");
        QDir().mkpath(out);
        QProcess::execute("pdftoppm", {"-png", "-r", "60", "-singlefile", pdf, out + "/equipment_report"});
    }

    void theMainWindowShowsThePageAsTheEquipmentTab() {
        Fresh();
        AddRow({{"eqType", "26"}, {"mode", "3"}, {"interface", "6"}, {"portNumber", "DRIVER"},
                {"eqInfo", "30\tA\t\tLabelQueue"}, {"prim", Ansi("весы в отделе")}});
        AddRow({{"eqType", "11"}, {"mode", "1"}, {"portNumber", "COM1"}, {"baudRate", "9600"}, {"dataBit", "8"}});
        app.reset();
        app = std::make_unique<CRavlManagerApp>();
        QVERIFY(app->InitInstance({}));
        CMainFrame* frame = app->MainFrame();
        frame->resize(1100, 760);
        frame->SelectNavigationItem(1);
        CViewForm* view = frame->RightView();
        QVERIFY(view);
        auto* page = dynamic_cast<CDlgEquipment*>(view->CurrentPage());
        QVERIFY(page);
        QCOMPARE(view->Tabs()->tabText(0), U("Оборудование"));
        // A label printer on a print queue: its layout dialog and its queue item.
        QVERIFY(page->FindProperty(U("Дополнительно")));
        QCOMPARE(page->FindProperty(U("Устройство"))->FormatValue(), "LabelQueue");
        QTest::qWait(50);
        SaveShot(frame, "main_equipment_view");
    }

    // ---------------------------------------------------------------- the picker and test result

    void thePickerListsTheCategoriesAlphabeticallyAndPicksOnlyAChange() {
        Fresh();
        CDlgModel picker;
        int type = 26;
        picker.SetValue(&type);
        picker.OnInitDialog();
        QTreeWidget* tree = picker.Tree();
        QCOMPARE(tree->topLevelItemCount(), 12);
        QCOMPARE(tree->topLevelItem(0)->text(0), U("Весовое оборудование"));
        QCOMPARE(tree->topLevelItem(11)->text(0), U("Чековые принтеры"));
        QCOMPARE(tree->topLevelItem(11)->childCount(), 1);
        QCOMPARE(tree->topLevelItem(11)->child(0)->text(0), U("ЧП \"Posiflex PP-7000\""));
        QCOMPARE(tree->currentItem()->text(0), U("ПШК \"Zebra\" (EPL2)"));
        QVERIFY(tree->currentItem()->parent()->isExpanded());
        QCOMPARE(picker.GetValueText(nullptr), QString());
        int unknown = 99;
        QCOMPARE(picker.GetValueText(&unknown), U("Неизвестная"));

        // Enter on the bound model changes nothing; on another it writes the new type.
        Modals modals;
        modals.Then([](QWidget* m) {
            SaveShot(m, "model_picker");
            PressEnter(qobject_cast<CDlgModel*>(m)->Tree());
        });
        picker.SetValue(&type);
        QCOMPARE(picker.exec(), int(QDialog::Rejected));
        QCOMPARE(type, 26);
        modals.Then([](QWidget* m) {
            auto* p = qobject_cast<CDlgModel*>(m);
            p->Tree()->setCurrentItem(p->Tree()->topLevelItem(0));  // a category
            PressEnter(p->Tree());
            QVERIFY(p->isVisible());
            PickModel(m, 63);
        });
        QCOMPARE(picker.exec(), int(QDialog::Accepted));
        QCOMPARE(type, 63);
    }

    void theTestAnswerIsShownByItsThreeFields_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("info");
        QTest::newRow("working") << "0012\t1\tM" << U("Оборудование работает") << "M" << "0012";
        QTest::newRow("off") << "0012\t0\tM" << U("Оборудование выключено") << "M" << "0012";
        QTest::newRow("blank flag works") << "x\t 0 \tM" << U("Оборудование выключено") << "M" << "x";
    }

    void theTestAnswerIsShownByItsThreeFields() {
        QFETCH(QString, answer);
        QFETCH(QString, state);
        QFETCH(QString, model);
        QFETCH(QString, info);
        DeviceInfo d = ParseDeviceInfo(answer);
        QCOMPARE(d.working ? U("Оборудование работает") : U("Оборудование выключено"), state);
        QCOMPARE(d.model, model);
        QCOMPARE(d.info, info);
    }

    // The server answers EQ_UPDATE only once the device has finished the exchange it is in (a
    // register's card payment, waiting for the card). The page sends it from its worker: the window
    // goes on meanwhile, and closing the page gives the wait up instead of waiting for the device.
    void aPageClosedWhileTheServerFinishesAnUpdateDoesNotWaitForIt() {
        Fresh();
        const int eqId = AddRow({{"eqType", "11"}, {"mode", "1"}});
        auto released = std::make_shared<std::promise<void>>();
        std::shared_future<void> release = released->get_future().share();
        peer->SetResponder([release](const std::string& line) {
            if (line.rfind("EQ_UPDATE:", 0) == 0) {
                release.wait();
                return sim::Script{sim::SendBytes("OK:\r")};
            }
            return sim::ServerAnswer(line);
        });
        auto page = OpenPage();
        {
            Modals modals;
            modals.Then(AnswerYes);
            QVERIFY(page->OnDelete());
            QVERIFY(modals.Done());
        }
        QVERIFY(peer->WaitLines(1));
        QVERIFY(WaitFor([&] { return peer->LastLine() == Format("EQ_UPDATE:%d", eqId); }));
        QCOMPARE(page->PropertyList()->RowCount(), 0);
        // Should the close wait for the reply after all, the server answers after a while and the
        // test fails instead of hanging.
        std::atomic<bool> closed{false}, answeredFirst{false};
        std::thread server([&] {
            if (!WaitFor([&] { return closed.load(); }, std::chrono::seconds(20))) answeredFirst = true;
            released->set_value();
        });
        page.reset();
        closed = true;
        server.join();
        QVERIFY(!answeredFirst);
    }

    void aFailedTestShowsTheServersErrorAndNoResult() {
        Fresh();
        int eqId = AddRow({{"eqType", "11"}, {"mode", "1"}});
        peer->SetResponder([](const std::string& line) {
            if (line.rfind("GET_INFO:", 0) == 0) return sim::Script{sim::SendBytes(Ansi("ERROR:Нет связи с устройством\r"))};
            return sim::ServerAnswer(line);
        });
        auto page = OpenPage();
        Modals modals;
        modals.Then(ClickOk);
        page->OnTest();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts, QStringList{U("Нет связи с устройством")});
        QCOMPARE(peer->LastLine(), Format("GET_INFO:%d", eqId));
    }

    // The reason of a device found off comes from the server's log only for a serial row, is read
    // without an error box and within a bound, and a log that cannot be read leaves it out.
    void aTestThatFindsTheDeviceOffAddsTheLoggedReasonOfItsPort() {
        std::string longLine = "13.12.26 05:00:04 [Test]";
        for (int i = 0; i < 12; ++i) longLine += Ansi(" длинная строка журнала");
        const std::string portLines = Ansi("13.12.26 05:00:00 [КСА] Ошибка COM3: (0) No such file or directory\t\n"
                                           "13.12.26 05:00:01 [КСА] Ошибка COM30: (0) Permission denied\t\n"
                                           "13.12.26 05:00:02 [КСА] Ошибка открытия портa COM3.\t\n"
                                           "13.12.26 05:00:03 [Ravlen] Cервер загружен.\t\n");
        struct Case {
            const char* name;
            int iface;
            const char* flag;
            std::function<std::string(int chunk)> log;   // a chunk's answer, CR-less
            int logReads;                                  // GET_LOGFILE lines sent
            QString reason;
        };
        const Case cases[] = {
            {"port lines, COM30 not taken for COM3", 0, "0",
             [&](int n) { return n == 0 ? "OK:" + portLines : std::string("OK:"); }, 2,
             U("13.12.26 05:00:00 [КСА] Ошибка COM3: (0) No such file or directory\n"
               "13.12.26 05:00:02 [КСА] Ошибка открытия порт") + "a COM3."},
            {"no line names the port", 0, "0",
             [](int n) { return n == 0 ? std::string("OK:13.12.26 05:00:03 COM7 COM33\t\n") : std::string("OK:"); }, 2,
             QString()},
            {"log not readable", 0, "0", [](int) { return Ansi("ERROR:Ошибка открытия лог-файла"); }, 1, QString()},
            // A log that never ends is read no further than any real one can grow.
            {"endless log", 0, "0",
             [&](int n) { return "OK:" + (n == 0 ? portLines : Format("%s COM3 %d\t\n", longLine.c_str(), n)); }, 64,
             U("%1 COM3 62\n%1 COM3 63").arg(QString::fromStdString(Cp1251ToUtf8(longLine)))},
            {"working device", 0, "1", [&](int) { return "OK:" + portLines; }, 0, QString()},
            {"network device", 1, "0", [&](int) { return "OK:" + portLines; }, 0, QString()},
        };
        Fresh();
        for (const Case& c : cases) {
            QVERIFY(Exec(*conn, "DELETE FROM equipment"));
            AddRow({{"eqType", "11"}, {"mode", "1"}, {"interface", std::to_string(c.iface)}, {"portNumber", "COM3"}});
            peer->SetResponder([&c](const std::string& line) {
                if (line.rfind("GET_INFO:", 0) == 0) return sim::Script{sim::SendBytes(Format("OK:\t%s\tM\r", c.flag))};
                if (line.rfind("GET_LOGFILE:", 0) == 0)
                    return sim::Script{sim::SendBytes(c.log(std::atoi(line.c_str() + 12)) + "\r")};
                return sim::ServerAnswer(line);
            });
            const size_t before = peer->Lines().size();
            auto page = OpenPage();
            page->resize(1024, 768);
            Modals modals;
            QString reason;
            modals.Then([&](QWidget* m) {
                auto* test = qobject_cast<CDlgTest*>(m);
                if (!test) return;
                reason = test->ReasonText()->isVisible() ? test->ReasonText()->text() : QString();
                if (c.logReads == 64) SaveShot(m, "test_dialog_long_reason");
                test->accept();
            });
            page->OnTest();
            QVERIFY2(modals.Done(), c.name);
            QVERIFY2(modals.boxTexts.isEmpty(), c.name);
            QCOMPARE(reason, c.reason);
            int reads = 0;
            const std::vector<std::string> lines = peer->Lines();
            for (size_t i = before; i < lines.size(); ++i) reads += lines[i].rfind("GET_LOGFILE:", 0) == 0;
            QVERIFY2(reads == c.logReads, c.name);
        }
    }

    // ---------------------------------------------------------------- parameter dialogs

    void theKitchenPrinterDialogListsKitchenPrintersAndWritesSixFields() {
        Fresh();
        int reg = AddRow({{"eqType", "1"}, {"eqInfo", "5\t2\t0\t0\t9\t0"}});
        int p1 = AddRow({{"eqType", "28"}, {"mode", "5"}});
        AddRow({{"eqType", "28"}, {"mode", "4"}});       // a receipt printer, not for the kitchen
        AddRow({{"eqType", "17"}, {"mode", "5"}});       // another category
        int p2 = AddRow({{"eqType", "28"}, {"mode", "5"}});
        // The stored printer 5 is the second kitchen printer; 9 does not exist: it stays chosen.
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        auto dialog = CreateInfoDialog(rs, 0);
        auto* pos = dynamic_cast<CDlgEqInfoPos6200*>(dialog.get());
        QVERIFY(pos);
        QCOMPARE(pos->m_nPrinter[0], 5);
        QCOMPARE(int(pos->m_nDepartment[0]), 2);
        pos->OnInitDialog();
        QCOMPARE(pos->PrinterList(0)->count(), 3);
        QCOMPARE(pos->PrinterList(2)->count(), 4);
        QCOMPARE(pos->PrinterList(2)->currentText(), U("[ID = 9]"));
        QCOMPARE(pos->PrinterList(0)->itemText(0), U("[ID = 0] Не выбрано"));
        QCOMPARE(pos->PrinterList(0)->itemText(1), U("[ID = %1] ЧП \"Posiflex PP-7000\"").arg(p1));
        QCOMPARE(pos->PrinterList(0)->itemData(2).toInt(), p2);
        QCOMPARE(p2, 5);
        QCOMPARE(pos->PrinterList(0)->currentIndex(), 2);
        QCOMPARE(pos->PrinterList(1)->currentIndex(), 0);
        QCOMPARE(pos->DepartmentEdit(0)->text(), "2");
        pos->PrinterList(1)->setCurrentIndex(2);
        pos->DepartmentEdit(2)->setText("256");
        Modals modals;
        modals.Then(ClickOk);
        pos->OnSave();  // a department above 255 is refused, the dialog stays
        QVERIFY(modals.Done());
        QCOMPARE(rs.At(0, CTableEquipment::kEqInfo).s, std::string("5\t2\t0\t0\t9\t0"));
        pos->DepartmentEdit(2)->setText("7");
        pos->OnSave();
        QCOMPARE(rs.At(0, CTableEquipment::kEqInfo).s, Format("%d\t2\t%d\t0\t9\t7", p2, p2));
        QCOMPARE(rs.At(0, CTableEquipment::kEqId).i, (long long)reg);
    }

    void theRoundingCachingAndFolderDialogsReadAndWriteTheirFields() {
        Fresh();
        AddRow({{"eqType", "43"}, {"eqInfo", "1"}});
        AddRow({{"eqType", "46"}, {"eqInfo", ""}});
        AddRow({{"eqType", "41"}, {"interface", "0"}, {"eqInfo", "1\t0\t1"}});
        AddRow({{"eqType", "59"}, {"interface", "4"}, {"eqInfo", " \t/srv/export/ "}});
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        auto info = [&](int row) { return rs.At(row, CTableEquipment::kEqInfo).s; };

        auto ekr = CreateInfoDialog(rs, 0);
        auto* e = dynamic_cast<CDlgEqInfoEkr3110*>(ekr.get());
        QVERIFY(e);
        QCOMPARE(e->m_nRounding, 1);
        e->OnInitDialog();
        QVERIFY(e->OnButton()->isChecked());
        QCOMPARE(e->GetValueText(nullptr), U("Округление до 10 руб"));
        e->OffButton()->setChecked(true);
        e->OnSave();
        QCOMPARE(info(0), std::string());
        QCOMPARE(e->GetValueText(nullptr), U("Без округления"));

        auto orion = CreateInfoDialog(rs, 1);
        auto* o = dynamic_cast<CDlgEqInfoOrion*>(orion.get());
        QVERIFY(o);
        o->OnInitDialog();
        QCOMPARE(o->DigitsEdit()->text(), "0");
        QCOMPARE(o->RuleList()->currentText(), U("Матем."));
        o->RuleList()->setCurrentIndex(2);
        o->OnSave();
        QCOMPARE(info(1), std::string());  // no digits: no text, whatever the rule
        o->DigitsEdit()->setText("150");
        Modals modals;
        modals.Then(ClickOk);
        o->OnSave();
        QVERIFY(modals.Done());
        o->DigitsEdit()->setText("2");
        o->OnSave();
        QCOMPARE(info(1), std::string("2\t2"));
        QCOMPARE(o->GetValueText(nullptr), U("Округление до 100 руб. Вверх"));

        auto vm = CreateInfoDialog(rs, 2);
        auto* v = dynamic_cast<CDlgEqInfoVM8117*>(vm.get());
        QVERIFY(v);
        QCOMPARE(v->GetValueText(nullptr), U("Кеширование товаров (Потоковый TCP)"));
        v->OnInitDialog();  // a serial row: no stream protocol
        QVERIFY(!v->Box(2)->isEnabled());
        QVERIFY(!v->Box(2)->isChecked());
        v->Box(1)->setChecked(true);
        v->OnSave();
        QCOMPARE(info(2), std::string("1\t1\t0"));
        QCOMPARE(v->GetValueText(nullptr), U("Кеширование товаров и клиентов"));

        auto anker = CreateInfoDialog(rs, 3);
        auto* a = dynamic_cast<CDlgEqInfoFolders*>(anker.get());
        QVERIFY(a);
        // By position, as the server reads them: the blank export folder keeps its place.
        QCOMPARE(a->m_folders, (std::vector<QString>{" ", "/srv/export/ "}));
        CEqRowDialog::SetFileChooser([](QWidget*, const QString&, const QString&) { return QString("/srv/in/goods.dbf"); });
        a->OnInitDialog();
        a->OnBrowse(1);
        CEqRowDialog::SetFileChooser(nullptr);
        QCOMPARE(a->FolderEdit(1)->text(), "/srv/in/");
        a->FolderEdit(0)->setText(QString(260, 'x'));  // more than the column holds: refused
        modals.Then(ClickOk);
        a->OnSave();
        QVERIFY(modals.Done());
        QCOMPARE(info(3), std::string(" \t/srv/export/ "));
        a->FolderEdit(0)->setText("/srv/out/");
        a->OnSave();
        QCOMPARE(info(3), std::string("/srv/out/\t/srv/in/"));
    }

    // ---------------------------------------------------------------- label printers

    void theLabelPrinterTextKeepsItsFieldsInPlace_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("layout");
        QTest::addColumn<QString>("text1");
        QTest::addColumn<QString>("text2");
        QTest::addColumn<QString>("printer");
        QTest::newRow("empty") << "" << 0 << "" << "" << "";
        QTest::newRow("all four") << "30\tA\tB\tLabelQueue" << 30 << "A" << "B" << "LabelQueue";
        QTest::newRow("empty text 1") << "-1\t\tB\tQ" << -1 << "" << "B" << "Q";
        QTest::newRow("both texts empty") << "25\t\t\tQ" << 25 << "" << "" << "Q";
        QTest::newRow("no printer") << "40\tA\tB\t" << 40 << "A" << "B" << "";
        QTest::newRow("empty layout") << "\tA\tB\tQ" << 0 << "A" << "B" << "Q";
        QTest::newRow("layout no number") << "7x\tA\tB\tQ" << LabelPrinterInfo::kUnread << "A" << "B" << "Q";
        QTest::newRow("queue with a TAB") << "30\t\t\tQ\tR" << 30 << "" << "" << "Q\tR";
    }

    void theLabelPrinterTextKeepsItsFieldsInPlace() {
        QFETCH(QString, text);
        QFETCH(int, layout);
        QFETCH(QString, text1);
        QFETCH(QString, text2);
        QFETCH(QString, printer);
        LabelPrinterInfo info;
        ReadLabelPrinterInfo(text, info);
        QCOMPARE(info.layout, layout);
        QCOMPARE(info.text1, text1);
        QCOMPARE(info.text2, text2);
        QCOMPARE(info.printer, printer);
    }

    void theLabelDialogsOfferTheModelsLayoutsAndShareTheParameterText() {
        Fresh();
        AddRow({{"eqType", "26"}, {"eqInfo", ""}});
        AddRow({{"eqType", "27"}, {"eqInfo", "40\tA\tB\tQ"}});
        AddRow({{"eqType", "68"}, {"eqInfo", "-1\t\t\tQ"}, {"interface", "6"}});
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();

        auto zebra = CreateInfoDialog(rs, 0);
        auto* z = dynamic_cast<CDlgEqInfoEtiketka*>(zebra.get());
        QVERIFY(z);
        z->show();
        QCOMPARE(z->LayoutList()->count(), 3);
        QCOMPARE(z->LayoutList()->currentIndex(), -1);
        QVERIFY(!z->FormatButton()->isVisible());
        z->LayoutList()->setCurrentIndex(2);  // "Произвольная"
        QVERIFY(z->FormatButton()->isVisible());
        z->LayoutList()->setCurrentIndex(1);
        QVERIFY(!z->FormatButton()->isVisible());
        z->LayoutList()->setCurrentIndex(-1);
        z->Text1()->setText(U("  Цена за кг  "));
        SaveShot(z, "label_layout");
        z->OnSave();
        // The list back at no choice, as it opened: the layout stays as the server reads the empty
        // text (0), never the free layout (-1) nobody chose.
        QCOMPARE(rs.At(0, CTableEquipment::kEqInfo).s, Ansi("0\tЦена за кг\t\t"));
        QVERIFY(rs.At(0, CTableEquipment::kEqData).null);  // the editor was never opened

        auto toshiba = CreateInfoDialog(rs, 1);
        auto* t = dynamic_cast<CDlgEqInfoEtiketka*>(toshiba.get());
        t->OnInitDialog();
        QCOMPARE(t->LayoutList()->count(), 4);
        QCOMPARE(t->LayoutList()->currentText(), U("Размер 58x40"));
        QVERIFY(t->LayoutList()->findText(U("Произвольная")) < 0);

        auto godex = CreateInfoDialog(rs, 2);
        auto* g = dynamic_cast<CDlgEqInfoEtiketka*>(godex.get());
        g->show();
        QCOMPARE(g->LayoutList()->count(), 1);
        QVERIFY(g->FormatButton()->isVisible());

        // The queue dialog keeps layout and texts as it read them; the item shows the queue.
        auto driver = CreateDriverDialog(rs, 2);
        QVERIFY(driver);
        auto* d = dynamic_cast<CDlgEqDriverZebra*>(driver.get());
        d->OnInitDialog();
        QCOMPARE(d->windowTitle(), U("ПШК \"Godex (EZPL)\""));
        QCOMPARE(d->PrinterList()->currentText(), "Q");  // kept while no print server lists it
        QVERIFY(!CreateDriverDialog(rs, 99));
    }

    // The label printer's settings are stored as fields joined by TAB: a text line refuses a TAB
    // pasted into it, by name, so the fields after it keep their places (before, "Верх\tA\tB"
    // in line 1 pushed line 2 and the queue out); a Tab pressed moves on. Typed key by key.
    void aLabelPrinterTextLineTakesNoTab() {
        Fresh();
        AddRow({{"eqType", "26"}, {"eqInfo", Ansi("25\tЦена за 1 кг\tГоден 5 суток при +2..+6 °C\tLabelQueue")}});
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        auto dialog = CreateInfoDialog(rs, 0);
        auto* z = dynamic_cast<CDlgEqInfoEtiketka*>(dialog.get());
        QVERIFY(z);
        z->show();
        QApplication::setActiveWindow(z);
        QLineEdit* line = z->Text1();
        line->setFocus();
        line->selectAll();
        QTest::keyClick(line, Qt::Key_Delete);
        TypeText(line, U("Верх"));
        QTest::keyClick(line, Qt::Key_Tab);
        QCOMPARE(line->text(), U("Верх"));
        line->setFocus();
        line->end(false);
        QToolTip::hideText();
        QApplication::clipboard()->setText(U("Верх\tA\tB"));
        QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(),
                 U("Поле «1 Нижняя строка текста этикетки»: Символ TAB (табуляция) нельзя сохранить в однострочном поле."));
        QCOMPARE(line->text(), U("Верх"));
        SaveShot(GrabWithTip(z), "label_text_line_tab_refused");
        z->OnSave();
        QCOMPARE(rs.At(0, CTableEquipment::kEqInfo).s, Ansi("25\tВерх\tГоден 5 суток при +2..+6 °C\tLabelQueue"));
    }

    // The two bottom lines of the label text take 30 characters each on every label printer,
    // layout and template: the printer lays them out and cuts what its field cannot hold (layout
    // 25 prints the first in 22 characters, a template field in its width), so the dialog refuses
    // none of them. Typed key by key, stored whole.
    void aLabelBottomLineOfThirtyCharactersIsTakenOnEveryLayout_data() { AddBackendRows(); }
    void aLabelBottomLineOfThirtyCharactersIsTakenOnEveryLayout() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        Fresh(b);
        const QString text1 = U("Магазин «Продукты» ул. Мира 12"), text2 = U("Цена за 1 кг с НДС, руб. — опт");
        QCOMPARE(text1.size(), 30);
        QCOMPARE(text2.size(), 30);
        struct Case {
            const char* type;
            const char* layout;
            std::string tpl;
        };
        const Case cases[] = {
            {"26", "25", ""},
            {"63", "25", ""},
            {"26", "30", ""},
            {"63", "30", ""},
            {"26", "-1", "A8,167,0,2,1,1,N,{FOOTER2,-12}\nA8,190,0,2,1,1,N,{footer1,5}\n"},
            {"63", "-1", "A8,167,0,2,1,1,N,{footer1,-22}\n"},
            {"27", "30", ""},
            {"27", "60", ""},
            {"68", "-1", "AD,20,10,1,1,0,0,[footer1,10][cr][lf]AD,20,40,1,1,0,0,[footer2,-3][cr][lf]"},
        };
        for (const Case& c : cases) {
            const int eqId = AddRow({{"eqType", c.type}, {"interface", "6"},
                                     {"eqInfo", std::string(c.layout) + "\tA\tB\tQ"}});
            if (!c.tpl.empty()) {
                const std::string hex = QByteArray::fromStdString(c.tpl).toHex().toStdString();
                QVERIFY(Exec(*conn, Format(b == SqlBackend::PostgreSql ? "UPDATE equipment SET eqData = '\\x%s'::bytea WHERE eqId = %d"
                                                                        : "UPDATE equipment SET eqData = X'%s' WHERE eqId = %d",
                                           hex.c_str(), eqId)));
            }
        }
        CMainFrame frame(*app);
        frame.show();
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        for (int row = 0; row < int(std::size(cases)); ++row) {
            const Case& c = cases[row];
            const QByteArray what = QString("type %1 layout %2").arg(c.type, c.layout).toUtf8();
            auto dialog = CreateInfoDialog(rs, row);
            auto* z = dynamic_cast<CDlgEqInfoEtiketka*>(dialog.get());
            QVERIFY2(z, what);
            z->OnInitDialog();
            z->show();
            QApplication::setActiveWindow(z);
            for (const auto& [line, text] : {std::pair{z->Text1(), text1}, std::pair{z->Text2(), text2}}) {
                line->setFocus();
                line->selectAll();
                QTest::keyClick(line, Qt::Key_Delete);
                TypeText(line, text);
                QVERIFY2(line->text() == text, what);
            }
            if (row == 0) SaveShotsOver(&frame, z, "label_bottom_lines_30");
            Modals modals;
            modals.Then(Unexpected);   // a refusal would be a box
            z->OkButton()->click();
            QCOMPARE(modals.boxTexts, QStringList());
            QVERIFY2(!z->isVisible(), what);
            QVERIFY2(rs.At(row, CTableEquipment::kEqInfo).s == std::string(c.layout) + "\t" +
                                                                     Utf8ToCp1251(text1.toStdString()) + "\t" +
                                                                     Utf8ToCp1251(text2.toStdString()) + "\tQ",
                     what);
        }
    }

    void theQueueListComesFromThePrintServer() {
        if (!PrivatePrintServer::Available()) QSKIP("no cupsd");
        Fresh();
        PrivatePrintServer cups;
        QVERIFY2(cups.Start(), cups.Log().c_str());
        AddRow({{"eqType", "26"}, {"interface", "6"}, {"eqInfo", "25\tA\t\t"}});
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        auto driver = CreateDriverDialog(rs, 0);
        auto* d = dynamic_cast<CDlgEqDriverZebra*>(driver.get());
        d->show();
        QVERIFY(d->PrinterList()->findText("LabelQueue") >= 0);
        QVERIFY(d->PrinterList()->findText("StoppedQueue") >= 0);
        d->PrinterList()->setCurrentIndex(d->PrinterList()->findText("LabelQueue"));
        SaveShot(d, "label_queue");
        d->OnSave();
        QCOMPARE(rs.At(0, CTableEquipment::kEqInfo).s, std::string("25\tA\t\tLabelQueue"));
        QCOMPARE(d->GetValueText(nullptr), "LabelQueue");
    }

    void aLabelTemplateGoesToAFileAndComesBackAndIntoTheRow() {
        Fresh();
        AddRow({{"eqType", "26"}, {"eqInfo", "-1\t\t\t"}});
        CTableEquipment rs(*app->Database(), ServerId());
        rs.Open();
        auto dialog = CreateInfoDialog(rs, 0);
        auto* z = dynamic_cast<CDlgEqInfoEtiketka*>(dialog.get());
        QVERIFY(z);
        z->OnInitDialog();
        const QString path = QString::fromStdString(root->Path() + "/label.txt");
        const QString text = U("N\nA10,10,0,3,1,1,N,\"pluname1\"\nA10,40,0,3,1,1,N,\"Цена: price\"\nP1\n");

        Modals modals;
        modals.Then([&](QWidget* m) {
            auto* editor = qobject_cast<CDlgEqDataEtiketka*>(m);
            QVERIFY(editor);
            editor->Edit()->setPlainText(text);
            SaveShot(editor, "label_template");
            CDlgEqDataEtiketka::SetFileChooser([&](QWidget*, bool save) { return save ? path : QString(); });
            editor->OnToFile();
            editor->Edit()->setPlainText("changed");
            CDlgEqDataEtiketka::SetFileChooser([&](QWidget*, bool save) { return save ? QString() : path; });
            editor->OnFromFile();
            CDlgEqDataEtiketka::SetFileChooser(nullptr);
            editor->reject();  // closing keeps the text
        });
        z->OnEditTemplate();
        QVERIFY(modals.Done());
        QCOMPARE(z->m_strTemplate, text);
        std::ifstream in(path.toStdString(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        QCOMPARE(bytes, Utf8ToCp1251(text.toStdString()));  // 8-bit, no terminator

        z->LayoutList()->setCurrentIndex(2);
        z->OnSave();
        const FieldValue& data = rs.At(0, CTableEquipment::kEqData);
        QVERIFY(!data.null);
        QCOMPARE(std::string(data.bin.begin(), data.bin.end()), bytes);

        // An emptied template makes the column NULL; a file longer than the column is cut, and
        // the menu command says so.
        modals.Then([&](QWidget* m) {
            auto* editor = qobject_cast<CDlgEqDataEtiketka*>(m);
            QCOMPARE(editor->Edit()->toPlainText(), text);  // the stored template
            editor->Edit()->clear();
            editor->reject();
        });
        z->OnEditTemplate();
        z->OnSave();
        QVERIFY(rs.At(0, CTableEquipment::kEqData).null);

        std::ofstream(path.toStdString(), std::ios::binary) << std::string(200000, 'Z');
        CDlgEqDataEtiketka editor;
        QVERIFY(editor.LoadFromFile(path));
        QCOMPARE(editor.m_strTemplate.size(), 131072);
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        CDlgEqDataEtiketka::SetFileChooser([&](QWidget*, bool) { return path; });
        editor.OnFromFile();
        CDlgEqDataEtiketka::SetFileChooser(nullptr);
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Файл длиннее 131072 символов: загружено только его начало."));
        QCOMPARE(editor.Edit()->toPlainText().size(), 131072);
        QVERIFY(!editor.LoadFromFile(path + ".missing"));
        QCOMPARE(editor.m_strTemplate.size(), 131072);
    }

    // A label printer's settings item opened, its template editor opened and closed, OK and
    // Применить with nothing typed: the template another program stored with CR LF line ends
    // (and a no-break space) keeps its bytes. Edited, it keeps its line ends; both databases.
    void theTemplateEditorGivesBackTheTemplateItWasGiven_data() { AddBackendRows(); }
    void theTemplateEditorGivesBackTheTemplateItWasGiven() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        Fresh(b);
        const std::string tpl = Ansi("^Q30,3\r\n^W58\r\n^H10\r\n^L\r\nAD,20,10,1,1,0,0,[pluname1,0]\r\n"
                                     "AD,20,40,1,1,0,0,[pluname2,0]\r\nAE,20,90,1,1,0,0,Цена:\u00A0[price] руб.\r\n"
                                     "BQ,20,140,2,5,60,0,1,[plu]\r\nE\r\n");
        const int eqId = AddRow({{"eqType", "68"}, {"interface", "6"}, {"eqInfo", "-1\t\t\tGodexQueue"}});
        const auto hex = [](const std::string& bytes) { return QByteArray::fromStdString(bytes).toHex().toStdString(); };
        QVERIFY(Exec(*conn, Format(b == SqlBackend::PostgreSql ? "UPDATE equipment SET eqData = '\\x%s'::bytea WHERE eqId = %d"
                                                                : "UPDATE equipment SET eqData = X'%s' WHERE eqId = %d",
                                   hex(tpl).c_str(), eqId)));
        const auto stored = [&] {
            return QString::fromStdString(QueryText(*conn, Format(b == SqlBackend::PostgreSql
                                                                      ? "SELECT encode(eqData, 'hex') FROM equipment WHERE eqId = %d"
                                                                      : "SELECT hex(eqData) FROM equipment WHERE eqId = %d",
                                                                  eqId)))
                .toLower()
                .toStdString();
        };
        auto page = OpenPage();
        QCOMPARE(page->RowBuffer().eqId, eqId);
        // The settings item, Формат, the editor as `inEditor` leaves it, Esc, OK, Применить.
        const auto throughTheEditor = [&](const std::function<void(QPlainTextEdit*)>& inEditor) {
            ModalAnswerer modals;
            ThroughTheLabelDialog(*page, modals, [](CDlgEqInfoEtiketka*) {}, inEditor);
            page->ApplyButton()->click();
            QTest::qWait(50);
            QCOMPARE(modals.Answered(), 2);
        };
        throughTheEditor([&](QPlainTextEdit* edit) {
            QCOMPARE(edit->toPlainText().count(u'\r'), 0);
            SaveShotsOver(page.get(), edit->window(), "label_template_crlf");
        });
        QCOMPARE(stored(), hex(tpl));
        // A line typed at the end: the lines keep their CR LF, the Cyrillic typed per character.
        throughTheEditor([](QPlainTextEdit* edit) {
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_End, Qt::ControlModifier);
            TypeText(edit, U("P1 ; печать"));
        });
        QCOMPARE(stored(), hex(tpl + Ansi("P1 ; печать")));
        QCOMPARE(QueryText(*conn, Format("SELECT eqInfo FROM equipment WHERE eqId = %d", eqId)),
                 std::string("-1\t\t\tGodexQueue"));
    }

    // A bottom line of the label text stored longer than the dialog's 30 characters (by another
    // program) is shown whole, and a change of the layout writes it back whole with the other
    // line's blanks as stored. Screenshots of the dialog over the page at both screen sizes.
    void aLongLabelLineIsShownWholeAndKeptWhenTheLayoutChanges() {
        Fresh();
        const std::string line1 = Ansi("Сделано в Вологде, ГОСТ 32261-2013 сливочное");   // 44 characters
        const std::string line2 = Ansi(" Хранить при +2..+6 °C ");
        const int eqId = AddRow({{"eqType", "26"}, {"eqInfo", "25\t" + line1 + "\t" + line2 + "\t"}});
        CMainFrame frame(*app);
        CDlgEquipment* page = ShowPage(frame);
        QVERIFY(page);
        QCOMPARE(page->RowBuffer().eqId, eqId);
        CPropListItem* item = page->FindProperty(U("Дополнительно"));
        QVERIFY(item);
        QString shown;
        ModalAnswerer modals;
        modals.Then([&](QWidget* m) {
            auto* dlg = qobject_cast<CDlgEqInfoEtiketka*>(m);
            if (!dlg) return Unexpected(m);
            shown = dlg->Text1()->text();
            SaveShotsOver(&frame, dlg, "label_long_line");
            QApplication::setActiveWindow(dlg);
            dlg->LayoutList()->setFocus();
            // The list opened from the keyboard, the next size chosen: "Размер 58x30".
            QTest::keyClick(dlg->LayoutList(), Qt::Key_Down, Qt::AltModifier);
            QAbstractItemView* choices = dlg->LayoutList()->view();
            QTRY_VERIFY(choices->isVisible());
            QTest::keyClick(choices, Qt::Key_Down);
            QTest::keyClick(choices, Qt::Key_Return);
            QCOMPARE(dlg->LayoutList()->currentText(), U("Размер 58x30"));
            dlg->OkButton()->click();

        });
        modals.Then([](QWidget* m) { Unexpected(m); });
        page->PropertyList()->setCurrentRow(item->m_nPosition);
        page->PropertyList()->BeginEdit(item->m_nPosition);
        QTRY_COMPARE(modals.Answered(), 1);
        QCOMPARE(shown, QString::fromStdString(Cp1251ToUtf8(line1)));
        QCoreApplication::processEvents();   // the list's change notice
        QVERIFY(page->HasPendingEdits());
        page->ApplyButton()->click();
        QTest::qWait(50);
        QCOMPARE(modals.Answered(), 1);
        QCOMPARE(QString::fromStdString(Cp1251ToUtf8(QueryText(*conn, Format("SELECT eqInfo FROM equipment WHERE eqId = %d", eqId)))),
                 QString::fromStdString(Cp1251ToUtf8("30\t" + line1 + "\t" + line2 + "\t")));
    }

    // ---------------------------------------------------------------- with the real server

    void aRegisterAddedConfiguredAndAppliedIsServedByTheRunningServer() {
        app.reset();
        conn.reset();
        AmsInstall ams;
        ServerInstall& install = ams.install;
        QVERIFY2(install.Ready(), install.Why().c_str());
        auto server = install.StartAndWait();
        QVERIFY2(server, install.LogFile().c_str());
        StartManager();
        auto page = OpenPage();

        Modals modals;
        modals.Then([](QWidget* m) { PickModel(m, 11); });
        QVERIFY(page->OnAdd());
        int eqId = page->RowBuffer().eqId;
        QVERIFY(eqId > 0);
        SetProperty(*page, "Порт", "COM4");
        SetProperty(*page, "Сетевой номер", "9");
        SetProperty(*page, "Примечание", U("касса 1"));
        SaveShot(page.get(), "page_ams_configured");
        page->OnApply();
        page->WaitForServerUpdates();

        // The server built the device from the applied row and reaches the register.
        std::string reply;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return app->Link().Execute(Format("GET_INFO:%d\r", eqId), reply, false) &&
                       reply.rfind("87654321\t1\t", 0) == 0;
            },
            20000));

        modals.Then([](QWidget* m) {
            auto* test = qobject_cast<CDlgTest*>(m);
            QVERIFY(test);
            QCOMPARE(test->StateEdit()->text(), U("Оборудование работает"));
            QCOMPARE(test->ModelEdit()->text(), U("КСА \"АМС-100Ф\""));
            QCOMPARE(test->InfoEdit()->text(), "87654321");
            SaveShot(m, "test_dialog");
            test->accept();
        });
        page->OnTest();
        QVERIFY(modals.Done());
        SaveShot(page.get(), "page_ams_applied");
        page.reset();
        app.reset();
        server->Signal(SIGTERM);
        QCOMPARE(server->Wait(20s), 0);
    }

    // A register whose port cannot be opened is off, and the test tells why as the server logged
    // it; the working one beside it shows no reason.
    void aTestOfADeviceWhosePortCannotBeOpenedShowsThePortsReason() {
        app.reset();
        conn.reset();
        AmsInstall ams;
        ServerInstall& install = ams.install;
        QVERIFY2(install.Ready(), install.Why().c_str());
        QVERIFY(install.MapSerialPort("COM17", ams.home.Path() + "/no-such-tty"));
        QVERIFY(install.AddEquipment({.eqId = 3, .eqType = 11, .version = 2, .mode = 1, .netNumber = 9, .portNumber = "COM4"}));
        QVERIFY(install.AddEquipment({.eqId = 7, .eqType = 11, .version = 2, .mode = 1, .netNumber = 9, .portNumber = "COM17"}));
        auto server = install.StartAndWait();
        QVERIFY2(server, install.LogFile().c_str());
        // A line about another port that merely starts with this one's name is no reason of it.
        std::ofstream(install.LogFile(), std::ios::app) << "01.01.2026 00:00:00 [Test] COM170 gone\r\n";
        StartManager();
        std::string reply;
        QVERIFY(QTest::qWaitFor(
            [&] { return app->Link().Execute("GET_INFO:3\r", reply, false) && reply.rfind("87654321\t1\t", 0) == 0; },
            20000));

        struct Case {
            int eqId;
            const char* state;
            QStringList reason;   // what the reason shows, line by line without time stamps
        };
        const Case cases[] = {
            {7, "Оборудование выключено",
             {U("[АМС-100Ф ()] Ошибка COM17: (2) No such file or directory"),
              U("[АМС-100Ф ()] Ошибка открытия порт") + "a COM17."}},
            {3, "Оборудование работает", {}},
        };
        for (const Case& c : cases) {
            for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
                auto page = OpenPage();
                page->resize(size);
                CTableEquipment* rs = page->Rowset();
                int row = 0;
                while (row < page->Grid()->ItemCount() && rs->At(row, CTableEquipment::kEqId).i != c.eqId) ++row;
                page->Grid()->SelectRow(row);
                Modals modals;
                QString state, model;
                QStringList shown;
                bool visible = false, whole = false;
                modals.Then([&](QWidget* m) {
                    auto* test = qobject_cast<CDlgTest*>(m);
                    if (!test) return;
                    state = test->StateEdit()->text();
                    model = test->ModelEdit()->text();
                    for (const QString& line : test->ReasonText()->text().split('\n', Qt::SkipEmptyParts))
                        shown << line.section(' ', 2);
                    visible = test->ReasonText()->isVisible();
                    whole = !visible || test->ReasonText()->geometry().bottom() < test->ModelEdit()->geometry().top();
                    SaveShot(m, QString("test_dialog_eq%1_%2").arg(c.eqId).arg(size.width()));
                    test->accept();
                });
                page->OnTest();
                QVERIFY(modals.Done());
                QCOMPARE(state, U(c.state));
                QCOMPARE(model, U("КСА \"АМС-100Ф\""));
                QCOMPARE(shown, c.reason);
                QCOMPARE(visible, !c.reason.isEmpty());
                QVERIFY(whole);   // every reason line stands whole above the model
                QVERIFY(modals.boxTexts.isEmpty());
            }
        }
        app.reset();
        server->Signal(SIGTERM);
        QCOMPARE(server->Wait(20s), 0);
    }

    // Zebra, Argox and Godex rows set to "Произвольная" in the label dialog, a template typed in
    // its editor, OK, Применить: the running server makes each device from the row as stored (-1
    // for the free layout) and PRINT_LABEL prints the template with the label's values. Before,
    // the server refused -1 on Zebra and Argox and knew no such device. Both databases.
    void aFreeLayoutSetInTheLabelDialogPrintsTheTemplateThroughTheServer_data() { AddBackendRows(); }
    void aFreeLayoutSetInTheLabelDialogPrintsTheTemplateThroughTheServer() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        app.reset();
        conn.reset();
        ServerInstall install{b};
        QVERIFY2(install.Ready(), install.Why().c_str());
        TempDir home;
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.Path()));
        PrivatePrintServer queues;
        const bool godex = PrivatePrintServer::Available() && queues.Start();
        if (!godex) qWarning("no print server: the Godex row is left out");

        // Zebra and Argox on port files, Godex on a print queue; the dialogs keep the device name.
        struct Printer {
            int eqId, eqType;
            std::string device;
            QStringList lines;   // the template, line by line as typed
        };
        const QStringList epl = {"q400", "A10,10,0,3,1,1,N,{pluname1,-12}", "B10,70,0,E30,2,2,60,B,{plu,12}", ""};
        std::vector<Printer> printers = {{1, 26, home.Path() + "/zebra", epl}, {2, 63, home.Path() + "/argox", epl}};
        if (godex)
            printers.push_back({3, 68, queues.Uri("LabelQueue"),
                                {"^Q30,3[cr][lf]^W58[cr][lf]AD,20,10,1,1,0,0,[pluname1,-12][cr][lf]",
                                 "BQ,20,140,2,5,60,0,1,[plu,12][cr][lf]^C[q][cr][lf]E[cr][lf]"}});
        for (const Printer& p : printers) {
            if (p.eqType != 68) WriteFile(p.device, "");
            QVERIFY(install.AddEquipment({.eqId = p.eqId, .eqType = p.eqType, .mode = 3, .interface = 6,
                                          .eqInfo = "30\t\t\t" + p.device}));
        }
        auto server = install.StartAndWait();
        QVERIFY2(server, install.LogFile().c_str());
        StartManager();
        auto page = OpenPage();
        CTableEquipment* rs = page->Rowset();
        for (const Printer& p : printers) {
            const QByteArray what = QByteArray::number(p.eqType);
            int row = 0;
            while (row < page->Grid()->ItemCount() && rs->At(row, CTableEquipment::kEqId).i != p.eqId) ++row;
            page->Grid()->SelectRow(row);
            QCOMPARE(page->RowBuffer().eqId, p.eqId);
            ModalAnswerer modals;
            ThroughTheLabelDialog(
                *page, modals,
                [&](CDlgEqInfoEtiketka* dlg) {
                    dlg->LayoutList()->setCurrentIndex(dlg->LayoutList()->findText(U("Произвольная")));
                    QVERIFY2(dlg->FormatButton()->isVisible(), what);
                    if (p.eqId == 1) SaveShotsOver(page.get(), dlg, "label_free_layout_zebra");
                },
                [&](QPlainTextEdit* edit) {
                    edit->setFocus();
                    for (int i = 0; i < p.lines.size(); ++i) {
                        if (i) QTest::keyClick(edit, Qt::Key_Return);
                        TypeText(edit, p.lines[i]);
                    }
                });
            page->ApplyButton()->click();
            page->WaitForServerUpdates();
            QCOMPARE(modals.Answered(), 2);
            QCOMPARE(QueryText(install.Db().Db(), Format("SELECT eqInfo FROM equipment WHERE eqId = %d", p.eqId)),
                     std::string("-1\t\t\t") + p.device);
        }

        LineClient client(install.Port());
        const std::string name = Ansi("Кефир 3,2%"), padded = name + "  ";
        for (const Printer& p : printers) {
            const QByteArray what = QByteArray::number(p.eqType);
            QVERIFY(install.Db().Exec(Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q, bDate) VALUES"
                                             " (%d, 1, '460123456789', '%s', 75, 2, NULL)",
                                             p.eqId, name.c_str())));
            // The device is made anew after Применить: its command may come a moment later.
            std::string reply;
            QVERIFY(QTest::qWaitFor([&] { return (reply = client.Command(Format("PRINT_LABEL:%d", p.eqId))) !=
                                                 Ansi("ERROR:Оборудование ") + std::to_string(p.eqId) +
                                                     Ansi(" неизвестно."); },
                                    20000));
            QVERIFY2(reply == "OK:", (what + " " + QByteArray::fromStdString(Cp1251ToUtf8(reply))).constData());
            QCOMPARE(install.Db().Count(Format("SELECT COUNT(*) FROM label WHERE eqId = %d", p.eqId)), 0L);
            if (p.eqType == 68) {
                std::vector<std::string> jobs;
                QVERIFY(QTest::qWaitFor([&] { return (jobs = queues.Jobs()).size() == 1; }, ScaledMs(10000)));
                QCOMPARE(jobs[0], "^Q30,3\r\n^W58\r\nAD,20,10,1,1,0,0," + Cp1251ToCp866(padded) +
                                      std::string("\r\nBQ,20,140,2,5,60,0,1,460123456789\r\n^C2\r\nE\r\n"));
            } else {
                QCOMPARE(ReadFile(p.device), "\nN\neR0,0\nI8,C,001\nrY\nJF\nWY\nS4\nD07\nR000,000\nZT\nUN\nq400\n"
                                             "A10,10,0,3,1,1,N,\"" + padded +
                                                 std::string("\"\nB10,70,0,E30,2,2,60,B,\"460123456789\"\nP2\n"));
            }
        }
        page.reset();
        app.reset();
        server->Signal(SIGTERM);
        QCOMPARE(server->Wait(20s), 0);
    }

    // A row another program wrote that the server refused (a Касби's network number of 100, of
    // which its frames carry two digits): Тест says the server's reason, not only that there was
    // no information.
    void aTestOfARowTheServerRefusedSaysTheServersReason() {
        app.reset();
        conn.reset();
        AmsInstall ams;
        ServerInstall& install = ams.install;
        QVERIFY2(install.Ready(), install.Why().c_str());
        QVERIFY(install.AddEquipment({.eqId = 4, .eqType = 40, .mode = 1, .netNumber = 100, .portNumber = "COM4"}));
        auto server = install.StartAndWait();
        QVERIFY2(server, install.LogFile().c_str());
        StartManager();
        auto page = OpenPage();
        page->resize(1024, 768);
        QString text;
        Modals modals;
        modals.Then([&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            if (!box) return;
            text = box->text();
            SaveShotsOver(page.get(), m, "test_refused_row");
            box->done(QMessageBox::Ok);
        });
        page->OnTest();
        QVERIFY(modals.Done());
        QCOMPARE(text, U("Ошибка получения информации об устройстве 4. Оборудование 4 не подключено. Недопустимое "
                         "значение параметра \"Сетевой номер\": \"100\", допустимо целое число от 0 до 99"));
        page.reset();
        app.reset();
        server->Signal(SIGTERM);
        QCOMPARE(server->Wait(20s), 0);
    }

    void cleanup() {
        app.reset();
        conn.reset();
        peer.reset();
    }

    // The net number's edit tells a key it does not take (a fourth digit, a sign, a letter) at
    // once with the field's message after the row's name, and an emptied number is refused as the
    // dialogs refuse an empty field: the row keeps its number, on either database.
    void theNetNumberTellsWhatItDoesNotTakeAndRefusesAnEmptyNumber_data() { AddBackendRows(); }
    void theNetNumberTellsWhatItDoesNotTakeAndRefusesAnEmptyNumber() {
        QFETCH(int, backend);
        QREQUIRE_BACKEND(static_cast<SqlBackend>(backend));
        Fresh(static_cast<SqlBackend>(backend));
        const int eqId = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"mode", "1"}, {"version", "2"},
                                 {"baudRate", "9600"}, {"dataBit", "8"}, {"netNumber", "5"}});
        auto page = OpenPage();
        CPropListBox* list = page->PropertyList();
        CPropListItem* net = page->FindProperty(U("Сетевой номер"));
        QVERIFY(net);
        list->setCurrentRow(net->m_nPosition);
        list->BeginEdit(net->m_nPosition);
        QLineEdit* edit = list->EditBox();
        QVERIFY(edit->isVisible());
        const QString message = U("В поле «Сетевой номер» введите целое число от 0 до 255.");
        for (const char* typed : {"1000", "-", "a"}) {
            edit->selectAll();
            QToolTip::hideText();
            TypeText(edit, U(typed));
            QVERIFY2(QToolTip::isVisible(), typed);
            QCOMPARE(QToolTip::text(), message);
        }
        QCOMPARE(edit->text(), U("100"));
        SaveShot(page.get(), "net_number_told");
        Modals modals;
        modals.Then(ClickOk);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClick(edit, Qt::Key_Return);
        QCoreApplication::processEvents();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts, QStringList{U("В поле «Сетевой номер» введите целое число от 0 до 255.")});   // the box names the row
        QVERIFY(edit->isVisible());
        QCOMPARE(int(page->RowBuffer().netNumber), 5);   // not 0
        QVERIFY(!page->ApplyButton()->isEnabled());
        TypeText(edit, U("7"));
        QTest::keyClick(edit, Qt::Key_Return);
        QCoreApplication::processEvents();
        page->OnApply();
        QCOMPARE(QueryText(*conn, Format("SELECT netNumber FROM equipment WHERE eqId = %d", eqId)), std::string("7"));
        QCOMPARE(modals.boxTexts.size(), 1);
    }

    // ---------------------------------------------------------------- another workplace

    // Применить on a row another workplace deleted while it was being changed: told as the lists
    // tell it, the change dropped, the list read again with the next row shown, the navigation
    // given back, and the page goes on.
    void applyOnARowDeletedElsewhereTellsItAndLeavesThePageUsable_data() { AddBackendRows(); }
    void applyOnARowDeletedElsewhereTellsItAndLeavesThePageUsable() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        Fresh(b);
        const int first = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"prim", "one"}, {"mode", "1"},
                                  {"version", "2"}, {"baudRate", "9600"}, {"dataBit", "8"}});
        const int second = AddRow({{"eqType", "2"}, {"portNumber", "COM2"}, {"prim", "two"}, {"mode", "1"},
                                   {"baudRate", "9600"}, {"dataBit", "8"}});
        CMainFrame frame(*app);
        CDlgEquipment* page = ShowPage(frame);
        QVERIFY(page);
        page->Grid()->SelectRow(1);
        QCoreApplication::processEvents();
        QCOMPARE(page->RowBuffer().eqId, second);
        SetProperty(*page, "Примечание", U("касса у окна"));
        QVERIFY(!frame.Navigation()->isEnabled());
        QVERIFY(Exec(*conn, Format("DELETE FROM equipment WHERE eqId = %d", second)));

        ModalAnswerer told;
        told.Then([&](QWidget* m) {
            SaveShot(&frame, "equipment_row_gone_" + QString::fromStdString(BackendLabel(b)));
            SaveShot(m, "equipment_row_gone_box_" + QString::fromStdString(BackendLabel(b)));
            Press(m, QMessageBox::Ok);
        });
        page->ApplyButton()->click();
        QCOMPARE(told.Answered(), 1);
        QCOMPARE(told.texts, std::vector<QString>{U("Запись уже удалена из базы данных.\nСписок обновлён.")});
        QCOMPARE(told.captions, std::vector<QString>{U("Внимание")});
        QVERIFY(!page->HasPendingEdits());
        QVERIFY(!page->ApplyButton()->isEnabled());
        QVERIFY(!page->CancelButton()->isEnabled());
        QVERIFY(page->Grid()->isEnabled());
        QVERIFY(frame.Navigation()->isEnabled());
        QCOMPARE(page->Grid()->ItemCount(), 1);
        QCOMPARE(page->Grid()->CurrentRow(), 0);
        QCOMPARE(page->EditedRow(), 0);
        QCOMPARE(page->RowBuffer().eqId, first);
        QVERIFY(page->FindProperty(U("Примечание")));

        // The row left takes a change as before.
        SetProperty(*page, "Примечание", U("касса у входа"));
        page->ApplyButton()->click();
        QVERIFY(!page->HasPendingEdits());
        QCOMPARE(QueryText(*conn, Format("SELECT prim FROM equipment WHERE eqId = %d", first)), Ansi("касса у входа"));
        QCOMPARE(QueryCount(*conn, "equipment"), 1L);
    }

    // Применить on a row another workplace changed since the page showed it: the note changed on
    // both sides is told by the pane's name for it, with the stored value beside the page's own.
    // Вернуться writes nothing and leaves the change to apply or drop; Нет keeps the stored note
    // and writes the page's other change (the net number), and the pane then shows the row as
    // stored; Да writes the page's note. The speed changed elsewhere only is neither asked about
    // nor written over, and the pane shows it.
    void applyOnARowChangedElsewhereAsksAndEachAnswerDoesWhatItSays_data() { AddBackendRows(); }
    void applyOnARowChangedElsewhereAsksAndEachAnswerDoesWhatItSays() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        Fresh(b);
        const int eqId = AddRow({{"eqType", "11"}, {"portNumber", "COM1"}, {"prim", "one"}, {"mode", "1"},
                                 {"version", "2"}, {"baudRate", "9600"}, {"dataBit", "8"}, {"netNumber", "5"}});
        auto page = OpenPage();
        QCOMPARE(page->RowBuffer().eqId, eqId);
        SetProperty(*page, "Примечание", U("касса у входа"));
        SetProperty(*page, "Сетевой номер", U("9"));
        QVERIFY(Exec(*conn, Format("UPDATE equipment SET prim = 'moved', baudRate = 19200 WHERE eqId = %d", eqId)));
        auto stored = [&] {
            return QueryText(*conn, Format("SELECT prim || '|' || CAST(netNumber AS VARCHAR(5)) || '|' || "
                                           "CAST(baudRate AS VARCHAR(10)) FROM equipment WHERE eqId = %d", eqId));
        };
        auto apply = [&](const std::function<void(QWidget*)>& answer, QString* details = nullptr) {
            ModalAnswerer m;
            m.Then([&](QWidget* w) {
                if (auto* box = qobject_cast<QMessageBox*>(w); box && details) *details = box->informativeText();
                answer(w);
            });
            m.Then([](QWidget* w) { Unexpected(w); });
            page->ApplyButton()->click();
            QTest::qWait(50);
            return m.Answered();
        };

        QString details;
        QCOMPARE(apply([&](QWidget* w) {
                     SaveShot(w, "equipment_row_changed_box_" + QString::fromStdString(BackendLabel(b)));
                     auto* box = qobject_cast<QMessageBox*>(w);
                     QVERIFY(box);
                     QCOMPARE(box->defaultButton()->text(), U("Вернуться"));
                     box->defaultButton()->click();
                 }, &details), 1);
        QCOMPARE(ChangedRows(details), QStringList{U("Примечание | moved | касса у входа")});
        QCOMPARE(stored(), std::string("moved|5|19200"));
        QVERIFY(page->HasPendingEdits());
        QCOMPARE(QString::fromStdString(Cp1251ToUtf8(page->RowBuffer().prim)), U("касса у входа"));
        QVERIFY(UpdatesSent(*page).empty());

        QCOMPARE(apply([](QWidget* w) { Press(w, QMessageBox::No); }), 1);
        QCOMPARE(stored(), std::string("moved|9|19200"));
        QVERIFY(!page->HasPendingEdits());
        QVERIFY(!page->ApplyButton()->isEnabled());
        QCOMPARE(std::string(page->RowBuffer().prim), std::string("moved"));
        QCOMPARE(page->RowBuffer().baudRate, 19200);
        QCOMPARE(page->FindProperty(U("Примечание"))->FormatValue(), U("moved"));
        QCOMPARE(UpdatesSent(*page), std::vector<std::string>{Format("EQ_UPDATE:%d", eqId)});

        SetProperty(*page, "Примечание", U("касса у входа"));
        QVERIFY(Exec(*conn, Format("UPDATE equipment SET prim = 'moved again' WHERE eqId = %d", eqId)));
        QCOMPARE(apply([](QWidget* w) { Press(w, QMessageBox::Yes); }), 1);
        QCOMPARE(stored(), Ansi("касса у входа|9|19200"));
        QVERIFY(!page->HasPendingEdits());

        // Applied once more with nobody else in between: nothing to tell.
        SetProperty(*page, "Примечание", U("касса у окна"));
        QCOMPARE(apply([](QWidget* w) { Unexpected(w); }), 0);
        QCOMPARE(stored(), Ansi("касса у окна|9|19200"));
    }
};

QTEST_MAIN(EquipmentTest)
#include "equipment_test.moc"
