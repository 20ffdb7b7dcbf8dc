// The device list pages in the goods and clients views.
#include "manager/app/page_catalogue.h"
#include "manager/app/view_form.h"
#include "manager/pages/dlg_offline_client.h"
#include "manager/pages/dlg_offline_plu.h"

namespace {
// Both pages offer import and report; a flag added here reaches both.
constexpr unsigned kImportAndReport = CDlgList::kOfferImport | CDlgList::kOfferReport;

// The constructor registers the page during static initialization, so no other code has to name
// this object.
const CPageRegistrar<CViewPlu> kOfflinePlu(
    CViewPlu::kOfflinePlu, ListPageMaker<CDlgOfflinePlu>("Локальные товары", "offPlu", kImportAndReport));
// Same registration, under the clients view's own page number.
const CPageRegistrar<CViewClient> kOfflineClient(
    CViewClient::kOfflineClient, ListPageMaker<CDlgOfflineClient>("Локальные клиенты", "offClient", kImportAndReport));
}  // namespace
