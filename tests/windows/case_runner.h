// What the Windows-side test programs share: how their cases are chosen and
// reported. How text shows in a report, and how a path given from Linux is
// reached, is the release's report_text.h, which they include too.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <span>

namespace case_runner {

struct Case {
  const wchar_t* name;
  // Returns 0 when the case passed; says why with fail() when not.
  int (*run)();
};

// The case being run, named in every report line.
inline const wchar_t* current_case = L"";

// Prints "FAIL <case>: <reason>" as one line and returns 1, the status of a
// failed case.
__attribute__((format(printf, 1, 2))) inline int fail(const char* format, ...) {
  std::va_list args = nullptr;
  va_start(args, format);
  std::printf("FAIL %ls: ", current_case);
  std::vprintf(format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(args);
  return 1;
}

// Runs the cases named, or every case when none is; prints "PASS <case>"
// for each that passed. Returns 0 when all passed, 1 when one failed and 2
// when a name is not a case.
inline int run_cases(std::span<const Case> cases,
                     std::span<wchar_t* const> names) {
  for (const wchar_t* name : names) {
    bool known = false;
    for (const Case& c : cases) {
      known = known || std::wcscmp(name, c.name) == 0;
    }
    if (!known) {
      std::printf("no case named %ls; the cases are:", name);
      for (const Case& c : cases) {
        std::printf(" %ls", c.name);
      }
      std::printf("\n");
      return 2;
    }
  }
  int failed = 0;
  for (const Case& c : cases) {
    bool chosen = names.empty();
    for (const wchar_t* name : names) {
      chosen = chosen || std::wcscmp(name, c.name) == 0;
    }
    if (!chosen) {
      continue;
    }
    current_case = c.name;
    if (c.run() == 0) {
      std::printf("PASS %ls\n", c.name);
    } else {
      ++failed;
    }
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace case_runner
