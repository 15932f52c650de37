#include "core/base/wql.h"

#include "core/base/errors.h"

namespace holdra {

std::string wql_literal(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (!value.is_string()) throw HoldraError("A WQL value must be a text, an integer or a boolean: " + value.dump());
  std::string out = "'";
  for (char c : value.get_ref<const std::string&>()) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string wql_select(std::string_view class_name, const json& filters) {
  std::string query = "SELECT * FROM " + std::string(class_name);
  if (!filters.is_object() || filters.empty()) return query;
  const char* joint = " WHERE ";
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    query += joint + it.key() + " = " + wql_literal(it.value());
    joint = " AND ";
  }
  return query;
}

}  // namespace holdra
