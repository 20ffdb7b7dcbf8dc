/*
 * Keeps a discount rule's period and daily window in two forms at once: four stored timestamps,
 * and two tick boxes with their date and time fields. LoadTimes comes first and fills m_rule and
 * m_loaded; exec shows m_rule and notes in m_opened what an untouched save would write; OnSave
 * reads the fields back into m_rule; StoreTimes then gives the timestamps. The notes under the
 * boxes and the refusal at saving both judge the result of Saved, so they agree. A derived
 * constructor adds its rows to FieldGrid and then calls FinishLayout.
 */
#include "manager/pages/dlg_rule_edit.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "manager/pages/dlg_rule_filter.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
// A period is picked in days but stored with times, so its last day ends at 23:59:59 and still
// counts in full.
const QTime kDayStart(0, 0, 0), kDayEnd(23, 59, 59);
// The day the server compares the time of day on (a rule's window lies on it).
const QDate kWindowDay(kRuleTimeYear, 1, 1);

QString DayText(const QDateTime& t) { return t.date().toString(QStringLiteral("dd.MM.yyyy")); }
QString TimeText(const QDateTime& t) { return t.time().toString(QStringLiteral("HH:mm:ss")); }

// Why the server never applies a rule with this period (it takes a rule whose period holds the
// moment, "now BETWEEN dateFrom AND dateTo", or that has none); empty when it does.
QString PeriodProblem(const QDateTime& from, const QDateTime& to) {
    // Equal validity means both ends or neither. Neither is a rule without a period, which is no
    // problem. A one-day period passes, since 05.03 00:00:00 comes before 05.03 23:59:59; from
    // 05.03 to 04.03 is reported.
    if (from.isValid() == to.isValid())
        return from.isValid() && to < from
                   ? QStringLiteral("дата «по» (%1) раньше даты «с» (%2)").arg(DayText(to), DayText(from))
                   : QString();
    return from.isValid() ? QStringLiteral("задана только дата «с»") : QStringLiteral("задана только дата «по»");
}

// The same for the daily window: the server takes the time of day on kWindowDay and looks whether
// it lies between the two.
QString WindowProblem(const QDateTime& from, const QDateTime& to) {
    if (from.isValid() != to.isValid())
        return from.isValid() ? QStringLiteral("задано только время «с»") : QStringLiteral("задано только время «по»");
    // Both ends are missing here, as a single missing one was reported above: the rule has no
    // window.
    if (!from.isValid()) return {};
    const QString day = kWindowDay.toString(QStringLiteral("dd.MM.yyyy"));
    // The days are checked before the times, because comparing the two ends says something about
    // the time of day only when both lie on the same day.
    if (from.date() != to.date())
        return QStringLiteral("время «с» и время «по» хранятся на разных датах (%1 и %2), а сервер сравнивает время на %3")
            .arg(DayText(from), DayText(to), day);
    if (from.date() != kWindowDay)
        return QStringLiteral("время хранится на дате %1, а сервер сравнивает время на %2").arg(DayText(from), day);
    // Both ends are on kWindowDay by now, so this compares times alone. A window over midnight,
    // such as 22:00:00 to 06:00:00, is reported; two equal times pass.
    if (to < from)
        return QStringLiteral("время «по» (%1) раньше времени «с» (%2)").arg(TimeText(to), TimeText(from));
    return {};
}

QLabel* MakeNote(QWidget* parent, const char* id) {
    auto* note = new QLabel(parent);
    note->setObjectName(QString::fromLatin1(id));
    note->setWordWrap(true);
    note->hide();
    return note;
}

// An end of a period or a window; one that is not there (invalid) shows blank.
void ShowDate(QDateEdit* edit, const QDate& date) {
    // Qt shows the special text in place of the value while the field stands at its minimum, so a
    // blank end needs both the text and the minimum date. The text is a space because an empty one
    // switches the feature off. It is also the mark that Blank looks for, and a valid date removes
    // it.
    edit->setSpecialValueText(date.isValid() ? QString() : QStringLiteral(" "));
    edit->setDate(date.isValid() ? date : edit->minimumDate());
}

