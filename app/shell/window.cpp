// The GTK window and its WebKit view. Everything here runs on the main thread; replies and
// events from other threads come back through the main context.
#include "app/shell/window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/dispatch.h"
#include "app/shell/drag.h"
#include "app/shell/shell_rules.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/os/shell.h"

namespace kv::shell {

// Shows the page in one GTK window with a WebKit view and answers its kv requests.
// run_window_shell fills the Shell, installs the host functions and runs the application;
// on_activate then builds window and view and loads the page. A request enters at on_kv_request,
// goes to serve_ipc, serve_shell_service or the assets, and is answered through respond. Command
// replies and events are brought to the main thread by post_to_main. Signal handlers get the Shell
// as their data pointer, while the event and drag functions reach it through g_shell, so that must
// be set before they run.
std::string_view shell_resource(std::string_view name);  // generated from the shell's files

namespace {

struct Shell {
  AppState* state = nullptr;
  ShellOptions opts;
  std::string dev_origin;  // origin of the development server, when the page comes from one
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // An owned copy of the newest button press, kept because a drag must name the press that began
  // it. Null until the first press.
  GdkEvent* last_press = nullptr;
  // True from the commit of a load until the next load starts or the page's process ends; events
  // sent while it is false are dropped.
  bool page_live = false;
  bool first_call_logged = false;
  bool setup_done = false;
};

// The one shell of the process; touched on the main thread only.
Shell* g_shell = nullptr;

// Runs fn on the main context. Called on the thread that owns that context, fn runs before this
// function returns; from other threads it is queued, so a caller must not count on either order.
void post_to_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        // Takes the heap copy back, so it is freed once fn has run; G_SOURCE_REMOVE keeps a queued
        // call from running twice.
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      f);
}

// ---- answers to the page ----

