// The page's Content-Security-Policy: exact text for the usual settings,
// and nothing a setting holds can widen it.
#include <gtest/gtest.h>

#include "bridge/page_policy.hpp"

namespace quarlo {
namespace {

// Both local service URLs share one origin, which appears once in connect-src with its path
// stripped. The media listener is added to img-src, media-src and connect-src.
TEST(PagePolicy, AllowsOnlyTheAppTheConfiguredServicesAndTheMediaListener) {
  EXPECT_EQ(content_security_policy({"http://127.0.0.1:54321/auth", "http://127.0.0.1:54321/", "https://api.example.com/v1"},
                                    "http://127.0.0.1:40001"),
            "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; "
            "img-src 'self' data: http://127.0.0.1:40001; media-src http://127.0.0.1:40001; "
            "connect-src 'self' http://127.0.0.1:54321 https://api.example.com http://127.0.0.1:40001; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'; worker-src 'none'");
  // No services (the configuration screen) and no media listener.
  EXPECT_EQ(content_security_policy({}, ""),
            "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
            "media-src 'none'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
            "object-src 'none'; worker-src 'none'");
}

TEST(PagePolicy, ASettingCannotAddSourcesOrDirectives) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"HTTPS://Api.Example.com:8443/x?y", "https://api.example.com:8443"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://a.example; script-src *", ""},
      {"http://user@evil.example/", ""},
      {"javascript:alert(1)", ""},
      {"ws://127.0.0.1:1", ""},
      {"http://'unsafe-eval'", ""},
      {"http://", ""},
      {"http://:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Expected origins: scheme and host are lowercased, and the port and IPv6 brackets are kept.
    // Extra text, user info, non-http schemes, quoted keywords and a missing host all give an
    // empty origin.
    EXPECT_EQ(web_origin(c.url), c.origin);
    const std::string policy = content_security_policy({c.url}, "");
    // Whatever web_origin makes of the URL, the built policy must never gain an unsafe keyword or
    // a wildcard.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(policy.find('*'), std::string::npos);
  }
}

TEST(PagePolicy, TheEntryDocumentCarriesThePolicyFirstInItsHead) {
  // The meta tag goes right after the opening head tag, or at the very start when there is no
  // head. The policy text is escaped for quotes and ampersands inside the attribute.
  EXPECT_EQ(with_policy_meta("<!doctype html><html><head><title>Q</title></head></html>", "default-src 'none'"),
            "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
            "'none'\"><title>Q</title></head></html>");
  EXPECT_EQ(with_policy_meta("<p>", "a \"b\" & c"),
            "<meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &amp; c\"><p>");
}

}  // namespace
}  // namespace quarlo
