/*
 * Checks the minisign verifier against keys and signatures made by the minisign command-line tool.
 * Each test gets a release key pair, a foreign key pair, a small archive file on disk and the
 * parsed release public key, so every verify call checks against the release key. The verify
 * helper turns each result into "ok" or the error text, so tests compare strings directly with the
 * constants in texts.h. The cases cover the accepted key forms, both signature algorithms as raw
 * or Base64 text, refusal of altered data, foreign keys and edited trusted comments, and
 * signatures too damaged to decode.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "update/testing/test_support.h"
#include "update/texts.h"

namespace norvane::update {
namespace {

using namespace testing;

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium must be initialised before any of its calls; it returns 1 when it was already
    // initialised, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    key = make_key_pair(dir.path, "release");
    other = make_key_pair(dir.path, "other");
    // The archive must exist on disk before any test passes it to sign_file.
    write_file(file, content);
    auto k = parse_public_key(key.public_base64());
    ASSERT_TRUE(k) << k.error();
    pub = k.value();
  }

  std::string verify(const std::string& sig_text, std::string_view data) {
    auto s = verify_minisign(pub, sig_text, bytes_of(data));
    return s ? "ok" : s.error();
  }

  TempDir dir;
  KeyPair key, other;
  PublicKey pub;
  std::filesystem::path file = dir.path / "norvane.tar.gz";
  std::string content = "the release archive\n";
};

TEST_F(Minisign, ReadsThePublicKeyInEachForm) {
  const std::string file_text = read_file(key.public_file);
  // Takes the 56 characters after the first newline, that is, the line that follows the comment
  // line of the .pub file.
  const std::string key_line = file_text.substr(file_text.find('\n') + 1, 56);
  EXPECT_EQ(key.public_base64().size(), 152u);
  for (const std::string& form : {key.public_base64(), file_text, key_line}) {
    auto k = parse_public_key(form);
    ASSERT_TRUE(k) << form;
    EXPECT_EQ(k.value().key, pub.key);
    EXPECT_EQ(k.value().key_id, pub.key_id);
  }
  // The refused forms are an empty string, a bare prefix, text that is not Base64, the Base64 of a
  // lone comment line with no key, and the key line with its last character replaced by "$".
  for (const std::string& bad : {std::string(""), std::string("RWQ"), std::string("!!notbase64"),
                                 base64("untrusted comment: x\n"), key_line.substr(0, 55) + "$"})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST_F(Minisign, AcceptsBothSignatureFormsAsFileOrBase64) {
  for (bool legacy : {false, true}) {
    const std::string sig = sign_file(key, file, legacy);
    EXPECT_EQ(sig.find(legacy ? "\nRW" : "\nRU"), sig.find('\n')) << "algorithm of " << sig;
    EXPECT_EQ(verify(sig, content), "ok");
    EXPECT_EQ(verify(base64(sig), content), "ok");
  }
}

TEST_F(Minisign, RefusesWhatTheKeyDidNotSign) {
  const std::string sig = sign_file(key, file);
  const std::string legacy_sig = sign_file(key, file, true);
  std::string flipped = content;
  // Byte 3 is the space in "the release archive"; flipping its low bit turns 0x20 into 0x21 ('!'),
  // a one-bit change the signature must catch.
  flipped[3] ^= 0x01;
  EXPECT_EQ(verify(base64(sig), flipped), kSignatureMismatch);
  EXPECT_EQ(verify(base64(legacy_sig), flipped), kSignatureMismatch);
  EXPECT_EQ(verify(base64(sig), content + "x"), kSignatureMismatch);

  // Another key: told apart by its key id, and refused by the signature itself when the id is
  // made to match.
  const std::string foreign = sign_file(other, file);
  EXPECT_EQ(verify(base64(foreign), content), kOtherKey);
  auto parsed = parse_signature(foreign);
  ASSERT_TRUE(parsed);
  // Forcing the key id to match gets past the kOtherKey check, so only the signature arithmetic is
  // left to refuse it.
  parsed.value().key_id = pub.key_id;
  auto s = verify_signature(pub, parsed.value(), bytes_of(content));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kSignatureMismatch);

  // A changed trusted comment breaks the global signature.
  std::string retold = sig;
  const size_t at = retold.find("trusted comment: norvane test");
  ASSERT_NE(at, std::string::npos);
  // 29 is the length of "trusted comment: norvane test" (17 + 12), so exactly that text is
  // replaced by an equally long one that differs only in case.
  retold.replace(at, 29, "trusted comment: norvane TEST");
  EXPECT_EQ(verify(base64(retold), content), kSignatureMismatch);
}

TEST_F(Minisign, ReportsASignatureThatCannotBeDecoded) {
  const std::string sig = sign_file(key, file);
  std::string short_line = sig;
  // Removes 8 characters starting 9 characters into the signature line, leaving it too short to
  // decode.
  short_line.erase(short_line.find("\nRU") + 10, 8);
  std::string algorithm = sig;
  algorithm[algorithm.find("\nRU") + 2] = 'X';  // "EX…" instead of "ED…"
  for (const std::string& bad :
       {std::string("not Base64 at all!"), std::string(""), base64("hello"), base64(short_line),
        base64(algorithm), base64(sig.substr(0, sig.find("trusted comment")))}) {
    const std::string got = verify(bad, content);
    // rfind with position 0 only matches at the start, so this is a prefix test; the detail that
    // follows the prefix may vary.
    EXPECT_EQ(got.rfind("The signature could not be decoded: ", 0), 0u) << got;
  }
}

}  // namespace
}  // namespace norvane::update
