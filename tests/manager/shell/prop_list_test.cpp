#include "tests/manager/shell/prop_list_test.h"

#include <QClipboard>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <cstring>

#include "common/text.h"
#include "manager/shell/prop_list_box.h"
#include "manager/shell/refused_input.h"
#include "tests/manager/shell/shell_test.h"
#include "tests/support/test_support.h"

namespace {

// The notifications as the owner sees them: message and value pointer, in arrival order.
struct Recorder {
    QList<QPair<int, void*>> seen;
    QMetaObject::Connection connection;
    explicit Recorder(CPropListBox* list)
    {
        connection =
            QObject::connect(list, &CPropListBox::Notify, list, [this](int m, void* v) { seen.append({m, v}); });
    }
    // The owner's window may still commit an open edit while it closes.
    ~Recorder() { QObject::disconnect(connection); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    QList<int> Messages() const
    {
        QList<int> out;
        for (const auto& s : seen)
            out << s.first;
        return out;
    }
    void Clear() { seen.clear(); }
};

// An item dialog that edits an int through a spin box.
class CountDialog : public IPropListItemDlg {
public:
    CountDialog()
    {
        spin->setRange(0, 1000);
        (new QVBoxLayout(this))->addWidget(spin);
    }
    void SetValue(void* value) override
    {
        bound = static_cast<int*>(value);
        spin->setValue(*bound);
    }
    QString GetValueText(void* value) override
    {
        return QStringLiteral("%1 шт.").arg(*static_cast<int*>(value));
    }
    void accept() override
    {
        *bound = spin->value();
        IPropListItemDlg::accept();
    }
    QSpinBox* spin = new QSpinBox(this);
    int* bound = nullptr;
};

// The values a configuration page binds.
struct Owner {
    QString name = QStringLiteral("Касса 1");
    QString password = QStringLiteral("secret");
    QString logFolder = QStringLiteral("/var/log/ravlen/");
    QString exportPath = QStringLiteral("/home/shop/exchange/export/goods.dbf");
    char codePage[21] = "1251";
    char dbName[31] = "";
    unsigned port = 5001;
    int offset = -5;
    double discount = 12.5;
    double price = 99.99;
    unsigned char department = 3;
    qint64 big = -1234567890123;
    quint64 counter = 18000000000000000000ull;
    int logOn = 1;
    int dbfOn = 0;
    int mode = 2;
    unsigned char baud = 5;
    unsigned char ip[4] = {127, 0, 0, 1};
    std::time_t started = 0;
    QDateTime expires = QDateTime(QDate(2027, 3, 8), QTime(18, 30, 0));
    int count = 7;
    int verbose = 0;
    CountDialog dialog;
    // The list goes before the values it is bound to.
    QWidget window;
    CPropListBox* list = new CPropListBox(&window);
    QLineEdit* after = new QLineEdit(&window);

    CPropListItem *gServer, *gLog, *gDbf, *iName, *iPassword, *iFolder, *iPath, *iCodePage, *iPort, *iOffset,
        *iDiscount, *iPrice, *iDepartment, *iBig, *iCounter, *iLogOn, *iDbfName, *iMode, *iBaud, *iIp, *iStarted,
        *iExpires, *iCount, *iStatic, *iOneChoice, *iDbfOn;

