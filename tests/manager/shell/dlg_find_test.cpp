/*
 * Runs a CDlgFind dialog over a small goods table and checks which rows the typed text leaves, how
 * keys move between search columns and list, and which characters are refused. GoodsFind supplies
 * the columns and the recordset and records the base's calls to its hooks. OPEN_GOODS_FIND creates
 * the database, fills it through InsertFindGoods and shows the dialog; one test does these steps
 * by hand to set a filter first. The expected counts and names come from the nine goods, so a
 * change to that set means checking them again.
 */
#include "tests/manager/shell/dlg_find_test.h"

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QLineEdit>
#include <QTest>
#include <QToolTip>

#include "manager/data/table_plu.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_find.h"
#include "manager/shell/grid.h"
#include "tests/manager/shell/goods_db.h"
#include "tests/manager/shell/shell_test.h"

namespace {

// A goods find dialog as the pages derive it: its columns, then its recordset.
class GoodsFind : public CDlgFind {
public:
    explicit GoodsFind(ISqlDbLib& db, bool showButton = false) : CDlgFind(showButton), m_db(db)
    {
        m_strCaption = QStringLiteral("Поиск товара");
    }

    // Old and new search column for each change, in the order of the calls: 0 is the code, 1 the
    // name, 2 the price, 3 the bar code.
    QList<QPair<int, int>> changes;
    int selectAll = 0;

protected:
    void InitList() override
    {
        AddGoodsColumns(*Grid(), false, true);
        BindRowset(std::make_unique<CTablePlu>(m_db));
    }
    void OnSearchColumnChanged(int oldChoice, int newChoice) override { changes << qMakePair(oldChoice, newChoice); }
    void OnSelectAll() override { ++selectAll; }

private:
    // Held by reference, so the database must outlive the dialog; the tests declare it first,
    // which destroys it last.
    ISqlDbLib& m_db;
};

// Nine goods; two without a bar code.
bool InsertFindGoods(GoodsDb& db)
{
    struct G {
        const char* plu;
        const char* name;
        double price;
        const char* bar;
    };
    // The rows are picked for the searches below: codes 1, 10 and 11 share a first digit, five
    // names begin with М, three bar codes begin with 46, five prices are under 100, and some names
    // hold a percent sign, an underscore, quotes or a small first letter.
    const G goods[] = {{"1", "Молоко 3,2%", 80, "4600000000011"},     {"2", "Молоко_детское", 95, "4600000000028"},
                       {"3", "Масло сливочное", 210, "4810000000015"}, {"4", "Мука", 55, ""},
                       {"5", "Хлеб 'Дарницкий'", 40, "4600000000035"}, {"6", "хлебцы", 120, ""},
                       {"7", "Кефир", 70, "2000000000015"},            {"10", "100% сок", 150, "4810000000022"},
                       {"11", "Молоко сгущённое", 130, "4810000000039"}};
    for (const G& g : goods)
        if (!db.InsertGood(QString::fromUtf8(g.plu), QString::fromUtf8(g.name), g.price, QString::fromUtf8(g.bar)))
            return false;
    return true;
}

// Collects column 1, the name, in the order the grid shows its rows, so a comparison checks the
// sorting as well as the filter.
QStringList Names(CGrid& grid)
{
    QStringList out;
    for (int r = 0; r < grid.ItemCount(); ++r)
        out << grid.CellText(r, 1);
    return out;
}

// Sends one key at a time, so the dialog sees every shortened text on the way, as with a user.
void Backspace(QWidget* w, int times)
{
    for (int i = 0; i < times; ++i)
        QTest::keyClick(w, Qt::Key_Backspace);
}

} // namespace

// A macro and not a function, because QFAIL and QVERIFY return from the function they stand in and
// because db and dlg have to live on in the test's scope. Further arguments go to the GoodsFind
// constructor; __VA_OPT__ drops the comma when there are none.
#define OPEN_GOODS_FIND(db, dlg, ...)                                                                        \
    GoodsDb db;                                                                                              \
    if (!db.Ready())                                                                                         \
        QFAIL(qPrintable(db.Why()));                                                                         \
    QVERIFY(InsertFindGoods(db));                                                                            \
    GoodsFind dlg(db.Db() __VA_OPT__(, ) __VA_ARGS__);                                                       \
    QVERIFY(ShowActive(&dlg))

