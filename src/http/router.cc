/*
 * Turns pattern strings into a tree of path segments and picks the handler of the best pattern for
 * a request. Register checks a pattern against the earlier ones and only then hangs it in the
 * tree. Match splits and decodes the path, gathers candidates from the tree, drops those of other
 * methods and ranks the rest. ServeHTTP and BodyCap both go through Match, so a cap comes from the
 * same route that would serve the request. Registration changes the tree and the route list
 * without a lock, so it has to be finished before requests are matched.
 */
#include "http/router.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "http/query.h"

namespace vt::http {

// One pattern in parsed form. routes_ owns it through a unique_ptr, so the raw pointers kept in
// the tree stay good while that vector grows.
struct Router::Route {
  std::string pattern;
  std::string method;  // empty: every method
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  std::vector<Segment> segments;
  Handler handler;
  std::optional<size_t> body_cap;
  size_t order = 0;  // of registration
};

// Wildcard names are not part of the tree: "GET /x/{id}" and "PUT /x/{name}" end at the same node,
// so the names live in Route and a node can hold several routes.
struct Router::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, base::TextHash, std::equal_to<>> literal;
  std::unique_ptr<Node> wildcard;
  std::vector<const Route*> routes;  // whose last segment is this node, by registration
};

namespace {

// Adds to `out` the routes below `node` whose remaining segments take `segs`.
template <typename Node, typename Route>
void Collect(const Node& node, const std::vector<std::string>& segs, size_t depth,
             std::vector<const Route*>* out) {
  // A route found here has exactly as many segments as the path; Match relies on that when it
  // indexes both with the same i.
  if (depth == segs.size()) {
    out->insert(out->end(), node.routes.begin(), node.routes.end());
    return;
  }
  // Both children are followed, since the literal route may have the wrong method: with "POST
  // /stacks/deploy" registered, GET of that path must still reach "GET /stacks/{name}".
  if (const auto it = node.literal.find(std::string_view(segs[depth])); it != node.literal.end()) {
    Collect(*it->second, segs, depth + 1, out);
  }
  // Only a literal can take an empty segment, so "/projects/", split into "projects" and "", does
  // not reach "/projects/{id}".
  if (node.wildcard != nullptr && !segs[depth].empty()) {
    Collect(*node.wildcard, segs, depth + 1, out);
  }
}

// Lower case passes and is kept as written, while MethodMatches compares exact bytes: a route
// registered as "get /x" does not answer GET.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '+')) {
      return false;
    }
  }
  return true;
}

