#include "quarvo/core/models.hpp"

#include <gtest/gtest.h>

namespace quarvo {
namespace {

Volume sample() {
  return {"data", "juicefs",   "sqlite3:///q/meta.db", "file", "/q/objects",
          true,   "/mnt/data", "2026-12-05T07:08:06Z", "u"};
}

TEST(VolumeToml, RoundTripsExactlyThroughBothReaders) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  Volume no_mount = sample();
  no_mount.mountpoint.reset();
  no_mount.dev = false;
  Volume odd = sample();
  odd.metadata_url = "redis://user:p\"a\\ss@host/1 " + controls + "\x7f";
  odd.bucket = "/data/\u00E9t\u00E9 \U0001F600 \u00A0\u200B";
  odd.mountpoint = std::filesystem::path("/mnt/tab\there\nand \"quotes\" \\");
  // A character the parser could not classify beside one from a private-use plane.
  Volume mixed = sample();
  mixed.metadata_url = "sqlite3://anm\u02FA\U000F8E38qev/data/metadata.db";
  for (const Volume& v : {sample(), no_mount, odd, mixed}) {
    SCOPED_TRACE(v.metadata_url);
    const std::string text = volume_to_toml(v).value();
    EXPECT_EQ(volume_from_written_form(text), v);
    EXPECT_EQ(volume_from_toml_document(text), v);
  }
  // Any departure from the written form goes to the full TOML reader.
  std::string edited = *volume_to_toml(sample());
  edited.replace(edited.find("true"), 4, "  true # note");
  EXPECT_FALSE(volume_from_written_form(edited));
  EXPECT_EQ(*volume_from_toml(edited), sample());
}

TEST(VolumeToml, ReadingErrorsAreFramedAtTheirPosition) {
  const std::string head = "name = \"data\"\nbackend = \"juicefs\"\n";
  const std::string tail =
      "metadata_url = \"m\"\nstorage = \"file\"\nbucket = \"/b\"\ncreated_at = \"c\"\nupdated_at = \"u\"\n";
  const std::pair<std::string, std::string> cases[] = {
      {head + tail, "TOML parse error at line 1, column 1\n  |\n1 | name = \"data\"\n  | ^\nmissing field `dev`"},
      {head + "dev = \"yes\"\n" + tail,
       "TOML parse error at line 3, column 7\n  |\n3 | dev = \"yes\"\n  |       ^\n"
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [text, message] : cases) {
    auto v = volume_from_toml(text);
    EXPECT_EQ(v ? "" : v.error().message(), message);
    EXPECT_TRUE(v || v.error().kind() == ErrorKind::TomlParse);
  }
}

}  // namespace
}  // namespace quarvo
