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
const CPageRegistrar<CViewPlu> kGoods(CViewPlu::kPlu, ListPageMaker<CDlgPlu>("Коды товаров", "plu"));
const CPageRegistrar<CViewPlu> kMarkers(CViewPlu::kMarkers, ListPageMaker<CDlgMarkers>(" Маркировки ", "markers"));
const CPageRegistrar<CViewHistory> kHistory(CViewHistory::kHistory,
                                            ListPageMaker<CDlgHistory>("История продаж", "history"));
const CPageRegistrar<CViewHistory> kEvents(CViewHistory::kEvents,
                                           ListPageMaker<CDlgEvents>("Просмотр событий", "events"));
const CPageRegistrar<CViewClient> kClients(CViewClient::kClients, ListPageMaker<CDlgClients>("Клиенты", "clients"));
const CPageRegistrar<CViewClient> kClientDiscounts(CViewClient::kClientDiscount,
                                                  ListPageMaker<CDlgClientDiscount>(" Скидки ", "clntDisc"));
const CPageRegistrar<CViewPlu> kGoodsDiscounts(CViewPlu::kDiscount, ListPageMaker<CDlgDiscount>(" Скидки ", "discount"));
const CPageRegistrar<CViewPlu> kLabels(CViewPlu::kLabel, ListPageMaker<CDlgLabel>("Этикетки", ""));
}  // namespace
