// WMI through COM: a locator, a connection per call to the local namespace
// with its own proxy blanket, and the instances read property by property from
// their VARIANTs in the forms the scripting interface gives (64-bit integers,
// datetimes and references arrive as text from WMI itself).

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"
#include "core/base/wql.h"
#include "core/host/win32/com.h"
#include "core/host/win32/wide_text.h"
#include "core/host/win32/windows_access.h"

namespace holdra {

namespace {

using namespace com;


json object_record(IWbemClassObject* object, const json& fields, bool with_path);

template <class T>
json safe_array_items(SAFEARRAY* array, const std::function<json(const T&)>& convert) {
  json items = json::array();
  LONG lower = 0, upper = -1;
  if (array == nullptr || ::SafeArrayGetDim(array) != 1) return items;
  ::SafeArrayGetLBound(array, 1, &lower);
  ::SafeArrayGetUBound(array, 1, &upper);
  T* data = nullptr;
  if (FAILED(::SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) return items;
  for (LONG i = 0; i <= upper - lower; ++i) items.push_back(convert(data[i]));
  ::SafeArrayUnaccessData(array);
  return items;
}

json embedded_object(IUnknown* unknown) {
  if (unknown == nullptr) return nullptr;
  ComRef<IWbemClassObject> object;
  if (FAILED(unknown->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(object.put()))) || !object)
    return nullptr;
  return object_record(object.get(), nullptr, false);
}

// Up to the first NUL: some WMI providers hand out texts (object paths among
// them) in buffers longer than the text.
json bstr_text(BSTR b) {
  if (b == nullptr) return nullptr;
  std::wstring_view text(b, ::SysStringLen(b));
  return narrow(text.substr(0, text.find(L'\0')));
}

json variant_json(const VARIANT& v) {
  if (v.vt & VT_ARRAY) {
    SAFEARRAY* a = v.parray;
    switch (v.vt & VT_TYPEMASK) {
      case VT_BSTR: return safe_array_items<BSTR>(a, bstr_text);
      case VT_BOOL: return safe_array_items<VARIANT_BOOL>(a, [](const VARIANT_BOOL& b) { return json(b != VARIANT_FALSE); });
      case VT_I1: return safe_array_items<CHAR>(a, [](const CHAR& n) { return json(static_cast<int>(n)); });
      case VT_UI1: return safe_array_items<BYTE>(a, [](const BYTE& n) { return json(static_cast<unsigned>(n)); });
      case VT_I2: return safe_array_items<SHORT>(a, [](const SHORT& n) { return json(n); });
      case VT_UI2: return safe_array_items<USHORT>(a, [](const USHORT& n) { return json(n); });
      case VT_I4: return safe_array_items<LONG>(a, [](const LONG& n) { return json(static_cast<std::int64_t>(n)); });
      case VT_UI4: return safe_array_items<ULONG>(a, [](const ULONG& n) { return json(static_cast<std::uint64_t>(n)); });
      case VT_I8: return safe_array_items<LONGLONG>(a, [](const LONGLONG& n) { return json(static_cast<std::int64_t>(n)); });
      case VT_UI8:
        return safe_array_items<ULONGLONG>(a, [](const ULONGLONG& n) { return json(static_cast<std::uint64_t>(n)); });
      case VT_R4: return safe_array_items<FLOAT>(a, [](const FLOAT& n) { return json(n); });
      case VT_R8: return safe_array_items<DOUBLE>(a, [](const DOUBLE& n) { return json(n); });
      case VT_UNKNOWN: return safe_array_items<IUnknown*>(a, [](IUnknown* const& u) { return embedded_object(u); });
      default: return nullptr;
    }
  }
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return nullptr;
    case VT_BSTR: return bstr_text(v.bstrVal);
    case VT_BOOL: return v.boolVal != VARIANT_FALSE;
    case VT_I1: return static_cast<int>(v.cVal);
    case VT_UI1: return static_cast<unsigned>(v.bVal);
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    // A CIM uint32 arrives as a signed 32-bit VARIANT and stays so, as the
    // scripting interface gives it: its readers take what they need of it.
    case VT_I4: return static_cast<std::int64_t>(v.lVal);
    case VT_UI4: return static_cast<std::uint64_t>(v.ulVal);
    case VT_INT: return static_cast<std::int64_t>(v.intVal);
    case VT_UINT: return static_cast<std::uint64_t>(v.uintVal);
    case VT_I8: return static_cast<std::int64_t>(v.llVal);
    case VT_UI8: return static_cast<std::uint64_t>(v.ullVal);
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_UNKNOWN: return embedded_object(v.punkVal);
    case VT_DISPATCH: return embedded_object(v.pdispVal);
    default: return nullptr;
  }
}

// A property that cannot be read is null.
json property(IWbemClassObject* object, const std::wstring& name) {
  Variant value;
  if (FAILED(object->Get(name.c_str(), 0, value.put(), nullptr, nullptr))) return nullptr;
  return variant_json(value.get());
}

// The class's own property names (no system properties), as the class spells them.
std::vector<std::wstring> property_names(IWbemClassObject* object) {
  std::vector<std::wstring> names;
  SAFEARRAY* array = nullptr;
  if (FAILED(object->GetNames(nullptr, WBEM_FLAG_ALWAYS | WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &array))) return names;
  const json texts = safe_array_items<BSTR>(array, bstr_text);
  ::SafeArrayDestroy(array);
  for (const auto& t : texts)
    if (t.is_string()) names.push_back(widen(t.get<std::string>()));
  return names;
}

json object_record(IWbemClassObject* object, const json& fields, bool with_path) {
  json record = json::object();
  const std::vector<std::wstring> names = property_names(object);
  if (!fields.is_array()) {
    for (const auto& name : names) record[narrow(name)] = property(object, name);
  } else {
    // Matched exactly: WMI itself would answer a name in another case.
    const std::set<std::wstring> defined(names.begin(), names.end());
    for (const auto& field : fields) {
      if (!field.is_string()) continue;
      const std::wstring name = widen(field.get<std::string>());
      if (defined.count(name) > 0 || name == L"__PATH") record[field.get<std::string>()] = property(object, name);
    }
  }
  if (with_path) record["__PATH"] = property(object, L"__PATH");
  return record;
}

// A connection to a namespace of this computer.
struct Connection {
  ComApartment com;
  ComRef<IWbemLocator> locator;
  ComRef<IWbemServices> services;

