/*
 * Pins the decoder, the encoder and the end-of-value scanner to exact inputs and results. Bodies
 * for the init record run through one parameterised table, where a row carries either the expected
 * record or nothing if decoding must fail; the poll record and the encoder use local tables. One
 * test feeds encoded text back through the decoder to show that the two agree. The scanner is fed
 * byte by byte and then cut at every position, which shows that its state survives between calls.
 */
#include "internal/agent/device/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tunnel::agent::device {
namespace {

struct InitCase {
  std::string name;
  std::string body;
  std::optional<DeviceInitResponse> want;  // nullopt: the decode must fail
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name as the parameter,
// where it would otherwise dump the object's bytes.
std::ostream& operator<<(std::ostream& os, const InitCase& c) {
  return os << c.name;
}

// Fills the record by position, so the parameters must stay in the order of its members. Rows pass
// "" and 0 for fields the body leaves alone.
DeviceInitResponse Init(std::string device, std::string user, std::string uri,
                        std::int64_t interval, std::int64_t expires) {
  return {std::move(device), std::move(user), std::move(uri), interval, expires};
}

class DecodeInitTest : public testing::TestWithParam<InitCase> {};

TEST_P(DecodeInitTest, Decodes) {
  const InitCase& c = GetParam();
  // A new record for each row: missing and null keys write nothing, so rows expecting "" or 0 rest
  // on the record's defaults, and a reused one would carry values over.
  DeviceInitResponse got;
  base::Error err = DecodeInitResponse(c.body, got);
  // Failing rows ask only for some error. Neither its text nor what was already written to got is
  // checked, since members ahead of the bad one may have been stored.
  if (!c.want) {
    EXPECT_TRUE(err) << "decoded " << c.body;
    return;
  }
  // ASSERT rather than EXPECT: after a failed decode the field comparisons would only bury the
  // message.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got.device_code, c.want->device_code);
  EXPECT_EQ(got.user_code, c.want->user_code);
  EXPECT_EQ(got.verification_uri, c.want->verification_uri);
  EXPECT_EQ(got.interval, c.want->interval);
  EXPECT_EQ(got.expires_in, c.want->expires_in);
}

// Balanced and well formed, so nothing but the depth limit can refuse it; 100000 levels is ten
// times kMaxDepth.
const std::string kLongNesting = std::string(100000, '[') + std::string(100000, ']');

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeInitTest,
    testing::Values(
        InitCase{"full",
                 R"({"device_code":"dc","user_code":"ABCD-1234","verification_uri":"https://x/a",)"
                 R"("interval":2,"expires_in":600})",
                 Init("dc", "ABCD-1234", "https://x/a", 2, 600)},
        InitCase{"whitespace around everything",
                 " \t\r\n{ \"interval\" : 3 , \"user_code\" : \"U\" }\n", Init("", "U", "", 3, 0)},
        InitCase{"keys in another case", R"({"DEVICE_CODE":"d","Interval":4,"Expires_In":9})",
                 Init("d", "", "", 4, 9)},
        InitCase{"exact key and folded key: the later wins",
                 R"({"device_code":"a","DEVICE_CODE":"b"})", Init("b", "", "", 0, 0)},
        InitCase{"duplicate key: the later wins", R"({"interval":1,"interval":2})",
                 Init("", "", "", 2, 0)},
        InitCase{"unknown keys with nested values are skipped",
                 R"({"x":{"a":[1,2,{"b":null}],"c":"}"},"user_code":"U","y":[true,false]})",
                 Init("", "U", "", 0, 0)},
        InitCase{"null body", "null", Init("", "", "", 0, 0)},
        InitCase{"null fields", R"({"interval":null,"user_code":null})", Init("", "", "", 0, 0)},
        InitCase{"a later null leaves the earlier value", R"({"interval":3,"interval":null})",
                 Init("", "", "", 3, 0)},
        InitCase{"empty object", "{}", Init("", "", "", 0, 0)},
        InitCase{"trailing text after the first value", R"({"user_code":"U"} <html>)",
                 Init("", "U", "", 0, 0)},
        InitCase{"a second value is not read", R"({"user_code":"U"}{"user_code":"V"})",
                 Init("", "U", "", 0, 0)},
        InitCase{"null then garbage", "null garbage", Init("", "", "", 0, 0)},
        InitCase{"int64 limits",
                 R"({"interval":9223372036854775807,"expires_in":-9223372036854775808})",
                 Init("", "", "", INT64_MAX, INT64_MIN)},
        InitCase{"negative zero", R"({"interval":-0})", Init("", "", "", 0, 0)},
        InitCase{"string escapes", R"({"user_code":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})",
                 Init("", "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80", "", 0, 0)},
        InitCase{"unpaired surrogates become U+FFFD",
                 R"({"user_code":"\ud800x\udc00\ud800\u0041"})",
                 Init("",
                      "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
                      "A",
                      "", 0, 0)},
        InitCase{"invalid UTF-8 becomes U+FFFD", "{\"user_code\":\"a\xff\xe2\x9c\"}",
                 Init("", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "", 0, 0)},
        InitCase{"deep nesting inside an unknown key",
                 "{\"x\":" + std::string(500, '[') + std::string(500, ']') + "}",
                 Init("", "", "", 0, 0)},
        InitCase{"fraction", R"({"interval":5.0})", std::nullopt},
        InitCase{"exponent", R"({"interval":5e0})", std::nullopt},
        InitCase{"quoted number", R"({"interval":"5"})", std::nullopt},
        InitCase{"above int64", R"({"expires_in":9223372036854775808})", std::nullopt},
        InitCase{"below int64", R"({"expires_in":-9223372036854775809})", std::nullopt},
        InitCase{"bool for text", R"({"user_code":true})", std::nullopt},
        InitCase{"number for text", R"({"user_code":5})", std::nullopt},
        InitCase{"object for text", R"({"user_code":{}})", std::nullopt},
        InitCase{"array for integer", R"({"interval":[]})", std::nullopt},
        InitCase{"bool for integer", R"({"interval":false})", std::nullopt},
        InitCase{"wrong type among good fields",
                 R"({"user_code":"U","interval":"2","expires_in":5})", std::nullopt},
        InitCase{"empty body", "", std::nullopt}, InitCase{"only whitespace", " \n ", std::nullopt},
        InitCase{"truncated", R"({"device_code":"a")", std::nullopt},
        InitCase{"truncated in a string", R"({"device_code":"a)", std::nullopt},
        InitCase{"HTML page", "<!DOCTYPE html><html><body>oops</body></html>", std::nullopt},
        InitCase{"top-level array", "[]", std::nullopt},
        InitCase{"top-level string", R"("x")", std::nullopt},
        InitCase{"top-level number", "5", std::nullopt},
        InitCase{"byte order mark", "\xef\xbb\xbf{}", std::nullopt},
        InitCase{"raw control character in a string", "{\"user_code\":\"a\x01\"}", std::nullopt},
        InitCase{"bad escape", R"({"user_code":"\x"})", std::nullopt},
        InitCase{"single quotes", "{'user_code':'U'}", std::nullopt},
        InitCase{"trailing comma", R"({"user_code":"U",})", std::nullopt},
        InitCase{"leading zero", R"({"interval":05})", std::nullopt},
        InitCase{"plus sign", R"({"interval":+5})", std::nullopt},
        InitCase{"misspelt literal", R"({"interval":nul})", std::nullopt},
        InitCase{"syntax error after a type error", R"({"interval":"5",})", std::nullopt},
        InitCase{"nesting beyond the limit", "{\"x\":" + kLongNesting + "}", std::nullopt}),
    [](const testing::TestParamInfo<InitCase>& info) {
      // Numbered because GoogleTest allows no spaces or punctuation in a parameter's test name,
      // and the row names have both. A row added in the middle renumbers those behind it.
      return "case" + std::to_string(info.index);
    });

