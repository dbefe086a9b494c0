/*
 * Answers each HTTP request. It splits the target at '?', percent-decodes the path, and then
 * requires a bearer token whose grant covers the path, except for the probes, a public "/", or
 * open access. A beat goes to the receiver's queue and is answered once the receiver reports an
 * outcome. /status, / and /metrics are built through receiver_.read_in_steps: the callback may run
 * several times, adding up to 64 components per round for about 2 ms and returning false to be
 * called again. Partial work lives in a shared_ptr that is restarted whenever the document's load
 * count changes. Replies go through the Reply callback; the page's reply is sent from the
 * elsewhere_ job.
 */
#include "routes.hpp"


#include <algorithm>
#include <charconv>
#include <chrono>
#include <variant>

#include "brask_contracts/json/value.hpp"
#include "brask_contracts/utf8.hpp"
#include "brask_contracts/visible_text.hpp"
#include "velkin_contracts/enums.hpp"
#include "log.hpp"
#include "state_directory.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_reports/beat.hpp"
#include "velkin_reports/status.hpp"
#include "velkin_status_page/page.hpp"

namespace velkind {

namespace http = boost::beast::http;
using namespace velkin_contracts;

namespace {

Response text_response(http::status status, std::string body, std::string_view content_type) {
  // Version 11 is Beast's encoding of HTTP/1.1.
  Response response{status, 11};
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

constexpr std::string_view kText = "text/plain; charset=utf-8";

// A request refused before it reaches the receiver: counted, logged (a kind at a time), answered.
Response refuse(Metrics& metrics, Refusal reason, unsigned status, std::string_view kind, std::string_view message,
                const std::string& client, std::string_view component = {}) {
  // The refusal is counted and logged before the response is built, and callers may still add
  // headers to what is returned.
  metrics.refused(reason);
  log_refusal(status, kind, client, component);
  return error_response(status, message);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with %XX escapes decoded; std::nullopt for a broken escape or a result that is not UTF-8.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it: in "a%4" (size 3) i=1 and 1+2 >= 3, so it is refused;
    // in "%41" i=0 and 2 < 3, which decodes to 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit is shifted into the upper four bits: "%2F" gives 2<<4 | 15 = 47, which is
    // '/'. Because the path is cut at '?' before decoding, "%3F" becomes a '?' inside the path.
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  // Validity is checked on the decoded bytes, so a lone "%C3" is refused even though the escape
  // itself is well formed.
  if (!brask_contracts::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Takes slices of a long read (`step` adds a few components, true once all are in) for about a
// millisecond or two, so that a read over a large fleet holds no commit back for long.
template <class Step>
bool for_a_while(Step step) {
  constexpr std::size_t kSlice = 64;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  // step runs at least once even if the deadline has passed. A false return means time ran out
  // with work left, and the caller returns false so that read_in_steps calls it again.
  for (;;) {
    if (step(kSlice)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool wants_json(const Request& request) {
  const auto accept = request[http::field::accept];
  // This is a substring search, so any Accept value that contains application/json among other
  // types selects JSON.
  return accept.find("application/json") != std::string_view::npos;
}

}  // namespace

Routes::Routes(Receiver& receiver, Metrics& metrics, const Access& access, bool public_page, std::string state,
               Elsewhere elsewhere, velkin_status_page::PageOptions page, const Outbox* outbox,
               const SharedNotices* shared)
    : receiver_(receiver),
      metrics_(metrics),
      access_(access),
      public_page_(public_page),
      page_(page),
      state_(std::move(state)),
      elsewhere_(std::move(elsewhere)),
      outbox_(outbox),
      shared_(shared) {}

const Grant* Routes::grant_of(const Request& request) const {
  const auto token = bearer_token(request[http::field::authorization]);
  // A missing or malformed header yields nullptr, exactly like a token that access_ does not know.
  return token ? access_.find(*token) : nullptr;
}

Response Routes::readiness() const {
  // The receiver's reason is given first. The state file's directory is checked only while the
  // receiver is ready, and a 503 carries whichever reason was found.
  std::optional<std::string> why = receiver_.not_ready();
  if (!why) why = unwritable_directory(state_);
  return why ? error_response(503, *why) : text_response(http::status::ok, "ok\n", kText);
}

void Routes::operator()(const Request& request, const std::string& client, Reply reply) const {
  const std::string_view target = request.target();
  // Only the first '?' splits. With no '?', npos keeps the whole target as the path and leaves the
  // query empty. The query stays raw and each value is decoded in beat.
  const auto question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const auto path = percent_decoded(raw_path);
  if (!path) {
    return reply(refuse(metrics_, Refusal::BadRequest, 400, "malformed path",
                        "the path holds a broken percent-encoding or text that is not UTF-8", client));
  }
  // Returns true when the method is listed. Otherwise it answers 405 with an Allow header itself
  // and returns false, so the caller only has to return.
  auto only = [&](std::initializer_list<http::verb> verbs, std::string_view allow, const std::string& why = "method not allowed") {
    if (std::find(verbs.begin(), verbs.end(), request.method()) != verbs.end()) return true;
    Response response = refuse(metrics_, Refusal::BadRequest, 405, "method not allowed", why, client);
    response.set(http::field::allow, allow);
    reply(std::move(response));
    return false;
  };
  const bool is_beat = path->starts_with("/beat/");
  const bool probe = *path == "/healthz" || *path == "/readyz";
  const bool page = *path == "/";
  const bool read = *path == "/status" || *path == "/metrics";
  const bool known = is_beat || probe || page || read;
  const Grant* grant = nullptr;
  // When the token check is skipped, grant stays nullptr, which beat treats as a request with no
  // globs and no status limit.
  if (!probe && !(page && public_page_) && !access_.open()) {
    grant = grant_of(request);
    if (grant == nullptr) {
      Response response = refuse(metrics_, Refusal::Unauthorized, 401, "missing or wrong token",
                                 "a valid bearer token is required", client);
      response.set(http::field::www_authenticate, "Bearer");
      return reply(std::move(response));
    }
    // Paths that are not known count as in scope. As a result, an unknown path is answered 401
    // without a valid token and 404 only with one.
    const bool in_scope = is_beat ? grant->beat : page ? grant->page : read ? grant->read : true;
    if (!in_scope) {
      return reply(refuse(metrics_, Refusal::Forbidden, 403, "outside the token's scopes",
                          "the token's scopes do not cover this request", client));
    }
  }
  if (!known) return reply(refuse(metrics_, Refusal::BadRequest, 404, "unknown path", "not found", client));
  if (is_beat) {
    // The 405 text for a beat that is not a POST shows a curl example built from the Host header,
    // passed through visible(), and the raw path.
    if (only({http::verb::post}, "POST",
             "a beat is a POST: curl -X POST 'http://" + brask_contracts::visible(request[http::field::host]) +
                 std::string(raw_path) + "?status=operational'")) {
      // substr(6) drops "/beat/". A bare "/beat/" leaves an empty component, which beat refuses.
      beat(request, client, std::string_view(*path).substr(6), query, grant, std::move(reply));
    }
    return;
  }
  if (probe) {
    if (!only({http::verb::get, http::verb::head}, "GET, HEAD")) return;
    // A HEAD is answered as the GET would be, without its body (the server leaves it out).
    return reply(*path == "/healthz" ? text_response(http::status::ok, "ok\n", kText) : readiness());
  }
  // The paths left here are "/", "/status" and "/metrics", and each is answered to GET only.
  if (!only({http::verb::get}, "GET")) return;
  // As of the moment of the request, the freshness pass applied in a view: neither the
  // receiver's document nor the file changes. Metrics answer from the last document read also
  // while the file cannot be read, and say so; they are made a slice of components at a time,
  // with commits in between.
  if (*path == "/metrics") {
    struct Scrape {
      MetricsText text{Timestamp::now()};
      std::optional<std::uint64_t> loads;  // of the document the text is made from
    };
    // The Scrape lives in a shared_ptr because the callback may run many times, and each run must
    // continue the same text.
    auto scrape = std::make_shared<Scrape>();
    return receiver_.read_in_steps([this, scrape, reply = std::move(reply)](
                                       const Receiver::View& view, const velkin_engine::SourceIndex& sources,
                                       std::uint64_t loads) mutable {
      // loads counts document reads. On the first call (loads is nullopt) it is only recorded. If
      // a later call sees 6 where 5 was recorded, the partial text is dropped and the build starts
      // over.
      if (scrape->loads != loads) {
        if (scrape->loads) scrape = std::make_shared<Scrape>();  // a document read anew: from the start
        scrape->loads = loads;
      }
      if (!for_a_while([&](std::size_t n) { return scrape->text.add_components(view.last_good, sources, n); })) {
        return false;
      }
      std::optional<OutboxFigures> outbox;
      // shared_ takes precedence over outbox_. With neither present, outbox stays nullopt and
      // /metrics omits the backlog.
      if (shared_ != nullptr) {
        outbox = shared_->backlog();
      } else if (outbox_ != nullptr) {
        const std::int64_t now = Timestamp::now().unix_seconds();
        const auto pending = outbox_->pending();
        outbox = OutboxFigures{pending.size(), 0};
        // The oldest age is the largest now - first_at across the pending deliveries; with none
        // pending it stays 0.
        for (const auto& d : pending) outbox->oldest_age_seconds = std::max(outbox->oldest_age_seconds, now - d.first_at);
      }
      // The last figure is true while the file can be read. Metrics still answer from last_good
      // when it cannot.
      const ReceiverFigures figures{receiver_.queue_depth(), receiver_.last_commit_age_seconds(), !view.unreadable};
      reply(text_response(http::status::ok, scrape->text.finish(view.last_good, metrics_, figures, outbox),
                          "text/plain; version=0.0.4; charset=utf-8"));
      return true;
    });
  }
  // The status listing and the page are taken a slice of components at a time too, and the
  // page is rendered off the commit thread.
  struct View {
    std::variant<velkin_reports::StatusJsonText, velkin_status_page::PageSnapshot> taken;
    std::optional<std::uint64_t> loads;  // of the document it is taken from
  };
  const Timestamp now = Timestamp::now();
  // Empty until the first slice. It is shared so that the partial listing or page survives between
  // calls.
  auto taking = std::make_shared<std::optional<View>>();
  return receiver_.read_in_steps([this, page, now, taking, reply = std::move(reply)](
                                     const Receiver::View& view, const velkin_engine::SourceIndex& sources,
                                     std::uint64_t loads) mutable {
    // Unlike /metrics, /status and / answer 500 with the read error when the file cannot be read.
    if (view.unreadable) {
      reply(error_response(500, *view.unreadable));
      return true;
    }
    if (!*taking || (*taking)->loads != loads) {  // the first slice, or a document read anew: from the start
      if (page) {
        // The page snapshot takes last_good and the request time when it is created; the JSON
        // listing takes only the time.
        taking->emplace(View{velkin_status_page::PageSnapshot(view.last_good, now), loads});
      } else {
        taking->emplace(View{velkin_reports::StatusJsonText(now), loads});
      }
    }
    if (auto* status = std::get_if<velkin_reports::StatusJsonText>(&(*taking)->taken)) {
      if (!for_a_while([&](std::size_t n) { return status->add_components(view.last_good, sources, n); })) return false;
      reply(text_response(http::status::ok, status->take() + "\n", "application/json"));
      return true;
    }
    auto& snapshot = std::get<velkin_status_page::PageSnapshot>((*taking)->taken);
    if (!for_a_while([&](std::size_t n) { return snapshot.add_components(view.last_good, sources, n); })) return false;
    // The finished model is moved into the job, and rendering and the reply happen on the
    // elsewhere_ thread. This callback returns true at once, so the commit thread does not wait
    // for the render.
    elsewhere_([model = snapshot.take(), options = page_, reply = std::move(reply)]() mutable {
      reply(text_response(http::status::ok, velkin_status_page::render(model, options), "text/html; charset=utf-8"));
    });
    return true;
  });
}

void Routes::beat(const Request& request, const std::string& client, std::string_view component, std::string_view query,
                  const Grant* grant, Reply reply) const {
  // A component by its identifier, or else by its name.
  if (component.empty()) {
    return reply(refuse(metrics_, Refusal::BadRequest, 400, "malformed component",
                        "the path names no component: /beat/NAME or /beat/IDENTIFIER", client));
  }
  BeatRequest beat;
  // Text that parses as a ComponentId is treated as an identifier, and anything else is treated as
  // a name.
  if (const auto id = ComponentId::from_str(component)) {
    beat.component = *id;
  } else {
    beat.name = component;
  }
  // named is the component as logs show it: the identifier's text, or the name passed through
  // visible().
  const std::string named = beat.name.empty() ? beat.component.to_string() : brask_contracts::visible(beat.name);
  // Without a grant (open access), name_globs keeps its default.
  if (grant != nullptr) beat.name_globs = grant->beat_globs;
  // Splits the query at '&' and each pair at its first '='. A pair with no '=' gets an empty
  // value. Unknown names are ignored, and a repeated name overwrites the earlier one:
  // "sequence=3&sequence=7" ends with 7.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const auto value = percent_decoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!value) {
      return reply(refuse(metrics_, Refusal::BadRequest, 400, "malformed query",
                          "the query holds a broken percent-encoding or text that is not UTF-8", client, named));
    }
    if (name == "sequence") {
      std::uint64_t sequence = 0;
      const char* last = value->data() + value->size();
      const auto parsed = std::from_chars(value->data(), last, sequence);
      // Refuses an empty value, a non-digit such as "+7", a value beyond 2^64-1, and trailing text
      // such as "7x", where parsed.ptr stops before last.
      if (value->empty() || parsed.ec != std::errc() || parsed.ptr != last) {
        return reply(refuse(metrics_, Refusal::BadRequest, 400, "malformed sequence",
                            "invalid digit or out of range for u64: '" + *value + "'", client, named));
      }
      beat.sequence = sequence;
    } else if (name == "status") {
      beat.status = text_form_or_as_typed<ComponentStatus>(*value);  // Degraded, "Major outage" too
    }
  }
  // A sender reports what it sees, operational to major outage; maintenance, disabled and
  // unknown (which no rule fires on) take a token that may beat any status.
  if (const auto reported = from_text<ComponentStatus>(beat.status);
      grant != nullptr && !grant->beat_any && reported && *reported > ComponentStatus::MajorOutage) {
    return reply(refuse(metrics_, Refusal::Forbidden, 403, "outside the token's scopes",
                        "the token may report operational to major_outage: " + beat.status + " takes the beat-any scope",
                        client, named));
  }
  const bool json = wants_json(request);
  const std::string status = beat.status;
  // beat is moved into submit, so the status text and the JSON choice are copied into done, which
  // answers once the receiver reports an outcome.
  auto done = [status, json, reply](std::expected<ComponentId, BeatRefusal> outcome) {
    if (!outcome) {
      const BeatRefusal& why = outcome.error();
      // Refusal reasons are mapped to codes, and any reason not listed becomes 500. Every 503 also
      // carries Retry-After: 1.
      const unsigned code = why.reason == Refusal::NoSource        ? 404
                            : why.reason == Refusal::UnknownStatus ? 400
                            : why.reason == Refusal::Heartbeat     ? 409
                            : why.reason == Refusal::Ambiguous     ? 409
                            : why.reason == Refusal::LockTimeout   ? 503
                            : why.reason == Refusal::StoreDown     ? 503
                            : why.reason == Refusal::Forbidden     ? 403
                                                                   : 500;
      Response response = error_response(code, why.message);
      if (code == 503) response.set(http::field::retry_after, "1");
      return reply(std::move(response));
    }
    reply(json ? text_response(http::status::ok,
                               brask_contracts::json::to_compact(velkin_reports::beat_accepted_json(*outcome, status)) + "\n",
                               "application/json")
               : text_response(http::status::ok, velkin_reports::beat_accepted_line(*outcome, status) + "\n", kText));
  };
  // A false return from submit means the queue is full, and the 503 is sent from here.
  if (!receiver_.submit(std::move(beat), done)) {
    Response response =
        refuse(metrics_, Refusal::QueueFull, 503, "queue full", "too many beats are waiting; try again", client, named);
    response.set(http::field::retry_after, "1");
    reply(std::move(response));
  }
}

}  // namespace velkind
