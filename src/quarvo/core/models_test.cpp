#include "quarvo/core/models.hpp"

#include <gtest/gtest.h>

namespace quarvo {
namespace {

Volume sample() {
  return Volume{"data", "juicefs", "sqlite3:///home/u/.quarvo/dev/data/meta.db", "file", "/home/u/.quarvo/dev/data/objects",
                true, std::filesystem::path("/mnt/data"), "2026-12-05T07:08:06Z", "2026-12-05T07:08:06.5Z"};
}

TEST(VolumeToml, WritesOneLinePerFieldInRecordOrder) {
  auto text = volume_to_toml(sample());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "name = \"data\"\n"
            "backend = \"juicefs\"\n"
            "metadata_url = \"sqlite3:///home/u/.quarvo/dev/data/meta.db\"\n"
            "storage = \"file\"\n"
            "bucket = \"/home/u/.quarvo/dev/data/objects\"\n"
            "dev = true\n"
            "mountpoint = \"/mnt/data\"\n"
            "created_at = \"2026-12-05T07:08:06Z\"\n"
            "updated_at = \"2026-12-05T07:08:06.5Z\"\n");
}

TEST(VolumeToml, RoundTripsExactly) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7f';
  Volume no_mount = sample();
  no_mount.mountpoint.reset();
  no_mount.dev = false;
  Volume odd = sample();
  odd.metadata_url = "redis://user:p\"a\\ss@host/1 " + controls;
  odd.bucket = "/data/\u00E9t\u00E9 \U0001F600 \u00A0\u200B";
  odd.mountpoint = std::filesystem::path("/mnt/tab\there\nand \"quotes\" \\");
  Volume empty = sample();
  empty.backend = empty.storage = empty.bucket = empty.created_at = "";
  empty.mountpoint = std::filesystem::path("");

  for (const Volume& v : {sample(), no_mount, odd, empty}) {
    SCOPED_TRACE(v.metadata_url);
    auto text = volume_to_toml(v);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), v.mountpoint ? 9 : 8);  // no multi-line strings
    EXPECT_EQ(text->find("mountpoint") != std::string::npos, v.mountpoint.has_value());
    // Both readers: the written form directly, and the full TOML reader.
    auto back = volume_from_written_form(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    auto parsed = volume_from_toml_document(*text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, v);
  }

  // Any departure from the written form goes to the full reader, which
  // reads it as TOML: the same record here.
  const std::string written = *volume_to_toml(sample());
  for (const auto& [from, to] : {std::pair{"name = ", "name  =  "}, {"\n", "\r\n"}, {"data\"", "d\\u0061ta\""},
                                 {"true", "  true"}, {"\"\n", "\"  # note\n"}}) {
    SCOPED_TRACE(to);
    std::string text = written;
    text.replace(text.find(from), std::string_view(from).size(), to);
    EXPECT_FALSE(volume_from_written_form(text));
    auto read = volume_from_toml(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, sample());
  }

  Volume bad = sample();
  bad.mountpoint = std::filesystem::path("/mnt/\xff");
  EXPECT_EQ(volume_to_toml(bad).error().message(), "path contains invalid UTF-8 characters");
}

// A valid record with one line replaced (or, with an empty replacement,
// removed); line numbers in the frames below follow this layout.
std::string record_with(std::string_view key, std::string_view line) {
  std::string out;
  for (const char* l : {"name = \"data\"", "backend = \"juicefs\"", "dev = false", "metadata_url = \"sqlite3://m\"",
                        "storage = \"file\"", "bucket = \"/b\"", "created_at = \"c\"", "updated_at = \"u\""}) {
    std::string_view current = l;
    if (current.starts_with(std::string(key) + " ")) current = line;
    if (!current.empty()) out += std::string(current) + "\n";
  }
  return out;
}

TEST(VolumeToml, ReadingErrorsAreFramedAtTheirPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {record_with("dev", ""),
       "TOML parse error at line 1, column 1\n  |\n1 | name = \"data\"\n  | ^\nmissing field `dev`"},
      {record_with("dev", "dev = \"yes\""),
       "TOML parse error at line 3, column 7\n  |\n3 | dev = \"yes\"\n  |       ^\n"
       "invalid type: string \"yes\", expected a boolean"},
      // A type error earlier in the text wins over a field missing later.
      {"name = \"data\"\nbackend = true\n",
       "TOML parse error at line 2, column 11\n  |\n2 | backend = true\n  |           ^\n"
       "invalid type: boolean `true`, expected a string"},
      {record_with("bucket", "bucket = [\"/b\"]"),
       "TOML parse error at line 6, column 10\n  |\n6 | bucket = [\"/b\"]\n  |          ^\n"
       "invalid type: sequence, expected a string"},
      {record_with("storage", "  storage  =  { kind = \"file\" }"),
       "TOML parse error at line 5, column 15\n  |\n5 |   storage  =  { kind = \"file\" }\n  |"
       "               ^\ninvalid type: map, expected a string"},
      {record_with("created_at", "created_at = 2026-12-05T07:08:06.5+01:30"),
       "TOML parse error at line 7, column 14\n  |\n7 | created_at = 2026-12-05T07:08:06.5+01:30\n  |"
       "              ^\ninvalid type: date-time `2026-12-05T07:08:06.5+01:30`, expected a string"},
      {record_with("mountpoint", "") + "mountpoint = 0\n",
       "TOML parse error at line 9, column 14\n  |\n9 | mountpoint = 0\n  |              ^\n"
       "invalid type: integer `0`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = volume_from_toml(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ErrorKind::TomlParse);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(VolumeToml, SyntaxErrorsAndDuplicatesAreParseErrors) {
  for (const auto& [text, line] : {std::pair{record_with("dev", "dev = false\ndev = true"), "4"},
                                   std::pair{record_with("dev", "dev = fals"), "3"}}) {
    auto v = volume_from_toml(text);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().starts_with("TOML parse error at line " + std::string(line) + ", column "));
    EXPECT_NE(v.error().message().find("\n" + std::string(line) + " | dev = "), std::string::npos)
        << v.error().message();
  }
}

TEST(VolumeToml, ExtraKeysAreIgnoredAndMountpointIsOptional) {
  auto v = volume_from_toml("comment = 1\n" + record_with("dev", "dev = true") + "[extra]\nx = [1, 2]\n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->dev);
  EXPECT_EQ(v->bucket, "/b");
  EXPECT_FALSE(v->mountpoint);
}

}  // namespace
}  // namespace quarvo
