#pragma once
// The source tree and the build tree of this build, for tests that run a
// script of the source tree or a program of the build. They are compiled into
// one generated file (cmake/build_paths.cpp.in), so that no other translation
// unit carries an absolute path and a copy of the tree at another path
// compiles the rest to the same objects.

#include <filesystem>

namespace holdra::testing {

const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();

}  // namespace holdra::testing
