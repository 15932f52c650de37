// The interpreter itself (CPython's embedding interface), loaded from its
// shared library the first time a script is to run, so that an agent that
// runs none never maps it (it is the largest library the agent would link).
// Python.h gives the types and declarations only: every function and object
// of the interpreter is reached through the table below, and the build links
// no interpreter library (a direct use would fail the link). Built where the
// interpreter is available; without_python/python_host.cpp takes its place
// otherwise.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/python/python_host.h"

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/shared_library.h"
#include "core/python/bootstrap_source.h"

#ifndef HOLDRA_PYTHON_HOME
#define HOLDRA_PYTHON_HOME ""
#endif
#ifndef HOLDRA_PYTHON_LIBRARY
#error "HOLDRA_PYTHON_LIBRARY names the interpreter's shared library"
#endif

namespace holdra {

namespace {

// The interpreter's functions the host calls. Names are the header's, so that
// PY_SSIZE_T_CLEAN's renamings (PyArg_ParseTuple is _PyArg_ParseTuple_SizeT)
// apply to the symbols looked up as they do to the declarations.
#define HOLDRA_PYTHON_FUNCTIONS(X)                                                                        \
  X(PyArg_ParseTuple) X(PyBytes_FromStringAndSize) X(PyConfig_Clear) X(PyConfig_InitIsolatedConfig)     \
  X(PyConfig_SetBytesString) X(PyDict_GetItemString) X(PyDict_New) X(PyDict_SetItemString) X(PyErr_Clear) \
  X(PyErr_Fetch) X(PyErr_NormalizeException) X(PyErr_SetString) X(PyEval_GetBuiltins)                   \
  X(PyEval_RestoreThread) X(PyEval_SaveThread) X(PyGILState_Ensure) X(PyGILState_Release)               \
  X(PyImport_AppendInittab) X(PyModule_Create2) X(PyObject_CallFunction) X(PyObject_CallNoArgs)         \
  X(PyObject_Repr) X(PyObject_Str) X(PyRun_StringFlags) X(PyStatus_Exception) X(PyStatus_Ok)            \
  X(PyThreadState_SetAsyncExc) X(PyThread_get_thread_ident) X(PyUnicode_AsUTF8AndSize)                  \
  X(PyUnicode_DecodeUTF8) X(PyUnicode_FromString) X(PyUnicode_FromStringAndSize) X(Py_DecRef)           \
  X(Py_IncRef) X(Py_InitializeFromConfig)

#define HOLDRA_SYMBOL_NAME(name) HOLDRA_SYMBOL_TEXT(name)
#define HOLDRA_SYMBOL_TEXT(name) #name

struct PythonApi {
#define HOLDRA_API_MEMBER(name) decltype(&::name) name = nullptr;
  HOLDRA_PYTHON_FUNCTIONS(HOLDRA_API_MEMBER)
#undef HOLDRA_API_MEMBER
  PyObject* none = nullptr;
  PyObject* runtime_error = nullptr;
  PyObject* value_error = nullptr;