    Owner()
    {
        std::strcpy(dbName, Utf8ToCp1251("Магазин").c_str());
        started = QDateTime(QDate(2026, 12, 1), QTime(9, 15, 0)).toSecsSinceEpoch();
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(list);
        layout->addWidget(after);
        window.resize(460, 640);
        list->LoadIcons();
        gServer = list->AddGroup(QStringLiteral("Сервер"));
        iName = list->AddStringItem(nullptr, QStringLiteral("Название"), &name, 40);
        iPassword = list->AddItem(nullptr, QStringLiteral("Пароль"), PLK_PASSWORD, PLV_STRING);
        iPassword->BindString(&password);
        iPassword->m_nMaxLength = 20;
        iPort = list->AddUIntItem(nullptr, QStringLiteral("TCP порт"), &port, 5);
        iOffset = list->AddItem(nullptr, QStringLiteral("Смещение"), PLK_EDIT, PLV_INT);
        iOffset->m_pInt = &offset;
        iDiscount = list->AddItem(nullptr, QStringLiteral("Скидка, %"), PLK_EDIT, PLV_UDOUBLE);
        iDiscount->m_pDouble = &discount;
        iDiscount->m_nMaxLength = 6;
        iDiscount->m_nDecimals = 2;
        iPrice = list->AddItem(nullptr, QStringLiteral("Цена"), PLK_EDIT, PLV_DOUBLE);
        iPrice->m_pDouble = &price;
        iPrice->m_nDecimals = 2;
        iDepartment = list->AddItem(nullptr, QStringLiteral("Отдел"), PLK_EDIT, PLV_BYTE);
        iDepartment->m_pByte = &department;
        iDepartment->m_nMaxLength = 3;
        iBig = list->AddItem(nullptr, QStringLiteral("Остаток"), PLK_EDIT, PLV_INT64);
        iBig->m_pInt64 = &big;
        iBig->m_nMaxLength = 20;
        iCounter = list->AddItem(nullptr, QStringLiteral("Счётчик"), PLK_STATIC, PLV_UINT64);
        iCounter->m_pUInt64 = &counter;
        iCodePage = list->AddTextChoiceItem(nullptr, QStringLiteral("Кодировка"), codePage, 20);
        iCodePage->AddChoice(QStringLiteral("Windows (1251)"), QStringLiteral("1251"));
        iCodePage->AddChoice(QStringLiteral("DOS (866)"), QStringLiteral("866"));
        iMode = list->AddIntChoiceItem(nullptr, QStringLiteral("Режим"), &mode);
        for (int i = 0; i < 25; ++i)
            iMode->AddChoice(QStringLiteral("Режим %1").arg(i), QString::number(i));
        iBaud = list->AddByteChoiceItem(nullptr, QStringLiteral("Скорость"), &baud);
        const char* bauds[] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
        for (int i = 0; i < 8; ++i)
            iBaud->AddChoice(QString::fromLatin1(bauds[i]), QString::number(i));
        iOneChoice = list->AddIntChoiceItem(nullptr, QStringLiteral("Протокол"), &count);
        iOneChoice->AddChoice(QStringLiteral("Единственный"), QStringLiteral("7"));
        iIp = list->AddItem(nullptr, QStringLiteral("IP адрес"), PLK_IPADDRESS, PLV_IPADDRESS);
        for (int i = 0; i < 4; ++i)
            iIp->m_pIp[i] = &ip[i];
        iIp->FormatValue();
        iStarted = list->AddItem(nullptr, QStringLiteral("Запуск"), PLK_DATETIME, PLV_TIME);
        iStarted->m_pTime = &started;
        iStarted->m_nMaxLength = PLD_DATETIME;
        iExpires = list->AddItem(nullptr, QStringLiteral("Действует до"), PLK_DATETIME, PLV_OLEDATETIME);
        iExpires->m_pOleDate = &expires;
        iExpires->m_nMaxLength = PLD_DATE;
        iCount = list->AddDialogItem(nullptr, QStringLiteral("Количество"), &dialog, &count);
        iStatic = list->AddItem(nullptr, QStringLiteral("Версия"), PLK_STATIC, PLV_STRING);
        iStatic->m_strText = QStringLiteral("6.4.2");
        gLog = list->AddItem(nullptr, QStringLiteral("Вести лог"), PLK_CHECKGROUP, PLV_FLAG);
        gLog->m_pFlag = &logOn;
        iFolder = list->AddFileNameItem(gLog, QStringLiteral("Папка лога"), &logFolder, QStringLiteral("ravlen.log"),
                                        QStringLiteral("Лог файлы (*.log)|*.log|"));
        iLogOn = list->AddCheckItem(gLog, QStringLiteral("Подробно"), &verbose);
        gDbf = list->AddItem(nullptr, QStringLiteral("Обмен DBF"), PLK_CHECKGROUP, PLV_FLAG);
        gDbf->m_pFlag = &dbfOn;
        iPath = list->AddFilePathItem(gDbf, QStringLiteral("Файл"), &exportPath, QStringLiteral("dbf"),
                                      QStringLiteral("Файлы DBF (*.dbf)|*.dbf|"));
        iDbfName = list->AddTextItem(gDbf, QStringLiteral("База"), dbName, 30);
        iDbfOn = list->AddCheckItem(nullptr, QStringLiteral("Обмен включён"), &dbfOn);
        list->SetNameWidth(150);
    }
};

QList<int> Msgs(std::initializer_list<int> l)
{
    return QList<int>(l);
}

// Press at a point of a row, relative to the row's top left corner.
void ClickRow(CPropListBox* list, CPropListItem* item, QPoint at)
{
    const QRect r = list->visualItemRect(list->item(item->m_nPosition));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.topLeft() + at);
}

void ClickValue(CPropListBox* list, CPropListItem* item)
{
    ClickRow(list, item, QPoint(list->NameWidth() + 30, 10));
}

// Runs `act` when the next modal dialog has opened.
void WhenModal(std::function<void(QWidget*)> act)
{
    QTimer::singleShot(0, [act] {
        QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
        act(QApplication::activeModalWidget());
    });
}

} // namespace

void PropListTest::valuesConvertToAndFromText()
{
    Owner o;
    QCOMPARE(o.iPort->FormatValue(), QString("5001"));
    QCOMPARE(o.iDiscount->FormatValue(), QString("12.50"));
    QCOMPARE(o.iBig->FormatValue(), QString("-1234567890123"));
    QCOMPARE(o.iCounter->FormatValue(), QString("18000000000000000000"));
    QCOMPARE(o.iCodePage->FormatValue(), QString("Windows (1251)"));
    QCOMPARE(o.iBaud->FormatValue(), QString("38400"));
    QCOMPARE(o.iIp->FormatValue(), QString("127.0.0.1"));
    QCOMPARE(o.iStarted->FormatValue(), QString("01.12.2026 09:15:00"));
    QCOMPARE(o.iExpires->FormatValue(), QString("08.03.2027"));
    QCOMPARE(o.iCount->FormatValue(), QString("7 шт."));
    QCOMPARE(o.iDbfName->FormatValue(), QString("Магазин"));

    // Numbers read their leading digits, or give 0.
    o.iOffset->ParseValue("-12abc");
    QCOMPARE(o.offset, -12);
    o.iOffset->ParseValue("abc");
    QCOMPARE(o.offset, 0);
    o.iDepartment->ParseValue("300");
    QCOMPARE(int(o.department), 300 & 0xFF);
    o.iPrice->ParseValue("3.14159");
    QCOMPARE(o.price, 3.14159);
    QCOMPARE(o.iPrice->FormatValue(), QString("3.14"));
    o.iBig->ParseValue("9223372036854775807");
    QCOMPARE(o.big, std::numeric_limits<qint64>::max());

    // A character buffer takes a text that fits its length in code page 1251, whole; a longer one
    // is never cut into it (the list refuses it by name before it comes here).
    o.iDbfName->m_nMaxLength = 6;
    o.iDbfName->ParseValue(QStringLiteral("Продук"));
    QCOMPARE(std::string(o.dbName), Utf8ToCp1251("Продук"));
    o.iDbfName->ParseValue(QStringLiteral("Продукты у дома"));
    QCOMPARE(std::string(o.dbName), Utf8ToCp1251("Продук"));

    // A choice stores the value of the display text; a stored value that is none of the choices
    // shows as it is, marked, and only an empty one shows nothing.
    o.iCodePage->ParseValue(QStringLiteral("DOS (866)"));
    QCOMPARE(std::string(o.codePage), std::string("866"));
    std::strcpy(o.codePage, "20866");
    QCOMPARE(o.iCodePage->FormatValue(), QString::fromUtf8("20866 (нет в списке)"));
    o.codePage[0] = 0;
    QCOMPARE(o.iCodePage->FormatValue(), QString());

    // Dates by mode; a text that does not match keeps the value.
    o.iStarted->m_nMaxLength = PLD_DATE;
    o.iStarted->ParseValue("2.1.2027");
    QCOMPARE(QDateTime::fromSecsSinceEpoch(o.started), QDateTime(QDate(2027, 1, 2), QTime(9, 15, 0)));
    o.iStarted->m_nMaxLength = PLD_TIME;
    o.iStarted->ParseValue("23:05:07");
    QCOMPARE(QDateTime::fromSecsSinceEpoch(o.started), QDateTime(QDate(2027, 1, 2), QTime(23, 5, 7)));
    o.iStarted->ParseValue("later");
    o.iStarted->ParseValue("25:99:99");
    QCOMPARE(QDateTime::fromSecsSinceEpoch(o.started), QDateTime(QDate(2027, 1, 2), QTime(23, 5, 7)));
    o.iExpires->m_nMaxLength = PLD_DATETIME;
    o.iExpires->ParseValue("31.12.2027 23:59:59");
    QCOMPARE(o.expires, QDateTime(QDate(2027, 12, 31), QTime(23, 59, 59)));

    // An unbound item keeps the text its owner set.
    QCOMPARE(o.iStatic->FormatValue(), QString("6.4.2"));
    QCOMPARE(o.iIp->GetValuePtr(), nullptr);
    QCOMPARE(o.iDiscount->GetValuePtr(), static_cast<void*>(&o.discount));
}

