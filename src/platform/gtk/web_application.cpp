#include "platform/gtk/web_application.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/thread_annotations.hpp"
#include "json/json.hpp"
#include "platform/application.hpp"
#include "platform/gtk/asset_files.hpp"
#include "platform/gtk/bounded_stream.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/icon_pixbuf.hpp"
#include "platform/gtk/page_recovery.hpp"
#include "platform/gtk/window_edges.hpp"

namespace pelm::platform::gtk {
namespace {

// Tasks for the UI thread. Shared by the application and every pending reply, so that a reply
// answered after the event loop ended is refused instead of reaching a dead application.
class UiQueue {
 public:
  Result<void> post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return fail(std::string(kUiThreadGone));
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

 private:
  pelm::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// The envelope that the bridge script turns into a resolved or rejected promise.
// Made in the answer's own text, which is moved in place when it has the room.
std::string answer_envelope(std::string json_text) {
  json_text.insert(0, "{\"ok\":");
  json_text.push_back('}');
  return json_text;
}
std::string error_envelope(std::string_view message) {
  std::string out = "{\"error\":";
  json::append_string(out, message);
  out += '}';
  return out;
}

// The path of a URL of one of our schemes ("scheme://host/path?query#fragment").
std::string_view url_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  uri.remove_prefix(scheme_end + 3);
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return "/";
  uri.remove_prefix(slash);
  const auto end = uri.find_first_of("?#");
  return end == std::string_view::npos ? uri : uri.substr(0, end);
}

static_assert(std::string_view(kBridgeAllowList[0]).starts_with(kPageOrigin) &&
              std::string_view(kBridgeAllowList[0]).substr(kPageOrigin.size()) == "/*");

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  const auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// GTK's size in pixels for a logical size; -1 (unset) for none.
int pixels_or_unset(double logical) {
  return logical > 0 ? static_cast<int>(std::lround(logical)) : -1;
}

bool is_web_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// Local files may be read by pages of any scheme of ours; the range headers are shown to them.
void allow_any_origin(SoupMessageHeaders* headers) {
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers",
                               "Content-Range, Content-Length, Accept-Ranges");
}

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, guint status,
                 const char* content_type, SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  soup_message_headers_set_content_length(headers, length);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A small text answer (errors, empty bodies).
void finish_text(WebKitURISchemeRequest* request, guint status, std::string_view body,
                 SoupMessageHeaders* headers = nullptr) {
  if (headers == nullptr) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  allow_any_origin(headers);
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with(request, stream, static_cast<gint64>(body.size()), status,
              "text/plain; charset=utf-8", headers);
}

}  // namespace

// The maximised state as the window system last reported it; waited on off the UI thread.
struct MaximizeWatch {
  pelm::Mutex mutex;
  std::condition_variable_any changed;
  bool maximized GUARDED_BY(mutex) = false;
};

struct WindowEntry {
  WebApplication::Impl* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool hears_events = true;
  std::shared_ptr<MaximizeWatch> maximize_watch = std::make_shared<MaximizeWatch>();
  // The secret the window's bridge signs its messages with (see bridge_script.hpp).
  std::string bridge_key;
  // Set once the page let its window close (see ask_page); the next close goes through.
  bool page_agreed = false;
  // The page's address on the application's origin, loaded again when its process ends
  // (page_recovery.hpp), and what the window shows of it.
  std::string page_uri;
  PageRecovery recovery;
  // Whether the window has the system's frame and may be resized by its edges.
  bool decorated = true;
  bool resizable = true;
  // The window's child: the title bar (when it has one), then the view or the host's words.
  GtkWidget* frame = nullptr;
  // Made the first time they are needed: the window's own title bar while its page is stopped
  // (a window without the system's frame only), and the host's words without the engine.
  GtkWidget* title_bar = nullptr;
  GtkWidget* host_view = nullptr;
};

struct InvokeReply::State {
  std::shared_ptr<UiQueue> queue;
  WebKitScriptMessageReply* reply = nullptr;  // touched on the UI thread only
  JSCContext* context = nullptr;              // touched on the UI thread only
  std::atomic<bool> answered{false};

