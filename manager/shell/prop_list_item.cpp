/*
 * Turns the value of one property row into text and back, working through raw pointers to
 * variables that the row's owner keeps alive. FormatValue rereads the bound variable through
 * RebuildText before it picks the text to show, so a change made by the owner appears at the next
 * call. Typed text goes the other way: TakesNumber tests it, TakesText words the refusal, and
 * ParseValue stores it without testing bounds itself, so the test has to come first. Check state
 * is held both in the bound flag and in m_nCheck, and IsChecked and SetCheck keep the two in step.
 */
#include "manager/shell/prop_list_item.h"

#include <QRegularExpression>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "common/text.h"
#include "manager/shell/prop_list_box.h"

namespace {

// The standard conversions: the value of the leading digits, or 0.
template <typename T>
T LeadingNumber(const QString& text)
{
    const std::string s = text.trimmed().toStdString();
    const char* b = s.data();
    const char* e = b + s.size();
    // std::from_chars takes no leading plus, so "+5" would read as 0 without this step.
    if (b < e && *b == '+')
        ++b;
    T value{};
    // Overflow counts as an error too: "99999999999" read as a 32-bit int gives 0, not the nearest
    // limit. Trailing characters are no error, so "12abc" gives 12.
    if (std::from_chars(b, e, value).ec != std::errc())
        return T{};
    return value;
}

// Unsigned reading as the C library does it: a leading '-' negates the magnitude.
template <typename T>
T LeadingUnsigned(const QString& text)
{
    const QString t = text.trimmed();
    // std::from_chars refuses a minus for unsigned types, so the sign is taken off here and the
    // subtraction wraps: "-1" as a 32-bit unsigned gives 4294967295.
    if (t.startsWith(QLatin1Char('-')))
        return T(0) - LeadingNumber<T>(t.mid(1));
    return LeadingNumber<T>(t);
}

// ParseDate picks the numbers out by position in this same order (day, month, year, hour, minute,
// second), so a change of order here needs the same change there.
QString DateFormat(int mode)
{
    switch (mode) {
    case PLD_DATE: return QStringLiteral("dd.MM.yyyy");
    case PLD_TIME: return QStringLiteral("HH:mm:ss");
    default: return QStringLiteral("dd.MM.yyyy HH:mm:ss");
    }
}

// A date text by the item's mode; the part the mode leaves out comes from the old value. A text
// that does not match keeps the old value.
QDateTime ParseDate(const QString& text, int mode, const QDateTime& old)
{
    // Separators are not checked, but a hyphen before digits counts as a sign: "05.03.2024" gives
    // 5, 3, 2024, while "05-03-2024" gives 5, -3, -2024, which is no valid date and keeps the old
    // value.
    static const QRegularExpression number(QStringLiteral("-?\\d+"));
    std::vector<int> n;
    for (auto it = number.globalMatch(text); it.hasNext();)
        n.push_back(it.next().captured().toInt());
    QDate date = old.date();
    QTime time = old.time();
    if (mode == PLD_TIME) {
        if (n.size() < 3)
            return old;
        time = QTime(n[0], n[1], n[2]);
    } else {
        if (n.size() < 3 || (mode == PLD_DATETIME && n.size() < 6))
            return old;
        date = QDate(n[2], n[1], n[0]);
        if (mode == PLD_DATETIME)
            time = QTime(n[3], n[4], n[5]);
    }
    // Catches numbers that are in place but out of range, such as 31.02.2024 or 25:00:00.
    if (!date.isValid() || !time.isValid())
        return old;
    return QDateTime(date, time);
}

} // namespace

void IPropListItemDlg::showEvent(QShowEvent* event)
{
    if (!m_strCaption.isEmpty())
        setWindowTitle(m_strCaption);
    CDlgEdit::showEvent(event);
}

CPropListItem::CPropListItem(CPropListBox* list, int position, const QString& name, int kind, int type)
    : m_nKind(kind), m_nType(type), m_nPosition(position), m_strName(name), m_pList(list)
{
}

// Both maps keep the last entry for a key. If two choices share a stored value, FormatValue shows
// the later display text, though m_arrChoices still lists both.
void CPropListItem::AddChoice(const QString& display, const QString& stored)
{
    m_arrChoices.append(display);
    m_mapDisplayToValue.insert(display, stored);
    m_mapValueToDisplay.insert(stored, display);
}

