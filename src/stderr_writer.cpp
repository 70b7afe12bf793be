#include "stderr_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ombrix {
namespace {

constexpr bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// The length of the UTF-8 sequence that `lead` starts; 1 for a byte that
// starts none, so that a walk over any bytes always advances.
constexpr std::size_t sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0U && byte <= 0xF7U) {
    return 4;
  }
  if (byte >= 0xE0U) {
    return byte <= 0xEFU ? 3 : 1;
  }
  if (byte >= 0xC0U) {
    return 2;
  }
  return 1;
}

// Writes the decimal digits of `value` at the end of `digits`; returns
// them. (std::to_chars would bring a 200-byte table of digit pairs.)
std::string_view format_decimal(std::uint32_t value,
                                std::span<char, 10> digits) {
  std::size_t first = digits.size();
  do {
    digits[--first] = static_cast<char>('0' + (value % 10));
    value /= 10;
  } while (value != 0);
  return {digits.data() + first, digits.size() - first};
}

// Copies `text` into `buffer` at `offset`; returns the offset after it.
std::size_t copy_at(std::span<char> buffer, std::size_t offset,
                    std::string_view text) {
  std::copy(text.begin(), text.end(),
            buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return offset + text.size();
}

}  // namespace

std::size_t whole_character_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text.size();
  }
  // A UTF-8 character is at most 4 bytes, so its first byte is at most 3
  // before the byte at `limit`.
  for (std::size_t back = 0; back < 4 && back < limit; ++back) {
    if (!is_continuation_byte(text[limit - back])) {
      return limit - back;
    }
  }
  return limit;
}

std::size_t utf8_bytes_for_units(std::string_view text, std::size_t units) {
  std::size_t bytes = 0;
  std::size_t counted = 0;
  while (bytes < text.size() && counted < units) {
    const std::size_t length = sequence_length(text[bytes]);
    bytes += length;
    counted += length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
  }
  return std::min(bytes, text.size());
}

std::string_view compose_diagnostic(
    const WriteOutcome& outcome, std::string_view system_message,
    std::span<char, diagnostic_capacity> buffer) {
  constexpr std::string_view prefix = "failed printing to stderr: ";
  constexpr std::string_view code_prefix = " (os error ";
  constexpr std::size_t max_digits = 10;  // of a 32-bit code
  static_assert(prefix.size() + system_message_capacity + code_prefix.size() +
                    max_digits + std::string_view(")\n").size() <=
                diagnostic_capacity);

  std::size_t length = 0;
  const auto append = [&](std::string_view text) {
    length = copy_at(buffer, length, text);
  };

  append(prefix);
  if (outcome.status == WriteStatus::wrote_nothing) {
    append("failed to write whole buffer");
  } else {
    // Never past the room above, whatever a caller passes; the sink's
    // message is never longer.
    append({system_message.data(),
            std::min(system_message.size(), system_message_capacity)});
    for (std::size_t i = prefix.size(); i < length; ++i) {
      // System messages end in CR LF and may hold line breaks of their own.
      if (static_cast<unsigned char>(buffer[i]) < 0x20U) {
        buffer[i] = ' ';
      }
    }
    while (length > prefix.size() && buffer[length - 1] == ' ') {
      --length;
    }
    if (length == prefix.size()) {
      append("unknown error");
    }
    append(code_prefix);
    std::array<char, max_digits> digits{};
    append(format_decimal(outcome.error, digits));
    append(")");
  }
  append("\n");
  return {buffer.data(), length};
}

}  // namespace ombrix
