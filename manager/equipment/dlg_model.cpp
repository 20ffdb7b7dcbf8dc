/*
 * Lets the user choose an equipment model from a tree grouped by category, shows the result of a
 * device test, and takes apart the text such a test works with. The picker is first bound to an
 * int with SetValue; showing it rebuilds the tree around that value, and a pick writes back
 * through the same pointer before the dialog closes. The test dialog copies its string members
 * into its widgets when shown, so they must be filled in beforehand. The two free functions at the
 * end keep no state.
 */
#include "manager/equipment/dlg_model.h"

#include <QFontMetrics>
#include <QFormLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "common/equipment_models.h"
#include "manager/equipment/eq_catalogue.h"
#include "manager/equipment/eq_icons.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
QString U(const char* text) { return QString::fromUtf8(text); }
// Holds the model number of a tree item, or 0 for a category heading, which is how the two are
// told apart.
constexpr int kValueRole = Qt::UserRole;
}  // namespace

CDlgModel::CDlgModel(QWidget* parent) : IPropListItemDlg(parent) {
    setWindowTitle(U(" Выберите модель оборудования"));
    setWindowIcon(EqIcon(kEqIconDialog));
    m_tree = new QTreeWidget(this);
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(true);
    m_tree->setSortingEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_tree);
    resize(300, 400);
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        // A double click on a category only folds or unfolds it, since its value is 0.
        if (item && item->data(0, kValueRole).toInt() != 0) Pick();
    });
}

// Keeps the pointer, not just the number, so the bound int must outlive the pick. With null the
// earlier m_nModel stays as the preselection, and Pick then writes nothing.
void CDlgModel::SetValue(void* value) {
    m_pModel = static_cast<int*>(value);
    if (m_pModel) m_nModel = *m_pModel;
}

QString CDlgModel::GetValueText(void* value) {
    return value ? ModelName(*static_cast<int*>(value)) : QString();
}

void CDlgModel::showEvent(QShowEvent* event) {
    m_strCaption.clear();  // the picker keeps its own caption, not the item's name
    OnInitDialog();
    IPropListItemDlg::showEvent(event);
}

void CDlgModel::OnInitDialog() {
    m_tree->clear();
    std::map<int, QTreeWidgetItem*> categories;
    QTreeWidgetItem* current = nullptr;
    for (int type = kFirstEqModel; type <= kLastEqModel; ++type) {
        int category = ModelCategory(type);
        // A reference into the map: the first model of a category finds null here and creates the
        // heading, and later ones reuse it.
        QTreeWidgetItem*& node = categories[category];
        if (!node) {
            node = new QTreeWidgetItem(m_tree, {CategoryName(category)});
            node->setData(0, kValueRole, 0);
        }
        auto* model = new QTreeWidgetItem(node, {ModelName(type)});
        model->setData(0, kValueRole, type);
        if (type == m_nModel) current = model;
    }
    // Items were added in order of model number; sorting puts them in order of their names. The
    // pointer in current stays valid, as only positions change.
    m_tree->sortItems(0, Qt::AscendingOrder);
    if (current) {
        m_tree->setCurrentItem(current);
        m_tree->scrollToItem(current);
    } else {
        m_tree->setCurrentItem(nullptr);
        m_tree->clearSelection();
    }
    m_tree->setFocus();
}

void CDlgModel::Pick() {
    QTreeWidgetItem* item = m_tree->currentItem();
    // The current item can be unselected, as after clearSelection; that counts as no choice.
    if (item && !item->isSelected()) item = nullptr;
    int value = item ? item->data(0, kValueRole).toInt() : 0;
    m_nModel = value;
    if (value == 0 || !m_pModel) return;
    // Choosing the model already set closes the dialog as rejected, so that only a real change
    // ends in accept.
    if (value == *m_pModel) {
        reject();
        return;
    }
    *m_pModel = value;
    accept();
}

bool CDlgModel::PreTranslateMessage(QWidget*, QKeyEvent* key) {
    // Only Enter is the picker's own; Esc and the rest go to the dialog as usual.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        Pick();
        return true;
    }
    return false;
}