// The page of a development server calls from its own origin: only that origin is let in.
void allow_dev_origin(WebKitURISchemeRequest* req, SoupMessageHeaders* out) {
  if (!g_shell || g_shell->dev_origin.empty()) return;
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  // The comparison is exact, port included. Without the headers below, the web engine withholds
  // the answer from a page on another origin.
  if (!origin || g_shell->dev_origin != origin) return;
  soup_message_headers_append(out, "Access-Control-Allow-Origin", origin);
  soup_message_headers_append(out, "Vary", "Origin");
  soup_message_headers_append(out, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_append(out, "Access-Control-Allow-Headers", "Content-Type");
}

void respond(WebKitURISchemeRequest* req, guint status, const char* mime, const void* data,
             size_t size) {
  // g_bytes_new copies the data, so the caller's buffer may go away as soon as this returns, even
  // though WebKit reads the stream later.
  GBytes* bytes = g_bytes_new(data, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_set_content_type(headers, mime, nullptr);
  allow_dev_origin(req, headers);
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The finished request holds what it still needs; these calls drop only the references made
  // here.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_text(WebKitURISchemeRequest* req, guint status, const std::string& text) {
  respond(req, status, "text/plain; charset=utf-8", text.data(), text.size());
}

void respond_json(WebKitURISchemeRequest* req, const std::string& text) {
  respond(req, 200, "application/json", text.data(), text.size());
}

// A command's failure reaches the page as status 400 with the message as plain text, so the page
// can tell it from a result by the status alone.
void respond_outcome(WebKitURISchemeRequest* req, const Outcome& o) {
  switch (o.kind) {
    case Outcome::Json:
      respond_json(req, o.text);
      break;
    case Outcome::Raw:
      respond(req, 200, "application/octet-stream", o.bytes.data(), o.bytes.size());
      break;
    case Outcome::Error:
      respond_text(req, 400, o.text);
      break;
  }
}

// Reads no further than one byte past the decoder's limit, which then refuses the body.
std::string read_body(WebKitURISchemeRequest* req) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return body;
  char buf[16384];
  // The size is tested before each read, so a body of exactly kMaxRequestBytes gets one more read,
  // which shows whether anything follows. That read may add up to 16384 bytes.
  while (body.size() <= kMaxRequestBytes) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    // The end of the stream (0) and a read error (-1) both stop here, and the caller gets what was
    // read so far.
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

// ---- commands ----

void serve_ipc(Shell* sh, WebKitURISchemeRequest* req, const std::string& name) {
  std::string body = read_body(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  // A missing content type is passed on as an empty string; the decoder decides whether the body
  // is acceptable, and its error text goes back to the page.
  auto payload = decode_request(name, type ? type : "", body);
  if (!payload) return respond_text(req, 400, payload.error());
  if (!sh->first_call_logged) {
    sh->first_call_logged = true;
    log_line("ipc", "first command from the page: " + lossy_utf8(name));
  }
  // The reply can come long after this function has returned, so the request is kept alive by a
  // reference that the reply drops once it has answered.
  g_object_ref(req);
  bool handled = invoke(*sh->state, name, std::move(*payload), [req](Outcome o) {
    // The callback may run on a command thread, while WebKit objects belong to the main thread:
    // the answer and the release of the reference both happen there.
    post_to_main([req, o = std::move(o)] {
      respond_outcome(req, o);
      g_object_unref(req);
    });
  });
  // No command took the call, so the page is told here and the reference meant for the reply is
  // dropped.
  if (!handled) {
    respond_text(req, 400, not_found_text(name));
    g_object_unref(req);
  }
}

// ---- the shell's own services: dialogs, theme, zoom ----

struct DialogCall {
  WebKitURISchemeRequest* req;
  GtkFileChooserNative* dialog;
  bool multiple;
};

// Builds the page's answer: an array of paths when several may be chosen, else one path, or null
// if the chooser has no file name. File names are bytes that need not be UTF-8, hence the lossy
// conversion before they enter JSON.
json chosen_json(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    if (!f) return nullptr;
    json j = lossy_utf8(f);
    g_free(f);
    return j;
  }
  json arr = json::array();
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = list; l; l = l->next) {
    arr.push_back(lossy_utf8(static_cast<const char*>(l->data)));
    // GTK hands over both the names and the list: the names are freed one by one here, the list
    // cells after the loop.
    g_free(l->data);
  }
  g_slist_free(list);
  return arr;
}

void on_dialog_response(GtkNativeDialog* dlg, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  // Cancelling or closing the dialog is no error: the page gets null with status 200.
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) answer = chosen_json(GTK_FILE_CHOOSER(dlg), call->multiple);
  respond_json(call->req, dump_compact(answer));
  g_object_unref(call->req);
  // A native dialog is a plain object, not a widget owned by its parent window, so the reference
  // from its creation must be dropped here.
  g_object_unref(call->dialog);
}

// Reads an optional text field; a missing key, a value that is no string, or arguments that are no
// object all give the fallback.
std::string text_or(const json& o, const char* key, const std::string& fallback) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
  return fallback;
}

