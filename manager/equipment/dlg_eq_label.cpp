#include "manager/equipment/dlg_eq_label.h"

#include <cups/cups.h>

#include <algorithm>
#include <functional>

#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "common/text.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/eq_catalogue.h"
#include "manager/equipment/eq_icons.h"
#include "manager/shell/field_label.h"
#include "manager/shell/file_dialog.h"
#include "manager/shell/qt_text.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shown_value.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

constexpr int kTextLimit = 30;

// A text field as wide as the longer of its text and kTextLimit letters of the manager's font.
void FitTextWidth(QLineEdit* edit) {
    const QFontMetrics fm = edit->fontMetrics();
    const int letters = fm.horizontalAdvance(QString(kTextLimit, u'о'));
    edit->setMinimumWidth(std::max(letters, fm.horizontalAdvance(edit->text())) + 2 * fm.averageCharWidth());
}

QString AskFile(QWidget* parent, bool save) {
    const QString filter = U("Все файлы (*.*) (*)");
    return save ? AskSaveFileName(parent, QString(), filter, QFileDialog::DontConfirmOverwrite)
                : AskOpenFileName(parent, QString(), filter);
}

CDlgEqDataEtiketka::FileChooser& Chooser() {
    static CDlgEqDataEtiketka::FileChooser chooser = AskFile;
    return chooser;
}

struct LayoutChoice {
    const char* text;
    int value;
};

// The line end a text uses: that of its first line; LF for a text of one line.
QString LineEndOf(const QString& text) {
    const auto at = std::find_if(text.begin(), text.end(), [](QChar c) { return c == u'\r' || c == u'\n'; });
    if (at == text.end() || *at == u'\n') return QStringLiteral("\n");
    return at + 1 != text.end() && at[1] == u'\n' ? QStringLiteral("\r\n") : QStringLiteral("\r");
}

std::vector<LayoutChoice> Layouts(int eqType) {
    switch (eqType) {
    case 27: return {{"Размер 58x30", 30}, {"Размер 58x40", 40}, {"Размер 58x50", 50}, {"Размер 58x60", 60}};
    case 68: return {{"Произвольная", -1}};
    default: return {{"Размер 50x25", 25}, {"Размер 58x30", 30}, {"Произвольная", -1}};
    }
}

// The template's edit box. The column holds at most kMaxTemplate bytes of the template as it is
// stored (its line ends as the given text had them): a key, a paste or a drop that would make it
// longer is refused whole and told, the text left as it was. A template already longer (a file
// loaded whole is cut on reading) may still be shortened.
class CTemplateEdit : public QPlainTextEdit {
public:
    using Length = std::function<qsizetype(const QString&)>;
    CTemplateEdit(QWidget* parent, Length storedLength) : QPlainTextEdit(parent), m_storedLength(std::move(storedLength)) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (Refuses(Typed(*event)))
            event->accept();
        else
            QPlainTextEdit::keyPressEvent(event);
    }
    void inputMethodEvent(QInputMethodEvent* event) override {
        if (Refuses(event->commitString()))
            event->accept();
        else
            QPlainTextEdit::inputMethodEvent(event);
    }
    void insertFromMimeData(const QMimeData* source) override {
        if (!Refuses(source->text())) QPlainTextEdit::insertFromMimeData(source);
    }

private:
    // What a key would put into the text: its character, a line break, a TAB; none for a command.
    QString Typed(const QKeyEvent& key) const {
        if (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) return QStringLiteral("\n");
        if (key.key() == Qt::Key_Tab && !tabChangesFocus() && key.modifiers() == Qt::NoModifier)
            return QStringLiteral("\t");
        const QString text = key.text();
        const bool printable = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
        return printable && !(key.modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) ? text : QString();
    }
    bool Refuses(const QString& inserted) {
        if (inserted.isEmpty()) return false;
        QString text = document()->toRawText();
        const QTextCursor at = textCursor();
        const QString before = text;
        // The box makes one line break of a CR LF, as of a lone CR or LF.
        text.replace(at.selectionStart(), at.selectionEnd() - at.selectionStart(),
                     QString(inserted).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n'));
        const qsizetype length = m_storedLength(text);
        if (length <= CDlgEqDataEtiketka::kMaxTemplate || length <= m_storedLength(before)) return false;
        TellRefusedInput(this, FieldRefusal(this, LengthMessage(CDlgEqDataEtiketka::kMaxTemplate)));
        return true;
    }

    Length m_storedLength;
};

}  // namespace

