#include "manager/shell/file_dialog.h"

#include <QDir>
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
        : QFileDialog(parent, QString(), StartPath(name), filter) {}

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

namespace {

// Widens a column of the detail view to hold `text` with the margins every column keeps. A
// column never narrows while the dialog is open: a wider text may come back with the next folder.
void FitColumn(QTreeView& view, int column, const QString& text) {
    const QFontMetrics fm(view.font());
    QHeaderView* header = view.header();
    const int wanted = fm.horizontalAdvance(text) + 2 * fm.averageCharWidth() + 8;
    if (wanted > header->sectionSize(column)) header->resizeSection(column, wanted);
}

// The types of rows first..last of the shown folder ("Документ Xbase") into their column, and
// the name into the room the other columns leave (the widths Qt keeps from the last dialog may
// push the date out of view).
void FitTypes(QTreeView& view, int first, int last) {
    const QAbstractItemModel* model = view.model();
    const QModelIndex folder = view.rootIndex();
    for (int row = first; row <= last; ++row)
        FitColumn(view, CLocaleFileProxy::kTypeColumn, model->index(row, CLocaleFileProxy::kTypeColumn, folder).data().toString());
    QHeaderView* header = view.header();
    int others = 0;
    for (int c = 1; c < header->count(); ++c)
        if (!header->isSectionHidden(c)) others += header->sectionSize(c);
    header->resizeSection(0, std::max(view.viewport()->width() - others, 25 * QFontMetrics(view.font()).averageCharWidth()));
}

void FitAllTypes(QTreeView& view) { FitTypes(view, 0, view.model()->rowCount(view.rootIndex()) - 1); }

// The folder of the file last chosen in any of the program's file dialogs, for this run.
QString& LastFolder() {
    static QString folder;
    return folder;
}

}  // namespace

void PrepareFileDialog(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setProxyModel(new CLocaleFileProxy(&dialog));
    // The detail view's columns were sized for English texts: a Russian date is longer. The
    // dialog opens wide enough to show every column of the detail view.
    if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const QDateTime widest(QDate(2088, 12, 28), QTime(23, 58));
        FitColumn(*view, CLocaleFileProxy::kSizeColumn,
                  QLocale().formattedDataSize(888888888, 2, QLocale::DataSizeTraditionalFormat));
        FitColumn(*view, CLocaleFileProxy::kDateColumn, QLocale().toString(widest, QLocale::ShortFormat));
        // The types are the file types' descriptions, known only as the rows of a folder come in
        // from Qt's reader thread, in batches and in no fixed order with the folder's "loaded"
        // signal: their column follows the rows as they arrive or change, and a whole folder
        // once it is loaded or entered.
        const QAbstractItemModel* model = view->model();
        QObject::connect(model, &QAbstractItemModel::rowsInserted, view,
                         [view](const QModelIndex& parent, int first, int last) {
                             if (parent == view->rootIndex()) FitTypes(*view, first, last);
                         });
        QObject::connect(model, &QAbstractItemModel::dataChanged, view,
                         [view](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                             if (topLeft.parent() == view->rootIndex() &&
                                 topLeft.column() <= CLocaleFileProxy::kTypeColumn &&
                                 bottomRight.column() >= CLocaleFileProxy::kTypeColumn)
                                 FitTypes(*view, topLeft.row(), bottomRight.row());
                         });
        if (auto* files = dialog.findChild<QFileSystemModel*>())
            QObject::connect(files, &QFileSystemModel::directoryLoaded, view, [view] { FitAllTypes(*view); });
        QObject::connect(&dialog, &QFileDialog::directoryEntered, view, [view] { FitAllTypes(*view); },
                         Qt::QueuedConnection);
    }
    dialog.resize(std::max(dialog.width(), 820), std::max(dialog.height(), 480));
    QObject::connect(&dialog, &QFileDialog::filesSelected, [](const QStringList& files) {
        if (!files.isEmpty()) LastFolder() = QFileInfo(files.first()).absolutePath();
    });
}

QString StartPath(const QString& name) {
    if (name.contains(QLatin1Char('/')) || LastFolder().isEmpty() || !QFileInfo(LastFolder()).isDir()) return name;
    return name.isEmpty() ? LastFolder() : QDir(LastFolder()).filePath(name);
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
    QFileDialog dialog(parent, QString(), StartPath(name), filter);
    PrepareFileDialog(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}
