// The window, web view and bridge on GTK 3 + WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assets/assets.hpp"
#include "bridge/bridge_router.hpp"
#include "bridge/command_threads.hpp"
#include "bridge/page_policy.hpp"
#include "desktop/gio_file_manager.hpp"
#include "launch/private_storage.hpp"
#include "launch/startup_log.hpp"
#include "preview/media_server.hpp"
#include "protocol/json_limits.hpp"
#include "shell/application.hpp"
#include "shell/bridge_script.hpp"

namespace quarlo::shell {
namespace {

// The custom scheme that serve_asset answers. kPageOrigin is the only origin is_own_page lets the
// view load, and the page is first loaded at its root.
constexpr const char* kScheme = "quarlo";
constexpr std::string_view kPageOrigin = "quarlo://localhost";
// Used both as the detail of the reply signal and as the handler name written into the bridge
// script, so the page posts to exactly the handler that on_message listens on.
constexpr const char* kMessageHandler = "quarlo";

// Lets GObjectPtr drop a reference when it is reset or destroyed; an empty pointer is skipped.
template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// For strings that GLib allocates and the caller must g_free.
struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

bool is_own_page(std::string_view uri) {
  if (uri == "about:blank") return true;
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  const auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view path_of(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) == kPageOrigin) uri.remove_prefix(kPageOrigin.size());
  const auto end = uri.find_first_of("?#");
  if (end != std::string_view::npos) uri = uri.substr(0, end);
  return uri;
}

class GtkShell;

// Events from any thread wait in one queue; one idle source drains it on the
// main thread. g_main_context_invoke could run on the emitting thread itself.
class MainThreadEventSink final : public EventSink {
 public:
  // An idle source is added only when push returns true. Emits that get false rely on a drain
  // already scheduled, and the whole queue is taken in one go.
  explicit MainThreadEventSink(GtkShell& shell) : shell_(shell) {}
  void emit(std::string_view event, const Json& payload) override {
    if (pending_.push(event, payload)) g_idle_add(&MainThreadEventSink::drain, this);
  }

 private:
  // Static so it can be handed to g_idle_add, with the sink itself as the data pointer.
  static gboolean drain(gpointer self);
  GtkShell& shell_;
  PendingEvents pending_;
};

class GtkShell final : public ShellPlatform {
 public:
  // Members are built in declaration order. events_, file_manager_ and command_context_ therefore
  // exist before router_, whose command callback runs commands against command_context_.
  GtkShell(const ApplicationConfiguration& configuration, const RunOptions& options, RenderState& render_state)
      : configuration_(configuration),
        options_(options),
        events_(*this),
        command_context_{render_state, events_, &file_manager_, options.service_check},
        router_(options.invocation_key, *this, [this](std::string_view name, const Json& args) {
          return run_command(command_context_, name, args);
        }) {
    // The dispatcher's boolean tells the router whether the command was taken over. With false,
    // the router goes on to run it on the calling thread.
    router_.set_background_dispatcher([this](std::string_view name, const Json& args, Reply& reply) {
      return run_in_background(name, args, reply);
    });
  }

  // A long command runs on a thread of its own; its answer goes back to the
  // page from the main thread, like every other answer.
  bool run_in_background(std::string_view name, const Json& args, Reply& reply) {
    // Commands not marked for background running are declined at once, so they keep running where
    // they were received.
    if (!runs_in_background(name)) return false;
    // Carries the reply and the finished result from the worker thread to the main loop in one
    // heap object.
    struct Answer {
      Reply reply;
      Result<Json> result;
    };
    // Refused (no thread, or the window is closing): the command runs here instead.
    return background_.start([this, command = std::string(name), args, reply]() mutable {
      auto result = run_command(command_context_, command, args);
      // An empty result from run_command is answered as an unknown_command failure, so the page
      // always gets an answer.
      auto* answer = new Answer{std::move(reply), result ? std::move(*result) : Result<Json>(fail("unknown_command", "Command " + command + " not found"))};
      // g_idle_add posts to the default main context, so the reply runs on the main loop. The
      // unique_ptr frees the Answer after its single run, since the source removes itself.
      g_idle_add(
          +[](gpointer data) -> gboolean {
            std::unique_ptr<Answer> owned(static_cast<Answer*>(data));
            owned->reply(std::move(owned->result));
            return G_SOURCE_REMOVE;
          },
          answer);
    });
  }