void ShowTime(QTimeEdit* edit, const QTime& time) {
    edit->setSpecialValueText(time.isValid() ? QString() : QStringLiteral(" "));
    edit->setTime(time.isValid() ? time : edit->minimumTime());
}

// Tells a missing end by the special text and not by the value, so a real date or time equal to
// the minimum does not count as blank.
bool Blank(const QDateTimeEdit* edit) { return !edit->specialValueText().isEmpty(); }
}  // namespace

CDlgRuleEdit::CDlgRuleEdit(bool addMode, const char* table, QWidget* parent) : CDlgEdit(parent), m_table(table) {
    setWindowTitle(addMode ? QStringLiteral("Параметры скидки") : QStringLiteral(" Изменение скидки "));
    setWindowIcon(ShellIcon(addMode ? 184 : 185));
    m_percent = new QLineEdit(this);
    // The range goes below zero because a negative discount is a surcharge. Zero lies inside the
    // range too, so it is OnSave that turns it down.
    NumberOnly(m_percent, m_table, "discount", -100, 100);
    m_percent->setObjectName(QStringLiteral("edit1077"));
    m_percent->setAlignment(Qt::AlignRight);
    m_percent->setMaximumWidth(80);
    m_periodOn = new QCheckBox(QStringLiteral(" Срок действия "), this);
    m_periodOn->setObjectName(QStringLiteral("check1052"));
    m_dateFrom = MakeDateEdit(this, "date1125");
    m_dateTo = MakeDateEdit(this, "date1127");
    for (QDateEdit* d : {m_dateFrom, m_dateTo}) d->setAlignment(Qt::AlignRight);
    m_timeOn = new QCheckBox(QStringLiteral(" Время действия "), this);
    m_timeOn->setObjectName(QStringLiteral("check1053"));
    m_timeFrom = MakeTimeEdit(this, "time1131");
    m_timeTo = MakeTimeEdit(this, "time1135");
    m_periodNote = MakeNote(this, "notePeriod");
    m_timeNote = MakeNote(this, "noteTime");

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Процент скидки (надбавки)"), this));
    top->addWidget(m_percent);
    // Lays out one pair: the box on top, the two ends in the middle, the note below across all
    // four columns. The widgets were made as children of the dialog, and the group's layout makes
    // them children of the group; Field still finds line edits inside groups, because findChild
    // searches nested children.
    auto pair = [this](QCheckBox* box, QWidget* a, QWidget* b, QLabel* note) {
        auto* group = new QGroupBox(this);
        auto* g = new QGridLayout(group);
        g->addWidget(box, 0, 0, 1, 4);
        g->addWidget(new QLabel(QStringLiteral("c"), group), 1, 0);
        g->addWidget(a, 1, 1);
        g->addWidget(new QLabel(QStringLiteral("по"), group), 1, 2);
        g->addWidget(b, 1, 3);
        g->addWidget(note, 2, 0, 1, 4);
        return group;
    };
    auto* fields = new QGroupBox(this);
    m_fieldGrid = new QGridLayout(fields);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(pair(m_periodOn, m_dateFrom, m_dateTo, m_periodNote));
    layout->addWidget(pair(m_timeOn, m_timeFrom, m_timeTo, m_timeNote));
    layout->addWidget(fields);
    // LeaveHalf hangs on clicked, which only the user's action sends, so ShowPair can set a state
    // without missing ends being filled in. On a click Qt sends stateChanged before clicked, so
    // LeaveHalf already sees the new state.
    for (QCheckBox* box : {m_periodOn, m_timeOn}) {
        connect(box, &QCheckBox::stateChanged, this, &CDlgRuleEdit::UpdateEnabled);
        connect(box, &QCheckBox::clicked, this, [this, box] { LeaveHalf(box); });
        connect(box, &QCheckBox::stateChanged, this, &CDlgRuleEdit::UpdateNotes);
    }
    for (QDateEdit* d : {m_dateFrom, m_dateTo}) connect(d, &QDateEdit::dateChanged, this, &CDlgRuleEdit::UpdateNotes);
    for (QTimeEdit* t : {m_timeFrom, m_timeTo}) connect(t, &QTimeEdit::timeChanged, this, &CDlgRuleEdit::UpdateNotes);
}