  void settle(std::string envelope) {
    if (answered.exchange(true)) return;
    auto posted =
        queue->post([reply = reply, context = context, text = std::move(envelope)]() mutable {
          // From bytes of a known length: the engine takes ASCII text as it stands, where from a
          // C string it measures and converts it (a large answer's text took several times as
          // long). The bytes own their copy of the text, however long the engine keeps them.
          auto* owned = new std::string(std::move(text));
          GBytes* bytes = g_bytes_new_with_free_func(
              owned->data(), owned->size(),
              [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
          JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
          g_bytes_unref(bytes);
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
    // After the event loop ended the page is gone; its reply is left to the process's end.
    (void)posted;
  }
};

InvokeReply::~InvokeReply() {
  if (state_ && !state_->answered.load()) state_->settle(error_envelope(kInvokeDropped));
}
void InvokeReply::resolve(std::string json_text) {
  if (state_) state_->settle(answer_envelope(std::move(json_text)));
}
void InvokeReply::reject(std::string message) {
  if (state_) state_->settle(error_envelope(message));
}

struct WebApplication::Impl {
  WebApplicationOptions options;
  std::thread::id ui_thread;
  std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};
  // Quits whose pages have not all answered yet.
  std::atomic<int> quits_asked{0};
  // UI thread only:
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  InvokeHandler invoke_handler;
  CloseRequestHandler close_handler;
  ClosedHandler closed_handler;
  std::function<std::string()> quit_details;

  // Runs `work` on the UI thread and answers its result; a caller on another thread waits.
  template <class F>
  auto call(F work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == ui_thread) return work();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted =
        queue->post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    if (!posted) return R(fail_from(posted));
    try {
      return future.get();
    } catch (const std::future_error&) {
      return R(fail(std::string(kUiThreadGone)));
    }
  }

  Result<WindowEntry*> find(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return fail(kWindowClosed, label);
    return it->second.get();
  }

  template <class F>
  auto with_window(const std::string& label, F work) {
    return call([this, &label, work = std::move(work)]() mutable {
      auto entry = find(label);
      using R = std::invoke_result_t<F&, WindowEntry&>;
      if (!entry) return R(fail_from(entry));
      return work(**entry);
    });
  }

  Result<void> create_window(const WindowOptions& made);
  void serve_page(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  auto state = std::make_shared<InvokeReply::State>();
  state->queue = entry->app->queue;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  InvokeReply answer(std::move(state));

  auto text_of = [value](const char* name) -> std::optional<std::string> {
    JSCValue* member = jsc_value_object_get_property(value, name);
    std::optional<std::string> out;
    if (member != nullptr && jsc_value_is_string(member)) {
      char* text = jsc_value_to_string(member);
      out = text;
      g_free(text);
    }
    if (member != nullptr) g_object_unref(member);
    return out;
  };
  const bool object = jsc_value_is_object(value);
  // The sender: the top frame's bridge alone holds the key (a message says nothing of its
  // frame), and the top frame's origin is the view's.
  const auto key = object ? text_of("key") : std::nullopt;
  const char* uri = webkit_web_view_get_uri(entry->view);
  if (!key || !digest::same_secret(*key, entry->bridge_key) || uri == nullptr ||
      !is_own_origin(uri)) {
    answer.reject(std::string(kInvokeOriginRefused));
    return TRUE;
  }
  auto name = object ? text_of("name") : std::nullopt;
  // A message carries the argument object's text, or a command and its payload's text.
  auto command = object ? text_of("command") : std::nullopt;
  auto args = object ? text_of(command ? "payload" : "args") : std::nullopt;
  if (!name || !args || !entry->app->invoke_handler) {
    answer.reject("invoke_message_invalid");
    return TRUE;
  }
  entry->app->invoke_handler(
      Invocation{entry->label, std::move(*name), std::move(*args), std::move(command)},
      std::move(answer));
  return TRUE;
}

GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// A window without the system's frame: a first-button press on its border starts a resize drag
// in the window system; true when it did. `widget` is the one pressed.
bool begin_edge_resize(WindowEntry& entry, GtkWidget* widget, GdkEventButton* event) {
  if (entry.decorated || !entry.resizable) return false;
  GtkWindow* window = GTK_WINDOW(entry.window);
  if (gtk_window_is_maximized(window)) return false;
  GdkWindow* surface = gtk_widget_get_window(entry.window);
  if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    return false;
  }
  int x = 0;
  int y = 0;
  if (!gtk_widget_translate_coordinates(widget, entry.window, static_cast<int>(event->x),
                                        static_cast<int>(event->y), &x, &y)) {
    return false;
  }
  const auto edge = resize_edge(x, y, gtk_widget_get_allocated_width(entry.window),
                                gtk_widget_get_allocated_height(entry.window));
  if (!edge) return false;
  gtk_window_begin_resize_drag(window, gdk_edge(*edge), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
  return true;
}

// A press on the view or on the host's words: on the border of a window without the system's
// frame it resizes the window instead of reaching what is under it.
gboolean on_view_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  return begin_edge_resize(*static_cast<WindowEntry*>(data), widget, event) ? TRUE : FALSE;
}

// A press on the window's own title bar: its border resizes the window, the rest moves it, and
// a double press maximises it or gives it back its size.
gboolean on_title_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* window = GTK_WINDOW(entry->window);
  if (event->type == GDK_2BUTTON_PRESS && entry->resizable) {
    gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (begin_edge_resize(*entry, widget, event)) return TRUE;
  gtk_window_begin_move_drag(window, static_cast<gint>(event->button),
                             static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                             event->time);
  return TRUE;
}

void load_page_again(WindowEntry& entry);

// The window's own title bar, for a window without the system's frame while its page is
// stopped: the page drew the one it had. Its × closes the window as the system's would.
GtkWidget* make_title_bar(WindowEntry& entry) {
  GtkWidget* bar = gtk_header_bar_new();
  g_object_bind_property(entry.window, "title", bar, "title", G_BINDING_SYNC_CREATE);
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_widget_show(bar);
  // The bar draws in its parent's window: presses on it are heard by a box of its own.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), bar);
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_title_press), &entry);
  gtk_box_pack_start(GTK_BOX(entry.frame), box, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(entry.frame), box, 0);
  return box;
}

