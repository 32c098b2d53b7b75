/*
 * Checks the HMAC-SHA256 hex digest against a fixed vector, then which headers are accepted as a
 * signature of a given body. Some of those headers are built with the same digest function, so the
 * vector is what ties them to the standard.
 */
#include "relay/webhook_signature.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo_webhooks.h"

namespace korva::relay {
namespace {

TEST(WebhookSignature, HmacMatchesTheKnownVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(WebhookSignature, OnlyTheBodysSignatureUnderTheSecretPasses) {
  const std::string body = testing::issueCommentPayload({});
  const auto signedBy = [&](const std::string& secret, const std::string& signedBody) {
    return testing::forgejoDeliveryHeaders("issue_comment", "d-1", secret, signedBody);
  };
  EXPECT_TRUE(hasValidSignature(signedBy("s3cret", body), body, "s3cret"));
  // Each refusal changes one thing: another secret, one extra space in the signed body, an empty
  // secret, no headers.
  EXPECT_FALSE(hasValidSignature(signedBy("other", body), body, "s3cret"));
  EXPECT_FALSE(hasValidSignature(signedBy("s3cret", body + " "), body, "s3cret"));
  EXPECT_FALSE(hasValidSignature(signedBy("", body), body, "s3cret"));
  EXPECT_FALSE(hasValidSignature(HttpHeaders{}, body, "s3cret"));

  HttpHeaders giteaOnly;
  // The X-Gitea-Signature header is enough when no Forgejo one is present.
  giteaOnly.set("X-Gitea-Signature", hmacSha256Hex("s3cret", body));
  EXPECT_TRUE(hasValidSignature(giteaOnly, body, "s3cret"));
  HttpHeaders upperCase;
  std::string hex = hmacSha256Hex("s3cret", body);
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upperCase.set("X-Forgejo-Signature", hex);
  EXPECT_TRUE(hasValidSignature(upperCase, body, "s3cret"));
}

}  // namespace
}  // namespace korva::relay