// The pointer is kept, not just the text, so the string must outlive its use by the item. A null
// unbinds the item and leaves the last text in place.
void CPropListItem::BindString(QString* value)
{
    m_pString = value;
    if (value)
        m_strText = *value;
}

void* CPropListItem::GetValuePtr() const
{
    switch (m_nType) {
    case PLV_STRING: return m_pString;
    case PLV_FLAG: return m_pFlag;
    case PLV_INT: return m_pInt;
    case PLV_UINT: return m_pUInt;
    case PLV_DOUBLE:
    case PLV_UDOUBLE: return m_pDouble;
    case PLV_BYTE: return m_pByte;
    case PLV_CHARS: return m_pChars;
    case PLV_INT64: return m_pInt64;
    case PLV_UINT64: return m_pUInt64;
    case PLV_DIALOG: return m_pDialogValue;
    case PLV_TIME: return m_pTime;
    case PLV_OLEDATETIME: return m_pOleDate;
    default: return nullptr;
    }
}

bool CPropListItem::HasAllIpBytes() const
{
    return m_pIp[0] && m_pIp[1] && m_pIp[2] && m_pIp[3];
}

// Seconds are turned into local time. An unbound item yields the current time, which is why
// RebuildText and ParseValue check GetValuePtr before they call this.
QDateTime CPropListItem::DateValue() const
{
    if (m_nType == PLV_TIME && m_pTime)
        return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*m_pTime));
    if (m_nType == PLV_OLEDATETIME && m_pOleDate)
        return *m_pOleDate;
    return QDateTime::currentDateTime();
}

void CPropListItem::SetDateValue(const QDateTime& value)
{
    if (m_nType == PLV_TIME && m_pTime)
        *m_pTime = static_cast<std::time_t>(value.toSecsSinceEpoch());
    else if (m_nType == PLV_OLEDATETIME && m_pOleDate)
        *m_pOleDate = value;
}

// A missing binding leaves m_strText as it was, so an unbound item goes on showing the text it was
// given. Flag and dialog types have no text of their own here.
void CPropListItem::RebuildText()
{
    switch (m_nType) {
    case PLV_STRING:
        if (m_pString)
            m_strText = *m_pString;
        break;
    case PLV_INT:
        if (m_pInt)
            m_strText = QString::number(*m_pInt);
        break;
    case PLV_UINT:
        if (m_pUInt)
            m_strText = QString::number(*m_pUInt);
        break;
    case PLV_DOUBLE:
    case PLV_UDOUBLE:
        if (m_pDouble)
            m_strText = QString::number(*m_pDouble, 'f', m_nDecimals);
        break;
    case PLV_BYTE:
        if (m_pByte)
            m_strText = QString::number(*m_pByte);
        break;
    case PLV_CHARS:
        if (m_pChars)
            m_strText = QString::fromStdString(Cp1251ToUtf8(m_pChars));
        break;
    case PLV_IPADDRESS:
        if (HasAllIpBytes())
            m_strText = QStringLiteral("%1.%2.%3.%4").arg(*m_pIp[0]).arg(*m_pIp[1]).arg(*m_pIp[2]).arg(*m_pIp[3]);
        break;
    case PLV_INT64:
        if (m_pInt64)
            m_strText = QString::number(*m_pInt64);
        break;
    case PLV_UINT64:
        if (m_pUInt64)
            m_strText = QString::number(*m_pUInt64);
        break;
    case PLV_TIME:
    case PLV_OLEDATETIME:
        if (GetValuePtr()) {
            const QDateTime v = DateValue();
            m_strText = v.isValid() ? v.toString(DateFormat(m_nMaxLength)) : QString();
        }
        break;
    default:
        break;
    }
}

