/*
 * Checks how text reaches standard error, and what the run reports when it does not, by driving
 * the writer against a ScriptedSink. A test sets the targets and steps first, makes one call to
 * write_all or write_notice, then compares the returned outcome or status with the sink's records.
 * Each table row builds a new sink, because scripts are used up and records pile up. The
 * diagnostic composer and the two UTF-8 counting functions are also called directly, and a seeded
 * random test covers mixtures of characters and partial writes that the tables do not list.
 */
#include "stderr_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "expected_values.h"
#include "platform_notice.h"
#include "scripted_sink.h"

namespace ombrix {
namespace {

using testing::byte_target;
using testing::console_target;
using testing::missing_target;
using testing::ScriptedSink;
using testing::Step;
using testing::utf16;

// Windows' own numbers, written out rather than taken from the writer's
// header, so that a mistyped constant there fails here.
constexpr std::uint32_t oem_us = 437;
constexpr std::uint32_t utf8 = 65001;
// Expected to mean that there is no standard error, whether a lookup or a write reports it; other
// codes count as system errors.
constexpr std::uint32_t error_invalid_handle = 6;
constexpr std::uint32_t error_no_data = 232;
constexpr std::uint32_t error_disk_full = 112;

// The exit statuses as the process reports them.
constexpr std::uint32_t status_notice_given = EXPECTED_STATUS_NOTICE_GIVEN;
constexpr std::uint32_t status_abnormal_end = EXPECTED_STATUS_ABNORMAL_END;

// Converts to the unsigned 32-bit form in which the expected statuses are written.
std::uint32_t exit_code(ExitStatus status) {
  return static_cast<std::uint32_t>(status);
}

// Text whose character `character` starts at byte `offset`, padded with
// ASCII before and after.
std::string text_with_character_at(std::size_t offset,
                                   std::string_view character) {
  // With offset 4095 and a 2-byte character, the first byte lands at index 4095 and the second at
  // 4096, either side of a 4096-byte limit.
  std::string text(offset, 'a');
  text += character;
  text += std::string(100, 'z');
  return text;
}

// The search for a carriage return still fails if the notice and the expected text both gained
// one.
TEST(NoticeTest, IsTheExactLine) {
  EXPECT_EQ(platform_notice, EXPECTED_NOTICE);
  EXPECT_EQ(platform_notice.find('\r'), std::string_view::npos);
}

// The target alone decides the path: a console gets UTF-16 unless its output code page is already
// UTF-8, and everything else gets the bytes unchanged.
TEST(WriteNoticeTest, EachKindOfStandardErrorGetsTheNoticeInOneWrite) {
  struct Case {
    const char* name;
    StderrTarget target;
    bool as_utf16;
  };
  const Case cases[] = {
      {"file or pipe", byte_target(), false},
      {"console, code page 437", console_target(oem_us), true},
      {"console, code page 932", console_target(932), true},
      // UTF-8 already: the console takes the bytes as they are.
      {"console, code page 65001", console_target(utf8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSink sink;
    sink.standard_target = c.target;
    EXPECT_EQ(exit_code(write_notice(platform_notice, sink)),
              status_notice_given);
    EXPECT_EQ(sink.total_write_calls(), 1U);
    if (c.as_utf16) {
      EXPECT_EQ(sink.console_shown, utf16(platform_notice));
      EXPECT_TRUE(sink.bytes_written.empty());
    } else {
      EXPECT_EQ(sink.bytes_written, platform_notice);
      EXPECT_TRUE(sink.console_calls.empty());
    }
    // A successful write has no error to describe, so the system must not be asked for a message.
    EXPECT_TRUE(sink.messages_asked.empty());
  }
}

// After a partial write the next call must offer exactly the rest, and must look standard error up
// again first.
TEST(WriteAllTest, PartialWritesResumeWhereTheyStoppedWithAFreshHandle) {
  struct Case {
    const char* name;
    StderrTarget target;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"console takes fewer units",
       console_target(oem_us),
       {Step::take(10), Step::take(1), Step::take(20)}},
      {"byte path takes fewer bytes",
       byte_target(),
       {Step::take(1), Step::take(20)}},
  };
  // Bytes and UTF-16 units differ here, so a resume point counted in the wrong one shows up: the
  // first 10 units, up to "te", are 13 bytes.
  const std::string text = "naïve ☂ text, 10 € — enough to split\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSink sink;
    sink.standard_target = c.target;
    (c.target.is_console ? sink.console_steps : sink.byte_steps)
        .assign(c.steps.begin(), c.steps.end());

    EXPECT_EQ(write_all(text, sink), WriteOutcome{});
    if (c.target.is_console) {
      EXPECT_EQ(sink.console_shown, utf16(text));
      // The steps run out before the text does, and one unscripted call takes the rest. On the
      // console, 10, 1 and 20 of the 37 units leave 6 for the fourth call.
      EXPECT_EQ(sink.console_calls.size(), c.steps.size() + 1);
      // The sink gives each of these lookups its own address, so a handle kept from an earlier
      // lookup would not match.
      EXPECT_EQ(sink.console_calls.back().handle, sink.last_handle);
    } else {
      EXPECT_EQ(sink.bytes_written, text);
      EXPECT_EQ(sink.byte_calls.size(), c.steps.size() + 1);
      EXPECT_EQ(sink.byte_call_handles.back(), sink.last_handle);
    }
    // One lookup for each write, with none skipped and none extra.
    EXPECT_EQ(static_cast<std::size_t>(sink.lookups), sink.total_write_calls());
  }
}

// A system that reports more than it was offered has written no more than
// that: nothing may follow from beyond the end of the text.
TEST(WriteAllTest, ACountAboveTheOfferCountsAsTheOffer) {
  struct Case {
    const char* name;
    StderrTarget target;
  };
  const Case cases[] = {
      {"byte path", byte_target()},
      {"console", console_target(oem_us)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSink sink;
    sink.standard_target = c.target;
    (c.target.is_console ? sink.console_steps : sink.byte_steps) = {
        Step::claim(platform_notice.size() + 7)};

    // The claim is above the offer on the console path too, as UTF-16 never needs more units than
    // UTF-8 needs bytes. The sink takes the whole offer, so the write is complete after one call.
    EXPECT_EQ(write_all(platform_notice, sink), WriteOutcome{});
    EXPECT_EQ(sink.total_write_calls(), 1U);
  }
}

// The first lookup finds a console that takes 4 units; the queue is then empty, so the second
// finds the byte target. The rest must change from UTF-16 to bytes partway through the text.
TEST(WriteAllTest, StandardErrorRedirectedBetweenWritesGetsTheRest) {
  ScriptedSink sink;
  sink.targets = {console_target(oem_us)};
  sink.standard_target = byte_target();
  sink.console_steps = {Step::take(4)};

  EXPECT_EQ(write_all(platform_notice, sink), WriteOutcome{});
  EXPECT_EQ(sink.console_shown, u"The ");
  // The 4 units shown are ASCII, so they are also 4 bytes and the byte path starts at offset 4.
  EXPECT_EQ(sink.bytes_written, platform_notice.substr(4));
}

// The conversion refuses a chunk that ends inside a character, so the chunk must end before any
// character that crosses the limit.
TEST(WriteAllTest, ConsoleChunksStopBeforeACharacterCutAt4096Bytes) {
  struct Case {
    const char* name;
    std::size_t offset;  // where the character starts
    std::string_view character;
    std::size_t first_chunk;
  };
  // A character stays in the first chunk only if offset plus length is at most 4096: "é" at 4094
  // ends exactly there, while "€" at 4094 would end at 4097, so the chunk stops at 4094.
  const Case cases[] = {
      {"ASCII at the limit", 4096, "a", 4096},
      {"2-byte, cut after its first byte", 4095, "é", 4095},
      {"2-byte, ending at the limit", 4094, "é", 4096},
      {"3-byte, cut after 1 byte", 4095, "€", 4095},
      {"3-byte, cut after 2 bytes", 4094, "€", 4094},
      {"4-byte, cut after 1 byte", 4095, "😀", 4095},
      {"4-byte, cut after 2 bytes", 4094, "😀", 4094},
      {"4-byte, cut after 3 bytes", 4093, "😀", 4093},
      {"4-byte, ending at the limit", 4092, "😀", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = text_with_character_at(c.offset, c.character);
    ScriptedSink sink;
    sink.standard_target = console_target(oem_us);

    EXPECT_EQ(write_all(text, sink), WriteOutcome{});
    // The padding takes each text past 4096 bytes but well short of twice that, so two conversions
    // are enough. The assertion also guards the index below.
    ASSERT_EQ(sink.conversion_inputs.size(), 2U);
    EXPECT_EQ(sink.conversion_inputs[0], c.first_chunk);
    EXPECT_EQ(sink.console_shown, utf16(text));
  }
}

// The point between the two halves is no character boundary in the UTF-8 text, so writing cannot
// resume from the bytes there. The low half is expected in a call of its own, and the rest follows
// from the next character.
TEST(WriteAllTest, SurrogatePairSplitByTheConsoleIsFinishedAtOnce) {
  const std::string text = "ab😀c";  // units: a b D83D DE00 c
  ScriptedSink sink;
  sink.standard_target = console_target(oem_us);
  sink.console_steps = {Step::take(3)};  // stops after the high surrogate

  EXPECT_EQ(write_all(text, sink), WriteOutcome{});
  // Stops the test before the indexing below if there were fewer calls.
  ASSERT_EQ(sink.console_calls.size(), 3U);
  EXPECT_EQ(sink.console_calls[1].offered, u"\xDE00");  // the low half alone
  EXPECT_EQ(sink.console_calls[2].offered, u"c");
  EXPECT_EQ(sink.console_shown, utf16(text));  // nothing shown twice
}

// The character is then half shown, and the outcome must be that of the second call rather than
// success for the first.
TEST(WriteAllTest, SecondHalfOfASurrogatePairThatFailsEndsTheWrite) {
  struct Case {
    const char* name;
    Step second_half;
    WriteOutcome expected;
  };
  const Case cases[] = {
      {"refused", Step::take(0), {.status = WriteStatus::wrote_nothing}},
      {"failed",
       Step::fail(error_disk_full),
       {.status = WriteStatus::system_error, .error = error_disk_full}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSink sink;
    sink.standard_target = console_target(oem_us);
    // The first step takes only the high surrogate of the two units offered.
    sink.console_steps = {Step::take(1), c.second_half};
    EXPECT_EQ(write_all("😀", sink), c.expected);
    // One call for each half: a failed low half is not tried again.
    EXPECT_EQ(sink.console_calls.size(), 2U);
  }
}

// Each way a write can end, and what the run then does: the exit status,
// and whether a diagnostic follows.
TEST(WriteNoticeTest, FailuresEndTheLoopWithTheRightStatus) {
  struct Case {
    const char* name;
    std::vector<StderrTarget> targets;  // then a byte target
    std::vector<Step> byte_steps;
    WriteOutcome outcome;
    std::uint32_t status;
    std::size_t writes;  // of the notice, and of any diagnostic
  };
  // The outcome is what write_all returns, while the status and the number of writes come from
  // write_notice. No standard error counts as a notice given and brings no diagnostic. Other
  // failures end abnormally and, unless the write is still pending, add one diagnostic: steps of 3
  // and then 0 make two calls for the notice and a third for the diagnostic. When only the lookup
  // fails, the diagnostic is the single write.
  const Case cases[] = {
      {"no standard error at all",
       {missing_target(error_invalid_handle)},
       {},
       {.status = WriteStatus::no_stderr},
       status_notice_given,
       0},
      {"handle gone before a later write",
       {byte_target(), missing_target(error_invalid_handle)},
       {Step::take(10)},
       {.status = WriteStatus::no_stderr},
       status_notice_given,
       1},
      {"write rejects the handle as invalid",
       {},
       {Step::fail(error_invalid_handle)},
       {.status = WriteStatus::no_stderr},
       status_notice_given,
       1},
      {"lookup fails with another error",
       {missing_target(5)},
       {},
       {.status = WriteStatus::system_error, .error = 5},
       status_abnormal_end,
       1},
      {"write takes nothing",
       {},
       {Step::take(0)},
       {.status = WriteStatus::wrote_nothing},
       status_abnormal_end,
       2},
      {"later write takes nothing",
       {},
       {Step::take(3), Step::take(0)},
       {.status = WriteStatus::wrote_nothing},
       status_abnormal_end,
       3},
      {"write fails",
       {},
       {Step::fail(error_no_data)},
       {.status = WriteStatus::system_error, .error = error_no_data},
       status_abnormal_end,
       2},
      // Still pending: the system may yet write, so nothing more is sent.
      {"write left pending",
       {},
       {Step::pend()},
       {.status = WriteStatus::left_pending},
       status_abnormal_end,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Has its own sink, because write_all uses up the targets and steps that the write_notice
      // run below needs again.
      ScriptedSink sink;
      sink.standard_target = byte_target();
      sink.targets.assign(c.targets.begin(), c.targets.end());
      sink.byte_steps.assign(c.byte_steps.begin(), c.byte_steps.end());
      EXPECT_EQ(write_all(platform_notice, sink), c.outcome);
    }
    ScriptedSink sink;
    sink.standard_target = byte_target();
    sink.targets.assign(c.targets.begin(), c.targets.end());
    sink.byte_steps.assign(c.byte_steps.begin(), c.byte_steps.end());
    EXPECT_EQ(exit_code(write_notice(platform_notice, sink)), c.status);
    // Counts calls made, not calls that succeeded, since the sink records an offer before it
    // applies the step.
    EXPECT_EQ(sink.byte_calls.size(), c.writes);
  }
}

// C3 opens a 2-byte character, but "(" is no continuation byte, so the conversion refuses the
// chunk.
TEST(WriteAllTest, InvalidUtf8OnTheConsolePathIsASystemError) {
  ScriptedSink sink;
  sink.standard_target = console_target(oem_us);
  EXPECT_EQ(write_all("bad \xC3( byte", sink),
            (WriteOutcome{.status = WriteStatus::system_error,
                          .error = testing::error_no_unicode_translation}));
  // Not even the valid "bad " before the broken byte is shown.
  EXPECT_TRUE(sink.console_calls.empty());
}

TEST(WriteNoticeTest, DiagnosticFollowsAFailedWrite) {
  struct Case {
    const char* name;
    Step failure;
    std::string message;
    std::string expected;
  };
  // Line ends and spaces at the end of a message are dropped, while a carriage return and line
  // feed inside it become one space each, hence the two spaces before "on". An empty message
  // becomes "unknown error", and codes print as unsigned decimals. A write that takes nothing has
  // no code, so its text is fixed.
  const Case cases[] = {
      {"system error", Step::fail(error_no_data),
       "The pipe is being closed.\r\n",
       "failed printing to stderr: The pipe is being closed. (os error 232)\n"},
      {"write that takes nothing", Step::take(0), "",
       "failed printing to stderr: failed to write whole buffer\n"},
      {"error the system has no message for", Step::fail(0xDEADBEEF), "",
       "failed printing to stderr: unknown error (os error 3735928559)\n"},
      {"message of several lines", Step::fail(error_disk_full),
       "There is not enough space\r\non the disk.  \r\n",
       "failed printing to stderr: There is not enough space  on the disk. "
       "(os error 112)\n"},
      {"message beyond ASCII", Step::fail(error_disk_full),
       "Espace disque insuffisant — réessayez.\r\n",
       "failed printing to stderr: Espace disque insuffisant — réessayez. "
       "(os error 112)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSink sink;
    sink.standard_target = byte_target();
    // Only the notice meets this step; the diagnostic finds the queue empty and is taken whole.
    sink.byte_steps = {c.failure};
    sink.message_for_errors = c.message;

    EXPECT_EQ(exit_code(write_notice(platform_notice, sink)),
              status_abnormal_end);
    // Neither kind of failing step lets a byte of the notice through, so the record holds the
    // diagnostic alone.
    EXPECT_EQ(sink.bytes_written, c.expected);
    EXPECT_EQ(sink.bytes_written.find('\r'), std::string::npos);
  }
}

TEST(WriteNoticeTest, DiagnosticIsTriedOnceAndOnTheConsoleInUtf16) {
  ScriptedSink sink;
  sink.standard_target = console_target(oem_us);
  // The first failure is for the notice and the second for the diagnostic.
  sink.console_steps = {Step::fail(error_disk_full),
                        Step::fail(error_disk_full)};
  sink.message_for_errors = "Disk full.";

  EXPECT_EQ(exit_code(write_notice(platform_notice, sink)),
            status_abnormal_end);
  ASSERT_EQ(sink.console_calls.size(), 2U);  // notice, diagnostic, no retry
  EXPECT_EQ(sink.console_calls[1].offered,
            u"failed printing to stderr: Disk full. (os error 112)\n");
  // Asked once, for the notice's error; the failure of the diagnostic itself is not looked up.
  EXPECT_EQ(sink.messages_asked, std::vector<std::uint32_t>{error_disk_full});
}

// The longest message the sink may give is kept whole, up to its last
// character, and the code follows it.
TEST(ComposeDiagnosticTest, TheLongestMessageIsKeptWhole) {
  // The "€" takes 3 bytes, so the message fills the capacity exactly, and losing even its last
  // byte would break a character.
  std::string message(system_message_capacity - 3, 'x');
  message += "€";
  ASSERT_EQ(message.size(), system_message_capacity);
  // The code used below is the largest 32-bit value, with ten digits, so message and code are both
  // at their longest and the buffer has to hold the line whole.
  std::array<char, diagnostic_capacity> buffer{};
  const std::string_view line = compose_diagnostic(
      {.status = WriteStatus::system_error, .error = 4294967295U}, message,
      buffer);

  EXPECT_EQ(line, "failed printing to stderr: " + message +
                      " (os error 4294967295)\n");
}

// The prefix is a number of bytes within the limit: in "a€" a limit of 2 falls inside the "€",
// leaving 1. Text shorter than the limit is kept whole.
TEST(Utf8Test, WholeCharacterPrefixAndUnitCounts) {
  EXPECT_EQ(whole_character_prefix("abc", 4096), 3U);
  EXPECT_EQ(whole_character_prefix("a€", 2), 1U);
  EXPECT_EQ(whole_character_prefix("a€b", 4), 4U);
  // Not UTF-8 at all: cut at the limit, and let the conversion refuse it.
  EXPECT_EQ(whole_character_prefix("\x80\x80\x80\x80\x80\x80", 5), 5U);

  // The four characters are 1, 1, 2 and 1 units, and 1, 3, 4 and 1 bytes. So 2 units cover 1 + 3 =
  // 4 bytes, and 4 units cover 8.
  EXPECT_EQ(utf8_bytes_for_units("a€😀b", 0), 0U);
  EXPECT_EQ(utf8_bytes_for_units("a€😀b", 2), 4U);
  EXPECT_EQ(utf8_bytes_for_units("a€😀b", 4), 8U);
  EXPECT_EQ(utf8_bytes_for_units("a€😀b", 5), 9U);
  // A count beyond the text stops at its 9 bytes.
  EXPECT_EQ(utf8_bytes_for_units("a€😀b", 99), 9U);
}

// For any schedule of partial acceptances, every byte of the text reaches
// standard error exactly once and in order.
TEST(WriteAllPropertyTest, AnyScheduleOfPartialWritesDeliversTheTextOnce) {
  // Covers characters of 1 to 4 bytes; the 4-byte ones become surrogate pairs that a partial write
  // can split.
  const std::string_view alphabet[] = {"a", "Z", "\n", "é", "ß",
                                       "€", "☂", "😀", "𝄞"};
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    // The seed fixes the engine's numbers, but the distributions may turn them into different
    // texts under another standard library.
    std::mt19937 random(seed);
    std::string text;
    // At up to 4 bytes a character, many texts are longer than one 4096-byte console chunk.
    const std::size_t characters =
        std::uniform_int_distribution<std::size_t>(1, 6000)(random);
    for (std::size_t i = 0; i < characters; ++i) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(
          0, std::size(alphabet) - 1)(random)];
    }

    ScriptedSink sink;
    // Even seeds test the console and odd seeds the byte path, 150 of each.
    const bool console = seed % 2 == 0;
    sink.standard_target = console ? console_target(oem_us) : byte_target();
    auto& steps = console ? sink.console_steps : sink.byte_steps;
    for (int i = 0; i < 200; ++i) {
      // Starts at 1 because a step that takes nothing would end the write with wrote_nothing. If
      // all 200 steps are used up, the sink takes whatever is offered.
      steps.push_back(Step::take(
          std::uniform_int_distribution<std::size_t>(1, 5000)(random)));
    }

    // Ends the test at the first seed that fails, and the trace names that seed.
    ASSERT_EQ(write_all(text, sink), WriteOutcome{});
    if (console) {
      ASSERT_EQ(sink.console_shown, utf16(text));
    } else {
      ASSERT_EQ(sink.bytes_written, text);
    }
  }
}

}  // namespace
}  // namespace ombrix
