#include "manager/shell/dlg_itog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {

constexpr int kValueWidth = 130;

// The width at which a line edit shows its whole text, as Qt lays a line edit out: the text, the
// cursor and the edit's inner margins (2 pixels a side), inside the style's frame.
int WholeTextWidth(const QLineEdit& edit)
{
    const QMargins margins = edit.textMargins();
    const int inner = edit.fontMetrics().horizontalAdvance(edit.text()) + 1 + 2 * 2 + margins.left() + margins.right();
    QStyleOptionFrame option;
    option.initFrom(&edit);
    option.lineWidth = edit.hasFrame() ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit) : 0;
    option.state |= QStyle::State_Sunken | QStyle::State_ReadOnly;
    return edit.style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(inner, edit.fontMetrics().height()), &edit)
        .width();
}

} // namespace

CDlgItog::CDlgItog(bool showReceipts, QWidget* parent) : CDlgEdit(parent), m_bShowReceipts(showReceipts)
{
    setWindowTitle(QStringLiteral("Итоги"));
    setWindowIcon(ShellIcon(IDI_ITOG));

    m_box = new QGroupBox(this);
    m_box->setObjectName(QStringLiteral("group1004"));
    auto* grid = new QGridLayout(m_box);
    grid->setHorizontalSpacing(12);
    m_count = AddLine(0, QStringLiteral("Количество записей"), QStringLiteral("edit1146"));
    m_sum = AddLine(1, QStringLiteral("Общая сумма"), QStringLiteral("edit1078"));
    m_quantity = AddLine(2, QStringLiteral("Количество"), QStringLiteral("edit1083"));
    m_receipts = AddLine(3, QStringLiteral("Количество чеков"), QStringLiteral("edit1085"));
    m_receiptsLabel = qobject_cast<QLabel*>(grid->itemAtPosition(3, 0)->widget());
    m_receiptsLabel->setObjectName(QStringLiteral("label1208"));

    m_ok = new CButtonCtrl(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("button1015"));
    m_ok->SetIcon(IDI_OK, IDI_OK, 16, CButtonCtrl::IconLeft);
    m_ok->setFixedSize(60, 30);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_box);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

CDlgItog::~CDlgItog() = default;

QLineEdit* CDlgItog::AddLine(int row, const QString& label, const QString& id)
{
    auto* grid = static_cast<QGridLayout*>(m_box->layout());
    auto* edit = new QLineEdit(m_box);
    edit->setObjectName(id);
    edit->setReadOnly(true);
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit->setFixedWidth(kValueWidth);
    grid->addWidget(new QLabel(label, m_box), row, 0);
    grid->addWidget(edit, row, 1);
    return edit;
}

void CDlgItog::OnInitDialog()
{
    m_count->setText(m_strCount);
    m_sum->setText(m_strSum);
    m_quantity->setText(m_strQuantity);
    m_receipts->setText(m_strReceipts);
    // A total never loses a digit: the values' column widens to the longest text shown.
    int width = kValueWidth;
    for (const QLineEdit* edit : {m_count, m_sum, m_quantity, m_receipts})
        if (edit != m_receipts || m_bShowReceipts)
            width = std::max(width, WholeTextWidth(*edit));
    for (QLineEdit* edit : {m_count, m_sum, m_quantity, m_receipts})
        edit->setFixedWidth(width);
    // Without receipts the box is one line shorter; the fixed-size layout keeps OK centred under it.
    m_receiptsLabel->setVisible(m_bShowReceipts);
    m_receipts->setVisible(m_bShowReceipts);
    m_ok->setFocus();
}

void CDlgItog::setVisible(bool visible)
{
    // Before the first show, so that the layout is sized without the hidden line.
    if (visible && !m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
    CDlgEdit::setVisible(visible);
}