// The derived constructor must call this once, after adding its fields; until then m_save is null.
// The cast relies on the constructor above having given the dialog a QVBoxLayout.
void CDlgRuleEdit::FinishLayout() {
    // Made last, so that it follows the derived fields in the tab order.
    m_save = MakeDialogButton(this, "Сохранить", "button1015", 198);
    connect(m_save, &QPushButton::clicked, this, &CDlgRuleEdit::OnSave);
    static_cast<QVBoxLayout*>(layout())->addWidget(m_save, 0, Qt::AlignHCenter);
}

// Finds a line edit by its object name, at any depth; null when there is none of that name.
QLineEdit* CDlgRuleEdit::Field(const char* name) const { return findChild<QLineEdit*>(QString::fromLatin1(name)); }

void CDlgRuleEdit::UpdateEnabled() {
    // A half ticked box is a pair kept as stored: its ends are shown, not edited.
    const bool period = m_periodOn->checkState() == Qt::Checked, time = m_timeOn->checkState() == Qt::Checked;
    m_dateFrom->setEnabled(period);
    m_dateTo->setEnabled(period);
    m_timeFrom->setEnabled(time);
    m_timeTo->setEnabled(time);
}

void CDlgRuleEdit::ShowPair(QCheckBox* box, bool on, bool half) {
    // Only a pair that is half when shown gets the third state, so the user cannot click a whole
    // pair into it. When both flags are set, half wins over on.
    box->setTristate(half);
    box->setCheckState(half ? Qt::PartiallyChecked : on ? Qt::Checked : Qt::Unchecked);
}

void CDlgRuleEdit::LeaveHalf(QCheckBox* box) {
    // Once clicked, the box is on or off like any other. An end that was not there is made so
    // that the pair holds: a period starts today, or on its last day when that has passed, and
    // ends today, or on its first day when that is still to come; a window takes the whole day's
    // missing end. The pair is then stored whole in the dialog's form (a window on the server's
    // day), so the server applies it as shown.
    if (!box->isTristate() || box->checkState() == Qt::PartiallyChecked) return;
    // With two states left, later clicks return at the check above, so the missing ends are filled
    // in only once.
    box->setTristate(false);
    if (box == m_periodOn) {
        const QDate today = QDate::currentDate();
        // With today 15.03, a lone end of 10.03 gets the start 10.03, and a lone start of 20.03
        // gets the end 20.03. The start is settled first because the next line reads it. Ends that
        // are both there stay as they are, even in the wrong order, and the note then says so.
        if (Blank(m_dateFrom)) ShowDate(m_dateFrom, Blank(m_dateTo) ? today : std::min(today, m_dateTo->date()));
        if (Blank(m_dateTo)) ShowDate(m_dateTo, std::max(today, m_dateFrom->date()));
    } else {
        if (Blank(m_timeFrom)) ShowTime(m_timeFrom, kDayStart);
        if (Blank(m_timeTo)) ShowTime(m_timeTo, kDayEnd);
    }
    UpdateNotes();
}

// Starts from a copy, so the percentage and whatever is not read below carry over from the rule
// passed in.
CDlgRuleEdit::Rule CDlgRuleEdit::ReadPairs(const Rule& from) const {
    Rule r = from;
    r.periodOn = m_periodOn->checkState() == Qt::Checked;
    r.periodHalf = m_periodOn->checkState() == Qt::PartiallyChecked;
    // The fields of a half pair are not read: a blank end holds the minimum date inside its field,
    // and reading it would turn a missing end into a real one.
    if (!r.periodHalf) {
        r.dateFrom = m_dateFrom->date();
        r.dateTo = m_dateTo->date();
    }
    r.timeOn = m_timeOn->checkState() == Qt::Checked;
    r.timeHalf = m_timeOn->checkState() == Qt::PartiallyChecked;
    if (!r.timeHalf) {
        r.timeFrom = m_timeFrom->time();
        r.timeTo = m_timeTo->time();
    }
    return r;
}

std::array<FieldValue, 4> CDlgRuleEdit::Saved(const Rule& r) const {
    std::array<FieldValue, 4> now = Stamps(r);
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i] == m_opened[i]) now[i] = m_loaded[i];
    return now;
}

