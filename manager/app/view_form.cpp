/*
 * Runs a pane of tabbed pages and decides which data commands the current one allows.
 * InitialUpdate has the derived view add its pages in a fixed order, so a tab's index is also its
 * index in m_pages and its value in the view's Tab enum. A tab change goes through one handler,
 * which either returns to the page that was left or records the new tab and emits the signals. A
 * command is enabled only when the page offers it and the view's own rule agrees.
 */
#include "manager/app/view_form.h"

#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>

#include "manager/app/dlg_list.h"
#include "manager/app/manager_messages.h"
#include "manager/app/page_catalogue.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/reports/report_printer.h"
#include "manager/shell/pending_edits.h"
#include "manager/shell/write_wait.h"

namespace {
QString U(const char* text) { return QString::fromUtf8(text); }

bool Right(int key) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    return app && app->HasRight(key);
}
}  // namespace

// A page that is not a list counts as having no device, as does a null page.
int PageDevice(const QWidget* page) {
    auto* list = dynamic_cast<const CDlgList*>(page);
    return list ? list->DeviceId() : 0;
}

CViewForm::CViewForm(QWidget* parent) : QWidget(parent) {
    m_tabs = new QTabWidget(this);
    m_tabs->setDocumentMode(false);
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        // The tab control has changed already: on Отмена the page that was left comes back.
        if (m_shownTab >= 0 && m_shownTab < int(m_pages.size()) && m_shownTab != index &&
            !ConfirmLeavePage(m_pages[m_shownTab])) {
            // Without the blocker, going back would run this handler again and announce a tab
            // change that never happened. m_shownTab is left as it was, since it still names the
            // page on show.
            QSignalBlocker block(m_tabs);
            m_tabs->setCurrentIndex(m_shownTab);
            m_pages[m_shownTab]->setFocus();
            return;
        }
        m_shownTab = index;
        if (QWidget* page = CurrentPage()) page->setFocus();
        emit CurrentTabChanged(index);
        emit DataCommandsChanged();
    });
}

// Must be called after construction, as ViewClassOf does: from the base constructor the virtual
// CreatePages would still be the empty one. The guard makes a second call harmless.
void CViewForm::InitialUpdate() {
    if (!m_pages.empty()) return;
    // The pages read their lists as they are made: one Отмена gives the switch up.
    CReadStep step;
    CreatePages();
    if (!m_pages.empty()) SelectTab(0);
}

void CViewForm::AddPage(QWidget* page) {
    if (auto* list = dynamic_cast<CDlgList*>(page))
        connect(list, &CDlgList::StateChanged, this, [this, list] {
            // A list on a hidden tab may change state too, but the Data commands depend on the
            // current page alone.
            if (CurrentPage() == list) emit DataCommandsChanged();
        });
    // Stored before addTab because the first tab becomes current inside that call, and the change
    // handler then looks its page up in m_pages.
    m_pages.push_back(page);
    m_tabs->addTab(page, page->windowTitle());
    m_shownTab = m_tabs->currentIndex();
}

QWidget* CViewForm::AddEmptyPage(const QString& caption) {
    auto* page = new QWidget;
    page->setWindowTitle(caption);
    AddPage(page);
    return page;
}

void CViewForm::AddTab(const QString& caption) {
    // The page is chosen by the view's real class and the number of tabs so far, so the order of
    // the AddTab calls matters: the third call in CViewPlu asks for index 2, which is kDiscount.
    // An empty page takes an index as well, so the tabs after it do not shift.
    if (std::unique_ptr<QWidget> page = MakePage(typeid(*this), static_cast<int>(m_pages.size())))
        AddPage(page.release());   // the tab control owns it from here
    else
        AddEmptyPage(caption);
}

void CViewForm::SelectTab(int index) {
    if (index < 0 || index >= static_cast<int>(m_pages.size())) return;
    m_tabs->setCurrentIndex(index);
    m_pages[index]->setFocus();
}

bool CViewForm::ConfirmLeave(bool closing) { return ConfirmLeavePage(CurrentPage(), closing); }

