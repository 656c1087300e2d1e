// Decoding JSON request bodies into request records.
#include "http/body.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using http::BodyDecoder;

// Each case builds a decoder from the text, runs a reader over it and then compares ok(). The rows
// show that only a JSON object, or null, is a usable body. Required readers refuse absent, null,
// empty, zero or false values. Optional readers accept absence and null but spoil the body on a
// wrong type.
TEST(BodyDecoder, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(BodyDecoder&)> read;  // reads fields and checks their values
    bool ok;
  };
  // A sign-in record: two required texts.
  auto login = [](std::string user, std::string pass) {
    // Values are compared only on a valid body, so the same reader can serve failing rows whose
    // returned values mean nothing.
    return [user, pass](BodyDecoder& b) {
      std::string u = b.RequiredString("username");
      std::string p = b.RequiredString("password");
      if (b.ok()) {
        EXPECT_EQ(u, user);
        EXPECT_EQ(p, pass);
      }
    };
  };
  // Used only on rows expected to fail, where its empty expected values are never compared.
  auto any = login("", "");
  const Case cases[] = {
      {"complete", R"({"username":"admin","password":"x"})", login("admin", "x"), true},
      {"white space around", " \n{\"username\":\"a\",\"password\":\"b\"}\r\n ", login("a", "b"), true},
      {"missing body", "", any, false},
      {"only blanks", "   ", any, false},
      {"null", "null", any, false},
      {"array", R"([{"username":"a","password":"b"}])", any, false},
      {"string", R"("admin")", any, false},
      {"number", "42", any, false},
      {"not JSON", "username=a&password=b", any, false},
      {"truncated", R"({"username":"a","password":"b")", any, false},
      {"required field missing", R"({"username":"a"})", any, false},
      {"required field empty", R"({"username":"a","password":""})", any, false},
      {"required field null", R"({"username":"a","password":null})", any, false},
      {"number for text", R"({"username":"a","password":123})", any, false},
      {"bool for text", R"({"username":"a","password":true})", any, false},
      {"object for text", R"({"username":{"a":1},"password":"b"})", any, false},
      {"unknown keys ignored", R"({"username":"a","password":"b","extra":1,"more":[1,{"x":null}]})",
       login("a", "b"), true},
      {"nested objects ignored", R"({"meta":{"username":"z","password":"z"},"username":"a","password":"b"})",
       login("a", "b"), true},
      {"keys match without case", R"({"USERNAME":"a","Password":"b"})", login("a", "b"), true},
      {"exact key wins over other case", R"({"Username":"other","username":"a","password":"b"})",
       login("a", "b"), true},
      {"escapes decoded", R"({"username":"a\u00e9\"","password":"b\\"})", login("a\xc3\xa9\"", "b\\"),
       true},
      {"invalid UTF-8 in a string", "{\"username\":\"a\xff\",\"password\":\"b\"}", any, false},

      // Optional readers: absent or null is fine; a wrong type is not.
      {"null body, optional field", "null",
       [](BodyDecoder& b) { EXPECT_FALSE(b.String("comment")); }, true},
      {"optional text absent", "{}", [](BodyDecoder& b) { EXPECT_FALSE(b.String("comment")); }, true},
      {"optional text null", R"({"comment":null})",
       [](BodyDecoder& b) { EXPECT_FALSE(b.String("comment")); }, true},
      {"optional text empty is kept", R"({"comment":""})",
       [](BodyDecoder& b) { EXPECT_EQ(b.String("comment"), std::optional<std::string>("")); }, true},
      {"optional text wrong type", R"({"comment":5})", [](BodyDecoder& b) { b.String("comment"); },
       false},

      // Integers.
      {"int", R"({"port":22})", [](BodyDecoder& b) { EXPECT_EQ(b.RequiredInt("port"), 22); }, true},
      {"int written with a zero fraction", R"({"port":22.0})",
       [](BodyDecoder& b) { EXPECT_EQ(b.Int("port"), std::optional<int64_t>(22)); }, true},
      {"int with a fraction", R"({"port":22.5})", [](BodyDecoder& b) { b.Int("port"); }, false},
      {"int as text", R"({"port":"22"})", [](BodyDecoder& b) { b.Int("port"); }, false},
      {"required int zero", R"({"port":0})", [](BodyDecoder& b) { b.RequiredInt("port"); }, false},
      {"required int absent", R"({})", [](BodyDecoder& b) { b.RequiredInt("port"); }, false},
      {"optional int zero", R"({"port":0})",
       [](BodyDecoder& b) { EXPECT_EQ(b.Int("port"), std::optional<int64_t>(0)); }, true},
      {"negative int", R"({"port":-3})",
       [](BodyDecoder& b) { EXPECT_EQ(b.RequiredInt("port"), -3); }, true},

      // Numbers.
      {"number", R"({"threshold":85.5})",
       [](BodyDecoder& b) { EXPECT_DOUBLE_EQ(b.RequiredNumber("threshold"), 85.5); }, true},
      {"number from an integer", R"({"threshold":85})",
       [](BodyDecoder& b) { EXPECT_DOUBLE_EQ(b.RequiredNumber("threshold"), 85.0); }, true},
      {"required number zero", R"({"threshold":0})",
       [](BodyDecoder& b) { b.RequiredNumber("threshold"); }, false},
      {"number as text", R"({"threshold":"85"})", [](BodyDecoder& b) { b.Number("threshold"); },
       false},

      // Booleans.
      {"bool", R"({"enabled":false})",
       [](BodyDecoder& b) { EXPECT_EQ(b.Bool("enabled"), std::optional<bool>(false)); }, true},
      {"bool as text", R"({"enabled":"true"})", [](BodyDecoder& b) { b.Bool("enabled"); }, false},
      {"bool as number", R"({"enabled":1})", [](BodyDecoder& b) { b.Bool("enabled"); }, false},
      {"required bool false", R"({"enabled":false})", [](BodyDecoder& b) { b.RequiredBool("enabled"); },
       false},
      {"required bool true", R"({"enabled":true})",
       [](BodyDecoder& b) { EXPECT_TRUE(b.RequiredBool("enabled")); }, true},

      // Raw values of any type.
      {"raw object", R"({"config":{"a":1}})",
       [](BodyDecoder& b) {
         // Raw returns a value of any type without a type check, and nullptr for a key that is
         // absent or null; neither case spoils the body.
         const auto* v = b.Raw("config");
         ASSERT_NE(v, nullptr);
         EXPECT_TRUE(v->is_object());
         EXPECT_EQ(b.Raw("missing"), nullptr);
       },
       true},
      {"raw null is absent", R"({"config":null})",
       [](BodyDecoder& b) { EXPECT_EQ(b.Raw("config"), nullptr); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder per case, because one bad read leaves a decoder invalid for good.
    BodyDecoder b(c.text);
    c.read(b);
    EXPECT_EQ(b.ok(), c.ok);
  }
}

