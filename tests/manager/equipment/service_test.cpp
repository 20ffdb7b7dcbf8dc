// The service dialogs of the equipment page on the offscreen platform, driving a real ravlen whose
// device talks to a simulator: what reaches the device, what the dialog shows, and that a declined
// or cancelled operation sends nothing.
#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <csignal>
#include <deque>
#include <functional>
#include <memory>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/dlg_service_fr.h"
#include "manager/equipment/eq_dialogs.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_date_time.h"
#include "manager/shell/dlg_password.h"
#include "tests/sim/shtrihfr/shtrihfr_sim.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

void SaveShot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_service_output");
    QDir().mkpath(dir);
    widget->grab().save(dir + "/" + name + ".png");
}

// Runs the given handlers, one for each modal window that comes up, in order; message box texts
// are kept.
class Modals {
public:
    using Handler = std::function<void(QWidget*)>;
    Modals() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Check(); });
        m_timer.start(15);
    }
    Modals& Then(Handler h) {
        m_pending.push_back(std::move(h));
        return *this;
    }
    bool Done() const { return m_pending.empty(); }
    QStringList boxTexts;

private:
    void Check() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) m_seen = nullptr;
        if (!modal || modal == m_seen || m_pending.empty()) return;
        m_seen = modal;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) boxTexts << box->text();
        Handler h = std::move(m_pending.front());
        m_pending.pop_front();
        QPointer<QWidget> answered = modal;
        h(modal);
        if (!answered || !answered->isVisible()) m_seen = nullptr;
    }
    QTimer m_timer;
    std::deque<Handler> m_pending;
    QPointer<QWidget> m_seen;
};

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
    QVERIFY(box->defaultButton() == box->button(QMessageBox::No));
    box->defaultButton()->click();
}

Modals::Handler Password(const QString& text, bool ok = true) {
    return [text, ok](QWidget* modal) {
        auto* prompt = qobject_cast<CDlgPassword*>(modal);
        QVERIFY2(prompt, "the password prompt");
        if (!ok) return prompt->reject();
        prompt->Edit()->setText(text);
        QTest::keyClick(prompt->Edit(), Qt::Key_Return);
    };
}

constexpr int kShtrihId = 31;

}  // namespace

class ServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerInstall> install;
    std::unique_ptr<TempDir> home;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::ShtrihSim> printer;
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<CTableEquipment> rowset;

    // A running server with a fiscal printer (type 17) behind equipment row 31, and the manager's
    // application pointed at it.
    void StartWithFiscalPrinter() {
        install = std::make_unique<ServerInstall>(SqlBackend::Sqlite);
        QVERIFY2(install->Ready(), install->Why().c_str());
        install->AddTimeouts("shtrihfr.answer=2000,shtrihfr.silence=100,shtrihfr.print_wait=1500");
        home = std::make_unique<TempDir>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home->Path()));
        pty = std::make_unique<sim::PtyPair>();
        printer = std::make_unique<sim::ShtrihSim>(*pty);
        printer->SetFactoryNumber(7654321);
        printer->SetMode(sim::ShtrihSim::kModeShiftOpen);
        printer->SetClock(2024, 3, 15, 10, 20, 30);
        CRegConfig config;
        QVERIFY(config.Load());
        QVERIFY(RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Ports", "COM4", pty->SlavePath()) == RegStatus::Ok);
        QVERIFY(install->Db().Exec(Format(
            "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
            " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
            " lockNal, prim) VALUES (%d, %d, '', 17, 0, 2, 0, 0, '', '30', 'COM4', 9600, 0, 8, 0, 0, '', 0, 0, 0, '')",
            kShtrihId, int(config.ServerNumber()))));
        server = install->StartAndWait();
        QVERIFY2(server, install->LogFile().c_str());
        Modals start;
        start.Then(Box(QMessageBox::Yes));  // a schema upgrade question, should the manager ask one
        app = std::make_unique<CRavlManagerApp>();
        QVERIFY(app->Config().LoadConfig());
        app->LoadUsers();
        rowset = std::make_unique<CTableEquipment>(*app->Database(), app->Config().serverId);
        rowset->Open();
        QVERIFY(rowset->m_nRowCount >= 1);
    }

    size_t CountOf(uint8_t code) {
        size_t n = 0;
        for (uint8_t c : printer->Codes()) n += c == code;
        return n;
    }
    // The password of the last request of that code, or -1.
    long long PasswordOf(uint8_t code) {
        long long password = -1;
        for (const std::string& r : printer->Requests())
            if (r.size() >= 5 && uint8_t(r[0]) == code) {
                password = 0;
                for (int i = 4; i >= 1; --i) password = password << 8 | uint8_t(r[i]);
            }
        return password;
    }

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }

    void theFactoryGivesTheFiscalDialogToFiscalRegistersOnly() {
        StartWithFiscalPrinter();
        struct Case {
            int type;
            bool fiscal;
        };
        const Case cases[] = {{15, true}, {17, true}, {18, true}, {20, true}, {23, true}, {24, true},
                              {39, true}, {73, true}, {11, false}, {16, false}};
        for (const Case& c : cases) {
            rowset->At(0, CTableEquipment::kEqType).i = c.type;
            std::unique_ptr<QDialog> dialog = CreateServiceDialog(*rowset, 0);
            QCOMPARE(dynamic_cast<CDlgServiceFR*>(dialog.get()) != nullptr, c.fiscal);
        }
    }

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
        QCOMPARE(printer->Reports(), std::vector<uint8_t>{0x40});
        QCOMPARE(PasswordOf(0x40), 5LL);
        QVERIFY(modals.boxTexts.isEmpty());

        // Declined (the default answer) or a cancelled password: nothing goes out.
        const size_t before = printer->Requests().size();
        modals.Then([](QWidget* m) {
            SaveShot(m, "service_fr_z_confirm");
            PressEnterOnBox(m);
        });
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
        QCOMPARE(PasswordOf(0x41), 0LL);
        QCOMPARE(printer->Mode(), sim::ShtrihSim::kModeShiftClosed);

        // Refused by the register: its text in the error box, the dialog ready for the next.
        modals.Then(Box(QMessageBox::Yes)).Then(Password("5")).Then(Box(QMessageBox::Ok, "service_fr_error"));
        dialog.OnZReport();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Смена уже закрыта"));
        QCOMPARE(printer->Reports().size(), size_t(2));
        QVERIFY(dialog.ZButton()->isEnabled());
    }

    void dateAndTimeAreSetOnlyWhenTheRegisterTakesTheDate() {
        StartWithFiscalPrinter();
        CDlgServiceFR dialog(*rowset, 0);
        dialog.show();
        auto pick = [](QDate date, QTime time) {
            return [date, time](QWidget* m) {
                auto* picker = qobject_cast<CDlgDateTime*>(m);
                QVERIFY2(picker, "the date and time dialog");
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
        QCOMPARE(CountOf(0x21), size_t(0));
        QCOMPARE(printer->Clock(), std::string("2024-03-15 10:20:30"));

        printer->SetMode(sim::ShtrihSim::kModeShiftClosed);
        modals.Then(pick(QDate(2025, 3, 5), QTime(9, 7, 3))).Then(Box(QMessageBox::Ok, "service_fr_date_done"));
        dialog.OnDateTime();
        QVERIFY(modals.Done());
        QCOMPARE(modals.boxTexts.last(), U("Дата и время установлены успешно"));
        QCOMPARE(printer->Clock(), std::string("2025-03-05 09:07:03"));
        QVERIFY(dialog.DateTimeButton()->isEnabled());
    }

    void cleanup() {
        rowset.reset();
        app.reset();
        if (server) {
            server->Signal(SIGTERM);
            QCOMPARE(server->Wait(20s), 0);
            server.reset();
        }
        printer.reset();
        pty.reset();
        install.reset();
        home.reset();
    }
};

QTEST_MAIN(ServiceTest)
#include "service_test.moc"
