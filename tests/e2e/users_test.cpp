// User accounts against the real program: the name and password limits, a created
// user logging in, updates that keep or replace the password, and deletes that never
// take the caller's own account. No answer ever carries a password or its hash.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

using testing::ServerProcess;

// Drives user accounts through the admin API and checks the answers against the rows in the users
// table. LogIn shows which password works, and Hash reads the stored column, so a test can tell a
// kept password from a replaced one. Refused calls are followed by a look at the table, because an
// error answer alone does not show that nothing was written. The tests use separate user names, so
// they do not depend on one another's rows.
class Users : public E2eTest {
 protected:
  // Sends no bearer token and returns the raw answer, so callers can expect a 401 as well as a
  // 200.
  static HttpResponse LogIn(const std::string& username, const std::string& password) {
    return Admin("POST", "/api/public/authenticate", {{"Content-Type", "application/json"}},
                 Json{{"username", username}, {"password", password}}.dump());
  }
  // Compares the id as text, so no cast to uuid can fail. The user must exist, since the first row
  // is read without a check.
  static std::string Hash(const std::string& id) {
    return Sql("SELECT password FROM users WHERE id::text = $1", {id})[0][0].as<std::string>();
  }
  // The id of the default user, who makes every call.
  static std::string SelfId() { return Sql("SELECT id::text FROM users WHERE username = 'admin'")[0][0].as<std::string>(); }
};