void PropListTest::checkGroupShowsAndHidesChildren()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    // Children of an unchecked group have no row.
    QCOMPARE(o.iPath->m_nPosition, -1);
    QCOMPARE(o.iDbfName->m_nPosition, -1);
    const int rows = o.list->RowCount();
    QCOMPARE(o.list->count(), rows);

    // Checking the group inserts its children right below it, in order.
    Recorder rec(o.list);
    ClickRow(o.list, o.gDbf, QPoint(10, 10));
    QCOMPARE(o.dbfOn, 1);
    QCOMPARE(o.iPath->m_nPosition, o.gDbf->m_nPosition + 1);
    QCOMPARE(o.iDbfName->m_nPosition, o.gDbf->m_nPosition + 2);
    QCOMPARE(o.iDbfOn->m_nPosition, o.gDbf->m_nPosition + 3);
    QCOMPARE(o.list->RowCount(), rows + 2);
    QCOMPARE(o.list->item(o.iDbfName->m_nPosition)->text(), QStringLiteral("База"));
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));
    QCOMPARE(rec.seen.last().second, static_cast<void*>(&o.dbfOn));

    // A flag changed behind the list's back shows on the next paint.
    o.dbfOn = 0;
    o.list->grab();
    QCOMPARE(o.iPath->m_nPosition, -1);
    QCOMPARE(o.iDbfOn->m_nPosition, o.gDbf->m_nPosition + 1);
    QCOMPARE(o.list->RowCount(), rows);
    for (int i = 0; i < o.list->RowCount(); ++i)
        QCOMPARE(o.list->Item(i)->m_nPosition, i);

    // An item added under an unchecked group waits for it.
    CPropListItem* late = o.list->AddCheckItem(o.gDbf, QStringLiteral("Позже"), &o.logOn);
    QCOMPARE(late->m_nPosition, -1);
    o.gDbf->SetCheck(1);
    QCOMPARE(late->m_nPosition, o.gDbf->m_nPosition + 3);
}

void PropListTest::choiceWithOneChoiceIsReadOnly()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    o.list->EnableEditing(1);
    Recorder rec(o.list);
    o.list->BeginEdit(o.iOneChoice->m_nPosition);
    QCOMPARE(o.list->EditedRow(), -1);
    QVERIFY(rec.seen.isEmpty());
    o.list->grab();
    QCOMPARE(o.iOneChoice->m_bReadOnly, 1);
    QCOMPARE(o.iOneChoice->FormatValue(), QStringLiteral("Единственный"));
}

void PropListTest::selectionSkipsGroupHeaders()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    o.list->setFocus();
    o.list->setCurrentRow(1);
    // Up from the first item lands on the header at row 0 and moves on down again.
    QTest::keyClick(o.list, Qt::Key_Up);
    QCOMPARE(o.list->currentRow(), 1);
    // Down over a check group header stops on it (it can be toggled).
    o.list->setCurrentRow(o.iStatic->m_nPosition);
    QTest::keyClick(o.list, Qt::Key_Down);
    QCOMPARE(o.list->currentRow(), o.gLog->m_nPosition);
}

void PropListTest::longValuesAreCut()
{
    Owner o;
    const QFontMetrics fm(o.list->font());
    const QString path = QStringLiteral("/home/shop/exchange/export/goods.dbf");
    QCOMPARE(o.list->FitValue(path, fm.horizontalAdvance(path), true), path);
    QCOMPARE(o.list->FitValue(path, 60, true), QStringLiteral("/ .../goods.dbf"));
    const QString plain = QStringLiteral("Очень длинное название магазина");
    const QString cut = o.list->FitValue(plain, 100, false);
    QVERIFY(cut.endsWith(QStringLiteral(" ...")));
    QVERIFY(plain.startsWith(cut.chopped(4)));
    QCOMPARE(o.list->FitValue(plain, 5, false), QStringLiteral(" ..."));
}

