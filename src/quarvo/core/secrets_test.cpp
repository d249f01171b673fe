#include "quarvo/core/secrets.hpp"

#include <gtest/gtest.h>

namespace quarvo {
namespace {

TEST(Secrets, PasswordsLeaveTheUrlAndNeverShow) {
  // Each case: a URL, what the backend is given, the password, the URL on display.
  const struct {
    std::string_view url, backend_url, password, masked;
  } cases[] = {
      {"redis://:p%40ss%2fw%3Ard@h:6379/1", "redis://@h:6379/1", "p@ss/w:rd", "redis://:****@h:6379/1"},
      // Raw "@", "/", "?" and "#": the credentials run to the last "@".
      {"redis://:p@ss/w:rd@h/1", "redis://@h/1", "p@ss/w:rd", "redis://:****@h/1"},
      {"rediss://carol:a:b#c?d@h/6", "rediss://carol@h/6", "a:b#c?d", "rediss://carol:****@h/6"},
      {"unix://:pw@/run/redis.sock?db=1", "unix://@/run/redis.sock?db=1", "pw", "unix://:****@/run/redis.sock?db=1"},
      {"postgres://dev:s3cret@db:5432/q?sslmode=disable&sslpassword=k",
       "postgres://dev@db:5432/q?sslmode=disable&sslpassword=k", "s3cret",
       "postgres://dev:****@db:5432/q?sslmode=disable&sslpassword=****"},
      {"mysql://u:se/cret@(h:3306)/db", "mysql://u@(h:3306)/db", "se/cret", "mysql://u:****@(h:3306)/db"},
      {"postgresql://u:%zz%4@h/db", "postgresql://u@h/db", "%zz%4", "postgresql://u:****@h/db"},
      // No password: a user alone, an empty password, a port, an "@" in the query.
      {"redis://alice@h/1", "redis://alice@h/1", "", "redis://alice@h/1"},
      {"redis://u:@h/1", "redis://u:@h/1", "", "redis://u:@h/1"},
      {"postgres://h:5432/db?application_name=a@b", "postgres://h:5432/db?application_name=a@b", "",
       "postgres://h:5432/db?application_name=a@b"},
      {"redis://[::1]:6379/1?x=a:b@c", "redis://[::1]:6379/1?x=a:b@c", "", "redis://[::1]:6379/1?x=a:b@c"},
      {"postgres://h/db?password=pw&x=1", "postgres://h/db?password=pw&x=1", "", "postgres://h/db?password=****&x=1"},
      // Other schemes are only masked.
      {"sqlite3:///q/v/metadata.db", "sqlite3:///q/v/metadata.db", "", "sqlite3:///q/v/metadata.db"},
      {"tikv://u:pw@h:2379/x", "tikv://u:pw@h:2379/x", "", "tikv://u:****@h:2379/x"},
      {"http://ak:sk%2F1@minio:9000/bkt", "http://ak:sk%2F1@minio:9000/bkt", "", "http://ak:****@minio:9000/bkt"},
      {"Redis://:pw@h", "Redis://@h", "pw", "Redis://:****@h"},
  };
  for (const auto& c : cases) {
    const MetadataUrl split = split_metadata_password(c.url);
    EXPECT_EQ(std::tuple(split.url, split.password, mask_url(c.url)), std::tuple(c.backend_url, c.password, c.masked))
        << c.url;
  }
}

TEST(Secrets, EveryUrlInFreeTextIsMasked) {
  EXPECT_EQ(
      mask_secrets("Meta redis://:p@ss/w:rd@127.0.0.1:6379/2: redis: invalid URL; "
                   "bucket \"s3://ak:sk@h/b\"\nnext http://x:y@h"),
      "Meta redis://:****@127.0.0.1:6379/2: redis: invalid URL; bucket \"s3://ak:****@h/b\"\nnext http://x:****@h");
  EXPECT_EQ(mask_secrets("no URL here: a://"), "no URL here: a://");
  EXPECT_EQ(without_credentials("http://ak:s/k@h:9000/b"), "http://h:9000/b");
  EXPECT_EQ(without_credentials("http://ak@h/b"), "http://h/b");
  EXPECT_EQ(without_credentials("/data/x"), "/data/x");
}

}  // namespace
}  // namespace quarvo