void DlgFindTest::typingNarrowsTheList()
{
    OPEN_GOODS_FIND(db, dlg);
    CGrid& grid = *dlg.Grid();
    QLineEdit* edit = dlg.SearchEdit();
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Поиск товара"));
    QCOMPARE(dlg.SearchBox()->title(), QStringLiteral("По коду"));
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(grid.ItemCount(), 9);
    QVERIFY(!dlg.SelectAllButton()->isVisible());

    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(dlg.SearchBox()->title(), QStringLiteral("По названию"));
    // A small letter finds the names with a capital М: codes 1, 2, 3, 4 and 11.
    TypeText(edit, QStringLiteral("м"));
    QCOMPARE(grid.ItemCount(), 5);
    for (const QString& name : Names(grid))
        QVERIFY2(name.startsWith(QStringLiteral("М")), qPrintable(name));
    QCOMPARE(grid.CurrentRow(), 0);
    // The text is now "мОЛ", so Масло and Мука drop out and the three Молоко names stay, whatever
    // the case of the letters.
    TypeText(edit, QStringLiteral("ОЛ"));
    QCOMPARE(Names(grid), QStringList({"Молоко 3,2%", "Молоко сгущённое", "Молоко_детское"}));
    SaveScreenshot(&dlg, "dlg_find");
    // Back to "м": the search has to widen again as well as narrow.
    Backspace(edit, 2);
    QCOMPARE(grid.ItemCount(), 5);
    edit->clear();
    QCOMPARE(grid.ItemCount(), 9);

    // An empty text matches every row, a NULL barcode too: it stands for the empty one.
    QTest::keyClick(edit, Qt::Key_Tab);
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(dlg.SearchBox()->title(), QStringLiteral("По штрих-коду"));
    QCOMPARE(grid.ItemCount(), 9);
    // Matches the bar codes of goods 1, 2 and 5; the first row is code 1, whose bar code
    // 4600000000011 is the lowest.
    TypeText(edit, QStringLiteral("46"));
    QCOMPARE(grid.ItemCount(), 3);
    QCOMPARE(grid.CellText(0, 0), QStringLiteral("1"));
}

void DlgFindTest::tabCyclesSearchColumns()
{
    OPEN_GOODS_FIND(db, dlg);
    QLineEdit* edit = dlg.SearchEdit();
    TypeText(edit, QStringLiteral("1"));
    QCOMPARE(dlg.Grid()->ItemCount(), 3);   // codes 1, 10, 11

    QTest::keyClick(edit, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(dlg.SearchBox()->title(), QStringLiteral("По штрих-коду"));
    QCOMPARE(dlg.Grid()->ItemCount(), 0);   // the text stays and now searches the bar codes
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(dlg.SearchBox()->title(), QStringLiteral("По коду"));
    QCOMPARE(dlg.Grid()->ItemCount(), 3);
    QTest::keyClick(edit, Qt::Key_Tab);
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(dlg.SearchBox()->title(), QStringLiteral("По цене"));
    QTest::keyClick(edit, Qt::Key_Backtab, Qt::ShiftModifier);
    // The whole path: back from the code wraps to the bar code, Tab wraps to the code again, two
    // Tabs reach the price, and the last Backtab returns to the name.
    QCOMPARE(dlg.changes, (QList<QPair<int, int>>{{0, 3}, {3, 0}, {0, 1}, {1, 2}, {2, 1}}));
    // Tab never moves the focus in this dialog.
    QCOMPARE(QApplication::focusWidget(), edit);
}

void DlgFindTest::keysReachSearchAndListWhereverTheFocusIs()
{
    OPEN_GOODS_FIND(db, dlg);
    CGrid* grid = dlg.Grid();
    QLineEdit* edit = dlg.SearchEdit();
    QTest::keyClick(edit, Qt::Key_Tab);
    TypeText(edit, QStringLiteral("м"));
    QCOMPARE(grid->CurrentRow(), 0);

    // The arrows scroll the list from the search field.
    QTest::keyClick(edit, Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), grid);
    QCOMPARE(grid->CurrentRow(), 1);
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(grid->CurrentRow(), 2);

    // Typing in the list extends the search text.
    TypeText(grid, QStringLiteral("у"));
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(edit->text(), QStringLiteral("му"));
    QCOMPARE(Names(*grid), QStringList({"Мука"}));
    QCOMPARE(grid->CurrentRow(), 0);

    Backspace(edit, 1);
    // With "м" left, five rows match and fit on one page, so Page Down goes from row 0 to the
    // last, row 4.
    QTest::keyClick(edit, Qt::Key_PageDown);
    QCOMPARE(QApplication::focusWidget(), grid);
    QCOMPARE(grid->CurrentRow(), 4);
    QTest::keyClick(grid, Qt::Key_Up);
    QCOMPARE(grid->CurrentRow(), 3);
}

