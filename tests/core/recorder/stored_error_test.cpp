#include "core/recorder/stored_error.h"

#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <typeinfo>

#include <gtest/gtest.h>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"
#include "core/recorder/record_codec.h"

namespace holdra {
namespace {

// Through the JSON text of a record file and back, as a replay gets it.
std::exception_ptr stored_and_restored(const std::exception_ptr& error) {
  const json text = json::parse(encode_record_value(StoredException::capture(error).to_json()).dump());
  return StoredException::from_json(decode_record_value(text)).to_exception_ptr();
}

template <class E>
std::exception_ptr error_ptr(E error) {
  return std::make_exception_ptr(std::move(error));
}

std::exception_ptr nested(std::exception_ptr cause, const std::function<void()>& raise_outer) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    try {
      raise_outer();
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}

template <class E>
const E* as(const std::exception& e) {
  return dynamic_cast<const E*>(&e);
}

struct KindCase {
  std::string label;
  std::exception_ptr error;
  std::string kind;
  bool same_type = true;  // raised again as exactly the recorded type
  std::function<void(const std::exception& original, const std::exception& restored)> check = {};
};

TEST(StoredException, EveryStorableKindIsRaisedAgainAsItselfWithItsText) {
  const std::filesystem::filesystem_error fs_error("Cannot open", "/proc/a", "/proc/b",
                                                   std::make_error_code(std::errc::permission_denied));
  const std::vector<KindCase> cases = {
      {"wmi error keeps its codes",
       error_ptr(WmiError("Query failed", static_cast<std::int32_t>(0x80041033u), {0, -2147217357, 5})), "WmiError",
       true,
       [](const std::exception&, const std::exception& r) {
         const auto* w = as<WmiError>(r);
         ASSERT_NE(w, nullptr);
         EXPECT_EQ(w->hresult(), static_cast<std::int32_t>(0x80041033u));
         EXPECT_EQ(w->excepinfo(), (std::vector<std::int64_t>{0, -2147217357, 5}));
       }},
      {"update agent error keeps its code, apart from WMI's",
       error_ptr(UpdateAgentError("Invoke Search failed: 0x80041033", static_cast<std::int32_t>(0x80041033u))),
       "UpdateAgentError", true,
       [](const std::exception&, const std::exception& r) {
         const auto* u = as<UpdateAgentError>(r);
         ASSERT_NE(u, nullptr);
         EXPECT_EQ(u->hresult(), static_cast<std::int32_t>(0x80041033u));
         EXPECT_EQ(as<WmiError>(r), nullptr);
       }},
      {"wmi down", error_ptr(WMIexception("Failed to load wmi.")), "WMIexception"},
      {"wmi library missing", error_ptr(WmiLoadError("no wmi library")), "WmiLoadError"},
      {"file error", error_ptr(FileError("Cannot read /etc/passwd: Permission denied")), "FileError"},
      {"usage error", error_ptr(UsageError("not on this platform")), "UsageError"},
      {"base error", error_ptr(HoldraError("dmidecode failed")), "HoldraError"},
      {"replay error", error_ptr(ReplayError("nothing recorded")), "ReplayError"},
      {"retry keeps the last error",
       error_ptr(RetryExhaustedError("gave up: disk busy", error_ptr(FileError("disk busy")))), "RetryExhaustedError",
       true,
       [](const std::exception&, const std::exception& r) {
         const auto* retry = as<RetryExhaustedError>(r);
         ASSERT_NE(retry, nullptr);
         try {
           std::rethrow_exception(retry->last_error());
         } catch (const FileError& last) {
           EXPECT_STREQ(last.what(), "disk busy");
         } catch (...) {
           ADD_FAILURE() << "the last error is not a FileError";
         }
       }},
      {"system error keeps its code",
       error_ptr(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open /sys/x")),
       "system_error", false,
       [](const std::exception& o, const std::exception& r) {
         const auto* s = as<std::system_error>(r);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->code(), as<std::system_error>(o)->code());
       }},
      {"system category code", error_ptr(std::system_error(EACCES, std::system_category(), "connect")), "system_error",
       false,
       [](const std::exception& o, const std::exception& r) {
         const auto* s = as<std::system_error>(r);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->code(), as<std::system_error>(o)->code());
       }},
      {"future category code",
       error_ptr(std::system_error(std::make_error_code(std::future_errc::broken_promise), "promise")), "system_error",
       false,
       [](const std::exception& o, const std::exception& r) {
         const auto* s = as<std::system_error>(r);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->code(), as<std::system_error>(o)->code());
       }},
      {"a future error is kept as its closest listed kind",
       error_ptr(std::future_error(std::future_errc::broken_promise)), "logic_error", false},
      {"filesystem error keeps its code and paths", std::make_exception_ptr(fs_error), "filesystem_error", false,
       [](const std::exception& o, const std::exception& r) {
         const auto* f = as<std::filesystem::filesystem_error>(r);
         ASSERT_NE(f, nullptr);
         const auto* original = as<std::filesystem::filesystem_error>(o);
         EXPECT_EQ(f->code(), original->code());
         EXPECT_EQ(f->path1(), original->path1());
         EXPECT_EQ(f->path2(), original->path2());
       }},
      {"invalid argument", error_ptr(std::invalid_argument("bad number")), "invalid_argument"},
      {"out of range", error_ptr(std::out_of_range("index 7")), "out_of_range"},
      {"logic error", error_ptr(std::logic_error("broken invariant")), "logic_error"},
      {"runtime error", error_ptr(std::runtime_error("boom")), "runtime_error"},
      {"range error is kept as its closest listed kind", error_ptr(std::range_error("too big")), "runtime_error",
       false},
      {"any other error", error_ptr(std::bad_alloc()), "exception", false,
       [](const std::exception& o, const std::exception& r) {
         const auto* u = as<UnknownRecordedError>(r);
         ASSERT_NE(u, nullptr);
         EXPECT_EQ(u->original_type(), "std::bad_alloc");
         EXPECT_STREQ(r.what(), o.what());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto stored = StoredException::capture(c.error);
    EXPECT_EQ(stored.kind(), c.kind);
    const auto restored = stored_and_restored(c.error);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& original) {
      try {
        std::rethrow_exception(restored);
      } catch (const std::exception& again) {
        EXPECT_STREQ(again.what(), original.what());
        if (c.same_type) {
          EXPECT_EQ(std::string(typeid(again).name()), typeid(original).name());
        }
        if (c.check) c.check(original, again);
      }
    }
  }
}

TEST(StoredException, NestedCausesAreKept) {
  const auto chain = nested(error_ptr(WmiError("Query failed", -2147217357)),
                            [] { std::throw_with_nested(WMIexception("WMI is down")); });
  try {
    std::rethrow_exception(stored_and_restored(chain));
  } catch (const WMIexception& outer) {
    EXPECT_STREQ(outer.what(), "WMI is down");
    try {
      std::rethrow_if_nested(outer);
      ADD_FAILURE() << "the cause is lost";
    } catch (const WmiError& cause) {
      EXPECT_EQ(cause.hresult(), -2147217357);
      EXPECT_STREQ(cause.what(), "Query failed");
    }
  } catch (...) {
    ADD_FAILURE() << "not raised again as WMIexception";
  }
}

TEST(StoredException, SomethingThatIsNotAnExceptionIsKeptAsTheGenericKind) {
  const auto stored = StoredException::capture(std::make_exception_ptr(42));
  EXPECT_EQ(stored.kind(), "exception");
  EXPECT_THROW(stored.raise(), UnknownRecordedError);
}

TEST(StoredException, HandWrittenFailuresAreReadOrRefused) {
  struct Case {
    json stored;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{{"kind", "FileError"}, {"message", "gone"}}, true},
      {{{"kind", "WmiError"}, {"message", "no codes given"}}, true},  // hresult 0, no excepinfo
      {{{"kind", "SomeFutureError"}, {"message", "unknown kind"}}, true},
      {{{"kind", "FileError"}}, false},
      {{{"message", "no kind"}}, false},
      {{{"kind", 3}, {"message", "kind is a number"}}, false},
      {json::array({"FileError", "gone"}), false},
      {{{"kind", "FileError"}, {"message", "bad cause"}, {"cause", {{"message", "no kind"}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    if (c.valid) {
      EXPECT_NO_THROW(StoredException::from_json(c.stored));
    } else {
      EXPECT_THROW(StoredException::from_json(c.stored), ReplayError);
    }
  }
  try {
    StoredException::from_json({{"kind", "SomeFutureError"}, {"message", "unknown kind"}}).raise();
  } catch (const UnknownRecordedError& e) {
    EXPECT_EQ(e.original_type(), "SomeFutureError");
    EXPECT_STREQ(e.what(), "unknown kind");
  }
}

TEST(StoredException, TheGenericKindComesLast) {
  const auto kinds = stored_error_kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "exception");
}

}  // namespace
}  // namespace holdra
