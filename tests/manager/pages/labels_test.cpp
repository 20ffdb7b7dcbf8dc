// The label queue page in the real application on the offscreen platform, with a real ravlen
// behind the control port and an EPL2 label printer simulator on a pty behind the device, on
// SQLite and on the private PostgreSQL cluster: the queue filled from the goods find dialog,
// edited, found in, deleted from and cleared by keys and clicks, printed (the printer holding
// the labels in queue order) and refused by a printer out of paper. Screenshots land in the
// output folder for review.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QStatusBar>
#include <QAbstractItemView>
#include <QScrollBar>

#include <memory>

#include "common/format.h"
#include "common/registry.h"
#include "common/text.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/view_form.h"
#include "manager/data/ravl_config.h"
#include "manager/pages/dlg_label.h"
#include "manager/pages/dlg_label_edit.h"
#include "manager/pages/dlg_offline_pick.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/grid.h"
#include "tests/manager/pages/suite_util.h"
#include "tests/sim/zebra/zebra_sim.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"
#include "tests/support/manager/qt_backend.h"
#include "tests/support/manager/test_bounds.h"
#include "tests/support/server/server_fixture.h"

namespace {

void SaveShot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_labels_output");
    QDir().mkpath(dir);
    widget->grab().save(dir + "/" + name + ".png");
}

constexpr int kPrinter = 26;     // EPL2 printer on COM4, the simulator behind it
constexpr int kOther = 30;       // a second label printer (never printed to)
constexpr int kScale = 13;       // no label printer: not offered
constexpr int kGoodsNav = 2;

// Makes the row of a find dialog that shows `text` in its code column current; false when none does.
bool ChooseCode(CDlgFind* dlg, const QString& text) {
    CGrid* grid = dlg->Grid();
    for (int row = 0; row < grid->ItemCount(); ++row)
        if (grid->CellText(row, 1).trimmed() == text) {
            grid->SelectRow(row);
            return true;
        }
    return false;
}

// The text of a fixed 30-column field of the printer's layout: padded with blanks.
std::string Pad(const std::string& s, size_t n) {
    const std::u16string w = QString::fromStdString(s).toStdU16String();
    return QString::fromStdU16String((w + std::u16string(n, u' ')).substr(0, n)).toStdString();
}

bool Has(const std::vector<std::string>& commands, const std::string& wanted) {
    return std::find(commands.begin(), commands.end(), wanted) != commands.end();
}

}  // namespace

class LabelsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerInstall> install;
    std::unique_ptr<sim::PtyPair> pty;
    std::vector<std::unique_ptr<sim::PtyPair>> stalePtys;
    std::unique_ptr<sim::ZebraSim> printer;
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<TempDir> home;

    bool Exec(const std::string& sql) { return ::Exec(*app->Database(), Utf8ToCp1251(sql)); }
    long Count(const std::string& where) {
        return std::stol(QueryText(*app->Database(), Utf8ToCp1251("SELECT COUNT(*) FROM label WHERE " + where)));
    }
    std::string Text(const std::string& sql) { return Cp1251ToUtf8(QueryText(*app->Database(), Utf8ToCp1251(sql))); }

    bool AddDevice(int eqId, int eqType, const char* port, const char* prim) {
        EquipmentRow row;
        row.eqId = eqId;
        row.eqType = eqType;
        row.mode = 3;
        row.portNumber = port;
        row.eqInfo = "30\t\t\t";
        row.factoryNumber = "4321";
        if (!install->AddEquipment(row)) return false;
        return install->Db().Exec(Utf8ToCp1251(Format("UPDATE equipment SET prim = '%s' WHERE eqId = %d", prim, eqId)));
    }

    void Stop() {
        app.reset();
        server.reset();
        printer.reset();
        pty.reset();
        stalePtys.clear();
        install.reset();
        home.reset();
    }

    // A fresh installation on the backend with the printers, a running server that has the
    // printer, goods, and the application; the goods view's label page shown.
    CDlgLabel* Start(SqlBackend backend) {
        install = std::make_unique<ServerInstall>(backend);
        if (!install->Ready()) return nullptr;
        install->AddTimeouts("zebra.status=300,zebra.xon=400,zebra.busy=600,zebra.busy_step=10");
        home = std::make_unique<TempDir>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home->Path()));
        if (!AddDevice(kPrinter, 26, "COM4", "у весов") || !AddDevice(kOther, 63, "COM9", "") ||
            !AddDevice(kScale, 13, "COM3", ""))
            return nullptr;
        // A server left running by another test on this machine may still reopen a pty name it
        // once had and hold our printer's port: then the printer goes onto a pty of another name.
        for (int attempt = 0; attempt < 3 && !server; ++attempt) {
            if (pty) stalePtys.push_back(std::move(pty));   // its name stays taken
            pty = std::make_unique<sim::PtyPair>();
            if (!install->MapSerialPort("COM4", pty->SlavePath())) return nullptr;
            printer = std::make_unique<sim::ZebraSim>(*pty);
            const size_t before = install->LogTexts().size();
            server = install->StartAndWait();
            if (!server) return nullptr;
            const std::vector<std::string> log = install->LogTexts();
            for (size_t i = before; i < log.size(); ++i)
                if (log[i].find("COM4") != std::string::npos) server.reset();
        }
        if (!server) return nullptr;
        // The manager reaches the server's database with the driver its own store names.
        RegSetString(RegHive::LocalMachine, kManagerKey, "SQLDriver", install->Db().PortableSettings().driver);
        ModalAnswerer start;
        start.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });   // a schema question, if one comes
        app = std::make_unique<CRavlManagerApp>();
        if (!app->InitInstance({})) return nullptr;
        struct Goods {
            const char *code, *name, *info;
            int price, hours;
            const char* date;
        };
        const Goods goods[] = {
            {"10", "Сыр российский", "", 200, 0, "'2027-03-01 00:00:00'"},
            {"20", "Булка городская нарезная в упаковке", nullptr, 15, 48, "NULL"},
            {"30", "Масло сливочное", "  Масло 82%\rГОСТ  ", 100, 0, "NULL"},
            {"40", "Кефир", nullptr, 55, 0, "NULL"},
            {"A5", "Квас", nullptr, 40, 0, "NULL"},
        };
        for (const Goods& g : goods) {
            const std::string info = g.info ? "'" + std::string(g.info) + "'" : "NULL";
            const std::string date = backend == SqlBackend::PostgreSql && std::string(g.date) != "NULL"
                                         ? "TIMESTAMP " + std::string(g.date)
                                         : std::string(g.date);
            if (!Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, bHours, bDate,"
                             " info, isMarkers, typeMarker) VALUES ('', '%s', '%s', %d, 1, 0, 0, 0, %d, %s, %s, 0, 0)",
                             g.code, g.name, g.price, g.hours, date.c_str(), info.c_str())))
                return nullptr;
        }
        // The server has the printer once it answers for it.
        std::string reply;
        if (!QTest::qWaitFor([&] { return app->Link().Execute(Format("GET_INFO:%d\r", kPrinter), reply, false); },
                             20000))
            return nullptr;
        app->MainFrame()->resize(1150, 720);
        app->MainFrame()->SelectNavigationItem(kGoodsNav);
        CViewForm* view = app->MainFrame()->RightView();
        view->SelectTab(CViewPlu::kLabel);
        QTest::qWait(30);
        return dynamic_cast<CDlgLabel*>(view->Pages()[CViewPlu::kLabel]);
    }

    // Runs a command whose modal windows the answerer takes; false when they or the job did not end.
    bool Run(const std::function<void()>& start, ModalAnswerer& modals) {
        start();
        return QTest::qWaitFor([&] { return modals.Done() && app->MainFrame()->isEnabled(); }, ScaledMs(20000));
    }

    // Queues goods through the find dialog opened by Insert on the grid, one Enter per code.
    void QueueByKeys(CDlgLabel* page, const QStringList& codes) {
        ModalAnswerer modals;
        modals.Then([codes](QWidget* m) {
            auto* pick = As<CDlgLabelPick>(m);
            if (!pick) return;
            for (const QString& code : codes) {
                QVERIFY2(ChooseCode(pick, code), qPrintable(code));
                QTest::keyClick(pick->Grid(), Qt::Key_Return);
                QVERIFY(pick->isVisible());
                // Queued goods leave the offer.
                QVERIFY(!ChooseCode(pick, code));
            }
            QTest::keyClick(pick->Grid(), Qt::Key_Escape);
        });
        page->Grid()->setFocus();
        QTest::keyClick(page->Grid(), Qt::Key_Insert);
        QVERIFY(QTest::qWaitFor([&] { return modals.Done(); }, ScaledMs(5000)));
    }

    QStringList Codes(CDlgLabel* page) {
        QStringList codes;
        for (int row = 0; row < page->Grid()->ItemCount(); ++row)
            codes << page->Grid()->CellText(row, CDlgLabel::kColCode);
        return codes;
    }

