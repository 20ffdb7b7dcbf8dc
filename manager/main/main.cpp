// ravlmanager. The headless switches run here and end the program:
//   /update   create or upgrade the database named by the server's configuration
//   /delete   delete that database after a confirmation (--yes answers it for scripts)
// and the elevated helper's "/saveregconfig" (the configuration text on standard input) and
// "/controlservice 16|32" (start or stop the server's service; the result on standard output). The
// window interface starts in RunInterface (before it no display is needed).
#include <clocale>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.h"
#include "manager/data/ravl_config.h"
#include "manager/data/service_control.h"
#include "manager/main/terminal_ui.h"
#ifdef RAVLEN_MANAGER_GUI
#include "manager/app/ravl_manager_app.h"
#endif

namespace {

// Switches are found anywhere in the command line, as substrings, letter case kept.
bool Has(const std::string& line, const char* word) { return line.find(word) != std::string::npos; }

int RunUpdate(CTerminalUi& ui) {
    CRavlConfig config(ui);
    return config.CheckDatabase(true) ? 0 : 1;
}

int RunDelete(CTerminalUi& ui) {
    CRavlConfig config(ui);
    bool ok = config.DeleteDatabase();
    ui.ShowMessage(ok ? "База данных удалена успешно." : "Ошибка удаления базы данных.", "RavlManager",
                   ok ? IManagerUi::Icon::None : IManagerUi::Icon::Error);
    return ok ? 0 : 1;
}

// The refusal of a value goes to standard output (8-bit, as the settings are) for the manager.
int RunSaveRegConfig() {
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    std::string why;
    if (CElevator::WriteSettings(text, why)) return 0;
    std::cout << why;
    return 1;
}

// Only the two codes are taken: the helper runs with administrator rights.
int RunControlService(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "/controlservice") {
            const std::string code = argv[i + 1];
            if (code != "16" && code != "32") break;
            std::cout << ControlService(std::stoi(code)) << '\n';
            return 0;
        }
    std::cerr << "ravlmanager: /controlservice 16|32\n";
    return 2;
}

int RunInterface([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef RAVLEN_MANAGER_GUI
    return RunManagerGui(argc, argv);
#else
    std::cerr << Cp1251ToUtf8("ravlmanager: оконный интерфейс в этой сборке отсутствует; ключи: /update, /delete [--yes]")
              << '\n';
    return 2;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + " ";
    bool assumeYes = Has(line, "--yes");
    CTerminalUi ui(std::cin, std::cout, std::cerr, assumeYes);
    if (Has(line, "/update")) return RunUpdate(ui);
    if (Has(line, "/delete")) return RunDelete(ui);
    if (Has(line, "/saveregconfig")) return RunSaveRegConfig();
    if (Has(line, "/controlservice")) return RunControlService(argc, argv);
    return RunInterface(argc, argv);
}
