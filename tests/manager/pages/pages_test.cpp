// The manager's data pages inside the real application on the offscreen platform, over real
// SQLite and PostgreSQL databases filled with 100,000 Cyrillic goods and history rows: each
// page's commands as a user gives them (keys and clicks), the dialogs' checks with their texts,
// the filters checked against the rows shown, the fiscal mark on a filtered history. Modal
// windows are answered as they come up; screenshots land in the output folder for review.
#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimeEdit>

#include <memory>

#include "common/text.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/ravl_config.h"
#include "manager/data/sql_fragment.h"
#include "manager/pages/dlg_history.h"
#include "manager/pages/dlg_history_filter.h"
#include "manager/pages/dlg_markers.h"
#include "manager/pages/dlg_plu.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/pages/dlg_plu_filter.h"
#include "manager/pages/dlg_ticket_view.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_itog.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

void SaveScreenshot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_pages_output");
    QDir().mkpath(dir);
    widget->grab().save(dir + "/" + name + ".png");
}

constexpr int kRows = 100000;
enum Navigation { kNavGoods = 2, kNavHistory = 3 };

// Sets a line edit's text as a user would: cleared, then typed.
void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    TypeText(edit, text);
}

template <class T>
T* As(QWidget* modal) {
    auto* dlg = qobject_cast<T*>(modal);
    if (!dlg) Unexpected(modal);
    return dlg;
}

QString BackendName(SqlBackend b) { return QString::fromStdString(BackendLabel(b)); }

}  // namespace

class PagesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<ManagerTestDb> db;
    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ISqlDbLib> conn;   // the test's own connection (8-bit text)

    // A fresh root and database with its schema, and the application started on it.
    bool Start(SqlBackend backend) {
        app.reset();
        conn.reset();
        db.reset();
        root.reset();
        root = std::make_unique<TempRoot>();
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root->Path() + "/home"));
        db = std::make_unique<ManagerTestDb>(backend);
        db->WriteServerSettings();
        db->Drop();   // the first load creates it, with its schema
        {
            ModalAnswerer answer;   // "create the database?" on the first load
            answer.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
            CRavlManagerApp first;
            if (!first.Config().LoadConfig()) return false;
        }
        app = std::make_unique<CRavlManagerApp>();
        if (!app->InitInstance({})) return false;
        app->MainFrame()->resize(1150, 720);
        conn = db->Connect();
        return conn->Connected();
    }

    const ISqlDialect& Dialect() const { return conn->Dialect(); }

    // Runs one statement written in UTF-8 on the test's connection.
    bool Run(const std::string& utf8) { return Exec(*conn, Utf8ToCp1251(utf8)); }
    long Count(const std::string& utf8Where, const std::string& table = "plu") {
        const std::string sql = "SELECT COUNT(*) FROM " + table + (utf8Where.empty() ? "" : " WHERE " + utf8Where);
        return std::stol(QueryText(*conn, Utf8ToCp1251(sql)));
    }
    std::string Text(const std::string& utf8) { return Cp1251ToUtf8(QueryText(*conn, Utf8ToCp1251(utf8))); }

    // Many rows in one transaction, from a recursive row source 1..n.
    bool Fill(const std::string& insertInto, const std::string& select, int n) {
        const std::string sql = insertInto + " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(n) + ") " + select + " FROM n";
        return conn->BeginTransaction() && Run(sql) && conn->Commit();
    }

    // Goods 1..n: names "Молоко i", "Хлеб i", "Сыр i", "Кефир i" by i % 4, prices (i % 1000) + 0.5.
    bool FillGoods(int n) {
        return Fill("INSERT INTO plu (sectionId, plu, barcode, pluName, price, department, q, sq, dq, lockPlu, isMarkers, "
                    "typeMarker)",
                    "SELECT '', CAST(i AS VARCHAR(18)), CAST(4600000000000 + i AS VARCHAR(18)), "
                    "CASE i % 4 WHEN 0 THEN 'Молоко ' WHEN 1 THEN 'Хлеб ' WHEN 2 THEN 'Сыр ' ELSE 'Кефир ' END || "
                    "CAST(i AS VARCHAR(18)), (i % 1000) + 0.5, 1 + i % 5, i % 7, 0, 0, CASE WHEN i % 50 = 0 THEN 1 ELSE 0 "
                    "END, 0, 0",
                    n);
    }

    std::string Stamp(const QDateTime& t) const {
        const QDate d = t.date();
        const QTime c = t.time();
        return Dialect().TimestampLiteral(d.year(), d.month(), d.day(), c.hour(), c.minute(), c.second());
    }

    CViewForm* Navigate(int item) {
        app->MainFrame()->SelectNavigationItem(item);
        QTest::qWait(30);
        return app->MainFrame()->RightView();
    }

    void SelectBackend() {
        QTest::addColumn<int>("backend");
        QTest::newRow("SQLite") << int(SqlBackend::Sqlite);
        QTest::newRow("PostgreSQL") << int(SqlBackend::PostgreSql);
    }

