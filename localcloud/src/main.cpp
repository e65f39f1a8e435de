// quarlo-localcloud: the offline stand-in for the hosted account, project,
// planning and transcription services, for one machine.
//
//   quarlo-localcloud [--port P] [--host H] [--data-dir D] [--idle-exit S]   serve
//   quarlo-localcloud [--port P] [--data-dir D] --print-config    print the program's settings
//   quarlo-localcloud [--data-dir D] add-project EMAIL NAME        add a project for a user
#include <httplib.h>
#include <sodium.h>

#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "instance.hpp"
#include "planner.hpp"
#include "secrets.hpp"
#include "service.hpp"
#include "store.hpp"
#include "transcriber.hpp"
#include "work_pool.hpp"

namespace {

// Exit codes a starter can act on (from sysexits.h).
constexpr int kExitPortTaken = 69;       // EX_UNAVAILABLE
constexpr int kExitDataFolder = 73;      // EX_CANTCREAT
constexpr int kExitAlreadyServing = 75;  // EX_TEMPFAIL: another instance serves this data folder

int usage() {
  std::cerr << "usage: quarlo-localcloud [--port P] [--host H] [--data-dir D] [--idle-exit SECONDS] [--print-config]\n"
               "       quarlo-localcloud [--data-dir D] add-project EMAIL NAME\n";
  return 2;
}

std::string model_dir() {
  if (const char* dir = std::getenv("QUARLO_POCKETSPHINX_MODEL"); dir && *dir) return dir;
  return QUARLO_POCKETSPHINX_MODEL_DIR;
}

// What the command line asked for.
struct Settings {
  int port = 54321;
  std::string host = "127.0.0.1";
  std::string data_dir;
  bool print_config = false;
  long idle_exit_seconds = 0;
  // A command instead of serving (add-project EMAIL NAME).
  std::vector<std::string> command;
};

// The settings, or the exit code when the program ends here (usage or --help).
std::variant<Settings, int> parse_options(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = next();
      if (!v) return usage();
      char* end = nullptr;
      const long p = std::strtol(v, &end, 10);
      // 0: any free port; the instance record says which one was taken.
      if (!end || *end || p < 0 || p > 65535) return usage();
      settings.port = static_cast<int>(p);
    } else if (arg == "--host") {
      const char* v = next();
      if (!v) return usage();
      settings.host = v;
    } else if (arg == "--data-dir") {
      const char* v = next();
      if (!v) return usage();
      settings.data_dir = v;
    } else if (arg == "--idle-exit") {
      // Stop once the desktop program's lease in the data folder is this many seconds old.
      const char* v = next();
      if (!v) return usage();
      char* end = nullptr;
      settings.idle_exit_seconds = std::strtol(v, &end, 10);
      if (!end || *end || settings.idle_exit_seconds < 1) return usage();
    } else if (arg == "--print-config") {
      settings.print_config = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      settings.command.push_back(arg);
    }
  }
  return settings;
}