void ReadLabelPrinterInfo(const QString& text, LabelPrinterInfo& into) {
    QStringList f = text.isEmpty() ? QStringList() : text.split(u'\t');
    if (f.size() > 4) f[3] = f.mid(3).join(u'\t');
    // A text with no layout field at all is the layout 0 the dialog shows for it.
    into.layoutText = f.isEmpty() ? QStringLiteral("0") : f[0];
    // Blanks are no layout, as the server takes them.
    const bool blank = into.layoutText.count(u' ') == into.layoutText.size();
    const long long layout = StrictField(into.layoutText, INT_MIN + 1LL, INT_MAX, LabelPrinterInfo::kUnread);
    into.layout = blank ? 0 : static_cast<int>(layout);
    if (f.size() > 1) into.text1 = f[1];
    if (f.size() > 2) into.text2 = f[2];
    if (f.size() > 3) into.printer = f[3];
}

QString FormatLabelPrinterInfo(const LabelPrinterInfo& info) {
    // The texts are not cut here: the fields take no more than kTextLimit typed characters, and a
    // longer text another program stored is written back whole when another field changes.
    return QString("%1\t%2\t%3\t%4").arg(info.layoutText, info.text1, info.text2, info.printer);
}

QStringList PrintQueueNames() {
    QStringList names;
    // The print server is looked up afresh each time: the library keeps the first one it found.
    cupsSetServer(nullptr);
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    for (int i = 0; i < count; ++i) names << QString::fromUtf8(dests[i].name);
    cupsFreeDests(count, dests);
    names.sort();
    return names;
}

// ------------------------------------------------------------------ template editor

CDlgEqDataEtiketka::CDlgEqDataEtiketka(QWidget* parent) : QDialog(parent) {
    setWindowTitle(U("Формат этикетки"));
    setWindowIcon(EqIcon(kEqIconDialog));
    m_edit = new CTemplateEdit(this, [this](const QString& text) { return StoredLength(text); });
    m_edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_edit->setFont(QFont("DejaVu Sans Mono", 9));
    SetFieldLabel(m_edit, windowTitle());
    // The window's system menu of the design: the two file commands.
    auto* menu = new QMenuBar(this);
    menu->addAction(U("Из файла..."), this, &CDlgEqDataEtiketka::OnFromFile);
    menu->addAction(U("В файл..."), this, &CDlgEqDataEtiketka::OnToFile);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setMenuBar(menu);
    layout->addWidget(m_edit);
    resize(520, 380);
}

void CDlgEqDataEtiketka::SetFileChooser(FileChooser chooser) {
    Chooser() = chooser ? std::move(chooser) : FileChooser(AskFile);
}

void CDlgEqDataEtiketka::showEvent(QShowEvent* event) {
    Show(m_strTemplate);
    QDialog::showEvent(event);
}

void CDlgEqDataEtiketka::done(int result) {
    // However it is closed, the editor keeps what was typed.
    m_strTemplate = Text();
    QDialog::done(result);
}

void CDlgEqDataEtiketka::Show(const QString& text) {
    m_given = text;
    m_edit->setPlainText(text);
    m_shown = EditText();
}

QString CDlgEqDataEtiketka::EditText() const {
    // The raw text: the plain text would give a no-break space as a blank.
    QString text = m_edit->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
    return text;
}

qsizetype CDlgEqDataEtiketka::StoredLength(QString text) const {
    text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
    return text.size() + (LineEndOf(m_given) == QStringLiteral("\r\n") ? text.count(u'\n') : 0);
}

