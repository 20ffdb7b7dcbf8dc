/*
 * Two lookup tables that registrars fill and the views and the frame read: page makers keyed by
 * view class and tab, command handlers keyed by id. Neither takes a lock.
 */
#include "manager/app/page_catalogue.h"

#include <map>
#include <typeindex>
#include <utility>

namespace {
// Built on first use: registrars of other libraries may run before this file's statics.
std::map<std::pair<std::type_index, int>, PageMaker>& Catalogue() {
    static std::map<std::pair<std::type_index, int>, PageMaker> catalogue;
    return catalogue;
}
}  // namespace

void RegisterPage(const std::type_info& view, int tab, PageMaker maker) {
    Catalogue()[{std::type_index(view), tab}] = std::move(maker);
}

std::unique_ptr<QWidget> MakePage(const std::type_info& view, int tab) {
    auto it = Catalogue().find({std::type_index(view), tab});
    // An empty maker counts as unregistered, since calling it would throw std::bad_function_call.
    return it == Catalogue().end() || !it->second ? nullptr : it->second();
}

namespace {
std::map<int, CommandHandler>& Commands() {
    static std::map<int, CommandHandler> commands;
    return commands;
}
}  // namespace

// A later registration of the same id replaces the earlier one.
void RegisterCommand(int command, CommandHandler handler) { Commands()[command] = std::move(handler); }

bool RunCommand(int command, QWidget* frame) {
    auto it = Commands().find(command);
    if (it == Commands().end() || !it->second) return false;
    // Runs before the return: true means a handler was called, not that its work succeeded.
    it->second(frame);
    return true;
}