// Passwords meet two limits: a length outside 5-255 answers 422, while one that passes but is over
// 72 bytes fails later with 500.
TEST_F(Users, CreateChecksNamesAndPasswordsByTheirBytes) {
  // Thirty-seven "é" are 74 bytes though only 37 characters.
  std::string accents;
  // A limit counted in characters would let this text through, since 37 is well under 72.
  for (int i = 0; i < 37; ++i) accents += "\xc3\xa9";
  // Each row breaks one rule and is valid otherwise, so the error text tells which check refused
  // it.
  struct Case {
    std::string username, password;
    int status;
    std::string error;
  } cases[] = {
      {"abcd", "password-1", 422, "Username requires >= 5 characters"},
      {"u-short", "abcd", 422, "Password requires 5-255 characters"},
      {"u-short", "", 422, "Password requires 5-255 characters"},
      {"u-long", std::string(256, 'p'), 422, "Password requires 5-255 characters"},
      // bcrypt reads only 72 bytes: longer passwords are refused, never cut short.
      {"u-long", std::string(100, 'p'), 500, "Failed to add user"},
      {"u-long", std::string(73, 'p'), 500, "Failed to add user"},
      {"u-long", accents, 500, "Failed to add user"},
      {"admin", "password-1", 422, "username already exists"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Api("POST", "/users", Json{{"username", c.username}, {"password", c.password}});
    // The failure text gives the password's length, which is what tells the u-long rows apart.
    EXPECT_EQ(r.status, c.status) << c.username << " " << c.password.size();
    // Comparing the whole body also catches an extra field beside the error.
    EXPECT_EQ(BodyJson(r), (Json{{"error", c.error}})) << c.username << " " << c.password.size();
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE username LIKE 'u-%' OR username = 'abcd'")[0][0].as<int>(), 0);
  // Api takes a Json body, so text that does not parse has to go through Admin. The answer is a
  // bare JSON string, quotes included, not an error object.
  HttpResponse unreadable = Admin("POST", "/api/admin/users", {{"Authorization", "Bearer " + Token()}}, "x");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(unreadable.body, R"("Unprocessable Entity")");
}

// Follows one account through creation, a rename, refused updates and a new password. The hash
// read after creation is the reference for the later steps.
TEST_F(Users, CreatedUserLogsInAndUpdatesKeepOrReplaceThePassword) {
  // 72 bytes of a multi-byte text is the longest password bcrypt reads whole.
  std::string password;
  for (int i = 0; i < 36; ++i) password += "\xc3\xa9";
  HttpResponse created =
      Api("POST", "/users", Json{{"username", "carol"}, {"password", password}, {"name", "Carol"}, {"email", "c@x"}});
  ASSERT_EQ(created.status, 201) << created.body;
  Json user = BodyJson(created);
  const std::string id = user["id"];
  // The field must be present and empty: a missing one would read as null and fail here.
  EXPECT_EQ(user["password"], "");
  EXPECT_EQ(user["name"], "Carol");
  EXPECT_EQ(LogIn("carol", password).status, 200);
  // The first 70 bytes are 35 whole characters, so the refusal shows that the last two bytes count
  // too.
  EXPECT_EQ(LogIn("carol", password.substr(0, 70)).status, 401);
  const std::string hash = Hash(id);
  // The prefix names bcrypt variant 2a with cost 14, that is 2^14 rounds.
  EXPECT_TRUE(hash.starts_with("$2a$14$")) << hash;

  // An empty password keeps the stored hash; name and e-mail are taken, empty ones too.
  HttpResponse renamed = Api("PATCH", "/users/" + id, Json{{"username", "carol-b"}, {"password", ""}, {"name", "C"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(BodyJson(renamed)["password"], "");
  EXPECT_EQ(BodyJson(renamed)["username"], "carol-b");
  // The body had no e-mail, so a field left out counts as empty and clears c@x.
  EXPECT_EQ(BodyJson(renamed)["email"], "");
  // bcrypt salts each hash, so even hashing the same password again would change this text.
  EXPECT_EQ(Hash(id), hash);

  // Refused updates change nothing.
  struct Case {
    // The 80-byte password passes the 5-255 check and fails only when hashed, hence 500 where the
    // other rows give 422.
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"username", "carol-c"}, {"password", std::string(80, 'p')}}, 500, "Could not hash new password"},
      {{{"username", "carol-c"}, {"password", "abcd"}}, 422, "Password requires 5-255 characters"},
      {{{"username", "carol-c"}, {"password", std::string(256, 'p')}}, 422, "Password requires 5-255 characters"},
      {{{"username", "abcd"}}, 422, "Username requires >= 5 characters"},
      {{{"username", "admin"}}, 422, "username already exists"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Api("PATCH", "/users/" + id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(BodyJson(r), (Json{{"error", c.error}})) << c.body;
  }
  // Every refused row asked for another user name, so carol-b shows that none was half applied.
  EXPECT_EQ(Sql("SELECT username FROM users WHERE id::text = $1", {id})[0][0].as<std::string>(), "carol-b");
  EXPECT_EQ(Hash(id), hash);

  // Sending the current user name again must not count as a duplicate of the account itself.
  HttpResponse repassed = Api("PATCH", "/users/" + id, Json{{"id", id}, {"username", "carol-b"}, {"password", "new-secret"}});
  ASSERT_EQ(repassed.status, 200) << repassed.body;
  EXPECT_EQ(BodyJson(repassed)["password"], "");
  EXPECT_EQ(LogIn("carol-b", "new-secret").status, 200);
  EXPECT_EQ(LogIn("carol-b", password).status, 401);

  // An unknown id and a malformed one get the same answer, so a bad uuid does not surface as a
  // database error.
  EXPECT_EQ(Api("PATCH", std::string("/users/") + "5b0f0f0e-1111-4222-8333-444455556666", Json{{"username", "nobody"}}).body,
            ApiError("Not found"));
  EXPECT_EQ(Api("PATCH", "/users/not-a-uuid", Json{{"username", "nobody"}}).body, ApiError("Not found"));
  EXPECT_EQ(Admin("PATCH", "/api/admin/users/" + id, {{"Authorization", "Bearer " + Token()}}, "x").body,
            ApiError("Invalid input"));
}

TEST_F(Users, ReadsNeverShowThePassword) {
  HttpResponse list = Api("GET", "/users");
  ASSERT_EQ(list.status, 200) << list.body;
  Json users = BodyJson(list);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_TRUE(users.is_array() && !users.empty()) << users;
  std::string previous;
  for (const auto& u : users) {
    EXPECT_EQ(u["password"], "") << u;
    // The list must ascend by user name; the empty start value sorts before any name.
    EXPECT_LE(previous, u["username"].get<std::string>());
    previous = u["username"];
  }
  HttpResponse one = Api("GET", "/users/" + SelfId());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(BodyJson(one)["username"], ServerProcess::kUsername);
  EXPECT_EQ(BodyJson(one)["password"], "");
  // Searches the raw text, so a hash under any other field would be found too.
  EXPECT_EQ(list.body.find("$2a$"), std::string::npos);
  EXPECT_EQ(Api("GET", "/users/5b0f0f0e-1111-4222-8333-444455556666").body, ApiError("Not found"));
  EXPECT_EQ(Api("GET", "/users/not-a-uuid").body, ApiError("Not found"));
  // No log line carries a hash.
  EXPECT_EQ(Server().Log().find("$2a$"), std::string::npos);
}

TEST_F(Users, OwnAccountIsNeverDeleted) {
  const std::string self = SelfId();
  std::string upper = self;
  // Upper-case hex digits name the same uuid, so comparing the ids as plain text would miss the
  // caller's own account. The cast matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& spelling : {self, upper}) {
    HttpResponse r = Api("DELETE", "/users/" + spelling);
    EXPECT_EQ(r.status, 400) << spelling;
    EXPECT_EQ(r.body, ApiError("Cant delete your own user account"));
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE id::text = $1", {self})[0][0].as<int>(), 1);

  HttpResponse created = Api("POST", "/users", Json{{"username", "dave-gone"}, {"password", "password-1"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = BodyJson(created)["id"];
  HttpResponse deleted = Api("DELETE", "/users/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "OK");
  // A repeated delete finds no row and answers in plain text, not as an error object.
  HttpResponse again = Api("DELETE", "/users/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Not Found");
  EXPECT_EQ(Api("DELETE", "/users/not-a-uuid").status, 404);
}

}  // namespace
}  // namespace quelta::e2e
