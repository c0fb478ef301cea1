#include "desktop/page_view.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <memory>

#include "assets/asset_server.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/native_dialogs.hpp"
#include "platform/desktop_notify.hpp"
#include "platform/file_scope.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"

namespace corvalen::desktop {
namespace {

constexpr const char* kTarget = "corvalen::desktop::page";

// Either JSON type, printed as it is (no conversion: that would copy the whole value first).
template <typename Json>
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool on_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(kAppOrigin);
}

const assets::PolicySources& policy_sources() {
  static const assets::PolicySources sources = assets::default_policy_sources();
  return sources;
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string bytes, const std::string& mime,
                       SoupMessageHeaders* headers) {
  auto* body = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(body->data(), body->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Every request of the app scheme is answered from the embedded front end, with the policy header
// on HTML. Requests of other hosts on the scheme are refused: only corvalen://app/ is the page.
void serve_app_request(WebKitURISchemeRequest* request, gpointer) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "/";
  if (uri) g_uri_unref(uri);
  if (host != "app") {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host %s", host.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

  auto r = assets::serve_asset(path, policy_sources());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace what set_content_type gave, so they carry the type too.
  soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (r.csp) soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
  finish_with_bytes(request, r.status, std::move(r.body), r.mime, headers);
}

// "asset://localhost/<path>": a local file for the page to show (previews, avatars), only inside
// the file scope. The file is read on a worker; the request is finished on the main loop.
void serve_local_file(WebKitURISchemeRequest* request, gpointer) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  // The page writes the absolute path after "localhost/", so a Linux path arrives as "//home/...".
  if (path.starts_with("//")) path.erase(0, 1);
  if (host != "localhost" || path.empty()) {
    finish_with_error(request, "unknown asset address");
    return;
  }
  g_object_ref(request);
  runtime::global_pool().post([request, path] {
    auto bytes = platform::read_scoped_file(path);
    run_on_main_thread([request, path, bytes = std::move(bytes)]() mutable {
      if (bytes) {
        std::string mime = assets::mime_type_for(path, *bytes);
        finish_with_bytes(request, 200, std::move(*bytes), mime, nullptr);
      } else {
        finish_with_error(request, bytes.error());
      }
      g_object_unref(request);
    });
  });
}

// The scheme is registered once per web context (the default one and each profile's own).
void register_app_scheme(WebKitWebContext* context) {
  static GQuark registered = g_quark_from_static_string("corvalen-app-scheme");
  if (g_object_get_qdata(G_OBJECT(context), registered)) return;
  g_object_set_qdata(G_OBJECT(context), registered, GINT_TO_POINTER(1));
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve_app_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", &serve_local_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, so that module scripts (loaded in CORS mode) run from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
}

WebKitWebContext* context_for(const MainWindowOptions& options) {
  if (!options.profile_dir) {
    WebKitWebContext* context = webkit_web_context_get_default();
    register_app_scheme(context);
    return context;
  }
  std::string data = (*options.profile_dir / "data").string();
  std::string cache = (*options.profile_dir / "cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
      nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_app_scheme(context);
  return context;
}

struct MessageTarget {
  PageMessageHandler handler;
  WebKitWebView* view;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  if (!on_app_origin(target->view)) {
    const char* uri = webkit_web_view_get_uri(target->view);
    log::warn(kTarget, "[IPC] 已拒绝来自应用以外页面的调用: {}", uri ? uri : "");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    log::warn(kTarget, "[IPC] 已忽略非文本消息");
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  target->handler(target->view, std::move(message));
}

// Web, mail and telephone addresses within the scope of opening with the system go to the
// system's handler; anything else is dropped.
void open_link_with_system(WebKitWebView* view, std::string_view uri) {
  bool system_link = uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
                     uri.starts_with("tel:");
  if (!system_link || !assets::is_openable_with_system(uri)) return;
  std::string address(uri);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, address.c_str(),
                              GDK_CURRENT_TIME, &error)) {
    log::warn(kTarget, "无法用系统程序打开 {}: {}", address, error ? error->message : "");
    g_clear_error(&error);
  }
}

// Links that leave the page in a new window ("_blank") open with the system's handler instead.
GtkWidget* on_create_window(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri) open_link_with_system(view, uri);
  return nullptr;
}

// What a document of the window may be: the page itself, or a blank, blob or data document that it
// made itself (a download of generated bytes goes through such a navigation too).
bool stays_in_page(std::string_view uri) {
  return uri.starts_with(kAppOrigin) || uri.starts_with("about:") || uri.starts_with("blob:") ||
         uri.starts_with("data:");
}

// The window never shows a document from elsewhere: such a document would run beside the IPC
// channel, and while it navigated back to the app origin its messages would pass as the page's.
// A plain link or a script that leaves the page is therefore not followed; web, mail and telephone
// addresses open with the system's handler, as "_blank" links do.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && stays_in_page(uri)) return FALSE;
  log::warn(kTarget, "[导航] 已阻止离开应用页面: {}", uri ? uri : "");
  if (uri) open_link_with_system(view, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's alert and confirm are native message boxes over the window; the page waits for the
// answer as it would for the browser's own. Prompts and leave-page questions keep WebKit's.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* window = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  const char* title = window ? gtk_window_get_title(window) : nullptr;
  DialogRequest request{title ? title : "", webkit_script_dialog_get_message(dialog), "确定", std::nullopt,
                        DialogRequest::Kind::Info};
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) request.cancel_label = "取消";
  if (auto injected = injected_answer(request)) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, *injected);
    return TRUE;
  }
  // Kept until the box is answered; closing it hands the answer to the page.
  webkit_script_dialog_ref(dialog);
  show_message_box(window, request, [dialog, type](bool accepted) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

// The page's own Notification: the page may post, and each notification is shown as a desktop
// notification of the application (as the shell's "notification|notify" does). Other permission
// requests (camera, location, ...) are refused.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
  std::string title = webkit_notification_get_title(notification) ? webkit_notification_get_title(notification) : "";
  std::string body = webkit_notification_get_body(notification) ? webkit_notification_get_body(notification) : "";
  log::info(kTarget, "[通知] 页面通知转为桌面通知: {}", title);
  runtime::global_pool().post([title, body] { platform::show_desktop_notification(title, body); });
  return TRUE;
}

}  // namespace

