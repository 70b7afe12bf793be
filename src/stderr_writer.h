// Writing UTF-8 text to standard error the way Windows needs it, as portable
// logic over a sink that performs the actual Windows calls.
//
// A console whose output code page is not UTF-8 would show UTF-8 bytes as
// mojibake, so the text goes there as UTF-16 through the console API; files,
// pipes and UTF-8 consoles get the bytes unchanged. The logic lives here,
// free of <windows.h>, so that it can be tested natively with a scripted sink.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "exit_status.h"

namespace ombrix {

// ERROR_INVALID_HANDLE and CP_UTF8, which this header may not include; the
// Windows layer checks them against the SDK's.
inline constexpr std::uint32_t error_invalid_handle = 6;
inline constexpr std::uint32_t utf8_code_page = 65001;

// The console path writes at most this many UTF-8 bytes per call, converted
// into a buffer of as many UTF-16 units (never more units than bytes).
inline constexpr std::size_t console_chunk_bytes = 4096;
inline constexpr std::size_t console_chunk_units = 4096;

// Standard error as looked up for one write.
struct StderrTarget {
  void* handle = nullptr;
  // Non-zero: there is no usable handle, for this Windows error.
  std::uint32_t error = 0;
  bool is_console = false;             // the handle is a console
  std::uint32_t output_code_page = 0;  // the console's, when is_console
};

// What one conversion or write call did.
struct CallResult {
  std::size_t count = 0;    // UTF-16 units produced or accepted, or bytes taken
  std::uint32_t error = 0;  // non-zero: the call failed with this Windows error
  bool still_pending = false;  // a byte write the system has not completed
};

// The Windows calls the writer needs. Every member reports failure through
// CallResult::error (or an empty message) rather than by any other means.
template <typename Sink>
concept StderrSink =
    requires(Sink& sink, void* handle, std::span<const char> bytes,
             std::span<const char16_t> units, std::span<char16_t> out,
             std::span<char> text, std::uint32_t error) {
      // GetStdHandle and GetConsoleMode, and GetConsoleOutputCP on a console.
      { sink.find_stderr() } -> std::same_as<StderrTarget>;
      // MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS).
      { sink.utf8_to_utf16(bytes, out) } -> std::same_as<CallResult>;
      // One WriteConsoleW call.
      { sink.write_console(handle, units) } -> std::same_as<CallResult>;
      // One synchronous write of the bytes, waiting on an overlapped handle.
      { sink.write_bytes(handle, bytes) } -> std::same_as<CallResult>;
      // The system's message for an error code, as UTF-8 in `text`; returns its
      // length, 0 if the system has none.
      { sink.system_message(error, text) } -> std::same_as<std::size_t>;
    };

enum class WriteStatus : std::uint8_t {
  complete,       // every byte was taken
  no_stderr,      // there is no usable standard error (ERROR_INVALID_HANDLE)
  system_error,   // a call failed with WriteOutcome::error
  wrote_nothing,  // a write took 0 bytes
  left_pending,   // a byte write is still outstanding on the handle
};

struct WriteOutcome {
  WriteStatus status = WriteStatus::complete;
  std::uint32_t error = 0;  // for system_error

