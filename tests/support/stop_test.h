#pragma once
// Ending the running test from a helper that returns a value.
//
// An ASSERT in a helper leaves only the helper, and a helper that hands
// back a value has none to give once its check failed: reading it anyway is
// undefined. stop_test() records a fatal failure and throws the exception
// GoogleTest treats as already reported, so the test body ends there and
// the next test runs. Call it on the test's own thread only.
//
//   return yorv_test::value_or_stop(runtime.block_on(std::move(task)), "the task failed");
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace yorv_test {

[[noreturn]] inline void stop_test(std::string_view message, const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE()) {
  const std::string text(message);
  [&] { GTEST_FAIL_AT(file, line) << text; }();
  throw ::testing::AssertionException(::testing::TestPartResult(
      ::testing::TestPartResult::kFatalFailure, file, line, text.c_str()));
}

// The value of `result`; its error (a platform::Error or anything else with
// a `message`) ends the test, named by `what`.
template <class T, class E>
T value_or_stop(std::expected<T, E> result, std::string_view what,
                const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!result) stop_test(std::string(what) + ": " + result.error().message, file, line);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace yorv_test
