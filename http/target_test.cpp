#include "http/target.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::unique_ptr<RequestTarget> Analyze(const char *szLine, int nHandler, int bSocks = 0, const char *szHost = "",
                                       int *pRc = nullptr) {
  auto p = std::make_unique<RequestTarget>();
  int nRc = AnalyzeRequestTarget(szLine, nHandler, bSocks, szHost, "10.0.0.1", p.get());
  if (pRc) *pRc = nRc;
  return p;
}

TEST(RequestTargetTest, VersionAndForms) {
  static const struct {
    const char *szLine;
    int nHandler;
    int nRc;
    int bAbsolute;
    const char *szVersion;
    const char *szHost;
  } kCases[] = {
      {"GET http://a.test/x HTTP/1.1\r\n", kHandlerGet, 1, 1, "HTTP/1.1", "a.test/x"},
      {"get http://a.test/x http/1.0\r\n", kHandlerGet, 1, 1, "http/1.0", "a.test/x"},
      {"GET http://a.test/x FOO/1.1\r\n", kHandlerGet, 0, 0, "", ""},
      {"GET http://a.test/x\r\n", kHandlerGet, 0, 0, "", ""},
      {"GET /index.html HTTP/1.1\r\n", kHandlerGet, 1, 0, "HTTP/1.1", "GET"},
      {"POST /a/b HTTP/1.1\r\n", kHandlerOther, 1, 0, "HTTP/1.1", "POST /a/b HTTP/1.1\r\n"},
      // "://" further than 12 characters from the start: origin form.
      {"VERYLONGMETHOD http://a.test/ HTTP/1.1\r\n", kHandlerOther, 1, 0, "HTTP/1.1",
       "VERYLONGMETHOD http://a.test/ HTTP/1.1\r\n"},
      {"GET http://a.test/ HTTP/1.1234567890\r\n", kHandlerGet, 1, 1, "HTTP/1.123", "a.test/"},
  };
  for (const auto &c : kCases) {
    int nRc = -2;
    auto t = Analyze(c.szLine, c.nHandler, 0, "", &nRc);
    EXPECT_EQ(c.nRc, nRc) << c.szLine;
    if (nRc != 1) continue;
    EXPECT_EQ(c.bAbsolute, t->bAbsolute) << c.szLine;
    EXPECT_STREQ(c.szVersion, t->mVersion.c_str()) << c.szLine;
    EXPECT_STREQ(c.szHost, t->mHost.c_str()) << c.szLine;
  }
}

TEST(RequestTargetTest, ListKeyAndUrlText) {
  // A GET names port 80 in its key whatever the URL says; the key carries
  // host, port and path in its fourth field.
  auto t = Analyze("GET http://h.test:8080/p?q=1 HTTP/1.1\r\n", kHandlerGet);
  EXPECT_STREQ("http://h.test:8080/p?q=1", t->mUrl.c_str());
  EXPECT_STREQ("10.0.0.1,get,tcp,h.test:8080/p?q=1,80", t->mListKey.c_str());
  EXPECT_TRUE(t->bListLookup && t->bKeyUsed);
  SplitHostPort(t.get(), 0);
  EXPECT_STREQ("h.test", t->mHost.c_str());
  EXPECT_EQ(8080, t->nPort);
  // Other methods: lists with the URL text alone.
  auto o = Analyze("POST http://h.test/form HTTP/1.1\r\n", kHandlerOther);
  EXPECT_TRUE(o->bListLookup);
  EXPECT_FALSE(o->bKeyUsed);
  EXPECT_STREQ("http://h.test/form", o->mUrl.c_str());
  // Origin form outside SOCKS: no lists.
  EXPECT_FALSE(Analyze("GET / HTTP/1.1\r\n", kHandlerGet)->bListLookup);
}

