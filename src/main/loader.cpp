#include "main/loader.h"

#include "bundle/bundle_scheme.h"
#include "main/setup.h"
#include "main/stderr_log.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace tressidor {

namespace {

constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

struct ContextJob {
  AppContext context;
  std::string error;
  bool ok = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_app_context();
    job->ok = true;
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack, then joined.
AppContext build_context_or_exit() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_loader(std::string("could not start the thread that builds the application context: ") + std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    log_loader("could not build the application context: " + job.error);
    std::exit(101);
  }
  return std::move(job.context);
}

}  // namespace

int run_loader(WindowShell& shell, std::string_view bundle_key) {
  // A write to a closed socket or pipe must fail with an error, not end the program.
  signal(SIGPIPE, SIG_IGN);

  // Shared state of every command, alive until the program ends.
  static AppState state;
  state.bundle_key = std::string(bundle_key);

  // Answers from whichever bundle runs; setup creates the bundle state before the window asks.
  shell.register_uri_scheme("zep", [](const std::string& path) {
    return state.bundle ? bundle::bundle_protocol_handler(*state.bundle, path) : UriResponse{};
  });
  shell.set_setup_hook([](WindowShell& s) { return setup_app(s, state); });
  shell.set_command_handler([](const PageCall& call, Reply reply) { handle_page_call(state, call, std::move(reply)); });
  // A page that has gone leaves its saves to finish; one whose process died, its adapter link too.
  shell.set_page_end_handler([](std::uint64_t saves, bool crashed, PageEnded done) {
    end_page(state, saves, crashed, std::move(done));
  });

  state.context = build_context_or_exit();

  if (auto error = shell.build(state.context)) {
    write_stderr_line("error while running Tressidor Diagnostics: " + *error);
    std::exit(101);
  }
  return shell.run();
}

}  // namespace tressidor
