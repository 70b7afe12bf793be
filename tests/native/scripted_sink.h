// A stand-in for standard error that follows a script: what each lookup
// finds and what each write call does, recording everything it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stderr_writer.h"

namespace ombrix::testing {

inline constexpr std::uint32_t error_no_unicode_translation = 1113;
// What a write call gives back when offered more than any text here holds:
// the writer has lost track of its text, and the call reads nothing.
inline constexpr std::uint32_t error_offer_out_of_bounds = 0xBAD0FFE4;
inline constexpr std::size_t largest_plausible_offer = std::size_t{1} << 20;

// UTF-8 to UTF-16 as MultiByteToWideChar with MB_ERR_INVALID_CHARS does
// it: any ill-formed sequence fails the whole conversion, as does an output
// buffer that is too small.
std::optional<std::u16string> strict_utf8_to_utf16(std::string_view text);

// UTF-8 to UTF-16 of text known to be valid, for expectations.
std::u16string utf16(std::string_view text);

// What one scripted write call does; unscripted calls take everything.
struct Step {
  enum class Kind : std::uint8_t { take, claim, fail, pend } kind = Kind::take;
  std::size_t count = 0;    // for take and claim: how many units or bytes
  std::uint32_t error = 0;  // for fail

  static Step take(std::size_t n) { return {Kind::take, n, 0}; }
  // Takes everything offered but reports `n`, however many that was.
  static Step claim(std::size_t n) { return {Kind::claim, n, 0}; }
  static Step fail(std::uint32_t e) { return {Kind::fail, 0, e}; }
  static Step pend() { return {Kind::pend, 0, 0}; }
};

struct ConsoleCall {
  void* handle;
  std::u16string offered;
};

class ScriptedSink {
 public:
  // Standard error as found by lookups that have no scripted target.
  StderrTarget standard_target{};
  std::deque<StderrTarget> targets;  // found by the next lookups, in order
  std::deque<Step> console_steps;
  std::deque<Step> byte_steps;
  std::string message_for_errors;  // UTF-8, as system_message gives it

  // Records.
  int lookups = 0;
  std::vector<std::size_t> conversion_inputs;  // bytes given to each call
  std::vector<ConsoleCall> console_calls;
  std::vector<std::string> byte_calls;  // bytes offered to each call
  std::vector<void*> byte_call_handles;
  std::u16string console_shown;  // units the console accepted, in order
  std::string bytes_written;     // bytes the byte path took, in order
  std::vector<std::uint32_t> messages_asked;
  void* last_handle = nullptr;  // of the latest lookup

  StderrTarget find_stderr();
  CallResult utf8_to_utf16(std::span<const char> bytes,
                           std::span<char16_t> out);
  CallResult write_console(void* handle, std::span<const char16_t> units);
  CallResult write_bytes(void* handle, std::span<const char> bytes);
  std::size_t system_message(std::uint32_t error, std::span<char> text);

  [[nodiscard]] std::size_t total_write_calls() const {
    return console_calls.size() + byte_calls.size();
  }

 private:
  // Distinct addresses to stand for the handle each lookup finds.
  std::array<char, 256> handle_space_{};
};

static_assert(StderrSink<ScriptedSink>);

StderrTarget console_target(std::uint32_t code_page, void* handle = nullptr);
StderrTarget byte_target(void* handle = nullptr);
StderrTarget missing_target(std::uint32_t error);

}  // namespace ombrix::testing
