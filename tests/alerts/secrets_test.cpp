// Channel secrets: sealing at rest, the API mask and its round trip.
#include "alerts/secrets.hpp"

#include <gtest/gtest.h>

#include "models/json.hpp"

namespace {

using alerts::kSecretMask;
using alerts::MaskConfig;
using alerts::SecretBox;
using models::Json;

TEST(SecretBoxTest, SealOpensOnlyUnderSameKeyAndMember) {
  SecretBox box("a-long-enough-server-secret-for-tests");
  SecretBox other("another-server-secret-entirely");
  for (std::string plain : {std::string(), std::string("p"), std::string("pässwörd \n\"{}\""),
                            std::string(5000, 'x'), std::string("nul\0inside", 10)}) {
    const std::string sealed = box.Seal(plain, "smtp_pass");
    EXPECT_TRUE(SecretBox::IsSealed(sealed));
    if (plain.size() > 3) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    EXPECT_EQ(box.Open(sealed, "smtp_pass"), plain);
    EXPECT_EQ(other.Open(sealed, "smtp_pass"), std::nullopt);
    EXPECT_EQ(box.Open(sealed, "bot_token"), std::nullopt);
    // A fresh nonce each time.
    EXPECT_NE(box.Seal(plain, "smtp_pass"), sealed);
  }
}

TEST(SecretBoxTest, DamagedTextsDoNotOpen) {
  SecretBox box("server-secret");
  const std::string sealed = box.Seal("hunter2", "bot_token");
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string("hunter2"), std::string(SecretBox::kPrefix),
                                 std::string(SecretBox::kPrefix) + "!!!!", std::string(SecretBox::kPrefix) + "AAAA",
                                 sealed.substr(0, sealed.size() - 4), flipped, sealed + "AAAA"})
    EXPECT_EQ(box.Open(bad, "bot_token"), std::nullopt) << bad;
}

TEST(SecretConfigTest, MaskHidesEverySecretThatIsSet) {
  struct Case {
    const char* stored;
    const char* want;
  };
  static const Case kCases[] = {
      {R"({"smtp_host":"mail","smtp_pass":"enc:v1:abc","to":"a@b"})",
       R"({"smtp_host":"mail","smtp_pass":"********","to":"a@b"})"},
      {R"({"bot_token":"123:plain-legacy","chat_id":"42"})", R"({"bot_token":"********","chat_id":"42"})"},
      {R"({"webhook_url":"https://discord.com/api/webhooks/1/x"})", R"({"webhook_url":"********"})"},
      {R"({"bot_token":12345})", R"({"bot_token":"********"})"},
      // Unset secrets and configs without secrets come back as stored.
      {R"({"smtp_pass":"", "smtp_host":"mail"})", R"({"smtp_pass":"", "smtp_host":"mail"})"},
      {R"({"smtp_pass":null})", R"({"smtp_pass":null})"},
      {"{}", "{}"},
      {"", ""},
      {"not json", "not json"},
      {R"(["bot_token"])", R"(["bot_token"])"},
  };
  for (const auto& c : kCases) EXPECT_EQ(MaskConfig(c.stored), c.want) << c.stored;
}

TEST(SecretConfigTest, SaveKeepsMaskedSecretsAndSealsNewOnes) {
  SecretBox box("server-secret");
  // First save: the secrets are sealed, everything else kept in order.
  const std::string first = box.SealConfig(
      R"({"smtp_host":"mail","smtp_port":2525,"smtp_user":"u","smtp_pass":"s3cret-pass","to":"a@b"})", "{}");
  EXPECT_EQ(first.find("s3cret-pass"), std::string::npos);
  Json j = Json::parse(first);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"smtp_host", "smtp_port", "smtp_user", "smtp_pass", "to"}));
  EXPECT_EQ(j["smtp_port"], 2525);
  EXPECT_EQ(box.OpenConfig(first),
            R"({"smtp_host":"mail","smtp_port":2525,"smtp_user":"u","smtp_pass":"s3cret-pass","to":"a@b"})");

  // The console reads the mask and saves it back: the stored secret stays.
  const std::string shown = MaskConfig(first);
  EXPECT_EQ(shown, R"({"smtp_host":"mail","smtp_port":2525,"smtp_user":"u","smtp_pass":"********","to":"a@b"})");
  Json edited = Json::parse(shown);
  edited["smtp_host"] = "mail2";
  const std::string second = box.SealConfig(edited.dump(), first);
  EXPECT_EQ(Json::parse(second)["smtp_pass"], j["smtp_pass"]);
  EXPECT_EQ(Json::parse(box.OpenConfig(second))["smtp_host"], "mail2");

  // A new value replaces it; an empty one clears it; the mask with nothing
  // stored leaves the member out.
  EXPECT_EQ(Json::parse(box.OpenConfig(box.SealConfig(R"({"smtp_pass":"new"})", first)))["smtp_pass"], "new");
  EXPECT_EQ(box.SealConfig(R"({"smtp_pass":""})", first), R"({"smtp_pass":""})");
  EXPECT_EQ(box.SealConfig(R"({"bot_token":"********","chat_id":"1"})", first), R"({"chat_id":"1"})");

  // A text that merely looks sealed is a new value and is sealed itself.
  const std::string lookalike = box.SealConfig(R"({"bot_token":"enc:v1:AAAA"})", "{}");
  EXPECT_EQ(Json::parse(box.OpenConfig(lookalike))["bot_token"], "enc:v1:AAAA");

  // Configs that are not objects, and non-text secrets, are stored as given.
  for (const char* raw : {"not json", "[1,2]", "\"text\"", "", R"({"bot_token":5})"})
    EXPECT_EQ(box.SealConfig(raw, first), raw);
}

TEST(SecretConfigTest, ChangedServerSecretAsksToSaveAgainWithoutShowingSecrets) {
  SecretBox before("old-server-secret");
  SecretBox after("new-server-secret");
  const std::string stored = before.SealConfig(R"({"bot_token":"123456:TOPSECRET","chat_id":"7"})", "{}");
  try {
    after.OpenConfig(stored);
    FAIL() << "opened under another key";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("save the channel again"), std::string::npos) << text;
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("enc:v1:"), std::string::npos) << text;
  }
  // Plain members stored before sealing existed are used as they are.
  EXPECT_EQ(after.OpenConfig(R"({"bot_token":"123:legacy"})"), R"({"bot_token":"123:legacy"})");
}

}  // namespace
