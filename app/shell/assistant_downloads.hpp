// The download rule of the assistant windows: every download goes ahead, into a private folder
// inside the user's download folder, and is moved to a free name there when it has succeeded
// (downloads.hpp). When it ends, a message dialog that belongs to no window says so: "下载完成" with
// "在文件夹中显示" (the file shown in the file manager) and "好", or "下载失败".
//
// Main thread, except where a function says otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvane::shell {

class PendingDownloads;

// Applies the download rule of each view of `context` to that view's downloads; a download from a
// view without a rule is cancelled.
void watch_assistant_downloads(WebKitWebContext* context);

// The download rule of one assistant window's view: the application handle and the window's
// PendingDownloads, kept as long as the view.
void set_download_rule(WebKitWebView* view, AppHandle app, std::shared_ptr<PendingDownloads> pending);

// After the completed dialog closed: with its first button chosen and a path, the file (made
// canonical) is shown selected in the file manager (org.freedesktop.FileManager1.ShowItems), else
// its folder is opened. A file that is gone by then, and every failure, ends it silently. Any
// thread; the path is resolved on the blocking pool.
void reveal_after_confirm(AppHandle app, std::optional<std::string> path, bool first_button);

}  // namespace tolvane::shell
