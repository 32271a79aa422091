#include "app/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/host_devices.hpp"
#include "app/input_script.hpp"
#include "app/png_file.hpp"
#include "app/screen_watch.hpp"
#include "app/substitute_shell.hpp"
#include "core/guarded.hpp"
#include "core/task_group.hpp"
#include "crypto/identity.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/input/input_queue.hpp"
#include "engine/relay/relay_rules.hpp"
#include "platform/keystore.hpp"

namespace wendlo::app {
namespace {

constexpr const char kUsage[] =
    "usage: wendlo-cli [--config-dir DIR] id\n"
    "       wendlo-cli [--config-dir DIR] host [--port N] [--display NAME]\n"
    "       wendlo-cli [--config-dir DIR] connect ADDRESS [--code CODE] [--png FILE] [--stats]\n"
    "                  [--input FILE]\n";

struct CliArgs {
  std::string configDir;
  std::string command;
  std::string target;
  std::string code;
  std::string display;
  std::string png;    // connect: where the last picture goes when the session ends
  std::string input;  // connect: input events replayed once connected
  bool stats = false;
  int port = 0;
};

bool parseArgs(int argc, char** argv, CliArgs& args) {
  std::vector<std::string> rest(argv + 1, argv + argc);
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= rest.size()) return false;
      out = rest[++i];
      return true;
    };
    if (a == "--config-dir") {
      if (!value(args.configDir)) return false;
    } else if (a == "--code") {
      if (!value(args.code)) return false;
    } else if (a == "--display") {
      if (!value(args.display)) return false;
    } else if (a == "--png") {
      if (!value(args.png)) return false;
    } else if (a == "--input") {
      if (!value(args.input)) return false;
    } else if (a == "--stats") {
      args.stats = true;
    } else if (a == "--port") {
      std::string text;
      if (!value(text)) return false;
      auto port = guarded("", [&]() -> Result<int> { return std::stoi(text); });
      if (!port) return false;
      args.port = *port;
    } else if (args.command.empty()) {
      args.command = a;
    } else if (args.command == "connect" && args.target.empty()) {
      args.target = a;
    } else {
      return false;
    }
  }
  if (args.command == "connect") return !args.target.empty();
  if (!args.png.empty() || !args.input.empty() || args.stats) return false;
  return args.command == "id" || args.command == "host";
}