void PropListTest::nameColumnFitsLongestName_data()
{
    QTest::addColumn<QStringList>("names");      // value rows, a child of a check group last
    QTest::addColumn<QString>("group");          // a header, never the measure
    QTest::addColumn<int>("least");
    QTest::addColumn<bool>("widened");
    QTest::newRow("short names keep the least")
        << QStringList{QStringLiteral("Порт"), QStringLiteral("Имя")} << QStringLiteral("Группа") << 220 << false;
    QTest::newRow("long name widens")
        << QStringList{QStringLiteral("Порт"), QStringLiteral("Хранить историю продаж (дней)")} << QStringLiteral("Группа")
        << 100 << true;
    QTest::newRow("hidden child counts")
        << QStringList{QStringLiteral("Порт"), QStringLiteral("Кодовая страница DBF файлов")} << QStringLiteral("Группа")
        << 100 << true;
    QTest::newRow("long header alone does not")
        << QStringList{QStringLiteral("Порт")}
        << QStringLiteral("Очень длинный заголовок группы настроек сервера, который не меряют") << 150 << false;
}

void PropListTest::nameColumnFitsLongestName()
{
    QFETCH(QStringList, names);
    QFETCH(QString, group);
    QFETCH(int, least);
    QFETCH(bool, widened);
    CPropListBox list;
    list.resize(600, 300);
    list.AddGroup(group);
    unsigned values[8] = {};
    int flag = 0;
    CPropListItem* checkGroup = list.AddItem(nullptr, QStringLiteral("Флаг"), PLK_CHECKGROUP, PLV_FLAG);
    checkGroup->m_pFlag = &flag;
    for (int i = 0; i < names.size(); ++i)
        list.AddUIntItem(i + 1 == names.size() ? checkGroup : nullptr, names[i], &values[i], 5);
    list.FitNameWidth(least);
    const QFontMetrics fm(list.font());
    int longest = 0;
    for (const QString& name : names)
        longest = std::max(longest, fm.horizontalAdvance(name));
    // A value row draws its name from x = 40 and stops 2 pixels before the column line.
    QVERIFY2(40 + longest <= list.NameWidth() - 2, qPrintable(QStringLiteral("%1 for %2").arg(list.NameWidth()).arg(longest)));
    QVERIFY(list.NameWidth() >= least);
    QCOMPARE(list.NameWidth() > least, widened);
    if (widened)
        QVERIFY(list.NameWidth() < 40 + longest + 40);   // no waste either
}

void PropListTest::clickOnCheckBoxToggles()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    // The name part does not toggle; the box does.
    ClickRow(o.list, o.iLogOn, QPoint(60, 10));
    QCOMPARE(o.verbose, 0);
    ClickRow(o.list, o.iLogOn, QPoint(o.list->NameWidth() + 10, 10));
    QCOMPARE(o.verbose, 1);
    // The flag's notification is posted: it arrives after the edit has ended.
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT}));
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));
    QCOMPARE(rec.seen.last().second, static_cast<void*>(&o.verbose));
    // Enter on the selected row toggles it back.
    QCOMPARE(o.list->currentRow(), o.iLogOn->m_nPosition);
    QTest::keyClick(o.list, Qt::Key_Return);
    QCOMPARE(o.verbose, 0);
}

void PropListTest::editBoxCommitsAndCancels()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    CPropListEdit* edit = o.list->EditBox();

    ClickValue(o.list, o.iName);
    QVERIFY(edit->isVisible());
    QCOMPARE(edit->text(), QStringLiteral("Касса 1"));
    QCOMPARE(edit->selectedText(), QStringLiteral("Касса 1"));
    QCOMPARE(QApplication::focusWidget(), edit);
    // Escape keeps the old value.
    TypeText(edit, QStringLiteral("Склад"));
    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(!edit->isVisible());
    QCOMPARE(o.name, QStringLiteral("Касса 1"));
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_CANCELEDIT}));
    QCOMPARE(QApplication::focusWidget(), o.list);

    // Enter on an unchanged text: the edit ends, nothing changed.
    rec.Clear();
    ClickValue(o.list, o.iName);
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::qWait(20);
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT}));

    // Typed Cyrillic is written back; the change is posted after the end.
    rec.Clear();
    ClickValue(o.list, o.iName);
    TypeText(edit, QStringLiteral("Склад №2"));
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(o.name, QStringLiteral("Склад №2"));
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));
    QCOMPARE(rec.seen.last().second, static_cast<void*>(&o.name));

    // A click on another row's value commits the edit as the box loses the focus, then begins
    // the next; moving the focus out of the list commits too.
    rec.Clear();
    ClickValue(o.list, o.iPort);
    TypeText(edit, QStringLiteral("6000"));
    ClickValue(o.list, o.iOffset);
    QCOMPARE(o.port, 6000u);
    QTRY_COMPARE(rec.Messages(),
                 Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_BEGINEDIT, PLN_VALUECHANGED}));
    rec.Clear();
    TypeText(edit, QStringLiteral("-9"));
    o.after->setFocus();
    QCOMPARE(o.offset, -9);
    QCOMPARE(QApplication::focusWidget(), o.after);
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_ENDEDIT, PLN_VALUECHANGED}));

    // A password row shows stars and edits behind '*'.
    ClickValue(o.list, o.iPassword);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QTest::keyClick(edit, Qt::Key_Escape);
    ClickValue(o.list, o.iName);
    QCOMPARE(edit->echoMode(), QLineEdit::Normal);
    QTest::keyClick(edit, Qt::Key_Escape);
}

void PropListTest::editBoxFiltersCharacters_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("result");
    QTest::newRow("unsigned digits only") << int(PLV_UINT) << 5 << 0 << "-1a2345678" << "12345";
    QTest::newRow("signed leading minus") << int(PLV_INT) << 5 << 0 << "-12-3" << "-123";
    QTest::newRow("int64 minus first only") << int(PLV_INT64) << 20 << 0 << "1-2" << "12";
    QTest::newRow("byte") << int(PLV_BYTE) << 3 << 0 << "2556" << "255";
    QTest::newRow("decimal places") << int(PLV_UDOUBLE) << 6 << 2 << "123456.789" << "1234.78";
    QTest::newRow("second point refused") << int(PLV_UDOUBLE) << 6 << 2 << "1.2.3" << "1.23";
    QTest::newRow("point needs a digit") << int(PLV_UDOUBLE) << 6 << 2 << ".5" << "5";
    QTest::newRow("unsigned decimal no minus") << int(PLV_UDOUBLE) << 6 << 2 << "-5" << "5";
    QTest::newRow("signed decimal") << int(PLV_DOUBLE) << 6 << 2 << "-5.25" << "-5.25";
    QTest::newRow("comma becomes point") << int(PLV_UDOUBLE) << 6 << 2 << "12,5" << "12.5";
    QTest::newRow("text takes all") << int(PLV_STRING) << 10 << 0 << "a-,.Я" << "a-,.Я";
}