QString CDlgEqDataEtiketka::Text() const {
    const QString text = EditText();
    if (text == m_shown) return m_given;
    const QString end = LineEndOf(m_given);
    return end == QStringLiteral("\n") ? text : QString(text).replace(u'\n', end);
}

void CDlgEqDataEtiketka::OnFromFile() {
    QString path = Chooser()(this, false);
    bool cut = false;
    if (path.isEmpty() || !LoadFromFile(path, &cut) || !cut) return;
    QMessageBox::warning(this, U("Внимание"),
                         U("Файл длиннее %1 символов: загружено только его начало.").arg(kMaxTemplate));
}

void CDlgEqDataEtiketka::OnToFile() {
    // The file is written in the code page, as the printer gets it.
    if (!TextsFitCodePage(this)) return;
    QString path = Chooser()(this, true);
    if (!path.isEmpty()) SaveToFile(path);
}

bool CDlgEqDataEtiketka::LoadFromFile(const QString& path, bool* cut) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QByteArray bytes = file.read(kMaxTemplate);
    if (cut) *cut = !file.atEnd();
    if (bytes.isNull() && file.error() != QFileDevice::NoError) return false;
    std::string text(bytes.constData(), static_cast<size_t>(bytes.size()));
    text = text.substr(0, text.find('\0'));
    m_strTemplate = FromCp1251(text);
    Show(m_strTemplate);
    return true;
}

bool CDlgEqDataEtiketka::SaveToFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    std::string bytes = ToCp1251(Text());
    return file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

// ------------------------------------------------------------------ layout and texts

CDlgEqInfoEtiketka::CDlgEqInfoEtiketka(CTableEquipment& rowset, int row, int eqType)
    : CEqRowDialog(rowset, row, U(" Формат этикетки")), m_nType(eqType), m_editor(this) {
    ReadLabelPrinterInfo(InfoText(), m_info);
    m_layout = new QComboBox(this);
    m_text1 = new QLineEdit(this);
    m_text2 = new QLineEdit(this);
    for (QLineEdit* e : {m_text1, m_text2}) {
        e->setMaxLength(kTextLimit);
        TellTooLong(e);
        FitTextWidth(e);
    }
    m_format = new QPushButton(U("Формат"), this);
    m_format->setAutoDefault(false);
    auto* form = new QFormLayout;
    auto* line = new QHBoxLayout;
    line->addWidget(m_layout, 1);
    line->addWidget(m_format);
    form->addRow(U("Этикетка:"), line);
    form->addRow(U("1 Нижняя строка текста этикетки"), m_text1);
    form->addRow(U("2 Нижняя строка текста этикетки"), m_text2);
    FinishLayout(form, U("OK"));
    connect(m_layout, &QComboBox::currentIndexChanged, this, [this] { OnLayoutChanged(); });
    connect(m_format, &QPushButton::clicked, this, [this] { OnEditTemplate(); });
}

QString CDlgEqInfoEtiketka::GetValueText(void*) { return U("Формат этикетки"); }

void CDlgEqInfoEtiketka::OnInitDialog() {
    ReadLabelPrinterInfo(InfoText(), m_info);
    QSignalBlocker block(m_layout);
    m_layout->clear();
    for (const LayoutChoice& c : Layouts(m_nType)) m_layout->addItem(U(c.text), c.value);
    m_layout->setCurrentIndex(m_layout->findData(m_info.layout));
    m_format->setVisible(m_info.layout == -1);
    // A longer text another program stored is shown whole (the limit holds for what is typed and
    // pasted), and the field is as wide.
    const std::pair<QLineEdit*, const QString*> texts[] = {{m_text1, &m_info.text1}, {m_text2, &m_info.text2}};
    for (const auto& [edit, text] : texts) {
        edit->setText(*text);
        edit->setCursorPosition(0);
        FitTextWidth(edit);
    }
    adjustSize();
}

void CDlgEqInfoEtiketka::OnLayoutChanged() { m_format->setVisible(m_layout->currentData().toInt() == -1); }