  friend bool operator==(const WriteOutcome&, const WriteOutcome&) = default;
};

// The length of the longest prefix of at most `limit` bytes that does not
// end inside a UTF-8 character. Text that is not UTF-8 is cut at `limit`.
[[nodiscard]] std::size_t whole_character_prefix(std::string_view text,
                                                 std::size_t limit);

// How many bytes of valid UTF-8 `text` make up its first `units` UTF-16
// units; a count that ends inside a surrogate pair includes the character.
[[nodiscard]] std::size_t utf8_bytes_for_units(std::string_view text,
                                               std::size_t units);

[[nodiscard]] constexpr bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// Room for any system message: FormatMessageW writes at most 64 KiB, 32767
// UTF-16 units and a NUL, and no unit takes more than 3 bytes of UTF-8.
inline constexpr std::size_t system_message_units = 32767;
inline constexpr std::size_t system_message_capacity = 3 * system_message_units;
// Room for the diagnostic around the longest message and the longest code.
inline constexpr std::size_t diagnostic_capacity = system_message_capacity + 64;

// "failed printing to stderr: <reason>\n" for a failed outcome, as UTF-8 in
// `buffer`. The system's message, at most system_message_capacity bytes, is
// kept whole, on one line, without its trailing line break.
[[nodiscard]] std::string_view compose_diagnostic(
    const WriteOutcome& outcome, std::string_view system_message,
    std::span<char, diagnostic_capacity> buffer);

// Writes one console chunk from the front of `text` and returns how many of
// its bytes the console took.
template <StderrSink Sink>
CallResult write_console_chunk(std::string_view text, void* handle,
                               Sink& sink) {
  // The string_view constructor rather than substr, whose bounds check can
  // pull the C++ runtime's exception support in.
  const std::string_view chunk(
      text.data(), whole_character_prefix(text, console_chunk_bytes));
  // Left unfilled: the conversion writes every unit that is then read, and
  // zeroing 8 KiB before each chunk would only cost a call.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  std::array<char16_t, console_chunk_units> units;
  const CallResult converted = sink.utf8_to_utf16(chunk, units);
  if (converted.error != 0) {
    return converted;
  }
  const auto offered = std::span<const char16_t>(units).first(converted.count);

  const CallResult written = sink.write_console(handle, offered);
  if (written.error != 0) {
    return written;
  }
  std::size_t accepted = written.count;
  if (accepted > 0 && accepted < offered.size() &&
      is_high_surrogate(offered[accepted - 1])) {
    // The console took half a character. Its other half must follow at
    // once: sent again later, the first half would show twice.
    const CallResult second_half =
        sink.write_console(handle, offered.subspan(accepted, 1));
    if (second_half.error != 0 || second_half.count == 0) {
      return second_half;
    }
    ++accepted;
  }
  return {.count = utf8_bytes_for_units(chunk, accepted)};
}

// Writes all of `text` to standard error, looking the handle up afresh for
// every write so that each goes where standard error is at that moment.
template <StderrSink Sink>
WriteOutcome write_all(std::string_view text, Sink& sink) {
  while (!text.empty()) {
    const StderrTarget target = sink.find_stderr();
    CallResult result{.error = target.error};
    if (target.error == 0) {
      if (target.is_console && target.output_code_page != utf8_code_page) {
        result = write_console_chunk(text, target.handle, sink);
      } else {
        result = sink.write_bytes(target.handle, text);
      }
    }

    if (result.still_pending) {
      return {.status = WriteStatus::left_pending};
    }
    if (result.error == error_invalid_handle) {
      return {.status = WriteStatus::no_stderr};
    }
    if (result.error != 0) {
      return {.status = WriteStatus::system_error, .error = result.error};
    }
    if (result.count == 0) {
      return {.status = WriteStatus::wrote_nothing};
    }
    // A count above what was offered is the system's error, not text that
    // was written: never step past the end.
    text.remove_prefix(std::min(result.count, text.size()));
  }
  return {.status = WriteStatus::complete};
}

// Writes `notice` and decides the exit status. When the notice cannot be
// written, says why, once, on standard error.
template <StderrSink Sink>
ExitStatus write_notice(std::string_view notice, Sink& sink) {
  const WriteOutcome outcome = write_all(notice, sink);
  switch (outcome.status) {
    case WriteStatus::complete:
    case WriteStatus::no_stderr:
      return ExitStatus::notice_given;
    case WriteStatus::left_pending:
      // The system may still write from our buffers: add nothing to it.
      return ExitStatus::abnormal_end;
    case WriteStatus::system_error:
    case WriteStatus::wrote_nothing:
      break;
  }

  std::array<char, system_message_capacity> message{};
  std::size_t message_length = 0;
  if (outcome.status == WriteStatus::system_error) {
    message_length = sink.system_message(outcome.error, message);
  }
  std::array<char, diagnostic_capacity> diagnostic{};
  // One attempt only: if standard error fails again there is nothing left
  // to tell anyone with.
  static_cast<void>(write_all(
      compose_diagnostic(outcome, {message.data(), message_length}, diagnostic),
      sink));
  return ExitStatus::abnormal_end;
}

}  // namespace ombrix
