// The pages of this area in their views' tabs.
#include "manager/app/page_catalogue.h"
#include "manager/app/view_form.h"
#include "manager/pages/dlg_client_discount.h"
#include "manager/pages/dlg_clients.h"
#include "manager/pages/dlg_discount.h"
#include "manager/pages/dlg_events.h"
#include "manager/pages/dlg_history.h"
#include "manager/pages/dlg_label.h"
#include "manager/pages/dlg_markers.h"
#include "manager/pages/dlg_plu.h"

namespace {
// The flags are bits joined into one mask, so a page that offers only a report passes kOfferReport
// alone, and one that offers neither leaves the argument out.
constexpr unsigned kImportAndReport = CDlgList::kOfferImport | CDlgList::kOfferReport;

// Nothing refers to these constants by name: constructing them during static initialization is
// their whole use. The object file must therefore be linked into the program, as a linker may drop
// it from a static library without any error.
const CPageRegistrar<CViewPlu> kGoods(CViewPlu::kPlu, ListPageMaker<CDlgPlu>("Коды товаров", "plu", kImportAndReport));
const CPageRegistrar<CViewPlu> kMarkers(CViewPlu::kMarkers, ListPageMaker<CDlgMarkers>(" Маркировки ", "markers"));
const CPageRegistrar<CViewHistory> kHistory(
    CViewHistory::kHistory, ListPageMaker<CDlgHistory>("История продаж", "history", CDlgList::kOfferReport));
const CPageRegistrar<CViewHistory> kEvents(
    CViewHistory::kEvents, ListPageMaker<CDlgEvents>("Просмотр событий", "events", CDlgList::kOfferReport));
const CPageRegistrar<CViewClient> kClients(CViewClient::kClients,
                                           ListPageMaker<CDlgClients>("Клиенты", "clients", kImportAndReport));
const CPageRegistrar<CViewClient> kClientDiscounts(
    CViewClient::kClientDiscount, ListPageMaker<CDlgClientDiscount>(" Скидки ", "clntDisc", kImportAndReport));
// This page and the clients' one carry the same tab text; the view class and the names "discount"
// and "clntDisc" tell them apart.
const CPageRegistrar<CViewPlu> kGoodsDiscounts(CViewPlu::kDiscount,
                                               ListPageMaker<CDlgDiscount>(" Скидки ", "discount", kImportAndReport));
const CPageRegistrar<CViewPlu> kLabels(CViewPlu::kLabel, ListPageMaker<CDlgLabel>("Этикетки", ""));
}  // namespace