QString CPropListItem::FormatValue()
{
    RebuildText();
    // Comes before the choice and dialog branches, so an unreadable stored value is shown whatever
    // the item's kind.
    if (!m_strUnread.isEmpty())
        return m_strUnread;
    if (m_nKind == PLK_CHOICE) {
        if (auto it = m_mapValueToDisplay.constFind(m_strText); it != m_mapValueToDisplay.cend())
            return *it;
        // A stored value the choices lack is shown as it is, never as a blank.
        return m_strText.isEmpty() ? m_strText : m_strText + kNotInChoices;
    }
    if (m_nKind == PLK_DIALOG && m_pDialog)
        return m_pDialog->GetValueText(m_pDialogValue);
    return m_strText;
}

bool CPropListItem::IsWholeNumber() const
{
    switch (m_nType) {
    case PLV_INT:
    case PLV_UINT:
    case PLV_BYTE:
    case PLV_INT64:
    case PLV_UINT64: return true;
    default: return false;
    }
}

// The item's own bounds win over the derived ones, and they count as set once the lowest is not
// above the highest; the defaults 1 and 0 mean unset.
bool CPropListItem::Bounds(double& lowest, double& highest) const
{
    if (m_dLowest <= m_dHighest) {
        lowest = m_dLowest;
        highest = m_dHighest;
        return true;
    }
    // Up to 15 digits a double holds every whole number exactly; beyond that the comparison could
    // be off, so no bounds are derived.
    if (!IsWholeNumber() || m_nMaxLength <= 0 || m_nMaxLength > 15)
        return false;
    // What the box lets in: as many digits as the item's length, a sign taking one of them.
    const double most = std::pow(10.0, m_nMaxLength) - 1;
    // The sign uses up one character. An int of length 3 gets -99 to 999; at the default length 10
    // it gets -999999999 to 2147483647, the upper end cut by the type. A byte of length 3 gets 0
    // to 255.
    const bool sign = m_nType == PLV_INT || m_nType == PLV_INT64;
    lowest = sign ? -(std::pow(10.0, m_nMaxLength - 1) - 1) : 0;
    highest = m_nType == PLV_BYTE ? std::min(most, 255.0) : m_nType == PLV_INT ? std::min(most, 2147483647.0)
              : m_nType == PLV_UINT                    ? std::min(most, 4294967295.0)
                                                       : most;
    return true;
}

bool CPropListItem::WithinBounds(const QString& text) const
{
    double lowest = 0, highest = 0;
    if (!Bounds(lowest, highest))
        return true;
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok && value >= lowest && value <= highest;
}

bool CPropListItem::TakesNumber(const QString& text) const
{
    // Must precede the switch on the type, where text types fall to the default and any text is
    // taken.
    if (m_nTextNumber != 0 && HoldsText()) {
        // Read as it is stored: a blank before the digits is no number there.
        if (text.trimmed().isEmpty())
            return true;
        // Matched against the untrimmed text, so " 5" is refused. In form 2 a point needs digits
        // after it: "5." fails here, though a PLV_DOUBLE item takes it.
        const QString form = m_nTextNumber == 1 ? QStringLiteral("[0-9]+") : QStringLiteral("[0-9]+(\\.[0-9]+)?");
        if (!QRegularExpression(QRegularExpression::anchoredPattern(form)).match(text).hasMatch())
            return false;
        const double value = text.toDouble();
        // Form 2 has no upper bound, so m_dHighest is left out of its test.
        return value >= m_dLowest && (m_nTextNumber != 1 || value <= m_dHighest);
    }
    QString pattern;
    switch (m_nType) {
    case PLV_INT:
    case PLV_INT64: pattern = QStringLiteral("-?[0-9]+"); break;
    case PLV_UINT:
    case PLV_BYTE:
    case PLV_UINT64: pattern = QStringLiteral("[0-9]+"); break;
    case PLV_DOUBLE: pattern = QStringLiteral("-?[0-9]+(\\.[0-9]*)?"); break;
    case PLV_UDOUBLE: pattern = QStringLiteral("[0-9]+(\\.[0-9]*)?"); break;
    default: return true;
    }
    // The next test looks at the item's own bounds, not at those Bounds derives, so an empty int
    // item without its own bounds passes here although WithinBounds would refuse it.
    const QString typed = text.trimmed();
    // An empty text of an unbounded item stays as it always read: 0.
    if (typed.isEmpty() && m_dLowest > m_dHighest)
        return true;
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(typed).hasMatch() &&
           WithinBounds(typed);
}

