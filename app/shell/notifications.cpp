// Desktop notifications (see notifications.hpp). Everything here runs on the main thread, on the
// default main context: the D-Bus calls are asynchronous and their answers, like the server's
// signals, arrive there in the order the bus delivers them.
#include "shell/notifications.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "shell/assistant_window.hpp"
#include "shell/main_thread.hpp"
#include "shell/notification_request.hpp"

namespace tolvane::shell {
namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that does not answer within this long counts as failed, in milliseconds.
constexpr int kCallTimeoutMs = 25'000;

using SharedSlot = std::shared_ptr<std::optional<ClickWaitSlot>>;

void release(const SharedSlot& slot) {
  if (slot && *slot) (*slot)->release();
}

// One notification on its way.
struct Pending {
  AppHandle app;
  std::string title;
  std::string body;
  std::string link;
  SharedSlot slot;  // empty when it may not wait
};

// One notification waiting for the user's answer, known by the server that showed it and its id.
struct Waiting {
  std::string owner;
  guint32 id = 0;
  AppHandle app;
  std::string link;
  SharedSlot slot;
};

class Center {
 public:
  // Made by the first notification, with that notification's application handle.
  static Center& get(const AppHandle& app) {
    static auto* center = new Center(app);  // for the life of the process
    return *center;
  }

  void show(std::shared_ptr<Pending> p) {
    if (bus_ == nullptr) return release(p->slot);
    auto* held = new std::shared_ptr<Pending>(std::move(p));
    g_dbus_connection_call(bus_, kServer, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_capabilities, held);
  }

 private:
  explicit Center(AppHandle app) : app_(std::move(app)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    g_dbus_connection_signal_subscribe(bus_, kServer, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_signal, this, nullptr);
    g_bus_watch_name_on_connection(bus_, kServer, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished, this,
                                   nullptr);
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
    std::vector<std::string> capabilities;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
      GVariantIter* iter = nullptr;
      const gchar* cap = nullptr;
      g_variant_get(reply, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &cap)) capabilities.emplace_back(cap);
      g_variant_iter_free(iter);
      g_variant_unref(reply);
    }
    auto p = std::move(*held);
    get(p->app).notify(std::move(p), capabilities);
  }

  void notify(std::shared_ptr<Pending> p, const std::vector<std::string>& capabilities) {
    const bool may_wait = p->slot && *p->slot;
    const NotificationRequest r = notification_request(p->title, p->body, p->app->manifest().config.identifier, may_wait,
                                                       capabilities);
    // A server without actions never reports a click: nothing to wait for.
    if (r.actions.empty()) {
      release(p->slot);
      p->slot.reset();
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& a : r.actions) g_variant_builder_add(&actions, "s", a.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(r.desktop_entry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(r.suppress_sound));
    GDBusMessage* message = g_dbus_message_new_method_call(kServer, kPath, kInterface, "Notify");
    g_dbus_message_set_body(message, g_variant_new("(susssasa{sv}i)", r.app_name.c_str(), 0u, "", r.summary.c_str(),
                                                   r.body.c_str(), &actions, &hints, kNotificationTimeout));
    // The whole reply, not only its body: its sender is the server the id belongs to.
    g_dbus_connection_send_message_with_reply(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                              nullptr, on_notified, new std::shared_ptr<Pending>(std::move(p)));
    g_object_unref(message);
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
    auto p = std::move(*held);
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, nullptr);
    std::optional<guint32> id;
    std::string sender;
    if (reply != nullptr && g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      GVariant* body = g_dbus_message_get_body(reply);
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        guint32 value = 0;
        g_variant_get(body, "(u)", &value);
        id = value;
      }
      if (const char* s = g_dbus_message_get_sender(reply)) sender = s;
    }
    if (reply != nullptr) g_object_unref(reply);
    if (!p->slot) return;
    Center& center = get(p->app);
    // Failed, or shown by a server that has gone since: no answer will come.
    if (!id || sender.empty() || sender != center.owner_) return release(p->slot);
    center.waiting_.push_back(Waiting{sender, *id, p->app, p->link, p->slot});
  }

  // The waits of `owner`'s notification `id`, taken out.
  std::vector<Waiting> take(const std::string& owner, guint32 id) {
    std::vector<Waiting> out;
    auto split = std::stable_partition(waiting_.begin(), waiting_.end(),
                                       [&](const Waiting& w) { return !(w.owner == owner && w.id == id); });
    std::move(split, waiting_.end(), std::back_inserter(out));
    waiting_.erase(split, waiting_.end());
    return out;
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer data) {
    auto* center = static_cast<Center*>(data);
    if (sender == nullptr) return;
    const std::string_view name = member;
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      // Only a click on the notification itself opens anything.
      if (action == nullptr || action != kDefaultAction) return;
      for (auto& w : center->take(sender, id)) {
        release(w.slot);
        w.app->journal("notification click " + w.link);
        rt::spawn(rt::executor(), on_notification_click(w.app, w.link), "notification click");
      }
    } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      for (auto& w : center->take(sender, id)) {
        release(w.slot);
        w.app->journal("notification closed " + std::to_string(id));
      }
    }
  }

  // A server that went away (or another took its name) answers none of its notifications.
  void forget_all_but(const std::string& owner) {
    auto split = std::stable_partition(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.owner == owner; });
    std::vector<Waiting> gone;
    std::move(split, waiting_.end(), std::back_inserter(gone));
    waiting_.erase(split, waiting_.end());
    for (auto& w : gone) release(w.slot);
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* center = static_cast<Center*>(data);
    center->owner_ = owner != nullptr ? owner : "";
    center->forget_all_but(center->owner_);
    center->app_->journal("notification server " + center->owner_);
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* center = static_cast<Center*>(data);
    center->owner_.clear();
    center->forget_all_but({});
    center->app_->journal("notification server gone");
  }

  AppHandle app_;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;  // the server's unique name; empty while none owns the name
  std::vector<Waiting> waiting_;
};

}  // namespace

void start_notification(const AppHandle& app, std::string title, std::string body, std::string link,
                        std::optional<ClickWaitSlot> slot) {
  auto p = std::make_shared<Pending>();
  p->app = app;
  p->title = std::move(title);
  p->body = std::move(body);
  p->link = std::move(link);
  if (slot) p->slot = std::make_shared<std::optional<ClickWaitSlot>>(std::move(slot));
  post_to_main([p = std::move(p)]() mutable {
    Center& center = Center::get(p->app);
    center.show(std::move(p));
  });
}

}  // namespace tolvane::shell
