#include "quarvo/core/secrets.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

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
      // PostgreSQL's parameter ("+" a space in it, "@" no credentials); the URL keeps an "@" for it.
      {"postgres://u@h/db?sslmode=disable&password=p%40s+s", "postgres://u@h/db?sslmode=disable", "p@s s",
       "postgres://u@h/db?sslmode=disable&password=****"},
      {"postgres://h/db?password=p@w&x=1#f", "postgres://@h/db?x=1#f", "p@w", "postgres://h/db?password=****&x=1#f"},
      {"redis://h/1?password=pw", "redis://@h/1", "pw", "redis://h/1?password=****"},
      {"postgres://h/db?password=&xpassword=1", "postgres://h/db?password=&xpassword=1", "",
       "postgres://h/db?password=&xpassword=****"},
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

// A password given apart goes into the URL as a typed one would, and comes
// out of it again; a URL that holds one already, in its credentials or a
// parameter, or whose engine takes none, is refused.
TEST(Secrets, APasswordGivenApartJoinsTheUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"redis://h:6379/1", "redis://:p%40ss%2Fw%3Ard%20@h:6379/1"},
      {"postgres://u@h/db?sslmode=disable", "postgres://u:p%40ss%2Fw%3Ard%20@h/db?sslmode=disable"},
      {"postgres://u:@h/db", "postgres://u:p%40ss%2Fw%3Ard%20@h/db"},
      {"unix://@/run/redis.sock?db=1", "unix://:p%40ss%2Fw%3Ard%20@/run/redis.sock?db=1"},
      {"postgres://u:x@h/db", ""},
      {"postgres://u@h/db?password=x", ""},
      {"sqlite3:///q/m.db", ""},
      {"redis://h:6379/a@b", ""},  // an "@" after the host would run the credentials on to it
  };
  for (const auto& [url, joined] : cases) {
    auto with = with_metadata_password(url, "p@ss/w:rd ");
    EXPECT_EQ(with ? *with : std::string(kind_name(with.error().kind())), joined.empty() ? "InvalidArgument" : joined);
    if (with) {
      EXPECT_EQ(split_metadata_password(*with).password, "p@ss/w:rd ") << url;
    }
  }
  EXPECT_TRUE(split_metadata_password("postgres://u:a@h/db?password=b").ambiguous);
  EXPECT_EQ(split_metadata_password("postgres://u:a@h/db?password=b").url, "postgres://u@h/db");
  EXPECT_FALSE(split_metadata_password("postgres://u:a@h/db?password=").ambiguous);
  // The backend puts the password before the last "@": one after the host is flagged.
  for (const auto& [url, flagged] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"postgres://h/db?user=a@b&password=p", true},
           {"postgres://u@h/db?application_name=a@b&password=p", true},
           {"redis://h/p:q@x?a=1&password=y", true},
           {"postgres://u@h/db?password=p&user=u", false},
           {"postgres://h/db?password=p", false}}) {
    EXPECT_EQ(split_metadata_password(url).at_after_host, flagged) << url;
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
