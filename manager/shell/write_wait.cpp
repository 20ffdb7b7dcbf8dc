#include "manager/shell/write_wait.h"

#include <QApplication>
#include <QString>
#include <QThread>

#include <exception>

#include "common/text.h"
#include "manager/data/grid_rowset.h"
#include "manager/shell/busy_wait.h"

namespace {

// What the window says of a write's wait now.
QString WaitNote(CWriteWait::Stage stage, const QString& place) {
    switch (stage) {
    case CWriteWait::Stage::Login: return QString::fromUtf8("Ожидание базы данных: подключение не завершено…\n") + place;
    case CWriteWait::Stage::Answer: return QString::fromUtf8("Ожидание ответа базы данных…\n") + place;
    case CWriteWait::Stage::Commit: return QString::fromUtf8("Ожидание подтверждения записи базой данных…\n") + place;
    case CWriteWait::Stage::Lock: break;
    }
    return QString::fromUtf8("Ожидание базы данных: запись занята другим подключением…");
}

// WaitForWrite's wait, its window naming the database at `place` (8-bit).
void WaitAt(QWidget* parent, const std::string& place8, const std::function<void(CWriteWait& wait)>& write) {
    CWriteWait wait;
    std::exception_ptr failure;
    const QString place = QString::fromStdString(Cp1251ToUtf8(place8));
    RunCancellable(parent, [&wait, &place] { return WaitNote(wait.Now(), place); }, [&] {
        try {
            write(wait);
        } catch (...) {
            failure = std::current_exception();
        }
    }, [&wait] { wait.Stop(); });
    // A write that ended as Отмена was pressed is written: only its own failure says otherwise.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void WaitForWrite(QWidget* parent, const ISqlDbLib& db, const std::function<void(CWriteWait& wait)>& write) {
    WaitAt(parent, DatabasePlace(db.Settings(), db.Dialect().Backend()), write);
}

void WriteWaiting(QWidget* parent, const ISqlDbLib& like, const std::function<void(ISqlDbLib& own)>& write) {
    WaitForWrite(parent, like, [&](CWriteWait& wait) { WriteAside(like, write, wait); });
}

void WriteWaiting(QWidget* parent, const SqlSettings& settings, bool utf8,
                  const std::function<void(ISqlDbLib& own)>& write) {
    WaitAt(parent, DatabasePlace(settings), [&](CWriteWait& wait) { WriteAside(settings, utf8, write, wait); });
}

namespace {
// The step under way (CReadStep): whether one of its reads was given up. Interface thread only.
struct Step {
    bool open = false;
    bool givenUp = false;
} g_step;
}  // namespace

CReadStep::CReadStep() : m_outer(!g_step.open) {
    if (m_outer) g_step = Step{true, false};
}

CReadStep::~CReadStep() {
    if (m_outer) g_step = Step{};
}

void ReadWaiting(QWidget* parent, ISqlDbLib& like, ReadFor why, const std::function<void(ISqlDbLib& own)>& read) {
    // A read inside another's work (a write's own, a read's) uses the connection it was given.
    if (!qApp || QThread::currentThread() != qApp->thread()) return read(like);
    if (g_step.givenUp) {
        CReadGivenUp e(why, CWriteWait::Stage::Login);
        e.told = true;
        throw e;
    }
    CWriteWait::Stage stage = CWriteWait::Stage::Login;
    try {
        WaitForWrite(parent ? parent : QApplication::activeWindow(), like, [&](CWriteWait& wait) {
            try {
                ReadAside(like, read, wait);
            } catch (const CWriteGivenUp&) {
                stage = wait.Now();
                throw;
            }
        });
    } catch (const CWriteGivenUp&) {
        if (g_step.open) g_step.givenUp = true;
        throw CReadGivenUp(why, stage);
    }
}