// ------------------------------------------------------------------ test result

CDlgTest::CDlgTest(QWidget* parent) : QDialog(parent) {
    setWindowTitle(U("Тест оборудования"));
    setWindowIcon(EqIcon(kEqIconTestDialog));
    m_state = new QLineEdit(this);
    m_model = new QLineEdit(this);
    m_info = new QLineEdit(this);
    for (QLineEdit* e : {m_state, m_model, m_info}) e->setReadOnly(true);
    m_state->setAlignment(Qt::AlignCenter);
    auto* ok = new CButtonCtrl(U("OK"), this);
    ok->SetIcon(IDI_OK, IDI_OK, 16, CButtonCtrl::IconLeft);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    m_reason = new QLabel(this);
    m_reason->setWordWrap(true);
    m_reason->setTextFormat(Qt::PlainText);
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_form = new QFormLayout;
    m_form->addRow(m_state);
    m_form->addRow(U("Причина"), m_reason);
    m_form->addRow(U("Модель"), m_model);
    m_form->addRow(U("Заводской номер"), m_info);
    m_form->setRowVisible(m_reason, false);
    // Its caption stays on the first of the lines.
    if (auto* caption = qobject_cast<QLabel*>(m_form->labelForField(m_reason)))
        caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(m_form);
    layout->addWidget(ok, 0, Qt::AlignRight);
    resize(300, 150);
}

void CDlgTest::OnInitDialog() {
    m_state->setText(m_strState);
    m_model->setText(m_strModel);
    m_info->setText(m_strInfo);
    m_reason->setText(m_strReason);
    // The reason row takes up space only when there is a reason to show.
    m_form->setRowVisible(m_reason, !m_strReason.isEmpty());
    if (!m_strReason.isEmpty()) {
        // Wide enough for the log lines to stand unwrapped up to a hundred characters, and tall
        // enough for them once wrapped.
        const QFontMetrics metrics = m_reason->fontMetrics();
        int text = 0;
        for (const QString& line : m_strReason.split('\n')) text = std::max(text, metrics.horizontalAdvance(line));
        text = std::min(text, metrics.averageCharWidth() * 100);
        // Brings the label's width up to date before it is used below.
        layout()->activate();
        // The dialog's width less the label's is what captions and margins take. With a dialog of
        // 300, a label of 180 and a text of 400 this gives 300 - 180 + 400 + 1 = 521; the dialog
        // never gets narrower.
        const int wide = std::max(width(), width() - m_reason->width() + text + 1);
        resize(wide, std::max(height(), layout()->totalHeightForWidth(wide)));
    }
}

void CDlgTest::showEvent(QShowEvent* event) {
    OnInitDialog();
    QDialog::showEvent(event);
}

// Splits a tab-separated answer: "A\t1\tX" gives info "A", working true and model "X". Missing
// fields give empty strings and not working.
DeviceInfo ParseDeviceInfo(const QString& answer) {
    QStringList fields = answer.split('\t');
    DeviceInfo d;
    d.info = fields.value(0);
    // Any second field but "0" counts as working, even an empty one.
    d.working = fields.size() > 1 && fields.value(1).trimmed() != "0";
    // The model is the last field, however many stand between. With only two fields the last is
    // the working flag, so the model stays empty.
    d.model = fields.size() > 2 ? fields.value(fields.size() - 1) : QString();
    return d;
}

QStringList PortLogLines(const QString& log, const QString& port, int count) {
    QStringList found;
    // An empty port name would leave a pattern that names nothing in particular.
    if (port.trimmed().isEmpty() || count <= 0) return found;
    // COM1 is not named by a line about COM10.
    const QRegularExpression named("(?<![\\w])" + QRegularExpression::escape(port) + "(?![\\w])");
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend() && found.size() < count; ++it) {
        QString line = it->trimmed();
        if (named.match(line).hasMatch()) found.prepend(line);
    }
    return found;
}