void PropListTest::editBoxFiltersCharacters()
{
    QFETCH(int, type);
    QFETCH(int, maxLength);
    QFETCH(int, decimals);
    QFETCH(QString, keys);
    QFETCH(QString, result);

    QWidget window;
    auto* list = new CPropListBox(&window);
    (new QVBoxLayout(&window))->addWidget(list);
    QString text;
    CPropListItem* item = list->AddItem(nullptr, QStringLiteral("Значение"), PLK_EDIT, type);
    item->m_nMaxLength = maxLength;
    item->m_nDecimals = decimals;
    QVERIFY(ShowActive(&window));
    list->BeginEdit(0);
    CPropListEdit* edit = list->EditBox();
    edit->clear();
    for (const QChar ch : keys) {
        TypeText(edit, QString(ch));
        QCoreApplication::processEvents(); // a comma comes back as a posted point
    }
    QCOMPARE(edit->text(), result);
    QCOMPARE(LengthLimit(edit), maxLength + (decimals > 0 ? 1 : 0));
}

// A text item holds one line (the settings go to the server TAB-separated): a paste with a
// TAB or a line break is refused whole and told by name; one too long is refused whole too (never
// cut to what fits, a value nobody typed) and told by its length after the row's name.
void PropListTest::editBoxRefusesAControlCharacterByName()
{
    QWidget window;
    auto* list = new CPropListBox(&window);
    (new QVBoxLayout(&window))->addWidget(list);
    CPropListItem* item = list->AddItem(nullptr, QStringLiteral("Примечание"), PLK_EDIT, PLV_STRING);
    item->m_nMaxLength = 12;
    QVERIFY(ShowActive(&window));
    list->BeginEdit(0);
    CPropListEdit* edit = list->EditBox();
    edit->clear();
    TypeText(edit, QStringLiteral("Касса"));
    const struct {
        const char* pasted;
        const char* told;
        const char* kept;
    } cases[] = {
        {" у\tвхода", "Поле «Примечание»: Символ TAB (табуляция) нельзя сохранить в однострочном поле.", "Касса"},
        {" 2\n", "Поле «Примечание»: Символ LF (перевод строки) нельзя сохранить в однострочном поле.", "Касса"},
        {" у входа 2", "В поле «Примечание» введите не более 12 символов.", "Касса"},
        {" у вход", "", "Касса у вход"},
    };
    for (const auto& c : cases) {
        QToolTip::hideText();
        edit->end(false);
        QApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), QString::fromUtf8(c.kept));
        if (*c.told) {
            QVERIFY(QToolTip::isVisible());
            QCOMPARE(QToolTip::text(), QString::fromUtf8(c.told));
        }
    }
}

// A refusal tip stays until the user types, clicks or its time runs out, wherever the pointer
// rests. Drawn at the row's end where a double-click left the pointer, it came up under it: the
// window got a Leave for the tip's, and Qt's tip went 0.3 s after it, the refusal unseen.
void PropListTest::refusalTipStaysUnderARestingPointer()
{
    QWidget window;
    auto* list = new CPropListBox(&window);
    auto* other = new QLineEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(list);
    layout->addWidget(other);
    list->AddItem(nullptr, QStringLiteral("Сервер"), PLK_EDIT, PLV_STRING);
    CPropListItem* item = list->AddItem(nullptr, QStringLiteral("База данных"), PLK_EDIT, PLV_STRING);
    list->AddItem(nullptr, QStringLiteral("Пользователь"), PLK_EDIT, PLV_STRING);
    item->m_nMaxLength = 20;
    window.resize(600, 300);
    QVERIFY(ShowActive(&window));
    const QString told = QStringLiteral("В поле «База данных» введите не более 20 символов.");
    const auto tip = []() -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible())
                return w;
        return nullptr;
    };
    const auto refuse = [&] {
        QToolTip::hideText();
        QTRY_VERIFY(!tip());
        list->BeginEdit(item->m_nPosition);
        CPropListEdit* edit = list->EditBox();
        edit->setFocus();
        QApplication::clipboard()->setText(QString(25, QLatin1Char('r')));
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QVERIFY(tip());
        QCOMPARE(QToolTip::text(), told);
    };

    refuse();
    // The pointer where the tip stands, and the Leave its coming up there gives the window.
    const QWidget* shown = tip();
    QCursor::setPos(shown->mapToGlobal(shown->rect().center()));
    for (QWidget* left : {static_cast<QWidget*>(list->EditBox()), list->viewport(), &window}) {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(left, &leave);
    }
    QTest::qWait(700);   // Qt's tip goes 300 ms after a Leave
    QVERIFY(tip());
    QCOMPARE(QToolTip::text(), told);
    // A key typed ends it; a modifier alone does not. The tip goes whole: its label is deleted,
    // not left hidden (closing it let the watch go inside the hiding, which then deleted nothing).
    QTest::keyClick(list->EditBox(), Qt::Key_Control);
    QVERIFY(tip());
    QPointer<QWidget> going = tip();
    QTest::keyClick(list->EditBox(), Qt::Key_End);
    QVERIFY(!tip());
    QTRY_VERIFY(!going);

    // So does a click elsewhere, and the focus going to another field.
    refuse();
    going = tip();
    QTest::mouseClick(other, Qt::LeftButton);
    QVERIFY(!tip());
    QTRY_VERIFY(!going);
    refuse();
    going = tip();
    other->setFocus();
    QVERIFY(!tip());
    QTRY_VERIFY(!going);
}

