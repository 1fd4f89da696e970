#pragma once
// Test support for the JWT node types: a scratch directory in which tests run
// the openssl command-line tool to make keys, sign and verify, so that the
// tokens are checked against an implementation other than our own.
//
//   OpensslCli cli;
//   cli.Run("ecparam -name prime256v1 -genkey -noout -out ec.pem");
//   std::string pem = cli.Read("ec.pem");

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/utils/base64.h"

namespace quelta::nodes::testing {

// Unpadded base64url, written without the JOSE module.
inline std::string B64Url(std::string_view bytes) {
  std::string s = utils::Base64UrlEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

inline std::string FromB64Url(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  return utils::Base64UrlDecode(padded).value();
}

// One scratch directory, removed with the object. Not shared between threads.
class OpensslCli {
 public:
  OpensslCli() {
    char tmpl[] = "/tmp/quelta-openssl.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~OpensslCli() { std::filesystem::remove_all(dir_); }
  OpensslCli(const OpensslCli&) = delete;
  OpensslCli& operator=(const OpensslCli&) = delete;

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  void Write(std::string_view name, std::string_view bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs "openssl <args>" inside the directory, its output in "out.txt" and
  // "err.txt"; true when it exits with 0 (a failure is also reported).
  bool Run(const std::string& args) const {
    const std::string command = "cd '" + dir_ + "' && openssl " + args + " >out.txt 2>err.txt";
    const bool ok = std::system(command.c_str()) == 0;
    EXPECT_TRUE(ok) << "openssl " << args << ": " << Read("err.txt");
    return ok;
  }

  // The signature of `input` by "openssl dgst -<digest> -sign" with extra
  // options (PSS padding), as raw bytes (DER for ECDSA).
  std::string DgstSign(std::string_view digest, const std::string& key, std::string_view input,
                       const std::string& options = "") const {
    Write("input.txt", input);
    Run("dgst -" + std::string(digest) + " -sign " + key + " " + options + " -out sig.bin input.txt");
    return Read("sig.bin");
  }

  // The ECDSA signature in DER as the fixed-width R||S of `width` bytes each,
  // read from "openssl asn1parse".
  std::string DerToRaw(const std::string& der, size_t width) const {
    Write("sig.der", der);
    Run("asn1parse -inform DER -in sig.der");
    std::string raw;
    std::istringstream lines(Read("out.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("INTEGER") == std::string::npos) continue;
      std::string hex = line.substr(line.rfind(':') + 1);
      while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
      if (hex.size() > 2 * width) return "<wider than " + std::to_string(width) + " bytes>";
      hex = std::string(2 * width - hex.size(), '0') + hex;
      for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return raw;
  }

  // The fixed-width R||S signature as DER, built by "openssl asn1parse -genconf".
  std::string RawToDer(std::string_view raw) const {
    auto hex = [](std::string_view bytes) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string out;
      for (unsigned char c : bytes) (out += kHex[c >> 4]) += kHex[c & 15];
      return out;
    };
    const size_t half = raw.size() / 2;
    Write("sig.cnf", "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + hex(raw.substr(0, half)) + "\ns=INTEGER:0x" +
                         hex(raw.substr(half)) + "\n");
    Run("asn1parse -genconf sig.cnf -out sig.der -noout");
    return Read("sig.der");
  }

 private:
  std::string dir_;
};

}  // namespace quelta::nodes::testing