// The host's words without the web engine: the sentence, Try again and Close window.
GtkWidget* make_host_view(WindowEntry& entry) {
  const StoppedPageWords& words = entry.app->options.stopped_page;
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(content, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(content), 24);
  const std::string title(words.title);
  const std::string sentence(words.sentence);
  char* heading = g_markup_printf_escaped("<big><b>%s</b></big>", title.c_str());
  GtkWidget* title_label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title_label), heading);
  g_free(heading);
  GtkWidget* sentence_label = gtk_label_new(sentence.c_str());
  gtk_widget_set_name(sentence_label, "pelm-page-stopped");
  gtk_label_set_line_wrap(GTK_LABEL(sentence_label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(sentence_label), 48);
  gtk_label_set_justify(GTK_LABEL(sentence_label), GTK_JUSTIFY_CENTER);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(buttons, 8);
  const std::string retry_words(words.retry);
  const std::string close_words(words.close);
  GtkWidget* retry = gtk_button_new_with_label(retry_words.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(retry), "suggested-action");
  GtkWidget* close = gtk_button_new_with_label(close_words.c_str());
  g_signal_connect_swapped(retry, "clicked", G_CALLBACK(+[](WindowEntry* entry) {
                             entry->recovery.tried_again(std::chrono::steady_clock::now());
                             load_page_again(*entry);
                           }),
                           &entry);
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), entry.window);
  gtk_box_pack_start(GTK_BOX(buttons), retry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), close, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), title_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), sentence_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), buttons, FALSE, FALSE, 0);
  gtk_widget_show_all(content);
  // On a box with a window of its own, so that its border still resizes the window.
  GtkWidget* view = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(view), content);
  if (!entry.decorated && entry.resizable) {
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_press), &entry);
  }
  gtk_box_pack_start(GTK_BOX(entry.frame), view, TRUE, TRUE, 0);
  return view;
}

// Shows what the window's recovery says: the view with its page or the stopped page, or the
// host's words in its place; and, while the page is stopped, the window's own title bar.
void show_recovery_view(WindowEntry& entry) {
  const PageView shown = entry.recovery.shown();
  if (!entry.decorated) {
    if (shown != PageView::Page && entry.title_bar == nullptr)
      entry.title_bar = make_title_bar(entry);
    if (entry.title_bar != nullptr)
      gtk_widget_set_visible(entry.title_bar, shown != PageView::Page);
  }
  if (shown == PageView::HostView && entry.host_view == nullptr) {
    entry.host_view = make_host_view(entry);
  }
  if (entry.host_view != nullptr)
    gtk_widget_set_visible(entry.host_view, shown == PageView::HostView);
  gtk_widget_set_visible(GTK_WIDGET(entry.view), shown != PageView::HostView);
}