bool CDlgEqInfoEtiketka::ReadStoredTemplate() {
    try {
        const FieldValue& data = m_rowset.At(m_nRow, CTableEquipment::kEqData);
        m_strStoredTemplate = data.null ? QString() : FromCp1251(std::string(data.bin.begin(), data.bin.end()));
        return !data.null;
    } catch (const std::exception&) {
        return false;   // the row is gone
    }
}

void CDlgEqInfoEtiketka::OnEditTemplate() {
    // With no stored template (or no row), the editor shows what it had.
    if (ReadStoredTemplate()) m_strTemplate = m_strStoredTemplate;
    m_editor.m_strTemplate = m_strTemplate;
    m_editor.exec();
    m_strTemplate = m_editor.m_strTemplate;
    m_bTemplateOpened = true;
}

void CDlgEqInfoEtiketka::OnSave() {
    LabelPrinterInfo info = m_info;
    // A stored layout the list lacks shows no choice and stays as stored until one is chosen.
    if (!LeftAsShown(m_layout)) {
        info.layout = m_layout->currentIndex() < 0 ? -1 : m_layout->currentData().toInt();
        info.layoutText = QString::number(info.layout);
    }
    // A text left as it was shown stays as stored, its blanks included.
    const auto typed = [](const QLineEdit* edit, const QString& shown) {
        return edit->text() == shown ? shown : edit->text().trimmed();
    };
    info.text1 = typed(m_text1, m_info.text1);
    info.text2 = typed(m_text2, m_info.text2);
    // The template is written only when it is not what the row holds: the bytes of a template
    // given back as it was stay as they are.
    const bool templateChanged = m_bTemplateOpened && m_strTemplate != m_strStoredTemplate;
    if (templateChanged && !TextFitsCodePage(this, m_strTemplate)) return;
    if (!WriteInfo(FormatLabelPrinterInfo(info))) return;
    m_info = info;
    if (templateChanged) {
        try {
            FieldValue& data = m_rowset.At(m_nRow, CTableEquipment::kEqData);
            std::string bytes = ToCp1251(m_strTemplate).substr(0, CDlgEqDataEtiketka::kMaxTemplate);
            data.null = bytes.empty();
            data.bin.assign(bytes.begin(), bytes.end());
            m_strStoredTemplate = m_strTemplate;
        } catch (const std::exception&) {
            return;
        }
    }
    accept();
}

// ------------------------------------------------------------------ print queue

CDlgEqDriverZebra::CDlgEqDriverZebra(CTableEquipment& rowset, int row)
    : CEqRowDialog(rowset, row, U("Принтер штрих-кодов")) {
    ReadLabelPrinterInfo(InfoText(), m_info);
    m_printers = new QComboBox(this);
    m_printers->setMinimumWidth(260);
    auto* form = new QFormLayout;
    form->addRow(U("Выберите принтер:"), m_printers);
    FinishLayout(form, U("OK"));
}

QString CDlgEqDriverZebra::GetValueText(void*) { return m_info.printer; }

void CDlgEqDriverZebra::OnInitDialog() {
    ReadLabelPrinterInfo(InfoText(), m_info);
    int type = 0;
    try {
        type = static_cast<int>(m_rowset.At(m_nRow, CTableEquipment::kEqType).i);
    } catch (const std::exception&) {
    }
    m_strOwnCaption = ModelName(type);
    m_strCaption = m_strOwnCaption;
    setWindowTitle(m_strOwnCaption);
    QStringList names = PrintQueueNames();
    // A queue the print server does not list now (it is not running) stays choosable.
    if (!m_info.printer.isEmpty() && !names.contains(m_info.printer)) names << m_info.printer;
    names.sort();
    m_printers->clear();
    m_printers->addItems(names);
    m_printers->setCurrentIndex(m_printers->findText(m_info.printer));
}

void CDlgEqDriverZebra::OnSave() {
    LabelPrinterInfo info = m_info;
    info.printer = m_printers->currentText();
    if (!WriteInfo(FormatLabelPrinterInfo(info))) return;
    m_info = info;
    accept();
}
