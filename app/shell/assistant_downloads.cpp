// The assistant windows' downloads (see assistant_downloads.hpp).
//
// One download, in WebKitGTK's order of signals: "decide-destination" (a private folder is made
// and the file goes there under its safe name; the window's PendingDownloads remembers the path),
// then "failed" when it fails, then "finished" in every case (WebKitGTK sends it after "failed"
// too, so success is "finished" without a "failed" before it). The file work of the end (the move
// to a free name, the private folder's removal) runs on the blocking pool; the dialog then on the
// main thread.
#include "shell/assistant_downloads.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <utility>

#include "rt/executor.hpp"
#include "shell/dialogs.hpp"
#include "shell/downloads.hpp"
#include "shell/main_thread.hpp"
#include "shell/system_opener.hpp"

namespace tolvane::shell {
namespace {

constexpr const char* kRuleKey = "tolvane-download-rule";
constexpr const char* kJobKey = "tolvane-download-job";

struct DownloadRule {
  AppHandle app;
  std::shared_ptr<PendingDownloads> pending;
};

struct DownloadJob {
  AppHandle app;
  std::shared_ptr<PendingDownloads> pending;
  std::string url;
  std::shared_ptr<PrivateFolder> folder;  // once a destination was given
  std::string name;                       // the safe name, inside the private folder
  bool failed = false;
  bool finished = false;
};

template <typename T>
void delete_as(gpointer p) {
  delete static_cast<T*>(p);
}

void journal_later(const AppHandle& app, std::string entry) {
  run_on_main([app, entry = std::move(entry)]() mutable { app->journal(std::move(entry)); });
}

// The user's download folder: the XDG one, else "Downloads" in the home folder.
std::string download_folder_path() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && *dir != '\0') return dir;
  const char* home = g_get_home_dir();
  return std::string(home != nullptr ? home : "") + "/Downloads";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  const std::string name = safe_download_name(suggested != nullptr ? suggested : "");
  auto folder = open_download_folder(download_folder_path());
  auto made = folder ? make_private_folder(*folder) : Expected<PrivateFolder, std::string>(unexpected(folder.error()));
  if (!made) {
    job->app->journal("download refused: " + made.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  job->folder = std::make_shared<PrivateFolder>(std::move(*made));
  job->name = name;
  const std::string destination = job->folder->path() + "/" + name;
  webkit_download_set_destination(download, destination.c_str());
  job->pending->requested(job->url, destination);
  return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadJob*>(data)->failed = true; }

void show_download_dialog(const AppHandle& app, bool success, const std::optional<std::string>& path) {
  const std::string name = download_display_name(path);
  MessageDialogSpec spec;
  spec.kind = MessageKind::info;
  spec.modal = false;
  if (success) {
    spec.title = "下载完成";
    spec.text = "「" + name + "」已经下载到「下载」文件夹。";
    spec.buttons = {"在文件夹中显示", "好"};
    app->journal("download finished " + name);
    show_message_dialog(nullptr, std::move(spec), [app, path](std::optional<int> button) {
      reveal_after_confirm(app, path, button == 0);
    });
  } else {
    spec.title = "下载失败";
    spec.text = "「" + name + "」没有下载完成,请再试一次。";
    app->journal("download failed " + name);
    show_message_dialog(nullptr, std::move(spec), [](std::optional<int>) {});
  }
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  if (std::exchange(job->finished, true)) return;
  std::optional<std::string> event_path;
  if (const char* destination = webkit_download_get_destination(download)) event_path = destination;
  std::optional<std::string> path = job->pending->finished(job->url, std::move(event_path));
  const bool success = !job->failed;
  auto folder = std::move(job->folder);
  rt::spawn_blocking([app = job->app, success, path, folder, name = job->name]() mutable {
    bool ok = success;
    if (folder) {
      if (ok) {
        auto moved = move_to_free_name(*folder, name, name);
        if (moved) {
          path = std::move(*moved);
        } else {
          ok = false;
          journal_later(app, "download not moved: " + moved.error());
        }
      }
      remove_private_folder(*folder);
    }
    run_on_main([app, ok, path] { show_download_dialog(app, ok, path); });
  });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* rule = view != nullptr ? static_cast<DownloadRule*>(g_object_get_data(G_OBJECT(view), kRuleKey)) : nullptr;
  if (rule == nullptr) {
    webkit_download_cancel(download);
    return;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  auto* job = new DownloadJob{rule->app, rule->pending, uri != nullptr ? uri : "", nullptr, {}, false, false};
  g_object_set_data_full(G_OBJECT(download), kJobKey, job, delete_as<DownloadJob>);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), job);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job);
}

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The file manager did not show the file: its folder is opened instead.
void open_folder_of(const AppHandle& app, const std::string& canonical) {
  gchar* dir = g_path_get_dirname(canonical.c_str());
  gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
  g_free(dir);
  if (uri == nullptr) return;
  app->journal(std::string("reveal: folder ") + uri);
  open_with_system(uri);
  g_free(uri);
}

struct RevealCall {
  AppHandle app;
  std::string canonical;
};

void show_in_file_manager(const AppHandle& app, const std::string& canonical) {
  gchar* uri = g_filename_to_uri(canonical.c_str(), nullptr, nullptr);
  GDBusConnection* bus = session_bus();
  if (uri == nullptr || bus == nullptr) {
    g_free(uri);
    return open_folder_of(app, canonical);
  }
  app->journal(std::string("reveal ") + uri);
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply != nullptr) {
                             g_variant_unref(reply);
                             return;
                           }
                           open_folder_of(call->app, call->canonical);
                         },
                         new RevealCall{app, canonical});
  g_free(uri);
}

}  // namespace

void watch_assistant_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void set_download_rule(WebKitWebView* view, AppHandle app, std::shared_ptr<PendingDownloads> pending) {
  g_object_set_data_full(G_OBJECT(view), kRuleKey, new DownloadRule{std::move(app), std::move(pending)},
                         delete_as<DownloadRule>);
}

void reveal_after_confirm(AppHandle app, std::optional<std::string> path, bool first_button) {
  if (!first_button || !path) {
    journal_later(app, "reveal: nothing");
    return;
  }
  rt::spawn_blocking([app, p = std::move(*path)] {
    char* real = ::realpath(p.c_str(), nullptr);
    if (real == nullptr) {
      // Moved or deleted since: nothing to show, nothing to say.
      journal_later(app, "reveal: gone");
      return;
    }
    std::string canonical(real);
    ::free(real);
    run_on_main([app, canonical] { show_in_file_manager(app, canonical); });
  });
}

}  // namespace tolvane::shell