#define START(backend)                                                                              \
    do {                                                                                            \
        if (!ManagerTestDb::Available(backend)) {                                                   \
            if (qEnvironmentVariableIsSet("RAVLEN_TEST")) QFAIL("no PostgreSQL cluster");           \
            QSKIP("no PostgreSQL cluster (scripts/test.sh starts one)");                            \
        }                                                                                           \
        QVERIFY(Start(backend));                                                                    \
    } while (0)

private slots:
    void cleanup() {
        app.reset();
        conn.reset();
        db.reset();
        root.reset();
    }

    // ------------------------------------------------------------ label text

    void labelTextOpensAsFourteenLinesAndJoinsBack_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("saved");
        auto lines = [](QStringList l) {
            while (l.size() < kLabelLines) l << QString();
            return l;
        };
        QTest::newRow("empty line inside") << U("Молоко\r\rжирность 3,2%") << lines({U("Молоко"), " ", U("жирность 3,2%")})
                                           << U("Молоко\r \rжирность 3,2%");
        QTest::newRow("leading breaks") << U("\r\rСыр") << lines({" ", U("Сыр")}) << U("Сыр");
        QStringList sixteen;
        for (int i = 1; i <= 16; ++i) sixteen << QString::number(i);
        QTest::newRow("sixteen lines") << sixteen.join('\r') << sixteen.mid(0, 14) << sixteen.mid(0, 14).join('\r');
        QTest::newRow("empty") << QString() << lines({}) << QString();
    }
    void labelTextOpensAsFourteenLinesAndJoinsBack() {
        QFETCH(QString, stored);
        QFETCH(QStringList, shown);
        QFETCH(QString, saved);
        QCOMPARE(SplitLabelText(stored), shown);
        QCOMPARE(JoinLabelLines(shown), saved);
    }

    // ------------------------------------------------------------ goods

    void goodsPageAddsEditsFindsFiltersAndTotals_data() { SelectBackend(); }
    void goodsPageAddsEditsFindsFiltersAndTotals() {
        QFETCH(int, backend);
        const auto b = static_cast<SqlBackend>(backend);
        START(b);
        QVERIFY(FillGoods(kRows));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        CGrid* grid = page->Grid();
        QCOMPARE(grid->ItemCount(), kRows);
        QCOMPARE(grid->CellText(0, CDlgPlu::kColCode), U("1"));
        QCOMPARE(grid->CellText(0, CDlgPlu::kColName), U("Хлеб 1"));
        QCOMPARE(grid->CellText(0, CDlgPlu::kColPrice), U("1.50"));   // penny on: two decimals
        QCOMPARE(grid->CellText(0, CDlgPlu::kColDiscount), U("-"));
        QCOMPARE(page->GroupBox()->title(), U("Список товаров"));
        grid->scrollTo(grid->model()->index(kRows - 1, 0));
        QTRY_COMPARE(grid->CellText(kRows - 1, CDlgPlu::kColName), U("Молоко 100000"));
        grid->SelectRow(0);
        SaveScreenshot(app->MainFrame(), "goods_page_" + BackendName(b));

        // Insert: refused three times with the dialog's texts, then stored.
        ModalAnswerer add;
        add.Then([&](QWidget* m) {
               auto* dlg = As<CDlgPluEdit>(m);
               Type(dlg->Field("edit1075"), U("Творог 9%"));
               SaveScreenshot(dlg, "goods_edit_" + BackendName(b));
               dlg->SaveButton()->click();
           })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1070"), U("  1 "));   // taken by goods 1
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1070"), U("200001"));
                Type(dlg->Field("edit1163"), U("2"));
                dlg->SaveButton()->click();
            })
            .Then([](QWidget* m) { Press(m, QMessageBox::Ok); })
            .Then([](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1165"), U("1"));
                Type(dlg->Field("edit1076"), U("12,5"));
                Type(dlg->Field("edit1218"), U("48"));
                dlg->SaveButton()->click();
            });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Insert);
        QCOMPARE(add.Answered(), 7);
        QCOMPARE(add.texts, (std::vector<QString>{U("Введите код товара."), U("Совпадение кода товара"),
                                                  U("Введите признак маркировки.")}));
        QCOMPARE(add.captions, (std::vector<QString>{U("Ошибка"), U("Внимание"), U("Ошибка")}));
        QCOMPARE(grid->ItemCount(), kRows + 1);
        QCOMPARE(Text("SELECT pluName FROM plu WHERE plu = '200001'"), std::string("Творог 9%"));
        QCOMPARE(Count("plu = '200001' AND discount IS NULL AND bDate IS NULL AND bHours = 48 AND price = 12.5 AND "
                       "isMarkers = 2 AND typeMarker = 1"),
                 1L);
        const int added = grid->CurrentRow();
        QCOMPARE(grid->CellText(added, CDlgPlu::kColCode), U("200001"));
        QCOMPARE(grid->CellText(added, CDlgPlu::kColDiscount), U("-"));

        // Enter: a new name keeps the row; a new code with an expiry date moves to it; the label
        // text goes through its dialog; atr is cleared.
        QVERIFY(Run("UPDATE plu SET atr = 'x' WHERE plu = '200001'"));
        ModalAnswerer rename;
        rename.Then([](QWidget* m) {
            auto* dlg = As<CDlgPluEdit>(m);
            Type(dlg->Field("edit1075"), U("Творог 5%"));
            dlg->SaveButton()->click();
        });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(rename.Answered(), 1);
        QCOMPARE(grid->CurrentRow(), added);
        QCOMPARE(grid->CellText(added, CDlgPlu::kColName), U("Творог 5%"));
        QCOMPARE(Count("plu = '200001' AND (atr IS NULL OR atr = '')"), 1L);

        ModalAnswerer recode;
        recode
            .Then([&](QWidget* m) {
                auto* dlg = As<CDlgPluEdit>(m);
                Type(dlg->Field("edit1070"), U("200002"));
                dlg->ExpiryBox()->click();
                dlg->ExpiryDate()->setDate(QDate(2027, 1, 15));
                dlg->LabelButton()->click();
                dlg->SaveButton()->click();
            })
            .Then([&](QWidget* m) {
                auto* label = As<CDlgPluLabelEdit>(m);
                Type(label->Line(0), U("Творог"));
                Type(label->Line(2), U("Хранить при +4"));
                SaveScreenshot(label, "goods_label_" + BackendName(b));
                label->accept();
            });
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(recode.Answered(), 2);
        QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgPlu::kColCode), U("200002"));
        QCOMPARE(Count("plu = '200002' AND bHours IS NULL AND bDate = " + Stamp(QDateTime(QDate(2027, 1, 15), QTime(0, 0)))),
                 1L);
        QCOMPARE(Text("SELECT info FROM plu WHERE plu = '200002'"), std::string("Творог\r\rХранить при +4"));

        // F7: the find dialog by name (Tab to the second sort choice), Enter picks the row.
        ModalAnswerer find;
        find.Then([&](QWidget* m) {
            auto* dlg = As<CDlgPluFind>(m);
            QTest::keyClick(dlg->SearchEdit(), Qt::Key_Tab);
            QCOMPARE(dlg->SearchBox()->title(), U("По названию"));
            TypeText(dlg->SearchEdit(), U("сыр 5000"));
            QTRY_COMPARE(dlg->Grid()->ItemCount(), 2);   // "Сыр 50002" and "Сыр 50006"
            SaveScreenshot(dlg, "goods_find_" + BackendName(b));
            QTest::keyClick(dlg->SearchEdit(), Qt::Key_Return);
        });
        QTest::keyClick(grid, Qt::Key_F7);
        QCOMPARE(find.Answered(), 1);
        QCOMPARE(grid->CellText(grid->CurrentRow(), CDlgPlu::kColName), U("Сыр 50002"));

        // F8: a filter on name and price; the rows shown are the rows the condition selects.
        ModalAnswerer filter;
        filter.Then([&](QWidget* m) {
            auto* dlg = As<CDlgPluFilter>(m);
            Type(dlg->Field("pluName"), U("Молоко%"));
            Type(dlg->Field("price"), U(">=990"));
            SaveScreenshot(dlg, "goods_filter_" + BackendName(b));
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        });
        QTest::keyClick(grid, Qt::Key_F8);
        QCOMPARE(filter.Answered(), 1);
        const long filtered = Count("pluName LIKE 'Молоко%' AND price >= 990");
        QVERIFY(filtered > 0);
        QCOMPARE(grid->ItemCount(), int(filtered));
        for (int row = 0; row < grid->ItemCount(); row += 7) {
            QVERIFY(grid->CellText(row, CDlgPlu::kColName).startsWith(U("Молоко")));
            QVERIFY(grid->CellText(row, CDlgPlu::kColPrice).toDouble() >= 990);
        }
        QCOMPARE(page->GroupBox()->title(), U("Список товаров  (ФИЛЬТР)"));
        QCOMPARE(page->Filter().GetFilterText(), U("Название: Молоко%; Цена: >=990"));
        SaveScreenshot(app->MainFrame(), "goods_filtered_" + BackendName(b));

        // Totals of the filtered rows.
        ModalAnswerer totals;
        totals.Then([&](QWidget* m) {
            auto* box = As<CDlgItog>(m);
            QCOMPARE(box->m_strCount, FormatNumber(filtered, 0, ' ', true, false));
            QCOMPARE(box->m_strQuantity,
                     FormatNumber(std::stod(Text("SELECT SUM(q) FROM plu WHERE pluName LIKE 'Молоко%' AND price >= 990")),
                                  3, ' ', true, false));
            SaveScreenshot(box, "goods_totals_" + BackendName(b));
            box->accept();
        });
        page->TotalsButton()->click();
        QCOMPARE(totals.Answered(), 1);

        // "Отменить" takes the filter off; Delete asks and removes the current row.
        ModalAnswerer reset;
        reset.Then([](QWidget* m) { QTest::mouseClick(m->findChild<QWidget*>("button1102"), Qt::LeftButton); });
        page->Button(CDlgList::kFilter)->click();
        QCOMPARE(grid->ItemCount(), kRows + 1);
        QCOMPARE(page->GroupBox()->title(), U("Список товаров"));
        grid->SelectRow(2);
        const QString doomed = grid->CellText(2, CDlgPlu::kColCode);
        ModalAnswerer yes;
        yes.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_Delete);
        QCOMPARE(yes.texts.at(0), U("Удалить запись?"));
        QCOMPARE(grid->ItemCount(), kRows);
        QCOMPARE(Count("plu = '" + doomed.toStdString() + "'"), 0L);
    }

    void goodsFilterRefusesWhatItCannotReadAndDescribesInItsOrder() {
        START(SqlBackend::Sqlite);
        CDlgPluFilter dlg(Dialect());
        struct Case {
            const char* column;
            const char* typed;
        };
        // Typed out of order; described in the dialog's order, the marking type after the lock.
        for (const Case& c : {Case{"price", "10-20"}, Case{"isMarkers", "1"}, Case{"plu", "1,2"}})
            dlg.Field(c.column)->setText(U(c.typed));
        dlg.BlockedBox()->setChecked(true);
        dlg.OnApply();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(dlg.GetFilterText(), U("Код товара: 1,2; Цена: 10-20; Товар заблокирован; Тип маркировки: 1"));
        QVERIFY(QString::fromStdString(dlg.Condition().text).startsWith(QString::fromStdString(ColumnRef(Dialect(), "lockPlu")) + ">0 AND "));
        // The codes travel as bound values, never in the text.
        QCOMPARE(dlg.Condition().params, (std::vector<std::string>{"1", "2"}));

        dlg.Field("price")->setText(U("abc"));
        ModalAnswerer box;
        box.Then([](QWidget* m) { Press(m, QMessageBox::Ok); });
        dlg.setResult(0);
        dlg.OnApply();
        QCOMPARE(box.texts.at(0), U("Проверьте правильность условий фильтра"));
        QVERIFY(dlg.Condition().Empty());
        QCOMPARE(dlg.result(), 0);
    }

    void goodsCommandsFollowTheUsersRights() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillGoods(3));
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        app->CurrentUser().m_mapRights = {{kRightHistory, 1}};
        page->OnRightsChanged();
        for (auto c : {CDlgList::kAdd, CDlgList::kEdit, CDlgList::kDelete}) QVERIFY(!page->Button(c)->isEnabled());
        QVERIFY(page->Button(CDlgList::kFilter)->isEnabled());
        // The keys do nothing while their buttons are off.
        ModalAnswerer none;
        none.Then([](QWidget* m) { Unexpected(m); });
        page->Grid()->setFocus();
        for (auto key : {Qt::Key_Insert, Qt::Key_Return, Qt::Key_Delete}) QTest::keyClick(page->Grid(), key);
        QTest::qWait(80);
        QCOMPARE(none.Answered(), 0);
        app->CurrentUser().m_mapRights = {{kRightPlu, 1}};
        page->OnRightsChanged();
        QVERIFY(page->Button(CDlgList::kAdd)->isEnabled());
    }

    void goodsImportAddsQuantitiesInTheChosenMode() {
        START(SqlBackend::Sqlite);
        QVERIFY(FillGoods(3));   // q: 1, 2, 3
        auto* page = dynamic_cast<CDlgPlu*>(Navigate(kNavGoods)->Pages()[CViewPlu::kPlu]);
        QVERIFY(page);
        const QString file = QString::fromStdString(root->Path()) + "/plu.dbf";
        CDlgList::SetFileChooser([&](QWidget*, bool, const QString&, const QString&) { return file; });
        app->MainFrame()->Action(CMainFrame::ID_DATA_SAVE_AS)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning(), 30000);
        ModalAnswerer load;
        load.Then([](QWidget* m) {
            auto* dlg = As<CDlgPluLoad>(m);
            qobject_cast<QRadioButton*>(dlg->Choice(1))->click();
            QTest::mouseClick(dlg->findChild<QWidget*>("button1015"), Qt::LeftButton);
        });
        app->MainFrame()->UpdateCommands();
        app->MainFrame()->Action(CMainFrame::ID_DATA_LOAD)->trigger();
        QCOMPARE(load.Answered(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!page->JobRunning(), 30000);
        CDlgList::SetFileChooser(nullptr);
        QCOMPARE(Text("SELECT SUM(q) FROM plu"), std::string("12"));   // 1+2+3, twice
    }
};

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    PagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "pages_test.moc"
