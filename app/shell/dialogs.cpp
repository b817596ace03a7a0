#include "shell/dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <list>
#include <memory>

namespace tolvane::shell {
namespace {

// One dialog on the screen. `finish` takes the answer (a button index, a folder) and closes it.
struct OpenDialog {
  GtkWidget* widget = nullptr;
  nlohmann::json description;
  std::function<void(const DialogAnswer&)> finish;
};

struct PendingAnswer {
  DialogAnswer answer;
  std::function<void(nlohmann::json)> answered;
};

std::list<std::shared_ptr<OpenDialog>>& open_list() {
  static auto* list = new std::list<std::shared_ptr<OpenDialog>>;
  return *list;
}

std::deque<PendingAnswer>& pending_answers() {
  static auto* pending = new std::deque<PendingAnswer>;
  return *pending;
}

void forget(const OpenDialog* d) {
  open_list().remove_if([d](const auto& p) { return p.get() == d; });
}

// Applies an answer waiting for a dialog to the oldest open one.
void apply_pending() {
  auto& pending = pending_answers();
  auto& open = open_list();
  while (!pending.empty() && !open.empty()) {
    PendingAnswer p = std::move(pending.front());
    pending.pop_front();
    std::shared_ptr<OpenDialog> d = open.front();
    nlohmann::json description = d->description;
    d->finish(p.answer);
    if (p.answered) p.answered(std::move(description));
  }
}

void track(std::shared_ptr<OpenDialog> d) {
  open_list().push_back(std::move(d));
  // A waiting answer comes on the next turn of the loop, never inside the code that opens the dialog:
  // WebKit's script dialogs must not close within their own signal.
  if (!pending_answers().empty()) g_idle_add(
      [](gpointer) -> gboolean {
        apply_pending();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

std::string title_or_name(const std::string& title) {
  if (!title.empty()) return title;
  const char* name = g_get_application_name();
  return name != nullptr ? name : "";
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return "warning";
    case MessageKind::error: return "error";
    case MessageKind::info: break;
  }
  return "info";
}

struct MessageState {
  std::function<void(std::optional<int>)> done;
  std::shared_ptr<OpenDialog> tracked;
  bool finished = false;
};

// Once per dialog: from its response, from the test control, or from its destruction.
void finish_message(GtkWidget* dialog, MessageState* state, std::optional<int> button) {
  if (state->finished) return;
  state->finished = true;
  forget(state->tracked.get());
  auto done = std::move(state->done);
  gtk_widget_destroy(dialog);  // the state lives on until the dialog is finalized
  if (done) done(button);
}

}  // namespace

std::string ok_label() { return g_dgettext("gtk30", "_OK"); }
std::string cancel_label() { return g_dgettext("gtk30", "_Cancel"); }

void show_message_dialog(GtkWindow* parent, MessageDialogSpec spec, std::function<void(std::optional<int>)> done) {
  const int flags = (spec.modal ? GTK_DIALOG_MODAL : 0) | GTK_DIALOG_DESTROY_WITH_PARENT;
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(flags),
                                             message_type(spec.kind), GTK_BUTTONS_NONE, "%s", spec.text.c_str());
  const std::string title = title_or_name(spec.title);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (spec.buttons.empty()) spec.buttons.push_back(ok_label());
  for (std::size_t i = 0; i < spec.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), static_cast<int>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);

  auto tracked = std::make_shared<OpenDialog>();
  tracked->widget = dialog;
  tracked->description = {{"kind", spec.role},
                          {"type", kind_name(spec.kind)},
                          {"title", title},
                          {"text", spec.text},
                          {"buttons", spec.buttons}};
  auto* state = new MessageState{std::move(done), tracked};
  g_object_set_data_full(G_OBJECT(dialog), "tolvane-dialog", state,
                         [](gpointer p) { delete static_cast<MessageState*>(p); });
  const int count = static_cast<int>(spec.buttons.size());
  tracked->finish = [dialog, state, count](const DialogAnswer& a) {
    std::optional<int> button;
    if (a.button && *a.button >= 0 && *a.button < count) button = *a.button;
    finish_message(dialog, state, button);
  };
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<MessageState*>(data);
                     finish_message(GTK_WIDGET(d), s, response >= 0 ? std::optional<int>(response) : std::nullopt);
                   }),
                   state);
  // Destroyed with its window before an answer: closed without a button.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
                     finish_message(d, static_cast<MessageState*>(data), std::nullopt);
                   }),
                   state);
  gtk_widget_show(dialog);
  track(std::move(tracked));
}

namespace {

struct FolderState {
  std::function<void(std::optional<std::string>)> done;
  std::shared_ptr<OpenDialog> tracked;
  bool finished = false;
};

void finish_folder(GtkWidget* dialog, FolderState* state, std::optional<std::string> folder) {
  if (state->finished) return;
  state->finished = true;
  forget(state->tracked.get());
  auto done = std::move(state->done);
  gtk_widget_destroy(dialog);
  if (done) done(std::move(folder));
}

}  // namespace

void show_folder_dialog(GtkWindow* parent, FolderDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
  const std::string title = title_or_name(spec.title);
  const std::string cancel = cancel_label();
  const std::string choose = g_dgettext("gtk30", "_Select");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  cancel.c_str(), GTK_RESPONSE_CANCEL, choose.c_str(),
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);

  auto tracked = std::make_shared<OpenDialog>();
  tracked->widget = dialog;
  tracked->description = {{"kind", "folder"}, {"title", title}, {"text", ""}, {"buttons", {cancel, choose}}};
  auto* state = new FolderState{std::move(done), tracked};
  g_object_set_data_full(G_OBJECT(dialog), "tolvane-dialog", state,
                         [](gpointer p) { delete static_cast<FolderState*>(p); });
  // The test control's folder stands for the one the user would pick; a button alone cancels.
  tracked->finish = [dialog, state](const DialogAnswer& a) { finish_folder(dialog, state, a.folder); };
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
                     finish_folder(d, static_cast<FolderState*>(data), std::nullopt);
                   }),
                   state);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<FolderState*>(data);
                     std::optional<std::string> folder;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         folder = name;
                         g_free(name);
                       }
                     }
                     finish_folder(GTK_WIDGET(d), s, std::move(folder));
                   }),
                   state);
  gtk_widget_show(dialog);
  track(std::move(tracked));
}

namespace {

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  MessageDialogSpec spec;
  const char* message = webkit_script_dialog_get_message(dialog);
  spec.text = message != nullptr ? message : "";
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  spec.role = confirm ? "confirm" : "alert";
  spec.buttons = confirm ? std::vector<std::string>{ok_label(), cancel_label()} : std::vector<std::string>{ok_label()};
  // Answered later: WebKit's way is a reference taken now and given back by the close.
  webkit_script_dialog_ref(dialog);
  show_message_dialog(parent, std::move(spec), [dialog, confirm](std::optional<int> button) {
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, button == 0);
    webkit_script_dialog_close(dialog);
  });
  return TRUE;
}

}  // namespace

void install_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

void answer_next_dialog(DialogAnswer answer, std::function<void(nlohmann::json)> answered) {
  pending_answers().push_back({std::move(answer), std::move(answered)});
  apply_pending();
}

nlohmann::json open_dialogs() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : open_list()) {
    nlohmann::json one = d->description;
    one["mapped"] = static_cast<bool>(gtk_widget_get_mapped(d->widget));
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace tolvane::shell