// Gives the keyboard to what the window shows: the view, or the host's words' first button.
void focus_shown(WindowEntry& entry) {
  if (entry.recovery.shown() == PageView::HostView) {
    gtk_widget_child_focus(entry.host_view, GTK_DIR_TAB_FORWARD);
  } else {
    gtk_widget_grab_focus(GTK_WIDGET(entry.view));
  }
}

// Loads the window's page again, marked as loaded again after its process ended.
void load_page_again(WindowEntry& entry) {
  show_recovery_view(entry);
  webkit_web_view_load_uri(entry.view, recovered_uri(entry.page_uri).c_str());
}

// The host's own page once the reloading stopped (it needs no bridge and asks nothing).
void show_stopped_page(WindowEntry& entry) {
  show_recovery_view(entry);
  const auto html = stopped_page_html(entry.app->options.stopped_page);
  webkit_web_view_load_html(entry.view, html.c_str(), nullptr);
}

// A press on the stopped page's links: try again, or close the window as its × does. Later on
// the UI thread, outside the engine's policy callback.
void answer_stopped_page(WindowEntry& entry, bool retry) {
  (void)entry.app->queue->post([app = entry.app, label = entry.label, retry] {
    auto it = app->windows.find(label);
    if (it == app->windows.end() || it->second->recovery.shown() != PageView::StoppedPage) return;
    if (retry) {
      it->second->recovery.tried_again(std::chrono::steady_clock::now());
      load_page_again(*it->second);
    } else {
      gtk_window_close(GTK_WINDOW(it->second->window));
    }
  });
}

// The window's web content process ended: its page comes back, unless it came back a short
// time ago (the host's stopped page then), or the stopped page itself ended (the host's words
// without the engine then); its window keeps working either way.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  const char* current = webkit_web_view_get_uri(view);
  if (current != nullptr && is_own_origin(current)) entry->page_uri = current;
  const PageView shown = entry->recovery.ended(std::chrono::steady_clock::now());
  g_printerr("web_page_ended:%s:%s:%s\n", entry->label.c_str(),
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory_limit"
             : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                : "ended",
             shown == PageView::Page          ? "loaded_again"
             : shown == PageView::StoppedPage ? "reloading_stopped"
                                              : "engine_left_off");
  switch (shown) {
    case PageView::Page: load_page_again(*entry); break;
    case PageView::StoppedPage: show_stopped_page(*entry); break;
    case PageView::HostView: show_recovery_view(*entry); break;
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = uri_text == nullptr ? std::string_view() : uri_text;
  if (uri == kRetryUri || uri == kCloseUri) {
    webkit_policy_decision_ignore(decision);
    answer_stopped_page(*entry, uri == kRetryUri);
    return TRUE;
  }
  const auto& also = entry->app->options.also_navigable;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_origin(uri) || uri.starts_with("about:") || (also && also(uri)))) {
    return FALSE;  // the default: go on
  }
  webkit_policy_decision_ignore(decision);
  const auto& open = entry->app->options.open_external;
  if (open && is_web_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    open(std::string(uri));
  }
  return TRUE;
}

// One question to a page: may its window close, or the application end?
// How long a page may take to say whether its window may go: a hung page must not keep the
// window (or the program) open for good. Its unsaved work is still in its draft.
constexpr guint kPageAnswerLimitMs = 5000;

// One question to a page, answered once: by the page, or by the time limit (as "yes").
struct PageQuestion {
  std::function<void(bool)> answer;
  bool answered = false;
  guint timer = 0;

  void settle(bool agreed) {
    if (answered) return;
    answered = true;
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    answer(agreed);
  }
};
using PageQuestionRef = std::shared_ptr<PageQuestion>;

