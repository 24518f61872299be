/*
 * Turns YAML text into a flat vector of nodes linked by index. ReadTree runs yaml-cpp's parser
 * with a Builder as its event handler; each event appends a node, and the stack of open
 * collections tells which parent it belongs to. Problems met while building are kept as state in
 * the Builder, so ReadTree can rank them once the parser has returned: syntax first, then an empty
 * document, a passed limit, a repeated key and an unknown anchor. Tree::At resolves aliases, both
 * for the key check during building and for users of the finished tree.
 */
#include "stack/yaml_tree.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <sstream>

#include "base/strings.h"

namespace vt::stack::yaml {
namespace {

base::Error ParseError(std::string_view what) {
  return base::InvalidArgument(fmt::format("parse YAML: {}", what));
}

// Builds the tree from the events of one document. Once a limit is passed it stops building
// but lets the parser run on, so a syntax error later in the document is still reported.
class Builder final : public YAML::EventHandler {
 public:
  Builder(int max_nodes, int max_depth) : max_nodes_(max_nodes), max_depth_(max_depth) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(Node{.kind = Node::kNull, .line = mark.line + 1}, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n{.kind = Node::kAlias, .line = mark.line + 1};
    auto it = anchors_.find(anchor);
    // An anchor not recorded leaves -1, which ReadTree refuses after parsing. The alias is added
    // with anchor 0, so no alias node is ever the target of another.
    n.target = it == anchors_.end() ? -1 : it->second;
    Add(std::move(n), 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n{.kind = Node::kScalar, .value = value, .line = mark.line + 1};
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for an untagged quoted one. So 80
    // is plain, "80" is not, and both keep an empty tag, while !!str 80 stores its tag and is not
    // plain.
    n.plain = tag == "?";
    if (tag != "?" && tag != "!") n.tag = tag;
    Add(std::move(n), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Node{.kind = Node::kSequence, .line = mark.line + 1}, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Node{.kind = Node::kMapping, .line = mark.line + 1}, anchor);
  }
  void OnMapEnd() override { Close(); }

  Tree tree;
  // Nodes below the root, mapping keys included: "a: [1, 2]" counts four (a, the sequence, 1 and
  // 2).
  int count = 0;
  int depth = 0;         // the deepest depth seen (the one that broke the limit, if any)
  bool stopped = false;  // a limit was passed
  std::optional<base::Error> duplicate;

 private:
  struct Open_ {
    // An index, not a pointer, because tree.nodes may reallocate as it grows.
    int index;
    std::map<std::string, int> keys;  // mappings: scalar key -> line
  };

  // Adds a node below the innermost open collection and returns its index, or -1 once
  // building has stopped.
  int Add(Node n, YAML::anchor_t anchor) {
    if (stopped) return -1;
    // The root has depth 0 and is exempt from both limits. In "a: {b: 1}", a and the inner mapping
    // have depth 1, b and 1 have depth 2.
    const int node_depth = static_cast<int>(open_.size());
    if (node_depth > 0) {
      ++count;
      depth = std::max(depth, node_depth);
      // Tested after counting, so a document exactly at a limit passes and the error can show the
      // number that broke it.
      if (count > max_nodes_ || node_depth > max_depth_) {
        stopped = true;
        return -1;
      }
    }
    const int index = static_cast<int>(tree.nodes.size());
    tree.nodes.push_back(std::move(n));
    if (anchor != 0) anchors_[anchor] = index;
    if (!open_.empty()) {
      Open_& parent = open_.back();
      // Taken only after the push_back above, which could have invalidated an earlier reference.
      Node& p = tree.nodes[parent.index];
      // Children alternate key, value, so an even count before this one is added means a key comes
      // next.
      const bool is_key = p.kind == Node::kMapping && p.children.size() % 2 == 0;
      p.children.push_back(index);
      if (is_key && !duplicate) CheckKey(parent, index);
    }
    return index;
  }

  // Compares keys by text alone: 1 and "1" are the same key, and a null key equals an empty
  // string. Keys that are collections are not compared.
  void CheckKey(Open_& map, int key_index) {
    const Node& k = tree.At(key_index);
    if (k.kind != Node::kScalar && k.kind != Node::kNull) return;
    // The line of the key as written here; k may be the anchored scalar elsewhere if the key is an
    // alias.
    const int line = tree.nodes[key_index].line;
    // emplace leaves an existing entry alone, so it->second is still the line of the first
    // definition.
    auto [it, inserted] = map.keys.emplace(k.value, line);
    if (!inserted) {
      duplicate = ParseError(fmt::format("line {}: mapping key {} already defined at line {}", line,
                                         base::Quote(k.value), it->second));
    }
  }

  void Open(Node n, YAML::anchor_t anchor) {
    if (stopped) return;
    const int index = Add(std::move(n), anchor);
    // Pushed after Add, so the collection itself is counted at its parent's depth and only its
    // contents lie one deeper.
    if (index >= 0) open_.push_back(Open_{index, {}});
  }
  void Close() {
    // After a stop, collections are no longer pushed, so their end events must not pop either.
    if (!stopped && !open_.empty()) open_.pop_back();
  }

  const int max_nodes_;
  const int max_depth_;
  std::vector<Open_> open_;
  std::map<YAML::anchor_t, int> anchors_;
};

}  // namespace

const Node& Tree::At(int index) const {
  // An alias may only name a node that was complete before it, so the chain is finite; the
  // bound guards against a malformed tree all the same.
  for (size_t hops = 0; hops <= nodes.size(); ++hops) {
    const Node& n = nodes[index];
    // An alias without a target is returned as itself, so callers may still see kAlias.
    if (n.kind != Node::kAlias || n.target < 0) return n;
    index = n.target;
  }
  return nodes[index];
}

base::Result<Tree> ReadTree(std::string_view text, int max_nodes, int max_depth) {
  Builder builder(max_nodes, max_depth);
  bool found = false;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Reads one document and leaves later ones unparsed; false means there was none.
    found = parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    return ParseError(
        fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  if (!found || builder.tree.nodes.empty() || builder.tree.nodes[0].kind == Node::kNull) {
    return base::InvalidArgument("empty YAML document");
  }
  // Comes before the checks below because the tree is incomplete once building has stopped.
  if (builder.stopped) {
    // If one node passes both limits, the node count is the one reported.
    if (builder.count > max_nodes) {
      return base::InvalidArgument(
          fmt::format("YAML bomb detected: too many nodes ({} > {}), possible recursive alias",
                      builder.count, max_nodes));
    }
    return base::InvalidArgument(fmt::format(
        "YAML bomb detected: nesting too deep ({} > {} levels)", builder.depth, max_depth));
  }
  if (builder.duplicate) return *builder.duplicate;
  for (const Node& n : builder.tree.nodes) {
    if (n.kind == Node::kAlias && n.target < 0) {
      return ParseError(fmt::format("line {}: unknown anchor", n.line));
    }
  }
  return std::move(builder.tree);
}

}  // namespace vt::stack::yaml