private slots:
    void cleanup() {
        // The server's side of a failure stays in the output folder.
        if (QTest::currentTestFailed() && install) {
            const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_labels_output");
            QDir().mkpath(dir);
            const QString copy = dir + "/labels_server_" + QString::fromUtf8(QTest::currentDataTag()) + ".log";
            QFile::remove(copy);
            QFile::copy(QString::fromStdString(install->LogFile()), copy);
        }
        Stop();
    }

    void labelText_data() {
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("info wins, trimmed") << U("  Масло 82%\rГОСТ \t") << U("Масло") << U("Масло 82%\rГОСТ");
        QTest::newRow("short name") << U("   ") << U(" Кефир ") << U("Кефир");
        QTest::newRow("name of exactly 30") << QString() << QString(30, QChar(u'я')) << QString(30, QChar(u'я'));
        QTest::newRow("long name breaks after 30")
            << QString() << U("Булка городская нарезная в упаковке") << U("Булка городская нарезная в упа\rковке");
    }
    // What a goods row's label gets from the find dialog.
    void labelText() {
        QFETCH(QString, info);
        QFETCH(QString, name);
        QFETCH(QString, text);
        QCOMPARE(CDlgLabelPick::LabelText(info, name), text);
    }

    void nameColumn_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("first line") << U("Сыр\rрусский") << U("Сыр");
        QTest::newRow("leading breaks skipped") << U("\r\rСыр\r") << U("Сыр");
        QTest::newRow("only breaks") << U("\r\r\r") << QString();
        QTest::newRow("empty") << QString() << QString();
    }
    void nameColumn() {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QCOMPARE(LabelNameText(text), name);
    }

    // A queued label text another program stored (a line of 176 characters) is kept whole: OK in
    // the lines dialog without a change, or a change of another line.
    void aQueuedLabelTextIsKeptUnlessItsLinesChange() {
        CDlgLabel* page = Start(SqlBackend::Sqlite);
        QVERIFY2(page, install ? install->LogFile().c_str() : "no installation");
        const QString line = U("Колбаса варёная «Докторская» высшего сорта, ГОСТ 23670-2019; состав: свинина, говядина, "
                               "яйца куриные, молоко коровье сухое, соль, специи; хранить при +2…+6 °С не более 15 суток")
                                 .left(176);
        QCOMPARE(line.size(), 176);
        QVERIFY(Exec(Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (%d, 1, '50', '%s', 389.9, 1)",
                            kPrinter, line.toStdString().c_str())));
        QComboBox* combo = page->DeviceCombo();
        combo->setCurrentIndex(combo->findData(kPrinter));
        page->OnDeviceChange(combo->currentIndex());
        QCOMPARE(page->Grid()->ItemCount(), 1);
        int cursor = -1;
        const auto edit = [&](const std::function<void(CDlgPluLabelEdit*)>& lines) {
            ModalAnswerer modals;
            modals.Then([&](QWidget* m) {
                auto* dlg = As<CDlgLabelEdit>(m);
                if (!dlg) return;
                cursor = dlg->Field("edit1075")->cursorPosition();
                SaveShot(dlg, "label_edit_long_line");
                dlg->LinesButton()->click();
                dlg->SaveButton()->click();
            });
            modals.Then([&](QWidget* m) {
                if (auto* dlg = As<CDlgPluLabelEdit>(m)) lines(dlg);
            });
            page->Grid()->SelectRow(0);
            page->Grid()->setFocus();
            QTest::keyClick(page->Grid(), Qt::Key_Return);
            QVERIFY(modals.Done());
        };
        const auto ok = [](CDlgPluLabelEdit* dlg) {
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        };
        QString shown;
        edit([&](CDlgPluLabelEdit* dlg) {
            shown = dlg->Line(0)->text();
            SaveShot(dlg, "label_lines_long_line");
            ok(dlg);
        });
        QCOMPARE(QString::fromStdString(Text("SELECT pluInfo FROM label WHERE plu = '50'")), line);
        QCOMPARE(shown, line);
        QCOMPARE(cursor, 0);   // line 1 shown from its start
        edit([&](CDlgPluLabelEdit* dlg) {
            Type(dlg->Line(1), U("Цена за 1 кг"));
            ok(dlg);
        });
        QCOMPARE(QString::fromStdString(Text("SELECT pluInfo FROM label WHERE plu = '50'")),
                 line + U("\rЦена за 1 кг") + QString(12, '\r'));
    }

    void queueEditFindDeleteAndPrint_data() {
        QTest::addColumn<int>("backend");
        QTest::newRow("sqlite") << int(SqlBackend::Sqlite);
        QTest::newRow("postgresql") << int(SqlBackend::PostgreSql);
    }

    // The page's main road on one backend.
    void queueEditFindDeleteAndPrint() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        QREQUIRE_BACKEND(b);
        const QString backendName = QString::fromStdString(BackendLabel(b));
        CDlgLabel* page = Start(b);
        QVERIFY2(page, install ? install->LogFile().c_str() : "no installation");
        CGrid* grid = page->Grid();
        QComboBox* combo = page->DeviceCombo();

        // Only the label printers are offered; nothing can be done before one is picked.
        QCOMPARE(combo->count(), 3);
        QCOMPARE(combo->itemText(0), U("[ID = 0] Не выбрано"));
        QVERIFY2(combo->itemText(1).startsWith(U("[ID = 26, Порт: COM4]  ")) &&
                     combo->itemText(1).endsWith(U(" (у весов)")),
                 qPrintable(combo->itemText(1)));
        QVERIFY2(combo->itemText(2).startsWith(U("[ID = 30, Порт: COM9]  ")) && combo->itemText(2).endsWith(' '),
                 qPrintable(combo->itemText(2)));
        const std::vector<CButtonCtrl*> deviceButtons = {page->PrintButton(), page->ClearButton(),
                                                         page->Button(CDlgList::kAdd), page->Button(CDlgList::kFind),
                                                         page->Button(CDlgList::kRefresh)};
        for (CButtonCtrl* button : deviceButtons) QVERIFY(!button->isEnabled());
        QVERIFY(!page->Button(CDlgList::kFilter));
        QCOMPARE(grid->ItemCount(), 0);

        // Space opens the device list; Down picks the printer.
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Space);
        QTRY_VERIFY(combo->view()->isVisible());
        combo->hidePopup();
        QTest::keyClick(combo, Qt::Key_Down);
        QCOMPARE(page->DeviceId(), kPrinter);
        for (CButtonCtrl* button : deviceButtons) QVERIFY(button->isEnabled());

        // Three goods queued in the order chosen, numbered on, one label each.
        const QDateTime before = QDateTime::currentDateTime().addSecs(48 * 3600);
        QueueByKeys(page, {U("10"), U("20"), U("30")});
        const QDateTime after = QDateTime::currentDateTime().addSecs(48 * 3600);
        QCOMPARE(Codes(page), (QStringList{U("10"), U("20"), U("30")}));
        QCOMPARE(grid->CurrentRow(), 2);
        QCOMPARE(Count("eqId = 26 AND q = 1 AND ((plu = '10' AND npp = 1) OR (plu = '20' AND npp = 2) OR"
                       " (plu = '30' AND npp = 3))"),
                 3L);
        QCOMPARE(Text("SELECT pluInfo FROM label WHERE plu = '10'"), std::string("Сыр российский"));
        QCOMPARE(Text("SELECT pluInfo FROM label WHERE plu = '20'"),
                 std::string("Булка городская нарезная в упа\rковке"));
        QCOMPARE(Text("SELECT pluInfo FROM label WHERE plu = '30'"), std::string("Масло 82%\rГОСТ"));
        QCOMPARE(Count("plu = '20' AND price = 15"), 1L);
        // Best-before: the goods' date, the time now plus the goods' hours, or none.
        QCOMPARE(Text("SELECT bDate FROM label WHERE plu = '10'").substr(0, 10), std::string("2027-03-01"));
        const QString bun = QString::fromStdString(Text("SELECT bDate FROM label WHERE plu = '20'")).left(10);
        QVERIFY2(bun == before.date().toString(Qt::ISODate) || bun == after.date().toString(Qt::ISODate),
                 qPrintable(bun));
        QCOMPARE(Count("plu = '30' AND bDate IS NULL"), 1L);
        QCOMPARE(grid->CellText(1, CDlgLabel::kColName), U("Булка городская нарезная в упа"));
        QCOMPARE(grid->CellText(0, CDlgLabel::kColDate), U("01.03.2027"));
        QCOMPARE(grid->CellText(2, CDlgLabel::kColDate), QString());

        // Queueing a goods already there (blanks around the code) only selects its row.
        grid->SelectRow(0);
        QVERIFY(page->AddLabel(U("  20 "), U("другой"), QDateTime(), 1));
        QCOMPARE(grid->ItemCount(), 3);
        QCOMPARE(grid->CurrentRow(), 1);
        QCOMPARE(Count("plu = '20'"), 1L);

        // Enter edits the current row: the date box cleared stores no date, the count is kept.
        grid->SelectRow(0);
        {
            ModalAnswerer modals;
            modals.Then([backendName](QWidget* m) {
                auto* dlg = As<CDlgLabelEdit>(m);
                if (!dlg) return;
                QCOMPARE(dlg->Field("edit1070")->text(), U("10"));
                QVERIFY(dlg->Field("edit1070")->isReadOnly() && dlg->Field("edit1076")->isReadOnly());
                QCOMPARE(dlg->Field("edit1075")->text(), U("Сыр российский"));
                QVERIFY(dlg->DateBox()->isChecked() && dlg->DateEdit()->isEnabled());
                QCOMPARE(dlg->DateEdit()->date(), QDate(2027, 3, 1));
                SaveShot(dlg, "label_edit_" + backendName);
                QTest::mouseClick(dlg->DateBox(), Qt::LeftButton, {}, QPoint(5, dlg->DateBox()->height() / 2));
                QVERIFY(!dlg->DateEdit()->isEnabled());
                Type(dlg->Field("edit1083"), QStringLiteral("3"));
                dlg->SaveButton()->click();
            });
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_Return);
            QVERIFY(modals.Done());
        }
        QCOMPARE(Count("plu = '10' AND bDate IS NULL AND q = 3 AND npp = 1 AND price = 200"), 1L);
        QCOMPARE(grid->CellText(0, CDlgLabel::kColDate), QString());
        QCOMPARE(grid->CellText(0, CDlgLabel::kColCount), QStringLiteral("3"));
        // Its lines were not changed: the text stays as stored.
        QCOMPARE(Text("SELECT pluInfo FROM label WHERE plu = '10'"), std::string("Сыр российский"));
        QCOMPARE(grid->CellText(0, CDlgLabel::kColName), U("Сыр российский"));

        // F7 finds a queued code whatever its letter case and blanks; a goods not queued is not found.
        QVERIFY(Exec("INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (26, 4, ' a5 ', 'Квас', 40, 1)"));
        QTest::keyClick(grid, Qt::Key_F5);
        QCOMPARE(grid->ItemCount(), 4);
        grid->SelectRow(0);
        for (const char* code : {"A5", "40"}) {
            ModalAnswerer modals;
            modals.Then([code](QWidget* m) {
                auto* find = As<CDlgPluFind>(m);
                if (!find) return;
                QVERIFY(ChooseCode(find, U(code)));
                QTest::keyClick(find->Grid(), Qt::Key_Return);
            });
            modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });   // a box, if one comes
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_F7);
            QCOMPARE(grid->CurrentRow(), 3);
            if (std::string(code) == "A5") {
                QCOMPARE(modals.Answered(), 1);
            } else {
                QCOMPARE(modals.texts, (std::vector<QString>{U("Товар не найден")}));
                QCOMPARE(modals.captions, (std::vector<QString>{U("Внимание")}));
            }
        }

        // A label queued, then one deleted, at another workplace while the list stays as read:
        // F7 selects the found row by its key (the list read again), and Enter opens that row,
        // not the one now at its old place.
        for (const char* change : {"INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (26, 0, '15', "
                                   "'Хлеб бородинский', 52, 1)",
                                   "DELETE FROM label WHERE eqId = 26 AND plu IN ('15', '10')"}) {
            grid->SelectRow(0);
            QVERIFY2(Exec(change), change);
            ModalAnswerer modals;
            modals.Then([](QWidget* m) {
                auto* find = As<CDlgPluFind>(m);
                if (!find) return;
                QVERIFY(ChooseCode(find, U("A5")));
                QTest::keyClick(find->Grid(), Qt::Key_Return);
            });
            modals.Then([](QWidget* m) {
                auto* dlg = As<CDlgLabelEdit>(m);
                if (!dlg) return;
                QCOMPARE(dlg->Field("edit1070")->text(), U("a5"));
                dlg->reject();
            });
            grid->setFocus();
            QTest::keyClick(grid, Qt::Key_F7);
            QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgLabel::kColCode).trimmed(), U("a5"));
            QTest::keyClick(grid, Qt::Key_Return);
            QVERIFY2(modals.Done(), change);
        }
        QVERIFY(Exec("INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (26, 1, '10', 'Сыр российский', "
                     "200, 3)"));
        QTest::keyClick(grid, Qt::Key_F5);
        QCOMPARE(grid->ItemCount(), 4);

        // Delete: the other rows keep their numbers, so the next queued goods repeats one.
        for (int row : {3, 0}) {
            grid->SelectRow(row);
            ModalAnswerer modals;
            modals.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
            QTest::keyClick(grid, Qt::Key_Delete);
            QVERIFY(modals.Done());
        }
        QCOMPARE(Codes(page), (QStringList{U("20"), U("30")}));
        QueueByKeys(page, {U("40")});
        QCOMPARE(grid->ItemCount(), 3);
        QCOMPARE(Count("eqId = 26 AND npp = 3"), 2L);

        // A new number moves the row and it stays selected; two labels of it.
        grid->SelectRow(page->FindRow(U("40")));
        {
            ModalAnswerer modals;
            modals.Then([](QWidget* m) {
                auto* dlg = As<CDlgLabelEdit>(m);
                if (!dlg) return;
                QCOMPARE(dlg->Field("edit1141")->text(), QStringLiteral("3"));
                Type(dlg->Field("edit1141"), QStringLiteral("9"));
                Type(dlg->Field("edit1083"), QStringLiteral("2"));
                dlg->SaveButton()->click();
            });
            QVERIFY(page->OnEdit());
            QVERIFY(modals.Done());
        }
        QCOMPARE(Codes(page), (QStringList{U("20"), U("30"), U("40")}));
        QCOMPARE(grid->CurrentRow(), 2);
        SaveShot(app->MainFrame(), "labels_page_" + backendName);
        // The screen is narrower than the columns: the date column scrolled into view.
        grid->horizontalScrollBar()->setValue(grid->horizontalScrollBar()->maximum());
        SaveShot(app->MainFrame(), "labels_page_dates_" + backendName);
        grid->horizontalScrollBar()->setValue(0);

        // "Распечатать": the queue printed in npp order, the box, an empty list and the status bar back.
        app->MainFrame()->statusBar()->showMessage(U("Готово"));
        {
            ModalAnswerer modals;
            modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            QVERIFY(Run([&] { QTest::mouseClick(page->PrintButton(), Qt::LeftButton); }, modals));
            QCOMPARE(modals.texts, (std::vector<QString>{U("Печать этикеток закончена")}));
            QCOMPARE(modals.captions, (std::vector<QString>{U("Внимание")}));
        }
        QCOMPARE(grid->ItemCount(), 0);
        QCOMPARE(Count("eqId = 26"), 0L);
        QCOMPARE(app->MainFrame()->statusBar()->currentMessage(), U("Готово"));
        QVERIFY(!page->Button(CDlgList::kEdit)->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return printer->Labels().size() == 3; }, ScaledMs(5000)));
        const auto labels = printer->Labels();
        const struct {
            const char *line1, *line2, *code, *price;
            int copies;
        } printed[] = {
            {"Булка городская нарезная в упа", "ковке", "000000000020", "15", 1},
            {"Масло 82%", "ГОСТ", "000000000030", "100", 1},
            {"Кефир", "", "000000000040", "55", 2},
        };
        for (size_t i = 0; i < std::size(printed); ++i) {
            const auto& want = printed[i];
            const auto& got = labels[i].commands;
            // The printer gets 8-bit text.
            QVERIFY2(Has(got, Utf8ToCp1251("A15,5,0,3,1,1,N,\"" + Pad(want.line1, 30) + "\"")), want.code);
            QVERIFY2(Has(got, Utf8ToCp1251("A15,30,0,3,1,1,N,\"" + Pad(want.line2, 30) + "\"")), want.code);
            QVERIFY2(Has(got, "B15,70,0,E30,2,2,80,B,\"" + std::string(want.code) + "\""), want.code);
            const auto price = std::find_if(got.begin(), got.end(), [](const std::string& c) {
                return c.rfind("A250,110,", 0) == 0;
            });
            QVERIFY(price != got.end());
            QVERIFY2(QString::fromStdString(*price).contains(U(want.price)), price->c_str());
            QCOMPARE(labels[i].copies, want.copies);
        }
        const std::vector<std::string> violations = printer->ViolationRecord()->Seen();
        QVERIFY2(violations.empty(), violations.empty() ? "" : violations.front().c_str());

        // A printer out of paper: the server's error, no completion box, the queue as it was.
        QueueByKeys(page, {U("10")});
        printer->SetStatus(7);
        {
            ModalAnswerer modals;
            modals.Then([this, backendName](QWidget* m) {
                SaveShot(app->MainFrame(), "labels_print_failed_" + backendName);
                Press(m, QMessageBox::Ok);
            });
            QVERIFY(Run([&] { page->OnPrint(); }, modals));
            QTest::qWait(300);
            QCOMPARE(modals.Answered(), 1);
            QCOMPARE(modals.captions, (std::vector<QString>{U("Ошибка")}));
            QCOMPARE(modals.texts, (std::vector<QString>{U("Нет бумаги")}));
        }
        printer->SetStatus(0);
        QCOMPARE(Codes(page), (QStringList{U("10")}));
        QCOMPARE(Count("eqId = 26 AND plu = '10' AND npp = 1"), 1L);
        QCOMPARE(printer->Labels().size(), size_t(3));
        QVERIFY(app->MainFrame()->isEnabled());

        // "Очистить": No keeps the queue, Yes empties this device's queue only.
        QVERIFY(Exec("INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (30, 1, '40', 'Кефир', 55, 1)"));
        for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
            ModalAnswerer modals;
            modals.Then([answer](QWidget* m) { Press(m, answer); });
            QTest::mouseClick(page->ClearButton(), Qt::LeftButton);
            QVERIFY(modals.Done());
            QCOMPARE(modals.texts, (std::vector<QString>{U("Удалить все записи?")}));
            QCOMPARE(grid->ItemCount(), answer == QMessageBox::No ? 1 : 0);
        }
        QCOMPARE(Count("eqId = 26"), 0L);
        QCOMPARE(Count("eqId = 30"), 1L);

        // Back to "[ID = 0] Не выбрано": an empty list and the device's commands off, also
        // after the label table was cleared elsewhere.
        QueueByKeys(page, {U("20")});
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Up);
        QCOMPARE(page->DeviceId(), 0);
        QCOMPARE(grid->ItemCount(), 0);
        for (CButtonCtrl* button : deviceButtons) QVERIFY(!button->isEnabled());
        SendPrivateMessage(page, 2041);
        QVERIFY(!page->Button(CDlgList::kAdd)->isEnabled());
        QVERIFY(!page->Button(CDlgList::kEdit)->isEnabled());
        QVERIFY(!page->AddLabel(U("30"), U("Масло"), QDateTime(), 100));
        QCOMPARE(Count("eqId = 0"), 0L);

        // A page that cannot read the equipment says so and offers no device.
        QVERIFY(Exec("ALTER TABLE equipment RENAME TO equipment_away"));
        {
            ModalAnswerer modals;
            modals.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
            auto broken = std::make_unique<CDlgLabel>();
            broken->OnInitDialog();
            QVERIFY(modals.Done());
            QCOMPARE(modals.texts, (std::vector<QString>{U("Ошибка чтения информации о\nприсоединенном оборудовании")}));
            QCOMPARE(modals.captions, (std::vector<QString>{U("Ошибка")}));
            QCOMPARE(broken->DeviceCombo()->count(), 0);
            for (CButtonCtrl* button : {broken->PrintButton(), broken->ClearButton(), broken->Button(CDlgList::kAdd)})
                QVERIFY(!button->isEnabled());
        }
        QVERIFY(Exec("ALTER TABLE equipment_away RENAME TO equipment"));
    }
};

QTEST_MAIN(LabelsTest)
#include "labels_test.moc"
