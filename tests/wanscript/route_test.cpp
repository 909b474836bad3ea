// One route line, as -nw_route and --route give it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "wanscript/parser.h"

namespace wanscript {
namespace {

using test::ErrorCase;

// Feeds single lines to ParseRoute and compares the Route or the ParseError that comes back, then
// checks how AddOrReplaceRoute merges routes into a list by name. A refused line must leave the
// caller's Route alone.
TEST(WanRoute, ParsesOneLine) {
  Route route;
  ParseError error;
  ASSERT_TRUE(ParseRoute("route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:8080 # from the host", &route, &error))
      << error.Format();
  Route expected;
  expected.name = "web";
  expected.upstream = {"127.0.0.1", 8080};
  EXPECT_EQ(route, expected);

  ASSERT_TRUE(ParseRoute("  route game udp upstream [::1]:7777 idle 10s\r\n", &route, &error)) << error.Format();
  EXPECT_EQ(route.protocol, Protocol::kUdp);
  EXPECT_EQ(route.listen, (Endpoint{"127.0.0.1", 0}));
  EXPECT_EQ(route.upstream, (Endpoint{"::1", 7777}));
  EXPECT_EQ(route.idleTimeout, 10 * test::kS);
}

// A missing option is reported one column past the text: 'route a tcp' has 11 characters, so the
// error is at column 12.
TEST(WanRoute, RefusesAnythingButOneRouteLine) {
  const std::vector<ErrorCase> cases{
      {"", 1, 1, "expected a route such as 'route web tcp upstream 127.0.0.1:8080'"},
      {"# nothing", 1, 1, "expected a route such as"},
      {"web tcp upstream 127.0.0.1:80", 1, 1, "expected 'route', got 'web'"},
      {"route a tcp upstream 127.0.0.1:1\nroute b tcp upstream 127.0.0.1:2", 2, 1, "expected one route line"},
      {"route a tcp", 1, 12, "route 'a' needs 'upstream ADDRESS:PORT'"},
      {"route a tcp upstream example.com:80", 1, 22, "'example.com' is not a numeric IPv4 address"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Route route;
    // A marker that would be lost if a failed parse wrote to its output.
    route.name = "untouched";
    ParseError error;
    ASSERT_FALSE(ParseRoute(c.text, &route, &error));
    EXPECT_EQ(route.name, "untouched");
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_THAT(error.message, testing::HasSubstr(c.message));
  }
}

TEST(WanRoute, AddOrReplaceKeepsOneRoutePerName) {
  std::vector<Route> routes;
  Route a;
  a.name = "a";
  a.upstream = {"127.0.0.1", 1};
  Route b = a;
  b.name = "b";
  AddOrReplaceRoute(&routes, a);
  AddOrReplaceRoute(&routes, b);
  Route a2 = a;
  // Same name but another port, so the list must stay at two entries with the new port in the
  // first.
  a2.upstream.port = 2;
  AddOrReplaceRoute(&routes, a2);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], a2);  // replaced where it was
  EXPECT_EQ(routes[1], b);
}

}  // namespace
}  // namespace wanscript
