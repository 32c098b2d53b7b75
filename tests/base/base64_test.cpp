/*
 * Pins base64Encode to its padded standard and unpadded URL forms, and base64Decode to the padded
 * standard form alone.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(Base64Test, EncodesTheRfc4648VectorsInBothVariants) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  // The last case is the one where the two alphabets differ: its three bytes split into the
  // six-bit values 62, 63, 62, 63.
  for (const Case& c :
       {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
        Case{"foob", "Zm9vYg==", "Zm9vYg"}, Case{"fooba", "Zm9vYmE=", "Zm9vYmE"},
        Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"}, Case{"\xfb\xff\xbf", "+/+/", "-_-_"}}) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(base64Encode(c.bytes, Base64::urlNoPadding), c.url) << c.bytes;
    EXPECT_EQ(base64Decode(c.standard), std::string(c.bytes)) << c.standard;
  }
}

TEST(Base64Test, DecodingRefusesWhatIsNotPaddedStandardBase64) {
  // "Zh==" and "Zm9=" have the right shape but leave non-zero bits beyond the last whole byte.
  for (std::string_view text : {"Zg", "Zg=", "Zh==", "Zm9=", "-_-_", "Zm 9", "=Zg=", "Zg==Zg=="})
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace korva
