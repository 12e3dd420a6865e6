// The floor of a start on the program's stack: one GTK 3 window with a WebKitGTK 4.1 web view
// whose page comes from a custom scheme and answers one script message. The desktop benchmark
// starts it in turn with the program; `--pelm-automation` lets WebDriver drive it, as it drives
// the program. The page's `window.minimal.ask(text)` resolves with the answer; "quit" ends the
// program.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The environment is read once, on the first call, and a variable that is set but empty counts as
// off. Stamps are wall-clock microseconds, so they can be lined up with those of other processes.
void mark(const char* step) {
  static const bool on = [] {
    const char* value = std::getenv("PELM_STARTUP_TRACE");
    return value != nullptr && value[0] != '\0';
  }();
  if (on) {
    std::fprintf(stderr, "pelm-startup %lld main %s\n", static_cast<long long>(g_get_real_time()),
                 step);
  }
}

// Also the script message handler's name, so the page script, the signal detail and the loaded URI
// must change with it.
constexpr char kScheme[] = "minimal";
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title></head><body>"
    "<script>window.minimal = {ask: (text) => "
    "window.webkit.messageHandlers.minimal.postMessage(text)};</script></body></html>";

// The request's path is not looked at: every URI of the scheme gets the same page.
void serve(WebKitURISchemeRequest* request, gpointer) {
  mark("page asked for");
  // The stream borrows kPage, which lives as long as the program, so no free function is given.
  // The - 1 leaves out the terminating NUL.
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

// Returning TRUE tells WebKit that the reply is taken care of here; the page's promise then
// resolves with "answered".
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  mark("script message received");
  char* text = jsc_value_to_string(value);
  const bool quit = std::strcmp(text, "quit") == 0;
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "answered");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  // Comes after the reply is handed over; it only makes gtk_main return once control is back in
  // the loop.
  if (quit) gtk_main_quit();
  return TRUE;
}

// Hands WebDriver the view already in the window instead of making a new one.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "minimal");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

int main(int argc, char** argv) {
  mark("main");
  gboolean automation = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pelm-automation") == 0) automation = TRUE;
  }
  // The arguments are scanned first because gtk_init may remove the ones it recognises from argv.
  gtk_init(&argc, &argv);
  mark("gtk started");
  WebKitWebContext* context = webkit_web_context_new();
  mark("web context made");
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kScheme, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::minimal", G_CALLBACK(on_message),
                   nullptr);
  // These properties can only be set at construction, hence g_object_new.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The view travels as user data through on_automation_started to on_create_web_view.
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // Only starts the load: serve runs later, from gtk_main, so the scheme must be registered by
  // now.
  webkit_web_view_load_uri(view, "minimal://localhost/index.html");
  mark("main window made, page asked");
  gtk_main();
  return 0;
}
