#include "manager/shell/write_wait.h"

#include <QString>

#include <exception>

#include "manager/data/grid_rowset.h"
#include "manager/shell/busy_wait.h"

void WaitForWrite(QWidget* parent, const std::function<void(const std::atomic<bool>& stop)>& write) {
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    RunCancellable(parent, QString::fromUtf8("Ожидание базы данных: запись занята другим подключением…"), [&] {
        try {
            write(stop);
        } catch (...) {
            failure = std::current_exception();
        }
    }, [&stop] { stop = true; });
    // A write that ended as Отмена was pressed is written: only its own failure says otherwise.
    if (failure) std::rethrow_exception(failure);
}

void WriteWaiting(QWidget* parent, const ISqlDbLib& like, const std::function<void(ISqlDbLib& own)>& write) {
    WaitForWrite(parent, [&](const std::atomic<bool>& stop) { WriteAside(like, write, stop); });
}
