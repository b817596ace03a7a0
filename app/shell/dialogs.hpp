// Native dialogs for the pages: message dialogs with buttons of the caller's choosing, a folder
// chooser, and the pages' own window.alert and window.confirm shown as GTK message dialogs (confirm
// with OK and Cancel, true for OK).
//
// Every dialog runs without a nested loop: it is shown, and its answer arrives later on the main
// thread through the callback. A dialog without a title of its own has the application's name
// (g_set_application_name), as desktop dialogs do.
//
// For the test control, every open dialog is listed and can be answered as a user would: by its
// button, or with a folder for a chooser (answer_next_dialog).
//
// Main thread only.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvane::shell {

enum class MessageKind { info, warning, error };

struct MessageDialogSpec {
  std::string title;  // empty: the application's name
  std::string text;
  MessageKind kind = MessageKind::info;
  std::vector<std::string> buttons;  // left to right in reading order; the first is the default
  std::string role = "message";      // how the test control names it: "message", "alert", "confirm"
  // Modal: the application's other windows take no input until it is answered. A dialog about
  // something that happened on its own (a finished download) is not.
  bool modal = true;
};

// Shows a message dialog over `parent` (may be null); `done` gets the index of the chosen button, or
// nothing when the dialog was closed without one.
void show_message_dialog(GtkWindow* parent, MessageDialogSpec spec, std::function<void(std::optional<int>)> done);

struct FolderDialogSpec {
  std::string title;  // empty: the application's name
};

// Shows a chooser of one folder; `done` gets its path, or nothing when cancelled.
void show_folder_dialog(GtkWindow* parent, FolderDialogSpec spec, std::function<void(std::optional<std::string>)> done);

// The view's window.alert and window.confirm as message dialogs over its window. Prompts and
// leave-page questions keep WebKit's own dialogs.
void install_script_dialogs(WebKitWebView* view);

// GTK's own words for OK and Cancel in the user's language.
std::string ok_label();
std::string cancel_label();

// How the test control answers a dialog: a button's index, or a folder for a chooser.
struct DialogAnswer {
  std::optional<int> button;
  std::optional<std::string> folder;
};

// Answers the dialog open now, or else the next one to open, as the user would; `answered` then
// gets the dialog's description: {"kind", "title", "text", "buttons"}.
void answer_next_dialog(DialogAnswer answer, std::function<void(nlohmann::json)> answered);

// The dialogs open now, oldest first, described as above with "mapped" (shown on the screen now).
nlohmann::json open_dialogs();

}  // namespace tolvane::shell