void on_page_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageQuestionRef> question(static_cast<PageQuestionRef*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A page that cannot answer (not loaded, gone, not ours) keeps nothing open.
  bool agreed = true;
  if (value != nullptr) {
    agreed = !jsc_value_is_boolean(value) || jsc_value_to_boolean(value) != FALSE;
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  (*question)->settle(agreed);
}

gboolean on_page_answer_late(gpointer data) {
  const PageQuestionRef& question = *static_cast<PageQuestionRef*>(data);
  question->timer = 0;  // this source ends with this call
  question->settle(true);
  return G_SOURCE_REMOVE;
}

// Asks the window's page through the bridge's close guard (bridge_script.hpp) whether it lets
// go; a page with unsaved work answers no and asks its user, then closes or quits itself. A
// page that does not answer within kPageAnswerLimitMs lets go. `answer` is called once, on the
// UI thread.
// `details_json`: what the host tells the page with the question (a JSON value).
void ask_page(WindowEntry& entry, std::string_view reason, std::string_view details_json,
              std::function<void(bool)> answer) {
  // The host's words keep nothing: no web process is started to ask them.
  if (entry.recovery.shown() == PageView::HostView) {
    answer(true);
    return;
  }
  std::string script = "window.__pelmMayClose?window.__pelmMayClose(";
  json::append_string(script, reason);
  script += ',';
  script += details_json;
  script += "):true";
  auto question = std::make_shared<PageQuestion>();
  question->answer = std::move(answer);
  question->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageAnswerLimitMs, on_page_answer_late, new PageQuestionRef(question),
      [](gpointer data) { delete static_cast<PageQuestionRef*>(data); });
  webkit_web_view_evaluate_javascript(entry.view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      on_page_answer, new PageQuestionRef(question));
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  const auto& handler = entry->app->close_handler;
  if (handler && handler(entry->label)) return TRUE;
  if (entry->page_agreed) return FALSE;
  ask_page(*entry, "close", "null", [app = entry->app, label = entry->label](bool agreed) {
    auto it = app->windows.find(label);
    if (!agreed || it == app->windows.end()) return;
    it->second->page_agreed = true;
    gtk_window_close(GTK_WINDOW(it->second->window));
  });
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  MaximizeWatch& watch = *entry->maximize_watch;
  {
    const std::lock_guard lock(watch.mutex);
    watch.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  watch.changed.notify_all();
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  g_signal_handlers_disconnect_by_data(entry->content, entry);
  g_signal_handlers_disconnect_by_data(entry->view, entry);
  g_signal_handlers_disconnect_by_data(entry->window, entry);
  WebApplication::Impl* app = entry->app;
  auto& windows = app->windows;
  auto it = windows.find(entry->label);
  if (it == windows.end() || it->second.get() != entry) return;
  const std::string label = entry->label;
  windows.erase(it);  // frees the entry
  if (app->closed_handler) app->closed_handler(label);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<WebApplication::Impl*>(data);
  auto it = app->windows.find("main");
  if (it == app->windows.end()) it = app->windows.begin();
  return it == app->windows.end() ? nullptr : it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<WebApplication::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->options.identifier.c_str());
  unsigned parts[3] = {0, 0, 0};
  std::string_view version = app->options.version;
  for (auto& part : parts) {
    const auto [end, error] =
        std::from_chars(version.data(), version.data() + version.size(), part);
    if (error != std::errc()) break;
    version.remove_prefix(static_cast<std::size_t>(end - version.data()));
    if (!version.starts_with('.')) break;
    version.remove_prefix(1);
  }
  webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

}  // namespace

