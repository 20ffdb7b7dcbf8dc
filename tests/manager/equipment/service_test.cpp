// The service dialogs of the equipment page on the offscreen platform, driving a real ravlen whose
// device talks to a simulator: what reaches the device, what the dialog shows, and that a declined
// or cancelled operation sends nothing.
#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QToolTip>
#include <QClipboard>
#include <QAbstractButton>
#include <QButtonGroup>

#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <random>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/dlg_service_fr.h"
#include "manager/equipment/dlg_service_params.h"
#include "manager/equipment/dlg_service_scale.h"
#include "manager/equipment/dlg_service_terminal.h"
#include "manager/equipment/eq_dialogs.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_date_time.h"
#include "manager/shell/dlg_password.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/sim/bizerba/bizerba_sim.h"
#include "tests/sim/caslp16/lp16_sim.h"
#include "tests/sim/digism300/digi_sim.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/sim/massak/massak_sim.h"
#include "tests/sim/massavpm/vpm_sim.h"
#include "tests/sim/mera/mera_sim.h"
#include "tests/sim/mettler/mettler_sim.h"
#include "tests/sim/shtrihfr/shtrihfr_sim.h"
#include "tests/sim/shtrihprint/shtrih_sim.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

// Literals in this source are UTF-8, and so are the dialogs' texts once they pass through here.
// Several simulators keep their device's 8-bit code page instead, so expected device texts go
// through Utf8ToCp1251() or FromUtf8() and must not be compared with this form.
QString U(const char* text) { return QString::fromUtf8(text); }

// Shots are an aid for a person looking at the dialogs, not a check: neither the folder's creation
// nor the saving is verified, so a shot that can't be written fails no test. A second shot under
// the same name replaces the first.
void SaveShot(const QPixmap& shot, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_service_output");
    QDir().mkpath(dir);
    shot.save(dir + "/" + name + ".png");
}

void SaveShot(QWidget* widget, const QString& name) { SaveShot(widget->grab(), name); }

using Modals = ModalSequence;

// Makes a handler for the modal script that presses one button of a message box. The box must
// offer that button, since the pointer is used unchecked. A failed QVERIFY2 returns only from the
// handler and marks the test failed. The shot comes before the click, because the click closes the
// box.
Modals::Handler Box(QMessageBox::StandardButton button, const QString& shot = {}) {
    return [button, shot](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY2(box, "a message box");
        if (!shot.isEmpty()) SaveShot(box, shot);
        box->button(button)->click();
    };
}

// A confirmation answered with Enter: what the default button does.
void PressEnterOnBox(QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    QVERIFY2(box, "a message box");
    // The point of the handler: a destructive question must have No as its default. With this
    // check the click on the default button stands for a stray Enter, and callers then verify that
    // the device received no request.
    QVERIFY(box->defaultButton() == box->button(QMessageBox::No));
    box->defaultButton()->click();
}

// Makes a handler that answers the password prompt. With ok false the prompt is rejected and the
// text is ignored; otherwise the text is entered and Return pressed in the field, so the prompt's
// own key handling is exercised rather than a direct accept().
Modals::Handler Password(const QString& text, bool ok = true) {
    return [text, ok](QWidget* modal) {
        auto* prompt = qobject_cast<CDlgPassword*>(modal);
        QVERIFY2(prompt, "the password prompt");
        if (!ok) return prompt->reject();
        prompt->Edit()->setText(text);
        QTest::keyClick(prompt->Edit(), Qt::Key_Return);
    };
}

// Equipment row numbers, not device types. The fiscal printer in row 31 is of type 17, while the
// Mettler test uses row 31 for type 31; they don't collide because each test installs a database
// of its own.
constexpr int kShtrihId = 31;
constexpr int kMeraId = 14;

}  // namespace

// Each test builds the same chain: an installation, a simulator, an equipment row naming the
// simulator's port, then the server and the manager's application. Only the simulators a test
// needs are created, the others stay null. The dialogs are opened on row 0 of the shared rowset,
// and cleanup() takes the chain down after each test, so a dialog has to be gone before that.
class ServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerInstall> install;
    // Holds the manager's settings for one test: XDG_CONFIG_HOME points here, so nothing is read
    // from or written to the settings of the user who runs the tests.
    std::unique_ptr<TempDir> home;
    // The serial line of a test. The simulator is built on it and the server opens its slave path
    // through a mapped COM name, so it has to be made before the simulator and released after it.
    std::unique_ptr<sim::PtyPair> pty;
    // CountOf() and PasswordOf() read this one without a null check, so they may be called only
    // after StartWithFiscalPrinter().
    std::unique_ptr<sim::ShtrihSim> printer;
    std::unique_ptr<sim::TRPosSim> terminal;
    std::unique_ptr<sim::CasCL5000Sim> scale;
    std::unique_ptr<sim::ShtrihPrintSim> labelScale;
    std::unique_ptr<sim::MeraSim> mera;
    std::unique_ptr<sim::MettlerSim> mettler;
    std::unique_ptr<sim::Lp16Sim> lp16;
    std::unique_ptr<sim::MassaSim> massa;
    std::unique_ptr<sim::VpmSim> vpm;
    std::unique_ptr<sim::LotaOnSim> lota;
    std::unique_ptr<sim::BizerbaSim> bizerba;
    std::unique_ptr<sim::DigiSim> digi;
    // Null until StartManager() has run. cleanup() relies on that to tell whether there is a
    // process to stop.
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<CRavlManagerApp> app;
    // Opened on the application's database connection, so it is made after the application and
    // released before it. Tests also write device types and parameter texts into its row 0 in
    // memory, which leaves the database as it was.
    std::unique_ptr<CTableEquipment> rowset;

    // Has to come first in a test: the registry settings, the database rows and the timeouts that
    // follow all go into this installation. XDG_CONFIG_HOME is set here, before StartManager()
    // makes the application.
    void Install() {
        install = std::make_unique<ServerInstall>(SqlBackend::Sqlite);
        QVERIFY2(install->Ready(), install->Why().c_str());
        home = std::make_unique<TempDir>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home->Path()));
    }

    // The CAS scale's row (eqId 54) on the simulator's network port.
    void AddCasScaleRow() {
        // The configuration supplies the server's number for the serverId column, which ties the
        // row to the server under test. For a network device the baudRate column carries the port,
        // and parity, dataBit, stopBit and flowControl carry the four parts of the address: 127,
        // 0, 0, 1 here means 127.0.0.1.
        CRegConfig config;
        QVERIFY(config.Load());
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (54, %d, '', 54, 0, 0, 1, 0, '', '', '', %d, 127, 0, 0, 1, '', 0, 0, 0, '')",
            int(config.ServerNumber()), scale->Port())));
    }

    // Starts the server on the installed rows and the manager's application pointed at it, with
    // the page's rowset open.
    void StartManager() {
        // The equipment rows, port mappings and timeouts must be in place before this call,
        // because the server starts on them. If the server doesn't come up, the failure message
        // gives the path of its log.
        server = install->StartAndWait();
        QVERIFY2(server, install->LogFile().c_str());
        // The script is set up before the application object is made, because a question may come
        // up while it starts. Done() isn't checked here: the question is optional, and its absence
        // is no failure.
        Modals start;
        start.Then(Box(QMessageBox::Yes));  // a schema upgrade question, should the manager ask one
        app = std::make_unique<CRavlManagerApp>();
        QVERIFY(app->Config().LoadConfig());
        app->LoadUsers();
        rowset = std::make_unique<CTableEquipment>(*app->Database(), app->Config().serverId);
        rowset->Open();
        // The tests open their dialogs on row 0 without looking further, so an empty rowset has to
        // stop here and not inside a dialog.
        QVERIFY(rowset->m_nRowCount >= 1);
    }

    // A fiscal printer (type 17) behind equipment row 31.
    void StartWithFiscalPrinter() {
        // The printer starts with its shift open and a fixed clock. The open shift lets the first
        // Z report succeed and makes the register refuse a new date; the fixed clock lets a test
        // tell an untouched clock from a changed one.
        Install();
        install->AddTimeouts("shtrihfr.answer=2000,shtrihfr.silence=100,shtrihfr.print_wait=1500");
        pty = std::make_unique<sim::PtyPair>();
        printer = std::make_unique<sim::ShtrihSim>(*pty);
        printer->SetFactoryNumber(7654321);
        printer->SetMode(sim::ShtrihSim::kModeShiftOpen);
        printer->SetClock(2024, 3, 15, 10, 20, 30);
        CRegConfig config;
        QVERIFY(config.Load());
        // The row names the port COM4, and this registry value maps that name to the slave end of
        // the pseudo-terminal. It has to be written before StartManager(), or the server would
        // start without knowing which line COM4 stands for.
        QVERIFY(RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Ports", "COM4", pty->SlavePath()) == RegStatus::Ok);
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (%d, %d, '', 17, 0, 2, 0, 0, '', '30', 'COM4', 9600, 0, 8, 0, 0, '', 0, 0, 0, '')",
            kShtrihId, int(config.ServerNumber()))));
        StartManager();
    }

    // A card-payment terminal (type 56, terminal number 7) over TCP behind equipment row 56.
    void StartWithPaymentTerminal() {
        Install();
        install->AddTimeouts("trpos.answer_margin=2000");
        terminal = std::make_unique<sim::TRPosSim>(7);
        CRegConfig config;
        QVERIFY(config.Load());
        // Changed before StartManager(), so that the server and the manager both start with this
        // value.
        QVERIFY(install->Db().Exec("UPDATE config SET penny = 1"));
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (56, %d, '', 56, 0, 6, 1, 7, '', '0', '', %d, 127, 0, 0, 1, '', 0, 0, 0, '')",
            int(config.ServerNumber()), terminal->Port())));
        StartManager();
    }

    // Waits until the server has the device of that row up and answering.
    bool WaitWorking(int eqId) {
        // Asks the server for the row's information again and again for up to 20 seconds, with the
        // event loop running between the tries. Only the success of the request counts; the
        // answer's text is dropped. It needs the application's server link, so it can't be used
        // before StartManager(), and its result must be checked by the caller.
        return QTest::qWaitFor(
            [&] {
                std::string answer;
                return app->Link().Execute(Format("GET_INFO:%d\r", eqId), answer, false);
            },
            20000);
    }

    // Counts the requests with one command code that reached the printer. A count of 0 is how a
    // test shows that a step was left out, such as the time after a refused date.
    size_t CountOf(uint8_t code) {
        size_t n = 0;
        for (uint8_t c : printer->Codes()) n += c == code;
        return n;
    }
    // The password of the last request of that code, or -1.
    long long PasswordOf(uint8_t code) {
        // Starting from -1 keeps "no such request" apart from a password of 0, which one of the Z
        // reports really sends. The loop doesn't stop at a match, so a later request of the same
        // code replaces an earlier one.
        long long password = -1;
        for (const std::string& r : printer->Requests())
            if (r.size() >= 5 && uint8_t(r[0]) == code) {
                password = 0;
                // The password follows the code as four bytes, lowest first, so the loop runs from
                // the highest byte down. Bytes 05 00 00 00 give 0, 0, 0 and then 5. Requests
                // shorter than five bytes were passed over above, which keeps r[4] in range.
                for (int i = 4; i >= 1; --i) password = password << 8 | uint8_t(r[i]);
            }
        return password;
    }

    // A Bizerba scale (type 66) on the simulator's network port behind equipment row 21.
    void StartWithBizerba() {
        // The stored parameter text holds the weighed prefix and format, the piece prefix and
        // format, the price-per-piece flag and then the shop's lines, parted by TABs. Here that is
        // 22 with format 0, 21 with format 0, the flag on, and no shop lines.
        Install();
        install->AddTimeouts("bizerba.answer=1000,bizerba.settle=50");
        bizerba = std::make_unique<sim::BizerbaSim>();
        // The simulator's port goes in as the baud rate, while parity 127 and flow control 1 are
        // the first and last parts of the loopback address.
        QVERIFY(install->AddEquipment({.eqId = 21, .eqType = 66, .mode = 0, .interface = 1, .baudRate = bizerba->Port(),
                                       .parity = 127, .dataBit = 0, .flowControl = 1, .eqInfo = "22\t0\t21\t0\t1\t"}));
        StartManager();
    }

    // A DIGI scale (type 21) on a loopback address of its own behind equipment row 21, its shop
    // name "Лавка" / "ул. Мира".
    void StartWithDigi() {
        // Unlike the scales found by port, this one is found by its address alone, so the
        // simulator needs a loopback address that is free. The parameter text is "1", "22", "1"
        // parted by TABs: the extra-information flag, the prefix and the format.
        Install();
        install->AddTimeouts("digism300.answer=400,digism300.settle=700,clientsocket.ping=200");
        // The scale listens on a loopback address of its own.
        std::mt19937 random(std::random_device{}());
        int octet = 0;
        for (int tries = 0; tries < 30 && !(digi && digi->Port()); ++tries) {
            octet = 2 + int(random() % 240);
            digi = std::make_unique<sim::DigiSim>(octet);
        }
        // Reached also when all the tries failed; a port of 0 means that no address could be
        // taken, and the test ends here with a clear cause.
        QVERIFY(digi->Port() != 0);
        CRegConfig config;
        QVERIFY(config.Load());
        // The two numbers filled in are the server's number and the last part of the address found
        // above, which lands in flowControl. char(9) builds the TABs inside the SQL text.
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (21, %d, '', 21, 0, 0, 1, 0, '12345', '', '', 9, 127, 0, 0, %d,"
            " '1' || char(9) || '22' || char(9) || '1', 0, 0, 0, '')",
            int(config.ServerNumber()), octet)));
        digi->SetShop(Utf8ToCp1251("Лавка"), Utf8ToCp1251("ул. Мира"));  // the scale keeps the 8-bit code page
        StartManager();
        QVERIFY(WaitWorking(21));
    }

    // For each stored text, the dialog `open` makes on it (and changes) refuses "Установить" with
    // the message and stays open; its box is shot as `shot`_<case>.
    struct Refused {
        // The parameter text as it would be stored, its fields parted by TABs. It also serves as
        // the failure message, so it shows which case went wrong.
        const char* info;
        // The whole text of the expected box, compared exactly, so the field's name and its range
        // are checked along with the refusal itself.
        const char* refusal;
    };
    // The function that opens the dialog must also change something other than the bad field. This
    // shows that a stored value nobody touched is still checked before it is sent.
    void ExpectRefused(const std::vector<Refused>& cases,
                       const std::function<std::unique_ptr<CDlgServiceParams>()>& open, const QString& shot) {
        for (size_t i = 0; i < cases.size(); ++i) {
            // Put into the open rowset only, and before the dialog is made, since the dialog reads
            // it from there. The database keeps its old text, so a caller can check afterwards
            // through StoredInfo() that a refused dialog saved nothing.
            rowset->At(0, CTableEquipment::kEqInfo).s = cases[i].info;
            std::unique_ptr<CDlgServiceParams> dialog = open();
            Modals modals;
            modals.Then(Box(QMessageBox::Ok, QString("%1_%2").arg(shot).arg(i)));
            dialog->OnSet();
            // Done() tells that the box really came up. Without this check a dialog that accepted
            // the bad text silently would be noticed only by the comparison after it, with no hint
            // of which case it was.
            QVERIFY2(modals.Done(), cases[i].info);
            QCOMPARE(modals.boxTexts, QStringList{U(cases[i].refusal)});
            QVERIFY(dialog->result() != int(QDialog::Accepted));
        }
    }

