#pragma once
// A shell for application tests: records what the application sends to the page and answers the
// native dialogs with canned paths.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.h"

namespace orvanta::testing {

class RecordingShell : public app::Shell {
public:
    void emitEvent(const std::string& name, const nlohmann::json& args) override {
        std::lock_guard lock(mu);
        events.emplace_back(name, args);
        if (name == "status") statuses.push_back(args.at(0).get<std::string>());
    }
    void onFileDrop(DropHandler handler) override { drop = std::move(handler); }
    std::string openFileDialog(const app::DialogOptions& options) override {
        std::lock_guard lock(mu);
        dialogs.push_back(options);
        return openAnswer;
    }
    std::string saveFileDialog(const app::DialogOptions& options) override {
        std::lock_guard lock(mu);
        dialogs.push_back(options);
        return saveAnswer;
    }
    void setClipboardText(const std::string& text) override {
        std::lock_guard lock(mu);
        clipboard = text;
    }

    // The status texts emitted since the last take().
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(statuses, {});
    }
    std::vector<app::DialogOptions> takeDialogs() {
        std::lock_guard lock(mu);
        return std::exchange(dialogs, {});
    }

    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> statuses;
    std::vector<app::DialogOptions> dialogs;
    std::string openAnswer;  // what the open dialog returns ("" = cancelled)
    std::string saveAnswer;  // what the save dialog returns ("" = cancelled)
    std::string clipboard;
    DropHandler drop;
};

}  // namespace orvanta::testing
