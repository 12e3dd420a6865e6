// pelm-desktop: the workbench program. Start-up, in order: the debug console's banner (when it
// is switched on), the application context made on a thread of its own, the single-instance
// guard (a later start hands its arguments over and ends with 0, without starting GTK), the GTK
// application, the hidden main window (its web process starts and its page loads from here
// on), the close handler, the setup hook's first steps (data folder, configuration), the invoke
// handler; then the event loop until the application exits. The service runtime starts on a
// thread of its own meanwhile, so that the database and the credential store open while the
// page loads; the rest of the setup hook (tray icon, jump list, the window shown, launch
// actions) then runs on the UI thread. Invocations that arrive before wait for it.
// PELM_STARTUP_TRACE=1 writes the start-up's steps with their times on standard error.

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_context.hpp"
#include "app/desktop_shell.hpp"
#include "app/startup_trace.hpp"
#include "automation/startup.hpp"
#include "base/allocator.hpp"
#include "base/descriptor_limit.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "control_api/server.hpp"
#include "diag/debug_console.hpp"
#include "net/runtime.hpp"
#include "platform/app_folders.hpp"
#include "platform/desktop_entry_jump_list.hpp"
#include "platform/folder_opener.hpp"
#include "platform/gtk/desktop_application.hpp"
#include "platform/gtk/icon_pixbuf.hpp"
#include "platform/gtk/painting.hpp"
#include "platform/gtk/unix_single_instance.hpp"
#include "platform/gtk/web_application.hpp"
#include "platform/updater_linux.hpp"
#include "process/process.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop_invoke.hpp"
#include "shell/host_words.hpp"
#include "shell/kept_scenes.hpp"