  explicit PythonApi(const SharedLibrary& library) {
#define HOLDRA_API_LOAD(name) name = reinterpret_cast<decltype(name)>(library.symbol(HOLDRA_SYMBOL_NAME(name)));
    HOLDRA_PYTHON_FUNCTIONS(HOLDRA_API_LOAD)
#undef HOLDRA_API_LOAD
    none = static_cast<PyObject*>(library.symbol("_Py_NoneStruct"));
    runtime_error = *static_cast<PyObject**>(library.symbol("PyExc_RuntimeError"));
    value_error = *static_cast<PyObject**>(library.symbol("PyExc_ValueError"));
  }
};

// Set once, before the interpreter starts; every use below comes after.
const PythonApi* py = nullptr;

void decref(PyObject* object) {
  if (object != nullptr) py->Py_DecRef(object);
}

PyObject* new_ref(PyObject* object) {
  py->Py_IncRef(object);
  return object;
}

// The run in progress (runs are serialised by run_mutex).
const PythonRun* current_run = nullptr;
// The thread running the script, and whether it is inside the script: the
// time-limit watch raises into it only then. Both read and written under the GIL.
unsigned long script_thread = 0;
bool in_script = false;

PyObject* bootstrap_globals = nullptr;
PyObject* timeout_type = nullptr;

std::mutex& run_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds the GIL for the current thread while it lives.
class Gil {
 public:
  Gil() : state_(py->PyGILState_Ensure()) {}
  ~Gil() { py->PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Owns one reference.
class Ref {
 public:
  explicit Ref(PyObject* object = nullptr) : object_(object) {}
  ~Ref() { decref(object_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

std::string utf8_of(PyObject* object) {
  if (object == nullptr) return "";
  Py_ssize_t size = 0;
  const char* text = py->PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    py->PyErr_Clear();
    return "";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// The pending Python error as "Type: text", cleared.
std::string take_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  py->PyErr_Fetch(&type, &value, &traceback);
  py->PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "unknown Python error";
  if (value != nullptr) {
    Ref repr(py->PyObject_Str(value));
    const std::string message = repr ? utf8_of(repr.get()) : "";
    text = type != nullptr ? std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + message
                           : message;
  }
  py->PyErr_Clear();
  decref(type);
  decref(value);
  decref(traceback);
  return text;
}

// Runs the agent's side of a call with the GIL released, so that the time
// limit's watch and other threads go on meanwhile. The error's text, or
// nothing; no C++ error crosses into Python.
std::optional<std::string> without_gil(const std::function<void()>& work, const char* fallback) {
  std::optional<std::string> failure;
  PyThreadState* saved = py->PyEval_SaveThread();
  try {
    work();
  } catch (const std::exception& e) {
    failure = *e.what() ? e.what() : fallback;
  } catch (...) {
    failure = fallback;
  }
  py->PyEval_RestoreThread(saved);
  return failure;
}

// _holdra.call(name, args_json) -> answer_json.
PyObject* holdra_call(PyObject*, PyObject* args) {
  const char* name = nullptr;
  const char* args_text = nullptr;
  if (!py->PyArg_ParseTuple(args, "ss", &name, &args_text)) return nullptr;
  if (current_run == nullptr || !current_run->call) {
    py->PyErr_SetString(py->runtime_error, "no agent call is available outside a run");
    return nullptr;
  }
  const std::string call_name(name);
  const std::string call_args(args_text);
  std::string answer;
  const auto failure = without_gil(
      [&] {
        answer = current_run->call(call_name, json::parse(call_args))
                     .dump(-1, ' ', false, json::error_handler_t::replace);
      },
      "agent call failed");
  if (failure) {
    py->PyErr_SetString(py->runtime_error, failure->c_str());
    return nullptr;
  }
  return py->PyUnicode_FromStringAndSize(answer.data(), static_cast<Py_ssize_t>(answer.size()));
}

PyObject* holdra_decrypt(PyObject*, PyObject* args) {
  const char* token = nullptr;
  if (!py->PyArg_ParseTuple(args, "s", &token)) return nullptr;
  if (current_run == nullptr || !current_run->decrypt) {
    py->PyErr_SetString(py->runtime_error, "no key to decrypt with");
    return nullptr;
  }
  const std::string text(token);
  std::string plain;
  const auto failure = without_gil([&] { plain = current_run->decrypt(text); }, "cannot decrypt");
  if (failure) {
    py->PyErr_SetString(py->value_error, failure->c_str());
    return nullptr;
  }
  return py->PyUnicode_DecodeUTF8(plain.data(), static_cast<Py_ssize_t>(plain.size()), "replace");
}

PyObject* holdra_enter_script(PyObject*, PyObject*) {
  script_thread = py->PyThread_get_thread_ident();
  in_script = true;
  return new_ref(py->none);
}

// Leaves the script: a time-out raised but not yet delivered is withdrawn, so
// that it cannot land in the host's clean-up.
PyObject* holdra_leave_script(PyObject*, PyObject*) {
  if (in_script) py->PyThreadState_SetAsyncExc(script_thread, nullptr);
  in_script = false;
  return new_ref(py->none);
}

PyMethodDef holdra_methods[] = {
    {"call", holdra_call, METH_VARARGS, "Calls the agent: (name, arguments as JSON) -> answer as JSON."},
    {"decrypt", holdra_decrypt, METH_VARARGS, "Opens a Fernet token with the agent's secret key."},
    {"enter_script", holdra_enter_script, METH_NOARGS, "The script starts (the time limit applies)."},
    {"leave_script", holdra_leave_script, METH_NOARGS, "The script has ended."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef holdra_module = {PyModuleDef_HEAD_INIT, "_holdra", "The agent's side of the script host.", -1,
                             holdra_methods, nullptr, nullptr, nullptr, nullptr};

PyObject* init_holdra_module() { return py->PyModule_Create2(&holdra_module, PYTHON_API_VERSION); }

void check_status(const PyStatus& status, std::string_view what) {
  if (py->PyStatus_Exception(status)) {
    throw PythonHostError(fmt::format("Cannot start the script interpreter ({}): {}", what,
                                      status.err_msg ? status.err_msg : "unknown error"));
  }
}

// Loads the interpreter's library and its table, once per process.
void load_interpreter() {
  try {
    static const SharedLibrary library(HOLDRA_PYTHON_LIBRARY);
    static const PythonApi api(library);
    py = &api;
  } catch (const SharedLibraryError& e) {
    throw PythonHostError(std::string("Cannot start the script interpreter: ") + e.what());
  }
}

void start_interpreter() {
  load_interpreter();
  if (py->PyImport_AppendInittab("_holdra", &init_holdra_module) != 0)
    throw PythonHostError("Cannot register the agent's module with the script interpreter");
  PyConfig config;
  py->PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  config.use_environment = 0;
  config.user_site_directory = 0;
  config.parse_argv = 0;
  config.write_bytecode = 0;
  config.buffered_stdio = 0;
  PyStatus status = py->PyStatus_Ok();
  const std::string home = HOLDRA_PYTHON_HOME;
  if (!home.empty()) status = py->PyConfig_SetBytesString(&config, &config.home, home.c_str());
  if (!py->PyStatus_Exception(status)) status = py->Py_InitializeFromConfig(&config);
  py->PyConfig_Clear(&config);
  check_status(status, "initialisation");

  // The GIL is held from here until the bootstrap ran.
  std::string failure;
  PyObject* globals = py->PyDict_New();
  if (globals != nullptr && py->PyDict_SetItemString(globals, "__builtins__", py->PyEval_GetBuiltins()) == 0 &&
      py->PyDict_SetItemString(globals, "__name__", Ref(py->PyUnicode_FromString("_holdra_host")).get()) == 0) {
    Ref done(py->PyRun_StringFlags(BOOTSTRAP_SOURCE, Py_file_input, globals, globals, nullptr));
    if (!done) failure = take_python_error();
  } else {
    failure = take_python_error();
  }
  if (failure.empty()) {
    bootstrap_globals = globals;
    timeout_type = py->PyDict_GetItemString(globals, "ScriptTimeout");  // borrowed, kept alive by globals
  } else {
    decref(globals);
  }
  py->PyEval_SaveThread();
  if (!failure.empty()) throw PythonHostError("Cannot start the script interpreter: " + failure);
}

// Raises the time-out into the script, once now and again each second while
// it is still inside the script, from the moment its limit passes.
class TimeLimitWatch {
 public:
  explicit TimeLimitWatch(std::chrono::milliseconds limit) : thread_([this, limit] { watch(limit); }) {}
  ~TimeLimitWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit guards against a script that never ends: real elapsed time.
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    do {
      lock.unlock();
      {
        Gil gil;
        if (in_script) {
          py->PyThreadState_SetAsyncExc(script_thread, timeout_type);
          fired_ = true;
        }
      }
      lock.lock();
    } while (!cv_.wait_for(lock, std::chrono::seconds{1}, [this] { return done_; }));
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The process's signal dispositions, put back when it ends: CPython's signal
// module installs its own SIGINT handler when a script imports it (subprocess
// does), even though the interpreter was started without handlers, and the
// agent's stop signals must stay the agent's.
class KeepSignalDispositions {
 public:
  KeepSignalDispositions() {
    for (int signal_number = 1; signal_number < kSignals; ++signal_number)
      saved_[signal_number] = save(signal_number);
  }
  ~KeepSignalDispositions() {
    for (int signal_number = 1; signal_number < kSignals; ++signal_number) restore(signal_number, saved_[signal_number]);
  }
  KeepSignalDispositions(const KeepSignalDispositions&) = delete;
  KeepSignalDispositions& operator=(const KeepSignalDispositions&) = delete;

 private:
#ifdef _WIN32
  static constexpr int kSignals = NSIG;
  using Disposition = void (*)(int);
  static Disposition save(int signal_number) {
    if (signal_number != SIGINT && signal_number != SIGTERM && signal_number != SIGBREAK) return SIG_ERR;
    Disposition current = std::signal(signal_number, SIG_DFL);
    if (current != SIG_ERR) std::signal(signal_number, current);
    return current;
  }
  static void restore(int signal_number, Disposition disposition) {
    if (disposition != SIG_ERR) std::signal(signal_number, disposition);
  }
#else
  static constexpr int kSignals = 32;
  struct Disposition {
    bool valid = false;
    struct sigaction action {};
  };
  static Disposition save(int signal_number) {
    Disposition d;
    d.valid = sigaction(signal_number, nullptr, &d.action) == 0;
    return d;
  }
  static void restore(int signal_number, const Disposition& disposition) {
    if (disposition.valid && signal_number != SIGKILL && signal_number != SIGSTOP)
      sigaction(signal_number, &disposition.action, nullptr);
  }
#endif
  Disposition saved_[kSignals];
};

// Calls the bootstrap's restore() on the way out, whatever happened.
class RestoreOnExit {
 public:
  RestoreOnExit() = default;
  ~RestoreOnExit() {
    PyObject* restore = py->PyDict_GetItemString(bootstrap_globals, "restore");
    if (restore != nullptr) {
      Ref done(py->PyObject_CallNoArgs(restore));
      if (!done) py->PyErr_Clear();
    }
    in_script = false;
    current_run = nullptr;
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
};

}  // namespace

bool PythonHost::available() { return true; }

PythonHost::PythonHost() {
  KeepSignalDispositions signals;
  start_interpreter();
}

PythonHost& PythonHost::instance() {
  // Never destroyed: the interpreter lives as long as the process (finalising
  // it while a script's thread may still run is not safe).
  static PythonHost* host = new PythonHost();
  return *host;
}

PythonRunResult PythonHost::run(const PythonRun& request) {
  std::lock_guard<std::mutex> serial(run_mutex());
  json spec = json::object();
  spec["main_path"] = request.main_path.string();
  spec["module_name"] = request.module_name;
  json dirs = json::array();
  for (const auto& dir : request.module_dirs) dirs.push_back(dir.string());
  spec["module_dirs"] = std::move(dirs);
  spec["encrypted"] = request.encrypted;
  spec["entry_class"] = request.entry_class;
  spec["api_class"] = request.api_class;
  spec["api_keyword"] = request.api_keyword;
  spec["api_values"] = request.api_values;
  spec["entry"] = request.entry == PythonRun::Entry::task_function ? "task_function" : "runner_class";
  const std::string spec_text = spec.dump(-1, ' ', false, json::error_handler_t::replace);

  std::string answer;
  std::string failure;
  bool fired = false;
  KeepSignalDispositions signals;
  {
    Gil gil;
    current_run = &request;
    RestoreOnExit restore;
    std::optional<TimeLimitWatch> watch(std::in_place, request.time_limit);
    PyObject* run = py->PyDict_GetItemString(bootstrap_globals, "run");
    // The source travels as bytes: compile() reads its encoding as a file's.
    Ref source(request.main_source ? py->PyBytes_FromStringAndSize(request.main_source->data(),
                                                               static_cast<Py_ssize_t>(request.main_source->size()))
                                   : new_ref(py->none));
    Ref result(run != nullptr && source ? py->PyObject_CallFunction(run, "sO", spec_text.c_str(), source.get()) : nullptr);
    if (result) {
      answer = utf8_of(result.get());
    } else {
      failure = take_python_error();
    }
    // A time-out raised but not delivered must not land in later Python code.
    if (script_thread != 0) py->PyThreadState_SetAsyncExc(script_thread, nullptr);
    in_script = false;
    // The watch takes the GIL to raise: it is stopped with the GIL released.
    PyThreadState* saved = py->PyEval_SaveThread();
    fired = watch->fired();
    watch.reset();
    py->PyEval_RestoreThread(saved);
  }
  PythonRunResult out;
  if (answer.empty()) {
    // A time-out delivered after the script, or a failure of the host itself.
    out.outcome = fired ? PythonRunResult::Outcome::timed_out : PythonRunResult::Outcome::raised;
    out.trace = failure;
    return out;
  }
  const json parsed = json::parse(answer);
  const std::string outcome = parsed.value("outcome", "raised");
  out.outcome = outcome == "returned"    ? PythonRunResult::Outcome::returned
                : outcome == "timed_out" ? PythonRunResult::Outcome::timed_out
                                         : PythonRunResult::Outcome::raised;
  out.value = parsed.value("value", json(nullptr));
  out.trace = parsed.value("trace", "");
  out.captured_stdout = parsed.value("stdout", "");
  out.captured_stderr = parsed.value("stderr", "");
  return out;
}

std::string PythonHost::evaluate(const std::string& expression) {
  std::lock_guard<std::mutex> serial(run_mutex());
  KeepSignalDispositions signals;
  Gil gil;
  Ref value(py->PyRun_StringFlags(expression.c_str(), Py_eval_input, bootstrap_globals, bootstrap_globals, nullptr));
  if (!value) throw PythonHostError(take_python_error());
  Ref repr(py->PyObject_Repr(value.get()));
  if (!repr) throw PythonHostError(take_python_error());
  return utf8_of(repr.get());
}

}  // namespace holdra