QString CPropListItem::TakesText() const
{
    // Asked before Bounds, which reports a range with both ends, while this form has a lower end
    // alone.
    if (m_nTextNumber == 2 && HoldsText())
        return QStringLiteral("Введите число не меньше %1.").arg(m_dLowest);
    double lowest = 0, highest = 0;
    if (Bounds(lowest, highest))
        return CDlgEdit::NumberRangeMessage(true, lowest, highest);
    if (IsWholeNumber())
        return QStringLiteral("Введите целое число.");
    if (m_nType == PLV_DOUBLE || m_nType == PLV_UDOUBLE)
        return QStringLiteral("Введите число.");
    return {};
}

void CPropListItem::ParseValue(const QString& input)
{
    m_strUnread.clear();
    // A choice item expects one of its display texts. Any other text, including one with
    // kNotInChoices added, maps to an empty string, which clears a bound string and sets a bound
    // number to 0.
    const QString text = m_nKind == PLK_CHOICE ? m_mapDisplayToValue.value(input) : input;
    switch (m_nType) {
    case PLV_STRING:
        if (m_pString)
            *m_pString = text;
        break;
    case PLV_INT:
        if (m_pInt)
            *m_pInt = LeadingNumber<int>(text);
        break;
    case PLV_UINT:
        if (m_pUInt)
            *m_pUInt = LeadingUnsigned<unsigned>(text);
        break;
    case PLV_DOUBLE:
    case PLV_UDOUBLE:
        if (m_pDouble)
            *m_pDouble = LeadingNumber<double>(text);
        break;
    case PLV_BYTE:
        // Keeps the low eight bits: 300 is stored as 44 and -1 as 255.
        if (m_pByte)
            *m_pByte = static_cast<unsigned char>(LeadingNumber<long long>(text) & 0xFF);
        break;
    case PLV_CHARS:
        // Never cut: a text longer than the buffer is refused before it comes here (the list
        // tells it by the item's name), and left out should it come all the same.
        if (m_pChars) {
            const std::string bytes = Utf8ToCp1251(text.toStdString());
            // The length is counted in code page 1251 bytes, after conversion. The copy takes the
            // closing zero as well, so the buffer needs m_nMaxLength + 1 bytes.
            if (bytes.size() <= static_cast<size_t>(m_nMaxLength))
                std::memcpy(m_pChars, bytes.c_str(), bytes.size() + 1);
        }
        break;
    case PLV_INT64:
        if (m_pInt64)
            *m_pInt64 = LeadingNumber<qint64>(text);
        break;
    case PLV_UINT64:
        if (m_pUInt64)
            *m_pUInt64 = LeadingUnsigned<quint64>(text);
        break;
    case PLV_TIME:
    case PLV_OLEDATETIME:
        if (GetValuePtr())
            SetDateValue(ParseDate(text, m_nMaxLength, DateValue()));
        break;
    default:
        break;
    }
    // Shows what was stored instead of what was typed: "12abc" in an int item becomes "12", and
    // 1.239 with two decimals shows as 1.24 while the variable keeps 1.239.
    RebuildText();
}

// The bound flag is the authority. When the owner has changed it, this query also shows or hides a
// check group's children. Both sides are compared as true or false, so a flag of 5 matches a check
// of 1.
bool CPropListItem::IsChecked()
{
    if (m_pFlag && (*m_pFlag != 0) != (m_nCheck != 0)) {
        // Updated before ShowChildren, so a nested call from there finds the states equal and does
        // not start over.
        m_nCheck = *m_pFlag != 0;
        if (m_nKind == PLK_CHECKGROUP)
            ShowChildren(m_nCheck != 0);
    }
    return m_nCheck != 0;
}

// Any nonzero flag is stored as 1. The variable and m_nCheck are both set before the children are
// shown or hidden, and that happens even when the state has not changed.
void CPropListItem::SetCheck(int flag)
{
    const int state = flag != 0;
    if (m_pFlag)
        *m_pFlag = state;
    m_nCheck = state;
    if (m_nKind == PLK_CHECKGROUP)
        ShowChildren(state != 0);
}

void CPropListItem::ShowChildren(bool show)
{
    if (m_pList)
        m_pList->ShowChildren(this, show);
}
