// A device's goods and client lists in the real application on the offscreen platform, with a
// real ravlen behind the control port and a Massa-K scale simulator on a pty behind the device:
// the list filled, edited and filtered, sent whole and filtered, the sales totals fetched, a
// scale that falls silent mid-send. Screenshots land in the output folder for review.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QStatusBar>

#include <memory>

#include "common/equipment_models.h"
#include "common/format.h"
#include "common/registry.h"
#include "common/text.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/view_form.h"
#include "manager/data/table_offline.h"
#include "manager/pages/dlg_offline_client.h"
#include "manager/pages/dlg_offline_edit.h"
#include "manager/pages/dlg_offline_filter.h"
#include "manager/pages/dlg_offline_pick.h"
#include "manager/pages/dlg_offline_plu.h"
#include "manager/reports/report_printer.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/grid.h"
#include "tests/sim/massak/massak_sim.h"
#include "tests/sim/massavpm/vpm_sim.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/test_bounds.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

QString OutputDir() {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_devlists_output");
    QDir().mkpath(dir);
    return dir;
}

void SaveShot(QWidget* widget, const QString& name) { widget->grab().save(OutputDir() + "/" + name + ".png"); }

constexpr int kScale = 13;      // Massa-K on COM3
constexpr int kGoodsNav = 2;    // the goods view in the navigation list
constexpr int kClientsNav = 4;

// The first equipment type of a model category (0: none).
int TypeOf(int category) {
    for (int t = 1; t <= 74; ++t)
        if (EqModelCategory(t) == category) return t;
    return 0;
}

// Makes the row of a find dialog that shows a text in any column the current one; false when none does.
bool ChooseRowShowing(CDlgFind* dlg, const QString& text) {
    CGrid* grid = dlg->Grid();
    for (int row = 0; row < grid->ItemCount(); ++row)
        for (int col = 0; col < 5; ++col)
            if (grid->CellText(row, col).trimmed() == text) {
                grid->SelectRow(row);
                return true;
            }
    return false;
}

void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->clear();
    TypeText(edit, text);
}

}  // namespace

class DeviceListsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerInstall> install;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::MassaSim> scale;
    std::unique_ptr<sim::PtyPair> vpmPty;
    std::unique_ptr<sim::VpmSim> vpm;   // a Massa-K VPM, added by the last test
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<TempDir> home;

    // Through the manager's own connection, whose edge takes 8-bit text on every backend.
    bool Exec(const std::string& sql) { return ::Exec(*app->Database(), Utf8ToCp1251(sql)); }
    long Count(const std::string& sql) { return std::stol(QueryText(*app->Database(), Utf8ToCp1251(sql))); }

    void AddEquipment(int eqId, int eqType, const char* port, const char* prim) {
        QVERIFY(install->Db().Exec(Format("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface,"
                            " netNumber, factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit,"
                            " flowControl, eqInfo, paymTermId, videoTermId, lockNal, prim) VALUES (%d, 1, '', %d, 0,"
                            " 0, 0, 0, '4321', '', '%s', 9600, 0, 8, 0, 0, '', 0, 0, 0, '%s')",
                            eqId, eqType, port, prim)));
    }

    CDlgOfflinePlu* GoodsPage() {
        app->MainFrame()->SelectNavigationItem(kGoodsNav);
        app->MainFrame()->resize(1150, 720);
        CViewForm* view = app->MainFrame()->RightView();
        view->SelectTab(CViewPlu::kOfflinePlu);
        QTest::qWait(30);
        return dynamic_cast<CDlgOfflinePlu*>(view->Pages()[CViewPlu::kOfflinePlu]);
    }

    // Runs a device job with the modal windows answered in order; false when it did not end.
    bool RunJob(const std::function<void()>& start, ModalAnswerer& modals) {
        start();
        return QTest::qWaitFor([&] { return modals.Done() && app->MainFrame()->isEnabled(); }, ScaledMs(20000));
    }