TEST(DecodeTest, EmptyAndTruncatedBodiesSayWhichTheyAre) {
  // Shared by the three calls, which is fine here because only the returned errors are looked at.
  DeviceInitResponse init;
  // No value has begun in the first body, while the second stops inside a string; a caller can
  // tell the two apart by code without reading the message.
  EXPECT_TRUE(base::Is(DecodeInitResponse("", init), base::Errc::kEof));
  EXPECT_TRUE(base::Is(DecodeInitResponse("{\"user_code\":\"a", init), base::Errc::kUnexpectedEof));
  base::Error err = DecodeInitResponse("{\"interval\":\"5\"}", init);
  EXPECT_EQ(err.Message(),
            "cannot decode string into field DeviceInitResponse.interval of type int64");
}

TEST(DecodeTest, PollRecordKeysAndFolding) {
  struct Case {
    std::string body;
    DevicePollResponse want;
  };
  const Case cases[] = {
      {R"({"status":"approved","token":"t","error":""})", {"approved", "t", ""}},
      {R"({"STATUS":"pending","Error":"authorization_pending"})",
       {"pending", "", "authorization_pending"}},
      // The Kelvin sign and the long s fold to K and S as in Unicode simple case folding.
      {R"({"to\u212aen":"k","\u017ftatus":"s"})", {"s", "k", ""}},
      {R"({"token":"a","token":"b","status":null})", {"", "b", ""}},
  };
  for (const Case& c : cases) {
    DevicePollResponse got;
    // A failure here leaves the whole test, so later rows do not run; the body is printed to tell
    // which row it was.
    ASSERT_FALSE(DecodePollResponse(c.body, got)) << c.body;
    EXPECT_EQ(got.status, c.want.status) << c.body;
    EXPECT_EQ(got.token, c.want.token) << c.body;
    EXPECT_EQ(got.error, c.want.error) << c.body;
  }
}

