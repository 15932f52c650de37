#pragma once
// Small text and value conversions shared by the collectors.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

// The text form of `v` (a text as it is, anything else as JSON) with blanks,
// carriage returns, line feeds and tabs removed from both ends.
std::string sanitize_str(const json& v);

// Deep equality: values of different kinds differ (integers of either sign are
// one kind, floats another); maps are equal when they have the same keys, in
// any order, with values equal by this rule; anything else compares by plain
// equality, under which numbers compare by value and maps inside lists ignore
// key order.
bool compare_dicts(const json& a, const json& b);

// The text, or null when there is none (an identifier that may be missing).
inline json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// "LoadPercentage" -> "load_percentage", "IPAddress" -> "ip_address",
// "getHTTPResponse" -> "get_http_response": "_" goes before an upper-case
// letter followed by a lower-case one (not at the start) and between a
// lower-case letter and an upper-case one; then everything is lower-cased.
// Only ASCII letters count as upper or lower case.
std::string to_snake_case(std::string_view text);

// Renames every key of a map with to_snake_case, in place and in order. When
// two keys give the same name the later value is kept at the earlier place.
// Anything but a map is left alone.
void dict_keys_to_snake_case(json& map);

// Case-insensitive containment of `value` in `text`, both trimmed first.
bool iexists_string(std::string_view value, std::string_view text);

// Guarded boolean, default false: the lower-cased id contains one of VIRTUAL_NETWORKS_STRINGS.
json get_virtual_network(const json& id);
// Guarded boolean: true when the lower-cased port is one of VIRTUAL_PRINTER_PORTS, otherwise null.
json is_virtual_printer(const json& port);

// Guarded text: the vendor of a PnP device id, after "VEN_" and before "&PROD_"; null without "VEN_".
json parse_vendor_from_pnpid(const json& text);
// The product of a PnP device id, after "PROD_" up to the next backslash.
std::optional<std::string> parse_device_from_pnpid(std::string_view text);
// The first and the second blank-separated words of a model name.
std::optional<std::string> parse_vendor_from_model(std::string_view model);
std::optional<std::string> parse_device_from_model(std::string_view model);

// Guarded integer: whole MiB in a number of bytes; null for 0, for nothing and
// for less than one MiB.
json bytes_to_megabytes(const json& n);

// "<whole number> <unit>" (B, KB, MB, GB, TB or PB in any case) in `unit`,
// with 1024 between steps: ("1 GB", "MB") -> 1024, ("512 KB", "MB") -> 0.5.
// Throws HoldraError on any other text or an unknown unit.
double format_size_to_unit(std::string_view size, std::string_view unit = "MB");

// The list without maps equal to an earlier one (key order does not matter);
// the first of equals is kept, in list order.
json remove_duplicate_dicts_from_array(const json& list);

// data[name], or the entry of a partition without encryption information.
json get_encryption_data_for_partition(const json& data, std::string_view name);

// White space removed from both ends (blanks, tabs, line ends, form feeds).
std::string_view strip(std::string_view text);
// The same for a temporary text (a file read, a command's output): the result
// owns its characters, so it never points into a text that is gone.
std::string strip(std::string&& text);
// Words separated by runs of white space.
std::vector<std::string_view> split_words(std::string_view text);
// Pieces between single occurrences of `separator` (empty pieces kept).
std::vector<std::string_view> split_at(std::string_view text, char separator);
// Lines cut at "\n", "\r\n" or "\r"; no empty last line for a final line break.
std::vector<std::string_view> split_lines(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace holdra