// The -1 for a view without pages falls to the default case in the rules below and makes
// CurrentPage null.
int CViewForm::CurrentTab() const { return m_pages.empty() ? -1 : m_tabs->currentIndex(); }

QWidget* CViewForm::CurrentPage() const {
    int i = CurrentTab();
    return i < 0 ? nullptr : m_pages[i];
}

namespace {
// Null for an empty tab, a page of another kind or no page at all, so each of the three checks
// below turns its command off in those cases.
const CDlgList* ListPage(const QWidget* page) { return dynamic_cast<const CDlgList*>(page); }
}  // namespace

bool CViewForm::ImportEnabled() const {
    const CDlgList* page = ListPage(CurrentPage());
    return page && page->OffersImport() && CanImport();
}

bool CViewForm::ExportEnabled() const {
    const CDlgList* page = ListPage(CurrentPage());
    return page && page->OffersExport() && CanExport();
}

bool CViewForm::PrintEnabled() const {
    const CDlgList* page = ListPage(CurrentPage());
    return page && page->OffersReport() && CanPrint();
}

void CViewForm::OnExport() {
    if (QWidget* page = CurrentPage()) SendPrivateMessage(page, WM_LIST_EXPORT);
}

void CViewForm::OnImport() {
    if (QWidget* page = CurrentPage()) SendPrivateMessage(page, WM_LIST_IMPORT, 0);
}

void CViewForm::OnPrint(bool preview) {
    // The page lays its report out for the printer; a page that gives none prints nothing.
    auto* list = dynamic_cast<CDlgList*>(CurrentPage());
    if (!list) return;
    RunReportJob(this, [list](QPaintDevice* device) { return list->MakeReport(device); }, preview);
}

void CViewForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Leaves a strip of 5 pixels at the right and bottom. The lower bound matters in a tiny
    // window: a width of 3 gives 0, not -2.
    m_tabs->setGeometry(0, 0, std::max(0, width() - 5), std::max(0, height() - 5));
}

// ------------------------------------------------------------------ the five views

void CViewConfig::CreatePages() {
    AddTab(U("Сервер"));
    AddTab(U("Лог файл"));
}

void CViewEquipment::CreatePages() { AddTab(U("Оборудование")); }

void CViewPlu::CreatePages() {
    AddTab(U("Коды товаров"));
    AddTab(U(" Маркировки "));
    AddTab(U(" Скидки "));
    AddTab(U("Локальные товары"));
    AddTab(U("Этикетки"));
}

// Goods and discounts need the user's right, while local goods need a chosen device instead.
// Markers and labels take no import.
bool CViewPlu::CanImport() const {
    switch (CurrentTab()) {
    case kPlu: return Right(kRightPlu);
    case kDiscount: return Right(kRightPluDiscount);
    case kOfflinePlu: return PageDevice(CurrentPage()) != 0;
    default: return false;
    }
}

// Unlike import, export of goods and discounts asks for no right. CanPrint returns this same
// answer, so a change here changes printing too.
bool CViewPlu::CanExport() const {
    switch (CurrentTab()) {
    case kPlu:
    case kDiscount: return true;
    case kOfflinePlu: return PageDevice(CurrentPage()) != 0;
    default: return false;
    }
}

void CViewHistory::CreatePages() {
    AddTab(U("История продаж"));
    AddTab(U("Просмотр событий"));
}

void CViewClient::CreatePages() {
    AddTab(U("Клиенты"));
    AddTab(U(" Скидки "));
    AddTab(U("Локальные клиенты"));
}

// Same scheme as in CViewPlu, but with the client rights; a new tab stays off until it gets a case
// here.
bool CViewClient::CanImport() const {
    switch (CurrentTab()) {
    case kClients: return Right(kRightClient);
    case kClientDiscount: return Right(kRightClientDiscount);
    case kOfflineClient: return PageDevice(CurrentPage()) != 0;
    default: return false;
    }
}

bool CViewClient::CanExport() const {
    switch (CurrentTab()) {
    case kClients:
    case kClientDiscount: return true;
    case kOfflineClient: return PageDevice(CurrentPage()) != 0;
    default: return false;
    }
}