private slots:
    void initTestCase() {
        install = std::make_unique<ServerInstall>(SqlBackend::Sqlite);
        QVERIFY2(install->Ready(), install->Why().c_str());
        install->AddTimeouts("massa.answer=80");
        home = std::make_unique<TempDir>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home->Path()));
        pty = std::make_unique<sim::PtyPair>();
        RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Ports", "COM3", pty->SlavePath());
        scale = std::make_unique<sim::MassaSim>(*pty);
        scale->SetLabelFormat('B', 60);

        AddEquipment(kScale, 13, "COM3", "");
        QVERIFY(TypeOf(2) && TypeOf(1));
        AddEquipment(20, TypeOf(2), "COM7", "");   // a fiscal printer: no goods list
        AddEquipment(21, TypeOf(1), "COM8", "");   // a cash register: goods and clients
        server = install->StartAndWait();
        QVERIFY2(server, install->LogFile().c_str());

        ModalAnswerer start;
        start.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });   // a schema question, if one comes
        app = std::make_unique<CRavlManagerApp>();
        QVERIFY(app->InitInstance({}));
        const char* goods[][3] = {{"10", "Сыр российский", "200"}, {"20", "Булка городская", "15"},
                                  {"30", "Масло сливочное", "100"}, {"40", "Кефир", "55.5"}};
        for (auto& g : goods)
            QVERIFY(Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, bHours,"
                                " isMarkers, typeMarker) VALUES ('', '%s', '%s', %s, 1, 0, 0, 0, 47, 0, 0)",
                                g[0], g[1], g[2])));
        QVERIFY(Exec("UPDATE equipment SET prim = 'весы в отделе' WHERE eqId = 13"));
        app->MainFrame()->resize(1150, 720);
        // The server has the scale once it answers for it.
        std::string reply;
        QVERIFY(QTest::qWaitFor([&] { 
            return app->Link().Execute("GET_INFO:13\r", reply, false) && reply.rfind("00004321\t1\t", 0) == 0;
        }, 20000));
    }

    // The combo offers the devices that hold goods; nothing can be done before one is chosen;
    // the list is filled from the goods table and edited.
    void listIsChosenFilledAndEdited() {
        CDlgOfflinePlu* page = GoodsPage();
        QVERIFY(page);
        QComboBox* combo = page->DeviceCombo();
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        QCOMPARE(items.size(), 3);
        QCOMPARE(items[0], U("[ID = 0] Не выбрано"));
        QVERIFY2(items[1].startsWith(U("[ID = 13, Порт: COM3]  ")) && items[1].endsWith(U(" (весы в отделе)")),
                 qPrintable(items[1]));
        QVERIFY2(items[2].startsWith(U("[ID = 21, Порт: COM8]  ")) && items[2].endsWith(QLatin1Char(' ')),
                 qPrintable(items[2]));
        for (CButtonCtrl* b : {page->SendButton(), page->HistoryButton(), page->ClearButton(),
                               page->Button(CDlgList::kAdd), page->Button(CDlgList::kFilter)})
            QVERIFY(!b->isEnabled());
        QCOMPARE(page->Grid()->ItemCount(), 0);

        combo->setCurrentIndex(1);
        page->OnDeviceChanged(1);
        QCOMPARE(page->DeviceId(), kScale);
        QVERIFY(page->SendButton()->isEnabled() && page->Button(CDlgList::kAdd)->isEnabled());

        // One goods picked, then "Выбрать все": the whole table, numbered from 1, days from hours.
        ModalAnswerer modals;
        modals.Then([](QWidget* m) {
            auto* pick = qobject_cast<CDlgOfflinePluPick*>(m);
            if (!pick) return Unexpected(m);
            pick->Grid()->SelectRow(2);
            pick->accept();   // stays open
            pick->SelectAllButton()->click();
        });
        QVERIFY(page->OnAdd());
        QVERIFY(modals.Done());
        QCOMPARE(page->Grid()->ItemCount(), 4);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 13 AND npp BETWEEN 1 AND 4 AND bDays = 1"
                       " AND q IS NULL AND flag IS NULL"),
                 4L);

        // A code already there is selected, not added again.
        QVERIFY(page->AddPlu(U(" 30 "), SqlTimestamp{}, 0));
        QCOMPARE(page->Grid()->ItemCount(), 4);
        QCOMPARE(page->Grid()->CurrentRow(), page->FindRowByCode(U("30")));

        // Edit row 0: quantity and a new number, which moves it to the end.
        page->Grid()->SelectRow(0);
        modals.Then([](QWidget* m) {
            auto* dlg = qobject_cast<CDlgOfflinePluEdit*>(m);
            if (!dlg) return Unexpected(m);
            QCOMPARE(dlg->DaysEdit()->text(), QStringLiteral("1"));
            QVERIFY(!dlg->ExpiryCheck()->isChecked());
            Type(dlg->QuantityEdit(), U("2.5"));
            Type(dlg->NppEdit(), U("7"));
            SaveShot(dlg, "offline_plu_edit");
            dlg->accept();
        });
        QVERIFY(page->OnEdit());
        QVERIFY(modals.Done());
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 13 AND plu = '10' AND npp = 7 AND q = 2.5"), 1L);
        QCOMPARE(page->Grid()->CurrentRow(), 3);
        QCOMPARE(page->Grid()->CellText(3, CDlgOfflinePlu::kColCode), QStringLiteral("10"));
        QCOMPARE(page->Grid()->CellText(3, CDlgOfflinePlu::kColName), U("Сыр российский"));
        SaveShot(app->MainFrame(), "offline_plu_page");

        // Edit checks: npp 0 and 1000 days keep the dialog open with a message.
        modals.Then([](QWidget* m) {
            auto* dlg = qobject_cast<CDlgOfflinePluEdit*>(m);
            if (!dlg) return Unexpected(m);
            Type(dlg->NppEdit(), U("0"));
            dlg->accept();
            QVERIFY(dlg->isVisible());
            dlg->reject();
        });
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        page->Grid()->SelectRow(0);
        page->OnEdit();
        QTRY_VERIFY(modals.Done());
    }

    // The filter narrows the list and is described in words; a send with it marks exactly the
    // rows it keeps and sends only those; without it everything goes.
    void sendWholeAndFiltered() {
        CDlgOfflinePlu* page = GoodsPage();
        QVERIFY(page && page->DeviceId() == kScale);
        app->MainFrame()->statusBar()->showMessage(U("Готово"));

        ModalAnswerer modals;
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QVERIFY(RunJob([&] { page->OnSendList(); }, modals));
        QCOMPARE(modals.texts, (std::vector<QString>{U("Товары переданы успешно")}));
        QCOMPARE(modals.captions.back(), U("Внимание"));
        QCOMPARE(scale->Goods().size(), size_t(4));
        QCOMPARE(app->MainFrame()->statusBar()->currentMessage(), U("Готово"));

        // New prices for every goods; a filter on the name keeps two rows.
        QVERIFY(Exec("UPDATE plu SET price = price + 1"));
        const auto before = scale->Goods();
        modals.Then([](QWidget* m) {
            auto* f = qobject_cast<CDlgOfflinePluFilter*>(m);
            if (!f) return Unexpected(m);
            Type(f->Field("edit1075"), U("Б%"));
            Type(f->Field("edit1083"), QString());
            SaveShot(f, "offline_plu_filter");
            f->OnApply();
        });
        QVERIFY(page->OnFilter());
        QVERIFY(modals.Done());
        QCOMPARE(page->GroupBox()->title(), U("Список товаров, переданных в устройство  (ФИЛЬТР)"));
        QCOMPARE(page->Grid()->ItemCount(), 1);
        QCOMPARE(page->Filter().GetFilterText(), U("Название: Б%"));
        QVERIFY(page->Filter().GoodsCondition().text.find("pluName") != std::string::npos);
        SaveShot(app->MainFrame(), "offline_plu_filtered");

        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QVERIFY(RunJob([&] { page->OnSendList(); }, modals));
        QCOMPARE(modals.texts.back(), U("Товары переданы успешно"));
        const auto after = scale->Goods();
        // Only "Булка" (npp 2) went again, with its new price; the server cleared its mark.
        int changed = 0;
        for (const auto& [npp, g] : after) changed += g.record != before.at(npp).record;
        QCOMPARE(changed, 1);
        QVERIFY(after.at(2).record != before.at(2).record);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 13 AND flag = 1"), 0L);

        // "Отменить": the whole list again, the caption without the mark.
        modals.Then([](QWidget* m) { qobject_cast<CDlgOfflinePluFilter*>(m)->OnReset(); });
        QVERIFY(page->OnFilter());
        QCOMPARE(page->GroupBox()->title(), U("Список товаров, переданных в устройство"));
        QCOMPARE(page->Grid()->ItemCount(), 4);
        QVERIFY(page->ListCondition().Empty());
    }

    // Filter conditions that cannot be read keep the dialog open; a typed quote stays a value.
    void filterRefusesBadTextAndBindsValues() {
        CDlgOfflinePlu* page = GoodsPage();
        CDlgOfflinePluFilter& f = page->Filter();
        {
            ModalAnswerer modals;
            modals.Then([](QWidget* m) {
                auto* dlg = qobject_cast<CDlgOfflinePluFilter*>(m);
                if (!dlg) return Unexpected(m);
                dlg->Field("edit1076")->setText(QStringLiteral("abc"));
                dlg->OnApply();
            });
            modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            modals.Then([](QWidget* m) {
                QVERIFY(qobject_cast<CDlgOfflinePluFilter*>(m));   // still open
                qobject_cast<QDialog*>(m)->reject();
            });
            QVERIFY(!page->OnFilter());
            QVERIFY(modals.Done());
            QCOMPARE(modals.texts, (std::vector<QString>{U("Условие в поле «Цена» не понято.\nЗдесь — число от -99999999999.99 до 99999999999.99, не более трёх знаков после точки; условия: 5, >5, <=5, 5-10, 5,7,9, ^% (пусто).")}));
            QVERIFY(f.m_ListCondition.Empty() && f.GoodsCondition().Empty());
        }
        const struct {
            const char* field;
            const char* text;
            int rows;
        } cases[] = {
            {"edit1070", "10' OR 'x", 0},
            {"edit1141", "2", 1},
            {"edit1075", "Кефир", 1},
        };
        for (const auto& c : cases) {
            f.OnReset();
            f.Field(c.field)->setText(U(c.text));
            f.OnApply();
            QVERIFY(!f.m_ListCondition.Empty());
            // A typed text is a parameter, never text of the statement.
            QVERIFY(f.m_ListCondition.text.find('\'') == std::string::npos);
            page->Grid()->SetFilter(f.m_ListCondition);
            QCOMPARE(page->Grid()->ItemCount(), c.rows);
        }
        f.OnReset();
        page->Grid()->SetFilter(f.m_ListCondition);
        // Only the list's own columns: the goods pickers stay as they are.
        f.Field("edit1083")->setText(QStringLiteral("2.5"));
        f.OnApply();
        QVERIFY(f.GoodsCondition().Empty());
        QVERIFY(!f.m_ListCondition.Empty());
        f.OnReset();
        page->Grid()->SetFilter(f.m_ListCondition);
    }

    // The printed list names the device under the title and the filter in words under that.
    void reportNamesTheDeviceAndTheFilter() {
        CDlgOfflinePlu* page = GoodsPage();
        CDlgOfflinePluFilter& f = page->Filter();
        f.OnReset();
        f.Field("edit1075")->setText(U("Кефир"));
        f.OnApply();
        page->Grid()->SetFilter(f.m_ListCondition);
        const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_devlists_output");
        QDir().mkpath(dir);
        const QString pdf = dir + "/offline_plu_report.pdf";
        QString error;
        QVERIFY2(PrintReportToPdf([page](QPaintDevice* device) { return page->CreateReport(device); }, pdf, &error),
                 qPrintable(error));
        QProcess text;
        text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
        QVERIFY(text.waitForFinished(30000));
        const QString printed = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        QVERIFY2(printed.contains(U("[ID = 13, Порт: COM3]")), qPrintable(printed));
        QVERIFY2(printed.contains(U("(Название: Кефир)")), qPrintable(printed));
        QVERIFY(printed.contains(U("Кефир")) && !printed.contains(U("Булка")));
        f.OnReset();
        page->Grid()->SetFilter(f.m_ListCondition);
    }

    void historyIsFetched() {
        CDlgOfflinePlu* page = GoodsPage();
        scale->SetTotal(2, 3);
        ModalAnswerer modals;
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QVERIFY(RunJob([&] { page->OnGetHistory(); }, modals));
        QCOMPARE(modals.texts, (std::vector<QString>{U("История продаж принята успешно")}));
        QCOMPARE(Count("SELECT COUNT(*) FROM history WHERE eqId = 13 AND plu = '20' AND q > 0"), 1L);
    }

    // A scale that falls silent mid-send: the server's error in the error box, no success box,
    // the window and status bar given back; the row the filter marked keeps its mark for the
    // next send.
    void silentScaleMidSend() {
        CDlgOfflinePlu* page = GoodsPage();
        app->MainFrame()->statusBar()->showMessage(U("Готово"));
        CDlgOfflinePluFilter& f = page->Filter();
        f.Field("edit1070")->setText(QStringLiteral("30"));
        f.OnApply();
        page->Grid()->SetFilter(f.m_ListCondition);
        scale->Inject(sim::Fault::Silent, -1, 0);
        ModalAnswerer modals;
        modals.Then([this](QWidget* m) {
            SaveShot(app->MainFrame(), "offline_plu_send_failed");
            Press(m, QMessageBox::Ok);
        });
        QVERIFY(RunJob([&] { page->OnSendList(); }, modals));
        scale->ClearFaults();
        QCOMPARE(modals.captions, (std::vector<QString>{U("Ошибка")}));
        QVERIFY2(modals.texts.front().startsWith(U("Оборудование")), qPrintable(modals.texts.front()));
        QTest::qWait(300);
        QCOMPARE(modals.Answered(), 1);   // no "Внимание" after it
        QVERIFY(app->MainFrame()->isEnabled());
        QCOMPARE(app->MainFrame()->statusBar()->currentMessage(), U("Готово"));
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 13 AND flag = 1 AND plu = '30'"), 1L);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 13 AND flag = 1"), 1L);
        f.OnReset();
        page->Grid()->SetFilter(f.m_ListCondition);
    }

    void clearEmptiesOnlyThisDevice() {
        CDlgOfflinePlu* page = GoodsPage();
        QVERIFY(Exec("INSERT INTO offlineplu (eqId, npp, plu) VALUES (21, 1, '10')"));
        ModalAnswerer modals;
        modals.Then([](QWidget* m) { Press(m, QMessageBox::No); });
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        page->OnClearList();
        QCOMPARE(page->Grid()->ItemCount(), 4);
        page->OnClearList();
        QCOMPARE(page->Grid()->ItemCount(), 0);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 13"), 0L);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 21"), 1L);
    }

    // Find selects the list row of the goods chosen; goods that are not in the list bring the
    // box up and leave the list and its selection as they were.
    void goodsFindSelectsOrSays() {
        CDlgOfflinePlu* page = GoodsPage();
        QVERIFY(page->AddPlu(U("20"), SqlTimestamp{}, 0));
        QVERIFY(page->AddPlu(U("40"), SqlTimestamp{}, 0));
        QCOMPARE(page->Grid()->ItemCount(), 2);
        page->Grid()->SelectRow(0);

        ModalAnswerer modals;
        modals.Then([](QWidget* m) {
            auto* find = qobject_cast<CDlgPluFind*>(m);
            if (!find) return Unexpected(m);
            QVERIFY(!find->SelectAllButton()->isVisible());
            QVERIFY(ChooseRowShowing(find, U("Кефир")));
            find->accept();
        });
        QVERIFY(page->OnFind());
        QVERIFY(modals.Done());
        QCOMPARE(page->Grid()->CurrentRow(), 1);
        QCOMPARE(page->Grid()->CellText(1, CDlgOfflinePlu::kColCode), QStringLiteral("40"));
        QVERIFY(modals.texts.empty());

        // A row added, then one deleted, at another workplace while the list stays as read: the
        // found row is selected by its key (the list read again), and Enter opens that row.
        page->UpdateButtons();   // as Добавить does after its picker: the list has rows to edit
        for (const char* change : {"INSERT INTO offlineplu (eqId, npp, plu) VALUES (13, 0, '30')",
                                   "DELETE FROM offlineplu WHERE eqId = 13 AND plu = '30'"}) {
            page->Grid()->SelectRow(0);
            QVERIFY2(Exec(change), change);
            QString opened;
            modals.Then([](QWidget* m) {
                auto* find = qobject_cast<CDlgPluFind*>(m);
                if (!find) return Unexpected(m);
                QVERIFY(ChooseRowShowing(find, U("Кефир")));
                find->accept();
            });
            modals.Then([&](QWidget* m) {
                auto* dlg = qobject_cast<CDlgOfflinePluEdit*>(m);
                if (!dlg) return Unexpected(m);
                opened = dlg->CodeEdit()->text();
                dlg->reject();
            });
            page->Grid()->setFocus();
            QTest::keyClick(page->Grid(), Qt::Key_F7);
            QCOMPARE(page->Grid()->CellText(page->Grid()->CurrentRow(), CDlgOfflinePlu::kColCode), QStringLiteral("40"));
            QTest::keyClick(page->Grid(), Qt::Key_Return);
            QTRY_VERIFY(modals.Done());
            QCOMPARE(opened, QStringLiteral("40"));
        }
        QVERIFY(modals.texts.empty());

        page->Grid()->SelectRow(0);
        modals.Then([](QWidget* m) {
            auto* find = qobject_cast<CDlgPluFind*>(m);
            if (!find) return Unexpected(m);
            QVERIFY(ChooseRowShowing(find, U("Сыр российский")));
            find->accept();
        });
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        page->OnFind();
        QTRY_VERIFY(modals.Done());
        QCOMPARE(modals.texts, (std::vector<QString>{U("Товар не найден")}));
        QCOMPARE(modals.captions, (std::vector<QString>{U("Внимание")}));
        QCOMPARE(page->Grid()->ItemCount(), 2);
        QCOMPARE(page->Grid()->CurrentRow(), 0);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 13"), 2L);
    }

    // The client list offers only devices that keep cards, fills from the client table, shows a
    // code without a client row with "-", and a send to a register that is not there ends in the
    // error box with no success box.
    void clientListOfARegister() {
        QVERIFY(Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES"
                     " ('501', 'Иванов И.И.', 5, 1000, 0, ''), ('502', 'Петров П.П.', 2.5, 0, 0, '')"));
        app->MainFrame()->SelectNavigationItem(kClientsNav);
        CViewForm* view = app->MainFrame()->RightView();
        view->SelectTab(CViewClient::kOfflineClient);
        QTest::qWait(30);
        auto* page = dynamic_cast<CDlgOfflineClient*>(view->Pages()[CViewClient::kOfflineClient]);
        QVERIFY(page);
        QComboBox* combo = page->DeviceCombo();
        QCOMPARE(combo->count(), 2);   // the register only: no scale, no fiscal printer
        QVERIFY(combo->itemText(1).startsWith(U("[ID = 21, Порт: COM8]  ")));
        QVERIFY(!page->SendButton()->isEnabled());
        combo->setCurrentIndex(1);
        page->OnDeviceChanged(1);

        ModalAnswerer modals;
        modals.Then([](QWidget* m) {
            auto* pick = qobject_cast<CDlgOfflineClientPick*>(m);
            if (!pick) return Unexpected(m);
            pick->SelectAllButton()->click();
        });
        QVERIFY(page->OnAdd());
        QVERIFY(modals.Done());
        QCOMPARE(page->Grid()->ItemCount(), 2);
        QVERIFY(page->AddClient(U("999")));
        QCOMPARE(page->Grid()->ItemCount(), 3);
        QCOMPARE(page->Grid()->CellText(2, CDlgOfflineClient::kColNpp), QStringLiteral("3"));
        QCOMPARE(page->Grid()->CellText(2, CDlgOfflineClient::kColDiscount), QStringLiteral("-"));
        QCOMPARE(page->Grid()->CellText(0, CDlgOfflineClient::kColName), U("Иванов И.И."));
        QVERIFY(page->AddClient(U("501")));   // already there: selected
        QCOMPARE(page->Grid()->ItemCount(), 3);
        QCOMPARE(page->Grid()->CurrentRow(), 0);

        // The filter on the discount narrows the list and the client picker alike.
        page->Filter().Field("edit1077")->setText(QStringLiteral("2.5"));
        page->Filter().OnApply();
        page->Grid()->SetFilter(page->Filter().m_ListCondition);
        QCOMPARE(page->Grid()->ItemCount(), 1);
        QCOMPARE(page->Filter().GetFilterText(), U("Скидка: 2.5"));
        SaveShot(app->MainFrame(), "offline_client_page");

        app->MainFrame()->statusBar()->showMessage(U("Готово"));
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        QVERIFY(RunJob([&] { page->OnSendList(); }, modals));
        QCOMPARE(modals.captions, (std::vector<QString>{U("Ошибка")}));
        QTest::qWait(200);
        QCOMPARE(modals.Answered(), 2);   // the picker, then the error box: no "Внимание"
        QCOMPARE(app->MainFrame()->statusBar()->currentMessage(), U("Готово"));
        // The filtered row was marked before the line went.
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineclient WHERE eqId = 21 AND flag = 1 AND code = '502'"), 1L);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineclient WHERE eqId = 21 AND flag = 1"), 1L);
    }

    // Find on the client page: a listed client's row is selected; a client that is not in the
    // list brings the box up and changes nothing.
    void clientFindSelectsOrSays() {
        QVERIFY(Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES"
                     " ('503', 'Сидоров С.С.', 1, 0, 0, '')"));
        CViewForm* view = app->MainFrame()->RightView();
        auto* page = dynamic_cast<CDlgOfflineClient*>(view->Pages()[CViewClient::kOfflineClient]);
        QVERIFY(page);
        page->Filter().Field("edit1077")->setText(QString());
        page->Filter().OnApply();
        page->Grid()->SetFilter(page->Filter().m_ListCondition);
        QCOMPARE(page->Grid()->ItemCount(), 3);   // 501, 502 and 999
        page->Grid()->SelectRow(2);

        ModalAnswerer modals;
        modals.Then([](QWidget* m) {
            auto* find = qobject_cast<CDlgOfflineClientPick*>(m);
            if (!find) return Unexpected(m);
            QVERIFY(ChooseRowShowing(find, U("Петров П.П.")));
            find->accept();
        });
        QVERIFY(page->OnFind());
        QVERIFY(modals.Done());
        QCOMPARE(page->Grid()->CurrentRow(), 1);
        QCOMPARE(page->Grid()->CellText(1, CDlgOfflineClient::kColName), U("Петров П.П."));
        QVERIFY(modals.texts.empty());

        page->Grid()->SelectRow(2);
        modals.Then([](QWidget* m) {
            auto* find = qobject_cast<CDlgOfflineClientPick*>(m);
            if (!find) return Unexpected(m);
            QVERIFY(ChooseRowShowing(find, U("Сидоров С.С.")));
            find->accept();
        });
        modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        page->OnFind();
        QTRY_VERIFY(modals.Done());
        QCOMPARE(modals.texts, (std::vector<QString>{U("Клиент не найден")}));
        QCOMPARE(modals.captions, (std::vector<QString>{U("Внимание")}));
        QCOMPARE(page->Grid()->ItemCount(), 3);
        QCOMPARE(page->Grid()->CurrentRow(), 2);
        QCOMPARE(Count("SELECT COUNT(*) FROM offlineclient WHERE eqId = 21"), 3L);
    }

    // A goods code too wide for the device's code field: the load stops there, and the error
    // box names the goods, as the server's log does, rather than "error in the data" alone.
    void aCodeTooWideForTheDeviceIsNamedInTheErrorBox() {
        constexpr int kVpm = 25;
        const std::string wide = "123456789012300020";
        vpmPty = std::make_unique<sim::PtyPair>();
        RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Ports", "COM9", vpmPty->SlavePath());
        vpm = std::make_unique<sim::VpmSim>(*vpmPty);
        AddEquipment(kVpm, 55, "COM9", "");
        QVERIFY(Exec(Format("UPDATE equipment SET prim = 'весы в колбасном отделе' WHERE eqId = %d", kVpm)));
        QVERIFY(Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, bHours, isMarkers,"
                            " typeMarker) VALUES ('', '%s', 'Колбаса «Докторская» вареная 500 г', 389.9, 1, 0, 0, 0, 0,"
                            " 0, 0)",
                            wide.c_str())));
        QVERIFY(Exec(Format("INSERT INTO offlineplu (eqId, npp, plu) VALUES (%d, 1, '20'), (%d, 2, '%s')", kVpm, kVpm,
                            wide.c_str())));
        std::string reply;
        QVERIFY(app->Link().Execute(Format("EQ_UPDATE:%d\r", kVpm), reply, false));
        QVERIFY(QTest::qWaitFor([&] { return app->Link().Execute(Format("GET_INFO:%d\r", kVpm), reply, false); }, ScaledMs(20000)));

        // The goods view built anew offers the new scale.
        app->MainFrame()->SelectNavigationItem(kClientsNav);
        CDlgOfflinePlu* page = GoodsPage();
        QVERIFY(page);
        QComboBox* combo = page->DeviceCombo();
        const int index = combo->findData(kVpm);
        QVERIFY(index > 0);
        combo->setCurrentIndex(index);
        page->OnDeviceChanged(index);
        QCOMPARE(page->Grid()->ItemCount(), 2);

        ModalAnswerer modals;
        modals.Then([this](QWidget* m) {
            for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
                app->MainFrame()->resize(size);
                QTest::qWait(30);
                SaveShot(app->MainFrame(), QString("offline_plu_code_too_wide_%1x%2").arg(size.width()).arg(size.height()));
            }
            SaveShot(m, "offline_plu_code_too_wide_box");
            Press(m, QMessageBox::Ok);
        });
        QVERIFY(RunJob([&] { page->OnSendList(); }, modals));
        QCOMPARE(modals.captions, (std::vector<QString>{U("Ошибка")}));
        QCOMPARE(modals.texts, (std::vector<QString>{U("Код товара 123456789012300020 не помещается в поле устройства.")}));
        QTest::qWait(200);
        QCOMPARE(modals.Answered(), 1);   // no "Товары переданы успешно" after it
        // The scale takes its goods as one file: none of it went.
        QVERIFY(vpm->Goods().empty());
    }

    // A register whose row the server refused (written by another program: a Касби's network
    // number of 100, of which its frames carry two digits): Передать says the server's reason.
    void aSendToARowTheServerRefusedSaysTheServersReason() {
        constexpr int kRefused = 26;
        AddEquipment(kRefused, 40, "COM10", "");
        QVERIFY(Exec(Format("UPDATE equipment SET netNumber = 100 WHERE eqId = %d", kRefused)));
        QVERIFY(Exec(Format("INSERT INTO offlineplu (eqId, npp, plu) VALUES (%d, 1, '20')", kRefused)));
        std::string reply;
        QVERIFY(app->Link().Execute(Format("EQ_UPDATE:%d\r", kRefused), reply, false));

        app->MainFrame()->SelectNavigationItem(kClientsNav);
        CDlgOfflinePlu* page = GoodsPage();
        QVERIFY(page);
        QComboBox* combo = page->DeviceCombo();
        const int index = combo->findData(kRefused);
        QVERIFY(index > 0);
        combo->setCurrentIndex(index);
        page->OnDeviceChanged(index);
        ModalAnswerer modals;
        modals.Then([this](QWidget* m) {
            for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
                app->MainFrame()->resize(size);
                QTest::qWait(30);
                GrabOver(app->MainFrame(), {m}).save(
                    OutputDir() + QString("/offline_plu_refused_row_%1x%2.png").arg(size.width()).arg(size.height()));
            }
            Press(m, QMessageBox::Ok);
        });
        QVERIFY(RunJob([&] { page->OnSendList(); }, modals));
        QCOMPARE(modals.captions, (std::vector<QString>{U("Ошибка")}));
        QCOMPARE(modals.texts, (std::vector<QString>{U("Оборудование 26 неизвестно. Оборудование 26 не подключено. "
                                                       "Недопустимое значение параметра \"Сетевой номер\": \"100\", "
                                                       "допустимо целое число от 0 до 99")}));
    }

    void cleanupTestCase() {
        app.reset();
        if (server) {
            server->Signal(SIGTERM);
            server->Wait(20s);
        }
        scale.reset();
        vpm.reset();
    }
};

QTEST_MAIN(DeviceListsTest)
#include "device_lists_test.moc"