  // Once the window has closed: the background commands' children are
  // stopped and their threads joined before the program's state goes.
  void stop_background_commands() { background_.stop(); }

  // Order matters. The scheme and the content manager must exist before create_web_view uses them.
  // install_page_settings must set page_policy_ and the script before build_window starts the
  // first load. Failure to secure either directory stops the build before any web state is
  // created.
  Result<Unit> build() {
    std::string data_dir = std::string(g_get_user_data_dir()) + "/quarlo";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/quarlo";
    for (const std::string& dir : {data_dir, cache_dir}) {
      if (auto made = launch::make_private_tree(dir); !made) {
        return fail("could not make " + dir + " private: " + made.error());
      }
    }
    // The local reference to the data manager is dropped when build returns.
    GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    if (!context_) return fail("could not create the web context");
    // The shell is the user data with no destroy notify, so it must outlive the context;
    // run_application never deletes it.
    webkit_web_context_register_uri_scheme(context_.get(), kScheme, &GtkShell::serve_asset, this, nullptr);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    content_manager_.reset(webkit_user_content_manager_new());
    // The two marks bracket install_page_settings so the startup log shows how long obtaining the
    // settings took.
    launch::startup_mark("settings-wait");
    install_page_settings();
    launch::startup_mark("settings-ready");
    // The reload is posted with g_idle_add, so it runs on the main loop whichever thread reports
    // the move.
    if (options_.on_services_moved) {
      options_.on_services_moved([this] {
        g_idle_add(
            +[](gpointer self) -> gboolean {
              static_cast<GtkShell*>(self)->reload_with_new_settings();
              return G_SOURCE_REMOVE;
            },
            this);
      });
    }
    // The detailed signal name limits on_message to messages sent to this handler. It is connected
    // before the handler is registered, so no message can arrive unheard.
    g_signal_connect(content_manager_.get(), (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&GtkShell::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), kMessageHandler,
                                                                           nullptr);

    build_window();
    return Unit{};
  }

  // The page's settings as a script run before its own, and the policy
  // that lets it reach exactly those services.
  void install_page_settings() {
    // Only string values of the two keys are allowed through the policy. A missing key or a
    // non-string value is simply left out of the services list.
    const Json settings = options_.page_settings();
    std::vector<std::string> services;
    for (const char* key : {"backendUrl", "serviceBaseUrl"}) {
      if (const auto it = settings.find(key); it != settings.end() && it->is_string()) services.push_back(*it);
    }
    page_policy_ = content_security_policy(services, media_origin());
    // The settings are dumped compact. Invalid UTF-8 is replaced rather than making dump throw.
    const std::string script = bridge_script(kMessageHandler, options_.invocation_key,
                                             settings.dump(-1, ' ', false, Json::error_handler_t::replace));
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Removing earlier scripts first means a reload after the services move injects only the new
    // settings, not the old and new together.
    webkit_user_content_manager_remove_all_scripts(content_manager_.get());
    webkit_user_content_manager_add_script(content_manager_.get(), user_script);
    webkit_user_script_unref(user_script);
  }

  // The local services had to start on another port (something else holds
  // the old one): the page starts again with the new settings; the session
  // and the language are kept in its storage.
  void reload_with_new_settings() {
    // The script and the policy are replaced before reloading, so the reloaded document and its
    // served index both see the new values. Before the window exists only the settings are
    // replaced.
    install_page_settings();
    if (web_view_ != nullptr) webkit_web_view_reload(web_view_);
  }

  // ShellPlatform
  void show_open_dialog(const OpenDialogOptions& options, Reply reply) override {
    // The reply gets null on cancel, otherwise one path, or an array of paths when multiple
    // selection is on.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Open", GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    add_filters(GTK_FILE_CHOOSER(dialog), options.filters);
    run_dialog(dialog, options.multiple, std::move(reply));
  }

