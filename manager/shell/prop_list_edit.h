#pragma once
// The in-place editors of the property list: an edit box with a character filter, a list of
// choices, an IP address control and a date and time picker. The list creates them hidden and
// shows one while a row is edited.
#include <QClipboard>
#include <QDateTimeEdit>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>

#include <array>

class CPropListBox;

class CPropListEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CPropListEdit(CPropListBox* list);

    // The character filter's parameters, copied from the item when an edit starts.
    int m_nType = 100;
    int m_nMaxLength = 10;
    int m_nDecimals = 0;
    // What a number item takes, told when a key is refused (empty for a text item).
    QString m_strTakes;

    // Whether the filter lets the character in, given the box's text without its selection.
    bool AcceptsChar(QChar ch, const QString& candidate) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool OnChar(QKeyEvent* event);

    CPropListBox* m_list;
};

class CPropListPopup : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 20;

    explicit CPropListPopup(CPropListBox* list);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    CPropListBox* m_list;
};

// An address field as desktops have it: digits fill a part, and a point or a third digit moves on
// (a point right after a third digit is that same move, not a second one); a part above 255 is
// refused as it is typed; Backspace in an empty part and the arrows at a part's edge go to the
// neighbour; a pasted dotted address fills all four parts, however it is pasted (keys, the
// field's menu, the middle button).
class CPropListIPEdit : public QFrame {
    Q_OBJECT
public:
    explicit CPropListIPEdit(CPropListBox* list);

    void SetAddress(const std::array<unsigned char, 4>& bytes);
    std::array<unsigned, 4> Address() const;
    QLineEdit* Field(int i) const { return m_fields[i]; }
    // Puts the focus into the first field.
    void FocusFirst();
    bool HasFocusInside() const;
    // The clipboard's text into field i: a whole address fills the four fields, a number the
    // field; anything else changes nothing. False when nothing was taken.
    bool Paste(size_t i, QClipboard::Mode mode = QClipboard::Clipboard);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnFieldChanged();
    // Into field i (clamped to the four), all of it selected or the cursor at one end.
    void Enter(size_t i, bool atEnd = false, bool selectAll = true);
    // A key press in field i; true when it was taken here.
    bool OnKey(size_t i, const QKeyEvent& key);
    void ShowContextMenu(size_t i, const QPoint& where);

    CPropListBox* m_list;
    std::array<QLineEdit*, 4> m_fields{};
    std::array<bool, 4> m_modified{};
    // The field just entered after a third digit, until the next key: its point is swallowed.
    int m_advancedTo = -1;
};

class CPropListDTEdit : public QDateTimeEdit {
    Q_OBJECT
public:
    explicit CPropListDTEdit(CPropListBox* list);

    // Shows a value (clamped to the field's range, as Qt's date field keeps it) and remembers
    // what it showed, so that a value left alone is told from one chosen.
    void Show(const QDateTime& value);
    bool LeftAsShown() const { return dateTime() == m_shown; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    CPropListBox* m_list;
    QDateTime m_shown;
};