  explicit Connection(const std::string& wmi_namespace) {
    check("CoCreateInstance(WbemLocator)",
          ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(locator.put())));
    const Bstr name(wmi_namespace);
    check(fmt::format("Connecting to {}", wmi_namespace),
          locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put()));
    check("CoSetProxyBlanket",
          ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
  }
};

json run_query(const std::string& wmi_namespace, const std::string& query, const json& fields, bool with_path) {
  Connection connection(wmi_namespace);
  ComRef<IEnumWbemClassObject> rows;
  const Bstr language("WQL");
  const Bstr text(query);
  check(fmt::format("Query {}", query),
        connection.services->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                       nullptr, rows.put()));
  check("CoSetProxyBlanket",
        ::CoSetProxyBlanket(rows.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
  json records = json::array();
  for (;;) {
    ComRef<IWbemClassObject> row;
    ULONG returned = 0;
    const HRESULT hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, row.put(), &returned);
    if (FAILED(hr)) fail(fmt::format("Query {}", query), hr);
    if (returned == 0) break;
    records.push_back(object_record(row.get(), fields, with_path));
  }
  return records;
}

bool with_path(const json& kwargs) { return kwargs.is_object() && kwargs.value("with_path", false); }

const json& argument_at(const json& args, std::size_t index) {
  static const json none;
  return args.is_array() && index < args.size() ? args[index] : none;
}

}  // namespace

namespace host_operations {

Table wmi_operations() {
  return {
      {"wmi.query",
       [](std::string_view op, const json& a, const json& kw) {
         return run_query(text_argument(op, a, 0), wql_select(text_argument(op, a, 1), argument_at(a, 3)),
                          argument_at(a, 2), with_path(kw));
       }},
      {"wmi.wql",
       [](std::string_view op, const json& a, const json& kw) {
         return run_query(text_argument(op, a, 0), text_argument(op, a, 1), argument_at(a, 2), with_path(kw));
       }},
      {"wmi.get_object",
       [](std::string_view op, const json& a, const json&) {
         const std::string path = text_argument(op, a, 1);
         Connection connection(text_argument(op, a, 0));
         ComRef<IWbemClassObject> object;
         const Bstr name(path);
         check(fmt::format("Getting {}", path),
               connection.services->GetObject(name.get(), 0, nullptr, object.put(), nullptr));
         return object_record(object.get(), argument_at(a, 2), false);
       }},
  };
}

}  // namespace host_operations

}  // namespace holdra
