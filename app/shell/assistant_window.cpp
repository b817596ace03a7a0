// The assistant windows (see assistant_window.hpp): the entry points, the windows themselves on
// GTK 3 and WebKit2GTK 4.1, and their navigation and new-window rules.
//
// Which labels exist is known off the main thread through one registry (assistant_rules.hpp): a
// label is taken when its build is asked for and given back when its window is destroyed. So the
// entry points decide at once, in their caller's task, whether "tolvane" is there, and a second
// build of a label in use is refused with an error instead of making a second window. What they
// ask of a window is queued for the main thread in call order, under one lock with the decision, so
// a request never overtakes the build it depends on.
#include "shell/assistant_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "net/url.hpp"
#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "shell/assistant_downloads.hpp"
#include "shell/assistant_rules.hpp"
#include "shell/dialogs.hpp"
#include "shell/downloads.hpp"
#include "shell/main_thread.hpp"
#include "shell/system_opener.hpp"
#include "shell/test_control.hpp"
#include "shell/x11_support.hpp"

namespace tolvane::shell {
namespace {

constexpr const char* kViewStateKey = "tolvane-assistant-view";
// The assistant context's web data (cookies, storage, caches), inside the configuration folder.
constexpr const char* kWebDataFolder = "assistant-web";

WindowLabels& labels() {
  static auto* l = new WindowLabels;
  return *l;
}

WindowNumbers& numbers() {
  static auto* n = new WindowNumbers;
  return *n;
}

// Held while a label is looked up or taken and the window work that follows is queued.
std::mutex& order() {
  static auto* m = new std::mutex;
  return *m;
}

struct ViewState {
  AppHandle app;
  std::string origin;  // the window origin text it was built with
};

template <typename T>
void delete_as(gpointer p) {
  delete static_cast<T*>(p);
}

void journal_later(const AppHandle& app, std::string entry) {
  run_on_main([app, entry = std::move(entry)]() mutable { app->journal(std::move(entry)); });
}

void open_outside(const AppHandle& app, const std::string& uri) {
  journal_later(app, "opener " + uri);
  open_with_system(uri);
}

std::string configured_server(const AppHandle& app) { return config_snapshot(*app->hand()).server; }

// The folder for the assistant context's web data: made 0700, or kept when it is a folder of ours
// (then made 0700 again). Empty when there is none to use: the data then lives in memory only.
std::string web_data_folder(const AppHandle& app) {
  const std::filesystem::path& config = app->hand()->config_dir;
  if (config.empty() || !config.is_absolute()) return {};
  const std::string path = (config / kWebDataFolder).string();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ours ? path : std::string();
}

// The web context of every assistant window, made on first use: no scheme, no bridge, no scripts of
// the settings page; its web data kept in the configuration folder. Main thread.
WebKitWebContext* assistant_context(const AppHandle& app) {
  static WebKitWebContext* context = nullptr;
  if (context != nullptr) return context;
  const std::string folder = web_data_folder(app);
  WebKitWebsiteDataManager* manager = nullptr;
  if (folder.empty()) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string data = folder + "/data";
    const std::string cache = folder + "/cache";
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
    const std::string cookies = folder + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  watch_assistant_downloads(context);
  return context;
}

void bring_forward(GtkWindow* window) {
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present_with_time(window, x11_server_time(GTK_WIDGET(window)).value_or(GDK_CURRENT_TIME));
}

// An extra window, built by a task of its own rather than inside the rule; one that cannot be built
// is left at that.
boost::asio::awaitable<void> open_new_assistant_window(AppHandle app, std::string label, std::string url,
                                                       std::string origin) {
  (void)build_assistant_window(app, std::move(label), std::move(url), std::move(origin));
  co_return;
}

void open_extra_window(const ViewState& state, const std::string& uri) {
  // The number is used up even when the window cannot be built.
  const std::string label = extra_window_label(numbers().next());
  state.app->journal("new window " + label + " " + uri);
  rt::spawn(rt::executor(), open_new_assistant_window(state.app, label, uri, state.origin),
            "open an extra assistant window");
}

// The new-window rule. The web view's own new window is refused by every caller.
void new_window_rule(const ViewState& state, const char* uri) {
  const std::string text = uri != nullptr ? uri : "";
  switch (assistant_new_window(text, state.origin)) {
    case NewWindowVerdict::extra_window:
      return open_extra_window(state, text);
    case NewWindowVerdict::to_opener:
      state.app->journal("opener " + text);
      return open_with_system(text);
    case NewWindowVerdict::ignore:
      state.app->journal("new window ignored " + text);
      return;
  }
}

const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const auto* state = static_cast<const ViewState*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = action_uri(action);
      const std::string text = uri != nullptr ? uri : "";
      switch (assistant_navigation(text)) {
        case NavigationVerdict::allow:
          webkit_policy_decision_use(decision);
          return TRUE;
        case NavigationVerdict::to_opener:
          state->app->journal("opener " + text);
          open_with_system(text);
          break;
        case NavigationVerdict::refuse:
          state->app->journal("refused " + text);
          break;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      new_window_rule(*state, action_uri(action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      // Responses: the web view's own choice (one it cannot show becomes a download).
      return FALSE;
  }
}

// A script's window.open reaches the view as "create", without a new-window decision first.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  new_window_rule(*static_cast<const ViewState*>(data), action_uri(action));
  return nullptr;
}

// Main thread; the label is taken already and given back when the window is destroyed.
void build_now(const AppHandle& app, const std::string& label, const std::string& url, const std::string& origin) {
  WebKitWebContext* context = assistant_context(app);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, test_control_built());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string mark(kAssistantMarkScript);
  WebKitUserScript* script = webkit_user_script_new(mark.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  auto* state = new ViewState{app, origin};
  g_object_set_data_full(G_OBJECT(view), kViewStateKey, state, delete_as<ViewState>);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), state);
  set_download_rule(view, app, std::make_shared<PendingDownloads>());
  install_script_dialogs(view);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string title(kAssistantTitle);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_role(window, label.c_str());
  gtk_window_set_default_size(window, kAssistantWidth, kAssistantHeight);
  GdkGeometry geometry{};
  geometry.min_width = kAssistantMinWidth;
  geometry.min_height = kAssistantMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (GList* icons = gtk_window_get_default_icon_list()) {
    g_list_free(icons);
  } else if (GtkWindow* main = find_window(kMainWindow)) {
    if (GdkPixbuf* icon = gtk_window_get_icon(main)) gtk_window_set_icon(window, icon);
  }
  // The label is free again once the window is gone (closing an assistant window destroys it).
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          labels().give_back(*static_cast<std::string*>(data));
                        }),
                        new std::string(label), [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                        G_CONNECT_DEFAULT);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(window));
  bring_forward(window);
  webkit_web_view_load_uri(view, url.c_str());
  app->journal("build " + label + " " + url);
}

