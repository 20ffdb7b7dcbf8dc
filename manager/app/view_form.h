#pragma once
// The tabbed views of the main frame's right pane. A view builds its pages once, as the tabs of
// its tab control, routes the Data menu to the current page and says which Data commands apply.
// The five views differ only in their pages and in those rules.
#include <QWidget>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

class QTabWidget;
class CReportTemplate;

class CViewForm : public QWidget {
    Q_OBJECT
public:
    explicit CViewForm(QWidget* parent = nullptr);

    // The first update: the pages and their tabs (only while the view has none).
    void InitialUpdate();
    virtual void CreatePages() {}
    virtual bool CanImport() const { return false; }
    virtual bool CanExport() const { return false; }
    virtual bool CanPrint() const { return false; }

    // The Data commands as the main frame enables them: the view's rule for the current tab
    // and what the current page offers (an empty tab or a page without the offer: off).
    bool ImportEnabled() const;
    bool ExportEnabled() const;
    bool PrintEnabled() const;

    // Whether the current page may be left: its unapplied edits are asked about first.
    bool ConfirmLeave(bool closing = false);

    // Shows tab index (nothing when out of range) and gives its page the focus.
    void SelectTab(int index);
    int CurrentTab() const;
    QWidget* CurrentPage() const;
    const std::vector<QWidget*>& Pages() const { return m_pages; }
    QTabWidget* Tabs() const { return m_tabs; }

    // "Сохранить как..." and "Загрузить": messages 2125 and 2126 (wParam 0) to the current page.
    void OnExport();
    void OnImport();
    // Print and preview: the current list page's report (nothing while it gives none).
    void OnPrint(bool preview);

signals:
    void CurrentTabChanged(int index);
    // What the Data commands depend on may have changed: the tab, or the current page's state.
    void DataCommandsChanged();

protected:
    // Appends a page (its window text becomes the tab's caption).
    void AddPage(QWidget* page);
    // An empty page with a caption, for pages still to come.
    QWidget* AddEmptyPage(const QString& caption);
    // The next tab: the page registered for it (page_catalogue.h), else an empty page.
    void AddTab(const QString& caption);
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<QWidget*> m_pages;   // owned by the tab control
    QTabWidget* m_tabs = nullptr;
    int m_shownTab = -1;             // the tab before a change, to go back to on Отмена
};

// A view class and how to build it (the navigation list's "runtime class").
struct ViewClass {
    const std::type_info* type = nullptr;
    std::function<CViewForm*(QWidget*)> create;
    bool Matches(const CViewForm* view) const { return view && type && typeid(*view) == *type; }
};

template <class V>
ViewClass ViewClassOf() {
    return {&typeid(V), [](QWidget* parent) -> CViewForm* {
                auto* v = new V(parent);
                v->InitialUpdate();
                return v;
            }};
}

// The five views. Pages that later work fills are empty tabs for now.
class CViewConfig : public CViewForm {
    Q_OBJECT
public:
    using CViewForm::CViewForm;
    void CreatePages() override;
};

class CViewEquipment : public CViewForm {
    Q_OBJECT
public:
    using CViewForm::CViewForm;
    void CreatePages() override;
    bool CanPrint() const override { return CurrentTab() == 0; }
};

class CViewPlu : public CViewForm {
    Q_OBJECT
public:
    enum Tab { kPlu, kMarkers, kDiscount, kOfflinePlu, kLabel };
    using CViewForm::CViewForm;
    void CreatePages() override;
    bool CanImport() const override;
    bool CanExport() const override;
    bool CanPrint() const override { return CanExport(); }
};

class CViewHistory : public CViewForm {
    Q_OBJECT
public:
    enum Tab { kHistory, kEvents };
    using CViewForm::CViewForm;
    void CreatePages() override;
    bool CanExport() const override { return CurrentTab() >= 0; }
    bool CanPrint() const override { return CurrentTab() >= 0; }
};

class CViewClient : public CViewForm {
    Q_OBJECT
public:
    enum Tab { kClients, kClientDiscount, kOfflineClient };
    using CViewForm::CViewForm;
    void CreatePages() override;
    bool CanImport() const override;
    bool CanExport() const override;
    bool CanPrint() const override { return CanExport(); }
};

// The device chosen on a local goods or local clients page (0: none).
int PageDevice(const QWidget* page);
