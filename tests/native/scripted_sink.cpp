/*
 * Plays a scripted standard error and keeps a record of what it was offered, so that a test can
 * check both the text that got through and the calls that carried it. A lookup uses up one queued
 * target and a write uses up one queued step; when a queue is empty, lookups fall back to the
 * standard target and writes take everything. Console and byte writes have separate queues and
 * records. The strict UTF-8 decoder serves both the sink's conversion and the tests' expected
 * text.
 */
#include "scripted_sink.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stderr_writer.h"

namespace ombrix::testing {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Uses up the front step. With three steps queued, a fourth call finds none and takes its whole
// offer.
Step next_step(std::deque<Step>& steps, std::size_t offered) {
  if (steps.empty()) {
    return Step::take(offered);
  }
  const Step step = steps.front();
  steps.pop_front();
  return step;
}

}  // namespace

std::optional<std::u16string> strict_utf8_to_utf16(std::string_view text) {
  std::u16string units;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code_point = 0;
    if (lead < 0x80U) {
      length = 1;
      code_point = lead;
    } else if (lead >= 0xC2U && lead <= 0xDFU) {
      // Leads C0 and C1 are refused below, as they could only encode values under 0x80.
      length = 2;
      code_point = lead & 0x1FU;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
      length = 3;
      code_point = lead & 0x0FU;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
      length = 4;
      code_point = lead & 0x07U;
    } else {
      return std::nullopt;
    }
    // Must come before the loop, which reads up to text[i + length - 1].
    if (i + length > text.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (!is_continuation(byte)) {
        return std::nullopt;
      }
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code_point = (code_point << 6U) | (byte & 0x3FU);
    }
    // The lead byte alone cannot show these: E0 80 80 passes the loop and decodes to 0.
    const bool overlong = (length == 3 && code_point < 0x800) ||
                          (length == 4 && code_point < 0x10000);
    if (overlong || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code_point >= 0x10000) {
      // For U+1F600 the remainder is 0xF600, which gives D83D and DE00.
      code_point -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10U)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FFU)));
    } else {
      units.push_back(static_cast<char16_t>(code_point));
    }
    i += length;
  }
  return units;
}

std::u16string utf16(std::string_view text) {
  std::optional<std::u16string> units = strict_utf8_to_utf16(text);
  // Throws so that a mistyped expectation fails the test instead of comparing as empty text.
  if (!units) {
    throw std::invalid_argument("utf16: the expected text is not UTF-8");
  }
  return *units;
}

StderrTarget console_target(std::uint32_t code_page, void* handle) {
  return {.handle = handle, .is_console = true, .output_code_page = code_page};
}

StderrTarget byte_target(void* handle) { return {.handle = handle}; }

StderrTarget missing_target(std::uint32_t error) { return {.error = error}; }

StderrTarget ScriptedSink::find_stderr() {
  StderrTarget target = standard_target;
  if (!targets.empty()) {
    target = targets.front();
    targets.pop_front();
  }
  // Successive lookups get different addresses, which lets a test tell a fresh handle from a stale
  // one; they repeat after 256 lookups. A target with an error keeps its null handle.
  if (target.error == 0 && target.handle == nullptr) {
    target.handle = &handle_space_.at(static_cast<std::size_t>(lookups) %
                                      handle_space_.size());
  }
  ++lookups;
  last_handle = target.handle;
  return target;
}

CallResult ScriptedSink::utf8_to_utf16(std::span<const char> bytes,
                                       std::span<char16_t> out) {
  // Recorded before converting, so refused input is listed too.
  conversion_inputs.push_back(bytes.size());
  const auto units =
      strict_utf8_to_utf16(std::string_view(bytes.data(), bytes.size()));
  if (!units || units->size() > out.size()) {
    return {.error = error_no_unicode_translation};
  }
  std::copy(units->begin(), units->end(), out.begin());
  return {.count = units->size()};
}

namespace {

// How much of an offer a step takes, and the count it reports.
struct Taken {
  std::size_t taken;
  std::size_t reported;
};

// With 5 units offered, a claim of 12 gives {5, 12}, while a take of 12 gives {5, 5}.
Taken apply(const Step& step, std::size_t offered) {
  if (step.kind == Step::Kind::claim) {
    return {offered, step.count};
  }
  const std::size_t taken = std::min(step.count, offered);
  return {taken, taken};
}

}  // namespace

CallResult ScriptedSink::write_console(void* handle,
                                       std::span<const char16_t> units) {
  // Returns before anything is recorded or a step is used up.
  if (units.size() > largest_plausible_offer) {
    return {.error = error_offer_out_of_bounds};
  }
  // Recorded before the step is looked at, so failed calls count as well.
  console_calls.push_back({handle, std::u16string(units.begin(), units.end())});
  const Step step = next_step(console_steps, units.size());
  if (step.kind == Step::Kind::fail) {
    return {.error = step.error};
  }
  const Taken result = apply(step, units.size());
  console_shown.append(units.begin(),
                       units.begin() + static_cast<long>(result.taken));
  return {.count = result.reported};
}

CallResult ScriptedSink::write_bytes(void* handle,
                                     std::span<const char> bytes) {
  if (bytes.size() > largest_plausible_offer) {
    return {.error = error_offer_out_of_bounds};
  }
  // Grows together with byte_call_handles, so equal indexes belong to the same call.
  byte_calls.emplace_back(bytes.begin(), bytes.end());
  byte_call_handles.push_back(handle);
  const Step step = next_step(byte_steps, bytes.size());
  if (step.kind == Step::Kind::fail) {
    return {.error = step.error};
  }
  if (step.kind == Step::Kind::pend) {
    return {.still_pending = true};
  }
  const Taken result = apply(step, bytes.size());
  bytes_written.append(bytes.begin(),
                       bytes.begin() + static_cast<long>(result.taken));
  return {.count = result.reported};
}

std::size_t ScriptedSink::system_message(std::uint32_t error,
                                         std::span<char> text) {
  messages_asked.push_back(error);
  // Cuts by bytes, so a message longer than the buffer may end inside a character.
  const std::size_t length = std::min(message_for_errors.size(), text.size());
  std::copy_n(message_for_errors.begin(), length, text.begin());
  return length;
}

}  // namespace ombrix::testing