TEST(EncodeTest, PollBodyIsCompactAndEscaped) {
  struct Case {
    std::string code;
    std::string want;
  };
  // The row starting with \x00 passes a length, as the constructor would otherwise stop at the
  // first zero byte. "a\xff" and "b" are separate literals because a hex escape would swallow the
  // b as another digit. 0x7f goes through raw, since only control bytes below 0x20 are escaped.
  const Case cases[] = {
      {"abc-123", R"({"device_code":"abc-123"})"},
      {"", R"({"device_code":""})"},
      {"q\"b\\s/", R"({"device_code":"q\"b\\s/"})"},
      {"<a>&", R"({"device_code":"\u003ca\u003e\u0026"})"},
      {"\b\f\n\r\t", R"({"device_code":"\b\f\n\r\t"})"},
      {std::string("\x00\x01\x1f", 3), R"({"device_code":"\u0000\u0001\u001f"})"},
      {"\x7f", "{\"device_code\":\"\x7f\"}"},
      {"\xc3\xa9\xe2\x9c\x85\xf0\x9f\x98\x80",
       "{\"device_code\":\"\xc3\xa9\xe2\x9c\x85\xf0\x9f\x98\x80\"}"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"({"device_code":"\u2028\u2029"})"},
      {"a\xff"
       "b",
       R"({"device_code":"a\ufffdb"})"},
      {"\xe2\x9c", R"({"device_code":"\ufffd\ufffd"})"},            // truncated sequence
      {"\xed\xa0\x80", R"({"device_code":"\ufffd\ufffd\ufffd"})"},  // encoded surrogate
      {"\xc0\x80", R"({"device_code":"\ufffd\ufffd"})"},            // overlong
      {"\xef\xbf\xbd", "{\"device_code\":\"\xef\xbf\xbd\"}"},       // a real U+FFFD stays as it is
  };
  // Comparing the whole string also rules out stray whitespace and a trailing line feed.
  for (const Case& c : cases) EXPECT_EQ(EncodePollBody(c.code), c.want);
}

TEST(EncodeTest, EncodedBodyDecodesBackToTheSameText) {
  // One sample from each branch of the encoder that keeps its text: short escapes, HTML
  // characters, a control byte, a plain two-byte rune and U+2028. Invalid UTF-8 is left out
  // because it comes back as U+FFFD and could not compare equal.
  const std::string code = "q\"\\<>&\n\t\x01\xc3\xa9\xe2\x80\xa8";
  const std::string body = EncodePollBody(code);
  // Swaps the key, because the poll decoder would skip device_code as unknown. Cutting by the
  // prefix's length works only while the encoder writes no whitespace before the value.
  std::string json = "{\"status\":" + body.substr(std::string("{\"device_code\":").size());
  DevicePollResponse back;
  ASSERT_FALSE(DecodePollResponse(json, back)) << json;
  EXPECT_EQ(back.status, code);
}

// Where FirstValueScanner first reports the end when the text arrives one byte at a time.
std::optional<std::size_t> EndSeen(std::string_view text) {
  FirstValueScanner s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A count of bytes consumed, including the one that settled the matter, not an index.
    if (s.Feed(text.substr(i, 1))) return i + 1;
  }
  return std::nullopt;
}

TEST(FirstValueScannerTest, FindsTheEndOfTheFirstValue) {
  // The brace at byte 7, the escaped quote at 9 and the brace at 10 are all inside the string and
  // must not count; the object closes at byte 12.
  EXPECT_EQ(EndSeen(R"({"a":"}\"{"} tail)"), 12u);
  // Leading spaces are counted as consumed. The depth goes 1, 2, 3 and back down to 0 at byte 15,
  // so the x is not needed to see the end.
  EXPECT_EQ(EndSeen(R"(  [1,{"b":[2]}]x)"), 15u);
  EXPECT_EQ(EndSeen(R"("a\"b" more)"), 6u);
  EXPECT_EQ(EndSeen("null {"), 5u);  // a literal ends at the first byte that cannot continue it
  EXPECT_EQ(EndSeen("123"), std::nullopt);  // ends only with the body
  EXPECT_EQ(EndSeen(R"({"a":1)"), std::nullopt);

  // Chunk boundaries do not matter.
  const std::string text = R"({"k":"v\\","n":[1,2]} rest)";
  // Cuts at 0 and at the full size give one empty chunk, which must change nothing. Another cut
  // falls between the two backslashes, where the pending escape has to carry over.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    FirstValueScanner s;
    bool done = s.Feed(std::string_view(text).substr(0, cut));
    // Feed stands left of || so that it runs even when the first chunk already held the whole
    // value, which also exercises a call after the end.
    done = s.Feed(std::string_view(text).substr(cut)) || done;
    EXPECT_TRUE(done) << cut;
  }
}

}  // namespace
}  // namespace tunnel::agent::device