// ok() is sticky: the failed Int read turns it false, and a later successful RequiredString still
// returns its value without clearing the error.
TEST(BodyDecoder, OneBadFieldSpoilsTheBody) {
  BodyDecoder b(R"({"username":"a","password":"b","port":"x"})");
  EXPECT_EQ(b.RequiredString("username"), "a");
  EXPECT_TRUE(b.ok());
  b.Int("port");
  EXPECT_FALSE(b.ok());
  // Later reads still answer, the body stays invalid.
  EXPECT_EQ(b.RequiredString("password"), "b");
  EXPECT_FALSE(b.ok());
}

// Nesting is limited to 64 levels, with the top-level object as level 1, so 63 arrays inside it
// pass and 64 fail. Brackets inside strings are not counted.
TEST(BodyDecoder, NestingDeeperThan64IsInvalid) {
  // For example, nested(2, "[", "]") gives "[[1]]".
  auto nested = [](int depth, std::string open, std::string close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Both half-million rows are refused whether or not the brackets close, since level 65 is
  // reached long before the end.
  const Case cases[] = {
      // the record itself is the first level
      {"arrays to depth 64", R"({"username":"a","x":)" + nested(63, "[", "]") + "}", true},
      {"arrays to depth 65", R"({"username":"a","x":)" + nested(64, "[", "]") + "}", false},
      {"objects to depth 65", R"({"username":"a","x":)" + nested(64, "{\"k\":", "}") + "}", false},
      // brackets inside strings do not count, escaped quotes do not end them
      {"brackets in a string", R"({"username":")" + std::string(1000, '[') + R"("})", true},
      {"escaped quote in a string",
       R"({"username":"a\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
       true},
      {"half a million open brackets", std::string(500000, '['), false},
      {"a million brackets", std::string(500000, '[') + std::string(500000, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyDecoder b(c.text);
    // Reading a field forces the whole body to be judged, so depth errors anywhere in the text
    // show up in ok().
    b.RequiredString("username");
    EXPECT_EQ(b.ok(), c.ok);
  }
}

}  // namespace
