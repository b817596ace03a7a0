// The settings window: a GtkWindow holding a WebKitWebView on a web context of its own, which
// serves the program's page table on the local scheme and refuses everything else.
//
// The web context is ephemeral (no data store on disk) and is the only one with the scheme, so no
// other window (the assistant windows show a remote site) can reach the local pages or their policy.
// Each response is decompressed anew from the table; HTML responses carry the content security
// policy as a header, which WebKit enforces for custom schemes as it does for HTTP.
#include "shell/windows.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvane::shell {
namespace {

constexpr const char* kStateKey = "tolvane-settings-window";

struct SchemeState {
  manifest::PageAssetTable table;
  std::string csp;
};

struct WindowState {
  std::function<bool(WebKitNavigationAction*, bool)> opener;
};

template <typename T>
void delete_as(gpointer p) {
  delete static_cast<T*>(p);
}

// A path the table does not hold (or a request for another host) gets an empty 404 rather than
// WebKit's error page, which would show the address: the settings page never asks for one.
void finish_not_found(WebKitURISchemeRequest* request) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, SOUP_STATUS_NOT_FOUND, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const SchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || path == nullptr || !is_local_uri(uri)) return finish_not_found(request);
  std::string key = path;
  if (key.empty() || key.front() != '/') key.insert(0, 1, '/');
  auto plain = state->table.lookup_asset(key);
  if (!plain) return finish_not_found(request);

  const auto size = static_cast<gint64>(plain->size());
  auto* owned = new std::vector<std::uint8_t>(std::move(*plain));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), delete_as<std::vector<std::uint8_t>>, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string type(manifest::content_type_for(key));
  webkit_uri_scheme_response_set_status(response, SOUP_STATUS_OK, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (type.starts_with("text/html")) {
    const auto hashes = state->table.page_hashes(key);
    const std::string policy = manifest::page_policy(state->csp, hashes);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// One handler decides every request of the window: the opener's rule first (links it hands to the
// system), then only navigations to the local scheme run. New windows, other schemes and hosts, and
// responses from anywhere else are refused; the page stays where it is.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const auto* state = static_cast<const WindowState*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (state->opener && state->opener(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_local_uri(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
      // A response the view cannot show would become a download.
      if (uri != nullptr && is_local_uri(uri) && webkit_response_policy_decision_is_mime_type_supported(response_decision))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

// The settings page saves nothing; a download (an <a download> link) would write to the disk.
void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

WebKitWebContext* make_context(const manifest::AppManifest& manifest) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page,
                                         new SchemeState{manifest.assets, std::string(manifest.config.security.csp)},
                                         delete_as<SchemeState>);
  // Secure, so the pages are a secure context like https ones (no mixed-content downgrade).
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(cancel_download), nullptr);
  return context;
}

WebKitSettings* make_settings(const manifest::WindowSpec& spec, const SettingsWindowOptions& options) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
  webkit_settings_set_enable_javascript(settings, spec.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, std::string(*spec.user_agent).c_str());
  return settings;
}

GdkPixbuf* icon_pixbuf(const manifest::DefaultIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{4} * icon.width * icon.height) return nullptr;
  // The pixels stay in the program's read-only data; the pixbuf only points at them.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

int points(double v) { return static_cast<int>(std::lround(v)); }

// The window spec's settings that GTK 3 on X11 can express. Minimise and maximise buttons, the
// shadow, transparency and capture protection have no per-window switch there and keep GTK's own.
void apply_spec(GtkWindow* window, const manifest::WindowSpec& spec) {
  const std::string title(spec.title), label(spec.label);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_role(window, label.c_str());
  gtk_window_set_default_size(window, points(spec.width), points(spec.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (spec.min_width || spec.min_height) {
    geometry.min_width = points(spec.min_width.value_or(0));
    geometry.min_height = points(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    geometry.max_width = spec.max_width ? points(*spec.max_width) : G_MAXSHORT;
    geometry.max_height = spec.max_height ? points(*spec.max_height) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (spec.center)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  else if (spec.x && spec.y)
    gtk_window_move(window, points(*spec.x), points(*spec.y));
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_deletable(window, spec.closable);
  gtk_window_set_accept_focus(window, spec.focus);
  gtk_window_set_focus_on_map(window, spec.focus);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_keep_below(window, spec.always_on_bottom);
  if (spec.visible_on_all_workspaces) gtk_window_stick(window);
  if (spec.maximized) gtk_window_maximize(window);
  if (spec.fullscreen) gtk_window_fullscreen(window);
}

}  // namespace

bool is_local_uri(std::string_view uri) {
  const std::string text(uri);
  if (text.size() != std::strlen(text.c_str())) return false;  // a NUL inside
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);  // always lower case
  const char* host = g_uri_get_host(parsed);
  const bool local = scheme != nullptr && scheme == std::string_view(kLocalScheme) && host != nullptr &&
                     host == std::string_view(kLocalHost) && g_uri_get_port(parsed) == -1 &&
                     g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return local;
}

SettingsWindow make_settings_window(const manifest::AppManifest& manifest, SettingsWindowOptions options) {
  const manifest::WindowSpec* spec = manifest::find_window(manifest.config, "main");
  if (spec == nullptr) return {};

  WebKitWebContext* context = make_context(manifest);
  WebKitSettings* settings = make_settings(*spec, options);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);

  auto* state = new WindowState{std::move(options.opener)};
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, delete_as<WindowState>);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), state);
  if (!spec->drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view));

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  apply_spec(window, *spec);
  if (GdkPixbuf* icon = icon_pixbuf(manifest.icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (spec->visible) gtk_widget_show(GTK_WIDGET(window));

  if (options.prepare) options.prepare(view);
  const std::string uri = std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/" + std::string(spec->url);
  webkit_web_view_load_uri(view, uri.c_str());
  return {window, view};
}

std::string_view window_label(GtkWindow* window) {
  const char* role = window != nullptr ? gtk_window_get_role(window) : nullptr;
  return role != nullptr ? std::string_view(role) : std::string_view{};
}

}  // namespace tolvane::shell