// Each row gives a text typed into the name search and the names it must leave, in grid order. The
// text is matched from the start of the name, so a lone quote finds nothing although one name has
// quotes inside.
void DlgFindTest::likeCharactersAndQuotes_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("names");
    // The percent sign stands for "100% " here, which lets the search reach a word that is not at
    // the start.
    QTest::newRow("percent matches any run") << "%сок" << QStringList{"100% сок"};
    QTest::newRow("underscore matches one character")
        << "Молоко_" << QStringList{"Молоко 3,2%", "Молоко сгущённое", "Молоко_детское"};
    QTest::newRow("a quote is a plain character") << "Хлеб '" << QStringList{"Хлеб 'Дарницкий'"};
    QTest::newRow("a lone quote") << "'" << QStringList{};
    QTest::newRow("Cyrillic without regard to case") << "ХЛЕБ" << QStringList{"Хлеб 'Дарницкий'", "хлебцы"};
    QTest::newRow("digits") << "100" << QStringList{"100% сок"};
}

void DlgFindTest::likeCharactersAndQuotes()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, names);
    // Created before the dialog opens, so that message boxes are caught from the first query on.
    // That matters for the lone quote, where an empty list alone would not show that the query
    // raised no error.
    MessageBoxCatcher boxes;
    OPEN_GOODS_FIND(db, dlg);
    QTest::keyClick(dlg.SearchEdit(), Qt::Key_Tab);
    TypeText(dlg.SearchEdit(), typed);
    QCOMPARE(Names(*dlg.Grid()), names);
    QVERIFY(boxes.texts.isEmpty());
}

void DlgFindTest::baseFilterAndSelectAllButton()
{
    GoodsDb db;
    QVERIFY2(db.Ready(), qPrintable(db.Why()));
    QVERIFY(InsertFindGoods(db));
    GoodsFind dlg(db.Db(), true);
    // Set before the dialog is shown, which is why the macro is not used here. The value is bound
    // to the placeholder; prices under 100 leave codes 1, 2, 4, 5 and 7.
    dlg.m_strBaseFilter = SqlFragment{"price < ?", {SqlValue::Int(100)}};
    QVERIFY(ShowActive(&dlg));
    QCOMPARE(dlg.Grid()->ItemCount(), 5);
    TypeText(dlg.SearchEdit(), QStringLiteral("1"));
    QCOMPARE(dlg.Grid()->ItemCount(), 1);   // code 1; 10 and 11 cost more

    CButtonCtrl* button = dlg.SelectAllButton();
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), QStringLiteral("Выбрать все"));
    QVERIFY(button->geometry().left() > dlg.SearchEdit()->geometry().right());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(dlg.selectAll, 1);
    // Clearing the text brings back the rows of the base filter, with the first one current again.
    dlg.SearchEdit()->clear();
    QCOMPARE(dlg.Grid()->CurrentRow(), 0);
    SaveScreenshot(&dlg, "dlg_find_button");
}

void DlgFindTest::enterAndDoubleClickAccept()
{
    {
        // Each block opens its own database and dialog, since the macro declares both names.
        OPEN_GOODS_FIND(db, dlg);
        TypeText(dlg.SearchEdit(), QStringLiteral("5"));
        QTest::keyClick(dlg.SearchEdit(), Qt::Key_Return);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        // After the accept the choice is read from the grid's current row; here the text "5" has
        // left a single row.
        QCOMPARE(dlg.Grid()->CurrentRow(), 0);
    }
    {
        OPEN_GOODS_FIND(db, dlg);
        CGrid* grid = dlg.Grid();
        // visualRect gives viewport coordinates, so the double click goes to the viewport and not
        // to the grid itself.
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {},
                           grid->visualRect(grid->model()->index(2, 1)).center());
        QTRY_COMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(grid->CurrentRow(), 2);
        QVERIFY(!dlg.isVisible());
    }
}