// Where every place around a row hides another field (the rows above and below, notes on both
// sides of the list), the tip stands over a neighbour and never over the row it speaks of: drawn
// over its own row's end, it hid the value being typed. The window fills the screen, as a
// maximised page (manager_shell_tips_1024x768 and _1600x1000 run this on such screens).
void PropListTest::refusalTipOfAPackedListLeavesItsRowInSight()
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    auto* left = new QPlainTextEdit(QStringLiteral("Смена 2: сверка остатков по складу «Центральный»"), &window);
    auto* list = new CPropListBox(&window);
    auto* right = new QPlainTextEdit(QStringLiteral("Резервная копия базы каждый день в 23:30"), &window);
    auto* layout = new QHBoxLayout(&window);
    layout->addWidget(left, 1);
    layout->addWidget(list, 3);
    layout->addWidget(right, 1);
    QString host = QStringLiteral("sql-primary.magazin-centralny.local"), base = QStringLiteral("Магазин_Центральный"),
            user = QStringLiteral("kassir_smena_2");
    list->AddStringItem(nullptr, QStringLiteral("Имя SQL сервера"), &host, 40);
    CPropListItem* item = list->AddStringItem(nullptr, QStringLiteral("База данных"), &base, 20);
    list->AddStringItem(nullptr, QStringLiteral("Пользователь"), &user, 20);
    list->FitNameWidth(100);
    window.setGeometry(screen);
    QVERIFY(ShowActive(&window));
    QToolTip::hideText();
    list->BeginEdit(item->m_nPosition);
    CPropListEdit* edit = list->EditBox();
    edit->setFocus();
    QApplication::clipboard()->setText(QStringLiteral("Магазин_Центральный_Склад_2024"));
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit->text(), base);
    QCOMPARE(QToolTip::text(), QStringLiteral("В поле «База данных» введите не более 20 символов."));
    QWidget* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible())
            tip = w;
    QVERIFY(tip);
    const QRect at(tip->mapToGlobal(QPoint()), tip->size());
    const auto global = [](const QWidget* w, const QRect& r) { return QRect(w->mapToGlobal(r.topLeft()), r.size()); };
    const QRect row = global(list->viewport(), list->visualItemRect(list->item(item->m_nPosition)));
    const QString where = QStringLiteral("tip %1,%2 %3x%4 on %5x%6")
                              .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())
                              .arg(screen.width()).arg(screen.height());
    QVERIFY2(!at.intersects(row), qPrintable(where));
    QVERIFY2(!at.intersects(global(edit, edit->rect())), qPrintable(where));
    QVERIFY2(screen.contains(at), qPrintable(where));
    // Packed indeed: the tip had no clean place, and stands over a neighbour.
    bool overNeighbour = at.intersects(global(left, left->rect())) || at.intersects(global(right, right->rect()));
    for (int r : {item->m_nPosition - 1, item->m_nPosition + 1})
        overNeighbour = overNeighbour || at.intersects(global(list->viewport(), list->visualItemRect(list->item(r))));
    QVERIFY2(overNeighbour, qPrintable(where));
    SaveScreenshot(GrabWithTip(&window),
                   QStringLiteral("prop_list_packed_tip_%1x%2").arg(screen.width()).arg(screen.height()));
    QTest::keyClick(edit, Qt::Key_Escape);
}

void PropListTest::choiceListOpensAndChooses()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    CPropListPopup* popup = o.list->Popup();

    // 25 choices: 10 rows and a scroll bar.
    o.list->scrollToItem(o.list->item(o.iMode->m_nPosition), QAbstractItemView::PositionAtTop);
    ClickValue(o.list, o.iMode);
    QVERIFY(popup->isVisible());
    QCOMPARE(popup->height(), 10 * CPropListPopup::kRowHeight + 2 * popup->frameWidth());
    QVERIFY(popup->verticalScrollBar()->isVisible());
    const QRect row = o.list->visualItemRect(o.list->item(o.iMode->m_nPosition));
    QCOMPARE(popup->geometry().top(), row.bottom() + 1);
    QCOMPARE(popup->geometry().left(), o.list->NameWidth());
    QCOMPARE(popup->currentItem()->text(), QStringLiteral("Режим 2"));
    SaveScreenshot(&o.window, "prop_list_choice");

    // Down and Enter choose the next one; the stored value is written.
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    QVERIFY(!popup->isVisible());
    QCOMPARE(o.mode, 3);
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));
    QCOMPARE(rec.seen.last().second, static_cast<void*>(&o.mode));

    // Escape leaves it; a click on a choice takes it.
    rec.Clear();
    ClickValue(o.list, o.iBaud);
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Escape);
    QCOMPARE(int(o.baud), 5);
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_CANCELEDIT}));
    ClickValue(o.list, o.iBaud);
    QTest::mouseClick(popup->viewport(), Qt::LeftButton, {},
                      popup->visualItemRect(popup->item(1)).center());
    QCOMPARE(int(o.baud), 1);
    QCOMPARE(o.iBaud->FormatValue(), QStringLiteral("2400"));

    // Near the bottom of the list the choices open above the row.
    o.window.resize(460, 300);
    QTRY_VERIFY(o.list->viewport()->height() < 260);
    o.list->scrollToItem(o.list->item(o.iBaud->m_nPosition), QAbstractItemView::PositionAtBottom);
    ClickValue(o.list, o.iBaud);
    const QRect lowRow = o.list->visualItemRect(o.list->item(o.iBaud->m_nPosition));
    QVERIFY(lowRow.bottom() > o.list->viewport()->height() - 2 * CPropListBox::kRowHeight);
    QVERIFY(popup->isVisible());
    QCOMPARE(popup->geometry().bottom() + 1, lowRow.top());
    QCOMPARE(popup->height(), 8 * CPropListPopup::kRowHeight + 2 * popup->frameWidth());
    QTest::keyClick(popup, Qt::Key_Escape);
}