private slots:
    // Runs once before the first test. Fixing the default locale keeps the dates and numbers in
    // the dialogs independent of the language set on the machine.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }

    // The device behind the row doesn't matter here: the factory chooses the dialog by the type in
    // the rowset, so one running server is enough for the whole table.
    void theFactoryMakesEachTypesServiceDialog() {
        StartWithFiscalPrinter();
        struct Case {
            int type;
            char kind;  // F fiscal register, P payment terminal, S scale settings, R row parameters, 0 none
        };
        const Case cases[] = {{15, 'F'}, {17, 'F'}, {18, 'F'}, {20, 'F'}, {23, 'F'}, {24, 'F'}, {39, 'F'},
                              {73, 'F'}, {38, 'P'}, {56, 'P'}, {58, 'P'}, {69, 'P'}, {54, 'S'}, {33, 'S'},
                              {13, 'S'}, {55, 'S'}, {31, 'S'}, {48, 'S'}, {8, 'S'},  {61, 'R'}, {66, 'R'},
                              {21, 'R'}, {14, 'R'}, {11, 0},   {16, 0}};
        for (const Case& c : cases) {
            // Changes the type in the rowset's memory only; the database row stays of type 17.
            rowset->At(0, CTableEquipment::kEqType).i = c.type;
            std::unique_ptr<QDialog> dialog = CreateServiceDialog(*rowset, 0);
            // Turns the class of the dialog into the letter of the table. A dialog of some other
            // class gives '?', which matches no case, and no dialog at all gives 0, the expected
            // result for types 11 and 16.
            const char made = dynamic_cast<CDlgServiceFR*>(dialog.get())                ? 'F'
                              : dynamic_cast<CDlgServicePaymentTerminal*>(dialog.get()) ? 'P'
                              : dynamic_cast<CDlgServiceScale*>(dialog.get())           ? 'S'
                              : dynamic_cast<CDlgServiceParams*>(dialog.get())          ? 'R'
                              : dialog                                                  ? '?'
                                                                                        : 0;
            QCOMPARE(made, c.kind);
        }
    }

    // The steps depend on each other: the shift is open at first, the confirmed Z report closes
    // it, and the last Z report is refused for that reason. Putting them in another order would
    // change what the register answers.
    void reportsReachThePrinterAndAZReportIsConfirmedFirst() {
        StartWithFiscalPrinter();
        CDlgServiceFR dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        SaveShot(&dialog, "service_fr");
        Modals modals;

        // X report: the password typed goes to the printer.
        modals.Then([](QWidget* m) {
            SaveShot(m, "service_fr_password");
            Password("5")(m);
        });
        dialog.OnXReport();
        QVERIFY(modals.Done());
        // 0x40 is the code the simulator records for the X report and 0x41 the one for the Z
        // report. The list keeps the order, so this also shows that nothing else was printed
        // before.
        QCOMPARE(printer->Reports(), std::vector<uint8_t>{0x40});
        QCOMPARE(PasswordOf(0x40), 5LL);
        QVERIFY(modals.boxTexts.isEmpty());

        // Declined (the default answer) or a cancelled password: nothing goes out.
        const size_t before = printer->Requests().size();
        modals.Then([](QWidget* m) {
            SaveShot(m, "service_fr_z_confirm");
            PressEnterOnBox(m);
        });
        // The question's default answer is taken, so no password prompt may follow. The next call
        // goes one step further, answering Yes and then cancelling the password, and both must
        // leave the printer's request count as it was.
        dialog.OnZReport();
        modals.Then(Box(QMessageBox::Yes)).Then(Password("", false));
        dialog.OnZReport();
        QVERIFY(modals.Done());
        QCOMPARE(printer->Requests().size(), before);
        QVERIFY(dialog.ZButton()->isEnabled() && dialog.XButton()->isEnabled() && dialog.DateTimeButton()->isEnabled());

        // Confirmed: the shift closes; a password of twelve characters goes as its first ten.
        modals.Then(Box(QMessageBox::Yes)).Then(Password("000000000005"));
        dialog.OnZReport();
        QVERIFY(modals.Done());
        QCOMPARE(printer->Reports(), (std::vector<uint8_t>{0x40, 0x41}));
        // The twelve characters are eleven zeros and a 5. The first ten are all zeros, so the
        // printer gets 0 and not 5; a result of 5 would mean that the text went out whole.
        QCOMPARE(PasswordOf(0x41), 0LL);
        QCOMPARE(printer->Mode(), sim::ShtrihSim::kModeShiftClosed);

        // Refused by the register: its text in the error box, the dialog ready for the next.
        modals.Then(Box(QMessageBox::Yes)).Then(Password("5")).Then(Box(QMessageBox::Ok, "service_fr_error"));
        dialog.OnZReport();
        QVERIFY(modals.Done());
        // The box texts pile up over the whole test, the confirmations included, so the refusal is
        // looked for at the end of the list.
        QCOMPARE(modals.boxTexts.last(), U("Смена уже закрыта"));
        QCOMPARE(printer->Reports().size(), size_t(2));
        QVERIFY(dialog.ZButton()->isEnabled());
    }

    // Setting the clock takes two requests, the date and then the time. The test goes through a
    // cancelled picker, a date refused because of the open shift, and a success with the shift
    // closed.
    void dateAndTimeAreSetOnlyWhenTheRegisterTakesTheDate() {
        StartWithFiscalPrinter();
        CDlgServiceFR dialog(*rowset, 0);
        dialog.show();
        auto pick = [](QDate date, QTime time) {
            return [date, time](QWidget* m) {
                auto* picker = qobject_cast<CDlgDateTime*>(m);
                QVERIFY2(picker, "the date and time dialog");
                // The picker must open on the present moment, not on the printer's clock, which
                // stands at 2024. A minute's difference is allowed for the time the test itself
                // takes.
                QVERIFY(qAbs(picker->m_date.secsTo(QDateTime::currentDateTime())) < 60);
                SaveShot(picker, "service_fr_date_time");
                picker->DatePicker()->setDate(date);
                picker->TimePicker()->setTime(time);
                picker->SetButton()->click();
            };
        };
        Modals modals;

        // Cancelled: nothing sent, nothing shown.
        const size_t before = printer->Requests().size();
        modals.Then([](QWidget* m) { qobject_cast<QDialog*>(m)->reject(); });
        dialog.OnDateTime();
        QVERIFY(modals.Done());
        QCOMPARE(printer->Requests().size(), before);
        QVERIFY(modals.boxTexts.isEmpty());

        // The shift is open: the date is refused and the time is not sent.
        modals.Then(pick(QDate(2025, 3, 5), QTime(9, 7, 3))).Then(Box(QMessageBox::Ok));
        dialog.OnDateTime();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts, QStringList{U("Необходимо закрыть смену")});
        // 0x21 is the request that sets the time. None may go out after a refused date, or the
        // register would be left with its old date and a new time.
        QCOMPARE(CountOf(0x21), size_t(0));
        QCOMPARE(printer->Clock(), std::string("2024-03-15 10:20:30"));

        // Closing the shift removes the only reason for the refusal; the same date and time are
        // then picked again, so a difference in the result comes from the shift alone.
        printer->SetMode(sim::ShtrihSim::kModeShiftClosed);
        modals.Then(pick(QDate(2025, 3, 5), QTime(9, 7, 3))).Then(Box(QMessageBox::Ok, "service_fr_date_done"));
        dialog.OnDateTime();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Дата и время установлены успешно"));
        QCOMPARE(printer->Clock(), std::string("2025-03-05 09:07:03"));
        QVERIFY(dialog.DateTimeButton()->isEnabled());
    }

    // A register that does not answer: the wait runs off the interface thread. Meanwhile the
    // window repaints under the busy cursor and takes no input: neither Escape nor the title bar's
    // close (or Alt+F4) ends the dialog. The result is the same "no link" box as ever, with the
    // usual pointer over it.
    void aSilentRegisterNeitherFreezesTheWindowNorLetsTheDialogGo() {
        // The window a long wait shows (manager.wait_note) is another test's: here the wait stays
        // under the busy cursor alone, however long the register takes to be found silent.
        SetTimeout("manager.wait_note", 600000);
        // The timeout is set for the whole process, so the guard puts 2000 back however the test
        // ends, including a failed check that returns early.
        const auto restore = qScopeGuard([] { SetTimeout("manager.wait_note", 2000); });
        StartWithFiscalPrinter();
        // The device must be up before the printer falls silent. Then the silence is met by the
        // dialog's own operation and not by the server's first contact with the register.
        QVERIFY(WaitWorking(kShtrihId));
        printer->SetSilent(true);
        printer->SetMode(sim::ShtrihSim::kModeShiftClosed);
        CDlgServiceFR dialog(*rowset, 0);
        dialog.show();
        // Counts repaints of the dialog that happen under the busy cursor. It returns false, so
        // the events still reach the dialog and it is painted as usual.
        struct PaintCount : QObject {
            int during = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint && QApplication::overrideCursor()) ++during;
                return false;
            }
        } paints;
        dialog.installEventFilter(&paints);
        int busyTicks = 0;
        bool closed = false;
        QTimer tick;
        // The timer fires only while the event loop runs, so each tick under the wait cursor shows
        // that the interface thread isn't blocked. Ticks outside the wait are passed over, which
        // keeps the counter tied to the wait itself.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const QCursor* cursor = QApplication::overrideCursor();
            if (!cursor || cursor->shape() != Qt::WaitCursor) return;
            ++busyTicks;
            dialog.update();
            // Input is tried on separate ticks, Escape on the second and the window's close on the
            // third, so each attempt falls inside the wait and the dialog can be seen to survive
            // both.
            if (busyTicks == 2) QTest::keyClick(&dialog, Qt::Key_Escape);
            if (busyTicks == 3) closed = dialog.close();   // what the window's close button asks
        });
        tick.start(50);
        Modals modals;
        modals
            .Then([](QWidget* m) {
                auto* picker = qobject_cast<CDlgDateTime*>(m);
                QVERIFY2(picker, "the date and time dialog");
                picker->SetButton()->click();
            })
            .Then([](QWidget* m) {
                // Either no override cursor or an arrow is accepted: what matters is that the user
                // doesn't see the busy pointer over a box that waits for an answer.
                const QCursor* cursor = QApplication::overrideCursor();
                QVERIFY2(!cursor || cursor->shape() == Qt::ArrowCursor, "the busy cursor over the box");
                Box(QMessageBox::Ok, "service_fr_no_link")(m);
            });
        dialog.OnDateTime();
        QVERIFY(modals.Done());
        // The tick's handler works on local variables of this test by reference, so it is stopped
        // before the results are read.
        tick.stop();
        QCOMPARE(modals.boxTexts, QStringList{U("Нет связи с КСА")});
        // Three busy ticks are needed for the checks below to mean anything: with fewer, the
        // Escape or the close would never have been tried, and "not closed" would hold for no
        // reason.
        QVERIFY2(busyTicks >= 3, qPrintable(QString::number(busyTicks)));
        QVERIFY(!closed);
        QVERIFY(paints.during > 0);
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.DateTimeButton()->isEnabled());
        // The override cursor is a stack shared by the whole application. An empty one shows that
        // the wait took off what it had put on.
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // Every box a service dialog's operation brings up belongs to that dialog, the register's
    // refusal that the server link reports included: owned by the main window, it would take
    // that window in front and leave the dialog behind it until answered.
    void boxesOverAServiceDialogBelongToIt() {
        StartWithFiscalPrinter();
        QVERIFY(WaitWorking(kShtrihId));
        printer->SetMode(sim::ShtrihSim::kModeShiftClosed);
        QMainWindow window;   // the main window the dialog is run over
        window.show();
        CDlgServiceFR dialog(*rowset, 0, &window);
        // The test shows the dialog without exec(), so the modality that exec() would give is set
        // by hand. This lets the boxes come up over a modal dialog, as they do in use.
        dialog.setWindowModality(Qt::ApplicationModal);   // as exec() runs it
        dialog.show();
        QStringList texts;
        QList<QWidget*> owners;
        QTimer answer;
        // The usual modal script isn't used here because the parent of each window has to be noted
        // before it is answered. The timer looks for an active modal window, records its parent
        // and answers at once: Yes where there is one, otherwise OK, and "5" for a password.
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                texts << box->text();
                owners << box->parentWidget();
                (box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes) : box->button(QMessageBox::Ok))->click();
            } else if (auto* prompt = qobject_cast<CDlgPassword*>(modal)) {
                owners << prompt->parentWidget();
                prompt->Edit()->setText("5");
                QTest::keyClick(prompt->Edit(), Qt::Key_Return);
            }
        });
        answer.start(20);
        // The shift is already closed, so the register refuses the report. That brings up three
        // windows in turn: the confirmation, the password prompt and the refusal reported by the
        // server link.
        dialog.OnZReport();
        answer.stop();
        QCOMPARE(texts, (QStringList{U("Снять Z-отчет и закрыть смену?"), U("Смена уже закрыта")}));
        // Three owners against two texts: the password prompt is a window of its own kind without
        // a box text, but it must belong to the dialog as well.
        QCOMPARE(owners, (QList<QWidget*>{&dialog, &dialog, &dialog}));
    }

    void paymentTerminalOperationsReachTheTerminal() {
        StartWithPaymentTerminal();
        CDlgServicePaymentTerminal dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        QVERIFY(dialog.AmountEdit()->isEnabled());
        // The first operation in the list is the payment, which needs no code. The field is still
        // filled in later with the receipt number the terminal returns.
        QVERIFY(!dialog.CodeEdit()->isEnabled());
        Modals modals;

        // A payment: the terminal's answer (its receipt number) replaces the code.
        dialog.AmountEdit()->setText("9.99");
        modals.Then(Box(QMessageBox::Ok, "service_terminal_done"));
        dialog.OnTest();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Операция выполнена успешно"));
        QCOMPARE(terminal->Requests().size(), size_t(1));
        QCOMPARE(terminal->Requests()[0].command, std::string("PUR"));
        // The amount goes out in hundredths, padded with zeros to twelve digits: 9.99 becomes 999
        // and then 000000000999.
        QCOMPARE(terminal->Requests()[0].amount, std::string("000000000999"));
        QCOMPARE(dialog.CodeEdit()->text(), QString("1"));
        SaveShot(&dialog, "service_terminal_paid");

        // The cancellation takes the typed code: the receipt to cancel.
        dialog.OperationList()->setCurrentIndex(1);
        // Choosing another operation clears the amount, so a sum typed for the payment isn't
        // carried over into the cancellation and has to be entered again.
        QCOMPARE(dialog.AmountEdit()->text(), QString("0.00"));
        QVERIFY(dialog.AmountEdit()->isEnabled() && dialog.CodeEdit()->isEnabled());
        dialog.AmountEdit()->setText("9.99");
        dialog.CodeEdit()->setText("1");
        modals.Then(Box(QMessageBox::Ok));
        dialog.OnTest();
        QVERIFY(modals.Done());
        QCOMPARE(terminal->Requests().size(), size_t(2));
        QCOMPARE(terminal->Requests()[1].command, std::string("VOI"));
        // The receipt number typed as "1" is padded with zeros to ten digits on its way to the
        // terminal.
        QCOMPARE(terminal->Requests()[1].ern, std::string("0000000001"));

        // The close of day clears and disables both fields.
        dialog.AmountEdit()->setText("5");
        dialog.OperationList()->setCurrentIndex(2);
        QCOMPARE(dialog.AmountEdit()->text(), QString("0.00"));
        QCOMPARE(dialog.CodeEdit()->text(), QString());
        QVERIFY(!dialog.AmountEdit()->isEnabled() && !dialog.CodeEdit()->isEnabled());
        SaveShot(&dialog, "service_terminal_close_day");
        modals.Then(Box(QMessageBox::Ok));
        dialog.OnTest();
        QVERIFY(modals.Done());
        QCOMPARE(terminal->Requests().size(), size_t(3));
        QCOMPARE(terminal->Requests()[2].command, std::string("SRV"));
        QVERIFY(terminal->Journal().empty());
    }

    void aRefusedOrInvalidOperationLeavesTheFields() {
        StartWithPaymentTerminal();
        CDlgServicePaymentTerminal dialog(*rowset, 0);
        dialog.show();
        Modals modals;

        // A scripted answer with no approval and a text of its own. The dialog must show the
        // terminal's text word for word, not a general error.
        sim::TRPosSim::Reply refused;
        refused.approval = 0;
        refused.code = "01";
        refused.message = Utf8ToCp1251("НЕТ СРЕДСТВ");  // the terminal speaks the 8-bit code page
        terminal->Script({refused});
        dialog.AmountEdit()->setText("12.5");
        modals.Then(Box(QMessageBox::Ok, "service_terminal_refused"));
        dialog.OnTest();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts, QStringList{U("НЕТ СРЕДСТВ")});
        // The amount stays, but in the field's own form with two decimals, so 12.5 now reads
        // 12.50. The code stays empty, because a refused payment has no receipt number.
        QCOMPARE(dialog.AmountEdit()->text(), QString("12.50"));
        QCOMPARE(dialog.CodeEdit()->text(), QString());

        // Values the dialog cannot send stop before the server is asked.
        struct Case {
            const char* amount;
            const char* code;
            const char* message;
        };
        // The first case has a letter after a valid number, so reading only the leading digits
        // would let it through as 12.5. The second has a valid amount and a code of seven
        // characters, one more than allowed.
        const Case cases[] = {{"12,5x", "", "В поле «Сумма» введите число от 0 до 9999999999999.99."},
                              {"1", "1234567", "Введите не более 6 символов."}};
        // The cancellation is chosen because it is the operation that leaves both the amount and
        // the code open for entry.
        dialog.OperationList()->setCurrentIndex(1);
        for (const Case& c : cases) {
            dialog.AmountEdit()->setText(c.amount);
            dialog.CodeEdit()->setText(c.code);
            modals.Then(Box(QMessageBox::Ok));
            dialog.OnTest();
            QVERIFY(modals.Done());
            QCOMPARE(modals.boxTexts.last(), U(c.message));
        }
        // The single request is the one refused by the scripted answer; the invalid values added
        // none.
        QCOMPARE(terminal->Requests().size(), size_t(1));
    }

    // Сумма takes decimal notation only, as every number field of the manager: an exponent,
    // "inf" and a minus are told at the key and refused whole when pasted, with the field's range;
    // a text put there all the same is refused on Тест with that range. Before, "1e3", "-5",
    // "inf" and "1,5e2" went to the terminal as 1000.00, -5.00, inf and 150.00.
    void paymentTerminalAmountTakesDecimalNotationOnly() {
        StartWithPaymentTerminal();
        CDlgServicePaymentTerminal dialog(*rowset, 0);
        dialog.show();
        // The typing and the tips are tested in a focused field, and setFocus() gives the keyboard
        // focus only within an active window.
        QApplication::setActiveWindow(&dialog);
        QLineEdit* amount = dialog.AmountEdit();
        const QString range = U("Введите число от 0 до 9999999999999.99.");
        // Each text is entered in three ways: key by key, pasted, and set by the program. Typing
        // drops only the bad keys, so "1,5e2" leaves "1,52", while the same text pasted is refused
        // whole and leaves the field empty.
        const struct {
            const char* typed;
            const char* kept;   // what typing leaves in the field
        } cases[] = {{"1e3", "13"}, {"-5", "5"}, {"inf", ""}, {"1,5e2", "1,52"}};
        for (const auto& c : cases) {
            amount->setFocus();
            amount->clear();
            QToolTip::hideText();
            // Each refused key is told; the next key typed ends the tip.
            QStringList told;
            // The keys go in one by one, so that each refusal can be seen separately. If the text
            // changed, the key was taken; if not, the tip showing at that moment is noted, or an
            // empty string if there is none, which then fails the comparison.
            for (const QChar key : U(c.typed)) {
                const QString before = amount->text();
                TypeText(amount, QString(key));
                if (amount->text() != before) continue;
                told << (QToolTip::isVisible() ? QToolTip::text() : QString());
                if (c.typed == std::string("1e3")) SaveShot(GrabWithTip(&dialog), "service_terminal_amount_key_told");
            }
            QCOMPARE(amount->text(), U(c.kept));
            QVERIFY(!told.isEmpty());
            // mid(1) drops the capital letter of "Введите", and the piece before it ends in a
            // small one. The expected text is thus "В поле «Сумма» введите число от 0 до
            // 9999999999999.99.", built from the same range as everywhere in this test.
            for (const QString& tip : told) QCOMPARE(tip, U("В поле «Сумма» в") + range.mid(1));
            amount->clear();
            QApplication::clipboard()->setText(U(c.typed));
            QTest::keyClick(amount, Qt::Key_V, Qt::ControlModifier);
            QCOMPARE(amount->text(), QString());
            // setText() puts in the text that typing and pasting refused, so the check made on
            // Тест is tested on its own.
            amount->setText(U(c.typed));
            Modals modals;
            modals.Then(Box(QMessageBox::Ok, QString("service_terminal_amount_refused")));
            dialog.OnTest();
            QVERIFY(modals.Done());
            QCOMPARE(modals.boxTexts, QStringList{U("В поле «Сумма» в") + range.mid(1)});
        }
        // None of the four texts may have reached the terminal by any of the three ways. The valid
        // amount after this is then the first request.
        QCOMPARE(terminal->Requests().size(), size_t(0));

        // A decimal comma is the point: 1,5 goes as 1.50.
        amount->clear();
        TypeText(amount, U("1,5"));
        Modals modals;
        modals.Then(Box(QMessageBox::Ok));
        dialog.OnTest();
        QVERIFY(modals.Done());
        QCOMPARE(terminal->Requests().size(), size_t(1));
        QCOMPARE(terminal->Requests()[0].amount, std::string("000000000150"));
    }

    void casScaleSettingsAreReadWrittenAndItsGoodsClearedOnlyWhenConfirmed() {
        Install();
        install->AddTimeouts("cascl5000.answer=300,cascl5000.settle=300");
        scale = std::make_unique<sim::CasCL5000Sim>();
        // The scale starts with a label format, one barcode and a shop, but without the second
        // barcode. This lets the reading show both a filled setting and one that is missing.
        scale->SetLabelFormat(12);
        scale->SetBarcode(1, sim::CasBarcode{9, "2${PLU5}${WEIGHT5}"});
        scale->SetShop(sim::CasShop{Utf8ToCp1251("Лавка"), "123", Utf8ToCp1251("ул. Мира")});
        AddCasScaleRow();
        StartManager();

        CDlgServiceCASCL dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        Modals modals;

        // The label format must be filled first: nothing reaches the scale.
        modals.Then(Box(QMessageBox::Ok));
        dialog.OnSet();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("В поле «Номер формата этикетки» введите целое число от 1 до 60."));
        // The check comes before the scale is asked anything, so an unfinished form can't leave it
        // with part of the settings written.
        QCOMPARE(scale->RequestCount(), size_t(0));

        dialog.OnGet();
        QCOMPARE(dialog.LabelFormatEdit()->text(), QString("12"));
        QCOMPARE(dialog.WeighedList()->currentText(), QString("CODE128"));
        QCOMPARE(dialog.WeighedEdit()->text(), QString("2${PLU5}${WEIGHT5}"));
        // No piece barcode was set in the scale, so the list shows no choice at all rather than
        // its first one, which would look like a setting read from the scale.
        QCOMPARE(dialog.PieceList()->currentIndex(), -1);
        QCOMPARE(dialog.ShopEdit()->text(), U("Лавка"));
        QCOMPARE(dialog.AddressEdit()->text(), U("ул. Мира"));
        SaveShot(&dialog, "service_cascl_read");

        // Written back: the chosen type's code, the texts trimmed; the dialog closes.
        dialog.LabelFormatEdit()->setText("7");
        dialog.WeighedList()->setCurrentIndex(1);
        dialog.WeighedEdit()->setText("  2${PLU5}${WEIGHT5} ");
        dialog.ShopEdit()->setText(U("Рынок"));
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(scale->LabelFormat(), 7u);
        QVERIFY(scale->Barcode(1));
        // The second item of the list stands for barcode type 4: the scale gets the type's own
        // code, not the item's position. The first reading showed the same mapping from the other
        // side, with type 9 appearing as CODE128.
        QCOMPARE(int(scale->Barcode(1)->format), 4);
        QCOMPARE(scale->Barcode(1)->text, std::string("2${PLU5}${WEIGHT5}"));
        QVERIFY(scale->Shop());
        QCOMPARE(scale->Shop()->name, Utf8ToCp1251("Рынок"));

        // Clearing the goods: declined by default, then confirmed.
        dialog.show();
        const size_t before = scale->RequestCount();
        modals.Then([](QWidget* m) {
            SaveShot(m, "service_cascl_clear_confirm");
            PressEnterOnBox(m);
        });
        dialog.ClearGoodsButton()->click();
        QVERIFY(modals.Done());
        QCOMPARE(scale->RequestCount(), before);
        QCOMPARE(modals.boxTexts.last(), U("Очистить таблицу товаров?"));
        modals.Then(Box(QMessageBox::Yes));
        dialog.ClearGoodsButton()->click();
        QVERIFY(modals.Done());
        QVERIFY(scale->RequestCount() > before);
        QVERIFY(scale->Violations().empty());
    }

    // One dialog writes the settings and a second, new one reads them back. Values left over in
    // the first dialog's controls therefore can't be taken for values read from the scale.
    void labelScaleSettingsRoundTripAndItsTotalsAreClearedOnlyWhenConfirmed() {
        Install();
        install->AddTimeouts("shtrihprint.reply=300");
        labelScale = std::make_unique<sim::ShtrihPrintSim>();
        CRegConfig config;
        QVERIFY(config.Load());
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (48, %d, '', 48, 0, 0, 1, 0, '77', '30', 'UDP', %d, 127, 0, 0, 1, '', 0, 0, 0, '')",
            int(config.ServerNumber()), labelScale->Port())));
        StartManager();

        CDlgServiceShtrihPrint dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        Modals modals;

        // A value out of its range stops the write.
        dialog.ByteEdit(3)->setText("8");
        // The fourth of the number fields takes 0 to 7, so 8 is the first value beyond its end.
        // The same field is set to 7 below, which must pass.
        modals.Then(Box(QMessageBox::Ok));
        dialog.OnSet();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("В поле «Сдвиг печати» введите целое число от 0 до 7."));
        QVERIFY(labelScale->Commands().empty());

        dialog.ListAt(0)->setCurrentIndex(2);
        dialog.Check(0)->setChecked(true);
        // Fills the three prefix fields with 20, 21 and 22. Different values show that none of
        // them is swapped or written twice.
        for (int i = 0; i < 3; ++i) dialog.ByteEdit(i)->setText(QString::number(20 + i));
        dialog.ByteEdit(3)->setText("7");
        dialog.AutoPrintEdit()->setText("1000");
        dialog.Flag(0)->setChecked(true);
        dialog.Flag(7)->setChecked(true);
        dialog.Line1Edit()->setText(U("Лавка"));
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(int(labelScale->Printing()), 2);
        QCOMPARE(int(labelScale->Packing()), 1);
        QCOMPARE(int(labelScale->WeightChange()), 1000);
        QCOMPARE(labelScale->Prefixes(), (std::array<uint8_t, 3>{20, 21, 22}));
        QCOMPARE(labelScale->TextLine(1), Utf8ToCp1251("Лавка"));

        // Read into a fresh dialog: the same values come back, the flags spread onto their boxes.
        CDlgServiceShtrihPrint again(*rowset, 0);
        again.show();
        again.OnGet();
        QCOMPARE(again.ListAt(0)->currentIndex(), 2);
        QVERIFY(again.Check(0)->isChecked());
        QCOMPARE(again.ByteEdit(2)->text(), QString("22"));
        QCOMPARE(again.AutoPrintEdit()->text(), QString("1000"));
        // Flags 0 and 7 are the two ends of the set, and flag 1 was left alone. Checking all three
        // shows that the flags come back in their own places and that a neighbour isn't switched
        // on.
        QVERIFY(again.Flag(0)->isChecked() && again.Flag(7)->isChecked() && !again.Flag(1)->isChecked());
        QCOMPARE(again.Line1Edit()->text(), U("Лавка"));
        SaveShot(&again, "service_shtrihprint_read");

        // Totals: No (the default) sends nothing; Yes reaches the scale, whose refusal is shown.
        const size_t before = labelScale->Commands().size();
        modals.Then([](QWidget* m) {
            SaveShot(m, "service_shtrihprint_clear_confirm");
            PressEnterOnBox(m);
        });
        again.ClearTotalsButton()->click();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Очистить таблицу итогов?"));
        QCOMPARE(labelScale->Commands().size(), before);
        // Tells the simulator to fail the clearing, so after the Yes a second box has to come up
        // with the error. The growing command count then shows that the request did reach the
        // scale.
        labelScale->SetClearing(1, true);
        modals.Then(Box(QMessageBox::Yes)).Then(Box(QMessageBox::Ok, "service_shtrihprint_clear_failed"));
        again.ClearTotalsButton()->click();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Ошибка очистки таблицы товаров и сообщений"));
        QVERIFY(labelScale->Commands().size() > before);
    }

    // Reads the parameter text from the database, not from the rowset, so it shows what was really
    // saved. Stored texts are in the 8-bit code page and are converted for comparison. Though it
    // stands among the slots, Qt Test doesn't run it, because a test returns nothing.
    QString StoredInfo(int eqId = kMeraId) {
        return QString::fromStdString(
            Cp1251ToUtf8(install->Db().Scalar(Format("SELECT eqInfo FROM equipment WHERE eqId = %d", eqId))));
    }

    // A Mera scale (type 14) on a pty behind equipment row 14, its parameter text given.
    void StartWithMera(const char* eqInfoSql) {
        // The argument is an SQL expression placed in the statement as it stands, so it brings its
        // own quotes and joins its parts with char(9). For example, '7' || char(9) || 'bottom' is
        // stored as 7, a TAB and bottom.
        Install();
        install->AddTimeouts("mera.echo=300,mera.store=20");
        pty = std::make_unique<sim::PtyPair>();
        mera = std::make_unique<sim::MeraSim>(*pty);
        CRegConfig config;
        QVERIFY(config.Load());
        QVERIFY(RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Ports", "COM4", pty->SlavePath()) == RegStatus::Ok);
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (%d, %d, '', 14, 0, 0, 0, 0, '', '', 'COM4', 9600, 0, 8, 0, 0, %s, 0, 0, 0, '')",
            kMeraId, int(config.ServerNumber()), eqInfoSql)));
        StartManager();
        QVERIFY(WaitWorking(kMeraId));
    }

    void meraStoresItsPrefixAsTwoDigitsAndSendsItsLabelText() {
        StartWithMera("'7' || char(9) || 'bottom'");
        // The dialog fills its fields from the row as soon as it is made, and has no button for
        // reading from the scale. The stored "7" is shown as it is, without a leading zero.
        CDlgServiceMera dialog(*rowset, 0);
        QCOMPARE(dialog.PrefixEdit()->text(), QString("7"));
        QCOMPARE(dialog.LineEdit()->text(), QString("bottom"));
        QVERIFY(!dialog.GetButton());
        dialog.show();
        dialog.PrefixEdit()->setText("5");
        dialog.LineEdit()->setText(U("Спасибо за покупку"));
        SaveShot(&dialog, "service_mera");
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The changed prefix is stored with two digits, so 5 becomes 05. The line follows after
        // the TAB.
        QCOMPARE(StoredInfo(), U("05\tСпасибо за покупку"));
        QVERIFY(mera->Template().find(Utf8ToCp1251("~M04~A40Спасибо за покупку")) != std::string::npos);
    }

    // The prefix is read by position, as the server reads it (before the first TAB): an empty one
    // stays in its place. The line took the prefix's field, and a change of the line stored the
    // old line as the prefix.
    void meraKeepsAnEmptyPrefixInItsPlace() {
        StartWithMera("char(9) || 'bottom'");
        CDlgServiceMera dialog(*rowset, 0);
        QCOMPARE(dialog.PrefixEdit()->text(), QString());
        QCOMPARE(dialog.LineEdit()->text(), QString("bottom"));
        dialog.show();
        dialog.LineEdit()->setFocus();
        dialog.LineEdit()->selectAll();
        TypeText(dialog.LineEdit(), U("Спасибо"));
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The leading TAB is what holds the empty prefix's place. Without it the line would be
        // read as the prefix the next time.
        QCOMPARE(StoredInfo(), U("\tСпасибо"));
    }

    void aclasKeepsItsSettingsInTheRowOnly() {
        // The Aclas dialog is opened here over the Mera row, which works because it uses only the
        // row's parameter text. The Mera simulator then serves as a witness: its label text must
        // stay empty to the end.
        StartWithMera("'12' || char(9) || '3' || char(9) || '9' || char(9) || '4'");
        CDlgServiceAclas dialog(*rowset, 0);
        dialog.show();
        QCOMPARE(dialog.WeighedEdit()->text(), QString());  // nothing shown before "Получить"
        dialog.OnGet();
        QCOMPARE(dialog.WeighedEdit()->text(), QString("12"));
        QCOMPARE(dialog.PieceEdit()->text(), QString("3"));
        QCOMPARE(dialog.FormatList()->currentIndex(), -1);  // 9 names no format: none chosen
        QCOMPARE(dialog.LabelEdit()->text(), QString("4"));

        Modals modals;
        dialog.LabelEdit()->setText("9");
        modals.Then(Box(QMessageBox::Ok));
        dialog.OnSet();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("В поле «Номер этикетки» введите целое число от 0 до 8."));
        // The label field takes 0 to 8, so the 9 is refused and the row still holds all four of
        // its old values.
        QCOMPARE(StoredInfo(), QString("12\t3\t9\t4"));

        dialog.WeighedEdit()->setText("2");
        dialog.PieceEdit()->setText("25");
        dialog.FormatList()->setCurrentIndex(1);
        dialog.LabelEdit()->setText("3");
        SaveShot(&dialog, "service_aclas");
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // A one-digit prefix is padded, so 2 becomes 02. The second item of the format list is
        // stored as its code, 5, and not as its position.
        QCOMPARE(StoredInfo(), QString("02\t25\t5\t3"));
        QVERIFY(mera->Template().empty());  // nothing went to the device
    }

    // What Получить showed and nobody changed goes back as it came, though the controls cannot
    // take it: Aclas keeps its stored label number 9 (the field takes 0 to 8), its format code 9
    // and its prefix "3" as stored when only the weighed prefix changes; CAS CL5000 gets its label
    // format 99 (the field takes 1 to 60) and its piece barcode type 7 (no list choice) back when
    // only the shop's name changes. Before, the first was refused and the others written as the
    // list's first choice.
    void aServiceDialogSendsBackWhatItsControlsCannotTake() {
        StartWithMera("'12' || char(9) || '3' || char(9) || '9' || char(9) || '9'");
        {
            // The braces end the dialog's life before cleanup() is called below, since that call
            // releases the rowset the dialog was opened on.
            CDlgServiceAclas dialog(*rowset, 0);
            dialog.show();
            dialog.OnGet();
            QCOMPARE(dialog.LabelEdit()->text(), QString("9"));
            dialog.WeighedEdit()->setFocus();
            dialog.WeighedEdit()->selectAll();
            TypeText(dialog.WeighedEdit(), QStringLiteral("2"));
            Modals none;
            // No box is expected while saving, so any modal window that does come up goes to
            // Unexpected().
            none.Then([](QWidget* m) { Unexpected(m); });
            dialog.OnSet();
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            // Only the weighed prefix was changed, and only it takes the two-digit form. The piece
            // prefix stays "3" and isn't turned into "03", and both nines are kept.
            QCOMPARE(StoredInfo(), QString("02\t3\t9\t9"));
        }
        // Called by hand to stop the first server and release its installation, so that a second
        // one can be set up in the same test. Qt Test calls it again at the end, which is harmless
        // for the members already released.
        cleanup();

        Install();
        install->AddTimeouts("cascl5000.answer=300,cascl5000.settle=300");
        scale = std::make_unique<sim::CasCL5000Sim>();
        // Both values lie outside what the controls offer: the format field ends at 60, and type 7
        // isn't in the barcode list. The dialog has to carry them through without being able to
        // show the type.
        scale->SetLabelFormat(99);
        scale->SetBarcode(2, sim::CasBarcode{7, "2${PLU5}${COUNT5}"});
        AddCasScaleRow();
        StartManager();
        CDlgServiceCASCL dialog(*rowset, 0);
        dialog.show();
        dialog.OnGet();
        QCOMPARE(dialog.LabelFormatEdit()->text(), QString("99"));
        QCOMPARE(dialog.PieceList()->currentIndex(), -1);
        dialog.ShopEdit()->setFocus();
        TypeText(dialog.ShopEdit(), QStringLiteral("Market"));
        Modals none;
        none.Then([](QWidget* m) { Unexpected(m); });
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(scale->LabelFormat(), 99u);
        QVERIFY(scale->Barcode(2));
        QCOMPARE(int(scale->Barcode(2)->format), 7);
        QVERIFY(scale->Shop());
        QCOMPARE(scale->Shop()->name, std::string("Market"));
        QVERIFY(scale->Violations().empty());
    }

    // This dialog doesn't close after a successful write, unlike the CAS and Massa-K ones, so
    // success is seen from its staying visible and from what the scale holds.
    void mettlerStaysOpenAfterWritingAndReadsBackWhatItWrote() {
        Install();
        install->AddTimeouts("mettler.answer=300,mettler.settle=500,clientsocket.ping=200");
        // The scale listens on a loopback address of its own.
        std::mt19937 random(std::random_device{}());
        int octet = 0;
        // Looks for a free loopback address as StartWithDigi() does. The number found becomes the
        // last part of the address in the row's flowControl column.
        for (int tries = 0; tries < 30 && !(mettler && mettler->Port()); ++tries) {
            octet = 2 + int(random() % 240);
            mettler = std::make_unique<sim::MettlerSim>(octet);
        }
        QVERIFY(mettler->Port() != 0);
        CRegConfig config;
        QVERIFY(config.Load());
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (31, %d, '', 31, 0, 0, 1, 0, '', '', '', 9, 127, 0, 0, %d, '', 0, 0, 0, '')",
            int(config.ServerNumber()), octet)));
        StartManager();
        QVERIFY(WaitWorking(31));

        CDlgServiceMettler dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        dialog.PrefixEdit()->setText("21");
        dialog.FormatList()->setCurrentIndex(1);
        dialog.ShopEdit()->setText(U("Лавка"));
        dialog.OnSet();
        QVERIFY(dialog.isVisible());
        // The first thirteen characters are compared: the prefix 21 stands at their head, followed
        // by the pattern of the second format in the list.
        QCOMPARE(mettler->Barcode().substr(0, 13), std::string("21AAAAAAQQQQC"));
        QCOMPARE(mettler->Shop(), Utf8ToCp1251("Лавка"));

        CDlgServiceMettler again(*rowset, 0);
        again.show();
        again.OnGet();
        QCOMPARE(again.PrefixEdit()->text(), QString("21"));
        QCOMPARE(again.FormatList()->currentIndex(), 1);
        QCOMPARE(again.ShopEdit()->text(), U("Лавка"));
        SaveShot(&again, "service_mettler_read");
    }

    void casLpSettingsAreReadFromTheScaleAndWrittenBack() {
        Install();
        install->AddTimeouts("caslp16.address=400,caslp16.ack=400,caslp16.data=400,caslp16.settle=700");
        pty = std::make_unique<sim::PtyPair>();
        // The simulator's number on the line, 3, must be the same as the row's netNumber.
        lp16 = std::make_unique<sim::Lp16Sim>(*pty, 3);
        QVERIFY(install->MapSerialPort("COM6", pty->SlavePath()));
        QVERIFY(install->AddEquipment({.eqId = 33, .eqType = 33, .mode = 0, .netNumber = 3, .portNumber = "COM6"}));
        StartManager();
        QVERIFY(WaitWorking(33));

        CDlgServiceCas dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        Modals modals;

        // The number fields take digits only, a minus where the range has negatives: another key
        // is told at once with the field's name and the range the write checks.
        const struct {
            QLineEdit* field;
            const char *typed, *kept, *told;
        } keys[] = {{dialog.LabelFormatEdit(), "1e3", "13", "В поле «Номер формата этикетки» введите целое число от 1 до 99."},
                    {dialog.DepartmentEdit(), "-5", "5", "В поле «Номер отдела» введите целое число от 0 до 999."},
                    {dialog.AutoPrintEdit(), "-5", "-5", nullptr}};
        // Types into three fields with different ranges. Ranges that start at 1 or 0 drop a minus,
        // while the third field takes "-5" whole, and its null text means that no tip is expected.
        for (const auto& k : keys) {
            k.field->setFocus();
            k.field->clear();
            QToolTip::hideText();
            TypeText(k.field, U(k.typed));
            QCOMPARE(k.field->text(), U(k.kept));
            if (k.told) QCOMPARE(QToolTip::text(), U(k.told));
        }

        // A label format out of range stops the write.
        const size_t before = lp16->Codes().size();
        dialog.LabelFormatEdit()->setText("0");
        modals.Then(Box(QMessageBox::Ok));
        dialog.OnSet();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("В поле «Номер формата этикетки» введите целое число от 1 до 99."));
        // Compared with the count taken just before, not with zero, because the server has already
        // talked to the scale while bringing it up.
        QCOMPARE(lp16->Codes().size(), before);

        dialog.DepartmentEdit()->setText("12");
        dialog.LabelFormatEdit()->setText("4");
        dialog.FormatList()->setCurrentIndex(2);
        dialog.OffsetEdit()->setText("5");
        dialog.Flag(0)->setChecked(true);
        dialog.Flag(7)->setChecked(true);
        dialog.AutoPrintEdit()->setText("300");
        dialog.Line1Edit()->setText(U("Рынок"));
        dialog.Line2Edit()->setText(U("ул. Мира"));
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(lp16->Codes().size() > before);
        // The scale holds its shop lines in code page 866, not in the one used by the database and
        // several other devices. Comparing with the wrong one would fail on the Cyrillic letters
        // only.
        QCOMPARE(lp16->Shop()[0], FromUtf8("Рынок", CodePage::Cp866));
        QCOMPARE(lp16->Shop()[1], FromUtf8("ул. Мира", CodePage::Cp866));

        // Read into a fresh dialog: what was written comes back, the flags on their boxes.
        CDlgServiceCas again(*rowset, 0);
        again.show();
        again.OnGet();
        QCOMPARE(again.DepartmentEdit()->text(), QString("12"));
        QCOMPARE(again.LabelFormatEdit()->text(), QString("4"));
        QCOMPARE(again.FormatList()->currentIndex(), 2);
        QCOMPARE(again.OffsetEdit()->text(), QString("5"));
        // The flags at both ends must be on and one between them off, which shows that each goes
        // back to its own box.
        QVERIFY(again.Flag(0)->isChecked() && again.Flag(7)->isChecked() && !again.Flag(1)->isChecked());
        QCOMPARE(again.AutoPrintEdit()->text(), QString("300"));
        QCOMPARE(again.Line1Edit()->text(), U("Рынок"));
        QCOMPARE(again.Line2Edit()->text(), U("ул. Мира"));
        SaveShot(&again, "service_caslp_read");
        QVERIFY(lp16->Violations().empty());
    }

    // Writes from one dialog and reads into another. The lists show positions, while the scale
    // holds values, so both sides are checked: position 2 of the label formats is 'C', and
    // position 6 of the lengths is 80.
    void massaKSettingsAreWrittenToTheScaleAndReadBack() {
        Install();
        install->AddTimeouts("massa.answer=300");
        pty = std::make_unique<sim::PtyPair>();
        massa = std::make_unique<sim::MassaSim>(*pty);
        QVERIFY(install->MapSerialPort("COM6", pty->SlavePath()));
        QVERIFY(install->AddEquipment({.eqId = 13, .eqType = 13, .mode = 0, .portNumber = "COM6"}));
        StartManager();
        QVERIFY(WaitWorking(13));

        CDlgServiceMassaK dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        dialog.LabelFormatList()->setCurrentIndex(2);
        dialog.LabelLengthList()->setCurrentIndex(6);
        dialog.WeighedEdit()->setText("1");
        dialog.PieceEdit()->setText("2");
        dialog.FormatList()->setCurrentIndex(3);
        dialog.PrintDateBox()->setChecked(true);
        dialog.TextEdit(0)->setText(U("РСТ1"));
        dialog.TextEdit(3)->setText(U("Магазин Ромашка"));
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(massa->LabelFormat(), (std::pair<char, uint8_t>{'C', 80}));
        // The first bytes follow the form: weighed prefix 1, piece prefix 2, barcode format 3, and
        // 1 for the printed date. The length 6 is given because the bytes contain zeros; without
        // it the expected string would end after the fourth byte.
        QCOMPARE(massa->Settings().substr(0, 6), std::string("\x01\x02\x03\x01\x00\x00", 6));

        CDlgServiceMassaK again(*rowset, 0);
        again.show();
        again.OnGet();
        QCOMPARE(again.LabelFormatList()->currentIndex(), 2);
        QCOMPARE(again.LabelLengthList()->currentText(), QString("80"));
        QCOMPARE(again.WeighedEdit()->text(), QString("1"));
        QCOMPARE(again.PieceEdit()->text(), QString("2"));
        QCOMPARE(again.FormatList()->currentIndex(), 3);
        QVERIFY(again.PrintDateBox()->isChecked());
        QCOMPARE(again.TextEdit(0)->text(), U("РСТ1"));
        QCOMPARE(again.TextEdit(3)->text(), U("Магазин Ромашка"));
        SaveShot(&again, "service_massak_read");
        QVERIFY(massa->Violations().empty());
    }

    // Stays open after writing, as the Mettler dialog does. The weighed and piece goods get
    // different prefixes and formats, 21 with position 1 and 22 with position 0, so a mix-up of
    // the two would show when they are read back.
    void massaVpmStaysOpenAfterWritingItsFilesAndReadsThemBack() {
        Install();
        install->AddTimeouts("massavpm.answer=300,massavpm.settle=400");
        pty = std::make_unique<sim::PtyPair>();
        vpm = std::make_unique<sim::VpmSim>(*pty);
        QVERIFY(install->MapSerialPort("COM6", pty->SlavePath()));
        QVERIFY(install->AddEquipment({.eqId = 55, .eqType = 55, .mode = 0, .portNumber = "COM6"}));
        StartManager();
        QVERIFY(WaitWorking(55));

        CDlgServiceMassaVPM dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        dialog.LabelList()->setCurrentIndex(1);
        dialog.WeighedPrefixEdit()->setText("21");
        dialog.WeighedFormatList()->setCurrentIndex(1);
        dialog.PiecePrefixEdit()->setText("22");
        dialog.PieceFormatList()->setCurrentIndex(0);
        // The quotation marks are part of the test: they must arrive in the scale's message and
        // return to the field unchanged.
        dialog.ShopEdit()->setText(U("Магазин \"Ромашка\""));
        dialog.OnSet();
        QVERIFY(dialog.isVisible());
        QCOMPARE(vpm->Templates().size(), size_t(2));
        QCOMPARE(vpm->Messages().at({1, 9}), Utf8ToCp1251("Магазин \"Ромашка\""));

        CDlgServiceMassaVPM again(*rowset, 0);
        again.show();
        again.OnGet();
        QCOMPARE(again.LabelList()->currentIndex(), 1);
        QCOMPARE(again.WeighedPrefixEdit()->text(), QString("21"));
        QCOMPARE(again.WeighedFormatList()->currentIndex(), 1);
        QCOMPARE(again.PiecePrefixEdit()->text(), QString("22"));
        QCOMPARE(again.PieceFormatList()->currentIndex(), 0);
        QCOMPARE(again.ShopEdit()->text(), U("Магазин \"Ромашка\""));
        SaveShot(&again, "service_massavpm_read");
        QVERIFY(vpm->Violations().empty());
    }

    void lotaRegisterSettingsAndItsTablesClearedOnlyWhenConfirmed() {
        Install();
        install->AddTimeouts("lota_on.event=200");
        pty = std::make_unique<sim::PtyPair>();
        QVERIFY(install->MapSerialPort("COM7", pty->SlavePath()));
        QVERIFY(install->AddEquipment({.eqId = 8, .eqType = 8, .mode = 0, .netNumber = 1, .portNumber = "COM7"}));
        lota = std::make_unique<sim::LotaOnSim>(*pty, 1);
        // The numbers after the factory number are day, month, year, hour and minute: 11, 3, 25,
        // 14, 30 is shown as 11.03.2025 and 14:30.
        lota->SetIdentity("12345678", 11, 3, 25, 14, 30);
        StartManager();
        QVERIFY(WaitWorking(8));

        CDlgServiceLotaON dialog(*rowset, 0);
        dialog.show();
        QCoreApplication::processEvents();
        dialog.OnGet();
        QCOMPARE(dialog.FactoryEdit()->text(), QString("12345678"));
        QCOMPARE(dialog.DateEdit()->text(), QString("11.03.2025"));
        QCOMPARE(dialog.TimeEdit()->text(), QString("14:30"));
        SaveShot(&dialog, "service_lota_read");

        dialog.PriceSalesBox()->setChecked(true);
        dialog.SizeGroup()->button(2)->setChecked(true);
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The pair holds the price-sales box, here on as 1, and the chosen size, here button 2.
        QCOMPARE(lota->Config(), (std::pair<uint8_t, uint8_t>{1, 2}));

        // A register holding sales refuses the new size: its text is shown.
        Modals modals;
        dialog.show();
        // One sale in the journal is enough for the register to refuse another table size. The
        // same record is later what the clearing of the history has to remove.
        lota->AddJournal(sim::LotaOnSim::SaleRecord(1, 1234, 1, 12.5, 2));
        dialog.SizeGroup()->button(0)->setChecked(true);
        modals.Then(Box(QMessageBox::Ok, "service_lota_refused"));
        dialog.OnSet();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Устройство содержит информацию о продажах."));
        // The refused write must leave both settings as they were, not only the size.
        QCOMPARE(lota->Config(), (std::pair<uint8_t, uint8_t>{1, 2}));

        // Clearing: No (the default) sends nothing, Yes empties the table and says so.
        lota->SetGoods(1, sim::LotaOnSim::GoodsRecord(1234, "MILK", 12.5, 2, 2, 0));
        const size_t before = lota->RequestCount();
        modals.Then(PressEnterOnBox);
        dialog.ClearGoodsButton()->click();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Очистить коды товаров?"));
        QCOMPARE(lota->RequestCount(), before);
        QCOMPARE(lota->Goods().size(), size_t(1));
        // Two boxes follow each other, the question and the message that the work is done. Both
        // clearings below go this way, and the table in the simulator is checked after each.
        modals.Then(Box(QMessageBox::Yes)).Then(Box(QMessageBox::Ok));
        dialog.ClearGoodsButton()->click();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Коды товаров очищены."));
        QVERIFY(lota->Goods().empty());
        modals.Then(Box(QMessageBox::Yes)).Then(Box(QMessageBox::Ok));
        dialog.ClearHistoryButton()->click();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("История продаж очищена."));
        QCOMPARE(lota->JournalSize(), size_t(0));
        QVERIFY(lota->ViolationsSeen().empty());
    }

    void bizerbaKeepsItsSettingsInTheRowAndSendsThemToTheScale() {
        StartWithBizerba();

        CDlgServiceBizerba dialog(*rowset, 0);
        dialog.show();
        dialog.OnGet();
        // The values come from the parameter text stored by StartWithBizerba(): prefix 22 for
        // weighed goods, 21 for piece goods, and the price flag on.
        QCOMPARE(dialog.WeighedEdit()->text(), QString("22"));
        QCOMPARE(dialog.PieceEdit()->text(), QString("21"));
        QVERIFY(dialog.PricePerPieceBox()->isChecked());

        dialog.WeighedEdit()->setText("23");
        dialog.WeighedFormatList()->setCurrentIndex(0);
        dialog.PieceEdit()->setText("24");
        dialog.PieceFormatList()->setCurrentIndex(1);
        dialog.PricePerPieceBox()->setChecked(false);
        dialog.Line1Edit()->setText(U("Магазин"));
        dialog.Line2Edit()->setText(U("Ленина 1"));
        SaveShot(&dialog, "service_bizerba");
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The text is written back in the order it is read: weighed prefix and format, piece
        // prefix and format, the price flag now 0, and the two shop lines.
        QCOMPARE(StoredInfo(21), U("23\t0\t24\t1\t0\tМагазин\tЛенина 1"));
        // The scale gets one barcode entry for each prefix. The prefix is both the key and a part
        // of the entry's text, so both places must follow the new values 23 and 24.
        QCOMPARE(bizerba->CodeFormats(),
                 (std::map<unsigned, std::string>{
                     {23, "0001{300001000200000000}0002{23}0005{0034}0003{00140000}"},
                     {24, "0001{300001000200000000}0002{24}0005{0033}0014{0015}"}}));
        // The two lines arrive as one text parted by a line break. This simulator's text is
        // compared as UTF-8, without the conversion needed for the other scales.
        QCOMPARE(bizerba->ShopText(), std::string("Магазин\nЛенина 1"));
        QVERIFY(bizerba->Violations().empty());
    }

    // The settings live in two places: the extra-information flag, the prefix and the format in
    // the row, the shop's two lines in the scale. One press of "Установить" has to update both.
    void digiKeepsItsBarcodeInTheRowAndSendsTheShopNameToTheScale() {
        StartWithDigi();

        // Read: the barcode from the row, the shop name from the scale.
        CDlgServiceDigi dialog(*rowset, 0);
        dialog.show();
        dialog.OnGet();
        QVERIFY(dialog.ExtraBox()->isChecked());
        QCOMPARE(dialog.PrefixEdit()->text(), QString("22"));
        QCOMPARE(dialog.FormatList()->currentIndex(), 1);
        QCOMPARE(dialog.Line1Edit()->text(), U("Лавка"));
        QCOMPARE(dialog.Line2Edit()->text(), U("ул. Мира"));

        dialog.ExtraBox()->setChecked(false);
        dialog.PrefixEdit()->setText("5");
        dialog.FormatList()->setCurrentIndex(0);
        dialog.Line1Edit()->setText(U("Рынок"));
        dialog.Line2Edit()->setText(U("Москва, ул. Тверская, 1"));
        SaveShot(&dialog, "service_digi");
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The flag is now 0, the prefix 5 is padded to 05, and the first format is stored as 0.
        QCOMPARE(StoredInfo(21), QString("0\t05\t0"));
        QCOMPARE(digi->Shop1(), Utf8ToCp1251("Рынок"));
        QCOMPARE(digi->Shop2(), Utf8ToCp1251("Москва, ул. Тверская, 1"));
        QVERIFY(digi->Violations().empty());
    }

    // The row fields go to the scale as SET_DOPINFO: one that does not read is refused by its
    // field's name, nothing saved or sent (before, "7x" went out as 7 and was stored as 07). One
    // that reads, left alone, goes back byte for byte (a prefix 5 stayed 5, not 05).
    void digiRefusesAStoredFieldThatDoesNotReadRatherThanSendIt() {
        StartWithDigi();
        // Taken from the database before the cases run, to be compared afterwards.
        const QString stored = StoredInfo(21);
        ExpectRefused({{"7x\t22\t1", "Поле «Печать дополнительной информации на этикетке»: «7x» не целое число."},
                       {"1\t7x\t1", "Поле «Префикс»: «7x» не целое число от 0 до 99."},
                       {"1\t300\t1", "Поле «Префикс»: «300» не целое число от 0 до 99."},
                       {"1\t22\t1e1", "Поле «Формат»: «1e1» не целое число."}},
                      [&] {
                          // Reading first brings the shop's lines from the scale; then the first
                          // line is changed, so there is something to send. The bad row field
                          // itself is left alone.
                          auto dialog = std::make_unique<CDlgServiceDigi>(*rowset, 0);
                          dialog->show();
                          dialog->OnGet();
                          dialog->Line1Edit()->setText(U("Рынок"));
                          return dialog;
                      },
                      "service_digi_refused");
        QCOMPARE(StoredInfo(21), stored);
        // The shop's name was changed in each refused dialog. The old name in the scale shows that
        // the row's bad field held back the whole write, not only its own part.
        QCOMPARE(digi->Shop1(), Utf8ToCp1251("Лавка"));

        rowset->At(0, CTableEquipment::kEqInfo).s = "1\t5\t7";
        CDlgServiceDigi dialog(*rowset, 0);
        dialog.show();
        dialog.OnGet();
        // Format 7 names no item of the list, so nothing is chosen. It is still a whole number, so
        // it isn't refused, and it goes back as 7.
        QCOMPARE(dialog.FormatList()->currentIndex(), -1);
        dialog.Line1Edit()->setText(U("Рынок"));
        SaveShot(&dialog, "service_digi_kept");
        dialog.OnSet();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(StoredInfo(21), QString("1\t5\t7"));
        QCOMPARE(digi->Shop1(), Utf8ToCp1251("Рынок"));
    }

    // Bizerba's stored settings all go to the scale: a prefix, a format or the price flag that
    // does not read is refused by its field's name, nothing saved or sent; before, "7x" went out
    // as 7.
    void bizerbaRefusesAStoredFieldThatDoesNotReadRatherThanSendIt() {
        StartWithBizerba();
        // The reading is strict: a leading space, a hexadecimal form, a word or a letter after the
        // digits is each refused. The box quotes the text as stored, so the space in « 21» is
        // kept.
        ExpectRefused({{"7x\t0\t21\t0\t1\t\t", "Поле «Префикс»: «7x» не целое число от 0 до 99."},
                       {"22\t0\t 21\t0\t1\t\t", "Поле «Префикс»: « 21» не целое число от 0 до 99."},
                       {"22\t0x1\t21\t0\t1\t\t", "Поле «Формат»: «0x1» не целое число."},
                       {"22\t0\t21\t0\tyes\t\t", "Поле «Рассчитывать цену за штуку»: «yes» не целое число."}},
                      [&] {
                          auto dialog = std::make_unique<CDlgServiceBizerba>(*rowset, 0);
                          dialog->show();
                          SaveShot(dialog.get(), "service_bizerba_stored");
                          dialog->Line1Edit()->setText(U("Магазин"));
                          return dialog;
                      },
                      "service_bizerba_refused");
        // The row still holds the text it was created with, though each of the four dialogs had a
        // new shop line waiting to be saved.
        QCOMPARE(StoredInfo(21), U("22\t0\t21\t0\t1\t"));
        QVERIFY(bizerba->CodeFormats().empty());
        QVERIFY(bizerba->ShopText().empty());
    }

    // Mera's prefix goes to the scale as a byte: a stored one that does not read or fit two
    // digits is refused by name when only the line changes; 300 went out as 44, "7x" as 7. A
    // stored line longer than the label's is refused too.
    void meraRefusesAStoredValueTheScaleCannotTake() {
        StartWithMera("'05' || char(9) || 'bottom'");
        // Two digits are the limit: 300 is a number but too large, and "7x" starts with a number
        // but isn't one. In both cases only the label's line is changed, so the refusal concerns a
        // field nobody touched.
        ExpectRefused({{"300\tbottom", "Поле «Префикс штрих-кода»: «300» не целое число от 0 до 99."},
                       {"7x\tbottom", "Поле «Префикс штрих-кода»: «7x» не целое число от 0 до 99."}},
                      [&] {
                          auto dialog = std::make_unique<CDlgServiceMera>(*rowset, 0);
                          dialog->show();
                          dialog->LineEdit()->setText(U("Спасибо"));
                          return dialog;
                      },
                      "service_mera_refused");
        // A line longer than the label takes went out cut to its first 24 letters.
        ExpectRefused({{"05\tA line another program stored whole", "В поле «Нижняя строка текста этикетки» введите не более 24 символов."}},
                      [&] {
                          auto dialog = std::make_unique<CDlgServiceMera>(*rowset, 0);
                          dialog->show();
                          // Now the prefix is the field that changes and the line is the one left
                          // alone. The stored line has 35 characters, against the 24 that the
                          // label takes.
                          dialog->PrefixEdit()->setText("7");
                          return dialog;
                      },
                      "service_mera_line_refused");
        QCOMPARE(StoredInfo(), U("05\tbottom"));
        QVERIFY(mera->Template().empty());
    }

    // Runs after each test, also after a failed one. The rowset goes before the application whose
    // database it uses, the server is stopped while its simulator still lives, and the simulators
    // go before the serial line they were built on. The installation goes only after all of them.
    void cleanup() {
        rowset.reset();
        app.reset();
        // The server is missing when a test ended before it was started or has already called this
        // method itself. Otherwise a proper end is part of every test: after SIGTERM the process
        // has 20 seconds to finish with exit code 0.
        if (server) {
            server->Signal(SIGTERM);
            QCOMPARE(server->Wait(20s), 0);
            server.reset();
        }
        printer.reset();
        terminal.reset();
        scale.reset();
        labelScale.reset();
        mera.reset();
        mettler.reset();
        lp16.reset();
        massa.reset();
        vpm.reset();
        lota.reset();
        bizerba.reset();
        digi.reset();
        pty.reset();
        install.reset();
        home.reset();
    }
};

// Makes the application object and runs the private slots that are tests, in the order of their
// declaration. The generated file included after it is needed because a class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_MAIN(ServiceTest)
#include "service_test.moc"
