#include "manager/shell/file_dialog.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QTreeView>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The size and date columns of Qt's file model, in the program's locale.
class CLocaleFileProxy : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    static constexpr int kSizeColumn = 1;
    static constexpr int kDateColumn = 3;

    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid() ||
            (index.column() != kSizeColumn && index.column() != kDateColumn))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == kDateColumn) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        // A folder has no size: the model's own (empty) text.
        if (files->isDir(source)) return QIdentityProxyModel::data(index, role);
        // Units as Russian desktops write them (кБ, МБ): the binary ones (КиБ) have no Russian
        // names in Qt's locale data.
        return QLocale().formattedDataSize(files->size(source), 2, QLocale::DataSizeTraditionalFormat);
    }
};

// The chosen filter's extension is the default one at the moment the name is taken, however the
// filter was chosen.
class CSaveDialog : public QFileDialog {
public:
    CSaveDialog(QWidget* parent, const QString& name, const QString& filter)
        : QFileDialog(parent, QString(), name, filter) {}

    void accept() override {
        setDefaultSuffix(FilterSuffix(selectedNameFilter()));
        QFileDialog::accept();
    }
};

}  // namespace

void PrepareFileDialog(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setProxyModel(new CLocaleFileProxy(&dialog));
    // The detail view's columns were sized for English texts: a Russian date is longer. The
    // dialog opens wide enough to show every column of the detail view.
    if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const QFontMetrics fm(view->font());
        const QDateTime widest(QDate(2088, 12, 28), QTime(23, 58));
        const auto fit = [&](int column, const QString& text) {
            view->header()->resizeSection(column, std::max(view->header()->sectionSize(column),
                                                           fm.horizontalAdvance(text) + 2 * fm.averageCharWidth() + 8));
        };
        fit(CLocaleFileProxy::kSizeColumn, QLocale().formattedDataSize(888888888, 2, QLocale::DataSizeTraditionalFormat));
        fit(CLocaleFileProxy::kDateColumn, QLocale().toString(widest, QLocale::ShortFormat));
    }
    dialog.resize(std::max(dialog.width(), 820), std::max(dialog.height(), 480));
}

QString FilterSuffix(const QString& filter) {
    static const QRegularExpression pattern(QStringLiteral("\\*\\.([^\\s*()]+)"));
    const QRegularExpressionMatch found = pattern.match(filter);
    return found.hasMatch() ? found.captured(1).toLower() : QString();
}

QString AskSaveFileName(QWidget* parent, const QString& name, const QString& filter, QFileDialog::Options options) {
    CSaveDialog dialog(parent, name, filter);
    PrepareFileDialog(dialog);
    dialog.setOptions(dialog.options() | options);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QString AskOpenFileName(QWidget* parent, const QString& name, const QString& filter) {
    QFileDialog dialog(parent, QString(), name, filter);
    PrepareFileDialog(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}
