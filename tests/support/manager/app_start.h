#pragma once
// Qt suites of the manager that start the whole application on a fresh database: the root made
// anew, the database created with its schema as a first start creates it, then the application
// the test drives and the test's own connection. Header only, for the Qt suites.
#include <QByteArray>
#include <QMessageBox>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/reg_config.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/modal_answerer.h"

// Releases what a previous start left (the application before the connection and the database,
// the root last) and makes a fresh root whose home holds the manager's own settings.
inline void FreshManagerRoot(std::unique_ptr<CRavlManagerApp>& app, std::unique_ptr<ISqlDbLib>& conn,
                             std::unique_ptr<ManagerTestDb>& db, std::unique_ptr<TempRoot>& root) {
    app.reset();
    conn.reset();
    db.reset();
    root.reset();
    root = std::make_unique<TempRoot>();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root->Path() + "/home"));
}

// The server's log as a server that ran has left it (empty), so that the log page has a file to
// show. The page reports a missing one in a box.
inline void WriteServerLog() {
    CRegConfig settings;
    std::string path = settings.Load() ? settings.GetLogFile() : std::string();
    if (path.empty()) path = settings.RowOf(CRegConfig::LogFile).defaultText;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::app).flush();
}

// Drops the database so that the first load creates it with its schema ("create the database?"
// answered Yes), then starts the application on it at the size the screenshots use and opens
// the test's connection. False when a step fails.
inline bool StartManagerApp(ManagerTestDb& db, std::unique_ptr<CRavlManagerApp>& app,
                            std::unique_ptr<ISqlDbLib>& conn) {
    db.Drop();
    {
        ModalAnswerer answer;
        answer.Then([](QWidget* m) { Press(m, QMessageBox::Yes); });
        CRavlManagerApp first;
        if (!first.Config().LoadConfig()) return false;
    }
    WriteServerLog();
    app = std::make_unique<CRavlManagerApp>();
    if (!app->InitInstance({})) return false;
    app->MainFrame()->resize(1150, 720);
    conn = db.Connect();
    return conn->Connected();
}