// Looks only at fully ticked pairs: one that is off stores nothing, and a half one goes back as it
// was loaded. The period is judged first, so one problem is told at a time. focus is set only
// along with a refusal, so the caller may use it only when the text is not empty.
QString CDlgRuleEdit::PairsRefusal(const Rule& r, QWidget*& focus) const {
    const std::array<FieldValue, 4> saved = Saved(r);
    const auto at = [&](size_t i) { return RowDateTime(saved[i]); };
    const auto refusal = [](const char* pair, const QString& problem) {
        return QStringLiteral("Поля «%1 с» и «%1 по»: %2. Такую скидку сервер не применит.")
            .arg(QString::fromUtf8(pair), problem);
    };
    if (r.periodOn) {
        if (const QString problem = PeriodProblem(at(0), at(1)); !problem.isEmpty()) {
            focus = m_dateTo;
            return refusal("Срок действия", problem);
        }
    }
    if (r.timeOn) {
        if (const QString problem = WindowProblem(at(2), at(3)); !problem.isEmpty()) {
            focus = m_timeTo;
            return refusal("Время действия", problem);
        }
    }
    return {};
}

void CDlgRuleEdit::UpdateNotes() {
    // m_rule is the base because a half pair's ends come from it and not from the fields.
    const Rule r = ReadPairs(m_rule);
    const std::array<FieldValue, 4> saved = Saved(r);
    const auto at = [&](size_t i) { return RowDateTime(saved[i]); };
    const auto show = [](QLabel* note, const QCheckBox* box, const QString& problem, const char* what) {
        QString text;
        if (!problem.isEmpty() && box->checkState() == Qt::PartiallyChecked)
            text = QStringLiteral("Сервер не применяет эту скидку: %1. Отметьте флажок, чтобы задать %2 целиком, "
                                  "или снимите его.")
                       .arg(problem, QString::fromUtf8(what));
        else if (!problem.isEmpty() && box->checkState() == Qt::Checked)
            text = QStringLiteral("Так сохранить нельзя: %1.").arg(problem);
        note->setText(text);
        // Red marks a problem that stops the save. A half pair does not stop it, so its note keeps
        // the normal colour; a box that is off gets no text and its note is hidden.
        note->setStyleSheet(box->checkState() == Qt::Checked ? QStringLiteral("color: #b00000;") : QString());
        note->setVisible(!text.isEmpty());
    };
    show(m_periodNote, m_periodOn, PeriodProblem(at(0), at(1)), "срок");
    show(m_timeNote, m_timeOn, WindowProblem(at(2), at(3)), "время");
}

// Shows m_rule without changing it. The pairs, and the derived fields through ShowFields, are put
// on screen before the stamps are noted and the notes are worked out.
int CDlgRuleEdit::exec() {
    const Rule& r = m_rule;
    ShowNumber(m_percent, r.percent);
    ShowPair(m_periodOn, r.periodOn, r.periodHalf);
    ShowDate(m_dateFrom, r.dateFrom);
    ShowDate(m_dateTo, r.dateTo);
    ShowPair(m_timeOn, r.timeOn, r.timeHalf);
    ShowTime(m_timeFrom, r.timeFrom);
    ShowTime(m_timeTo, r.timeTo);
    ShowFields();
    UpdateEnabled();
    // Filling the fields above has already set off UpdateNotes through their signals, while
    // m_opened did not yet belong to this rule. It is therefore set here and the notes are worked
    // out once more.
    m_opened = Stamps(r);
    UpdateNotes();
    m_percent->setFocus();
    m_percent->selectAll();
    return CDlgEdit::exec();
}

void CDlgRuleEdit::OnSave() {
    // The checks work on a copy, so a refused number, text or pair leaves m_rule as it was.
    Rule r = m_rule;
    if (!TextsFitCodePage(this)) return;
    if (!ReadNumber(this, m_percent, r.percent)) return;
    if (!ReadFields()) return;
    r = ReadPairs(r);
    QWidget* focus = nullptr;
    if (const QString refusal = PairsRefusal(r, focus); !refusal.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"), refusal);
        focus->setFocus();
        return;
    }
    // This comes before the check for zero, so m_rule can hold new values while the dialog stays
    // open. It is the user's answer only once the dialog has been accepted.
    m_rule = r;
    if (r.percent != 0) return accept();
    QMessageBox(QMessageBox::NoIcon, QApplication::applicationName(), QStringLiteral("Введите значение скидки"),
                QMessageBox::Ok, this)
        .exec();
    m_percent->selectAll();
    m_percent->setFocus();
}