  void show_save_dialog(const SaveDialogOptions& options, Reply reply) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save", GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A bare name only suggests the file name. A name with '/' is split: "/tmp/clips/out.mp4"
    // opens in "/tmp/clips" with "out.mp4" suggested.
    if (options.default_path && !options.default_path->empty()) {
      const std::string& path = *options.default_path;
      if (path.find('/') == std::string::npos) {
        gtk_file_chooser_set_current_name(chooser, path.c_str());
      } else {
        GCharPtr folder(g_path_get_dirname(path.c_str()));
        GCharPtr name(g_path_get_basename(path.c_str()));
        gtk_file_chooser_set_current_folder(chooser, folder.get());
        gtk_file_chooser_set_current_name(chooser, name.get());
      }
    }
    add_filters(chooser, options.filters);
    run_dialog(dialog, false, std::move(reply));
  }

  void show_message_dialog(const MessageDialogOptions& options, Reply reply) override {
    // Any kind other than "error" or "warning" shows as information.
    const GtkMessageType type = options.kind == "error"     ? GTK_MESSAGE_ERROR
                                : options.kind == "warning" ? GTK_MESSAGE_WARNING
                                                            : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                               options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog),
                         options.title ? options.title->c_str() : std::string(configuration_.identity.product_name).c_str());
    // The reply lives on the heap until the response handler takes it back. The dialog is
    // destroyed before the page gets null, whichever way it was dismissed.
    auto* pending = new Reply(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int, gpointer data) {
                       std::unique_ptr<Reply> answer(static_cast<Reply*>(data));
                       gtk_widget_destroy(GTK_WIDGET(self));
                       (*answer)(Json(nullptr));
                     }),
                     pending);
    gtk_widget_show(dialog);
  }

  // The pointer's screen position becomes the drag origin, and the move drag is started as if by
  // the primary button.
  Result<Json> start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return Json(nullptr);
  }

  Result<Json> toggle_maximize() override {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
    return Json(nullptr);
  }

  // Each delivery becomes a [handler, message] pair. Inside drain_events the pairs only
  // accumulate; otherwise they are sent at once.
  void deliver_events(const std::vector<EventDelivery>& deliveries) override {
    for (const auto& delivery : deliveries) batch_.push_back(Json::array({delivery.handler, delivery.message}));
    if (!batching_) flush_events();
  }

  // With batching_ set, every delivery the router makes for these events joins one batch. That
  // gives the page a single runCallbacks call per drain, in emit order.
  void drain_events(std::vector<PendingEvents::Event> events) {
    batching_ = true;
    for (const auto& event : events) router_.deliver(event.name, event.payload);
    batching_ = false;
    flush_events();
  }

 private:
  // Without a view the batch is dropped, not kept for later. The script checks that the bridge
  // global exists, so a page without it just ignores the call, and its result is not awaited.
  void flush_events() {
    if (batch_.empty() || web_view_ == nullptr) {
      batch_.clear();
      return;
    }
    const std::string script = "window.__QUARLO_BRIDGE__&&window.__QUARLO_BRIDGE__.runCallbacks(" + batch_.dump() + ")";
    batch_.clear();
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Each extension is added in lower and upper case. "mp4" gives "*.mp4" and "*.MP4", but a mixed
  // "Mp4" gives only those two, not "*.Mp4". "*" is added as is.
  static void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
    for (const auto& filter : filters) {
      GtkFileFilter* file_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(file_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions) {
        if (extension == "*") {
          gtk_file_filter_add_pattern(file_filter, "*");
          continue;
        }
        // Patterns are case-sensitive; accept "MP4" as well as "mp4".
        GCharPtr lower(g_utf8_strdown(extension.c_str(), -1));
        GCharPtr upper(g_utf8_strup(extension.c_str(), -1));
        gtk_file_filter_add_pattern(file_filter, (std::string("*.") + lower.get()).c_str());
        gtk_file_filter_add_pattern(file_filter, (std::string("*.") + upper.get()).c_str());
      }
      gtk_file_chooser_add_filter(chooser, file_filter);  // takes the floating reference
    }
  }

  // What the response handler needs once the dialog closes: the reply to answer and whether to
  // return a list.
  struct PendingDialog {
    Reply reply;
    bool multiple;
  };

  // The pending state is freed by the response handler, and the handler also drops the dialog's
  // only reference. Each dialog answers its reply exactly once, with null unless it was accepted.
  static void run_dialog(GtkFileChooserNative* dialog, bool multiple, Reply reply) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pending = new PendingDialog{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* self, int response, gpointer data) {
                       std::unique_ptr<PendingDialog> answer(static_cast<PendingDialog*>(data));
                       Json result(nullptr);
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GtkFileChooser* chooser = GTK_FILE_CHOOSER(self);
                         if (answer->multiple) {
                           result = Json::array();
                           GSList* names = gtk_file_chooser_get_filenames(chooser);
                           for (GSList* item = names; item != nullptr; item = item->next) {
                             result.push_back(static_cast<const char*>(item->data));
                           }
                           g_slist_free_full(names, g_free);
                         } else {
                           // A chosen item with no local filename leaves the answer null.
                           GCharPtr name(gtk_file_chooser_get_filename(chooser));
                           if (name) result = name.get();
                         }
                       }
                       g_object_unref(self);
                       answer->reply(std::move(result));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // The view is created and its load started before the window is shown. Window buttons sit in an
  // overlay above the page, since the system title bar is replaced.
  void build_window() {
    const WindowConfiguration& config = configuration_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, std::string(config.title).c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    // No system title bar: an empty title-bar widget keeps the client-side
    // frame (resize edges, shadow) while the page's top bar takes its place.
    GtkWidget* no_title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(no_title_bar, TRUE);
    gtk_window_set_titlebar(window, no_title_bar);

    // The pixbuf wraps icon_rgba without copying, at 4 bytes per pixel; a 64-pixel icon has
    // 256-byte rows. The configuration's buffer must stay alive while the icon is in use.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(configuration_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        configuration_.icon_size, configuration_.icon_size,
                                                        configuration_.icon_size * 4, nullptr, nullptr));
    gtk_window_set_icon(window, icon.get());

    web_view_ = create_web_view();
    launch::startup_mark("web-view");
    overlay_ = gtk_overlay_new();
    // The minimum size is set on the overlay, so the window cannot shrink below it.
    gtk_widget_set_size_request(overlay_, config.min_width, config.min_height);
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(web_view_));
    window_buttons_ = build_window_buttons();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), window_buttons_);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);

    // The window keeps its own reference after gtk_window_add_accel_group. That is why the group
    // can be unreferenced here and still passed to the menu afterwards.
    GtkAccelGroup* shortcuts = gtk_accel_group_new();
    gtk_accel_group_connect(shortcuts, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                          gpointer) -> gboolean {
                                             gtk_main_quit();
                                             return TRUE;
                                           }),
                                           nullptr, nullptr));
    // F10, the toolkit's usual menu key, opens the application menu under the window buttons.
    gtk_accel_group_connect(shortcuts, GDK_KEY_F10, GdkModifierType(0), GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                          gpointer self) -> gboolean {
                                             static_cast<GtkShell*>(self)->show_application_menu();
                                             return TRUE;
                                           }),
                                           this, nullptr));
    gtk_window_add_accel_group(window, shortcuts);
    g_object_unref(shortcuts);
    build_application_menu(shortcuts);

    // Any destruction of the window, from the close button or the page's close request, ends the
    // main loop. run_application then stops background commands.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    launch::startup_mark("navigation");
    webkit_web_view_load_uri(web_view_, (std::string(kPageOrigin) + "/").c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(window);
    launch::startup_mark("window-shown");
    // Connected after load_uri, but load events arrive later from the main loop, so the first
    // load's marks are still recorded.
    g_signal_connect(web_view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_COMMITTED) launch::startup_mark("load-committed");
                       if (event == WEBKIT_LOAD_FINISHED) launch::startup_mark("load-finished");
                     }),
                     nullptr);
  }

  // Built once and attached to the window. The shortcut group is set on it so its items display
  // the shared accelerators.
  void build_application_menu(GtkAccelGroup* shortcuts) {
    menu_ = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu_), shortcuts);
    const std::string about_label = "About " + std::string(configuration_.identity.product_name);
    GtkWidget* about = gtk_menu_item_new_with_label(about_label.c_str());
    g_signal_connect(about, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<GtkShell*>(self)->show_about();
                     }),
                     this);
    const std::string quit_label = "Quit " + std::string(configuration_.identity.product_name);
    GtkWidget* quit = gtk_menu_item_new_with_label(quit_label.c_str());
    // Shown only: the window's shortcut group already binds Ctrl+Q.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(quit))), GDK_KEY_q, GDK_CONTROL_MASK);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { gtk_main_quit(); }), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), about);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    gtk_menu_attach_to_widget(GTK_MENU(menu_), window_, nullptr);
    gtk_widget_show_all(menu_);
  }

  // Pops the menu below the window buttons and selects the first item, so keyboard navigation
  // works at once.
  void show_application_menu() {
    gtk_menu_popup_at_widget(GTK_MENU(menu_), window_buttons_, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    gtk_menu_shell_select_first(GTK_MENU_SHELL(menu_), FALSE);
  }

  void show_about() {
    const Identity& identity = configuration_.identity;
    const std::string name(identity.product_name), version(identity.version), description(identity.description);
    gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", name.c_str(), "version", version.c_str(), "comments",
                          description.c_str(), "logo-icon-name", nullptr, nullptr);
  }

  // Developer tools and script-opened windows are turned off. on_decide_policy gets no user data
  // because it needs none.
  WebKitWebView* create_web_view() {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                              content_manager_.get(), "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
    // A page's close request destroys the toplevel window, which ends the main loop through its
    // destroy handler.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* self, gpointer) {
                       GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(self));
                       if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
                     }),
                     nullptr);
    return view;
  }

  // The CSS provider is installed for the whole screen, so the classes style any widget that
  // carries them. The local reference is dropped once the screen holds the provider.
  GtkWidget* build_window_buttons() {
    static constexpr const char* kStyle = R"CSS(
      .quarlo-window-button { min-width: 12px; min-height: 12px; padding: 0; margin: 0; border-radius: 6px;
                              border: none; box-shadow: none; background-image: none; }
      .quarlo-window-button.close { background-color: #ff5f57; }
      .quarlo-window-button.minimise { background-color: #febc2e; }
      .quarlo-window-button.maximise { background-color: #28c840; }
      .quarlo-window-button:hover { opacity: 0.75; }
    )CSS";
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(row, GTK_ALIGN_START);  // top-left in both text directions
    gtk_widget_set_valign(row, GTK_ALIGN_START);
    // Fixed left-to-right so the close, minimise, maximise order never flips.
    gtk_widget_set_direction(row, GTK_TEXT_DIR_LTR);
    const int bar = configuration_.window.title_bar_height;
    gtk_widget_set_margin_start(row, 16);
    // Centres the 12-pixel buttons in the page's top bar: a bar of 40 gives (40 - 12) / 2 = 14
    // pixels of top margin.
    gtk_widget_set_margin_top((row), (bar - 12) / 2);
    const struct {
      const char* style;
      const char* name;
      GCallback action;
    } buttons[] = {
        {"close", "Close", G_CALLBACK(+[](GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); })},
        {"minimise", "Minimise", G_CALLBACK(+[](GtkButton*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); })},
        {"maximise", "Maximise", G_CALLBACK(+[](GtkButton*, gpointer window) {
           if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
           else gtk_window_maximize(GTK_WINDOW(window));
         })},
    };
    for (const auto& button : buttons) {
      GtkWidget* widget = gtk_button_new();
      gtk_widget_set_can_focus(widget, FALSE);  // keyboard focus stays in the page
      gtk_widget_set_tooltip_text(widget, button.name);
      atk_object_set_name(gtk_widget_get_accessible(widget), button.name);
      GtkStyleContext* style = gtk_widget_get_style_context(widget);
      gtk_style_context_add_class(style, "quarlo-window-button");
      gtk_style_context_add_class(style, button.style);
      gtk_widget_set_size_request(widget, 12, 12);
      // The window is the user data, so each button's callback acts on it directly.
      g_signal_connect(widget, "clicked", button.action, window_);
      gtk_box_pack_start(GTK_BOX(row), widget, FALSE, FALSE, 0);
    }
    return row;
  }

  // Every request is answered with status 200 and the page policy header. Only the asset keyed
  // "/index.html" also gets the policy written in as a meta element.
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self_pointer) {
    const auto* self = static_cast<const GtkShell*>(self_pointer);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = assets::serve(path_of(uri ? uri : ""));
    if (served.key == "/index.html") {
      const std::string html = with_policy_meta(
          std::string_view(reinterpret_cast<const char*>(served.bytes.data()), served.bytes.size()), self->page_policy_);
      served.bytes.assign(html.begin(), html.end());
    }
    // The bytes move to the heap so the GBytes can point at them without a copy. The free function
    // deletes them when the last reference goes.
    auto* bytes = new assets::Bytes(std::move(served.bytes));
    GBytesPtr body(g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                       +[](gpointer data) { delete static_cast<assets::Bytes*>(data); },
                                                       bytes));
    // The size is read before the stream and response take references, so the declared length
    // matches the body.
    const gsize size = g_bytes_get_size(body.get());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    const std::string type(served.content_type);
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // The type given above does not show in fetch() headers; the header does.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->page_policy_.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Other decision types, such as responses, return FALSE and get WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The bridge cannot tell frames apart: only our own page may ever load.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    // The page's value is serialised to JSON text and checked for excessive nesting before
    // parsing. Parsing without exceptions marks bad input as discarded, which becomes a null
    // message for the router.
    GCharPtr text(jsc_value_to_json(value, 0));
    // Too deep a message is refused like one that is not JSON at all.
    const Json message =
        text && !json_nesting_problem(text.get()) ? Json::parse(text.get(), nullptr, false) : Json();
    // The context and the reply are referenced because the answer may come later, after a dialog
    // or a background thread. The callback releases both once it has returned the value.
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    self->router_.handle(self->configuration_.window.label, message.is_discarded() ? Json() : message,
                         [context, reply](Result<Json> result) {
                           // The page shows the text and decides by the code.
                           const Json answer = result ? Json{{"ok", result.value()}}
                                                      : Json{{"error", result.error()}, {"code", result.error_code()}};
                           const std::string answer_text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
                           GObjectPtr<JSCValue> reply_value(jsc_value_new_from_json(context, answer_text.c_str()));
                           webkit_script_message_reply_return_value(reply, reply_value.get());
                           webkit_script_message_reply_unref(reply);
                           g_object_unref(context);
                         });
    // TRUE tells WebKit a reply will be given through the reply object.
    return TRUE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(self->configuration_.identity.product_name).c_str());
    webkit_application_info_set_version(info, self->configuration_.identity.version_major,
                                        self->configuration_.identity.version_minor,
                                        self->configuration_.identity.version_micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The existing view is handed out once; later requests get null, since the program has only
    // this window.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       auto* shell = static_cast<GtkShell*>(data);
                       // The one window's view; the program opens no other.
                       if (shell->automation_view_handed_out_) return nullptr;
                       shell->automation_view_handed_out_ = true;
                       return shell->web_view_;
                     }),
                     self);
  }

  // Held by reference, so the configuration and options must outlive the shell. events_ is
  // declared before command_context_, which keeps a reference to it.
  const ApplicationConfiguration& configuration_;
  const RunOptions& options_;
  MainThreadEventSink events_;
  GioFileManager file_manager_;
  CommandContext command_context_;
  BridgeRouter router_;
  CommandThreads background_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* window_buttons_ = nullptr;
  GtkWidget* menu_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  bool automation_view_handed_out_ = false;
  std::string page_policy_;
  // batching_ is true only during drain_events. batch_ holds the pending [handler, message] pairs
  // until flush_events sends them.
  bool batching_ = false;
  Json batch_ = Json::array();
};

gboolean MainThreadEventSink::drain(gpointer self_pointer) {
  auto* self = static_cast<MainThreadEventSink*>(self_pointer);
  // Takes everything queued so far; the source then removes itself, so a later push that returns
  // true schedules a new drain.
  self->shell_.drain_events(self->pending_.take_all());
  return G_SOURCE_REMOVE;
}

}  // namespace

// Initialises GTK, builds the shell and runs the main loop until the window or a quit shortcut
// ends it.
Result<Unit> run_application(const ApplicationConfiguration& configuration, const RunOptions& options,
                             RenderState& render_state) {
  // The desktop entry's name: window managers match the window to it.
  g_set_prgname(std::string(configuration.identity.identifier).c_str());
  launch::startup_mark("toolkit-init");
  // Fails with an error instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return fail("could not initialise GTK: cannot open the display");
  launch::startup_mark("toolkit-ready");
  // Lives until the process ends: render workers may still emit after the loop stops.
  auto* shell = new GtkShell(configuration, options, render_state);
  if (auto built = shell->build(); !built) return built;
  gtk_main();
  // Runs only after the loop ends, so no background answer is posted to a main loop that has
  // stopped.
  shell->stop_background_commands();
  return Unit{};
}

}  // namespace quarlo::shell