// Lines from several engine tasks: one lock keeps them whole.
void printLine(const std::string& line) {
  static std::mutex mu;  // guards standard output
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct OpenStore {
  std::unique_ptr<platform::KeyStore> keyStore;
  std::shared_ptr<engine::ConfigStore> store;
};

Result<OpenStore> openStore(const std::string& configDir) {
  auto folder = engine::configFolder(configDir);
  if (!folder) return folder.error();
  OpenStore open;
  open.keyStore = platform::makeKeyStore(*folder);
  engine::ConfigStoreOptions options;
  options.configDir = *folder;
  options.keyStore = open.keyStore.get();
  options.relay = engine::relayRulesOfThisBuild();
  auto store = engine::NewConfigStore(std::move(options));
  if (!store) return store.error();
  open.store = std::move(*store);
  return open;
}

int printIdentity(engine::ConfigStore& store) {
  const engine::DeviceIdentity identity = store.Identity();
  printLine("Device ID: " + crypto::deviceIDFromPublicKey(identity.publicKey));
  printLine("Public key: " + crypto::publicKeyText(identity.publicKey));
  printLine("Certificate fingerprint: " + crypto::fingerprintDER(identity.certificate.der));
  return 0;
}

int host(const CliArgs& args, const std::shared_ptr<engine::ConfigStore>& store) {
  HostDevices devices(args.display);
  engine::EngineCallbacks callbacks;
  callbacks.Status = [](const std::string& kind, const std::string& message) { printLine(kind + ": " + message); };
  callbacks.PairCode = [](const std::string& code, engine::SystemTime) { printLine("code: " + code); };
  auto engine = engine::RemoteEngine::NewRemoteEngine(store, callbacks, devices.media());
  if (!engine) {
    std::fprintf(stderr, "wendlo-cli: %s\n", engine.error().message().c_str());
    return 1;
  }
  const int port = args.port != 0 ? args.port : store->Snapshot().ListenPort;
  if (Error e = (*engine)->StartListener(port)) {
    std::fprintf(stderr, "wendlo-cli: could not start: %s\n", e.message().c_str());
    return 1;
  }
  SubstituteShell::runEventLoop();
  (*engine)->Close();
  return 0;
}

int connect(const CliArgs& args, const std::shared_ptr<engine::ConfigStore>& store) {
  InputScript script;
  if (!args.input.empty()) {
    auto read = readInputScript(args.input);
    if (!read) {
      std::fprintf(stderr, "wendlo-cli: %s\n", read.error().message().c_str());
      return 1;
    }
    script = std::move(*read);
    for (const InputScriptError& e : script.errors) {
      std::fprintf(stderr, "wendlo-cli: %s:%zu: %s\n", args.input.c_str(), e.line, e.message.c_str());
    }
  }
  Signal ended;
  Signal sessionUp;  // closed once connected, or when the program ends first
  std::atomic<bool> connected = false;
  engine::EngineCallbacks callbacks;
  callbacks.Status = [&](const std::string& kind, const std::string& message) {
    if (kind != "client") return;
    printLine(kind + ": " + message);
    // Set here too: a SIGTERM right after this line must not turn a session into a failure.
    if (message.rfind("Connected securely", 0) == 0) connected = true;
    // Every client line but the two progress ones ends the attempt or the session.
    if (message.rfind("Connecting ", 0) != 0 && message.rfind("Connected securely", 0) != 0) ended.close();
  };
  callbacks.ClientConnection = [&](bool on, const std::string&) {
    if (!on) return;
    connected = true;
    sessionUp.close();
  };
  ScreenWatch watch(printLine, args.stats);
  callbacks.Frame = [&watch](std::shared_ptr<const engine::RemoteFrame> frame) { watch.onFrame(std::move(frame)); };
  auto engine = engine::RemoteEngine::NewRemoteEngine(store, callbacks);
  if (!engine) {
    std::fprintf(stderr, "wendlo-cli: %s\n", engine.error().message().c_str());
    return 1;
  }
  if (Error e = (*engine)->Connect(args.target, args.code)) {
    std::fprintf(stderr, "wendlo-cli: %s\n", e.message().c_str());
    return 1;
  }
  TaskGroup tasks;
  engine::inputQueue& queue = engine::processInputQueue();
  tasks.spawn(
      [&] { engine::runInputWorker(queue, [&](const engine::InputEvent& e) { return (*engine)->SendInput(e); }); });
  if (!script.steps.empty()) {
    tasks.spawn([&] {
      sessionUp.wait();
      if (connected) replayInputScript(script.steps, queue, ended);
    });
  }
  // Ends on SIGINT/SIGTERM or when the session or attempt ends.
  std::thread waiter([&] {
    ended.wait();
    kill(getpid(), SIGTERM);
  });
  SubstituteShell::runEventLoop();
  ended.close();
  sessionUp.close();
  queue.close();
  waiter.join();
  tasks.joinAll();
  (*engine)->Close();
  watch.stop();
  if (!args.png.empty()) {
    auto picture = watch.latest();
    Error e = picture ? writePNG(args.png, *picture) : Error("no picture was received");
    if (e) {
      std::fprintf(stderr, "wendlo-cli: %s not written: %s\n", args.png.c_str(), e.message().c_str());
      return 1;
    }
  }
  return connected ? 0 : 1;
}

}  // namespace

int runCli(int argc, char** argv) {
  CliArgs args;
  if (!parseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  SubstituteShell::blockTerminationSignals();
  auto open = openStore(args.configDir);
  if (!open) {
    std::fprintf(stderr, "wendlo-cli: %s\n", open.error().message().c_str());
    return 1;
  }
  if (args.command == "id") return printIdentity(*open->store);
  if (args.command == "host") return host(args, open->store);
  return connect(args, open->store);
}

}  // namespace wendlo::app
