#include "manager/shell/file_dialog.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QTreeView>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The size and date columns of Qt's file model, in the program's locale.
class CLocaleFileProxy : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    static constexpr int kSizeColumn = 1;
    static constexpr int kTypeColumn = 2;
    static constexpr int kDateColumn = 3;

    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid() ||
            (index.column() != kSizeColumn && index.column() != kDateColumn && index.column() != kTypeColumn))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == kTypeColumn) {
            // Qt's Russian catalogue leaves a folder's type in English.
            const QVariant type = QIdentityProxyModel::data(index, role);
            return files->isDir(source) && type.toString() == QLatin1String("Folder") ? QVariant(QStringLiteral("Папка")) : type;
        }
        if (index.column() == kDateColumn) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        // A folder has no size: the model's own (empty) text.
        if (files->isDir(source)) return QIdentityProxyModel::data(index, role);
        // Units as Russian desktops write them (кБ, МБ): the binary ones (КиБ) have no Russian
        // names in Qt's locale data. Under a kilobyte Qt writes the unit's plural name after any
        // count ("1 000 байты"); the short unit reads right with every number.
        const qint64 size = files->size(source);
        if (size < 1024) return QLocale().toString(size) + QStringLiteral(" Б");
        return QLocale().formattedDataSize(size, 2, QLocale::DataSizeTraditionalFormat);
    }
};

// A name whose ending is a file type this computer knows ("plu.txt", "plu.DBF"). A point that
// only belongs to the name ("Товары 13.12.2026", "ООО Ромашка. Товары") gives none.
bool HasFileType(const QString& name) {
    return !QFileInfo(name).suffix().isEmpty() && !QMimeDatabase().mimeTypesForFileName(name).isEmpty();
}

// The chosen filter's extension is added at the moment the name is taken, however the filter
// was chosen, to a typed name without a file type of its own.
class CSaveDialog : public QFileDialog {
public:
    CSaveDialog(QWidget* parent, const QString& name, const QString& filter)
        : QFileDialog(parent, QString(), name, filter) {}

    void accept() override {
        const QString suffix = FilterSuffix(selectedNameFilter());
        setDefaultSuffix(suffix);   // a name without a point: Qt adds it
        auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        const QString typed = edit ? edit->text().trimmed() : QString();
        if (!suffix.isEmpty() && typed.contains(QLatin1Char('.')) && !HasFileType(typed) &&
            !QFileInfo(directory(), typed).isDir())
            edit->setText(typed.endsWith(QLatin1Char('.')) ? typed + suffix : typed + QLatin1Char('.') + suffix);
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
        // The types are the file types' descriptions ("Документ Xbase"), known only once a folder
        // is read: their column is fitted then, and the name takes the width the others leave
        // (the widths Qt keeps from the last dialog may push the date out of view).
        if (auto* files = dialog.findChild<QFileSystemModel*>()) {
            QObject::connect(files, &QFileSystemModel::directoryLoaded, view, [view, fm] {
                QHeaderView* header = view->header();
                const int laidOut = header->sectionSize(CLocaleFileProxy::kTypeColumn);
                view->resizeColumnToContents(CLocaleFileProxy::kTypeColumn);
                if (header->sectionSize(CLocaleFileProxy::kTypeColumn) < laidOut)
                    header->resizeSection(CLocaleFileProxy::kTypeColumn, laidOut);
                int others = 0;
                for (int c = 1; c < header->count(); ++c)
                    if (!header->isSectionHidden(c)) others += header->sectionSize(c);
                header->resizeSection(0, std::max(view->viewport()->width() - others, 25 * fm.averageCharWidth()));
            });
        }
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
