/*
 * Takes the place of the manager's windows, so that code calling IManagerUi runs with nobody at
 * the screen. Calls other than PickServer are recorded in vectors for the test to inspect, and
 * answers come from members the test may set beforehand. Left alone, yes/no questions get yes,
 * while a login is cancelled and no server is picked.
 */
#pragma once
// The shell's side for tests: records every box and answers from settings.
#include <functional>
#include <string>
#include <vector>

#include "manager/data/manager_ui.h"

class FakeUi : public IManagerUi {
public:
    struct Box {
        std::string text, caption;
        Icon icon;
    };
    std::vector<Box> messages;
    std::vector<std::string> questions;
    std::vector<std::string> dbErrors;
    std::vector<LoginDetails> logins;
    std::vector<int> cleared;
    bool answerYes = true;
    std::function<int(LoginDetails&)> login = [](LoginDetails&) { return int(LoginCancel); };
    std::function<bool(CRavlConfig&)> pick = [](CRavlConfig&) { return false; };

    void ShowMessage(const std::string& text, const std::string& caption, Icon icon) override {
        messages.push_back({text, caption, icon});
    }
    bool AskYesNo(const std::string& text, const std::string&, Icon, bool) override {
        // Only the text is kept; caption and icon are dropped.
        questions.push_back(text);
        return answerYes;
    }
    void ShowDbError(const std::string& text) override { dbErrors.push_back(text); }
    bool PickServer(CRavlConfig& config) override { return pick(config); }
    int AskLogin(LoginDetails& details) override {
        // Recorded before `login` runs, so the entry shows what was asked, not what the handler
        // filled in.
        logins.push_back(details);
        return login(details);
    }
    void TableCleared(int message) override { cleared.push_back(message); }
    // Each question's values, and the answers given in turn (Back once they run out).
    std::vector<std::vector<ChangedValue>> writeOvers;
    std::vector<WriteOverAnswer> writeOverAnswers;
    WriteOverAnswer AskWriteOver(const std::string&, const std::vector<ChangedValue>& values) override {
        writeOvers.push_back(values);
        // The size already counts this question: with two answers set, the second question takes
        // index 1 and the third gets Back.
        return writeOvers.size() <= writeOverAnswers.size() ? writeOverAnswers[writeOvers.size() - 1]
                                                            : WriteOverAnswer::Back;
    }
};