// The path's segments after the leading "/", each percent-decoded; false when one holds a
// malformed escape.
bool SplitPath(std::string_view path, std::vector<std::string>* out) {
  out->clear();
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c"
  // gives "a/b" and "c". The path "/" gives one empty segment.
  for (;;) {
    const size_t slash = path.find('/');
    std::string_view raw = path.substr(0, slash);
    if (raw.find('%') == std::string_view::npos) {
      out->emplace_back(raw);
    } else {
      auto decoded = PathUnescape(raw);
      if (!decoded) return false;
      out->push_back(std::move(*decoded));
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool MethodMatches(const std::string& route_method, std::string_view method) {
  return route_method.empty() || route_method == method ||
         (route_method == "GET" && method == "HEAD");
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying the unique_ptr members needs Route and Node complete, and the
// header only declares them.
Router::~Router() = default;

// Each check runs before the route list or the tree is touched, so a failed call leaves the router
// as it was.
base::Status Router::Register(std::string_view pattern, Handler handler,
                              std::optional<size_t> body_cap) {
  auto fail = [&](std::string_view why) {
    return base::InvalidArgument("pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  std::string_view path = pattern;
  // Without a method the path cannot hold a blank: "/a b" is read as method "/a" and refused.
  if (const size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    route->method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (!ValidMethod(route->method)) return fail("bad method");
  }
  if (path.empty() || path.front() != '/') return fail("path must begin with \"/\"");
  if (!handler) return fail("no handler");
  std::set<std::string, std::less<>> names;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Route::Segment s;
    if (!seg.empty() && seg.front() == '{') {
      if (seg.size() < 3 || seg.back() != '}') return fail("bad wildcard segment");
      s.text = std::string(seg.substr(1, seg.size() - 2));
      s.wildcard = true;
      if (s.text.find_first_of("{}/") != std::string::npos) return fail("bad wildcard name");
      // The names become keys of Request::path_params, where a repeated one would overwrite the
      // earlier segment's value.
      if (!names.insert(s.text).second) return fail("duplicate wildcard name");
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return fail("a wildcard must be a whole segment");
      }
      s.text = std::string(seg);
    }
    route->segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Two patterns conflict when they accept the same requests and neither is more specific.
  for (const auto& other : routes_) {
    if (other->segments.size() != route->segments.size()) continue;
    const bool methods_overlap =
        other->method.empty() || route->method.empty() || other->method == route->method;
    if (!methods_overlap) continue;
    bool overlap = true;
    for (size_t i = 0; i < route->segments.size() && overlap; ++i) {
      const auto& a = route->segments[i];
      const auto& b = other->segments[i];
      // Two segments can take the same text unless both are literals that differ; one such pair
      // keeps the patterns apart for good.
      overlap = a.wildcard || b.wildcard || a.text == b.text;
    }
    if (!overlap) continue;
    // Each flag records a literal facing the other's wildcard. "/a/{x}/c" and "/a/b/{y}" set both,
    // as each is narrower in one place and both take "/a/b/c", so they conflict.
    bool a_more = false, b_more = false;
    for (size_t i = 0; i < route->segments.size(); ++i) {
      const bool aw = route->segments[i].wildcard, bw = other->segments[i].wildcard;
      if (!aw && bw) a_more = true;
      if (aw && !bw) b_more = true;
    }
    const bool same_method = other->method == route->method;
    // Equal paths differ only by method breadth ("GET /x" beside "/x"): the named method wins.
    if (!a_more && !b_more && same_method) return fail("conflicts with \"" + other->pattern + "\"");
    if (a_more && b_more) return fail("conflicts with \"" + other->pattern + "\"");
  }
  route->handler = std::move(handler);
  route->body_cap = body_cap;
  route->order = routes_.size();
  Node* node = root_.get();
  for (const auto& seg : route->segments) {
    std::unique_ptr<Node>& next = seg.wildcard ? node->wildcard : node->literal[seg.text];
    if (next == nullptr) next = std::make_unique<Node>();
    node = next.get();
  }
  node->routes.push_back(route.get());
  routes_.push_back(std::move(route));
  return base::Ok();
}

void Router::Handle(std::string_view pattern, Handler handler, std::optional<size_t> body_cap) {
  auto st = Register(pattern, std::move(handler), body_cap);
  if (!st) base::Fatal("http: " + st.error().message());
}

const Router::Route* Router::Match(std::string_view method, std::string_view path,
                                   std::vector<std::string>* values,
                                   std::vector<std::string>* allowed) const {
  // Kept per thread to reuse its memory between requests. Match returns before a handler runs and
  // copies the values out, so a handler may call another router.
  thread_local std::vector<std::string> segs;
  if (!SplitPath(path, &segs)) return nullptr;
  const Route* best = nullptr;
  std::set<std::string> methods;
  // Every route whose segments take the path, in the order of registration.
  thread_local std::vector<const Route*> matching;
  matching.clear();
  Collect(*root_, segs, 0, &matching);
  std::sort(matching.begin(), matching.end(),
            [](const Route* a, const Route* b) { return a->order < b->order; });
  for (const Route* route : matching) {
    // Routes of other methods only feed the Allow list. A route without a method matches here, so
    // no empty name enters the set.
    if (!MethodMatches(route->method, method)) {
      methods.insert(route->method);
      if (route->method == "GET") methods.insert("HEAD");
      continue;
    }
    if (best == nullptr) {
      best = route;
      continue;
    }
    // Negative when this route has a literal where the best so far has a wildcard, at the
    // first place where they differ.
    int cmp = 0;
    // With best "/things/{id}" and this route "/things/special", the second segment gives -1 and
    // this route takes over; later segments no longer count.
    for (size_t i = 0; i < segs.size() && cmp == 0; ++i) {
      if (route->segments[i].wildcard != best->segments[i].wildcard) {
        cmp = route->segments[i].wildcard ? 1 : -1;
      }
    }
    // An exact method beats GET answering HEAD and a pattern without method.
    const bool exact = route->method == method && best->method != method;
    if (cmp < 0 || (cmp == 0 && exact)) best = route;
  }
  if (best != nullptr) {
    values->clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].wildcard) values->push_back(segs[i]);
    }
    return best;
  }
  allowed->assign(methods.begin(), methods.end());
  return nullptr;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::vector<std::string> values, allowed;
  const Route* route = Match(r.method, r.path, &values, &allowed);
  if (route == nullptr) {
    // The list is also empty when the path held a malformed escape, so that request gets the 404
    // below.
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.header().Set("Allow", allow);
      PlainError(w, "Method Not Allowed", 405);
      return;
    }
    PlainError(w, "404 page not found", 404);
    return;
  }
  // Match fills values from left to right, so walking the segments in the same order pairs each
  // name with its text.
  size_t v = 0;
  for (const auto& s : route->segments) {
    if (s.wildcard) r.path_params[s.text] = values[v++];
  }
  route->handler(w, r);
}

std::optional<size_t> Router::BodyCap(std::string_view method, std::string_view path) const {
  std::vector<std::string> values, allowed;
  const Route* route = Match(method, path, &values, &allowed);
  return route != nullptr ? route->body_cap : std::nullopt;
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

}  // namespace vt::http