namespace {

namespace asio = boost::asio;
namespace gtk = pelm::platform::gtk;
namespace shell = pelm::shell;
namespace app = pelm::app;

constexpr int kContextFailedExitCode = 101;
constexpr int kFatalExitCode = 1;
constexpr std::string_view kConsoleTitle =
    "PelmAI 前后端请求与延迟实时监控台 (PELM_DEBUG_CONSOLE=1)";

int fatal(const pelm::Error& error) {
  std::cerr << "pelm-desktop: the application failed to run: " << error.diagnostic() << '\n';
  return kFatalExitCode;
}

// The debug console is the terminal: its title is set and the banner written to it.
void open_debug_console() {
  if (!pelm::diag::debug_console_enabled()) return;
  if (isatty(STDERR_FILENO) == 1) std::cerr << "\033]0;" << kConsoleTitle << '\a' << std::flush;
  for (const std::string& line :
       app::debug_console_banner(getpid(), pelm::diag::debug_console_log_path())) {
    pelm::diag::debug_console_log("SYS", std::nullopt, line);
  }
}

gtk::RgbaIcon default_icon() {
  const auto pixels = shell::default_window_icon();
  return gtk::RgbaIcon{static_cast<int>(shell::kIconSide), static_cast<int>(shell::kIconSide),
                       std::string(reinterpret_cast<const char*>(pixels.data()), pixels.size())};
}

// The generated application context: the checked configuration and the web application's
// settings; links open with `environment`.
pelm::Result<gtk::WebApplicationOptions> generate_app_context(
    const std::optional<std::filesystem::path>& app_data, bool automation,
    const pelm::env::Environment& environment) {
  if (auto valid = shell::validate_app_config(); !valid) return pelm::fail_from(valid);
  gtk::WebApplicationOptions options;
  options.identifier = shell::kAppIdentifier;
  options.display_name = shell::kProductName;
  options.version = shell::kAppVersion;
  options.content_security_policy = shell::kContentSecurityPolicy;
  options.embedded = [](std::string_view path) -> std::optional<gtk::EmbeddedFile> {
    auto page = app::read_embedded_page(path);
    if (!page) return std::nullopt;
    return gtk::EmbeddedFile{std::move(page->content_type), std::move(page->bytes)};
  };
  options.icon = default_icon();
  if (app_data) options.web_data_folder = *app_data / "webview";
  options.automation = automation;
  options.hears_events = [](std::string_view label) {
    return shell::window_may_call(label, "event.listen");
  };
  auto opener = std::make_shared<pelm::platform::XdgFolderOpener>(
      std::string(pelm::platform::kXdgOpen), environment.variables());
  options.open_external = [opener](const std::string& url) { opener->open(url); };
  const shell::HostWords words = shell::HostWords::from_environment(environment);
  options.stopped_page = {.title = words["page.stopped.title"],
                          .sentence = words["page.stopped.sentence"],
                          .retry = words["page.stopped.retry"],
                          .close = words["page.stopped.close"]};
  return options;
}

gtk::WindowOptions main_window_options() {
  const shell::WindowConfig& main = shell::kMainWindow;
  gtk::WindowOptions window;
  window.spec = {.label = std::string(main.label),
                 .url = std::string(main.page),
                 .title = std::string(main.title),
                 .width = static_cast<double>(main.size.width),
                 .height = static_cast<double>(main.size.height),
                 .min_width = static_cast<double>(main.min_size.width),
                 .min_height = static_cast<double>(main.min_size.height)};
  window.visible = main.visible;
  window.decorated = main.decorations;
  window.resizable = main.resizable;
  window.centred = main.centered;
  return window;
}

// One desktop_invoke call, from its arguments to the page's promise.
asio::awaitable<void> answer_invocation(const shell::DesktopCommandHost& host,
                                        const shell::DesktopInvokeSettings& settings,
                                        gtk::Invocation call, gtk::InvokeReply reply) {
  auto answer = co_await shell::desktop_invoke_call(host, std::move(call.window_label),
                                                    std::move(call.command),
                                                    std::move(call.args_json), settings);
  static std::once_flag first_answer;
  std::call_once(first_answer, [] { app::startup_mark("first answer"); });
  if (answer) {
    reply.resolve(std::move(*answer));
  } else {
    reply.reject(answer.error().message());
  }
}

int run_desktop_app(std::vector<std::string> args) {
  app::startup_mark("main");
  pelm::limits::raise_descriptor_limit();
  open_debug_console();

  const auto environment = pelm::env::Environment::from_process();
  // The configuration reads the secrets from this snapshot; the process environment loses them
  // before any thread or GTK starts, so that no helper process (WebKit's among them) or child
  // inherits them.
  pelm::env::remove_from_process(pelm::process::kSecretVariables);
  // Before the web engine starts (its processes inherit the environment), and before any other
  // thread: where the only GL is software, its pages are painted on the processor.
  gtk::apply_painting(gtk::choose_painting(environment, gtk::probe_gl_renderer));
  // What the program and the web engine's helpers create is the user's alone; the programs it
  // starts keep the umask it was given.
  pelm::process::set_own_umask(077);
  const pelm::platform::XdgAppFolders folders(environment);
  const auto app_data = app::app_data_folder(folders);
  // Before the web engine writes the pages' storage there.
  if (app_data) app::make_app_data_folder_private(*app_data, {});
  bool automation = false;
  for (std::size_t i = 1; i < args.size(); ++i)
    automation |= args[i] == gtk::kAutomationSwitch;

  std::optional<pelm::Result<gtk::WebApplicationOptions>> context;
  auto made = app::run_on_sized_thread(app::kContextThreadStackBytes, "pelm-app-context", [&] {
    context = generate_app_context(app_data, automation, environment);
  });
  if (!made) {
    std::cerr << "pelm-desktop: " << made.error().diagnostic() << '\n';
    return kFatalExitCode;
  }
  if (!*context) {
    std::cerr << "pelm-desktop: creating the generated application context failed: "
              << context->error().diagnostic() << '\n';
    return kContextFailedExitCode;
  }

  app::startup_mark("context made");

  // The single-instance guard comes first: a later start hands over before GTK starts. Starts
  // heard before the desktop application exists wait in the relay.
  const auto instance_folder = gtk::default_instance_folder(environment, shell::kAppIdentifier);
  app::SecondStartRelay relay;
  pelm::platform::SecondStart self{.args = args, .working_folder = {}};
  std::error_code cwd_error;
  self.working_folder = std::filesystem::current_path(cwd_error);
  gtk::UnixSingleInstanceSettings instance;
  instance.folder = instance_folder;
  gtk::UnixSingleInstance guard(instance);
  auto role = guard.claim(self, [&relay](pelm::platform::SecondStart start) {
    return relay.deliver(std::move(start));
  });
  if (!role) return fatal(role.error());
  if (*role == pelm::platform::SingleInstanceGuard::Role::Handed) return 0;
  if (*role == pelm::platform::SingleInstanceGuard::Role::HandedWithoutArguments) {
    std::cerr << "pelm-desktop: single_instance_arguments_dropped: the arguments were too "
                 "large to hand over; the running instance was brought forward without them\n";
    return 0;
  }
  app::startup_mark("single instance claimed");

  auto created = gtk::WebApplication::create(std::move(**context));
  if (!created) return fatal(created.error());
  app::startup_mark("gtk and web context made");
  gtk::WebApplication& web = **created;

  // The main window (hidden) as soon as the web context exists: its web process starts and its
  // page loads while the rest of the start-up runs. The setup hook shows it.
  if (auto window = web.create_window(main_window_options()); !window) {
    return fatal(window.error());
  }
  app::startup_mark("main window made");

  std::unique_ptr<pelm::platform::JumpListBackend> jump_list;
  pelm::platform::DesktopEntrySettings entry{
      .file = {}, .name = std::string(shell::kProductName), .icon = {}};
  if (auto file = pelm::platform::desktop_entry_file(folders, shell::kAppIdentifier)) {
    entry.file = *file;
  } else {
    entry.file =
        instance_folder / "applications" / (std::string(shell::kAppIdentifier) + ".desktop");
  }
  // The entry's icon, in the icon theme folder of the same data folder.
  const auto icon_file = pelm::platform::desktop_entry_icon_file(
      entry.file, shell::kAppIdentifier, static_cast<int>(shell::kIconSide));
  if (auto saved = gtk::save_icon_png(default_icon(), icon_file); saved) {
    entry.icon = icon_file.string();
  } else {
    std::cerr << "pelm-desktop: " << saved.error().diagnostic() << '\n';
  }
  jump_list = std::make_unique<pelm::platform::DesktopEntryJumpList>(std::move(entry));
  gtk::DesktopApplication desktop(
      web, {.jump_list = std::move(jump_list),
            .tray_image = default_icon(),
            .tray_image_folder = instance_folder / "icons",
            .relaunch_program =
                pelm::platform::relaunch_program(environment).value_or(std::filesystem::path())});

  app::ShellSlot slot;
  relay.deliver_to([&desktop, &slot](pelm::platform::SecondStart start) {
    return app::hand_over_second_start(desktop, slot, std::move(start), {});
  });
  // The guard outlives the desktop application: no start reaches it once it is gone.
  struct StopRelay {
    app::SecondStartRelay& relay;
    ~StopRelay() { relay.stop(); }
  } stop_relay{relay};

  desktop.set_close_request_handler([&slot](pelm::platform::Window& window) {
    return app::hide_main_window_on_close(window, slot.state().get(), {});
  });
  pelm::platform::LinuxUpdaterOptions updater_options;
  updater_options.install_path = environment.get("APPIMAGE").value_or("");
  const pelm::platform::LinuxUpdaterBackend updater(std::move(updater_options));

  pelm::net::Runtime runtime;
  // The TripoSR launcher's children are reaped on the runtime as soon as they end.
  const auto triposr_launcher =
      std::make_shared<pelm::process::DetachedLauncher>(runtime.executor());
  const app::SetupInputs inputs{
      .app = desktop,
      .folders = folders,
      .environment = environment,
      .args = args,
      // On the runtime's own thread: given the environment read at the start rather than
      // reading the process's while GTK runs.
      .start_runtime =
          [&runtime, &environment](pelm::service::DesktopServiceConfig config) {
            return pelm::automation::start_desktop_service_runtime(
                std::move(config),
                {.blocking = runtime.blocking_pool(), .environment = environment});
          },
      .serve_control_api =
          [&runtime](pelm::control_api::ControlApiConfig config,
                     pelm::service::DesktopServiceHandle handle) {
            asio::co_spawn(
                runtime.executor(),
                pelm::control_api::serve_control_api(std::move(config), std::move(handle)),
                asio::detached);
          },
      .console_line = {},
      .error_line = {},
      .now = {},
  };

  // The setup hook. Its first steps are quick; the service runtime then starts on a thread of
  // its own while the main window's page loads, and the rest of the hook runs on the UI thread
  // once the runtime is there. Invocations and hand-overs that come before wait in the slot.
  auto plan = app::prepare_desktop_shell(inputs);
  if (!plan) return fatal(plan.error());
  std::optional<app::DesktopShell> shell_parts;
  std::optional<shell::DesktopCommandHost> host;
  const auto finish_setup = [&](app::ShellRuntime started) {
    auto setup = app::finish_desktop_shell(inputs, std::move(*plan), std::move(started));
    if (!setup) {
      web.exit(fatal(setup.error()));
      return;
    }
    shell_parts = std::move(*setup);
    host.emplace(shell::DesktopCommandHost{.app = desktop,
                                           .state = shell_parts->state,
                                           .updater = updater,
                                           .local_data_folder = shell_parts->app_data_folder,
                                           .environment = environment.variables(),
                                           .launcher = triposr_launcher});
    // A closed window's kept scene goes with it.
    web.set_closed_handler([state = shell_parts->state](const std::string& label) {
      state->kept_scenes().release(label);
    });
    slot.fill(shell_parts->state);
    app::startup_mark("setup done");
  };
  std::jthread runtime_starter([&] {
    (void)pthread_setname_np(pthread_self(), "pelm-svc-start");
    auto started = std::make_shared<app::ShellRuntime>(
        app::start_shell_runtime(inputs, std::move(plan->config)));
    // When the event loop has already ended the runtime is dropped here, unused.
    (void)web.post([&finish_setup, started] { finish_setup(std::move(*started)); });
  });

  const shell::DesktopInvokeSettings settings;
  web.set_invoke_handler([&](gtk::Invocation call, gtk::InvokeReply reply) {
    static std::once_flag first_call;
    std::call_once(first_call, [] { app::startup_mark("first invocation"); });
    if (!app::desktop_invoke_handler(call.name)) {
      return reply.reject("invoke_command_unhandled:" + call.name);
    }
    slot.when_ready([&, call = std::move(call), reply = std::move(reply)]() mutable {
      asio::co_spawn(runtime.executor(),
                     answer_invocation(*host, settings, std::move(call), std::move(reply)),
                     asio::detached);
    });
  });

  const int code = web.run();
  runtime_starter.join();
  if (shell_parts) shell_parts->start.stop();
  runtime.stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the allocator's settings hold for the whole process.
  // Refused settings (another allocator, as under a sanitizer) only mean the defaults stay.
  (void)pelm::allocator::configure_process_allocator();
  // A lowered file-size limit fails the write that passes it instead of killing the process.
  pelm::files::ignore_file_size_signal();
  return run_desktop_app(std::vector<std::string>(argv, argv + argc));
}