TEST(RequestTargetTest, FtpUrlParts) {
  static const struct {
    const char *szLine;
    const char *szUser, *szPass, *szDir, *szFile, *szCmd, *szHost;
    int nPort;
  } kCases[] = {
      {"GET ftp://u:p@f.test/pub/file.txt HTTP/1.1\r\n", "u", "p", "/pub/", "file.txt", "RETR", "f.test", 21},
      {"GET ftp://f.test/pub/ HTTP/1.1\r\n", "anonymous", "Q-RELAY@", "/pub/", "", "LIST", "f.test", 21},
      {"GET FTP://user@f.test:2121/a.b/c HTTP/1.1\r\n", "anonymous", "Q-RELAY@", "/a.b/c", "", "LIST", "f.test", 2121},
      {"GET ftp://f.test/x/archive.tar.gz HTTP/1.1\r\n", "anonymous", "Q-RELAY@", "/x/", "archive.tar.gz", "RETR",
       "f.test", 21},
      {"GET ftp://f.test/x/longname.extension HTTP/1.1\r\n", "anonymous", "Q-RELAY@", "/x/longname.extension", "",
       "LIST", "f.test", 21},
      // An "@" in the path is part of the path.
      {"GET ftp://f.test/a@b.txt HTTP/1.1\r\n", "anonymous", "Q-RELAY@", "/", "a@b.txt", "RETR", "f.test", 21},
  };
  for (const auto &c : kCases) {
    auto t = Analyze(c.szLine, kHandlerGet);
    ASSERT_TRUE(t->bFtp) << c.szLine;
    EXPECT_STREQ(c.szUser, t->mFtpUser.c_str()) << c.szLine;
    EXPECT_STREQ(c.szPass, t->mFtpPass.c_str()) << c.szLine;
    EXPECT_STREQ(c.szDir, t->mFtpDir.c_str()) << c.szLine;
    EXPECT_STREQ(c.szFile, t->mFtpFile.c_str()) << c.szLine;
    EXPECT_STREQ(c.szCmd, t->mFtpCmd.c_str()) << c.szLine;
    SplitHostPort(t.get(), 0);
    std::string host = t->mHost.c_str();
    host = host.substr(0, host.find(' '));
    EXPECT_EQ(c.szHost, host) << c.szLine;
    EXPECT_EQ(c.nPort, t->nPort) << c.szLine;
  }
  auto t = Analyze("GET ftp://u:p@f.test/pub/file.txt HTTP/1.1\r\n", kHandlerGet);
  EXPECT_STREQ("10.0.0.1,get,tcp,f.test/pub/file.txt,21", t->mListKey.c_str());
  // Other methods do not know ftp.
  EXPECT_FALSE(Analyze("PUT ftp://f.test/x.txt HTTP/1.1\r\n", kHandlerOther)->bFtp);
  // A user name that does not fit is refused, not cut.
  std::string line = "GET ftp://" + std::string(300, 'u') + ":p@f.test/ HTTP/1.1\r\n";
  int nRc = 0;
  Analyze(line.c_str(), kHandlerGet, 0, "", &nRc);
  EXPECT_EQ(-1, nRc);
}

TEST(RequestTargetTest, SocksOriginFormUsesHostHeader) {
  static const struct {
    const char *szHostHeader;
    const char *szUrl, *szKey, *szHost;
    int nPort;
  } kCases[] = {
      {"s.test", "http://s.test/a/b", "10.0.0.1,get,tcp,s.test,80", "s.test", 80},
      {"s.test:8080", "http://s.test:8080/a/b", "10.0.0.1,get,tcp,s.test,8080", "s.test", 8080},
      {"s.test:443", "https://s.test/,a/b", "10.0.0.1,get,tcp,s.test,443", "s.test", 443},
      {"", "http:///a/b", "10.0.0.1,get,tcp,,80", "", 80},
      {"[::1]:8080", "http://[::1]:8080/a/b", "10.0.0.1,get,tcp,[::1],8080", "::1", 8080},
      {"[::1]", "http://[::1]/a/b", "10.0.0.1,get,tcp,[::1],80", "::1", 80},
  };
  for (const auto &c : kCases) {
    auto t = Analyze("POST /a/b HTTP/1.1\r\n", kHandlerOther, 1, c.szHostHeader);
    EXPECT_STREQ(c.szUrl, t->mUrl.c_str());
    EXPECT_STREQ(c.szKey, t->mListKey.c_str());
    EXPECT_TRUE(t->bKeyUsed);
    SplitHostPort(t.get(), 1);
    EXPECT_STREQ(c.szHost, t->mHost.c_str());
    EXPECT_EQ(c.nPort, t->nPort);
  }
}

TEST(RequestTargetTest, HostAndPortSplitting) {
  static const struct {
    const char *szHost;
    int bAnyColon;
    const char *szWant;
    int nPort;
  } kCases[] = {
      {"h.test/p", 0, "h.test", 80},
      {"h.test:81/p:9", 0, "h.test", 81},
      {"fe80::1/x", 0, "fe80::1", 80},  // GET: two colons keep the default port
      {"h:1:2", 1, "h", -1},                  // other methods: the first colon always splits
      {"[::1]:8080/x", 0, "::1", 8080},       // a bracketed IPv6 server names its port
      {"[::1]:8080/x", 1, "::1", 8080},
      {"[2001:db8::5]/x", 0, "2001:db8::5", 80},
      {"[::1/x", 0, "[::1", 80},  // no closing bracket: not a bracketed host
      {"h.test:/", 0, "h.test", 80},          // an empty port keeps the default
      {"h.test:65535", 0, "h.test", 65535},
      {"h.test:21 HTTP/1.1", 0, "h.test", 21},  // an ftp host text ends at its blank
      // Not a port: refused, never taken modulo 65536.
      {"h.test:70000/", 0, "", -1},
      {"h.test:65536", 1, "", -1},
      {"h.test:0", 0, "", -1},
      {"h.test:+80", 0, "", -1},
      {"h.test:8o", 0, "", -1},
      {"[::1]:99999/", 0, "", -1},
      {"[::1]:x", 1, "", -1},
  };
  for (const auto &c : kCases) {
    auto t = std::make_unique<RequestTarget>();
    t->mHost.Assign(c.szHost);
    t->nPort = 80;
    int nRc = SplitHostPort(t.get(), c.bAnyColon);
    EXPECT_EQ(c.nPort < 0 ? -1 : 1, nRc) << c.szHost;
    if (nRc != 1) continue;
    EXPECT_STREQ(c.szWant, t->mHost.c_str()) << c.szHost;
    EXPECT_EQ(c.nPort, t->nPort) << c.szHost;
  }
}