WebKitWebView* create_page_view(const MainWindowOptions& options, PageMessageHandler on_message) {
  WebKitWebContext* context = context_for(options);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options.init_script) {
    WebKitUserScript* script =
        webkit_user_script_new(options.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  if (options.profile_dir) g_object_unref(context);  // the view holds its own context

  auto* target = new MessageTarget{std::move(on_message), view};
  g_signal_connect_data(content, "script-message-received::corvalen", G_CALLBACK(&on_script_message), target,
                        [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, "corvalen");
  g_object_unref(content);  // the view holds it
  g_signal_connect(view, "create", G_CALLBACK(&on_create_window), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&on_script_dialog), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission_request), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(&on_show_notification), nullptr);
  return view;
}

void load_app_page(WebKitWebView* view, std::string_view url) {
  std::string_view rel = url;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  std::string address = std::string(kAppOrigin) + std::string(rel);
  webkit_web_view_load_uri(view, address.c_str());
}

namespace {

using ScriptDone = std::function<void(std::optional<std::string>)>;
using ScriptFinish = JSCValue* (*)(WebKitWebView*, GAsyncResult*, GError**);

// Hands the value of a finished script to `done`: its string form, or its JSON text when `as_json`.
template <ScriptFinish finish, bool as_json>
void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    log::warn(kTarget, "页面脚本失败: {}", error ? error->message : "");
    g_clear_error(&error);
    (*done)(std::nullopt);
    return;
  }
  char* text = as_json ? jsc_value_to_json(value, 0) : jsc_value_to_string(value);
  std::optional<std::string> out = text ? std::optional<std::string>(text) : std::nullopt;
  g_free(text);
  g_object_unref(value);
  (*done)(out);
}

}  // namespace

void run_page_script(WebKitWebView* view, const std::string& script, ScriptDone done) {
  if (!done) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &on_script_finished<&webkit_web_view_evaluate_javascript_finish, false>,
                                      new ScriptDone(std::move(done)));
}

void run_page_async_function(WebKitWebView* view, const std::string& body, ScriptDone done) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      &on_script_finished<&webkit_web_view_call_async_javascript_function_finish, true>, new ScriptDone(std::move(done)));
}

std::vector<std::string> reply_scripts(const nlohmann::json& id, const Reply& reply) {
  const std::string id_text = dump(id);
  auto final_script = [&](const std::string& value) {
    return "window.__corvalenReply ? (window.__corvalenReply(" + id_text + ", " + (reply.ok ? "true" : "false") +
           ", " + value + "), true) : false";
  };
  const std::string* text = reply.value.is_string() ? reply.value.get_ptr<const std::string*>() : nullptr;
  if (!text || text->size() <= kReplyPartBytes) return {final_script(dump(reply.value))};
  std::vector<std::string> scripts;
  scripts.reserve(text->size() / kReplyPartBytes + 2);
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = std::min(text->size(), at + kReplyPartBytes);
    // A part never ends inside a UTF-8 sequence.
    while (end < text->size() && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) ++end;
    scripts.push_back("window.__corvalenReplyPart && window.__corvalenReplyPart(" + id_text + ", " +
                      dump(nlohmann::json(text->substr(at, end - at))) + ")");
    at = end;
  }
  scripts.push_back(final_script("window.__corvalenTakeReplyParts(" + id_text + ")"));
  return scripts;
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__corvalenEvent && window.__corvalenEvent(" + dump(nlohmann::json(std::string(event))) + ", " +
         dump(payload) + ")";
}

void save_page_snapshot(WebKitWebView* view, const std::string& png_path, std::function<void(bool)> done) {
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool ok = false;
        if (surface) {
          ok = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        } else {
          log::warn(kTarget, "页面截图失败: {}", error ? error->message : "");
          g_clear_error(&error);
        }
        job->done(ok);
      },
      new Job{png_path, std::move(done)});
}

}  // namespace corvalen::desktop
