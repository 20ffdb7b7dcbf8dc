// How the whole program reads on a shop's database: every grid of every view (and of the find
// dialogs) at the two screen sizes the manager is tried on, with long names and long codes.
// Each column must hold its header and its values in the font actually used; the name takes the
// spare width; a width the user dragged survives a change of view. Screenshots land in the
// output folder for review.
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QSet>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>

#include <cstring>
#include <memory>
#include <set>

#include "common/equipment_models.h"
#include "common/text.h"
#include "manager/admin/dlg_admin.h"
#include "manager/admin/dlg_clear_data.h"
#include "manager/app/app_look.h"
#include "manager/app/dlg_list.h"
#include "manager/app/dlg_login.h"
#include "manager/app/dlg_servers.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/app/view_form.h"
#include "manager/pages/dlg_offline_list.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/dlg_equipment.h"
#include "manager/equipment/dlg_model.h"
#include "manager/equipment/dlg_service_fr.h"
#include "manager/equipment/dlg_service_terminal.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/pages/dlg_ticket_view.h"
#include "manager/shell/prop_list_item.h"
#include "manager/shell/dlg_date_time.h"
#include "manager/shell/dlg_find.h"
#include "manager/shell/dlg_password.h"
#include "manager/shell/grid.h"
#include "tests/support/manager/app_start.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

void SaveScreenshot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("RAVLEN_TEST_OUTPUT", QDir::tempPath() + "/manager_look_output");
    QDir().mkpath(dir);
    widget->grab().save(dir + "/" + name + ".png");
}

int TypeOf(int category) {
    for (int t = 1; t <= 74; ++t)
        if (EqModelCategory(t) == category) return t;
    return 0;
}

// Columns of free text (names, notes): long values are cut at the edge by design.
const std::set<QString>& FreeTextHeaders() {
    static const std::set<QString> headers = {U("Примечание"), U("Дорожка 2")};
    return headers;
}

