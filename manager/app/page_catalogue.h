#pragma once
// The views know their tabs but not the pages of the later areas (manager/pages,
// manager/equipment), which build on this library: each such page registers a maker for its
// view's tab, and the view builds the registered page where it would otherwise leave an empty
// tab. The areas' libraries are linked whole into the program so that their registrars run.
#include <QString>
#include <functional>
#include <memory>
#include <typeinfo>

#include "manager/app/dlg_list.h"

using PageMaker = std::function<std::unique_ptr<QWidget>()>;

// Registers (replaces) the maker of tab `tab` of the view class `view`.
void RegisterPage(const std::type_info& view, int tab, PageMaker maker);
// The registered page of a view's tab, made now; null when none is registered.
std::unique_ptr<QWidget> MakePage(const std::type_info& view, int tab);

// A list page as the views make it: caption, export name (empty: no export) and what else it
// offers the Data menu (CDlgList::DataOffer) set, then initialised.
template <class Page>
PageMaker ListPageMaker(const char* caption, const char* exportName, unsigned offers = 0) {
    return [caption, exportName, offers]() -> std::unique_ptr<QWidget> {
        auto page = std::make_unique<Page>();
        page->m_strCaption = QString::fromUtf8(caption);
        page->m_strExportName = QString::fromUtf8(exportName);
        page->m_nOffers = offers;
        page->OnInitDialog();
        return page;
    };
}

// One registration at static initialisation: `static CPageRegistrar<CViewPlu> r(0, maker);`.
template <class View>
struct CPageRegistrar {
    CPageRegistrar(int tab, PageMaker maker) { RegisterPage(typeid(View), tab, std::move(maker)); }
};

// The same for the main frame's commands whose dialogs live in a later area (backup, restore,
// clear data, local users): the frame runs the registered handler; none registered, nothing.
using CommandHandler = std::function<void(QWidget* frame)>;
void RegisterCommand(int command, CommandHandler handler);
bool RunCommand(int command, QWidget* frame);
struct CCommandRegistrar {
    CCommandRegistrar(int command, CommandHandler handler) { RegisterCommand(command, std::move(handler)); }
};