TEST(RequestTargetTest, RefusedTargets) {
  static const struct {
    const char *szLine;
    int bSocks;
    const char *szHostHeader;
  } kCases[] = {
      // ftp parts that decode to CR, LF or NUL would send commands of their own.
      {"GET ftp://u%0d%0aDELE%20x:p@f.test/pub/ HTTP/1.1\r\n", 0, ""},
      {"GET ftp://u:p%0A@f.test/pub/ HTTP/1.1\r\n", 0, ""},
      {"GET ftp://f.test/pub%0D%0AQUIT/ HTTP/1.1\r\n", 0, ""},
      {"GET ftp://f.test/pub/a%00b.txt HTTP/1.1\r\n", 0, ""},
      // A Host header whose port is no port.
      {"GET /x HTTP/1.1\r\n", 1, "s.test:65536"},
      {"GET /x HTTP/1.1\r\n", 1, "s.test:-1"},
      {"GET /x HTTP/1.1\r\n", 1, "[::1]:0"},
  };
  for (const auto &c : kCases) {
    int nRc = 0;
    Analyze(c.szLine, kHandlerGet, c.bSocks, c.szHostHeader, &nRc);
    EXPECT_EQ(-1, nRc) << c.szLine << c.szHostHeader;
  }
  // Encoded bytes that are harmless pass.
  int nRc = 0;
  Analyze("GET ftp://u%40x:p%3a@f.test/my%20dir/%250d.txt HTTP/1.1\r\n", kHandlerGet, 0, "", &nRc);
  EXPECT_EQ(1, nRc);
}

TEST(ResponseSpoolNameTest, Names) {
  static const struct {
    const char *szHost;
    const char *szWant;
  } kCases[] = {
      {"GET", "/d/req-0-0007_proxy.tmp"},
      {"h.test/index?x", "/d/cache/req-0-0007_index.html"},
      {"f.test/pub/file.txt HTTP/1.1\r\n", "/d/cache/req-0-0007_pub_file.txt"},
      {"f.test/pub/ HTTP/1.1\r\n", "/d/cache/req-0-0007_pub__index.html"},
      {"f.test/ HTTP/1.1\r\n", "/d/cache/req-0-0007_index.html"},
      {"POST /a:b*c?d<e>f|g\\h HTTP/1.1", "/d/cache/req-0-0007_a_b_c_d_e_f_g_h"},
      {"f.test/../../etc/passwd HTTP/1.1", "/d/cache/req-0-0007_.._.._etc_passwd"},
  };
  for (const auto &c : kCases) {
    char szOut[kSpoolPathSize];
    int bLong = -1;
    ASSERT_EQ(1, MakeResponseSpoolName("/d/", 0, 7, c.szHost, szOut, sizeof szOut, &bLong));
    EXPECT_STREQ(c.szWant, szOut) << c.szHost;
    EXPECT_EQ(0, bLong);
  }
}

TEST(ResponseSpoolNameTest, LongLinkIsCutTo200) {
  std::string path(250, 'a');
  std::string host = "f.test/" + path + " HTTP/1.1\r\n";
  char szOut[kSpoolPathSize];
  int bLong = 0;
  ASSERT_EQ(1, MakeResponseSpoolName("/d/", 0, 7, host.c_str(), szOut, sizeof szOut, &bLong));
  EXPECT_EQ(1, bLong);
  EXPECT_EQ("/d/cache/req-0-0007_" + std::string(200, 'a'), szOut);
  // Exactly 200 characters is no long link.
  host = "f.test/" + std::string(200, 'b') + " HTTP/1.1\r\n";
  ASSERT_EQ(1, MakeResponseSpoolName("/d/", 0, 7, host.c_str(), szOut, sizeof szOut, &bLong));
  EXPECT_EQ(0, bLong);
}

}  // namespace