// A code column of a shown grid: the first rows' cells, as painted, differ from one another
// where their codes do, and a cut cell's tooltip is its whole code.
void CheckCodeColumn(CGrid* grid, int column, const QString& where) {
    grid->scrollTo(grid->model()->index(0, column));
    grid->viewport()->repaint();
    const QImage shot = grid->viewport()->grab().toImage();
    const QFontMetrics cells(grid->font());
    QSet<QString> codes;
    QList<QImage> seen;
    bool cut = false;
    for (int row = 0; row < std::min(grid->ItemCount(), 8); ++row) {
        const QModelIndex index = grid->model()->index(row, column);
        const QString code = index.data().toString().trimmed();
        const QRect cell = grid->visualRect(index);
        if (code.isEmpty() || codes.contains(code) || !grid->viewport()->rect().contains(cell)) continue;
        codes << code;
        const QImage image = shot.copy(cell);
        QVERIFY2(!seen.contains(image), qPrintable(where + ": two codes look alike, row " + QString::number(row)));
        seen << image;
        if (cells.horizontalAdvance(code) + 12 <= cell.width()) continue;
        cut = true;
        QToolTip::hideText();
        QTRY_VERIFY(!QToolTip::isVisible());
        QHelpEvent help(QEvent::ToolTip, cell.center(), grid->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(grid->viewport(), &help);
        QVERIFY2(QToolTip::isVisible() && QToolTip::text() == code, qPrintable(where + ": " + QToolTip::text()));
    }
    QToolTip::hideText();
    QVERIFY2(seen.size() >= 2, qPrintable(where + ": no codes to compare"));
    QVERIFY2(cut, qPrintable(where + ": no code long enough to be cut"));
}

// Why a grid's columns fail the reader: a header or a value wider than its column, in the fonts
// the header and the cells are painted with (the cells keep 6 pixels each side, the header 5).
QStringList Misfits(CGrid* grid) {
    QStringList out;
    QHeaderView* header = grid->horizontalHeader();
    const QFontMetricsF heads(header->font()), cells(grid->font());
    const int name = grid->NameColumn();
    // Every row, window by window: the widest value may be far down the list.
    QList<QStringList> texts;
    for (int first = 0; first < grid->ItemCount(); first += 90) {
        const int last = std::min(grid->ItemCount(), first + 90) - 1;
        for (int row = first; row <= last; ++row) {
            QStringList cellTexts;
            for (int c = 0; c < grid->ColumnCount(); ++c) cellTexts << grid->CellText(row, c).trimmed();
            texts << cellTexts;
        }
    }
    // CellText reads the window it needs; the list is left on its first rows, as shown.
    if (grid->ItemCount() > 0) grid->CellText(0, 0);
    for (int c = 0; c < grid->ColumnCount(); ++c) {
        const int width = header->sectionSize(c);
        const QString title = grid->Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        if (heads.horizontalAdvance(title) + 10 > width)
            out << QString("header \"%1\" in %2 px").arg(title).arg(width);
        // A code column may cut a long code: in the middle, so that its end still tells it from
        // its neighbours, and with the whole code as the cell's tooltip (CodesShowTheirEnds).
        if (c == name || FreeTextHeaders().count(title) || grid->Column(c).elide == Qt::ElideMiddle) {
            if (width < grid->FittedWidth(c)) out << QString("\"%1\" narrower than fitted").arg(title);
            continue;
        }
        for (const QStringList& row : texts) {
            if (cells.horizontalAdvance(row[c]) + 12 > width) {
                out << QString("\"%1\" value \"%2\" in %3 px").arg(title, row[c]).arg(width);
                break;
            }
        }
    }
    return out;
}

// The spare width of the viewport is the name's: nothing is left empty at the right.
bool FillsTheWidth(CGrid* grid) {
    int sum = 0;
    for (int c = 0; c < grid->ColumnCount(); ++c) sum += grid->horizontalHeader()->sectionSize(c);
    return sum >= grid->viewport()->width();
}

// Columns that fit the view side by side are all in view: no column pushed out to the right
// (and a scroll bar) because the spare width went to two columns.
QString PushedOut(CGrid* grid) {
    int fitted = 0, shown = 0;
    for (int c = 0; c < grid->ColumnCount(); ++c) {
        fitted += grid->FittedWidth(c);
        shown += grid->horizontalHeader()->sectionSize(c);
    }
    if (fitted > grid->viewport()->width() || shown <= grid->viewport()->width()) return {};
    return QString("columns %1 px wide in a view of %2 px, though they fit in %3 px")
        .arg(shown)
        .arg(grid->viewport()->width())
        .arg(fitted);
}

QList<int> Widths(CGrid* grid) {
    QList<int> widths;
    for (int c = 0; c < grid->ColumnCount(); ++c) widths << grid->horizontalHeader()->sectionSize(c);
    return widths;
}

}  // namespace

class LookTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CRavlManagerApp> app;
    std::unique_ptr<ManagerTestDb> db;
    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ISqlDbLib> conn;

    bool Row(const std::string& table, const std::map<std::string, std::string>& utf8Values) {
        std::map<std::string, std::string> values;
        for (const auto& [k, v] : utf8Values) values[k] = Utf8ToCp1251(v);
        return InsertRow(*conn, table, values);
    }
    static std::string Q(const std::string& text) { return "'" + text + "'"; }
    std::string Today(int hour, int minute) {
        const QDate d = QDate::currentDate();
        return conn->Dialect().TimestampLiteral(d.year(), d.month(), d.day(), hour, minute, 0);
    }
    static std::string Code(const char* prefix, int i, int digits) {
        std::string tail = std::to_string(i);
        return prefix + std::string(digits - std::strlen(prefix) - tail.size(), '0') + tail;
    }

    // A marking code as a scanner reads it: the product's number, the serial, the check key
    // and its signature; the codes of one product differ only after their first 18 characters.
    static std::string MarkingCode(int i) {
        return "010481100012345621" + Code("Ab", i, 13) + "91EE0692" + Code("vQx7Zp3LkT9mW2sRb8Yc4NdHf6Gj1Ku5Ea0Oi", i, 44);
    }

    // A shop: five devices, 200 goods, clients, discounts, 300 sales, marks, events, and the
    // devices' own lists; names as long as the fields allow, codes as long as they go.
    bool FillShop() {
        static const char* const kNames[] = {"Молоко ультрапастеризованное «Деревенское» 3,2% 1 л",
                                              "Сыр полутвёрдый «Российский» весовой, 45% жирности",
                                              "Колбаса варёная «Докторская» высший сорт, вакуум",
                                              "Хлеб «Бородинский» нарезной в упаковке 400 г"};
        const int devices[][2] = {{1, TypeOf(1)}, {2, 13}, {3, 26}, {4, TypeOf(2)}, {5, 63}};
        // Every kind of port name, each at its widest.
        const char* ports[] = {"COM255", "TCP/IP", "LPT4", "ОТКЛ.", "UDP"};
        if (!conn->BeginTransaction()) return false;
        const std::string server = std::to_string(app->Config().serverId);
        for (int i = 0; i < 5; ++i)
            if (!Row("equipment", {{"eqId", std::to_string(devices[i][0])}, {"serverId", server},
                                   {"eqType", std::to_string(devices[i][1])}, {"portNumber", Q(ports[i])},
                                   {"factoryNumber", Q("0012345678")}, {"mode", "3"},
                                   {"prim", Q("касса у входа в торговый зал №" + std::to_string(i + 1))}}))
                return false;
        for (int i = 1; i <= 200; ++i) {
            const std::string plu = Code("2000000", i, 18);
            if (!Row("plu", {{"sectionId", Q(std::to_string(i % 100))}, {"plu", Q(plu)},
                             {"barcode", Q(Code("4811000", i, 13))},
                             {"pluName", Q(std::string(kNames[i % 4]) + " №" + std::to_string(i))},
                             {"price", std::to_string(10000 + i) + ".75"}, {"department", std::to_string(i % 16)},
                             {"discount", "12.5"}, {"q", i > 150 ? std::to_string(123456 + i) + ".789" : std::to_string(i * 37) + ".625"}, {"sq", "0.005"},
                             {"dq", "0.125"}, {"taxGroup", "6"}, {"pluGroup", std::to_string(99000 + i)},
                             {"lockPlu", std::to_string(i % 2)}, {"isMarkers", std::to_string(i % 4)},
                             {"typeMarker", std::to_string(i % 3)}}))
                return false;
            if (i <= 40 && !(Row("offlineplu", {{"eqId", "1"}, {"npp", std::to_string(i)}, {"plu", Q(plu)},
                                                {"q", "410.625"}, {"bDate", Today(0, 0)}, {"bDays", "365"}}) &&
                             Row("label", {{"eqId", "3"}, {"npp", std::to_string(i)}, {"plu", Q(plu)},
                                           {"pluInfo", Q(kNames[i % 4])}, {"price", "12345.67"}, {"q", "1250"},
                                           {"bDate", Today(0, 0)}})))
                return false;
            if (i <= 50 && !Row("markers", {{"plu", Q(plu)}, {"mark1", Q(MarkingCode(i))},
                                            {"mark2", Q(Code("77AB", i, 20))}, {"dtSold", Today(9, i)},
                                            {"priceSold", "12345.67"}, {"percDiscountSold", "12.5"}}))
                return false;
            if (i <= 30 && !Row("discounts", {{"discount", "-12.5"}, {"sectionId", Q("99")}, {"plu", Q(plu)},
                                              {"price", "12345.67"}, {"department", "16"}, {"q", "1250.125"},
                                              {"summa", "1234567.89"}, {"pluGroup", "99123"},
                                              {"dateFrom", Today(0, 0)}, {"dateTo", Today(0, 0)},
                                              {"timeFrom", Today(8, 0)}, {"timeTo", Today(22, 30)}}))
                return false;
        }
        for (int i = 1; i <= 60; ++i) {
            const std::string code = Code("2000000", i, 13);
            if (!Row("client", {{"code", Q(code)}, {"clientName", Q("ООО «Торговый дом Северо-Запад» №" + std::to_string(i))},
                                {"discount", "12.5"}, {"credit", "1500000.00"}, {"accumSumma", "12345678.90"},
                                {"track2", Q(code + "=2512101000000")},
                                {"prim", Q("постоянный покупатель, оптовые закупки по пятницам, доставка")}}))
                return false;
            if (i <= 30 && !(Row("clientDiscount", {{"discount", "7.5"}, {"code", Q(code)}, {"summa", "250000.00"},
                                                    {"dateFrom", Today(0, 0)}, {"dateTo", Today(0, 0)},
                                                    {"timeFrom", Today(8, 0)}, {"timeTo", Today(22, 30)}}) &&
                             Row("offlineclient", {{"eqId", "1"}, {"npp", std::to_string(i)}, {"code", Q(code)}})))
                return false;
        }
        for (int i = 1; i <= 300; ++i)
            if (!Row("history", {{"eqId", std::to_string(1 + i % 5)}, {"hDate", Today(8 + i % 12, i % 60)},
                                 {"sectionId", Q("99")}, {"plu", Q(Code("2000000", 1 + i % 200, 18))},
                                 {"price", "12345.67"}, {"q", "410.625"}, {"summa", "5069382.73"},
                                 {"operationType", "1"}, {"department", "16"}, {"paymentType", "3"},
                                 {"documentType", "4"}, {"operator", "255"}, {"ticketNumber", Q(Code("", i, 10))},
                                 {"factoryNumber", Q("0012345678")}, {"clientCode", Q(Code("2000000", i, 13))},
                                 {"flag", Q("1")}, {"sflag", Q("1")},
                                 {"mark1", Q(MarkingCode(i))}}))
                return false;
        for (int line = 1; line <= 6; ++line)
            if (!Row("history", {{"eqId", "3"}, {"hDate", Today(8, 2)}, {"sectionId", Q("99")},
                                 {"plu", Q(Code("2000000", line, 18))}, {"price", "13752.41"},
                                 {"q", "123456.789"}, {"summa", "1697805627.45"}, {"operationType", "255"},
                                 {"department", "255"}, {"ticketNumber", Q(Code("", 2, 10))}}))
                return false;
        for (int i = 1; i <= 40; ++i)
            if (!Row("events", {{"eventType", std::to_string(1 + i % 20)}, {"eventDate", Today(8, i)},
                                {"eqId", std::to_string(1 + i % 5)}, {"factoryNumber", Q("0012345678")},
                                {"ticketNumber", Q(Code("", i, 10))}}))
                return false;
        return conn->Commit();
    }

    // The main window, not maximised, at a screen size of the two the manager is tried on.
    bool Resize(QSize size) {
        // The start-up's maximising may still be on its way: asked again until the size holds.
        CMainFrame* frame = app->MainFrame();
        for (int attempt = 0; attempt < 40; ++attempt) {
            frame->setWindowState(Qt::WindowNoState);
            frame->resize(size);
            QTest::qWait(50);
            if (frame->size() == size && !(frame->windowState() & Qt::WindowMaximized)) return true;
        }
        return false;
    }

    CViewForm* Show(int navigation, int tab) {
        app->MainFrame()->SelectNavigationItem(navigation);
        CViewForm* view = app->MainFrame()->RightView();
        if (view && tab < view->Tabs()->count()) view->SelectTab(tab);
        QTest::qWait(20);
        return view;
    }

    // A device page shows the list of its first device.
    static void ChooseDevice(QWidget* page) {
        for (QComboBox* combo : page->findChildren<QComboBox*>())
            if (combo->count() > 1) {
                combo->setCurrentIndex(1);
                emit combo->activated(1);
            }
    }

    // Opens a find dialog from the page and checks its grid; the dialog is closed.
    void CheckFindDialog(CDlgList* page, const QString& shot, QStringList& failures, int& found) {
        ModalAnswerer answer;
        answer.Then([&](QWidget* m) {
            auto* dlg = qobject_cast<CDlgFind*>(m);
            if (!dlg) return Unexpected(m);
            QTest::qWait(30);
            ++found;
            for (const QString& f : Misfits(dlg->Grid())) failures << dlg->windowTitle() + ": " + f;
            if (dlg->Grid()->ItemCount() == 0) failures << dlg->windowTitle() + ": no rows";
            SaveScreenshot(dlg, shot);
            dlg->reject();
        });
        page->OnFind();
        QTRY_VERIFY(answer.Done());
    }

