#include "manager/shell/field_label.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVariant>

#include <optional>

namespace {

const char* const kFieldLabel = "fieldLabel";

QString Clean(QString text) {
    text.remove(QLatin1Char('&'));
    text = text.trimmed();
    while (text.endsWith(QLatin1Char(':'))) text.chop(1);
    return text.trimmed();
}

// What names the field that follows `item` in its row: a label, or a check box that switches the
// field on. Null when the item is something else (another field): the field then has no name
// there.
std::optional<QString> Naming(const QLayoutItem* item) {
    const QWidget* w = item ? item->widget() : nullptr;
    if (!w) return QString();   // an empty cell or a spacer: look further
    if (const auto* label = qobject_cast<const QLabel*>(w)) return Clean(label->text());
    if (const auto* box = qobject_cast<const QAbstractButton*>(w); box && box->isCheckable()) return Clean(box->text());
    return std::nullopt;
}

QString LabelText(const QLayoutItem* item) { return Naming(item).value_or(QString()); }

// The nearest name before a field: items from the one next to it backwards, up to the first
// that is neither a name nor empty. Empty when nothing stands before it; none when another field
// does.
template <class At>
std::optional<QString> NameBefore(int from, At at) {
    for (int i = from; i >= 0; --i) {
        const std::optional<QString> name = Naming(at(i));
        if (!name || !name->isEmpty()) return name;
    }
    return QString();
}

// The layout that holds `item` (a widget's item or a nested layout) directly, and its place there.
QLayout* Holder(QLayout* layout, QLayoutItem* item, int& index) {
    if (!layout) return nullptr;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* child = layout->itemAt(i);
        if (child == item || (item->widget() && child->widget() == item->widget()) ||
            (item->layout() && child->layout() == item->layout())) {
            index = i;
            return layout;
        }
        if (QLayout* inner = Holder(child->layout(), item, index)) return inner;
    }
    return nullptr;
}

// The label of an item in the layout that holds it: by the form's row, or the nearest label
// before it in the grid's row or the box (as NameBefore).
std::optional<QString> LabelIn(QLayout* holder, int index) {
    if (auto* form = qobject_cast<QFormLayout*>(holder)) {
        int row = -1;
        QFormLayout::ItemRole role;
        form->getItemPosition(index, &row, &role);
        if (row >= 0 && role == QFormLayout::FieldRole) return LabelText(form->itemAt(row, QFormLayout::LabelRole));
        return std::nullopt;
    }
    if (auto* grid = qobject_cast<QGridLayout*>(holder)) {
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(index, &row, &column, &rows, &columns);
        std::optional<QString> before = NameBefore(column - 1, [&](int c) { return grid->itemAtPosition(row, c); });
        if (!before || !before->isEmpty() || row == 0) return before;
        // Nothing before it in its row: a label alone in the row over it, from its first column
        // across all of its own, names it.
        QLayoutItem* above = grid->itemAtPosition(row - 1, column);
        const auto* label = above ? qobject_cast<const QLabel*>(above->widget()) : nullptr;
        if (!label) return before;
        int labelRow = 0, labelColumn = 0, labelRows = 0, labelColumns = 0;
        grid->getItemPosition(grid->indexOf(label), &labelRow, &labelColumn, &labelRows, &labelColumns);
        if (labelColumn != column || labelColumns < columns) return before;
        for (int c = labelColumn + labelColumns; c < grid->columnCount(); ++c)
            if (QLayoutItem* beside = grid->itemAtPosition(row - 1, c); beside && beside->widget()) return before;
        return Clean(label->text());
    }
    if (qobject_cast<QBoxLayout*>(holder)) return NameBefore(index - 1, [&](int i) { return holder->itemAt(i); });
    return QString();
}

}  // namespace

QString FieldLabel(const QWidget* field) {
    if (!field) return {};
    if (const QVariant own = field->property(kFieldLabel); own.isValid()) return own.toString();
    const QWidget* window = field->window();
    for (const QLabel* label : window->findChildren<const QLabel*>())
        if (label->buddy() == field) return Clean(label->text());
    // Up through the layouts: a field laid out with a button of its own has its label next to
    // the pair.
    if (QWidget* parent = field->parentWidget()) {
        QWidgetItem self(const_cast<QWidget*>(field));
        int index = -1;
        QLayoutItem* item = &self;
        QLayout* holder = Holder(parent->layout(), item, index);
        while (holder) {
            const std::optional<QString> text = LabelIn(holder, index);
            if (!text) return {};
            if (!text->isEmpty()) return *text;
            // First in a nested layout: the layout counts as the field in the one around it.
            QLayoutItem* nested = holder;
            holder = Holder(parent->layout(), nested, index);
        }
        // Alone in a titled group box: the box names it.
        const auto* group = qobject_cast<const QGroupBox*>(parent);
        if (group && group->layout() && group->layout()->count() == 1) return Clean(group->title());
    }
    return {};
}

void SetFieldLabel(QWidget* field, const QString& name) { field->setProperty(kFieldLabel, name); }

QString FieldRefusal(const QWidget* field, const QString& message) { return NamedRefusal(FieldLabel(field), message); }

QString NamedRefusal(const QString& fieldName, const QString& message) {
    const QString name = Clean(fieldName);
    if (name.isEmpty()) return message;
    const QString ask = QStringLiteral("Введите ");
    if (message.startsWith(ask)) return QStringLiteral("В поле «%1» в").arg(name) + message.mid(1);
    return QStringLiteral("Поле «%1»: %2").arg(name, message);
}