std::string base_url(const std::string& host, int port) {
  return "http://" + (host == "0.0.0.0" ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
}

int print_config(const Settings& settings, const localcloud::Secrets& secrets) {
  const std::string base = base_url(settings.host, settings.port);
  std::cout
      << nlohmann::json{{"backendUrl", base}, {"backendPublicKey", secrets.public_key}, {"serviceBaseUrl", base}}.dump()
      << std::endl;
  return 0;
}

int add_project(const Settings& settings) {
  using namespace localcloud;
  auto store = Store::open(settings.data_dir + "/localcloud.sqlite3");
  if (!store) {
    std::cerr << "quarlo-localcloud: " << store.error() << "\n";
    return 1;
  }
  const auto& command = settings.command;
  if (command[0] != "add-project" || command.size() != 3) return usage();
  const auto user = store.value()->user_by_email(command[1]);
  if (!user) {
    std::cerr << "quarlo-localcloud: no account with the e-mail " << command[1] << "\n";
    return 1;
  }
  auto row = store.value()->insert_project(user->id, command[2], "draft");
  if (!row) {
    std::cerr << "quarlo-localcloud: " << row.error() << "\n";
    return 1;
  }
  std::cout << nlohmann::json{{"id", row->id}, {"name", row->name}, {"status", row->status}}.dump() << std::endl;
  return 0;
}

// Serves the data folder until a stop signal arrives or, with an idle
// limit, the desktop program's lease goes stale.
int serve(const Settings& settings, const localcloud::Secrets& secrets, sigset_t stop_signals) {
  using namespace localcloud;
  InstanceLock instance;
  std::string lock_error;
  switch (InstanceLock::acquire(settings.data_dir, instance, lock_error)) {
    case InstanceLock::Outcome::acquired: break;
    case InstanceLock::Outcome::busy:
      std::cerr << "quarlo-localcloud: another quarlo-localcloud already serves " << settings.data_dir << "\n";
      return kExitAlreadyServing;
    case InstanceLock::Outcome::failed:
      std::cerr << "quarlo-localcloud: " << lock_error << "\n";
      return kExitDataFolder;
  }
  auto store = Store::open(settings.data_dir + "/localcloud.sqlite3");
  if (!store) {
    std::cerr << "quarlo-localcloud: " << store.error() << "\n";
    return 1;
  }

  Transcriber transcriber(model_dir());
  Planner planner(&transcriber);
  // Two analyses or transcriptions at a time (the machine's cores), a few
  // more waiting; beyond that the service answers "busy".
  WorkPool work(2, 6);
  ServiceOptions options;
  options.jwt_secret = secrets.jwt_secret;
  options.public_key = secrets.public_key;
  options.instance_secret = secrets.instance_secret;
  options.planner = &planner;
  options.transcriber = &transcriber;
  options.version = QUARLO_VERSION;
  options.work = &work;
  Service service(*store.value(), options);
  GuardedServer server;
  service.install(server);
  std::signal(SIGPIPE, SIG_IGN);
  auto stop = [&server, &work] {
    // Long work ends first (its children are killed), so no thread keeps
    // the server from stopping.
    work.stop();
    server.stop();
  };
  std::thread([stop, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    stop();
  }).detach();
  // Address reuse only: the library's default also shares the port with any
  // other server of this user, which would split requests between two clouds.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  const int port = settings.port == 0 ? server.bind_any(settings.host)
                                      : (server.bind(settings.host, settings.port) ? settings.port : -1);
  if (port <= 0) {
    std::cerr << "quarlo-localcloud: cannot listen on " << settings.host << ":" << settings.port << "\n";
    return kExitPortTaken;
  }
  if (auto published = instance.publish(port, QUARLO_VERSION); !published) {
    std::cerr << "quarlo-localcloud: " << published.error() << "\n";
    return kExitDataFolder;
  }
  std::unique_ptr<IdleWatch> idle_watch;
  if (settings.idle_exit_seconds > 0)
    idle_watch = std::make_unique<IdleWatch>(settings.data_dir + "/" + kDesktopLeaseName,
                                             std::chrono::seconds(settings.idle_exit_seconds), stop);
  std::cerr << "quarlo-localcloud listening on " << base_url(settings.host, port) << " (data in " << settings.data_dir
            << ")\n";
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Stop cleanly on SIGINT/SIGTERM: a watcher thread waits for them, since
  // stopping the server is not safe inside a signal handler. Blocked before
  // any thread starts, so every thread inherits the mask and none is killed
  // by them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto parsed = parse_options(argc, argv);
  if (const int* exit_code = std::get_if<int>(&parsed)) return *exit_code;
  Settings& settings = std::get<Settings>(parsed);
  // Whatever this program creates is for its user alone.
  ::umask(077);
  if (sodium_init() < 0) {
    std::cerr << "quarlo-localcloud: libsodium could not start\n";
    return 1;
  }
  if (settings.data_dir.empty()) settings.data_dir = localcloud::default_data_dir();
  auto secrets = localcloud::load_or_create_secrets(settings.data_dir);
  if (!secrets) {
    std::cerr << "quarlo-localcloud: " << secrets.error() << "\n";
    return kExitDataFolder;
  }
  if (settings.print_config) return print_config(settings, *secrets);
  if (!settings.command.empty()) return add_project(settings);
  return serve(settings, *secrets, stop_signals);
}