Result<void> WebApplication::Impl::create_window(const WindowOptions& made) {
  const WindowSpec& spec = made.spec;
  if (windows.contains(spec.label)) return fail(kWindowExists, spec.label);
  auto entry = std::make_unique<WindowEntry>();
  entry->app = this;
  entry->label = spec.label;

  entry->hears_events = !options.hears_events || options.hears_events(spec.label);
  entry->content = webkit_user_content_manager_new();
  if (!entry->hears_events) {
    WebKitUserScript* refusal = webkit_user_script_new(
        kEventsRefusedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeAllowList, nullptr);
    webkit_user_content_manager_add_script(entry->content, refusal);
    webkit_user_script_unref(refusal);
  }
  entry->bridge_key = ids::hex32();
  std::string bridge(kBridgeScript);
  bridge.replace(bridge.find(kBridgeKeyPlaceholder), kBridgeKeyPlaceholder.size(),
                 entry->bridge_key);
  // Only documents of the application's own origin get the bridge and its key, whatever the
  // navigation policy lets a window show.
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeAllowList, nullptr);
  webkit_user_content_manager_add_script(entry->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(entry->content,
                                                                         kBridgeChannel, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(entry->content, signal.c_str(), G_CALLBACK(on_script_message), entry.get());

  entry->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", entry->content,
      "is-controlled-by-automation", static_cast<gboolean>(options.automation), nullptr));
  g_object_unref(entry->content);  // the view keeps it
  WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The canvas is drawn on the processor: its frames are a few thousand shapes at most, and where
  // GL is a software rasteriser (virtual machines and displays) a GL canvas costs six times as
  // much to draw and twice as much to show.
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  // Under automation the pages' console goes to the standard output: a test reads there what a
  // page said after its process ended, which ends the automation session.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(entry->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   entry.get());

  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(entry->window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, pixels_or_unset(spec.width), pixels_or_unset(spec.height));
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = pixels_or_unset(spec.min_width);
    hints.min_height = pixels_or_unset(spec.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, made.decorated ? TRUE : FALSE);
  gtk_window_set_resizable(window, made.resizable ? TRUE : FALSE);
  if (made.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  entry->decorated = made.decorated;
  entry->resizable = made.resizable;
  entry->frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(entry->frame), GTK_WIDGET(entry->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), entry->frame);
  gtk_widget_show(entry->frame);
  gtk_widget_show(GTK_WIDGET(entry->view));
  g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
  g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroy), entry.get());
  g_signal_connect(entry->window, "window-state-event", G_CALLBACK(on_window_state), entry.get());
  if (!made.decorated && made.resizable) {
    g_signal_connect(entry->view, "button-press-event", G_CALLBACK(on_view_press), entry.get());
  }

  std::string uri(kPageOrigin);
  uri += '/';
  uri += spec.url;
  entry->page_uri = uri;
  webkit_web_view_load_uri(entry->view, uri.c_str());
  GtkWidget* widget = entry->window;
  windows.emplace(spec.label, std::move(entry));
  if (made.visible) gtk_widget_show(widget);
  return {};
}

