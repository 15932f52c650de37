#pragma once
// WQL query texts, made the same way by the WMI logic on every host and by the
// Windows host file that runs them.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

// A value written into a query: text as a quoted literal with backslash and
// single quote escaped, booleans as TRUE and FALSE, integers as digits. Throws
// HoldraError for any other value.
std::string wql_literal(const json& value);

// "SELECT * FROM <class>", with " WHERE a = x AND b = y" for the filters (an
// object of property name to value; equality tests joined by AND).
std::string wql_select(std::string_view class_name, const json& filters);

}  // namespace holdra