void PropListTest::fileDialogStoresPathOrFolder()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    TempDir dir;
    const QString folder = QString::fromStdString(dir.Path()) + "/";

    // Cancel changes nothing and posts nothing.
    WhenModal([](QWidget* dlg) { qobject_cast<QDialog*>(dlg)->reject(); });
    ClickValue(o.list, o.iFolder);
    QCOMPARE(o.logFolder, QStringLiteral("/var/log/ravlen/"));
    QTest::qWait(20);
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT}));

    // A folder item keeps the folder of the chosen file.
    rec.Clear();
    WhenModal([folder](QWidget* dlg) {
        auto* fd = qobject_cast<QFileDialog*>(dlg);
        QVERIFY(fd);
        QVERIFY(fd->selectedFiles().value(0).endsWith("/ravlen.log"));
        fd->setDirectory(folder);
        fd->selectFile(folder + "ravlen.log");
        static_cast<QDialog*>(fd)->accept();
    });
    ClickValue(o.list, o.iFolder);
    QCOMPARE(o.logFolder, folder);
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));

    // A path item keeps the whole path, with the default extension.
    o.gDbf->SetCheck(1);
    WhenModal([folder](QWidget* dlg) {
        auto* fd = qobject_cast<QFileDialog*>(dlg);
        fd->setDirectory(folder);
        fd->selectFile(folder + "plu");
        static_cast<QDialog*>(fd)->accept();
    });
    ClickValue(o.list, o.iPath);
    QCOMPARE(o.exportPath, folder + "plu.dbf");
}

void PropListTest::ipAddressEditing()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    CPropListIPEdit* ip = o.list->IPEdit();

    ClickValue(o.list, o.iIp);
    QVERIFY(ip->isVisible());
    QCOMPARE(QApplication::focusWidget(), ip->Field(0));
    QCOMPARE(ip->Field(3)->text(), QString("1"));
    // Tabbing out after changing a field abandons the edit.
    TypeText(ip->Field(0), "10");
    QTest::keyClick(ip->Field(0), Qt::Key_Tab);
    QVERIFY(!ip->isVisible());
    QCOMPARE(int(o.ip[0]), 127);
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_CANCELEDIT}));

    // Typed fields and Enter store the four bytes.
    rec.Clear();
    ClickValue(o.list, o.iIp);
    // Three digits or a point move on to the next field.
    for (const QChar ch : QStringLiteral("10.20.30.77"))
        TypeText(QApplication::focusWidget(), QString(ch));
    QCOMPARE(QApplication::focusWidget(), ip->Field(3));
    QTest::keyClick(ip->Field(3), Qt::Key_Return);
    QCOMPARE(o.iIp->FormatValue(), QString("10.20.30.77"));
    QCOMPARE(int(o.ip[0]), 10);
    QCOMPARE(int(o.ip[3]), 77);
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));
    QCOMPARE(rec.seen.last().second, nullptr);
}

// Typed as a user types an address, key by key, over the stored 127.0.0.1.
void PropListTest::ipAddressTypesLikeAnAddressField_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("three digits, then the point") << "192.168.10.20" << "192.168.10.20";
    QTest::newRow("short parts") << "10.0.0.5" << "10.0.0.5";
    QTest::newRow("790 is refused at the 0") << "790.1.2.3" << "79.1.2.3";
    QTest::newRow("256 is refused at the 6") << "256.1.1.1" << "25.1.1.1";
    QTest::newRow("a letter is refused") << "1a0.2.3.4" << "10.2.3.4";
    QTest::newRow("a point in an empty part stays") << "1.2.3.4." << "1.2.3.4";
    QTest::newRow("backspace in an empty part goes back") << QStringLiteral("1.\b\b5.6.7.8") << "15.6.7.8";
}

void PropListTest::ipAddressTypesLikeAnAddressField()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    Owner o;
    QVERIFY(ShowActive(&o.window));
    CPropListIPEdit* ip = o.list->IPEdit();
    ClickValue(o.list, o.iIp);
    QVERIFY(ip->isVisible());
    for (const QChar ch : typed) {
        if (ch == QLatin1Char('\b'))
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        else
            TypeText(QApplication::focusWidget(), QString(ch));
    }
    for (int i = 0; i < 4; ++i)
        QVERIFY2(ip->Field(i)->text().toUInt() <= 255, qPrintable(ip->Field(i)->text()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(o.iIp->FormatValue(), stored);
}

// Ctrl+V and Shift+Insert: a dotted address fills the four parts, a number the part, and what is
// neither changes nothing.
void PropListTest::ipAddressTakesAPastedAddress()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    CPropListIPEdit* ip = o.list->IPEdit();
    const auto fields = [ip] {
        QStringList parts;
        for (int i = 0; i < 4; ++i)
            parts << ip->Field(i)->text();
        return parts.join('.');
    };
    ClickValue(o.list, o.iIp);
    QVERIFY(ip->isVisible());
    QApplication::clipboard()->setText(QStringLiteral(" 10.0.0.5\n"));
    QTest::keyClick(ip->Field(0), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(fields(), QString("10.0.0.5"));
    QCOMPARE(QApplication::focusWidget(), ip->Field(3));

    for (const char* junk : {"300.1.1.1", "10.0.0", "адрес", "1.2.3.4.5"}) {
        QApplication::clipboard()->setText(QString::fromUtf8(junk));
        QTest::keyClick(ip->Field(3), Qt::Key_Insert, Qt::ShiftModifier);
        QCOMPARE(fields(), QString("10.0.0.5"));
    }
    ip->Field(2)->setFocus();
    ip->Field(2)->selectAll();
    QApplication::clipboard()->setText(QStringLiteral("42"));
    QTest::keyClick(ip->Field(2), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(fields(), QString("10.0.42.5"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(o.iIp->FormatValue(), QString("10.0.42.5"));
    QCOMPARE(int(o.ip[2]), 42);
}

void PropListTest::dateTimeEditing()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    CPropListDTEdit* dt = o.list->DTEdit();

    ClickValue(o.list, o.iStarted);
    QVERIFY(dt->isVisible());
    QCOMPARE(dt->displayFormat(), QString("dd.MM.yyyy HH:mm:ss"));
    QCOMPARE(dt->dateTime(), QDateTime(QDate(2026, 12, 1), QTime(9, 15, 0)));
    // Unchanged: no change posted.
    QTest::keyClick(dt, Qt::Key_Return);
    QTest::qWait(20);
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT}));

    rec.Clear();
    ClickValue(o.list, o.iExpires);
    QCOMPARE(dt->displayFormat(), QString("dd.MM.yyyy"));
    dt->setDate(QDate(2028, 2, 29));
    QTest::keyClick(dt, Qt::Key_Enter);
    QCOMPARE(o.expires, QDateTime(QDate(2028, 2, 29), QTime(18, 30, 0)));
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));
    QCOMPARE(rec.seen.last().second, static_cast<void*>(&o.expires));

    rec.Clear();
    ClickValue(o.list, o.iStarted);
    dt->setDateTime(QDateTime(QDate(2030, 1, 1), QTime(0, 0, 1)));
    QTest::keyClick(dt, Qt::Key_Escape);
    QCOMPARE(QDateTime::fromSecsSinceEpoch(o.started), QDateTime(QDate(2026, 12, 1), QTime(9, 15, 0)));
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_CANCELEDIT}));
}

