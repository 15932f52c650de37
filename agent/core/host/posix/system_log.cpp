// Linux and macOS: the agent's files and the console are its whole log (the
// service manager keeps the console's lines).

#include "core/base/log_sink.h"

namespace holdra {

std::shared_ptr<LogSink> make_system_log_sink() { return nullptr; }

}  // namespace holdra
