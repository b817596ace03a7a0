// The host bridge (see bridge.hpp): the page script, the native end of its calls, and the events.
//
// Each view with the bridge keeps, for its current page, the events that page listens for; a new
// page starts with none (the load is committed), so an event never reaches a page that did not ask
// for it through a checked call.
#include "shell/bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "shell/bridge_acl.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_thread.hpp"
#include "shell/windows.hpp"
#include "text/json.hpp"

namespace tolvane::shell {
namespace {

using nlohmann::json;

constexpr const char* kStateKey = "tolvane-host-bridge";

// The page's side. It keeps the page's listeners itself and tells the native side only which events
// it listens for; the object is frozen and cannot be replaced.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__HAND_HOST__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tolvaneBridge;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const textOf = (e) => (e instanceof Error ? e.message : String(e));

  // Raw bytes travel as a list of numbers beside the arguments, so the native side knows them for
  // what they are (the channel delivers a typed array as a plain object).
  function message(cmd, args) {
    if (args instanceof ArrayBuffer) return { cmd: String(cmd), raw: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { cmd: String(cmd), raw: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    // The arguments as JSON, as the native side reads them: members JSON has no place for (functions,
    // undefined) are left out, and what it cannot hold at all (a cycle) fails here, not on the way.
    const text = args === undefined ? "{}" : JSON.stringify(args);
    return { cmd: String(cmd), args: text === undefined ? null : JSON.parse(text) };
  }

  function invoke(cmd, args) {
    let sent;
    try {
      sent = post(message(cmd, args));
    } catch (e) {
      return Promise.reject(textOf(e));
    }
    return Promise.resolve(sent).catch((e) => { throw textOf(e); });
  }

  const listeners = new Map();
  let nextHandler = 1;
  function listen(event, cb) {
    if (typeof cb !== "function") return Promise.reject("listen needs a function");
    const name = String(event);
    const id = nextHandler++;
    listeners.set(id, { name, cb });
    const unlisten = () => {
      if (!listeners.delete(id)) return Promise.resolve();
      return invoke("event|unlisten", { event: name, handler: id }).then(() => undefined, () => undefined);
    };
    return invoke("event|listen", { event: name, handler: id }).then(() => unlisten, (e) => {
      listeners.delete(id);
      throw e;
    });
  }

  function deliver(event, text) {
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (e) {
      return;
    }
    for (const { name, cb } of Array.from(listeners.values())) {
      if (name !== event) continue;
      try {
        cb({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const dialog = Object.freeze({
    ask(message, options) {
      const o = options || {};
      return invoke("dialog|message", {
        message: String(message), title: o.title, kind: o.kind, okLabel: o.okLabel, cancelLabel: o.cancelLabel,
      });
    },
    open(options) {
      const o = options || {};
      return invoke("dialog|open", { title: o.title, directory: true, multiple: false });
    },
  });
  const host = { invoke, listen, dialog };
  Object.defineProperty(host, "__deliver", { value: deliver });
  Object.freeze(host);
  Object.defineProperty(window, "__HAND_HOST__", { value: host, enumerable: false, configurable: false, writable: false });
})();
)JS";

// The function the native side calls with an event; its two arguments are the event's name and text.
constexpr const char* kDeliverBody =
    "const h = window.__HAND_HOST__; if (h && typeof h.__deliver === 'function') h.__deliver(event, payload);";

struct ViewBridge {
  BridgeOptions options;
  WebKitWebView* view = nullptr;
  // The current page's listeners: event name -> handler ids.
  std::map<std::string, std::set<std::int64_t>, std::less<>> listening;
};

std::set<WebKitWebView*>& bridged_views() {
  static auto* views = new std::set<WebKitWebView*>;
  return *views;
}

// A call's answer, kept until it is given (a dialog answers later). The context makes the value.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread; the first answer counts.
  void answer(const CommandResult& result) {
    if (answered_.exchange(true)) return;
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
      return;
    }
    const std::string text = text::dump_compact(*result);
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    if (value == nullptr) value = jsc_value_new_null(context_);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

std::string string_or(const json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

GtkWindow* window_of(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

CommandResult invalid_args(std::string_view name) {
  std::string text = "invalid args for command ";
  text += name;
  return unexpected(std::move(text));
}

// The host operations this page uses; every other granted one answers kNotAvailable.
void run_host_operation(ViewBridge& bridge, const std::string& name, const CommandPayload& payload,
                        const std::shared_ptr<PendingReply>& reply) {
  const json* args = std::get_if<json>(&payload);
  if (args == nullptr || !args->is_object()) return reply->answer(invalid_args(name));

  if (name == "event|listen" || name == "event|unlisten") {
    auto event = args->find("event");
    auto handler = args->find("handler");
    if (event == args->end() || !event->is_string() || handler == args->end() || !handler->is_number_integer())
      return reply->answer(invalid_args(name));
    const auto id = handler->get<std::int64_t>();
    const auto& event_name = event->get_ref<const std::string&>();
    if (name == "event|listen") {
      bridge.listening[event_name].insert(id);
      return reply->answer(json(id));
    }
    auto it = bridge.listening.find(event_name);
    if (it != bridge.listening.end()) {
      it->second.erase(id);
      if (it->second.empty()) bridge.listening.erase(it);
    }
    return reply->answer(json(nullptr));
  }

  if (name == "dialog|message") {
    MessageDialogSpec spec;
    spec.text = string_or(*args, "message", "");
    spec.title = string_or(*args, "title", "");
    const std::string kind = string_or(*args, "kind", "info");
    spec.kind = kind == "warning" ? MessageKind::warning : kind == "error" ? MessageKind::error : MessageKind::info;
    spec.buttons = {string_or(*args, "okLabel", ok_label()), string_or(*args, "cancelLabel", cancel_label())};
    show_message_dialog(window_of(bridge.view), std::move(spec),
                        [reply](std::optional<int> button) { reply->answer(json(button == 0)); });
    return;
  }

  if (name == "dialog|open") {
    FolderDialogSpec spec;
    spec.title = string_or(*args, "title", "");
    show_folder_dialog(window_of(bridge.view), std::move(spec), [reply](std::optional<std::string> folder) {
      reply->answer(folder ? json(*folder) : json(nullptr));
    });
    return;
  }

  reply->answer(unexpected(std::string(kNotAvailable)));
}

// The payload of a call: raw bytes (the page script sends them as "raw", a list of byte values) stay
// bytes; anything else is read as the JSON the page sent.
std::optional<CommandPayload> read_payload(JSCValue* message) {
  JSCValue* raw = jsc_value_object_get_property(message, "raw");
  const bool has_raw = raw != nullptr && !jsc_value_is_undefined(raw);
  JSCValue* source = has_raw ? raw : jsc_value_object_get_property(message, "args");
  if (has_raw == false && raw != nullptr) g_object_unref(raw);
  std::optional<CommandPayload> out;
  if (source == nullptr || jsc_value_is_undefined(source)) {
    out = CommandPayload(json(nullptr));
  } else if (char* text = jsc_value_to_json(source, 0)) {  // none for what JSON cannot hold
    const std::string_view view(text);
    if (view.size() <= kBridgeArgsMaxBytes) {
      json parsed = text::parse_json(view);
      if (!has_raw) {
        if (!parsed.is_discarded()) out = CommandPayload(std::move(parsed));
      } else if (parsed.is_array()) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(parsed.size());
        bool valid = true;
        for (const auto& b : parsed) {
          valid = valid && b.is_number_unsigned() && b.get<std::uint64_t>() <= 255;
          if (!valid) break;
          bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        if (valid) out = CommandPayload(std::move(bytes));
      }
    }
    g_free(text);
  }
  if (source != nullptr) g_object_unref(source);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto* bridge = static_cast<ViewBridge*>(g_object_get_data(G_OBJECT(view), kStateKey));
  auto reply = std::make_shared<PendingReply>(raw_reply, jsc_value_get_context(message));
  if (bridge == nullptr || !jsc_value_is_object(message)) {
    reply->answer(unexpected(std::string("invalid bridge message")));
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  const bool named = cmd != nullptr && jsc_value_is_string(cmd);
  std::string name;
  if (named) {
    char* s = jsc_value_to_string(cmd);
    name = s != nullptr ? s : "";
    g_free(s);
  }
  if (cmd != nullptr) g_object_unref(cmd);
  if (!named) {
    reply->answer(unexpected(std::string("invalid bridge message")));
    return TRUE;
  }

  // Native facts only: the window the view is in, and the address the view shows now.
  const char* uri = webkit_web_view_get_uri(view);
  const BridgeCaller caller{window_label(window_of(view)), uri != nullptr && is_local_uri(uri)};
  const BridgeRoute route = route_bridge_call(bridge->options.grants, caller, name);
  if (route == BridgeRoute::refused) {
    reply->answer(unexpected(acl_refusal(name)));
    return TRUE;
  }

  std::optional<CommandPayload> payload = read_payload(message);
  if (!payload) {
    reply->answer(invalid_args(name));
    return TRUE;
  }

  if (route == BridgeRoute::host_operation) {
    run_host_operation(*bridge, name, *payload, reply);
    return TRUE;
  }
  // The command may answer on any thread; the page gets the answer on this one.
  CommandReply answer = [reply](CommandResult result) {
    run_on_main([reply, result = std::move(result)] { reply->answer(result); });
  };
  invoke_handler(bridge->options.commands, bridge->options.app, name, *payload, std::move(answer));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // A new page: it listens for nothing until it asks.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto* bridge = static_cast<ViewBridge*>(g_object_get_data(G_OBJECT(view), kStateKey))) bridge->listening.clear();
}

}  // namespace

void install_host_bridge(WebKitWebView* view, BridgeOptions options) {
  auto* bridge = new ViewBridge{std::move(options), view, {}};
  g_object_set_data_full(G_OBJECT(view), kStateKey, bridge, [](gpointer p) {
    auto* b = static_cast<ViewBridge*>(p);
    bridged_views().erase(b->view);
    delete b;
  });
  bridged_views().insert(view);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(kBridgeHandler);
  const std::string signal = "script-message-with-reply-received::" + handler;
  // Disconnected when the view goes, even if something else keeps the content manager.
  g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_message), view, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

Expected<void, std::string> emit_to_pages(std::string_view event, std::string payload_json) {
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) ||
      !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
    return unexpected(std::string("an event's text is not UTF-8"));
  for (WebKitWebView* view : bridged_views()) {
    auto* bridge = static_cast<ViewBridge*>(g_object_get_data(G_OBJECT(view), kStateKey));
    if (bridge == nullptr || bridge->listening.find(event) == bridge->listening.end()) continue;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "event", g_variant_new_take_string(g_strndup(event.data(), event.size())));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload_json.c_str()));
    // The reply is not awaited: a page that is gone or busy loses the event, as the pump allows.
    webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
  return {};
}

}  // namespace tolvane::shell