void WebApplication::Impl::serve_page(WebKitURISchemeRequest* request) {
  std::string path(url_path(webkit_uri_scheme_request_get_uri(request)));
  if (path.empty() || path == "/") path = "/index.html";
  auto file = options.embedded ? options.embedded(path) : std::nullopt;
  if (!file) {
    finish_text(request, 404, "not_found");
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (file->content_type.starts_with("text/html") && !options.content_security_policy.empty()) {
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 options.content_security_policy.c_str());
  }
  const auto size = static_cast<gint64>(file->bytes.size());
  auto* owned = new std::string(std::move(file->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with(request, stream, size, 200, file->content_type.c_str(), headers);
}

void WebApplication::Impl::serve_asset(WebKitURISchemeRequest* request) {
  auto path = asset_path_from_url_path(url_path(webkit_uri_scheme_request_get_uri(request)));
  if (!path) {
    finish_text(request, 403, kAssetPathRejected);
    return;
  }
  // Without blocking: a FIFO named by a page must not hold the UI thread (regular files ignore
  // the flag).
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    finish_text(request, errno == ENOENT ? 404 : 403, kAssetNotFound);
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    finish_text(request, 403, kAssetNotRegularFile);
    return;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header =
      request_headers == nullptr ? nullptr : soup_message_headers_get_one(request_headers, "Range");
  const auto answer = answer_range(
      range_header == nullptr ? std::nullopt : std::optional<std::string_view>(range_header), size);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  if (std::holds_alternative<RangeNotSatisfiable>(answer)) {
    ::close(fd);
    const std::string range = "bytes */" + std::to_string(size);
    soup_message_headers_replace(headers, "Content-Range", range.c_str());
    finish_text(request, 416, "", headers);
    return;
  }
  const std::string content_type(content_type_for(*path));
  allow_any_origin(headers);
  if (const auto* range = std::get_if<ByteRange>(&answer)) {
    if (::lseek(fd, static_cast<off_t>(range->first), SEEK_SET) < 0) {
      ::close(fd);
      finish_text(request, 500, "asset_seek_failed");
      return;
    }
    const std::string content_range = "bytes " + std::to_string(range->first) + "-" +
                                      std::to_string(range->last) + "/" + std::to_string(size);
    soup_message_headers_replace(headers, "Content-Range", content_range.c_str());
    GInputStream* stream = bounded_file_stream(fd, range->length());
    finish_with(request, stream, static_cast<gint64>(range->length()), 206, content_type.c_str(),
                headers);
    return;
  }
  GInputStream* stream = bounded_file_stream(fd, size);
  finish_with(request, stream, static_cast<gint64>(size), 200, content_type.c_str(), headers);
}

WebApplication::WebApplication(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebApplication::~WebApplication() {
  impl_->queue->stop();
  for (auto& [label, entry] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(entry->window, entry.get());
    g_signal_handlers_disconnect_by_data(entry->content, entry.get());
    g_signal_handlers_disconnect_by_data(entry->view, entry.get());
    gtk_widget_destroy(entry->window);
  }
  impl_->windows.clear();
  while (g_main_context_pending(nullptr))
    g_main_context_iteration(nullptr, FALSE);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<WebApplication>> WebApplication::create(WebApplicationOptions options) {
  if (!options.identifier.empty()) {
    g_set_prgname(options.identifier.c_str());
  }
  if (!options.display_name.empty()) g_set_application_name(options.display_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string(kDisplayUnavailable));
  // After GTK's start-up, which sets the class from the program name with a capital letter.
  if (!options.identifier.empty()) gdk_set_program_class(options.identifier.c_str());

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->ui_thread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);

  if (impl->options.web_data_folder) {
    const auto base = impl->options.web_data_folder->string();
    const auto cache = (*impl->options.web_data_folder / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    impl->context = webkit_web_context_new_ephemeral();
  }
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  for (std::string_view scheme : {kPageScheme, kAssetScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(
      impl->context, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve_page(request);
      },
      impl.get(), nullptr);
  webkit_web_context_register_uri_scheme(
      impl->context, std::string(kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve_asset(request);
      },
      impl.get(), nullptr);
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started),
                     impl.get());
  }
  if (GdkPixbuf* pixbuf = impl->options.icon ? pixbuf_of(*impl->options.icon) : nullptr) {
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  return std::unique_ptr<WebApplication>(new WebApplication(std::move(impl)));
}

void WebApplication::set_invoke_handler(InvokeHandler handler) {
  impl_->call([&]() -> Result<void> {
    impl_->invoke_handler = std::move(handler);
    return {};
  });
}

void WebApplication::set_closed_handler(ClosedHandler handler) {
  impl_->call([&]() -> Result<void> {
    impl_->closed_handler = std::move(handler);
    return {};
  });
}

void WebApplication::set_quit_details(std::function<std::string()> details) {
  impl_->call([&]() -> Result<void> {
    impl_->quit_details = std::move(details);
    return {};
  });
}

void WebApplication::set_close_request_handler(CloseRequestHandler handler) {
  impl_->call([&]() -> Result<void> {
    impl_->close_handler = std::move(handler);
    return {};
  });
}

Result<void> WebApplication::create_window(const WindowOptions& options) {
  return impl_->call([&] { return impl_->create_window(options); });
}

bool WebApplication::has_window(const std::string& label) {
  auto found = impl_->call([&]() -> Result<bool> { return impl_->windows.contains(label); });
  return found && *found;
}

Result<void> WebApplication::show_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_widget_show(entry.window);
    return {};
  });
}

Result<void> WebApplication::hide_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_widget_hide(entry.window);
    return {};
  });
}

Result<void> WebApplication::focus_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_window_present(GTK_WINDOW(entry.window));
    focus_shown(entry);
    return {};
  });
}

Result<void> WebApplication::minimize_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(entry.window));
    return {};
  });
}

Result<void> WebApplication::maximize_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_window_maximize(GTK_WINDOW(entry.window));
    return {};
  });
}

Result<void> WebApplication::unmaximize_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_window_unmaximize(GTK_WINDOW(entry.window));
    return {};
  });
}

Result<void> WebApplication::restore_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(entry.window));
    return {};
  });
}

Result<bool> WebApplication::is_maximized(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<bool> {
    return gtk_window_is_maximized(GTK_WINDOW(entry.window)) != FALSE;
  });
}

