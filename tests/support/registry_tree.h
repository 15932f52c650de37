#pragma once
// A registry written as a fixture file, answering the registry operations of a
// Windows computer ("registry.open", ".subkeys", ".values") as the real access
// does: names of keys and values without regard to case, subkeys in the order
// the file first names them. Anything else reaching it fails the test.
//
// The file maps full key paths (hive first) to their values:
//   {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Example": {"Name": {"type": "REG_SZ", "value": "x"}},
//    "HKEY_USERS\\S-1-5-21-1\\Network\\Z": {}}
// Every ancestor of a listed key exists; bytes use the recording's markers
// ({"$bytes": base64}).

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/replay_case.h"

namespace holdra::testing {

class RegistryTree : public UnreachableSystemCalls {
 public:
  explicit RegistryTree(const std::filesystem::path& file) : RegistryTree(read_json_fixture(file)) {}
  explicit RegistryTree(const json& tree) {
    for (auto it = tree.begin(); it != tree.end(); ++it) add_key(it.key(), it.value());
  }

  std::string platform() const override { return "windows"; }

  json call(std::string_view operation, const json& args, const json&) override {
    const std::string full = key_name(args.at(0).get<std::string>(), args.at(1).get<std::string>());
    auto key = keys_.find(folded(full));
    if (key == keys_.end()) throw HoldraError("The system cannot find the file specified.");
    if (operation == "registry.open") return true;
    if (operation == "registry.subkeys") return key->second.subkeys;
    if (operation == "registry.values") {
      json out = json::object();
      for (const auto& name : args.at(2)) {
        auto value = key->second.values.find(folded(name.get<std::string>()));
        out[name.get<std::string>()] = value != key->second.values.end()
                                           ? value->second
                                           : json{{"error", "The system cannot find the file specified."}, {"code", 2}};
      }
      return out;
    }
    return reached(operation);
  }

 private:
  struct Key {
    json subkeys = json::array();
    std::map<std::string, json> values;
  };

  static std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  static std::string key_name(const std::string& hive, const std::string& path) {
    return path.empty() ? hive : hive + "\\" + path;
  }

  Key& ensure(const std::string& full) {
    auto [it, added] = keys_.try_emplace(folded(full));
    if (added) {
      const auto cut = full.rfind('\\');
      if (cut != std::string::npos) ensure(full.substr(0, cut)).subkeys.push_back(full.substr(cut + 1));
    }
    return it->second;
  }

  void add_key(const std::string& full, const json& values) {
    Key& key = ensure(full);
    for (auto it = values.begin(); it != values.end(); ++it) key.values[folded(it.key())] = it.value();
  }

  std::map<std::string, Key> keys_;
};

}  // namespace holdra::testing
