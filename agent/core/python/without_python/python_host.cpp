// The script host of a build without the interpreter (the Windows build when
// no Windows CPython was given to it): every use says so.
#include "core/python/python_host.h"

namespace holdra {

bool PythonHost::available() { return false; }

PythonHost::PythonHost() { throw PythonHostError(PYTHON_UNAVAILABLE_MESSAGE); }

PythonHost& PythonHost::instance() { throw PythonHostError(PYTHON_UNAVAILABLE_MESSAGE); }

PythonRunResult PythonHost::run(const PythonRun&) { throw PythonHostError(PYTHON_UNAVAILABLE_MESSAGE); }

std::string PythonHost::evaluate(const std::string&) { throw PythonHostError(PYTHON_UNAVAILABLE_MESSAGE); }

}  // namespace holdra
