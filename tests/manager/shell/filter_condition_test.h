#pragma once
#include <QObject>

// The filter language: typed text to a condition with bound values, run against SQLite.
class FilterConditionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void typedTextBecomesCondition_data();
    void typedTextBecomesCondition();
    void conditionsJoinInFieldOrder();
    void numberCheck_data();
    void numberCheck();

private:
    struct sqlite3* m_db = nullptr;
};