// A character the code page lacks would be searched as '?' and find the code "5?": it is refused
// as typed or pasted and named in the tip, and the list shows what the text without it finds.
void DlgFindTest::aCharacterTheCodePageLacksIsToldNotSearched()
{
    OPEN_GOODS_FIND(db, dlg);
    // A tenth good, with the code a replaced character would find. A search for "5?" would leave
    // one row, a search for "5" leaves two.
    QVERIFY(db.InsertGood(QStringLiteral("5?"), QStringLiteral("Вопрос"), 1));
    QLineEdit* edit = dlg.SearchEdit();
    // Named as the box is labelled, by the sort it searches.
    const QString told = QStringLiteral("Поле «По коду»: Символ «😀» нельзя искать: его нет в кодовой странице базы "
                                        "данных (1251).\nУдалите или замените его.");
    struct Case {
        const char* typed;
        bool paste;
        const char* shown;
        int rows;   // codes 5 and 5?
    };
    // Typed, the 5 gets in before the second character is refused, and finds 5 and 5?. Pasted, the
    // text is refused whole, so the field stays empty and all ten goods show.
    const Case cases[] = {{"5😀", false, "5", 2}, {"5😀", true, "", 10}};
    for (const Case& c : cases) {
        edit->clear();
        // Hides the tip of the case before, so that the checks below can only pass on a new one.
        QToolTip::hideText();
        if (c.paste) {
            QApplication::clipboard()->setText(QString::fromUtf8(c.typed));
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        } else {
            TypeText(edit, QString::fromUtf8(c.typed));
        }
        QCOMPARE(edit->text(), QString::fromUtf8(c.shown));
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), told);
        QCOMPARE(dlg.Grid()->ItemCount(), c.rows);
    }
    SaveScreenshot(&dlg, "dlg_find_refused");
}

// The search box is a one-line field: a pasted TAB, CR or LF is refused whole and named in the
// tip, as every one-line field names it, and the list stays as the text before it finds it (a
// TAB was searched for and an LF shown as a blank, finding nothing). A key that carries one
// types nothing.
void DlgFindTest::aLineBreakOrTabIsToldNotSearched()
{
    OPEN_GOODS_FIND(db, dlg);
    QLineEdit* edit = dlg.SearchEdit();
    struct Case {
        const char* pasted;
        const char* told;
    };
    const Case cases[] = {
        {"5\t1", "Поле «По коду»: Символ TAB (табуляция) нельзя сохранить в однострочном поле."},
        {"5\r", "Поле «По коду»: Символ CR (возврат каретки) нельзя сохранить в однострочном поле."},
        {"5\n", "Поле «По коду»: Символ LF (перевод строки) нельзя сохранить в однострочном поле."},
    };
    // The field starts with "1", which finds codes 1, 10 and 11. After each refused paste both the
    // text and these three rows must be unchanged, so not even the harmless 5 of the paste gets
    // in.
    TypeText(edit, QStringLiteral("1"));
    const int rows = dlg.Grid()->ItemCount();
    for (const Case& c : cases) {
        QToolTip::hideText();
        QApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), QStringLiteral("1"));
        QVERIFY2(QToolTip::isVisible(), c.pasted);
        QCOMPARE(QToolTip::text(), QString::fromUtf8(c.told));
        QCOMPARE(dlg.Grid()->ItemCount(), rows);
    }
    // The tip is a window of its own, so the picture is taken with GrabWithTip to have it in.
    SaveScreenshot(GrabWithTip(&dlg), "dlg_find_line_break_refused");
    // The key code is unknown and only the event's text carries the line feed, so this tests the
    // typed text and not the handling of Enter.
    QTest::sendKeyEvent(QTest::KeyAction::Click, edit, Qt::Key_unknown, QStringLiteral("\n"), Qt::NoModifier);
    QCOMPARE(edit->text(), QStringLiteral("1"));
}