Result<bool> WebApplication::wait_until_maximized(const std::string& label, bool maximized,
                                                  std::chrono::milliseconds limit) {
  if (std::this_thread::get_id() == impl_->ui_thread) return is_maximized(label);
  auto watch =
      impl_->with_window(label, [](WindowEntry& entry) -> Result<std::shared_ptr<MaximizeWatch>> {
        return entry.maximize_watch;
      });
  if (!watch) return fail_from(watch);
  {
    std::unique_lock lock((*watch)->mutex);
    (*watch)->changed.wait_for(
        lock, limit, [&]() REQUIRES((*watch)->mutex) { return (*watch)->maximized == maximized; });
  }
  return is_maximized(label);
}

Result<bool> WebApplication::is_minimized(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<bool> {
    GdkWindow* surface = gtk_widget_get_window(entry.window);
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> WebApplication::is_visible(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<bool> {
    return gtk_widget_get_visible(entry.window) != FALSE;
  });
}

Result<void> WebApplication::set_skip_taskbar(const std::string& label, bool skip) {
  return impl_->with_window(label, [skip](WindowEntry& entry) -> Result<void> {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(entry.window), skip ? TRUE : FALSE);
    return {};
  });
}

Result<void> WebApplication::start_drag(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(entry.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
    if (pointer == nullptr) return fail("window_drag_unavailable:" + entry.label);
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(entry.window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Result<void> WebApplication::close_window(const std::string& label) {
  return impl_->with_window(label, [](WindowEntry& entry) -> Result<void> {
    gtk_window_close(GTK_WINDOW(entry.window));
    return {};
  });
}

Result<void> WebApplication::emit(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__pelmEmit&&window.__pelmEmit(";
  json::append_string(script, event);
  script += ',';
  script += payload_json;
  script += ");";
  return impl_->call([this, script = std::move(script)]() -> Result<void> {
    for (const auto& [label, entry] : impl_->windows) {
      if (!entry->hears_events || entry->recovery.shown() == PageView::HostView) continue;
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
    return {};
  });
}

Result<void> WebApplication::post(std::function<void()> task) {
  return impl_->queue->post(std::move(task));
}

Result<void> WebApplication::call_on_ui(const std::function<Result<void>()>& work) {
  return impl_->call([&work] { return work(); });
}

int WebApplication::run() {
  if (!impl_->exit_requested.load()) g_main_loop_run(impl_->loop);
  impl_->queue->stop();
  // Work posted before the loop ended still runs, so that no caller waits for ever.
  while (g_main_context_pending(nullptr))
    g_main_context_iteration(nullptr, FALSE);
  return impl_->exit_code.load();
}

void WebApplication::exit(int code) {
  impl_->exit_code.store(code);
  impl_->exit_requested.store(true);
  g_main_loop_quit(impl_->loop);
}

void WebApplication::exit_when_pages_agree(int code, std::function<void()> agreed) {
  struct Round {
    std::size_t waiting = 0;
    bool refused = false;
    std::function<void()> done;
  };
  impl_->quits_asked.fetch_add(1);
  auto round = std::make_shared<Round>();
  round->done = [this, code, agreed = std::move(agreed)] {
    if (agreed) agreed();
    exit(code);
  };
  auto posted = impl_->queue->post([this, round] {
    round->waiting = impl_->windows.size();
    if (round->waiting == 0) {
      round->done();
      return;
    }
    const std::string details = impl_->quit_details ? impl_->quit_details() : "null";
    for (auto& [label, entry] : impl_->windows) {
      ask_page(*entry, "quit", details, [this, round, label](bool yes) {
        if (!yes) {
          round->refused = true;
          // The page asks its user: the window comes forward, even from the tray.
          auto it = impl_->windows.find(label);
          if (it != impl_->windows.end()) {
            GtkWindow* window = GTK_WINDOW(it->second->window);
            gtk_window_set_skip_taskbar_hint(window, FALSE);
            gtk_widget_show(it->second->window);
            gtk_window_present(window);
          }
        }
        if (--round->waiting != 0) return;
        if (round->refused) {
          impl_->quits_asked.fetch_sub(1);
        } else {
          round->done();
        }
      });
    }
  });
  if (!posted) round->done();  // the loop has ended: nothing is left to ask
}

bool WebApplication::ending() const {
  return impl_->exit_requested.load() || impl_->quits_asked.load() > 0;
}

bool WebApplication::automation() const {
  return impl_->options.automation;
}

}  // namespace pelm::platform::gtk
