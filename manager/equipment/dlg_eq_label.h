#pragma once
// The label printer dialogs: the layout and the two bottom lines of the label text with the
// template editor (CDlgEqInfoEtiketka, CDlgEqDataEtiketka), and the choice of the print queue
// (CDlgEqDriverZebra). Layout, texts and queue share the row's parameter text
// "<layout>\t<text 1>\t<text 2>\t<queue>"; the template lives in the row's eqData.
#include <QDialog>
#include <climits>
#include <functional>

#include "manager/equipment/dlg_eq_info.h"

class QPlainTextEdit;

// The four fields of a label printer's parameter text.
struct LabelPrinterInfo {
    static constexpr int kUnread = INT_MIN;   // a stored layout that is no number
    int layout = 0;
    QString layoutText = QStringLiteral("0");   // the layout field as it is written
    QString text1, text2, printer;
};
// Reads the fields over `into` by position, as the server does (the queue takes the rest of the
// text): a field that is missing keeps the value it had; an empty field reads as empty and keeps
// the fields after it in their places. The layout is read strictly, and kept as it stands.
void ReadLabelPrinterInfo(const QString& text, LabelPrinterInfo& into);
QString FormatLabelPrinterInfo(const LabelPrinterInfo& info);

// The template editor: the text and, in its menu, loading it from a file and saving it to one.
// The edit box keeps lines, not their ends: a template left as it was shown is given back exactly
// as it was given (CR LF, a lone CR or LF, a no-break space), and an edited one ends its lines as
// the given text did. A key, paste or drop that would make the template longer than its column
// (kMaxTemplate, counted as stored) is refused whole, the text left as it was.
class CDlgEqDataEtiketka : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxTemplate = 131072;
    explicit CDlgEqDataEtiketka(QWidget* parent = nullptr);

    QString m_strTemplate;
    QPlainTextEdit* Edit() const { return m_edit; }
    // The template as the editor holds it now.
    QString Text() const;
    // The two commands of the menu; file errors leave the text as it is.
    void OnFromFile();
    void OnToFile();
    // The file's text, at most kMaxTemplate characters of it; `cut` says whether more was there.
    bool LoadFromFile(const QString& path, bool* cut = nullptr);
    bool SaveToFile(const QString& path);

    // The file dialogs: (parent, save) -> path or empty. Replaceable for tests.
    using FileChooser = std::function<QString(QWidget*, bool)>;
    static void SetFileChooser(FileChooser chooser);

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    // Puts a text into the edit box as the one given.
    void Show(const QString& text);
    // The edit box's text with a LF at each line end.
    QString EditText() const;
    // The length of an edit box's text as it would be stored, its line ends as Text() writes them.
    qsizetype StoredLength(QString text) const;

    QPlainTextEdit* m_edit = nullptr;
    QString m_given;   // the text last put into the edit box
    QString m_shown;   // what the edit box made of it
};

class CDlgEqInfoEtiketka : public CEqRowDialog {
    Q_OBJECT
public:
    CDlgEqInfoEtiketka(CTableEquipment& rowset, int row, int eqType);
    QString GetValueText(void*) override;
    void OnInitDialog() override;
    void OnSave() override;
    void OnLayoutChanged();
    void OnEditTemplate();

    int m_nType;
    LabelPrinterInfo m_info;
    QString m_strTemplate;        // the working template
    bool m_bTemplateOpened = false;
    QString m_strStoredTemplate;  // the row's template as the editor last got it
    CDlgEqDataEtiketka& TemplateEditor() { return m_editor; }
    QComboBox* LayoutList() const { return m_layout; }
    QPushButton* FormatButton() const { return m_format; }
    QLineEdit* Text1() const { return m_text1; }
    QLineEdit* Text2() const { return m_text2; }

private:
    // Reads the row's template into m_strStoredTemplate; false when it holds none (or is gone).
    bool ReadStoredTemplate();

    CDlgEqDataEtiketka m_editor;
    QComboBox* m_layout = nullptr;
    QLineEdit* m_text1 = nullptr;
    QLineEdit* m_text2 = nullptr;
    QPushButton* m_format = nullptr;
};

class CDlgEqDriverZebra : public CEqRowDialog {
    Q_OBJECT
public:
    CDlgEqDriverZebra(CTableEquipment& rowset, int row);
    QString GetValueText(void*) override;
    void OnInitDialog() override;
    void OnSave() override;

    LabelPrinterInfo m_info;
    QComboBox* PrinterList() const { return m_printers; }

private:
    QComboBox* m_printers = nullptr;
};

// The names of the print server's queues (empty when none is reachable).
QStringList PrintQueueNames();