void open_dialog(Shell* sh, WebKitURISchemeRequest* req, const json& o) {
  bool directory = o.is_object() && o.value("directory", false);
  bool multiple = o.is_object() && o.value("multiple", false);
  std::string title = text_or(o, "title", "");
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(sh->window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  // Showing the dialog does not wait for the user. The request must outlive this function until
  // on_dialog_response answers it.
  g_object_ref(req);
  g_signal_connect(dlg, "response", G_CALLBACK(on_dialog_response),
                   (new DialogCall{req, dlg, multiple}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

void save_dialog(Shell* sh, WebKitURISchemeRequest* req, const json& o) {
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      nullptr, GTK_WINDOW(sh->window), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string proposed = text_or(o, "defaultPath", "");
  if (!proposed.empty()) {
    // GTK takes folder and name separately, so an absolute proposal is split at its last slash:
    // "/tmp/a.txt" proposes the name "a.txt". Anything else is used whole as the name, in the
    // folder GTK picks.
    if (proposed.front() == '/') {
      std::string folder = os::parent_folder(proposed);
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      gtk_file_chooser_set_current_name(chooser, proposed.substr(proposed.rfind('/') + 1).c_str());
    } else {
      gtk_file_chooser_set_current_name(chooser, proposed.c_str());
    }
  }
  if (o.is_object() && o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_or(f, "name", "").c_str());
      // Extensions come without the dot: "png" becomes the pattern "*.png". Entries that are not
      // strings are skipped.
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  g_object_ref(req);
  g_signal_connect(dlg, "response", G_CALLBACK(on_dialog_response),
                   (new DialogCall{req, dlg, false}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

// Unlike commands, these services run directly on the main thread. The body is decoded before the
// service name is looked at, so a malformed body is refused even for a service that ignores its
// arguments.
void serve_shell_service(Shell* sh, WebKitURISchemeRequest* req, std::string_view service) {
  auto decoded = decode_json_body(read_body(req));
  if (!decoded)
    return respond_text(req, 400,
                        "invalid arguments for " + lossy_utf8(service) + ": " + decoded.error());
  const json& o = *decoded;
  if (service == "open_dialog") return open_dialog(sh, req, o);
  if (service == "save_dialog") return save_dialog(sh, req, o);
  if (service == "set_theme") {
    // One window's title bar cannot be themed, and the app-wide dark preference would flip
    // the page's own colour-scheme query: the page themes itself.
    return respond_json(req, "null");
  }
  if (service == "set_zoom") {
    // A missing or non-numeric factor becomes 0, which the check below refuses together with
    // negative and non-finite values. A factor of 1.5 shows the page at 150 %.
    double factor = o.is_object() && o.contains("factor") && o["factor"].is_number()
                        ? o["factor"].get<double>()
                        : 0;
    if (!std::isfinite(factor) || factor <= 0) return respond_text(req, 400, "invalid zoom factor");
    webkit_web_view_set_zoom_level(sh->view, factor);
    return respond_json(req, "null");
  }
  respond_text(req, 400, "unknown shell service " + lossy_utf8(service));
}

// ---- the kv scheme ----

void on_kv_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path_c = webkit_uri_scheme_request_get_path(req);
  const char* method_c = webkit_uri_scheme_request_get_http_method(req);
  std::string_view method = method_c ? method_c : "GET";
  std::string path = path_c ? path_c : "";
  // Only our own view on our own origin speaks to the core.
  if (!uri || !navigation_allowed(uri) || webkit_uri_scheme_request_get_web_view(req) != sh->view) {
    // A foreign caller gets the same answer as a wrong path and learns nothing about the commands.
    return respond_text(req, 404, "not found");
  }
  // A page on the development origin sends this before a POST that needs permission. The
  // permission itself is in the headers that respond adds through allow_dev_origin, so the body
  // stays empty.
  if (method == "OPTIONS")
    return respond(req, 204, "text/plain", "", 0);  // a cross-origin preflight
  constexpr std::string_view ipc = "/__ipc/", svc = "/__shell/";
  if (path.starts_with(ipc)) {
    if (method != "POST") return respond_text(req, 405, "commands are sent with POST");
    // The prefix is cut off first and the rest decoded, so "/__ipc/a%20b" calls the command "a b".
    return serve_ipc(sh, req, percent_decode(std::string_view(path).substr(ipc.size())));
  }
  if (path.starts_with(svc)) {
    if (method != "POST") return respond_text(req, 405, "shell services are called with POST");
    return serve_shell_service(sh, req, std::string_view(path).substr(svc.size()));
  }
  // Assets come last: a file whose path began with one of the two prefixes above could not be
  // reached.
  if (auto asset = find_asset(sh->opts.assets, path)) {
    return respond(req, 200, asset->mime.c_str(), asset->bytes.data(), asset->bytes.size());
  }
  respond_text(req, 404, "not found");
}

// ---- view signals ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about a response, are left to WebKit. The cast below is valid
  // just for the two navigation types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new-window request is refused even for the program's own page, and so is a navigation
  // without an address. With no development server dev_origin is empty, and on_origin then matches
  // nothing.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (navigation_allowed(uri) || (g_shell && on_origin(uri, g_shell->dev_origin))))
    return FALSE;
  log_line("window", std::string("navigation refused: ") + lossy_utf8(uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit that the decision has been made here; FALSE would hand it to the default
  // handling.
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the program has one window
}

// TRUE suppresses WebKit's context menu, so it appears only in builds without NDEBUG, where the
// developer tools are enabled too.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
#ifdef NDEBUG
  return TRUE;
#else
  return FALSE;
#endif
}

// The page's alert and confirm appear as the desktop's own message boxes over the window.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and leave-page questions keep WebKit's own dialogs.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's text is passed as an argument to "%s", because GTK treats this parameter as a
  // printf format and a percent sign in the message would be misread.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(sh->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "Korvantel");
  // The reference lets the answer come after this handler has returned. The page's script stays
  // blocked until the response handler closes the dialog.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(
      box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer d) {
        auto* dialog = static_cast<WebKitScriptDialog*>(d);
        // Setting the result is valid for a confirm only. Every response but OK counts as a
        // refusal, so closing the box or pressing Escape is a "no".
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
          webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      dialog);
  gtk_widget_show(box);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (sh->last_press) gdk_event_free(sh->last_press);
  // GDK's event is valid only during this handler, but a drag may start later, so a deep copy is
  // kept and the previous one freed.
  sh->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
  return FALSE;  // the page gets the press as usual
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  switch (ev) {
    case WEBKIT_LOAD_STARTED:
      // The old page is on its way out: events are held back until the new document is committed,
      // or they would go to a page that is being replaced.
      sh->page_live = false;
      log_line("startup", "page load Started");
      break;
    case WEBKIT_LOAD_COMMITTED:
      sh->page_live = true;
      break;
    case WEBKIT_LOAD_FINISHED:
      log_line("startup", "page load Finished");
      if (sh->opts.on_page_finished) sh->opts.on_page_finished(view);
      break;
    default:
      break;
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // Without a page process there is nobody to receive events; a later load sets the flag again at
  // its commit.
  static_cast<Shell*>(data)->page_live = false;
  log_line("window",
           reason == WEBKIT_WEB_PROCESS_CRASHED ? "page process crashed" : "page process ended");
}

// ---- the window ----

WebKitWebView* make_view(Shell* sh) {
  std::string base = sh->opts.data_dir + "/webview";
  // With a cache base of "/c" and no overridden data folder the cache is "/c/Korvantel/webview";
  // otherwise it stays beside the data, in "webview/cache", so an overridden data folder holds
  // everything.
  std::string cache = sh->opts.data_dir_overridden || sh->opts.cache_base.empty()
                          ? base + "/cache"
                          : sh->opts.cache_base + "/Korvantel/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme must be known to the context before the first load. The handler keeps the bare
  // Shell pointer, which is why run_window_shell never frees the Shell.
  webkit_web_context_register_uri_scheme(ctx, "kv", on_kv_request, sh, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "kv");
  // Lets a page of another origin, that of the development server, send cross-origin requests to
  // this scheme; allow_dev_origin then decides whether it may read the answers.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "kv");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // WebKit wants a null-terminated string, which a string_view does not promise, so the script is
  // copied first.
  std::string script(shell_resource("shell_inject.js"));
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  // Context and content manager can be set only while the view is being constructed, hence
  // g_object_new with both properties. The view takes its own references, so ours are dropped.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), sh);
  g_signal_connect(view, "create", G_CALLBACK(on_create), sh);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), sh);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), sh);
  // Connected before the view's own handler runs, so every press is seen.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), sh);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), sh);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), sh);
  // A file dropped on the window must never navigate the view away from the page.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  // The view is returned with its floating reference, which gtk_container_add takes over in
  // on_activate.
  return view;
}

// Tries the monitor under the window, then the primary one, then the first. The later steps matter
// where the display names no primary monitor, as under Wayland. Null means that no monitor was
// found.
GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display) return nullptr;
  GdkMonitor* m = nullptr;
  if (GdkWindow* w = gtk_widget_get_window(window))
    m = gdk_display_get_monitor_at_window(display, w);
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