// The window "tolvane" leaves the minimised state, shows itself and takes the focus, each tried
// whatever became of the one before; then its page is handed the target. Main thread.
void bring_assistant_forward(const AppHandle& app, const std::optional<std::string>& target) {
  GtkWindow* window = find_window(kAssistantWindow);
  if (window == nullptr) return;
  bring_forward(window);
  app->journal("forward " + std::string(kAssistantWindow) + (target ? " " + *target : std::string()));
  if (!target) return;
  WebKitWebView* view = find_view(kAssistantWindow);
  if (view == nullptr) return;
  const std::string script = notify_open_link_script(*target);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The sign-in's page in the window "tolvane", or, when that cannot be, in the browser. Main thread.
void authorize_in_window(const AppHandle& app, const std::string& received, const std::string& url,
                         const std::string& origin) {
  if (GtkWindow* window = find_window(kAssistantWindow)) {
    bring_forward(window);
    if (WebKitWebView* view = find_view(kAssistantWindow)) {
      app->journal("authorize in " + std::string(kAssistantWindow) + " " + url);
      webkit_web_view_load_uri(view, url.c_str());
      return;
    }
    return open_outside(app, received);
  }
  if (auto built = build_assistant_window(app, std::string(kAssistantWindow), url, origin); !built)
    open_outside(app, received);
}

}  // namespace

Expected<void, std::string> build_assistant_window(const AppHandle& app, std::string label, std::string url,
                                                   std::string origin) {
  std::lock_guard lock(order());
  if (!labels().take(label)) return unexpected(label_in_use_error(label));
  post_to_main([app, label = std::move(label), url = std::move(url), origin = std::move(origin)] {
    build_now(app, label, url, origin);
  });
  return {};
}

boost::asio::awaitable<Expected<void, std::string>> open_assistant_window(AppHandle app,
                                                                         std::optional<std::string> target) {
  const std::optional<std::string> usable = usable_target(target);
  const std::string server = configured_server(app);
  auto address = assistant_address(server, usable);
  if (!address) co_return unexpected(std::move(address).error());
  {
    std::lock_guard lock(order());
    if (labels().contains(kAssistantWindow)) {
      // The address is not changed, even when the configured server has changed since.
      post_to_main([app, usable] { bring_assistant_forward(app, usable); });
      co_return Expected<void, std::string>{};
    }
  }
  co_return build_assistant_window(app, std::string(kAssistantWindow), std::move(address->url),
                                   std::move(address->origin));
}

Expected<void, std::string> open_assistant_in_browser(const AppHandle& app) {
  const std::string address = browser_address(configured_server(app));
  journal_later(app, "opener " + address);
  return open_with_system_now(address);
}

boost::asio::awaitable<void> open_assistant_from_tray(AppHandle app) {
  auto opening = open_assistant_window(app, std::nullopt);
  const auto opened = co_await std::move(opening);
  if (opened) co_return;
  // Starting the browser may wait on the system: not on an executor thread.
  auto browser = rt::run_blocking([app] { return open_assistant_in_browser(app); });
  (void)co_await std::move(browser);
}

boost::asio::awaitable<void> open_authorization_page(AppHandle app, std::string url) {
  switch (authorization_route(url, configured_server(app))) {
    case AuthorizationRoute::nothing:
      journal_later(app, "authorize: nothing");
      co_return;
    case AuthorizationRoute::opener:
      open_outside(app, url);
      co_return;
    case AuthorizationRoute::window:
      break;
  }
  // The page the window shows is the address as checked, its fragment kept.
  auto checked = net::normalize_url(url);
  if (!checked) {
    open_outside(app, url);
    co_return;
  }
  post_to_main([app, url, checked = std::move(*checked), origin = net::origin_text(url)] {
    authorize_in_window(app, url, checked, origin);
  });
}

std::function<void(std::string)> authorization_opener(AppHandle app) {
  return [app](std::string url) {
    rt::spawn(rt::executor(), open_authorization_page(app, std::move(url)), "open the authorization page");
  };
}

boost::asio::awaitable<void> on_notification_click(AppHandle app, std::string link) {
  std::optional<std::string> target;
  if (!link.empty()) target = std::move(link);
  auto opening = open_assistant_window(std::move(app), std::move(target));
  (void)co_await std::move(opening);
}

}  // namespace tolvane::shell
