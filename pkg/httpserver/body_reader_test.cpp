/*
 * Checks how bodies are classified by content type and how form fields are read from both
 * encodings, then how a request's headers and query are looked up. The body tests build each
 * request with WithBody and compare whole field lists, so order counts too; failures are matched
 * by their exact message.
 */
#include "pkg/httpserver/body_reader.h"

#include <gtest/gtest.h>

namespace quelta::httpserver {
namespace {

// nullopt leaves the header out altogether, which is not the same as sending an empty one.
Request WithBody(std::optional<std::string_view> content_type, std::string body) {
  Request request;
  if (content_type) request.headers.push_back({"Content-Type", *content_type});
  request.body = std::move(body);
  return request;
}

TEST(BodyReaderTest, KindByMediaType) {
  struct Case {
    std::optional<std::string_view> type;
    BodyKind kind;
  } cases[] = {
      {"application/json", BodyKind::Json},
      {"Application/JSON; charset=utf-8", BodyKind::Json},
      {"application/vnd.api+json", BodyKind::Json},
      {"application/x-www-form-urlencoded", BodyKind::Form},
      {"multipart/form-data; boundary=x", BodyKind::Form},
      {"text/xml", BodyKind::Xml},
      {"application/xml", BodyKind::Xml},
      {"text/plain", BodyKind::Unsupported},
      {std::nullopt, BodyKind::Unsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BodyKindOf(WithBody(c.type, "")), c.kind) << c.type.value_or("(none)");
  }
}

TEST(BodyReaderTest, FormFields) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The escaped %26 must become "&" only after the pairs are split, or the password would end at
  // "p".
  auto urlencoded = ReadFormFields(WithBody("application/x-www-form-urlencoded", "username=ann+b&password=p%26w"));
  ASSERT_TRUE(urlencoded.has_value());
  EXPECT_EQ(*urlencoded, (Fields{{"username", "ann b"}, {"password", "p&w"}}));

  // The second part has a file name and is left out of the result. The third has a lower-case
  // header name, an unquoted name value and a line break inside its content, all of which must be
  // accepted.
  std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nann\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nfile\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=password\r\n\r\nline1\r\nline2\r\n"
      "--XyZ--\r\n";
  auto parts = ReadFormFields(WithBody("multipart/form-data; boundary=\"XyZ\"", multipart));
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  EXPECT_EQ(*parts, (Fields{{"username", "ann"}, {"password", "line1\r\nline2"}}));

  EXPECT_EQ(ReadFormFields(WithBody("application/json", "{}")).error().message, "Unprocessable Entity");
  EXPECT_EQ(ReadFormFields(WithBody("multipart/form-data", multipart)).error().message, "multipart body without boundary");
  // The CRLF after the delimiter is accepted, but neither a blank line nor a further delimiter
  // follows, so the part has no end.
  EXPECT_EQ(ReadFormFields(WithBody("multipart/form-data; boundary=XyZ", "--XyZ\r\nno end")).error().message,
            "malformed multipart body");
}

TEST(RequestTest, HeaderAndQueryMaps) {
  Request request;
  // Two spellings of one name land under a single key, with their values in the order sent.
  request.headers = {{"x-real-ip", "1"}, {"CONTENT-TYPE", "a"}, {"X-Real-IP", "2"}};
  request.query = "a=1&b=%zz&a=2&c";
  auto headers = request.HeaderMap();
  EXPECT_EQ(headers["X-Real-Ip"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(headers["Content-Type"], (std::vector<std::string>{"a"}));
  auto query = request.QueryMap();
  EXPECT_EQ(query["a"], "2");    // the last of repeated names
  EXPECT_EQ(query["b"], "%zz");  // a malformed escape is kept as sent
  EXPECT_EQ(query["c"], "");
  EXPECT_EQ(request.Query("a"), "1");  // the first
  EXPECT_FALSE(request.Query("d"));
}

}  // namespace
}  // namespace quelta::httpserver
