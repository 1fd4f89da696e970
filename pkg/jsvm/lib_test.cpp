/*
 * Checks the helpers twice, first as plain C++ functions with fixed times and known texts, then
 * through scripts run in a VM. The direct tests pin exact results, while the script tests cover
 * what the binding adds: argument conversion, text crossing between script strings and UTF-8, and
 * the making of helpers on demand. Clock and UUID results can't be fixed there, so they are
 * checked by shape or by comparison.
 */
#include "pkg/jsvm/lib.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/jsvm/jsvm.h"

namespace quelta::jsvm {
namespace {

using namespace std::chrono;

TEST(Lib, NowIsoTruncatesToMilliseconds) {
  // 2024-03-01T09:05:03 UTC
  SystemTime base = sys_days(year(2024) / March / 1) + hours(9) + minutes(5) + seconds(3);
  // 7.999 ms must print as .007; rounding would give .008.
  EXPECT_EQ(libNowISO(base + milliseconds(7) + microseconds(999)), "2024-03-01T09:05:03.007Z");
  EXPECT_EQ(libNowISO(base), "2024-03-01T09:05:03.000Z");
  EXPECT_EQ(libNowMs(base + milliseconds(7)), 1709283903007);
  EXPECT_EQ(libNowSec(base + milliseconds(999)), 1709283903);
}

TEST(Lib, Sha256) {
  EXPECT_EQ(libSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(libSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Lib, Base64) {
  struct Case {
    std::string plain, standard, url;
  };
  // One, two and three bytes give two, one and no padding signs. The bytes fb ff bf split into the
  // six-bit values 62, 63, 62, 63, the two digits in which the alphabets differ.
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg=="},
                                         {"fo", "Zm8=", "Zm8="},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"\xfb\xff\xbf", "+/+/", "-_-_"},
                                         {"ü?>", "w7w/Pg==", "w7w_Pg=="}}) {
    EXPECT_EQ(base64Encode(c.plain), c.standard);
    EXPECT_EQ(base64EncodeUrl(c.plain), c.url);
    EXPECT_EQ(base64Decode(c.standard), c.plain);
    EXPECT_EQ(base64DecodeUrl(c.url), c.plain);
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");  // line breaks are skipped
  // Covers missing padding, too few digits, data after padding and a foreign character. Nothing
  // decoded before the fault may leak out: "Zm9v!" gives the empty text, not "foo".
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zg=a"}) {
    EXPECT_EQ(base64Decode(bad), "") << bad;
  }
  EXPECT_EQ(base64DecodeUrl("+/+/"), "");  // the standard alphabet is not the URL one
  EXPECT_EQ(base64Decode("-_-_"), "");
}

// The same functions as scripts see them on `lib`.
TEST(Lib, FromScripts) {
  auto run = [](const std::string& code) {
    auto vm = GetVm();
    EXPECT_TRUE(vm) << vm.error().message;
    auto ok = vm->Run(code, kScriptTimeLimit);
    EXPECT_TRUE(ok) << ok.error().Message;
    return vm->Completion().value();
  };
  EXPECT_EQ(run("lib.SHA256(5) === lib.SHA256('5')"), Json(true));
  EXPECT_EQ(run("lib.SHA256()"), Json(libSha256("")));
  EXPECT_EQ(run("lib.SHA256(null) === lib.SHA256(undefined)"), Json(true));
  // The one-character string must reach the encoder as its two UTF-8 bytes c3 bc; a single Latin-1
  // byte would give "/A==".
  EXPECT_EQ(run("lib.Base64Encode('ü')"), Json("w7w="));
  EXPECT_EQ(run("lib.Base64Decode('w7w=')"), Json("ü"));
  EXPECT_EQ(run("lib.Base64Decode('w7w')"), Json(""));
  EXPECT_EQ(run("lib.Base64DecodeUrl('+/+/')"), Json(""));
  EXPECT_EQ(run("lib.Base64EncodeUrl('f')"), Json("Zg=="));
  EXPECT_EQ(run("Number.isInteger(lib.NowMs()) && Number.isInteger(lib.NowSec())"), Json(true));
  // The two calls read the clock separately, so a second may begin between them and the difference
  // can be 1.
  EXPECT_EQ(run("Math.abs(lib.NowSec() - Math.floor(lib.NowMs() / 1000)) <= 1"), Json(true));
  EXPECT_TRUE(std::regex_match(run("lib.NowISO()").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  std::string id = run("lib.UUID()").get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(run("lib.UUID()"), run("lib.UUID()"));
  // The helpers are made as they are named, and all of them when listed.
  EXPECT_EQ(run("Object.keys(lib).join()"),
            Json("UUID,NowISO,NowMs,NowSec,SHA256,Base64Encode,Base64Decode,Base64EncodeUrl,Base64DecodeUrl"));
  // Names match by exact case, and the in operator alone is enough to have a helper made.
  EXPECT_EQ(run("['SHA256' in lib, 'sha256' in lib, typeof lib.NowMs, lib.nothing === undefined, String(lib)].join()"),
            Json("true,false,function,true,[object Object]"));
  // Deleting NowMs first makes it and sets its bit, so the later lookup doesn't bring it back.
  EXPECT_EQ(run("lib.SHA256 = 1; delete lib.NowMs; [lib.SHA256, 'NowMs' in lib].join()"), Json("1,false"));
}

}  // namespace
}  // namespace quelta::jsvm
