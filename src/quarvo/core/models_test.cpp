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
  // Everything a record may carry besides the nine fields, and the least of it.
  Volume busy = sample();
  busy.daemon_pid = 2147483647;
  busy.supervisor_pid = 1;
  busy.cache_dirs = {"/q/cache/0d1c", "/a, \"b\"]\n/c"};
  busy.intent = VolumeIntent{"mount", "/mnt/new \"place\"\n", "5150:987654", "2026-12-05T07:08:08Z"};
  busy.settings = {{"cache-size", "1024"}, {"read-only", true}, {"subdir", "/a \"b\"\t"}, {"writeback", false}};
  Volume bare = sample();
  bare.intent = VolumeIntent{"create", std::nullopt, "", ""};
  bare.settings = {{"x", ""}};
  bare.cache_dirs = {""};
  for (const Volume& v : {sample(), no_mount, odd, mixed, busy, bare}) {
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
  // Nor does the written-form reader take what the full reader refuses.
  for (const char* extra : {"daemon_pid = 07\n", "\n[settings]\na = true\na = false\n"}) {
    EXPECT_FALSE(volume_from_written_form(*volume_to_toml(sample()) + extra)) << extra;
  }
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
      // The line shown has its URL passwords masked, and is cut to 200 characters.
      {head + "metadata_url = \"redis://:pw@h/1" + std::string(300, 'x') + "\n",
       "TOML parse error at line 3, column 332\n  |\n3 | metadata_url = \"redis://:****@h/1" + std::string(167, 'x') +
           "... (333 characters)\n  | " + std::string(200, ' ') +
           "^\nError while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
           "prohibited"},
  };
  const std::string record = head + "dev = true\n" + tail;
  const std::pair<std::string, std::string> extras[] = {
      {record + "daemon_pid = 0\n", "invalid value: integer `0`, expected a process id"},
      {record + "supervisor_pid = \"7\"\n", "invalid type: string \"7\", expected an integer"},
      {record + "[intent]\nowner = \"1:2\"\n", "missing field `step`"},
      {record + "[settings]\ncache-size = 1024\n", "invalid type: integer `1024`, expected a string or a boolean"},
      {record + "cache_dirs = [\"/a\", 7]\n", "invalid type: integer `7`, expected a string"},
      {record + "cache_dirs = \"/a\"\n", "invalid type: string \"/a\", expected a sequence"},
      {record + "[settings]\n\"a b\" = true\n", "invalid setting key \"a b\""},
      {record + "intent = \"mount\"\n", "invalid type: string \"mount\", expected a table"},
  };
  for (const auto& [text, description] : extras) {
    auto v = volume_from_toml(text);
    EXPECT_TRUE(!v && v.error().message().ends_with(description)) << (v ? "read" : v.error().message());
  }
  // Keys a later version may add are read past, inside the tables too.
  auto later = volume_from_toml(record + "future = 1\n[intent]\nstep = \"mount\"\nnew = 2\n[other]\nx = 1\n");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->intent->step, "mount");
  for (const auto& [text, message] : cases) {
    auto v = volume_from_toml(text);
    EXPECT_EQ(v ? "" : v.error().message(), message);
    EXPECT_TRUE(v || v.error().kind() == ErrorKind::TomlParse);
  }
}

}  // namespace
}  // namespace quarvo