void CDlgRuleEdit::LoadTimes(const FieldValue& dateFrom, const FieldValue& dateTo, const FieldValue& timeFrom,
                             const FieldValue& timeTo) {
    // The raw values are kept because the rule holds only days for the period and only times for
    // the window. Stamps and Saved need the originals to give back what the user did not touch.
    m_loaded = {dateFrom, dateTo, timeFrom, timeTo};
    const QDateTime df = RowDateTime(dateFrom), dt = RowDateTime(dateTo);
    // Validity is tested as well because PeriodProblem is also empty for two missing ends, which
    // must leave the pair off. For example, NULL and 31.12 make a half pair with an invalid
    // dateFrom, which ShowDate then shows blank.
    m_rule.periodOn = df.isValid() && dt.isValid() && PeriodProblem(df, dt).isEmpty();
    m_rule.periodHalf = (df.isValid() || dt.isValid()) && !m_rule.periodOn;
    // For a pair that is off, m_rule keeps the dates it had, by default today for both, and these
    // are what the fields offer when the box is ticked.
    if (m_rule.periodOn || m_rule.periodHalf) {
        m_rule.dateFrom = df.date();
        m_rule.dateTo = dt.date();
    }
    const QDateTime tf = RowDateTime(timeFrom), tt = RowDateTime(timeTo);
    // The same three outcomes as for the period. A stored window from 22:00:00 to 06:00:00 has
    // both ends but fails WindowProblem, so it becomes half and not on.
    m_rule.timeOn = tf.isValid() && tt.isValid() && WindowProblem(tf, tt).isEmpty();
    m_rule.timeHalf = (tf.isValid() || tt.isValid()) && !m_rule.timeOn;
    if (m_rule.timeOn || m_rule.timeHalf) {
        m_rule.timeFrom = tf.time();
        m_rule.timeTo = tt.time();
    }
}

std::array<FieldValue, 4> CDlgRuleEdit::Stamps(const Rule& r) const {
    // An invalid QDateTime stands for an end that is not stored, whether the pair is off or the
    // day or time is missing.
    const auto at = [](bool on, const QDate& day, const QTime& time) {
        return on && day.isValid() && time.isValid() ? QDateTime(day, time) : QDateTime();
    };
    std::array<FieldValue, 4> out;
    // A period of 05.03 to 05.03 becomes 05.03 00:00:00 to 05.03 23:59:59, and a window's times
    // are put on kWindowDay. Half pairs come out empty here, as their on flag is false, so the
    // loaded values have to be put in afterwards.
    SetRowDate(out[0], at(r.periodOn, r.dateFrom, kDayStart));
    SetRowDate(out[1], at(r.periodOn, r.dateTo, kDayEnd));
    SetRowDate(out[2], at(r.timeOn, kWindowDay, r.timeFrom));
    SetRowDate(out[3], at(r.timeOn, kWindowDay, r.timeTo));
    // A half pair left so is the row's own.
    if (r.periodHalf) out[0] = m_loaded[0], out[1] = m_loaded[1];
    if (r.timeHalf) out[2] = m_loaded[2], out[3] = m_loaded[3];
    return out;
}

// Gives the dialog's form of each whole pair, even for values the user left alone; putting the
// row's own values back is done in Saved, not here. A half pair is taken from m_loaded, so
// LoadTimes must have run for the same row.
void CDlgRuleEdit::StoreTimes(FieldValue& dateFrom, FieldValue& dateTo, FieldValue& timeFrom,
                              FieldValue& timeTo) const {
    const std::array<FieldValue, 4> stamps = Stamps(m_rule);
    dateFrom = stamps[0];
    dateTo = stamps[1];
    timeFrom = stamps[2];
    timeTo = stamps[3];
}
