// The receivers file: which routes take a notice and how they tell, and the faults of a file
// placed by line and column.
#include "policy_fixture.hpp"

namespace velkin_notice_policy::testing {
namespace {

// Tests how Receivers parses a receivers file and routes notices to receivers. Each test builds
// Receivers from one JSON text, with checks that pass everything or that refuse some URLs and
// programs. It then either asks route() for the Routing list of a NoticeFacts, flattened to
// receiver names in order, or compares parse's error message. The route cases show that a route
// with `continue` lets later routes add receivers, and that the default route takes a notice only
// when no route did. Timing and grouping settings come from the route, else from the file's top
// level, else from the library's constants.
std::vector<std::string> names(const std::vector<Routing>& routings) {
  std::vector<std::string> out;
  for (const Routing& r : routings) {
    for (const ReceiverSpec* receiver : r.receivers) out.push_back(receiver->name);
  }
  return out;
}

// "orders-db" meets "*-db", which continues, then "orders-*" for a firing notice, giving pager
// then chat. "mail-db" meets only "*-db", and since a route took it, the default does not add
// chat.
TEST(RoutesTest, RoutesTakeNoticesByNameLabelsKindTargetAndSeverityInOrder) {
  const Receivers receivers = receivers_of(
      R"({"receivers":{"pager":{"command":["true"]},"chat":{"command":["true"]},"audit":{"command":["true"]},)"
      R"("hooks":{"command":["true"]},"payments":{"command":["true"]}},)"
      R"("routes":[{"labels":{"team":"payments","env":"prod"},"receivers":["payments"]},)"
      R"({"components":["*-db"],"receivers":["pager"],"continue":true},)"
      R"({"components":["orders-*"],"kinds":["firing"],"receivers":["chat"]},)"
      R"({"target":"ferrow_signed_webhook","reference":"hooks/ops","receivers":["hooks"]},)"
      R"({"severity":["critical"],"receivers":["audit"]}],"default":["chat"]})");
  // No route names an SMTP target, so `smtp` never picks a route. `other` differs from `ops` only
  // by reference, which is enough to miss the target route.
  const NotifyTarget smtp = SmtpByReference{"vault/smtp"}, ops = FerrowSignedWebhook{"hooks/ops"},
                     other = FerrowSignedWebhook{"hooks/other"};
  // `payments` carries an extra label ("tier") beyond the route's two, and still matches.
  // `staging` differs in "env". `unlabelled` has no labels at all.
  ComponentDetails payments, staging, unlabelled;
  payments.labels = {{"team", "payments"}, {"env", "prod"}, {"tier", "1"}};
  staging.labels = {{"team", "payments"}, {"env", "staging"}};
  const struct {
    const char* name;
    NoticeFacts notice;
    std::vector<std::string> receivers;
  } cases[] = {
      {"a glob, and on", {NoticeKind::Firing, "orders-db", {&smtp}, {IncidentSeverity::Major}}, {"pager", "chat"}},
      {"a glob that stops", {NoticeKind::Firing, "mail-db", {&smtp}, {IncidentSeverity::Major}}, {"pager"}},
      {"a kind not matched", {NoticeKind::Repeat, "orders-api", {&smtp}, {IncidentSeverity::Major}}, {"chat"}},
      {"a target with its reference", {NoticeKind::Repeat, "search", {&ops}, {IncidentSeverity::Major}}, {"hooks"}},
      {"another reference", {NoticeKind::Repeat, "search", {&other}, {IncidentSeverity::Major}}, {"chat"}},
      {"a severity among a silence's", {NoticeKind::Silent, "search", {&smtp, &smtp}, {IncidentSeverity::Minor, IncidentSeverity::Critical}},
       {"audit"}},
      {"none: the default", {NoticeKind::Back, "search", {}, {}}, {"chat"}},
      {"every label of the route's", {NoticeKind::Firing, "orders-db", {&smtp}, {IncidentSeverity::Major}, &payments},
       {"payments"}},
      {"a label of another value", {NoticeKind::Firing, "orders-db", {&smtp}, {IncidentSeverity::Major}, &staging},
       {"pager", "chat"}},
      {"no labels", {NoticeKind::Back, "search", {}, {}, &unlabelled}, {"chat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is ordered: receivers come in the order their routes were met.
    EXPECT_EQ(names(receivers.route(c.notice)), c.receivers);
  }
}

TEST(RoutesTest, ARouteTellsAsItSaysElseAsTheTopSaysElseByDefault) {
  const Receivers receivers = receivers_of(
      R"({"receivers":{"pager":{"command":["true"]}},"repeat_every":"15m","group_by":"component",)"
      R"("routes":[{"components":["a"],"receivers":["pager"],"repeat_every":"1m","resolve_after":"0s",)"
      R"("repeat_while":"always","group_by":"dependency_root","group_wait":"30s"}],"default":["pager"]})");
  // front() relies on route() returning at least one Routing, which the default route guarantees
  // here.
  const Routing a = receivers.route({NoticeKind::Firing, "a", {}, {}}).front();
  // The route's "1m" becomes 60 seconds.
  EXPECT_EQ(a.repeat_every, std::chrono::seconds(60));
  EXPECT_EQ(a.resolve_after, std::chrono::seconds(0));
  EXPECT_EQ(a.repeat_while, RepeatWhile::Always);
  EXPECT_EQ(a.group_by, GroupBy::DependencyRoot);
  EXPECT_EQ(a.group_wait, std::chrono::seconds(30));
  // `route` is the matched route's index. The default route is counted after the file's one route,
  // which gives 1 below.
  EXPECT_EQ(a.route, 0u);
  const Routing other = receivers.route({NoticeKind::Firing, "b", {}, {}}).front();
  // There is no setting on the default route, so the top-level "15m" (900 seconds) applies.
  EXPECT_EQ(other.repeat_every, std::chrono::seconds(900));
  // Neither the route nor the top level sets resolve_after, repeat_while or group_wait, so the
  // library's constants apply.
  EXPECT_EQ(other.resolve_after, kResolveAfter);
  EXPECT_EQ(other.repeat_while, RepeatWhile::Unacknowledged);
  // group_by is taken from the top-level "component".
  EXPECT_EQ(other.group_by, GroupBy::Component);
  EXPECT_EQ(other.group_wait, kGroupWait);
  EXPECT_EQ(other.route, 1u);
}

TEST(RoutesTest, AFileThatCannotWorkIsRefusedWithItsPlace) {
  // The first check validates webhook URLs, the second programs of a command, and the third always
  // passes.
  const ReceiverChecks checks{
      [](const std::string& url) -> std::optional<std::string> {
        if (url.starts_with("http")) return std::nullopt;
        return "a webhook's URL is an http:// or https:// URL with a host";
      },
      [](const std::string& program) -> std::optional<std::string> {
        if (program == "true") return std::nullopt;
        return "no program `" + program + "`";
      },
      [](const std::string&) { return std::optional<std::string>(); }};
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"receivers":{}})", "no receiver: alerts would go nowhere at line 1 column 1"},
      {R"({"receivers":{"a":{"command":["true"]}}})",
       "no `default` route: a notice that no route takes would go nowhere at line 1 column 1"},
      {R"({"receivers":{"a":{"webhook":"ftp://x"}},"default":["a"]})",
       "a webhook's URL is an http:// or https:// URL with a host at line 1 column 38"},
      {R"({"receivers":{"a":{"command":["nope"]}},"default":["a"]})", "no program `nope` at line 1 column 37"},
      {R"({"receivers":{"a":{"command":["true"]}},"default":["b"]})", "unknown receiver `b` at line 1 column 54"},
      {R"({"receivers":{"a":{"webhook":"http://h/","command":["true"]}}})",
       "a receiver is either a \"webhook\" or a \"command\", not both at line 1 column 59"},
      {R"({"receivers":{"a":{"command":["true"]}},"repeat_every":"0s"})",
       "repeat_every is a duration from 1s to 30d, such as \"15m\" at line 1 column 59"},
      {R"({"receivers":{"a":{"command":["true"]}},"routes":[{"target":"quillon_task","repeat_while":"never"}]})",
       "unknown variant `never`, expected one of `unacknowledged`, `always` at line 1 column 97"},
      {R"({"receivers":{"a":{"command":["true"]}},"routes":[{"reference":"ops","receivers":["a"]}],"default":["a"]})",
       "a `reference` goes with a `target` at line 1 column 87"},
      {R"({"receivers":{"a":{"command":["true"]}},"default":{"components":["*-db"],"receivers":["a"]}})",
       "the default route takes every notice: it has no `components` at line 1 column 64"},
      {R"({"receivers":{"a":{"command":["true"]}},"default":{"receivers":["a"],"group_by":"team"}})",
       "unknown variant `team`, expected one of `none`, `component`, `rule`, `dependency_root` at line 1 column 86"},
      {R"({"receivers":{"a":{"command":["true"]}},"routes":[{"kinds":["paged"],"receivers":["a"]}],"default":["a"]})",
       "unknown variant `paged`, expected one of `firing`, `repeat`, `resolved`, `silent`, `back` at line 1 column 67"},
      {R"({"receivers":{"a":{"command":["true"]}},"routes":[{"labels":{"my team":"x"},"receivers":["a"]}],"default":["a"]})",
       "a label's key is 1 to 63 letters, digits, '.', '_', '-' or '/', beginning with a letter or a digit, not 'my team' "
       "at line 1 column 71"},
      {R"({"receivers":{"a":{"command":["true"]}},"routes":[{"target":"pigeon","receivers":["a"]}],"default":["a"]})",
       "unknown variant `pigeon`, expected one of `keldesk_notification`, `quillon_task`, `ferrow_signed_webhook`, "
       "`smtp_by_reference` at line 1 column 68"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Receivers::parse(c.text, checks);
    // ASSERT stops the test here so that error() is never read from a successful parse.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
}

}  // namespace
}  // namespace velkin_notice_policy::testing