void setup_window(Shell* sh) {
  log_line("startup", "setup");
  if (!sh->window) return;
  // Realizing creates the GDK window that monitor_of looks for without showing it, so size and
  // place are settled before the user sees anything.
  gtk_widget_realize(sh->window);
  if (GdkMonitor* m = monitor_of(sh->window)) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);  // already in logical pixels
    double scale = gdk_monitor_get_scale_factor(m);
    double w = area.width, h = area.height;
    // A work area of 1000 x 700 gives 960 x 600, because 85 % (850 x 595) is below the lower
    // bounds. The window then sits 20 pixels from the area's left edge and 50 from its top.
    WindowSize t = target_window_size(w, h);
    int tw = static_cast<int>(std::lround(t.width)), th = static_cast<int>(std::lround(t.height));
    gtk_window_resize(GTK_WINDOW(sh->window), tw, th);
    gtk_window_move(GTK_WINDOW(sh->window), area.x + (area.width - tw) / 2,
                    area.y + (area.height - th) / 2);
    log_line("window", window_line(w, h, scale, t));
  }
  gtk_widget_show_all(sh->window);
  log_line("startup", "window shown");
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  // Activation can come more than once; a repeat only raises the existing window, since a second
  // setup would replace the window and view that the Shell points to.
  if (sh->setup_done) {
    if (sh->window) gtk_window_present(GTK_WINDOW(sh->window));
    return;
  }
  sh->setup_done = true;
  sh->window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(sh->window), "Korvantel");
  gtk_widget_set_name(sh->window, "main");
  gtk_window_set_default_size(GTK_WINDOW(sh->window), 1600, 1000);
  GdkGeometry min{};
  min.min_width = 960;
  min.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(sh->window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(sh->window), GTK_WIN_POS_CENTER);
  GList* icons = nullptr;
  // A picture that is missing or cannot be decoded is left out, and the window takes the icons
  // that remain.
  for (const char* name : {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"})
    if (GdkPixbuf* pb = resource_pixbuf(name)) icons = g_list_append(icons, pb);
  gtk_window_set_icon_list(GTK_WINDOW(sh->window), icons);
  // The window holds its own references to the icons, so the list goes together with the
  // references resource_pixbuf gave us.
  g_list_free_full(icons, g_object_unref);
  sh->view = make_view(sh);
  gtk_container_add(GTK_CONTAINER(sh->window), GTK_WIDGET(sh->view));

  // The view must already be in the window, because setup_window shows the window with everything
  // inside it.
  setup_window(sh);
  log_line("startup", "event loop ready");
  // The development server is used only if web_origin accepted its address; any other value leaves
  // dev_origin empty and loads the built-in page.
  webkit_web_view_load_uri(
      sh->view, sh->dev_origin.empty() ? "kv://app/index.html" : sh->opts.dev_server.c_str());
}

void install_host(Shell* sh) {
  sh->state->host.run_on_main = [](std::function<void()> fn) { post_to_main(std::move(fn)); };
  // The delay lets the command's reply reach the page before the process ends.
  sh->state->host.exit = [](int code) {
    // The timer belongs to the main context, so exit_process runs on the main thread whichever
    // thread asked for the exit. It does not return, which is why the callback has no return
    // value.
    g_timeout_add(
        300, [](gpointer c) -> gboolean { exit_process(GPOINTER_TO_INT(c)); },
        GINT_TO_POINTER(code));
  };
  sh->state->host.emit = [](std::string_view name, const json& payload) {
    // Name and payload are written as JSON, which quotes them for the script: event "a" with
    // {"n":1} becomes emit("a",{"n":1}). The guard in front makes the call do nothing on a page
    // that has no __kvShell.
    std::string script = "window.__kvShell&&window.__kvShell.emit(" +
                         dump_compact(json(std::string(name))) + "," + dump_compact(payload) + ")";
    // The script is built on the calling thread, because the payload is only borrowed for this
    // call; just the finished text travels to the main thread.
    post_to_main([script = std::move(script)] {
      if (!g_shell || !g_shell->view || !g_shell->page_live) return;  // no page to tell
      webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  };
  auto& desk = os::desktop_calls();
  desk.set_clipboard_text = [](const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!cb) return false;
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    // Allows a clipboard manager to keep the text after the program ends; exit_process asks for
    // that with gtk_clipboard_store.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    return true;
  };
  desk.start_drag = [](const std::vector<std::string>& paths) -> std::expected<void, std::string> {
    if (!g_shell || !g_shell->window) return std::unexpected(std::string("no window"));
    // last_press may still be null, in which case begin_file_drag returns an error and starts
    // nothing.
    return begin_file_drag(g_shell->window, g_shell->last_press, paths);
  };
}

}  // namespace

int run_window_shell(AppState& state, const ShellOptions& opts) {
  // Unlike gtk_init, this returns on failure instead of ending the process, so the message can
  // name the display variables.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr,
                 "error while running Korvantel: the display cannot be opened (DISPLAY=%s, "
                 "WAYLAND_DISPLAY=%s)\n",
                 x11 ? x11 : "", wayland ? wayland : "");
    return 1;
  }
  auto sh = std::make_unique<Shell>();
  sh->state = &state;
  sh->opts = opts;
  sh->dev_origin = web_origin(opts.dev_server);
  // Must be set before the application runs, because events and drags look the Shell up here.
  g_shell = sh.get();
  register_all_commands();
  install_host(sh.get());

  // The identifier names the program to the desktop (its windows are matched to its entry by
  // it); non-unique, because a restart or an update hand-over starts a second copy.
  sh->app = gtk_application_new("dev.local.kvmarlhoft", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(sh->app, "activate", G_CALLBACK(on_activate), sh.get());
  log_line("startup", "built");
  // GApplication gets a made-up command line holding just a program name, so it never tries to
  // interpret the program's real arguments.
  char prog[] = "korvantel";
  char* argv[] = {prog, nullptr};
  int code = g_application_run(G_APPLICATION(sh->app), 1, argv);

  // The page is gone: events and drags find no view from now on (the host's functions stay,
  // since command threads may be calling them).
  sh->page_live = false;
  if (sh->last_press) gdk_event_free(sh->last_press);
  sh->last_press = nullptr;
  // The widgets end with the application. Cleared pointers make late events and drags stop at
  // their null checks instead of touching destroyed objects.
  sh->view = nullptr;
  sh->window = nullptr;
  g_object_unref(sh->app);
  // Left alive on purpose: a reply still in flight may look at it from the main context.
  (void)sh.release();
  return code;
}

// Ends the process at once and must run on the main thread, as it uses GTK. _exit skips static
// destructors and exit handlers, so command threads still at work do not see globals torn down
// under them.
void exit_process(int code) {
  if (GdkDisplay* display = gdk_display_get_default()) {
    // Copied text lives in this process; storing it hands it to a clipboard manager, if there is
    // one, before the process disappears.
    gtk_clipboard_store(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
  }
  // _exit does not flush stdio, so buffered log output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace kv::shell
