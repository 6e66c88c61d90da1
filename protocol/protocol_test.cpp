/*
 * Checks the pure protocol helpers against fixed inputs: parsing and encoding of two-digit channel
 * commands, decimal size texts, conversion between UTF-8 and the Windows-1252 code page, the
 * screenshot exchange and the blank-state texts. Most tests walk a table of inputs and expected
 * results, and each failure reports the row that caused it. The screenshot tests feed onData in
 * several pieces, which shows that the exchange keeps its state between reads and that cancel()
 * and bad sizes both end it with the reply "42".
 */
#include <gtest/gtest.h>

#include "protocol/channel_commands.h"
#include "protocol/cp1252.h"
#include "protocol/message.h"
#include "protocol/screenshot_exchange.h"

namespace saalwacht::protocol {
namespace {

struct ParseCase {
  std::string wire;
  std::optional<Command> expected;
};

// Only the first two characters choose the command. For Message everything after them is the
// payload, byte for byte, including quotes, CR LF and NUL. Any other code ignores what follows. A
// lone "0" still gives Reset, but "1", "2" and "4" give nullopt, as do codes with no command such
// as "23" or "05", a leading space and a sign.
TEST(ParseCommand, TableOfMessages) {
  using C = CommandCode;
  const std::vector<ParseCase> cases = {
      {"00", Command{C::Reset, ""}},
      {"0", Command{C::Reset, ""}},
      {"00xyz", Command{C::Reset, ""}},
      {"10", Command{C::Blank, ""}},
      {"10 trailing", Command{C::Blank, ""}},
      {"20", Command{C::Shutdown, ""}},
      {"21", Command{C::Restart, ""}},
      {"22x", Command{C::LogOff, ""}},
      {"23", std::nullopt},
      {"2", std::nullopt},
      {"30", Command{C::Message, ""}},
      {"30Hallo", Command{C::Message, "Hallo"}},
      {"30\"quoted\"\r\nline two", Command{C::Message, "\"quoted\"\r\nline two"}},
      {std::string("30a\0b", 5), Command{C::Message, std::string("a\0b", 3)}},
      {"40", Command{C::ScreenshotRequest, ""}},
      {"41", Command{C::SendPicture, ""}},
      {"4242", Command{C::EndScreenshot, ""}},
      {"1", std::nullopt},
      {"4", std::nullopt},
      {"05", std::nullopt},
      {"11", std::nullopt},
      {"43", std::nullopt},
      {"99", std::nullopt},
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"-1", std::nullopt},
      {" 0", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    // The wire text is streamed on failure so the failing row can be found, even when it holds NUL
    // or non-UTF-8 bytes.
    EXPECT_EQ(parseCommand(c.wire), c.expected) << "wire: \"" << c.wire << "\"";
  }
}

// A 100000-byte payload comes back whole, so parseCommand puts no length cap on Message text.
TEST(ParseCommand, LongMessageKeepsWholePayload) {
  const std::string text(100000, 'x');
  const auto command = parseCommand("30" + text);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->payload, text);
}

// Only Message carries its payload. The other codes drop theirs, as the "ignored" arguments show.
TEST(EncodeCommand, CodesAndPayload) {
  EXPECT_EQ(encodeCommand(CommandCode::Reset), "00");
  EXPECT_EQ(encodeCommand(CommandCode::Blank, "ignored"), "10");
  EXPECT_EQ(encodeCommand(CommandCode::Shutdown), "20");
  EXPECT_EQ(encodeCommand(CommandCode::Restart, "ignored"), "21");
  EXPECT_EQ(encodeCommand(CommandCode::LogOff), "22");
  EXPECT_EQ(encodeCommand(CommandCode::Message, "Hi"), "30Hi");
  EXPECT_EQ(encodeCommand(CommandCode::ScreenshotRequest), "40");
  EXPECT_EQ(encodeCommand(CommandCode::SendPicture), "41");
  EXPECT_EQ(encodeCommand(CommandCode::EndScreenshot), "42");
}

TEST(SizeText, EncodeAndParse) {
  EXPECT_EQ(encodeSizeText(0), "0");
  EXPECT_EQ(encodeSizeText(123456), "123456");
  EXPECT_EQ(parseSizeText("123456"), 123456);
  EXPECT_EQ(parseSizeText("2147483647"), 2147483647);
  // 2147483647 is the largest value accepted. One more, a sign of either kind, a space or any
  // non-digit makes the whole text invalid.
  for (const char* bad : {"", "2147483648", "-5", "+5", "12a", " 12", "1.5"}) {
    EXPECT_EQ(parseSizeText(bad), std::nullopt) << bad;
  }
}

TEST(Cp1252, RoundTripAndReplacement) {
  struct Case {
    std::string utf8;
    std::string cp1252;
  };
  const std::vector<Case> cases = {
      {"Hallo", "Hallo"},
      {"Grüße äÖß", "Gr\xfc\xdf" "e \xe4\xd6\xdf"},
      {"5 € – „Zitat“", "5 \x80 \x96 \x84Zitat\x93"},
      {"line\r\nbreak \"q\"", "line\r\nbreak \"q\""},
      {"\xc2\x81", "\x81"},  // undefined byte maps to its C1 control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
    EXPECT_EQ(cp1252ToUtf8(c.cp1252), c.utf8) << c.utf8;
  }
  // Characters outside the code page and broken UTF-8 become '?'.
  EXPECT_EQ(utf8ToCp1252("日本"), "??");
  // A lead byte cut off at the end of the text yields one '?', and the text before it is kept.
  EXPECT_EQ(utf8ToCp1252("a\xc3"), "a?");
  EXPECT_EQ(utf8ToCp1252("\xed\xa0\x80x"), "?x");  // surrogate
  EXPECT_EQ(utf8ToCp1252("\xc0\xafz"), "?z");      // overlong
}

// Each of the 256 byte values, converted to UTF-8 and back, must come out unchanged, so no single
// byte is turned into '?'.
TEST(Cp1252, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(utf8ToCp1252(cp1252ToUtf8(all)), all);
}

// The limit is in bytes, and a multi-byte character that would not fit whole is dropped. "a€b" cut
// at 3 keeps only "a", because € takes three bytes and would need bytes 2 to 4.
TEST(Cp1252, TruncateKeepsCharactersWhole) {
  EXPECT_EQ(truncateUtf8("abc", 5), "abc");
  EXPECT_EQ(truncateUtf8("aä", 2), "a");  // ä is two bytes
  EXPECT_EQ(truncateUtf8("a€b", 3), "a");
  EXPECT_EQ(truncateUtf8("a€b", 4), "a€");
}

TEST(ScreenshotExchange, FullExchangeAcrossSeveralReads) {
  ScreenshotExchange exchange;
  // The first read "10" is the size text for a 10-byte picture, and the reply "41" asks for the
  // picture.
  auto step = exchange.onData("10");
  EXPECT_EQ(step.reply, "41");
  EXPECT_FALSE(step.close);
  EXPECT_EQ(exchange.state(), ScreenshotExchange::State::ReceivingPicture);
  EXPECT_EQ(exchange.onData("\xff\xd8\xff").reply, "");
  EXPECT_EQ(exchange.onData("abcd").reply, "");
  // After 3 and then 4 bytes, this read completes the ten with "efg". The rest is not kept, and
  // "42" with close ends the exchange.
  step = exchange.onData("efghij");  // one byte more than announced
  EXPECT_EQ(step.reply, "42");
  EXPECT_TRUE(step.close);
  EXPECT_EQ(exchange.state(), ScreenshotExchange::State::Received);
  EXPECT_EQ(exchange.picture(), "\xff\xd8\xff" "abcdefg");
  // Once Received, further data draws no reply.
  EXPECT_EQ(exchange.onData("late").reply, "");
}

TEST(ScreenshotExchange, CancelAndFailure) {
  {
    ScreenshotExchange exchange;  // cancelled before the size text
    exchange.cancel();
    const auto step = exchange.onData("500");
    EXPECT_EQ(step.reply, "42");
    EXPECT_TRUE(step.close);
    EXPECT_EQ(exchange.state(), ScreenshotExchange::State::Cancelled);
  }
  {
    ScreenshotExchange exchange;  // cancelled while bytes arrive
    exchange.onData("500");
    exchange.onData("abc");
    exchange.cancel();
    EXPECT_EQ(exchange.onData("def").reply, "42");
    EXPECT_EQ(exchange.state(), ScreenshotExchange::State::Cancelled);
  }
  // A size no screen needs would make the console reserve gigabytes.
  for (const char* bad : {"junk", "0", "-3", "67108865", "2147483647"}) {
    ScreenshotExchange exchange;
    const auto step = exchange.onData(bad);
    EXPECT_EQ(step.reply, "42") << bad;
    EXPECT_EQ(exchange.state(), ScreenshotExchange::State::Failed) << bad;
  }
}

// parseBlankState returns an outer nullopt for text it cannot read and an inner nullopt for
// "held", while "beaten N" gives N. The match is exact and case-sensitive, a trailing space fails,
// and a ten-digit count is refused.
TEST(BlankState, TextsBothWays) {
  EXPECT_EQ(encodeBlankState(std::nullopt), "held");
  EXPECT_EQ(encodeBlankState(12u), "beaten 12");
  using Parsed = std::optional<std::optional<unsigned>>;
  const std::pair<const char*, Parsed> cases[] = {
      {"held", std::optional<unsigned>{}},
      {"beaten 3", std::optional<unsigned>{3u}},
      {"beaten 0", std::optional<unsigned>{0u}},
      {"beaten ", std::nullopt},
      {"beaten -1", std::nullopt},
      {"beaten 3 ", std::nullopt},
      {"beaten 1234567890", std::nullopt},
      {"Held", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseBlankState(text), expected) << text;
}

}  // namespace
}  // namespace saalwacht::protocol