private slots:
    void initTestCase() {
        FreshManagerRoot(app, conn, db, root);
        db = std::make_unique<ManagerTestDb>(SqlBackend::Sqlite);
        db->WriteServerSettings();
        QVERIFY(StartManagerApp(*db, app, conn));
        QVERIFY(TypeOf(1) && TypeOf(2));
        QVERIFY(FillShop());
    }

    void cleanupTestCase() {
        app.reset();
        conn.reset();
        db.reset();
        root.reset();
    }

    // Every grid of every view and the find dialogs, at both sizes: headers and values fit, and
    // the name takes what is left.
    void everyGridHoldsItsHeadersAndValues() {
        CMainFrame* frame = app->MainFrame();
        QStringList failures;
        int grids = 0, finds = 0;
        for (QSize size : {QSize(1600, 1000), QSize(1024, 768)}) {
            QVERIFY(Resize(size));
            const QString suffix = QString("%1x%2").arg(size.width()).arg(size.height());
            for (int nav = 0; nav < 5; ++nav) {
                CViewForm* view = Show(nav, 0);
                QVERIFY(view);
                for (int tab = 0; tab < view->Tabs()->count(); ++tab) {
                    view->SelectTab(tab);
                    QWidget* page = view->Pages()[tab];
                    ChooseDevice(page);
                    QTest::qWait(30);
                    const QString where = view->Tabs()->tabText(tab).trimmed();
                    for (CGrid* grid : page->findChildren<CGrid*>()) {
                        if (!grid->isVisible()) continue;
                        ++grids;
                        if (grid->ItemCount() == 0) failures << where + ": no rows to look at";
                        for (const QString& f : Misfits(grid)) failures << where + " " + suffix + ": " + f;
                        if (!FillsTheWidth(grid)) failures << where + " " + suffix + ": empty room right of the columns";
                        if (const QString out = PushedOut(grid); !out.isEmpty())
                            failures << where + " " + suffix + ": " + out;
                    }
                    SaveScreenshot(frame, QString("look_%1_%2_%3").arg(nav).arg(tab).arg(suffix));
                }
            }
            // The goods and clients find dialogs.
            CDlgList* goods = qobject_cast<CDlgList*>(Show(2, 0)->Pages()[0]);
            QVERIFY(goods);
            CheckFindDialog(goods, "look_goods_find_" + suffix, failures, finds);
            CDlgList* clients = qobject_cast<CDlgList*>(Show(4, 0)->Pages()[0]);
            QVERIFY(clients);
            CheckFindDialog(clients, "look_clients_find_" + suffix, failures, finds);
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QCOMPARE(finds, 4);
        QVERIFY2(grids >= 2 * 11, qPrintable(QString::number(grids)));
    }

    // Товары → Маркировки and the sales history at both sizes: the marking codes of the visible
    // rows, cut to their column, still read apart (their ends show), and a cut code's tooltip is
    // the whole code.
    void codesShowTheirEndsAndTheWholeCodeAsATooltip() {
        for (QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
            QVERIFY(Resize(size));
            for (int nav = 2; nav <= 3; ++nav) {
                CViewForm* view = Show(nav, 0);
                QVERIFY(view);
                for (int tab = 0; tab < view->Tabs()->count(); ++tab) {
                    view->SelectTab(tab);
                    QTest::qWait(20);
                    for (CGrid* grid : view->Pages()[tab]->findChildren<CGrid*>()) {
                        if (!grid->isVisible()) continue;
                        for (int c = 0; c < grid->ColumnCount(); ++c) {
                            const QString title = grid->Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
                            // The sale's client is a client's code as the clients page shows it.
                            if (title == U("Клиент")) QCOMPARE(grid->Column(c).elide, Qt::ElideMiddle);
                            if (!title.startsWith(U("Марк. СИ"))) continue;
                            QCOMPARE(grid->Column(c).elide, Qt::ElideMiddle);
                            const QString where = view->Tabs()->tabText(tab).trimmed() + " " + QString::number(size.width());
                            CheckCodeColumn(grid, c, where);
                            SaveScreenshot(app->MainFrame(), QString("look_codes_%1_%2_%3").arg(nav).arg(tab).arg(size.width()));
                        }
                    }
                }
            }
        }
    }

    // The receipt view opens wide enough for every column and value of a receipt over 10,000.
    void receiptViewOpensWithEveryColumnWhole() {
        QStringList failures;
        for (QSize size : {QSize(1600, 1000), QSize(1024, 768)}) {
            QVERIFY(Resize(size));
            auto* events = qobject_cast<CDlgList*>(Show(3, 1)->Pages()[1]);
            QVERIFY(events);
            // Event 2 is the receipt event (type 3) of device 3 at 08:02 with the lines above.
            int receipt = -1;
            for (int row = 0; row < events->Grid()->ItemCount() && receipt < 0; ++row)
                if (events->Grid()->CellText(row, 4).trimmed() == "3" && events->Grid()->CellText(row, 1).startsWith("08:02"))
                    receipt = row;
            QVERIFY(receipt >= 0);
            events->Grid()->SelectRow(receipt);
            ModalAnswerer answer;
            int rows = 0;
            answer.Then([&](QWidget* m) {
                auto* view = qobject_cast<CDlgTicketView*>(m);
                if (!view) return Unexpected(m);
                QTest::qWait(30);
                rows = view->Grid()->ItemCount();
                for (const QString& f : Misfits(view->Grid())) failures << f;
                int shown = 0;
                for (int c = 0; c < view->Grid()->ColumnCount(); ++c)
                    shown += view->Grid()->horizontalHeader()->sectionSize(c);
                if (shown > view->Grid()->viewport()->width())
                    failures << QString("columns %1 px wide in a view of %2 px").arg(shown).arg(view->Grid()->viewport()->width());
                if (view->width() > size.width()) failures << QString("the view is %1 px wide").arg(view->width());
                SaveScreenshot(view, QString("look_receipt_%1x%2").arg(size.width()).arg(size.height()));
                view->reject();
            });
            events->OnEdit();
            QTRY_VERIFY(answer.Done());
            QCOMPARE(rows, 6);
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    }

    // Small dialogs and message boxes are as wide as their titles where a desktop draws them: the
    // title in a bold font between the frame's icon and buttons (here 100 pixels at the least).
    // Shown as the program shows them, with the window's least width holding it too.
    void smallDialogsAreAsWideAsTheirTitles() {
        QStringList failures;
        const auto check = [&failures](QWidget* dialog, const QString& shot) {
            QFont bold = dialog->font();
            bold.setBold(true);
            const int need = QFontMetrics(bold).horizontalAdvance(dialog->windowTitle()) + 100;
            if (dialog->width() < need || dialog->minimumWidth() < need)
                failures << QString("\"%1\": %2 px wide, at least %3, needs %4")
                                .arg(dialog->windowTitle())
                                .arg(dialog->width())
                                .arg(dialog->minimumWidth())
                                .arg(need);
            SaveScreenshot(dialog, "title_" + shot);
        };
        CTableEquipment devices(*app->Database(), app->Config().serverId);
        devices.Open();
        QVERIFY(devices.m_nRowCount > 0);
        struct Case {
            const char* shot;
            std::function<std::unique_ptr<QDialog>()> make;
        };
        const Case cases[] = {
            {"service_fr", [&] { return std::make_unique<CDlgServiceFR>(devices, 0, app->MainFrame()); }},
            {"service_terminal", [&] { return std::make_unique<CDlgServicePaymentTerminal>(devices, 0, app->MainFrame()); }},
            {"date_time", [&] { return std::make_unique<CDlgDateTime>(app->MainFrame()); }},
            {"password", [&] { return std::make_unique<CDlgPassword>(app->MainFrame()); }},
            {"model", [&] { return std::make_unique<CDlgModel>(app->MainFrame()); }},
            {"servers", [&] { return std::make_unique<CDlgServers>(app->Config(), app->MainFrame()); }},
            {"login", [&] { return std::make_unique<CDlgLogin>(app->MainFrame()); }},
            {"clear_data", [&] { return std::make_unique<CDlgClearData>(app->MainFrame()); }},
            {"user_edit", [&] {
                 auto dlg = std::make_unique<CDlgUserEdit>(-1, false, app->MainFrame());
                 dlg->m_strTitle = U("Новый пользователь");
                 return dlg;
             }},
        };
        for (const Case& c : cases) {
            std::unique_ptr<QDialog> dialog = c.make();
            dialog->show();
            QTest::qWait(20);
            check(dialog.get(), c.shot);
        }
        // Boxes whose caption is longer than their text.
        const std::pair<const char*, const char*> boxes[] = {
            {"config_read", "Ошибка чтения конфигурации"},
            {"config_write", "Ошибка записи конфигурации"},
        };
        for (const auto& [shot, caption] : boxes) {
            ModalAnswerer answer;
            answer.Then([&](QWidget* m) {
                check(m, QString::fromUtf8(shot));
                Press(m, QMessageBox::Ok);
            });
            app->ShowMessage(Utf8ToCp1251(caption), Utf8ToCp1251(caption), IManagerUi::Icon::Error);
            QVERIFY(answer.Done());
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    }

    // Отменить on the equipment page keeps the columns as they were laid out.
    void equipmentColumnsStayAfterCancel() {
        for (QSize size : {QSize(1600, 1000), QSize(1024, 768)}) {
            QVERIFY(Resize(size));
            auto* page = qobject_cast<CDlgEquipment*>(Show(1, 0)->Pages()[0]);
            QVERIFY(page);
            QTest::qWait(30);
            const QList<int> before = Widths(page->Grid());
            CPropListItem* note = page->FindProperty(U("Примечание"));
            QVERIFY(note);
            note->ParseValue(U("касса у выхода"));
            page->OnPropertyChanged(note->GetValuePtr());
            QVERIFY(page->CancelButton()->isEnabled());
            QTest::mouseClick(page->CancelButton(), Qt::LeftButton);
            QTest::qWait(30);
            QVERIFY(!page->CancelButton()->isEnabled());
            QCOMPARE(Widths(page->Grid()), before);
        }
    }

    // A width the user drags stays while the program runs, though the views build their pages
    // anew; the name gives and takes the difference.
    void aDraggedWidthSurvivesAChangeOfView() {
        QVERIFY(Resize(QSize(1600, 1000)));
        const auto codeColumn = [this] {
            auto* page = qobject_cast<CDlgList*>(Show(2, 0)->Pages()[0]);
            return page ? page->Grid() : nullptr;
        };
        CGrid* grid = codeColumn();
        QVERIFY(grid);
        const int code = 1;
        const int wider = grid->horizontalHeader()->sectionSize(code) + 77;
        grid->horizontalHeader()->resizeSection(code, wider);   // as the user's drag does
        QVERIFY(FillsTheWidth(grid));
        Show(4, 0);
        grid = codeColumn();
        QVERIFY(grid);
        QCOMPARE(grid->horizontalHeader()->sectionSize(code), wider);
        QVERIFY(FillsTheWidth(grid));
        // Another grid with the same columns elsewhere is not touched by it.
        auto* history = qobject_cast<CDlgList*>(Show(3, 0)->Pages()[0]);
        QVERIFY(history && history->Grid()->horizontalHeader()->sectionSize(3) != wider);
    }

    // Money reads the same in the goods list, the goods find dialog and the label list.
    void moneyHasOneFormat() {
        QVERIFY(Resize(QSize(1600, 1000)));
        auto* goods = qobject_cast<CDlgList*>(Show(2, 0)->Pages()[0]);
        QVERIFY(goods);
        const QString price = goods->Grid()->CellText(0, 3);
        QCOMPARE(price, U("10 001.75"));
        QString inFind;
        ModalAnswerer answer;
        answer.Then([&](QWidget* m) {
            auto* dlg = qobject_cast<CDlgFind*>(m);
            if (!dlg) return Unexpected(m);
            inFind = dlg->Grid()->CellText(0, 3);
            dlg->reject();
        });
        goods->OnFind();
        QTRY_VERIFY(answer.Done());
        QCOMPARE(inFind, price);
        auto* labels = qobject_cast<CDlgList*>(Show(2, 4)->Pages()[4]);
        QVERIFY(labels);
        ChooseDevice(labels);
        QCOMPARE(labels->Grid()->CellText(0, 3), U("12 345.67"));
    }

    // The goods edit dialog gives a long name room; a device page's buttons hold their texts.
    void editDialogAndDeviceButtonsHoldTheirTexts() {
        for (QSize size : {QSize(1600, 1000), QSize(1024, 768)}) {
            QVERIFY(Resize(size));
            auto* device = dynamic_cast<CDlgOfflineList*>(Show(2, 3)->Pages()[3]);
            QVERIFY(device && device->HistoryButton());
            QVERIFY(device->HistoryButton()->width() >= device->HistoryButton()->sizeHint().width());
            QVERIFY(device->HistoryButton()->geometry().left() > device->DeviceCombo()->geometry().right());
        }
        auto* goods = qobject_cast<CDlgList*>(Show(2, 0)->Pages()[0]);
        QVERIFY(goods);
        goods->Grid()->SelectRow(0);
        ModalAnswerer answer;
        QString text;
        int nameWidth = 0, dialogWidth = 0;
        answer.Then([&](QWidget* m) {
            auto* dlg = qobject_cast<CDlgPluEdit*>(m);
            if (!dlg) return Unexpected(m);
            QTest::qWait(30);
            if (QLineEdit* name = dlg->Field("edit1075")) {
                text = name->text();
                nameWidth = name->width() - name->fontMetrics().horizontalAdvance(text);
            }
            dialogWidth = dlg->width();
            SaveScreenshot(dlg, "look_goods_edit");
            dlg->reject();
        });
        goods->OnEdit();
        QTRY_VERIFY(answer.Done());
        QVERIFY2(!text.isEmpty() && nameWidth >= 8, qPrintable(QString("%1 px to spare for \"%2\"").arg(nameWidth).arg(text)));
        QVERIFY2(dialogWidth <= 1000, qPrintable(QString::number(dialogWidth)));
    }
};

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    ApplyManagerLook();   // as the program sets itself up: Russian buttons, dialogs fit their titles
    LookTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "look_test.moc"
