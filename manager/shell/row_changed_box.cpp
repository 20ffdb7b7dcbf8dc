#include "manager/shell/row_changed_box.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "manager/shell/qt_text.h"

namespace {

const QString kGrey = QStringLiteral("#707070");
constexpr int kPadding = 4;   // cellpadding

QStringList Lines(const QString& value)
{
    return value.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
}

// A value as a cell: every character readable, line breaks kept, blanks as typed.
QString Cell(const QString& value)
{
    if (value.isEmpty())
        return QStringLiteral("<span style=\"color:%1\">(пусто)</span>").arg(kGrey);
    QStringList lines;
    for (const QString& line : Lines(value)) {
        QString html = ReadableText(line).toHtmlEscaped();
        html.replace(QRegularExpression(QStringLiteral("\\[(U\\+[0-9A-F]+)\\]")),
                     QStringLiteral("<span style=\"color:%1\">[\\1]</span>").arg(kGrey));
        lines << html;
    }
    return QStringLiteral("<span style=\"white-space:pre-wrap\">%1</span>").arg(lines.join(QStringLiteral("<br>")));
}

// What each answer does, one line each.
QStringList AnswerLines(bool one)
{
    return {QStringLiteral("«Да»: %1, остальные изменения с другого рабочего места остаются.")
                .arg(one ? QStringLiteral("записывается ваше значение") : QStringLiteral("записываются ваши значения")),
            QStringLiteral("«Нет»: %1, остальные ваши изменения записываются.")
                .arg(one ? QStringLiteral("остаётся сохранённое значение") : QStringLiteral("остаются сохранённые значения")),
            QStringLiteral("«%1»: ничего не записывается, ваши изменения остаются для правки.").arg(BackButtonText())};
}

}  // namespace

QString ChangedFieldsText(const std::vector<ChangedField>& fields, int nameWidth, int valueWidth)
{
    const bool one = fields.size() == 1;
    QString rows;
    for (const ChangedField& f : fields)
        rows += QStringLiteral("<tr><td valign=\"top\">%1</td><td valign=\"top\">%2</td><td valign=\"top\">%3</td></tr>")
                    .arg(f.name.toHtmlEscaped(), Cell(f.stored), Cell(f.yours));
    return QStringLiteral("<p style=\"margin-bottom:4px\">%1</p>"
                          "<table cellspacing=\"0\" cellpadding=\"%2\">"
                          "<tr style=\"background-color:#e4e4e4\"><th align=\"left\" width=\"%3\">Поле</th><th align=\"left\" width=\"%4\">Сохранено</th>"
                          "<th align=\"left\" width=\"%4\">У вас</th></tr>%5</table>"
                          "<p style=\"margin-top:14px\"><b>%6</b></p>"
                          "<p>%7</p>")
        .arg(one ? QStringLiteral("Это поле изменено и на другом рабочем месте, и у вас:")
                 : QStringLiteral("Эти поля изменены и на другом рабочем месте, и у вас:"))
        .arg(kPadding)
        .arg(nameWidth)
        .arg(valueWidth)
        .arg(rows)
        .arg(one ? QStringLiteral("Записать ваше значение вместо сохранённого?")
                 : QStringLiteral("Записать ваши значения вместо сохранённых?"))
        .arg(AnswerLines(one).join(QStringLiteral("<br>")));
}

QString BackButtonText() { return QStringLiteral("Вернуться"); }

WriteOverAnswer AskWriteOverChanges(QWidget* parent, const QString& message, const std::vector<ChangedField>& fields)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Внимание"), message, QMessageBox::Yes | QMessageBox::No,
                    parent);
    QPushButton* back = box.addButton(BackButtonText(), QMessageBox::RejectRole);
    const QFontMetrics fm(box.font());
    // The box stands over the window it asks for (the main window, maximised as a rule), and
    // never grows past what a message box may take of the screen (the icon beside the text).
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    const int windowWidth = parent ? std::min(parent->window()->width(), screenWidth) : screenWidth;
    const int boxLimit = screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000);
    // Names stay on one line as far as they can; the values share what is left of about half the
    // window and wrap there, so a long name reads in two lines, not in a narrow column.
    const int room = std::min(windowWidth * 11 / 20, boxLimit - 3 * fm.height() - 60);
    int name = fm.horizontalAdvance(QStringLiteral("Поле")), value = fm.horizontalAdvance(QStringLiteral("Сохранено"));
    int word = 0;   // the widest word of a value: a column narrower than it lets the word run over
    for (const ChangedField& f : fields) {
        name = std::max(name, fm.horizontalAdvance(f.name));
        for (const QString& v : {f.stored, f.yours})
            for (const QString& line : Lines(ReadableText(v))) {
                value = std::max(value, fm.horizontalAdvance(line));
                for (const QString& w : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                    word = std::max(word, fm.horizontalAdvance(w));
            }
    }
    // A little slack: the table lays its columns out in the label's own font metrics.
    name = std::min(name + 2 * fm.averageCharWidth(), room / 3) + 2 * kPadding;
    value = std::clamp(value + 2 * kPadding, fm.averageCharWidth() * 12, std::max((room - name) / 2, fm.averageCharWidth() * 16));
    value = std::max(value, word + 2 * kPadding + 2 * fm.averageCharWidth());
    // The explanation below the table reads one line an answer, not five; the table spans the text.
    int longest = 0;
    for (const QString& line : AnswerLines(fields.size() == 1)) longest = std::max(longest, fm.horizontalAdvance(line));
    const int least = std::min(room, longest + 2 * fm.averageCharWidth());
    const int width = std::max(name + 2 * value, least);
    value = (width - name) / 2;
    box.setInformativeText(ChangedFieldsText(fields, name, value));
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setMinimumWidth(width + 4);
    box.setDefaultButton(back);
    box.setEscapeButton(back);
    box.exec();
    if (box.clickedButton() == box.button(QMessageBox::Yes)) return WriteOverAnswer::Yours;
    if (box.clickedButton() == box.button(QMessageBox::No)) return WriteOverAnswer::Stored;
    return WriteOverAnswer::Back;
}

WriteOverAnswer AskWriteOverValues(QWidget* parent, const std::string& message, const std::vector<ChangedValue>& values)
{
    std::vector<ChangedField> fields;
    for (const ChangedValue& v : values) fields.push_back({FromCp1251(v.name), FromCp1251(v.stored), FromCp1251(v.yours)});
    return AskWriteOverChanges(parent, FromCp1251(message), fields);
}
