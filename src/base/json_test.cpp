/*
 * Tests for the JSON helpers. They cover parsing under syntax, size and depth bounds; the typed
 * field readers and their missing, null and wrong-type rules; exact integer and finite
 * floating-point reading; base64; and writing, which refuses non-finite numbers, invalid UTF-8 and
 * documents the same limits could not read back. Most tests loop over a table of cases and tag
 * each failure with the case's text or key. Very deep trees come from nestedArrays, so the test
 * code itself never recurses.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace murmurel::json {
namespace {

using Json = nlohmann::json;

// `depth` arrays, each the only element of the one around it, built without recursion.
Json nestedArrays(std::size_t depth) {
  // The innermost array is the start, so depth 1 gives "[]" and depth 3 gives "[[[]]]"; each pass
  // moves the tree into a new outer array rather than copying it.
  Json value = Json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonParse, RefusesSyntaxErrorsTrailingBytesAndInvalidUtf8) {
  // Each entry is refused for a different reason: empty input, an unclosed object, a trailing
  // comma, trailing text, a second document, single quotes, NaN, and a number too large for a
  // double.
  const std::string_view cases[] = {
      "", "{", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":1}{}", "[1,2", "{'a':1}", "{\"a\":NaN}", "{\"a\":1e400}",
      "{\"a\":\"\xff\"}",  // invalid UTF-8 in a string
  };
  for (std::string_view text : cases) EXPECT_THROW(parse(text), JsonShapeError) << text;
  // Whitespace around the single document is not counted as trailing bytes.
  EXPECT_EQ(parse(" {\"a\":1} \n"), Json({{"a", 1}}));
}

TEST(JsonParse, ParseObjectRequiresAnObjectAtTheTop) {
  EXPECT_NO_THROW(parseObject("{}"));
  // Every JSON type other than an object is covered, null included.
  for (std::string_view text : {"[]", "1", "\"x\"", "null", "true"}) {
    EXPECT_THROW(parseObject(text), JsonShapeError) << text;
  }
}

// Each extreme of each width must come back exactly, which only an integer path can do.
TEST(JsonIntegers, ReadsEveryDigitOf64BitValues) {
  const Json doc = parseObject(
      R"({"max":9223372036854775807,"min":-9223372036854775808,"umax":18446744073709551615,)"
      R"("odd":9007199254740993,"u32":4294967295})");
  EXPECT_EQ(requireInt64(doc, "max"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(requireInt64(doc, "min"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(requireUInt64(doc, "umax"), std::numeric_limits<std::uint64_t>::max());
  // 2^53 + 1: a reader going through a double would answer 2^53.
  EXPECT_EQ(requireInt64(doc, "odd"), 9007199254740993LL);
  EXPECT_EQ(requireUInt64(doc, "odd"), 9007199254740993ULL);
  // 4294967295 is the largest value a uint32 holds.
  EXPECT_EQ(requireUInt32(doc, "u32"), 4294967295u);
  EXPECT_EQ(optionalInt64(doc, "max"), std::numeric_limits<std::int64_t>::max());
}

// Each row gives, for one key, which of the three integer readers accept it.
TEST(JsonIntegers, RefusesFloatsWrongTypesAndValuesOutsideTheWidth) {
  const Json doc = parseObject(
      R"({"float":1.0,"exp":1e3,"text":"1","bool":true,"negative":-1,"int64over":9223372036854775808,)"
      R"("u32over":4294967296,"huge":18446744073709551616})");
  struct Case {
    const char* key;
    bool int64Ok, uint64Ok, uint32Ok;
  };
  // -1 fits only int64; 2^63 only uint64; 2^32 both 64-bit widths; 2^64 none. 1.0 and 1e3 are
  // refused although integral, because JSON wrote them as floats.
  const Case cases[] = {
      {"float", false, false, false},     {"exp", false, false, false},
      {"text", false, false, false},      {"bool", false, false, false},
      {"negative", true, false, false},   {"int64over", false, true, false},
      {"u32over", true, true, false},     {"huge", false, false, false},
      {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    if (c.int64Ok) EXPECT_NO_THROW(requireInt64(doc, c.key)) << c.key;
    else EXPECT_THROW(requireInt64(doc, c.key), JsonShapeError) << c.key;
    if (c.uint64Ok) EXPECT_NO_THROW(requireUInt64(doc, c.key)) << c.key;
    else EXPECT_THROW(requireUInt64(doc, c.key), JsonShapeError) << c.key;
    if (c.uint32Ok) EXPECT_NO_THROW(requireUInt32(doc, c.key)) << c.key;
    else EXPECT_THROW(requireUInt32(doc, c.key), JsonShapeError) << c.key;
  }
}

// A document built in memory, not parsed, decides the storage: here the unsigned readers must
// accept a signed value of 5 but still refuse -5.
TEST(JsonIntegers, AcceptsSignedStorageForUnsignedFieldsBuiltInMemory) {
  // json(int) stores a signed integer; a non-negative one is a valid unsigned value.
  const Json doc = {{"count", 5}, {"negative", -5}};
  EXPECT_EQ(requireUInt64(doc, "count"), 5u);
  EXPECT_EQ(requireUInt32(doc, "count"), 5u);
  EXPECT_THROW(requireUInt32(doc, "negative"), JsonShapeError);
}

// Missing and null mean the same for every reader: absent when optional, an error when
// required. A value of the wrong type is an error for both.
TEST(JsonFields, MissingAndNullAreAbsentForOptionalAndAnErrorForRequired) {
  // The document has one value of each JSON type, so every reader can be given the type it wants
  // and the wrong ones.
  const Json doc = parseObject(R"({"null":null,"n":7,"s":"x","b":false,"o":{},"a":[],"d":0.5})");
  // A missing key and an explicit null go through the same checks.
  for (const char* key : {"missing", "null"}) {
    EXPECT_EQ(optionalString(doc, key), std::nullopt);
    EXPECT_EQ(optionalBool(doc, key), std::nullopt);
    EXPECT_EQ(optionalInt64(doc, key), std::nullopt);
    EXPECT_EQ(optionalDouble(doc, key), std::nullopt);
    EXPECT_EQ(optionalObject(doc, key), nullptr);
    EXPECT_THROW(requireString(doc, key), JsonShapeError);
    EXPECT_THROW(requireBool(doc, key), JsonShapeError);
    EXPECT_THROW(requireInt64(doc, key), JsonShapeError);
    EXPECT_THROW(requireUInt64(doc, key), JsonShapeError);
    EXPECT_THROW(requireDouble(doc, key), JsonShapeError);
    EXPECT_THROW(requireFloat(doc, key), JsonShapeError);
    EXPECT_THROW(requireObject(doc, key), JsonShapeError);
    EXPECT_THROW(requireArray(doc, key), JsonShapeError);
    EXPECT_THROW(requireStringArray(doc, key), JsonShapeError);
    EXPECT_THROW(requireBase64(doc, key), JsonShapeError);
  }

  EXPECT_EQ(requireString(doc, "s"), "x");
  EXPECT_EQ(optionalString(doc, "s"), "x");
  EXPECT_FALSE(requireBool(doc, "b"));
  EXPECT_EQ(optionalBool(doc, "b"), false);
  EXPECT_EQ(requireObject(doc, "o"), Json::object());
  EXPECT_NE(optionalObject(doc, "o"), nullptr);
  EXPECT_TRUE(requireArray(doc, "a").empty());

  // Wrong types, including the ones a lenient reader would coerce.
  EXPECT_THROW(requireString(doc, "n"), JsonShapeError);
  EXPECT_THROW(optionalString(doc, "n"), JsonShapeError);
  EXPECT_THROW(requireBool(doc, "n"), JsonShapeError);
  EXPECT_THROW(optionalBool(doc, "s"), JsonShapeError);
  EXPECT_THROW(optionalInt64(doc, "b"), JsonShapeError);
  EXPECT_THROW(requireDouble(doc, "s"), JsonShapeError);
  EXPECT_THROW(optionalDouble(doc, "b"), JsonShapeError);
  EXPECT_THROW(requireObject(doc, "a"), JsonShapeError);
  EXPECT_THROW(optionalObject(doc, "a"), JsonShapeError);
  EXPECT_THROW(requireArray(doc, "o"), JsonShapeError);
}

// The object check comes before any key lookup, so a missing key on a non-object is still a shape
// error.
TEST(JsonFields, ReadersRefuseADocumentThatIsNotAnObject) {
  const Json array = Json::array({1});
  EXPECT_THROW(requireString(array, "x"), JsonShapeError);
  EXPECT_THROW(optionalString(array, "x"), JsonShapeError);
  EXPECT_THROW(optionalObject(Json(), "x"), JsonShapeError);
}

TEST(JsonNumbers, ReadsFiniteNumbersThatFitTheType) {
  // fmax is written with enough digits to name exactly the largest float.
  const Json doc = parseObject(R"({"d":0.1,"i":-3,"big":1e300,"fmax":3.4028234663852886e38})");
  EXPECT_EQ(requireDouble(doc, "d"), 0.1);
  EXPECT_EQ(requireDouble(doc, "i"), -3.0);
  // The double 0.1 narrows to the same float as the literal 0.1f.
  EXPECT_EQ(requireFloat(doc, "d"), 0.1f);
  EXPECT_EQ(requireFloat(doc, "fmax"), std::numeric_limits<float>::max());
  EXPECT_EQ(requireDouble(doc, "big"), 1e300);
  // 1e300 is a finite double but beyond float's range, so the float reader refuses it.
  EXPECT_THROW(requireFloat(doc, "big"), JsonShapeError);
  // Only a document built in memory can hold an infinity; the parser refuses 1e400.
  const Json built = {{"inf", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(requireDouble(built, "inf"), JsonShapeError);
  EXPECT_THROW(optionalDouble(built, "inf"), JsonShapeError);
  EXPECT_THROW(requireFloat(built, "inf"), JsonShapeError);
}

// Each value goes through a double when stored and written, so the written digits must narrow back
// to the same float; denorm_min checks the smallest positive value.
TEST(JsonNumbers, AFloatSurvivesWritingAndReading) {
  for (float value : {0.1f, -1.5e-7f, 0.0f, 3.3333333f, std::numeric_limits<float>::denorm_min()}) {
    const std::string text = write(Json{{"p", value}});
    EXPECT_EQ(requireFloat(parseObject(text), "p"), value) << text;
  }
}

TEST(JsonStrings, StringArraysRequireStringElements) {
  // An empty string is a valid element and is kept in place, not skipped.
  const Json doc = parseObject(R"({"ok":["a","","b"],"mixed":["a",1],"empty":[]})");
  EXPECT_EQ(requireStringArray(doc, "ok"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(requireStringArray(doc, "empty").empty());
  EXPECT_THROW(requireStringArray(doc, "mixed"), JsonShapeError);
  EXPECT_THROW(asString(Json(1)), JsonShapeError);
}

TEST(JsonBinary, ReadsStandardPaddedBase64Only) {
  // Only the padded standard alphabet is accepted: dropping the padding or using the URL-safe
  // characters is refused, and an empty string reads as no bytes.
  const Json doc = parseObject(R"({"ok":"Zm9vYg==","empty":"","unpadded":"Zm9vYg","urlsafe":"-_-_","num":1})");
  EXPECT_EQ(requireBase64(doc, "ok"), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}));
  EXPECT_TRUE(requireBase64(doc, "empty").empty());
  for (const char* key : {"unpadded", "urlsafe", "num"}) EXPECT_THROW(requireBase64(doc, key), JsonShapeError) << key;
}

TEST(JsonWrite, WritesCompactUtf8) {
  // The text holds multi-byte UTF-8 characters, and n is int64's minimum, built by subtraction
  // because its magnitude does not fit a signed literal.
  const Json doc = {{"text", "caf\xc3\xa9 \xf0\x9f\x8e\xa4"}, {"list", {1, 2}}, {"n", -9223372036854775807LL - 1}};
  const std::string text = write(doc);
  EXPECT_EQ(write(Json{{"a", {1, {{"b", true}}}}}), R"({"a":[1,{"b":true}]})");
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos);  // not escaped as \u00e9
  EXPECT_NE(text.find("-9223372036854775808"), std::string::npos);
  // Reading the written text back gives the same document, so writing loses nothing.
  EXPECT_EQ(parse(text), doc);
  EXPECT_EQ(write(Json::object()), "{}");
}

TEST(JsonWrite, RefusesNonFiniteNumbersAndInvalidUtf8Anywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Bad values are spread over keys, array elements and nested objects, so the checks must look at
  // the whole tree and not only at top-level values.
  const Json cases[] = {
      Json{{"x", nan}},
      Json{{"x", -inf}},
      Json{{"outer", {{"list", {1.0, 2.0, inf}}}}},
      Json{{"x", "bad \xff byte"}},
      Json{{"bad \xc3 key", 1}},
      Json{{"list", {"ok", "\xed\xa0\x80"}}},  // an encoded surrogate
      Json{{"x", "\xc0\xaf"}},                 // overlong
  };
  for (const Json& doc : cases) {
    EXPECT_THROW(write(doc), JsonWriteError);
    EXPECT_EQ(tryWrite(doc), std::nullopt);
  }
  // A finite double still writes as a plain number.
  EXPECT_EQ(tryWrite(Json{{"x", 1.5}}), "{\"x\":1.5}");
}

TEST(JsonWrite, FindsNonFiniteNumbersAtAnyDepth) {
  // The string "nan" and null are not numbers and must not count.
  EXPECT_FALSE(containsNonFiniteNumber(Json{{"a", {1, 2.5, "nan", nullptr}}}));
  EXPECT_TRUE(containsNonFiniteNumber(Json::array({Json::object({{"b", Json::array({std::nan("")})}})})));

  // A tree built in memory can nest far deeper than a recursive walk could go.
  EXPECT_FALSE(containsNonFiniteNumber(nestedArrays(200000)));
}

// With a depth bound of 3, each pair of cases sits just inside and just past the bound.
TEST(JsonLimitsTest, NestingIsCountedBeforeAnyValueIsBuilt) {
  const JsonLimits limits{1024, 3};
  struct Case {
    std::string text;
    bool accepted;
  };
  // ["\\",[[[]]]] has depth 4. A scanner that read its escaped backslash as escaping the quote
  // would think the string never ends and would miss the nesting.
  const Case cases[] = {
      {"[[[]]]", true},
      {"[[[[]]]]", false},
      {R"({"a":{"b":[1]}})", true},
      {R"({"a":{"b":[{}]}})", false},
      {R"([{"c":[[]]}])", false},
      // Brackets inside strings are text, escaped quotes included.
      {R"({"a":"[[[[{{{{","b":"\"[[[[\\"})", true},
      {R"(["\\",[[[]]]])", false},
      {"1", true},
      // A document that is malformed before it is too deep is refused either way.
      {"[[[[[[", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.accepted) {
      EXPECT_NO_THROW(parse(c.text, limits));
    } else {
      EXPECT_THROW(parse(c.text, limits), JsonShapeError);
    }
  }
  // The bomb a misbehaving peer might send: one MiB of "[" is refused at the fourth
  // byte's depth, with no tree built for the levels before.
  try {
    // The byte bound of 2 MiB is larger than the document, so only the depth check can refuse it.
    parse(std::string(1 << 20, '['), JsonLimits{2u << 20, 3});
    ADD_FAILURE() << "parsed";
  } catch (const JsonShapeError& error) {
    EXPECT_NE(std::string(error.what()).find("deeper than 3"), std::string::npos) << error.what();
  }
  // The defaults bound every caller that names no limits of its own.
  EXPECT_THROW(parse(std::string(100000, '[') + std::string(100000, ']')), JsonShapeError);
}

TEST(JsonLimitsTest, SizeIsCheckedBeforeParsing) {
  // With an 8-byte bound, {"a":12} is exactly 8 bytes and passes, and {"a":123} at 9 bytes fails.
  const JsonLimits limits{8, 4};
  EXPECT_EQ(parse(R"({"a":12})", limits), Json({{"a", 12}}));
  // Too long even though well formed; and too long is said before the syntax is read.
  EXPECT_THROW(parse(R"({"a":123})", limits), JsonShapeError);
  try {
    // Nine '{' are both malformed and too long, and the message must name the size, which shows
    // size is checked before syntax.
    parse(std::string(9, '{'), limits);
    ADD_FAILURE() << "parsed";
  } catch (const JsonShapeError& error) {
    EXPECT_NE(std::string(error.what()).find("more than the 8 allowed"), std::string::npos) << error.what();
  }
}

TEST(JsonLimitsTest, WritesOnlyWhatTheSameLimitsReadBack) {
  const JsonLimits limits{32, 3};
  // The last document is object, array, object, array: depth 4.
  EXPECT_EQ(nestingDepth(Json(1)), 0u);
  EXPECT_EQ(nestingDepth(Json::object()), 1u);
  EXPECT_EQ(nestingDepth(Json{{"a", {1, {{"b", Json::array()}}}}}), 4u);

  // Depth 3, exactly the bound, so it writes and reads back.
  const Json deepest = Json{{"a", {{"b", {1}}}}};
  const std::string text = write(deepest, limits);
  EXPECT_EQ(parse(text, limits), deepest);
  EXPECT_THROW(write(Json{{"a", {{"b", {{{"c", 1}}}}}}}, limits), JsonWriteError);
  // The written text is 43 bytes, well past the 32-byte bound, although the string alone is 32.
  EXPECT_THROW(write(Json{{"long", std::string(32, 'x')}}, limits), JsonWriteError);
  EXPECT_EQ(tryWrite(Json{{"long", std::string(32, 'x')}}, limits), std::nullopt);

  // A tree too deep for the writer's recursion is refused before the writer runs.
  EXPECT_THROW(write(nestedArrays(70000)), JsonWriteError);
}

}  // namespace
}  // namespace murmurel::json
