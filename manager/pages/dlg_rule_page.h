#pragma once
// What the two discount pages share: the rule filter and the title that shows it, the picture,
// the buttons locked without the page's right, and adding and changing a rule through the
// page's editor. The page has no find; a page names its columns, its filter fields, its editor
// and how the editor's fields go to and from a row.
#include <memory>
#include <span>

#include "manager/app/dlg_list.h"
#include "manager/data/ravl_acl.h"
#include "manager/pages/dlg_rule_edit.h"
#include "manager/pages/dlg_rule_filter.h"
#include "manager/pages/page_util.h"

class ISqlDbLib;

class CDlgRulePage : public CDlgList {
    Q_OBJECT
public:
    ~CDlgRulePage() override;

    CDlgRuleFilter& Filter() const { return *m_filter; }

protected:
    // reloadMessage: the clear-data message of the page's table; right: what changing its rules needs.
    CDlgRulePage(QWidget* parent, int reloadMessage, RightKey right);

    // The start of InitPage: the filter, picture, title and columns; gives the database to
    // open the rowset on.
    ISqlDbLib& StartRulePage(const char* table, std::span<const CDlgRuleFilter::Field> filterFields,
                             std::span<const ColumnDef> columns);
    // Names the fields every rule's dialog has, as it names them: the percent, and the period
    // and the hours, whose four columns follow one another from the first date on.
    void NameRuleFields(int discountField, int firstDateField);
    // The end of InitPage: the rowset bound, its first row selected, the buttons set.
    void FinishRulePage(std::unique_ptr<CGridRowset> rowset);

    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    void UpdatePageButtons(bool rows) override;
    void LayoutPage(int width, int height) override;

    // The page's editor, and its fields from and to a row of the page's rowset.
    virtual std::unique_ptr<CDlgRuleEdit> NewEditor(bool addMode) = 0;
    virtual void LoadRow(CDlgRuleEdit& dlg, const RowValues& row) const = 0;
    virtual void StoreRow(const CDlgRuleEdit& dlg, RowValues& row) const = 0;

    std::unique_ptr<CDlgRuleFilter> m_filter;

private:
    void ShowTitle();

    RightKey m_right;
};