// A value stored before today's bounds (a port past the range the row now takes, a date before
// the first one the date field shows) is opened and closed with Enter: nothing changes, nothing
// is refused. A value typed past the bounds is refused in a box that names the row.
void PropListTest::aStoredValueBeyondTheBoundsStaysUntilChanged()
{
    Owner o;
    o.port = 70000;
    o.iPort->m_dLowest = 1;
    o.iPort->m_dHighest = 65535;
    o.expires = QDateTime(QDate(1700, 1, 1), QTime(0, 0));
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    // Every box that comes up is taken down and kept.
    QStringList boxes;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&boxes] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes << box->text();
            box->accept();
        }
    });
    watch.start(20);

    ClickValue(o.list, o.iPort);
    QTest::keyClick(o.list->EditBox(), Qt::Key_Return);
    ClickValue(o.list, o.iExpires);
    QVERIFY(o.list->DTEdit()->isVisible());
    QTest::keyClick(o.list->DTEdit(), Qt::Key_Return);
    QTest::qWait(20);
    QCOMPARE(o.port, 70000u);
    QCOMPARE(o.expires, QDateTime(QDate(1700, 1, 1), QTime(0, 0)));
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_BEGINEDIT, PLN_ENDEDIT}));
    QVERIFY(boxes.isEmpty());

    ClickValue(o.list, o.iPort);
    o.list->EditBox()->selectAll();
    TypeText(o.list->EditBox(), QStringLiteral("70001"));
    QTest::keyClick(o.list->EditBox(), Qt::Key_Return);
    QTRY_COMPARE(boxes, QStringList{QStringLiteral("В поле «TCP порт» введите целое число от 1 до 65535.")});
    QCOMPARE(o.port, 70000u);
    QTest::keyClick(o.list->EditBox(), Qt::Key_Escape);
}

void PropListTest::dialogItemRunsItsDialog()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    QString caption;
    WhenModal([&caption](QWidget* dlg) {
        caption = dlg->windowTitle();
        auto* d = static_cast<CountDialog*>(dlg);
        d->spin->setValue(42);
        d->accept();
    });
    ClickValue(o.list, o.iCount);
    QCOMPARE(caption, QStringLiteral("Количество"));
    QCOMPARE(o.count, 42);
    QCOMPARE(o.iCount->FormatValue(), QStringLiteral("42 шт."));
    QTRY_COMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT, PLN_VALUECHANGED}));
    QCOMPARE(rec.seen.last().second, static_cast<void*>(&o.count));

    rec.Clear();
    WhenModal([](QWidget* dlg) { static_cast<CountDialog*>(dlg)->reject(); });
    ClickValue(o.list, o.iCount);
    QTest::qWait(20);
    QCOMPARE(rec.Messages(), Msgs({PLN_BEGINEDIT, PLN_ENDEDIT}));
}

void PropListTest::readOnlyListEditsNothing()
{
    Owner o;
    QVERIFY(ShowActive(&o.window));
    Recorder rec(o.list);
    o.list->EnableEditing(0);
    for (int row = 0; row < o.list->RowCount(); ++row)
        o.list->BeginEdit(row);
    ClickRow(o.list, o.gLog, QPoint(10, 10));
    QCOMPARE(o.logOn, 1);
    QVERIFY(rec.seen.isEmpty());
    QCOMPARE(o.list->EditedRow(), -1);
    SaveScreenshot(&o.window, "prop_list_read_only");
    o.list->EnableEditing(1);
    o.list->BeginEdit(o.iName->m_nPosition);
    QCOMPARE(o.list->EditedRow(), o.iName->m_nPosition);
}

void PropListTest::demoScreenshot()
{
    Owner o;
    o.gDbf->SetCheck(1);
    QVERIFY(ShowActive(&o.window));
    o.list->setFocus();
    o.list->setCurrentRow(o.iPort->m_nPosition);
    SaveScreenshot(&o.window, "prop_list");
    ClickValue(o.list, o.iName);
    SaveScreenshot(&o.window, "prop_list_edit");
    QTest::keyClick(o.list->EditBox(), Qt::Key_Escape);
    ClickValue(o.list, o.iIp);
    SaveScreenshot(&o.window, "prop_list_ip");
    QTest::keyClick(o.list->IPEdit()->Field(0), Qt::Key_Escape);
    ClickValue(o.list, o.iStarted);
    SaveScreenshot(&o.window, "prop_list_datetime");
    QTest::keyClick(o.list->DTEdit(), Qt::Key_Escape);
}
